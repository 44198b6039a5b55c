// The output check: routing connectors to encoders on CRTCs, stealing an
// encoder inside an update, conflicts with connectors outside it, clone
// rules, the modeset flags, and the mode validation and fix-up chains.
#include "atomic_helper_support.h"

#include <algorithm>

using namespace vmod;

using CheckOutputs = AtomicHelperTest;

namespace {

// Encoders 0 and 1 drive either CRTC and clone each other; encoder 2 drives
// only crtc-1 and names no clones; encoder 3 clones nothing but itself.
const std::vector<ah_encoder_spec> chk_encoders = {
    {DRM_MODE_ENCODER_TMDS, 0x3, 0x3},
    {DRM_MODE_ENCODER_TMDS, 0x3, 0x3},
    {DRM_MODE_ENCODER_DPMST, 0x2, 0x0},
    {DRM_MODE_ENCODER_DAC, 0x3, 0x8},
};
// Connector 3 shares encoder 0 with connector 0; connector 5 has none.
const std::vector<ah_connector_spec> chk_connectors = {
    {DRM_MODE_CONNECTOR_HDMIA, 0x1},       {DRM_MODE_CONNECTOR_DisplayPort, 0x2},
    {DRM_MODE_CONNECTOR_DisplayPort, 0x4}, {DRM_MODE_CONNECTOR_HDMIA, 0x1},
    {DRM_MODE_CONNECTOR_VGA, 0x8},         {DRM_MODE_CONNECTOR_DVID, 0x0},
};

// Puts crtc in the update with mode (null: no mode) and active, and links
// the connectors to it.
int chk_route(drm_kms_atomic_state* state, drm_kms_crtc* crtc, const drm_kms_mode* mode, bool active,
              std::vector<drm_kms_connector*> conns = {})
{
    // Kernel calls here hand back errors encoded in the pointer, so the result goes through IS_ERR
    // before any use. An error leaves the update half filled, and callers skip the check in that
    // case.
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(cs))
        return PTR_ERR(cs);
    int ret = drm_atomic_set_mode_for_crtc(cs, mode);
    if (ret)
        return ret;
    // active is set apart from the mode, so a caller can keep a mode while switching the CRTC off,
    // or pass no mode together with connectors to build a mismatch on purpose.
    cs->active = active;
    // An empty list leaves existing links alone. A CRTC already lit with connector 0 keeps it when
    // the caller changes only the mode or active.
    for (drm_kms_connector* c : conns) {
        drm_kms_connector_state* st = drm_atomic_fetch_connector_state(state, c);
        if (IS_ERR(st))
            return PTR_ERR(st);
        // A connector that sits on another CRTC is moved by this link, as the moving test below
        // relies on.
        ret = drm_atomic_connector_state_link_crtc(st, crtc);
        if (ret)
            return ret;
    }
    return 0;
}

// Unlinks the connector in the update.
int chk_unlink(drm_kms_atomic_state* state, drm_kms_connector* c)
{
    drm_kms_connector_state* st = drm_atomic_fetch_connector_state(state, c);
    // Linking to null leaves the connector in the update without a CRTC. That differs from leaving
    // it out of the update, where its committed route still counts as a conflict.
    return IS_ERR(st) ? PTR_ERR(st) : drm_atomic_connector_state_link_crtc(st, nullptr);
}

std::string chk_obj(const char* kind, const drm_kms_object* base, const char* name)
{
    // Builds the tag that the log puts around an object, for example "[CRTC:40:crtc-0]" for kind
    // "CRTC", id 40 and name "crtc-0". Ids are read at run time, so expected messages don't depend
    // on fixed numbers.
    return std::string("[") + kind + ":" + std::to_string(base->id) + ":" + name + "]";
}

// The encoder a connector's state in the update routes to, as its index (-1
// for none).
int chk_routed(drm_kms_atomic_state* state, drm_kms_connector* c)
{
    // Looks the state up without adding it, so asking about a route can't change the update. A
    // connector outside the update gives -1 too, the same as one with no encoder.
    drm_kms_connector_state* st = drm_atomic_get_new_connector_state(state, c);
    return st && st->routed_encoder ? static_cast<int>(st->routed_encoder->index) : -1;
}

// A bridge that refuses every mode.
drm_mode_status chk_bridge_refuses(drm_kms_bridge*, const drm_kms_display_info*, const drm_kms_mode*)
{
    ah_trace.push_back("bridge valid");
    return MODE_CLOCK_HIGH;
}
// The table starts zeroed and only mode_valid is filled in, which leaves every other hook null.
const drm_kms_bridge_funcs chk_bridge_funcs = [] {
    drm_kms_bridge_funcs f{};
    f.mode_valid = chk_bridge_refuses;
    return f;
}();

}  // namespace

// Checks one update that lights both CRTCs, looking first at the resulting states inside the
// callback and then at the log and the hook trace that the check left behind.
TEST_F(CheckOutputs, RoutesConnectorsAndRunsTheModeChains)
{
    run_display(2, chk_encoders, chk_connectors, [&](drm_dev* dev, drm_file_priv*) {
        drm_kms_mode xga = ah_mode_xga();
        drm_kms_mode sxga = ah_mode_sxga();
        int ret = inspect(dev, [&](drm_kms_atomic_state* state) {
            // Connectors 0 and 1 reach encoders 0 and 1, whose clone masks of 0x3 name each other,
            // so both may share crtc-0. Connector 2 can only use encoder 2, whose CRTC mask 0x2
            // allows crtc-1 alone.
            int err = chk_route(state, crtc(0), &xga, true, {connector(0), connector(1)});
            if (!err)
                err = chk_route(state, crtc(1), &sxga, true, {connector(2)});
            if (!err)
                err = drm_atomic_helper_check_outputs(dev, state);
            if (!err) {
                EXPECT_EQ(chk_routed(state, connector(0)), 0);
                EXPECT_EQ(chk_routed(state, connector(1)), 1);
                EXPECT_EQ(chk_routed(state, connector(2)), 2);
                drm_kms_crtc_state* c0 = drm_atomic_get_new_crtc_state(state, crtc(0));
                drm_kms_crtc_state* c1 = drm_atomic_get_new_crtc_state(state, crtc(1));
                // The mask has one bit per encoder index: encoders 0 and 1 give 0x1 | 0x2 = 0x3,
                // and encoder 2 gives 1 << 2 = 0x4.
                EXPECT_EQ(c0->encoder_mask, 0x3u);
                EXPECT_EQ(c1->encoder_mask, 0x4u);
                // Going from off to lit changes the mode, the active state and the connectors at
                // once, so all three flags must be set together.
                u8 modeset = DRM_CRTC_MODE_CHANGED | DRM_CRTC_ACTIVE_CHANGED | DRM_CRTC_CONNECTORS_CHANGED;
                EXPECT_EQ(c0->changed & modeset, modeset);
                // The test device has no vblank interrupts.
                EXPECT_TRUE(c0->changed & DRM_CRTC_SKIP_VBLANK_EVENT);
                // The fix-up ran on a copy of the mode.
                EXPECT_EQ(c0->adjusted_mode.hdisplay, 1024);
                // The two CRTCs carry different modes, so comparing both clocks also shows that
                // each adjusted mode comes from its own CRTC's mode.
                EXPECT_EQ(c0->adjusted_mode.crtc_clock, 65001);
                EXPECT_EQ(c1->adjusted_mode.crtc_clock, 108001);
            }
            return err;
        });
        ASSERT_EQ(ret, 0) << board();

        std::string e0 = chk_obj("ENCODER", &encoder(0)->base, encoder(0)->name);
        std::string c0 = chk_obj("CONNECTOR", &connector(0)->base, connector(0)->name);
        std::string crtc0 = chk_obj("CRTC", &crtc(0)->base, crtc(0)->name);
        EXPECT_TRUE(board_has(c0 + " using " + e0 + " on " + crtc0)) << board();
        EXPECT_TRUE(board_has(crtc0 + " needs all connectors, enable: y, active: y")) << board();
        // A zero clone mask on encoder 2 is reported in the log but doesn't fail the check, since
        // ret was 0 above.
        EXPECT_TRUE(board_has("enc" + std::to_string(encoder(2)->base.id) + " possible_clones is 0")) << board();
        // Validation runs encoder, bridges, CRTC; fix-up encoder then CRTC.
        std::vector<std::string> hooks;
        // The spaces around the words keep only the mode hooks, in the order they ran. Entries
        // such as "connector check" drop out.
        for (const std::string& t : ah_trace)
            if (t.find(" valid ") != std::string::npos || t.find(" fixup ") != std::string::npos)
                hooks.push_back(t);
        // crtc-0 is validated twice because validation follows the connectors and it has two of
        // them, yet it is fixed up once. Every validation comes before the first fix-up.
        EXPECT_EQ(hooks, (std::vector<std::string>{
                             "encoder valid " + std::string(encoder(0)->name), "crtc valid crtc-0",
                             "encoder valid " + std::string(encoder(1)->name), "crtc valid crtc-0",
                             "encoder valid " + std::string(encoder(2)->name), "crtc valid crtc-1",
                             "encoder fixup " + std::string(encoder(0)->name),
                             "encoder fixup " + std::string(encoder(1)->name),
                             "encoder fixup " + std::string(encoder(2)->name), "crtc fixup crtc-0",
                             "crtc fixup crtc-1"}));
        // Each connector's own check hook must run exactly once, however many passes the output
        // check makes over the connectors.
        for (int i : {0, 1, 2})
            EXPECT_EQ(std::count(ah_trace.begin(), ah_trace.end(), "connector check " + std::string(connector(i)->name)),
                      1);
    });
}

// What each kind of edit of a running CRTC marks, and whether the mode
// chains run for it.
TEST_F(CheckOutputs, ModesetFlagsFollowWhatChanged)
{
    // One edit of the lit CRTC, the modeset flags it must leave, and whether the encoder's mode
    // hooks must run for it.
    struct row {
        const char* name;
        // The fixture comes in as an argument because these lambdas capture nothing; they reach
        // crtc() and connector() through it.
        std::function<int(drm_kms_atomic_state*, AtomicHelperTest*)> edit;
        u8 changed;
        bool validates;
    };
    const u8 M = DRM_CRTC_MODE_CHANGED, A = DRM_CRTC_ACTIVE_CHANGED, C = DRM_CRTC_CONNECTORS_CHANGED;
    // Static storage lets the captureless lambdas below name the modes, which they couldn't do
    // with ordinary locals.
    static drm_kms_mode xga = ah_mode_xga();
    static drm_kms_mode sxga = ah_mode_sxga();
    const row rows[] = {
        {"connector added again", [](drm_kms_atomic_state* s, AtomicHelperTest* t) {
             // Fetching the connector without altering it must leave no modeset flag, so merely
             // being part of an update isn't a change.
             drm_kms_connector_state* st = drm_atomic_fetch_connector_state(s, t->connector(0));
             return IS_ERR(st) ? static_cast<int>(PTR_ERR(st)) : 0;
         }, 0, false},
        {"only active off", [](drm_kms_atomic_state* s, AtomicHelperTest* t) {
             // The mode is the committed one and only active differs, so the active flag stands
             // alone and the mode isn't validated again.
             return chk_route(s, t->crtc(0), &xga, false);
         }, A, false},
        {"new mode", [](drm_kms_atomic_state* s, AtomicHelperTest* t) {
             // A different mode on a CRTC that stays active sets the mode flag alone; the
             // connector list is empty, so its links don't change.
             return chk_route(s, t->crtc(0), &sxga, true);
         }, M, true},
        {"link retrained", [](drm_kms_atomic_state* s, AtomicHelperTest* t) {
             drm_kms_connector_state* st = drm_atomic_fetch_connector_state(s, t->connector(0));
             if (IS_ERR(st))
                 return static_cast<int>(PTR_ERR(st));
             // The route and the mode stay as they were, yet a link status that differs from the
             // committed one must count as a connector change and bring the mode hooks back.
             st->link_health = 1;
             return 0;
         }, C, true},
        {"max bpc", [](drm_kms_atomic_state* s, AtomicHelperTest* t) {
             drm_kms_connector_state* st = drm_atomic_fetch_connector_state(s, t->connector(0));
             if (IS_ERR(st))
                 return static_cast<int>(PTR_ERR(st));
             // A new colour depth limit is treated like a changed link: the connectors flag is set
             // and the mode is validated again, though neither mode nor route changed.
             st->max_requested_bpc = 10;
             return 0;
         }, C, true},
    };
    run_display(2, chk_encoders, chk_connectors, [&](drm_dev* dev, drm_file_priv*) {
        // All rows compare against this committed state, crtc-0 running xga on connector 0. The
        // rows rely on inspect not committing: if "only active off" took effect, "new mode" would
        // also report the active flag.
        ASSERT_EQ(update(dev, [&](drm_kms_atomic_state* s) { return chk_route(s, crtc(0), &xga, true, {connector(0)}); }),
                  0)
            << board();
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            // Without this, hook entries from the commit above or from an earlier row would count
            // as validation in this one.
            ah_trace.clear();
            // Starts with every bit set, which no row expects, so a check that fails early can't
            // match a row by accident.
            u8 changed = 0xff;
            int ret = inspect(dev, [&](drm_kms_atomic_state* state) {
                int err = r.edit(state, this);
                if (!err)
                    err = drm_atomic_helper_check_outputs(dev, state);
                if (!err)
                    changed = drm_atomic_get_new_crtc_state(state, crtc(0))->changed;
                return err;
            });
            EXPECT_EQ(ret, 0) << board();
            // Only the three modeset flags are compared; others, such as the one for skipping
            // vblank events, are masked out.
            EXPECT_EQ(changed & (M | A | C), r.changed);
            bool validated = false;
            // rfind with position 0 tests for a prefix. The encoder's valid and fixup entries
            // stand for the whole mode chain.
            for (const std::string& t : ah_trace)
                validated |= t.rfind("encoder valid", 0) == 0 || t.rfind("encoder fixup", 0) == 0;
            EXPECT_EQ(validated, r.validates);
        }
    });
}

// Each refusal of the output check, with the message that names it; and
// the unregistered connector that may still be restored or switched off.
TEST_F(CheckOutputs, RefusesBrokenConfigurationsWithTheirReason)
{
    using fill_fn = std::function<int(drm_kms_atomic_state*)>;
    // A row runs as base, prepare, fill, then the check. base and message may be null and are
    // tested before the call; prepare is called without a test, so rows with no preparation pass
    // an empty lambda.
    struct row {
        const char* name;
        fill_fn base;                         // committed first, or null
        std::function<void()> prepare;        // driver answers, registration, bridges
        fill_fn fill;                         // the update checked
        int err;
        // A function and not a string, because the rows are built before run_display starts, when
        // the objects whose ids and names go into the text don't exist yet.
        std::function<std::string()> message;  // expected on the board
    };
    static drm_kms_mode xga = ah_mode_xga();
    static drm_kms_mode sxga = ah_mode_sxga();
    drm_kms_bridge bridge{};
    // The bridge lives on this stack frame and is attached by one row only. It must be detached
    // before the frame goes, which the reset at the end of each row does.
    bridge.funcs = &chk_bridge_funcs;
    auto crtc0 = [this] { return chk_obj("CRTC", &crtc(0)->base, crtc(0)->name); };
    auto enc = [this](int i) { return chk_obj("ENCODER", &encoder(i)->base, encoder(i)->name); };
    auto conn = [this](int i) { return chk_obj("CONNECTOR", &connector(i)->base, connector(i)->name); };
    // Returns a closure that copies the list, the mode pointer and active, since these parameters
    // are gone when the row runs. Connector numbers become pointers only then, and the static
    // modes outlive the closure.
    auto on0 = [this](std::vector<int> conns, const drm_kms_mode* mode, bool active) {
        return [this, conns, mode, active](drm_kms_atomic_state* s) {
            std::vector<drm_kms_connector*> cs;
            for (int i : conns)
                cs.push_back(connector(i));
            return chk_route(s, crtc(0), mode, active, cs);
        };
    };
    auto nothing = [] {};
    // Each bad update breaks one rule. Connectors 0 and 4 use encoders 0 and 3, giving mask 0x1 |
    // 0x8 = 0x9, while encoder 0 clones only within 0x3. The size limits of 800 and 600 lie below
    // the 1024x768 mode, so the hook in question must refuse it.
    const row rows[] = {
        {"enabled without connectors", nullptr, nothing, on0({}, &xga, true), -EINVAL,
         [&] { return crtc0() + " enabled/connectors mismatch"; }},
        {"connectors without a mode", nullptr, nothing, on0({0}, nullptr, false), -EINVAL,
         [&] { return crtc0() + " enabled/connectors mismatch"; }},
        {"encoder cannot drive the CRTC", nullptr, nothing, on0({2}, &xga, true), -EINVAL,
         [&] { return enc(2) + " incompatible with " + crtc0(); }},
        {"connector without encoder", nullptr, nothing, on0({5}, &xga, true), -EINVAL,
         [&] { return "No suitable encoder found for " + conn(5); }},
        {"one encoder for two connectors", nullptr, nothing, on0({0, 3}, &xga, true), -EINVAL,
         [&] { return enc(0) + " on " + conn(3) + " already assigned"; }},
        {"encoders that cannot clone", nullptr, nothing, on0({0, 4}, &xga, true), -EINVAL,
         [&] { return "crtc" + std::to_string(crtc(0)->base.id) + " failed valid clone check for mask 0x9"; }},
        {"encoder refuses the mode", nullptr, [] { ah_encoder_max_hdisplay = 800; }, on0({0}, &xga, true), -EINVAL,
         [&] { return enc(0) + " mode_valid() failed"; }},
        {"bridge refuses the mode", nullptr,
         [&] { ASSERT_EQ(drm_bridge_attach_to_encoder(encoder(0), &bridge, nullptr, 0), 0); }, on0({0}, &xga, true), -EINVAL,
         [] { return std::string("[BRIDGE] mode_valid() failed"); }},
        {"CRTC refuses the mode", nullptr, [] { ah_crtc_max_vdisplay = 600; }, on0({0}, &xga, true), -EINVAL,
         [&] { return crtc0() + " mode_valid() failed"; }},
        {"encoder fix-up fails", nullptr, [] { ah_encoder_fixup_fails = true; }, on0({0}, &xga, true), -EINVAL,
         [&] { return enc(0) + " fixup failed"; }},
        {"CRTC fix-up fails", nullptr, [] { ah_crtc_fixup_fails = true; }, on0({0}, &xga, true), -EINVAL,
         [&] { return crtc0() + " fixup failed"; }},
        {"encoder in use outside the update", on0({0}, &xga, true), nothing,
         [this](drm_kms_atomic_state* s) { return chk_route(s, crtc(1), &xga, true, {connector(3)}); }, -EINVAL,
         [&] { return enc(0) + " in use on " + crtc0() + " by " + conn(0); }},
        {"unregistered connector used", on0({0}, &xga, true),
         [this] { connector(0)->registration_state = DRM_CONNECTOR_UNREGISTERED; }, on0({0}, &sxga, true), -EINVAL,
         [&] { return conn(0) + " is not registered"; }},
        {"unregistered connector restored", on0({0}, &xga, true),
         [this] { connector(0)->registration_state = DRM_CONNECTOR_UNREGISTERED; },
         [&](drm_kms_atomic_state* s) {
             // The flag marks the update as a saved state being put back. The edit is otherwise
             // the same as in the row above, so the flag alone turns the refusal into success.
             s->flags |= DRM_ATOMIC_IS_DUPLICATE;
             return on0({0}, &sxga, true)(s);
         },
         0, nullptr},
        {"unregistered connector switched off", on0({0}, &xga, true),
         [this] { connector(0)->registration_state = DRM_CONNECTOR_UNREGISTERED; }, on0({0}, &xga, false), 0,
         nullptr},
    };
    run_display(2, chk_encoders, chk_connectors, [&](drm_dev* dev, drm_file_priv*) {
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            // Rows without a base start with every CRTC off, which the reset at the end of the
            // previous row provides.
            if (r.base) {
                ASSERT_EQ(update(dev, r.base), 0) << board();
            }
            // Runs after the base commit because the connector has to be lit while still
            // registered; taking the registration away first would make the base commit itself
            // fail.
            r.prepare();
            // Drops what the base commit logged, so the expected message can only come from the
            // update under test.
            machine().debug_board().clear();
            int ret = inspect(dev, [&](drm_kms_atomic_state* state) {
                int err = r.fill(state);
                if (!err)
                    err = drm_atomic_helper_check_outputs(dev, state);
                return err;
            });
            EXPECT_EQ(ret, r.err) << board();
            if (r.message) {
                // The added newline requires the message to end its line, so a longer message with
                // the same beginning doesn't pass.
                EXPECT_TRUE(board_has(r.message() + "\n")) << r.message() << "\n" << board();
            }
            EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();

            // Back to every CRTC off with the driver's default answers.
            ah_encoder_max_hdisplay = ah_crtc_max_vdisplay = 4096;
            ah_encoder_fixup_fails = ah_crtc_fixup_fails = false;
            // The bridge was zeroed at the start, so a set dev tells that this row attached it.
            // Left attached, it would refuse the mode in the rows that follow.
            if (bridge.dev)
                drm_bridge_detach_from_encoder(&bridge);
            ASSERT_EQ(locked([dev](drm_kms_acquire_ctx* ctx) { return drm_atomic_helper_disable_every_crtc(dev, ctx); }),
                      0)
                << board();
            // Restored last: the CRTC is switched off while the connector is still unregistered,
            // which the check allows, and the next row's base commit needs the connector usable
            // again.
            connector(0)->registration_state = 0;
        }
    });
}

// The connector that comes first takes the encoder from one later in the
// same update; that connector's old CRTC then needs a modeset.
TEST_F(CheckOutputs, StealsAnEncoderInsideTheUpdate)
{
    run_display(2, chk_encoders, chk_connectors, [&](drm_dev* dev, drm_file_priv*) {
        drm_kms_mode xga = ah_mode_xga();
        // Connector 3 lights crtc-1 through encoder 0, the one encoder that connector 0 can use as
        // well. That sets up the conflict.
        ASSERT_EQ(update(dev, [&](drm_kms_atomic_state* s) { return chk_route(s, crtc(1), &xga, true, {connector(3)}); }),
                  0)
            << board();
        ASSERT_EQ(connector(3)->state->routed_encoder, encoder(0));
        machine().debug_board().clear();

        int ret = inspect(dev, [&](drm_kms_atomic_state* state) {
            // Connector 0's encoder mask is 0x1, so it can't fall back to another encoder and has
            // to take encoder 0 from connector 3.
            int err = chk_route(state, crtc(0), &xga, true, {connector(0)});
            // Connector 3 must be in the update for the steal to be allowed. Left out, it would
            // cause the "in use on" refusal tested above.
            if (!err)
                err = chk_unlink(state, connector(3));
            // With its only connector gone, crtc-1 has to lose its mode too, or the check would
            // refuse it for a mismatch between enable and connectors.
            if (!err)
                err = chk_route(state, crtc(1), nullptr, false);
            if (!err)
                err = drm_atomic_helper_check_outputs(dev, state);
            if (!err) {
                EXPECT_EQ(chk_routed(state, connector(0)), 0);
                EXPECT_EQ(chk_routed(state, connector(3)), -1);
                EXPECT_EQ(drm_atomic_get_new_crtc_state(state, crtc(0))->encoder_mask, 0x1u);
                // crtc-1 loses the encoder's bit and is flagged, so the CRTC that gave up the
                // encoder is set up again along with the one that took it.
                drm_kms_crtc_state* c1 = drm_atomic_get_new_crtc_state(state, crtc(1));
                EXPECT_EQ(c1->encoder_mask, 0u);
                EXPECT_TRUE(c1->changed & DRM_CRTC_CONNECTORS_CHANGED);
            }
            return err;
        });
        EXPECT_EQ(ret, 0) << board();
        EXPECT_TRUE(board_has(chk_obj("ENCODER", &encoder(0)->base, encoder(0)->name) + " in use on " +
                              chk_obj("CRTC", &crtc(1)->base, crtc(1)->name) + ", stealing it\n"))
            << board();
        EXPECT_TRUE(board_has("Disabling " + chk_obj("CONNECTOR", &connector(3)->base, connector(3)->name)))
            << board();
    });
}

// Moving a connector keeps its encoder, whose bit moves with it; both
// CRTCs are marked.
TEST_F(CheckOutputs, MovingAConnectorMarksBothCrtcs)
{
    run_display(2, chk_encoders, chk_connectors, [&](drm_dev* dev, drm_file_priv*) {
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(update(dev, [&](drm_kms_atomic_state* s) { return chk_route(s, crtc(0), &xga, true, {connector(0)}); }),
                  0)
            << board();
        int ret = inspect(dev, [&](drm_kms_atomic_state* state) {
            // Encoder 0 has CRTC mask 0x3, so it can follow connector 0 to crtc-1. crtc-0 is
            // emptied only afterwards, which is fine because the check looks at the finished
            // update.
            int err = chk_route(state, crtc(1), &xga, true, {connector(0)});
            if (!err)
                err = chk_route(state, crtc(0), nullptr, false);
            if (!err)
                err = drm_atomic_helper_check_outputs(dev, state);
            if (!err) {
                for (int i : {0, 1}) {
                    drm_kms_crtc_state* cs = drm_atomic_get_new_crtc_state(state, crtc(i));
                    EXPECT_TRUE(cs->changed & DRM_CRTC_CONNECTORS_CHANGED) << i;
                    // Encoder 0's bit 0x1 must appear on crtc-1 and vanish from crtc-0; a bit left
                    // behind would make the encoder belong to both.
                    EXPECT_EQ(cs->encoder_mask, i == 1 ? 0x1u : 0u) << i;
                }
            }
            return err;
        });
        EXPECT_EQ(ret, 0) << board();
        EXPECT_TRUE(board_has(chk_obj("CONNECTOR", &connector(0)->base, connector(0)->name) + " keeps " +
                              chk_obj("ENCODER", &encoder(0)->base, encoder(0)->name) + ", now on " +
                              chk_obj("CRTC", &crtc(1)->base, crtc(1)->name)))
            << board();
    });
}
