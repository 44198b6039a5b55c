// The helpers of non-atomic drivers on a two-pipe legacy display whose
// helper hooks note their calls: a full mode set's hook order and the
// legacy links it leaves, a base update, failures that put routing and mode
// back, switching a CRTC off, the power-state order of connectors, encoders
// and CRTCs, and the default primary plane.
#include "kms_fb_support.h"

#include <drm/drm_crtc_helper.h>
#include <drm/drm_encoder.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_modeset_lock.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Each hook below appends to this one list, so the order of entries is the order of the calls.
// Tests clear it just before the call they want to look at, which leaves out the entries of
// earlier mode sets.
std::vector<std::string> lh_trace;
// Read each time the encoder fix-up runs, so a test can turn refusal on and off between two mode
// sets on the same display.
bool lh_encoder_fixup_fails;
// Read while the display is built. A test has to set it before run_legacy; a change after that has
// no effect on the CRTCs.
bool lh_no_mode_set_base;

// An entry is the call, a space and the object's name, such as "crtc prepare crtc-0". The
// comparisons in the tests rely on this exact form.
void lh_note(const std::string& what, const char* name) { lh_trace.push_back(what + " " + name); }

// Compares whole entries, so the text to look for must include the object's name at the end.
size_t count_of_vec(const std::vector<std::string>& v, const std::string& what)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

// The state goes into the entry as its number: DRM_MODE_DPMS_OFF on the first CRTC becomes "crtc
// dpms 3 crtc-0".
void lh_crtc_dpms(drm_kms_crtc* c, int mode) { lh_note("crtc dpms " + std::to_string(mode), c->name); }
void lh_crtc_prepare(drm_kms_crtc* c) { lh_note("crtc prepare", c->name); }
void lh_crtc_commit(drm_kms_crtc* c) { lh_note("crtc commit", c->name); }
void lh_crtc_disable(drm_kms_crtc* c) { lh_note("crtc disable", c->name); }
// Accepts any mode and leaves the adjusted one alone, so a refusal or a changed clock in these
// tests comes from the encoder's fix-up.
bool lh_crtc_fixup(drm_kms_crtc* c, const drm_kms_mode*, drm_kms_mode*)
{
    lh_note("crtc fixup", c->name);
    return true;
}
// Notes the clock of the adjusted mode, not of the requested one. The entry therefore shows that
// the encoder's change has reached the CRTC: a request of 65000 is noted as 65001.
int lh_crtc_mode_set(drm_kms_crtc* c, drm_kms_mode*, drm_kms_mode* adjusted, int x, int y, drm_kms_framebuffer*)
{
    lh_note("crtc mode_set " + std::to_string(adjusted->crtc_clock) + " at " + std::to_string(x) + "," +
                std::to_string(y),
            c->name);
    return 0;
}
// The entry carries a position but no clock, which keeps a mere move apart from a full mode set in
// the trace.
int lh_crtc_base(drm_kms_crtc* c, int x, int y, drm_kms_framebuffer*)
{
    lh_note("crtc base " + std::to_string(x) + "," + std::to_string(y), c->name);
    return 0;
}

void lh_encoder_dpms(drm_kms_encoder* e, int mode) { lh_note("encoder dpms " + std::to_string(mode), e->name); }
void lh_encoder_prepare(drm_kms_encoder* e) { lh_note("encoder prepare", e->name); }
void lh_encoder_commit(drm_kms_encoder* e) { lh_note("encoder commit", e->name); }
void lh_encoder_disable(drm_kms_encoder* e) { lh_note("encoder disable", e->name); }
void lh_encoder_mode_set(drm_kms_encoder* e, drm_kms_mode*, drm_kms_mode*) { lh_note("encoder mode_set", e->name); }
// Changes the adjusted mode before it answers, so the call is noted and the clock is raised even
// when the fix-up is refused. With a clock of 65000 the adjusted crtc_clock becomes 65001, a value
// that can be told from the request.
bool lh_encoder_fixup(drm_kms_encoder* e, const drm_kms_mode*, drm_kms_mode* adjusted)
{
    lh_note("encoder fixup", e->name);
    adjusted->crtc_clock = adjusted->clock + 1;
    return !lh_encoder_fixup_fails;
}

// The table starts zeroed, so a hook that isn't assigned here is null.
const drm_kms_crtc_helper_ops lh_crtc_helpers = [] {
    drm_kms_crtc_helper_ops f{};
    f.dpms = lh_crtc_dpms;
    f.prepare = lh_crtc_prepare;
    f.commit = lh_crtc_commit;
    f.mode_fixup = lh_crtc_fixup;
    f.mode_set = lh_crtc_mode_set;
    f.mode_set_base = lh_crtc_base;
    f.disable = lh_crtc_disable;
    return f;
}();
// Copied from the table above, which must stay defined first: objects in one source file are
// initialized in the order of their definitions, and an earlier copy would take over null hooks.
const drm_kms_crtc_helper_ops lh_crtc_helpers_no_base = [] {
    drm_kms_crtc_helper_ops f = lh_crtc_helpers;
    f.mode_set_base = nullptr;
    return f;
}();

const drm_kms_encoder_helper_ops lh_encoder_helpers = [] {
    drm_kms_encoder_helper_ops f{};
    f.dpms = lh_encoder_dpms;
    f.prepare = lh_encoder_prepare;
    f.commit = lh_encoder_commit;
    f.disable = lh_encoder_disable;
    f.mode_set = lh_encoder_mode_set;
    f.mode_fixup = lh_encoder_fixup;
    return f;
}();

// set_config is the legacy helper itself, not a fake. This is how a call of set() in the fixture
// ends up in the noting hooks above.
const drm_kms_crtc_funcs lh_crtc_funcs = [] {
    drm_kms_crtc_funcs f{};
    f.destroy = fake_crtc_destroy;
    f.set_config = drm_crtc_legacy_set_config;
    return f;
}();

const drm_kms_connector_funcs lh_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = fake_connector_destroy;
    f.dpms = drm_connector_legacy_dpms;
    return f;
}();

// Connector i can use encoder i only; encoders can drive either CRTC.
struct lh_display {
    // A deque doesn't move its elements when it grows at the end, so the addresses given to the
    // device and compared in the tests stay valid. A vector could move them.
    std::deque<drm_kms_crtc> crtcs;
    std::deque<drm_kms_encoder> encoders;
    // Plain pointers to records allocated one by one; this vector doesn't free them. Their destroy
    // hook is fake_connector_destroy.
    std::vector<drm_kms_connector*> connectors;

    void build(drm_dev* dev, int count)
    {
        for (int i = 0; i < count; i++) {
            drm_kms_crtc* c = &crtcs.emplace_back();
            ASSERT_EQ(drm_crtc_setup_with_default_primary(dev, c, &lh_crtc_funcs), 0);
            // The choice is made once per CRTC, here, from the flag's value at this moment.
            c->helper_private = lh_no_mode_set_base ? &lh_crtc_helpers_no_base : &lh_crtc_helpers;
        }
        for (int i = 0; i < count; i++) {
            drm_kms_encoder* e = &encoders.emplace_back();
            ASSERT_EQ(drm_encoder_setup(dev, e, &fake_encoder_funcs, DRM_MODE_ENCODER_TMDS, "E%d", i), 0);
            // One bit per CRTC: a count of 2 gives 3, so both CRTCs can be used, and a count of 1
            // gives 1.
            e->possible_crtcs = (1u << count) - 1;
            e->helper_private = &lh_encoder_helpers;
        }
        for (int i = 0; i < count; i++) {
            auto* c = static_cast<drm_kms_connector*>(kzalloc(sizeof(drm_kms_connector), ALLOC_KERNEL));
            ASSERT_EQ(drm_connector_setup(dev, c, &lh_connector_funcs, DRM_MODE_CONNECTOR_HDMIA), 0);
            // The bit's position is the encoder's index, so connector 1 gets the mask 2 and can be
            // routed through E1 alone. This makes the routing in the tests predictable.
            c->possible_encoders = 1u << i;
            connectors.push_back(c);
        }
    }
};

// Derives the sync and total values from the size by fixed distances: 1024x768 gives 1048, 1184
// and 1344 across and 771, 777 and 806 down. The clock is 65000 whatever the size, so the 65001 in
// a trace entry doesn't tell two modes apart.
drm_kms_mode lh_mode(int w, int h)
{
    drm_kms_mode m = drm_mode_table_entry(65000, w, w + 24, w + 160, w + 320, h, h + 3, h + 9, h + 38, 0);
    drm_mode_make_name(&m);
    return m;
}

class CrtcHelper : public KmsFbTest {
protected:
    // The trace and the flags are globals that outlive a test, so they are put back here.
    // Otherwise a refusal or a missing base hook chosen by one test would leak into the next.
    void SetUp() override
    {
        KmsFbTest::SetUp();
        use_legacy_driver();
        lh_trace.clear();
        lh_encoder_fixup_fails = false;
        lh_no_mode_set_base = false;
    }

    // An ASSERT that fails in the body returns from the body alone, so the switch-off below still
    // runs. The warning count covers the whole run, which means a test using this may provoke
    // error messages but no "WARNING".
    void run_legacy(int pipes, std::function<void(drm_dev*, drm_file_priv*)> body)
    {
        run_fb([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
            display.build(dev, pipes);
            body(dev, file);
            // Switch everything off so that no framebuffer stays held.
            EXPECT_EQ(drm_helper_disable_all_crtcs(dev), 0);
            EXPECT_EQ(count_of(board(), "WARNING"), 0u) << board();
        });
    }

    // The core's legacy set-config with every lock held.
    static int set(drm_kms_crtc* crtc, drm_kms_framebuffer* fb, drm_kms_mode* mode, std::vector<drm_kms_connector*> conns,
                   u32 x = 0, u32 y = 0)
    {
        drm_kms_mode_set s{};
        s.crtc = crtc;
        s.fb = fb;
        s.mode = mode;
        s.x = x;
        s.y = y;
        s.connectors = conns.data();
        s.num_connectors = conns.size();
        // The locks are taken and released in here, so a caller must not hold them already. The
        // connector array is a by-value parameter and lives until the call has returned.
        drm_modeset_lock_everything(crtc->dev);
        int ret = drm_crtc_apply_set_config(&s);
        drm_modeset_unlock_everything(crtc->dev);
        return ret;
    }

    // The pitch is four bytes per pixel, so the format has to be a 32-bit one. The caller owns the
    // returned reference and drops it at the end of its test, apart from the one the primary plane
    // holds.
    drm_kms_framebuffer* fb(drm_dev* dev, drm_file_priv* file, u32 w, u32 h, u32 fourcc = DRM_FORMAT_XRGB8888)
    {
        drm_kms_fb_cmd cmd = fb_cmd(w, h, fourcc, w * 4, dumb(dev, file, w, h));
        drm_kms_framebuffer* f = drm_framebuffer_create_checked(dev, &cmd, file);
        EXPECT_FALSE(IS_ERR(f));
        return f;
    }

    drm_kms_crtc* crtc(int i) { return &display.crtcs[i]; }
    drm_kms_encoder* encoder(int i) { return &display.encoders[i]; }
    drm_kms_connector* connector(int i) { return display.connectors[i]; }

    // Part of the fixture, so the CRTC and encoder records outlive the run_fb call whose device
    // points at them. The accessors above are valid once build has run.
    lh_display display;
};

}  // namespace

TEST_F(CrtcHelper, FullModeSetRunsTheHooksInOrderAndLinksTheOutputs)
{
    // Two pipes, of which one is used, so that the trace also shows what happens to the idle
    // encoder and CRTC.
    run_legacy(2, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode m = lh_mode(1024, 768);
        const u32 refs_before = refcount_get_value(&connector(0)->base.refcount);
        ASSERT_EQ(set(crtc(0), f, &m, {connector(0)}), 0) << board();
        // Both fix-ups come before the first prepare, so a refused mode is known before any output
        // is touched. E1 is idle and is disabled twice: once while the encoders are prepared and
        // again, with crtc-1, when unused outputs are switched off at the end.
        const std::vector<std::string> want = {
            "encoder fixup E0",          "crtc fixup crtc-0",  "encoder prepare E0",
            "encoder disable E1",        "crtc prepare crtc-0", "crtc mode_set 65001 at 0,0 crtc-0",
            "encoder mode_set E0",       "crtc commit crtc-0", "encoder commit E0",
            "encoder disable E1",        "crtc disable crtc-1",
        };
        EXPECT_EQ(lh_trace, want);
        EXPECT_EQ(connector(0)->encoder, encoder(0));
        EXPECT_EQ(encoder(0)->crtc, crtc(0));
        EXPECT_EQ(encoder(1)->crtc, nullptr);
        EXPECT_TRUE(crtc(0)->enabled);
        EXPECT_FALSE(crtc(1)->enabled);
        // The CRTC keeps the mode as requested, while hwmode holds the adjusted copy, whose
        // crtc_clock is one higher than the requested clock.
        EXPECT_TRUE(drm_mode_identical(&crtc(0)->mode, &m));
        EXPECT_EQ(crtc(0)->hwmode.crtc_clock, 65001) << "the fixed-up mode";
        EXPECT_EQ(crtc(0)->primary->fb, f);
        EXPECT_EQ(refcount_get_value(&connector(0)->base.refcount), refs_before + 1) << "the link holds one";

        // Same mode and framebuffer, another position: only the base moves.
        lh_trace.clear();
        ASSERT_EQ(set(crtc(0), f, &m, {connector(0)}, 16, 8), 0);
        EXPECT_EQ(lh_trace, std::vector<std::string>{"crtc base 16,8 crtc-0"});
        EXPECT_EQ(crtc(0)->x, 16);

        // Off: the connector is unlinked and its reference dropped.
        lh_trace.clear();
        ASSERT_EQ(set(crtc(0), nullptr, nullptr, {}), 0);
        EXPECT_EQ(connector(0)->encoder, nullptr);
        EXPECT_FALSE(crtc(0)->enabled);
        EXPECT_EQ(refcount_get_value(&connector(0)->base.refcount), refs_before);
        EXPECT_EQ(crtc(0)->primary->fb, nullptr);
        drm_framebuffer_unref(f);
    });
}

TEST_F(CrtcHelper, BaseUpdateWithoutBaseHookIsAFullModeSet)
{
    // Has to precede run_legacy, since the display picks its helper table while it is built.
    lh_no_mode_set_base = true;
    run_legacy(1, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode m = lh_mode(1024, 768);
        ASSERT_EQ(set(crtc(0), f, &m, {connector(0)}), 0);
        lh_trace.clear();
        ASSERT_EQ(set(crtc(0), f, &m, {connector(0)}, 4, 4), 0);
        // Just the position differs from the first call, yet the mode_set hook runs, once and with
        // the new position. With the base hook in place this would be a "crtc base 4,4 crtc-0"
        // entry.
        EXPECT_EQ(count_of_vec(lh_trace, "crtc mode_set 65001 at 4,4 crtc-0"), 1u);
        drm_framebuffer_unref(f);
    });
}

TEST_F(CrtcHelper, FailuresPutRoutingAndModeBack)
{
    run_legacy(2, [&](drm_dev* dev, drm_file_priv* file) {
        // Large enough for both modes, so the failures below can't come from the framebuffer's
        // size.
        drm_kms_framebuffer* f = fb(dev, file, 1280, 1024);
        drm_kms_mode xga = lh_mode(1024, 768), sxga = lh_mode(1280, 1024);
        ASSERT_EQ(set(crtc(0), f, &xga, {connector(0)}), 0);
        const u32 refs1 = refcount_get_value(&connector(1)->base.refcount);

        // A refused fix-up: the mode set fails, the old mode is set again
        // and connector 1 is not routed.
        lh_encoder_fixup_fails = true;
        // The flag stays set for the whole call, so each encoder fix-up made in it is refused. The
        // checks that follow therefore read the recorded mode and links, not the trace.
        EXPECT_EQ(set(crtc(0), f, &sxga, {connector(0), connector(1)}), -EINVAL);
        // Matches the text up to the object's id, which the test doesn't fix.
        EXPECT_TRUE(board_has("failed to set mode on [CRTC:"));
        EXPECT_TRUE(drm_mode_identical(&crtc(0)->mode, &xga));
        EXPECT_EQ(connector(1)->encoder, nullptr);
        EXPECT_EQ(encoder(1)->crtc, nullptr);
        EXPECT_EQ(connector(0)->encoder, encoder(0));
        EXPECT_EQ(encoder(0)->crtc, crtc(0));
        EXPECT_EQ(refcount_get_value(&connector(1)->base.refcount), refs1) << "its new link's reference dropped";
        // Must be cleared here, or the next two -EINVAL results could come from the fix-up instead
        // of from the routing.
        lh_encoder_fixup_fails = false;

        // An encoder that cannot drive the CRTC.
        encoder(1)->possible_crtcs = 1u << 1;
        lh_trace.clear();
        // Connector 1 can use encoder 1 alone, whose mask is now 2 and lacks CRTC 0's bit. No
        // route is left, and the old route of connector 0 has to survive the attempt.
        EXPECT_EQ(set(crtc(0), f, &xga, {connector(1)}), -EINVAL);
        EXPECT_EQ(connector(1)->encoder, nullptr);
        EXPECT_EQ(encoder(0)->crtc, crtc(0));
        EXPECT_EQ(refcount_get_value(&connector(1)->base.refcount), refs1);

        // A connector without any encoder.
        connector(1)->possible_encoders = 0;
        EXPECT_EQ(set(crtc(0), f, &xga, {connector(1)}), -EINVAL);
        EXPECT_EQ(refcount_get_value(&connector(1)->base.refcount), refs1);
        EXPECT_EQ(connector(0)->encoder, encoder(0));
        drm_framebuffer_unref(f);
    });
}

TEST_F(CrtcHelper, PowerStatesFollowTheMostAwakeConnector)
{
    run_legacy(1, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode m = lh_mode(1024, 768);
        ASSERT_EQ(set(crtc(0), f, &m, {connector(0)}), 0);
        lh_trace.clear();
        EXPECT_EQ(drm_connector_legacy_dpms(connector(0), DRM_MODE_DPMS_OFF), 0);
        EXPECT_EQ(drm_connector_legacy_dpms(connector(0), DRM_MODE_DPMS_OFF), 0) << "unchanged: nothing";
        EXPECT_EQ(drm_connector_legacy_dpms(connector(0), DRM_MODE_DPMS_STANDBY), 0);
        // Three calls give four entries, as the repeated OFF adds none. A lower number is more
        // awake: OFF is 3 and STANDBY is 1, so the third call is a step up and the order turns
        // round.
        const std::vector<std::string> want = {
            "encoder dpms 3 E0", "crtc dpms 3 crtc-0",  // down: encoder first
            "crtc dpms 1 crtc-0", "encoder dpms 1 E0",  // up: CRTC first
        };
        EXPECT_EQ(lh_trace, want);

        // Restoring sets the mode again, then the power states below on.
        lh_trace.clear();
        // The connector is still in STANDBY from above, so the run ends with state 1, not with 0
        // for fully on.
        drm_helper_restore_modes(dev);
        EXPECT_EQ(count_of_vec(lh_trace, "crtc mode_set 65001 at 0,0 crtc-0"), 1u);
        // Guards the index below: with fewer than two entries the unsigned subtraction would wrap.
        ASSERT_GE(lh_trace.size(), 2u);
        EXPECT_EQ(lh_trace[lh_trace.size() - 2], "encoder dpms 1 E0");
        EXPECT_EQ(lh_trace.back(), "crtc dpms 1 crtc-0");
        drm_framebuffer_unref(f);
    });
}

TEST_F(CrtcHelper, DefaultPrimaryPlaneRefusesDisableScalingAndPositioning)
{
    run_legacy(1, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_plane* primary = crtc(0)->primary;
        ASSERT_NE(primary, nullptr);
        EXPECT_EQ(primary->type, DRM_PLANE_TYPE_PRIMARY);
        EXPECT_TRUE(primary->format_default);
        ASSERT_EQ(primary->format_count, 2u);
        EXPECT_EQ(primary->format_types[0], DRM_FORMAT_XRGB8888);
        EXPECT_EQ(primary->format_types[1], DRM_FORMAT_ARGB8888);
        EXPECT_EQ(primary->funcs->disable_plane(primary, nullptr), -EINVAL);

        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode m = lh_mode(1024, 768);
        ASSERT_EQ(set(crtc(0), f, &m, {connector(0)}), 0);
        // The plane hooks are called directly from here on, so the test holds the locks itself.
        // The mode set above had to come first because set() takes the same locks.
        drm_modeset_lock_everything(dev);
        // Scaled, then moved, then the whole CRTC from a panned source.
        EXPECT_EQ(primary->funcs->update_plane(primary, crtc(0), f, 0, 0, 1024, 768, 0, 0, 512 << 16, 384 << 16,
                                               nullptr),
                  -ERANGE);
        EXPECT_EQ(primary->funcs->update_plane(primary, crtc(0), f, 8, 0, 1024, 768, 0, 0, 1024 << 16, 768 << 16,
                                               nullptr),
                  -EINVAL);
        lh_trace.clear();
        // Wide enough for a source that starts at 512 and spans 1024 pixels, which ends at 1536 of
        // 2048. Source values are 16.16 fixed point, hence the shifts by 16.
        drm_kms_framebuffer* g = fb(dev, file, 2048, 768);
        EXPECT_EQ(primary->funcs->update_plane(primary, crtc(0), g, 0, 0, 1024, 768, 512 << 16, 0, 1024 << 16,
                                               768 << 16, nullptr),
                  0);
        drm_modeset_unlock_everything(dev);
        // The plane's reference moves to the new framebuffer, as the
        // plane request does it around the hook.
        drm_framebuffer_ref(g);
        // Drops the reference the plane held on the old framebuffer. The one just taken on the new
        // framebuffer now counts as the plane's and goes when the CRTC is switched off; the two
        // drops at the end are the test's own.
        drm_framebuffer_unref(f);
        EXPECT_EQ(crtc(0)->primary->fb, g);
        EXPECT_EQ(connector(0)->encoder, encoder(0)) << "the CRTC's connectors stay";
        EXPECT_EQ(crtc(0)->x, 512);
        drm_framebuffer_unref(f);
        drm_framebuffer_unref(g);
    });
}
