// The core check of an update: plane, CRTC and connector rules in order,
// the driver's hook, modesets where they are not allowed, and the commit
// entry points that run it.
#include "atomic_state_fixture.h"

#include <drm/drm_vblank.h>

#include <functional>

using namespace vmod;

using AtomicStateCheck = AtomicStateTest;

namespace {

// What an edit of a valid update works on: pipe A lit with a 1024x768
// framebuffer on its primary plane.
struct atst_check_update {
    drm_dev* dev;
    // Owns the two states below: they are fetched from it and go away when it is emptied, so an
    // edit must not keep them beyond its own case.
    drm_kms_atomic_state* state;
    drm_kms_crtc* crtc;
    drm_kms_crtc_state* crtc_state;
    drm_kms_plane_state* primary;
    // The test holds its own reference on this and on nv12 for the whole table; a plane state that
    // shows one of them has a separate reference.
    drm_kms_framebuffer* fb;
    drm_kms_framebuffer* nv12;
};

// Attaches a damage blob made of s32 groups of four, read as x1, y1, x2, y2, so eight numbers make
// two clips. The blob's one reference moves to the plane state. The field is overwritten without
// an unref, so call this at most once per update.
void atst_check_damage(atst_check_update& u, std::initializer_list<s32> coords)
{
    std::vector<s32> data(coords);
    drm_kms_blob* blob = drm_property_blob_new(u.dev, data.size() * sizeof(s32), data.data());
    ASSERT_FALSE(IS_ERR(blob));
    u.primary->damage_clips_blob = blob;
}

// One row of the rules table: an edit applied to a valid update, and what the check must then
// return and log. A row with an error result but a null failed stands for a refusal by the
// driver's hook, not by a core rule.
struct atst_check_case {
    const char* what;
    std::function<void(atst_check_update&)> edit;
    int result;
    const char* message;  // a debug line of the refusal ("" for none)
    const char* failed;   // the object line that follows it
};

}  // namespace

// Each row starts again from the same lit pipe and changes just enough to break one rule, or to
// stay right at its limit. Return value, debug lines, hook trace and warning are then compared, so
// a rule that fires too early or under another object's name shows up too.
TEST_F(AtomicStateCheck, CoreRulesTable)
{
    // Lives on the stack and is lent to the CRTC state by pointer, so the loop takes it back out
    // before the state is torn down.
    drm_kms_vblank_event event{};
    const atst_check_case cases[] = {
        {"a lit pipe", [](atst_check_update&) {}, 0, "", nullptr},
        {"plane with a CRTC but no framebuffer",
         [](atst_check_update& u) {
             // Gives back the plane state's own reference before the pointer is cleared; otherwise
             // nothing would release it when the update is emptied.
             drm_framebuffer_unref(u.primary->fb);
             u.primary->fb = nullptr;
         },
         -EINVAL, "] CRTC set but no FB", "PLANE"},
        {"plane with a framebuffer but no CRTC", [](atst_check_update& u) { u.primary->crtc = nullptr; }, -EINVAL,
         "] FB set but no CRTC", "PLANE"},
        {"plane on a CRTC it cannot reach",
         [&](atst_check_update& u) {
             // The second CRTC joins the update first, so that its state is there when the plane
             // is pointed at it and the refusal comes from the plane's reach.
             ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(u.state, &display.crtcs[1])));
             atst_show(u.state, u.primary, &display.crtcs[1], u.fb, 1024, 768);
         },
         -EINVAL, "Invalid [CRTC:", "PLANE"},
        {"format the cursor does not take",
         [&](atst_check_update& u) {
             // The base update holds just the primary plane, so the cursor is fetched here. The
             // primary stays valid, and the expected message names plane-1.
             drm_kms_plane_state* cursor = drm_atomic_fetch_plane_state(u.state, u.crtc->cursor);
             ASSERT_FALSE(IS_ERR(cursor));
             atst_show(u.state, cursor, u.crtc, u.nv12, 64, 64);
         },
         -EINVAL, ":plane-1] invalid pixel format NV12 little-endian (0x3231564e), modifier 0x0", "PLANE"},
        {"CRTC width past the signed range", [](atst_check_update& u) { u.primary->crtc_w = 0x80000000u; }, -ERANGE,
         "invalid CRTC coordinates 2147483648x768+0+0", "PLANE"},
        {"CRTC x plus width one past the signed range",
         [](atst_check_update& u) { u.primary->crtc_x = 0x7fffffff - 1023; }, -ERANGE,
         "invalid CRTC coordinates 1024x768+2147482624+0", "PLANE"},
        {"CRTC x plus width at the signed limit", [](atst_check_update& u) { u.primary->crtc_x = 0x7fffffff - 1024; },
         0, "", nullptr},
        {"CRTC y plus height past the signed range",
         [](atst_check_update& u) {
             // The end of the rectangle counts, not just its start: 0x7fffffff + 1 is 0x80000000,
             // one past the largest s32. The x rows above work the same way: 0x7fffffff - 1023 +
             // 1024 is one too many, while 0x7fffffff - 1024 + 1024 lands on the limit and passes.
             u.primary->crtc_y = 0x7fffffff;
             u.primary->crtc_h = 1;
         },
         -ERANGE, "invalid CRTC coordinates 1024x1+0+2147483647", "PLANE"},
        {"source one 16.16 unit wider than the framebuffer",
         [](atst_check_update& u) { u.primary->src_w = (1024u << 16) + 1; }, -ENOSPC,
         "invalid source coordinates 1024.000015x768.000000+0.000000+0.000000 (fb 1024x768)", "PLANE"},
        {"source moved half a pixel down",
         [](atst_check_update& u) { u.primary->src_y = 0x8000; }, -ENOSPC,
         "invalid source coordinates 1024.000000x768.000000+0.000000+0.500000 (fb 1024x768)", "PLANE"},
        {"damage clips inside the framebuffer",
         [](atst_check_update& u) { atst_check_damage(u, {0, 0, 1024, 768, 10, 10, 20, 20}); }, 0, "", nullptr},
        {"damage clip past the right edge",
         [](atst_check_update& u) { atst_check_damage(u, {0, 0, 10, 10, 0, 0, 1025, 10}); }, -EINVAL,
         "invalid damage clip 0 0 1025 10", "PLANE"},
        {"empty damage clip", [](atst_check_update& u) { atst_check_damage(u, {5, 5, 5, 10}); }, -EINVAL,
         "invalid damage clip 5 5 5 10", "PLANE"},
        {"damage clip left of the framebuffer", [](atst_check_update& u) { atst_check_damage(u, {-1, 0, 5, 10}); },
         -EINVAL, "invalid damage clip -1 0 5 10", "PLANE"},
        {"active without a mode",
         [](atst_check_update& u) {
             // Blob and enable go together, so those two still agree with each other and the
             // active bit left at 1 is the sole broken rule.
             drm_property_blob_unref(u.crtc_state->mode_id_blob);
             u.crtc_state->mode_id_blob = nullptr;
             u.crtc_state->enable = 0;
         },
         -EINVAL, ":crtc-0] active without enabled", "CRTC"},
        {"enabled without a mode blob",
         [](atst_check_update& u) {
             // Here enable stays set, which leaves the missing blob as the mismatch.
             drm_property_blob_unref(u.crtc_state->mode_id_blob);
             u.crtc_state->mode_id_blob = nullptr;
         },
         -EINVAL, ":crtc-0] enabled without mode blob", "CRTC"},
        {"disabled with a mode blob",
         [](atst_check_update& u) {
             // Active has to go off as well, or the row would also break the rule that an active
             // CRTC is enabled.
             u.crtc_state->enable = 0;
             u.crtc_state->active = 0;
         },
         -EINVAL, ":crtc-0] disabled with mode blob", "CRTC"},
        {"event for a pipe that is off",
         [&](atst_check_update& u) {
             // Mode and enable stay in place: the CRTC is still validly configured, and being
             // inactive is what makes the event request wrong.
             u.crtc_state->active = 0;
             u.crtc_state->pending_vblank_event = &event;
         },
         -EINVAL, ":crtc-0] requesting event but off", "CRTC"},
        {"event for a lit pipe", [&](atst_check_update& u) { u.crtc_state->pending_vblank_event = &event; }, 0, "",
         nullptr},
        {"driver refuses",
         [](atst_check_update&) { atst_check_result = -ENOSPC; }, -ENOSPC, "failed: -28", nullptr},
    };

    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        // Exactly as large as the source rectangle shown from it, so a single extra 16.16 unit or
        // a half-pixel shift already reaches outside.
        drm_kms_framebuffer* fb = this->fb(dev, file, 1024, 768);
        drm_kms_framebuffer* nv12 = this->fb(dev, file, 64, 64, DRM_FORMAT_MOD_LINEAR, DRM_FORMAT_NV12);
        drm_kms_crtc* crtc = &display.crtcs[0];
        for (const atst_check_case& c : cases) {
            // Drops the states the previous row edited; the fetches below then start from the
            // CRTC's and plane's current states again.
            drm_atomic_state_empty(state);
            // The driver row sets this global to -ENOSPC, and it would leak into any row added
            // after it.
            atst_check_result = 0;
            // Initialised in field order; the two null pointers are crtc_state and primary, filled
            // in by the fetches that follow.
            atst_check_update u{dev, state, crtc, nullptr, nullptr, fb, nv12};
            u.crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
            u.primary = drm_atomic_fetch_plane_state(state, crtc->primary);
            ASSERT_FALSE(IS_ERR(u.crtc_state));
            ASSERT_FALSE(IS_ERR(u.primary));
            atst_give_mode(dev, u.crtc_state, atst_mode_xga());
            u.crtc_state->active = 1;
            atst_show(state, u.primary, crtc, fb, 1024, 768);
            c.edit(u);

            // Cleared after the edit, so the board and the trace hold only what the check itself
            // produces.
            machine().debug_board().clear();
            atst_trace.clear();
            EXPECT_EQ(drm_atomic_state_check(state), c.result) << c.what << "\n" << board();
            EXPECT_TRUE(board_has(c.message)) << c.what << "\n" << board();
            if (c.failed)
                EXPECT_TRUE(board_has(std::string("] atomic core check failed")) &&
                            board_has(std::string("[") + c.failed))
                    << c.what << "\n" << board();
            else
                EXPECT_FALSE(board_has("atomic core check failed")) << c.what << "\n" << board();
            // The driver's hook runs only after the core rules pass.
            EXPECT_EQ(atst_trace.size(), c.failed ? 0u : 1u) << c.what;
            // Of the core refusals, the two where enable and the mode blob disagree also raise a
            // warning; the others leave debug lines only.
            bool warns = c.result == -EINVAL && contains(c.message, "mode blob");
            EXPECT_EQ(board_has("WARNING"), warns) << c.what << "\n" << board();
            u.crtc_state->pending_vblank_event = nullptr;
        }
        // Releases the references held by the last row's states before the test drops its own.
        drm_atomic_state_empty(state);
        drm_framebuffer_unref(fb);
        drm_framebuffer_unref(nv12);
    });
}

// With the modeset flag off, each of the three change bits that call for a full modeset is enough
// for -EINVAL. The trace shows the driver's hook has already run by then, so bits set by a hook
// would be caught as well.
TEST_F(AtomicStateCheck, WithoutModesetsAModeChangeIsRefusedAfterTheDriverCheck)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, &display.crtcs[1]);
        ASSERT_FALSE(IS_ERR(cs));
        state->flags &= static_cast<u8>(~DRM_ATOMIC_MODESET_ALLOWED);
        EXPECT_EQ(drm_atomic_state_check(state), 0);  // nothing changed yet
        for (u8 bit : {DRM_CRTC_MODE_CHANGED, DRM_CRTC_ACTIVE_CHANGED, DRM_CRTC_CONNECTORS_CHANGED}) {
            atst_trace.clear();
            cs->changed = bit;
            EXPECT_EQ(drm_atomic_state_check(state), -EINVAL) << int(bit);
            EXPECT_EQ(atst_trace, std::vector<std::string>{"check"});
        }
        EXPECT_TRUE(board_has(":crtc-1] requires full modeset")) << board();
        // A plane change alone needs no modeset.
        cs->changed = DRM_CRTC_PLANES_CHANGED;
        EXPECT_EQ(drm_atomic_state_check(state), 0);
        // The same mode change passes once the flag is back, so the flag alone decided the
        // refusals above.
        state->flags |= DRM_ATOMIC_MODESET_ALLOWED;
        cs->changed = DRM_CRTC_MODE_CHANGED;
        EXPECT_EQ(drm_atomic_state_check(state), 0);
    });
}

namespace {

// Tells the hook below which CRTC to add; the hook is a plain function pointer and cannot capture
// it. Set it before running the check.
drm_kms_crtc* atst_check_extra_crtc;

// A driver check that pulls a lit CRTC into the update.
int atst_check_adds_crtc(drm_dev* dev, drm_kms_atomic_state* state)
{
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, atst_check_extra_crtc);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    atst_give_mode(dev, cs, atst_mode_xga());
    return 0;
}

// A copy of the fixture's table with one hook replaced, so the shared table stays as it is for
// other tests.
const drm_kms_config_funcs atst_check_adding_funcs = [] {
    drm_kms_config_funcs f = atst_config_funcs;
    f.atomic_check = atst_check_adds_crtc;
    return f;
}();

}  // namespace

TEST_F(AtomicStateCheck, ADriverAddingACrtcIsNotedAndWarnedWithoutModesets)
{
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        dev->mode_config.funcs = &atst_check_adding_funcs;
        atst_check_extra_crtc = &display.crtcs[1];
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, &display.crtcs[0]);
        ASSERT_FALSE(IS_ERR(cs));
        atst_give_mode(dev, cs, atst_mode_xga());

        EXPECT_EQ(drm_atomic_state_check(state), 0);
        // Bit n of a mask stands for CRTC n: the test asked for CRTC 0 (0x1), the hook added CRTC
        // 1 (0x2), and together they give 0x3.
        EXPECT_TRUE(board_has("driver added CRTC to commit: requested 0x1, affected 0x3")) << board();
        EXPECT_FALSE(board_has("WARNING"));

        drm_atomic_state_empty(state);
        machine().debug_board().clear();
        state->flags &= static_cast<u8>(~DRM_ATOMIC_MODESET_ALLOWED);
        cs = drm_atomic_fetch_crtc_state(state, &display.crtcs[0]);
        atst_give_mode(dev, cs, atst_mode_xga());
        // Still 0: without modesets the added CRTC brings a warning, not a refusal.
        EXPECT_EQ(drm_atomic_state_check(state), 0);
        EXPECT_TRUE(board_has("adding CRTC not allowed without modesets: requested 0x1, affected 0x3")) << board();
        EXPECT_TRUE(board_has("WARNING")) << board();
        dev->mode_config.funcs = &atst_config_funcs;
    });
}

// The resulting bpc is the display's depth, or 8 when that is 0, lowered to the requested value if
// the connector has the property. For example, 10 with a request of 8 gives 8, while 8 with a
// request of 12 stays 8.
TEST_F(AtomicStateCheck, ConnectorsGetTheirBpcFromTheDisplayAndTheRequest)
{
    struct atst_check_bpc_case {
        u32 display_bpc;
        bool has_property;
        u8 requested;
        u8 max_bpc;
    };
    const atst_check_bpc_case cases[] = {
        {0, false, 0, 8},    // unknown display: 8
        {10, false, 6, 10},  // no "max bpc" property: the request is ignored
        {10, true, 8, 8},    // the request lowers it
        {8, true, 12, 8},    // but never raises it
    };
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_connector* connector = display.connectors[0];
        drm_kms_property* stand_in = dev->mode_config.prop_active;  // any property will do as the marker
        for (const atst_check_bpc_case& c : cases) {
            drm_atomic_state_empty(state);
            connector->display_info.bits_per_colour = c.display_bpc;
            connector->max_bpc_property = c.has_property ? stand_in : nullptr;
            drm_kms_connector_state* ns = drm_atomic_fetch_connector_state(state, connector);
            ASSERT_FALSE(IS_ERR(ns));
            ns->max_requested_bpc = c.requested;
            EXPECT_EQ(drm_atomic_state_check(state), 0);
            EXPECT_EQ(ns->max_bpc, c.max_bpc) << c.display_bpc << " " << c.has_property << " " << int(c.requested);
        }
        // The marker belongs to the mode configuration, so the connector must not keep pointing at
        // it.
        connector->max_bpc_property = nullptr;
    });
}

// Follows one update through a core refusal, a driver failure and a successful commit, reusing the
// same CRTC state each time: a failed commit leaves the update intact for another try.
TEST_F(AtomicStateCheck, CommitsRunTheCheckThenTheDriversHook)
{
    run_update([&](drm_dev* dev, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_crtc* crtc = &display.crtcs[0];
        drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
        ASSERT_FALSE(IS_ERR(cs));
        atst_give_mode(dev, cs, atst_mode_xga());
        cs->active = 1;

        // A refused check commits nothing.
        cs->enable = 0;
        // Active without enable breaks a core rule, so neither the driver's check nor its commit
        // hook may leave a trace.
        EXPECT_EQ(drm_atomic_commit_blocking(state), -EINVAL);
        EXPECT_TRUE(atst_trace.empty());
        cs->enable = 1;

        atst_commit_result = -EBUSY;
        EXPECT_EQ(drm_atomic_commit_nonblocking(state), -EBUSY);
        char line[64];
        str_printf(line, sizeof line, "committing %p nonblocking", static_cast<void*>(state));
        EXPECT_TRUE(board_has(line)) << board();
        atst_commit_result = 0;
        ASSERT_EQ(drm_atomic_commit_blocking(state), 0);
        // The core refusal added nothing; each of the two later attempts added a check followed by
        // its commit, the failed one included.
        EXPECT_EQ(atst_trace, (std::vector<std::string>{"check", "commit nonblock", "check", "commit"}));
        // A successful commit makes the new state the CRTC's current one, and the cleared owner
        // marks that it no longer belongs to the update.
        EXPECT_EQ(crtc->state, cs);
        EXPECT_EQ(cs->owner_state, nullptr);
        // The update keeps the old state for its final clear.
        fake_states_freed = 0;
        drm_atomic_state_empty(state);
        // The one state freed is the old one swapped out by the commit; the new one must survive
        // the clear because the CRTC now uses it.
        EXPECT_EQ(fake_states_freed, 1);
        EXPECT_EQ(crtc->state, cs);
    });
}

TEST_F(AtomicStateCheck, APlaneMovesBetweenCrtcsOnlyThroughOff)
{
    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        drm_kms_framebuffer* fb = this->fb(dev, file, 256, 256);
        drm_kms_plane* cursor = display.crtcs[0].cursor;
        // Bits 0 and 1 let the cursor reach both CRTCs. Without this the reach rule would refuse
        // the second CRTC, and the switching rule would never be tested.
        cursor->possible_crtcs = 0x3;
        auto lit = [&](drm_kms_crtc* crtc) {
            drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
            ASSERT_FALSE(IS_ERR(cs));
            atst_give_mode(dev, cs, atst_mode_xga());
            cs->active = 1;
        };
        // Builds a fresh update on top of what the previous call committed, so the order of calls
        // below matters. A null CRTC turns the plane off.
        auto show_on = [&](drm_kms_crtc* crtc) -> int {
            drm_atomic_state_empty(state);
            // Both CRTCs are lit in every update, so the plane's move is the one thing that
            // differs between the calls.
            lit(&display.crtcs[0]);
            lit(&display.crtcs[1]);
            drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, cursor);
            // An ASSERT would not compile here, since it returns without a value and this lambda
            // returns int.
            EXPECT_FALSE(IS_ERR(ps));
            if (crtc) {
                atst_show(state, ps, crtc, fb, 64, 64);
            } else {
                EXPECT_EQ(drm_atomic_plane_state_disable(ps), 0);
            }
            return drm_atomic_commit_blocking(state);
        };
        ASSERT_EQ(show_on(&display.crtcs[0]), 0);
        // From CRTC 0 straight to CRTC 1 in one commit is refused, and the current plane state
        // stays on CRTC 0. Going off first and on again in a second commit reaches the same end.
        EXPECT_EQ(show_on(&display.crtcs[1]), -EINVAL);
        EXPECT_TRUE(board_has(":plane-1] switching CRTC directly")) << board();
        EXPECT_EQ(cursor->state->crtc, &display.crtcs[0]);
        EXPECT_EQ(show_on(nullptr), 0);
        EXPECT_EQ(show_on(&display.crtcs[1]), 0);
        EXPECT_EQ(cursor->state->crtc, &display.crtcs[1]);
        drm_framebuffer_unref(fb);
    });
}
