// The plane checks: clipping a plane to its CRTC with scaling limits, the
// plane and CRTC check hooks with the flags they leave, damage dropped on a
// modeset, and whether a plane update may go asynchronously.
#include "atomic_helper_support.h"

#include <drm/drm_framebuffer.h>
#include <vantu/completion.h>

#include <algorithm>

using namespace vmod;

using CheckPlanes = AtomicHelperTest;

namespace {

// 1.0 in 16.16 fixed point, used both for source coordinates and for scale limits. 1024 * chkp_one
// is 67108864, well within an int.
constexpr int chkp_one = 1 << 16;

// Corners, with x2 and y2 just past the last pixel: {0, 0, 1024, 768} is a full 1024x768 area.
struct chkp_rect {
    int x1, y1, x2, y2;
};

// Takes the expected rectangle on the left and the kernel's on the right, so comparisons below
// must keep that order.
bool operator==(const chkp_rect& a, const drm_kms_rect& b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// Shows the plane on crtc with fb, w x h at x, y from the framebuffer's
// origin (source the same size).
int chkp_show(drm_kms_atomic_state* state, drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
              int x, int y, u32 w, u32 h)
{
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, plane);
    if (IS_ERR(ps))
        return PTR_ERR(ps);
    // Linking to a CRTC also brings that CRTC's state into the update. Callers use this when they
    // look the CRTC state up after showing a plane.
    int ret = drm_atomic_plane_state_link_crtc(ps, crtc);
    if (ret)
        return ret;
    drm_atomic_plane_state_set_fb(ps, fb);
    // The position is signed and may lie off screen, while the destination size is in whole
    // pixels.
    ps->crtc_x = x;
    ps->crtc_y = y;
    ps->crtc_w = w;
    ps->crtc_h = h;
    ps->src_x = ps->src_y = 0;
    // Source sizes are 16.16 fixed point, so 64 pixels become 64 << 16 = 4194304. w and h must
    // stay below 65536, or the shift drops their top bits. An equal source and destination means a
    // scale of 1.0.
    ps->src_w = w << 16;
    ps->src_h = h << 16;
    return 0;
}

// Lights the CRTC with mode and puts conn on it. Both are needed, since the output check refuses a
// CRTC that has a mode but no connector.
int chkp_mode(drm_kms_atomic_state* state, drm_kms_crtc* crtc, const drm_kms_mode* mode, drm_kms_connector* conn)
{
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(cs))
        return PTR_ERR(cs);
    int ret = drm_atomic_set_mode_for_crtc(cs, mode);
    if (ret)
        return ret;
    cs->active = 1;
    drm_kms_connector_state* st = drm_atomic_fetch_connector_state(state, conn);
    return IS_ERR(st) ? PTR_ERR(st) : drm_atomic_connector_state_link_crtc(st, crtc);
}

// A single encoder and connector are enough, as these tests are about planes and only need an
// output that lets the CRTC be lit.
const std::vector<ah_encoder_spec> chkp_encoders = {{DRM_MODE_ENCODER_TMDS, 0x3, 0x1}};
const std::vector<ah_connector_spec> chkp_connectors = {{DRM_MODE_CONNECTOR_HDMIA, 0x1}};

}  // namespace

// Clipping against a 1024x768 CRTC: what stays visible, how the source
// shrinks with the destination, the scaling limits and full coverage.
TEST_F(CheckPlanes, ClipsToTheCrtcWithScalingLimits)
{
    // One call of the clipping helper: the plane's geometry, the limits and permissions passed in,
    // then the result, the clipped rectangles and the log lines expected.
    struct row {
        const char* name;
        int x, y;
        u32 w, h;              // destination
        u32 sw, sh;            // source size in pixels, from 0,0
        u32 rotation;
        // Limits on source size divided by destination size, in 16.16. 1024 source pixels shown on
        // 512 give 2.0, which is 2 * one.
        int min_scale, max_scale;
        // can_position allows a plane that doesn't cover the CRTC, and can_update_disabled allows
        // one on a CRTC that is off. The last two describe the setup, not arguments of the call.
        bool can_position, can_update_disabled, crtc_enabled, has_fb;
        int ret;
        bool visible;
        chkp_rect dst, src;  // src in 16.16
        // An empty list is a check too: the log must then not contain the word "plane".
        std::vector<std::string> lines;
    };
    const int one = chkp_one;
    // At scale 1.0 the source loses what the destination loses. At x = -256 and 512 wide, the
    // plane spans -256 to 256, is cut to 0 to 256, and its source starts at 256. At x = 512 and
    // 1024 wide, it ends at 1536, is cut at 1024, and keeps 512 source pixels. A refused scale
    // leaves both rectangles unclipped.
    const row rows[] = {
        {"covers the CRTC", 0, 0, 1024, 768, 1024, 768, DRM_MODE_ROTATE_0, one, one, false, false, true, true, 0, true,
         {0, 0, 1024, 768}, {0, 0, 1024 * one, 768 * one}, {}},
        {"hangs off the bottom right", 512, 384, 1024, 768, 1024, 768, DRM_MODE_ROTATE_0, one, one, true, false, true,
         true, 0, true, {512, 384, 1024, 768}, {0, 0, 512 * one, 384 * one}, {}},
        {"hangs off the left", -256, 0, 512, 768, 512, 768, DRM_MODE_ROTATE_0, one, one, true, false, true, true, 0,
         true, {0, 0, 256, 768}, {256 * one, 0, 512 * one, 768 * one}, {}},
        {"wholly off screen", 2000, 0, 64, 64, 64, 64, DRM_MODE_ROTATE_0, one, one, true, false, true, true, 0, false,
         {1024, 0, 1024, 64}, {0, 0, 0, 64 * one}, {}},
        {"halved without a scaler", 0, 0, 512, 384, 1024, 768, DRM_MODE_ROTATE_0, one, one, true, false, true, true,
         -ERANGE, false, {0, 0, 512, 384}, {0, 0, 1024 * one, 768 * one},
         {"Invalid scaling of plane", "src: 1024.000000x768.000000+0.000000+0.000000", "dst: 512x384+0+0"}},
        {"halved with a 2x scaler", 0, 0, 512, 384, 1024, 768, DRM_MODE_ROTATE_0, one, 2 * one, true, false, true,
         true, 0, true, {0, 0, 512, 384}, {0, 0, 1024 * one, 768 * one}, {}},
        {"smaller than the CRTC, fixed position", 0, 0, 512, 384, 512, 384, DRM_MODE_ROTATE_0, one, one, false, false,
         true, true, -EINVAL, true, {0, 0, 512, 384}, {0, 0, 512 * one, 384 * one},
         {"Plane must cover entire CRTC", "dst: 512x384+0+0", "clip: 1024x768+0+0"}},
        {"CRTC off", 0, 0, 1024, 768, 1024, 768, DRM_MODE_ROTATE_0, one, one, true, false, false, true, -EINVAL, false,
         {0, 0, 1024, 768}, {0, 0, 1024 * one, 768 * one}, {"Cannot update plane of a disabled CRTC."}},
        {"CRTC off, updates allowed", 0, 0, 1024, 768, 1024, 768, DRM_MODE_ROTATE_0, one, one, true, true, false, true,
         0, false, {0, 0, 0, 0}, {0, 0, 0, 0}, {}},
        {"no framebuffer", 0, 0, 1024, 768, 1024, 768, DRM_MODE_ROTATE_0, one, one, false, false, true, false, 0,
         false, {0, 0, 1024, 768}, {0, 0, 1024 * one, 768 * one}, {}},
        // A portrait framebuffer turned by 90 degrees fills the CRTC 1:1.
        {"rotated portrait", 0, 0, 1024, 768, 768, 1024, DRM_MODE_ROTATE_90, one, one, false, false, true, true, 0,
         true, {0, 0, 1024, 768}, {0, 0, 768 * one, 1024 * one}, {}},
    };
    // Runs without a display: the helper works on the states it is handed, so bare objects on the
    // stack will do. The KMS debug category is passed because the expected lines are debug
    // messages.
    run_core(
        [&] {
            // These two only serve as identities and are shared by the rows, while the framebuffer
            // and both states are built afresh each time, so no clipped result carries over.
            drm_kms_crtc crtc{};
            drm_kms_plane plane{};
            for (const row& r : rows) {
                SCOPED_TRACE(r.name);
                drm_kms_framebuffer fb{};
                // The framebuffer is exactly as large as the source rectangle, so the source never
                // reaches outside it.
                fb.width = r.sw;
                fb.height = r.sh;
                drm_kms_crtc_state cs{};
                cs.crtc = &crtc;
                cs.enable = r.crtc_enabled;
                // The mode supplies the 1024x768 clip area. It is filled in even when the CRTC is
                // off, so those rows differ only in enable.
                cs.mode = ah_mode_xga();
                drm_kms_plane_state ps{};
                ps.plane = &plane;
                ps.crtc = &crtc;
                // A null framebuffer means the plane shows nothing: the helper returns 0 with the
                // plane invisible and leaves the rectangles unclipped, even where the CRTC must be
                // covered.
                ps.fb = r.has_fb ? &fb : nullptr;
                ps.crtc_x = r.x;
                ps.crtc_y = r.y;
                ps.crtc_w = r.w;
                ps.crtc_h = r.h;
                ps.src_w = r.sw << 16;
                ps.src_h = r.sh << 16;
                // For the portrait row the 768x1024 source is turned by 90 degrees before the
                // sizes are compared, so it matches 1024x768 at scale 1.0.
                ps.rotation = r.rotation;
                ps.visible = !r.visible;  // the check must set it either way
                machine().debug_board().clear();
                EXPECT_EQ(drm_atomic_helper_clip_plane_state(&ps, &cs, r.min_scale, r.max_scale, r.can_position,
                                                             r.can_update_disabled),
                          r.ret);
                // On an error the visible flag isn't compared; only a successful call has to
                // settle it.
                if (r.ret == 0) {
                    EXPECT_EQ(ps.visible, r.visible);
                }
                // An invisible plane's clipped rectangles mean nothing.
                if (r.visible || r.ret != 0 || !r.has_fb) {
                    // Rectangles are compared for visible planes, for errors and for rows without
                    // a framebuffer, where they should hold the plain unclipped geometry. The
                    // coordinates are printed because the type has no printer of its own.
                    EXPECT_TRUE(r.dst == ps.dst) << ps.dst.x1 << "," << ps.dst.y1 << " " << ps.dst.x2 << "," << ps.dst.y2;
                    EXPECT_TRUE(r.src == ps.src) << ps.src.x1 << "," << ps.src.y1 << " " << ps.src.x2 << "," << ps.src.y2;
                }
                for (const std::string& line : r.lines)
                    EXPECT_TRUE(board_has(line + "\n")) << line << "\n" << board();
                if (r.lines.empty()) {
                    EXPECT_FALSE(board_has("plane")) << board();
                }
            }
        },
        DRM_DBG_CAT_KMS);
}

// Plane hooks run first, then CRTC hooks; the planes' old and new CRTCs
// are marked; damage goes when the CRTC is set up again; a refusing hook
// names itself.
TEST_F(CheckPlanes, RunsPlaneThenCrtcHooksAndMarksTheCrtcs)
{
    run_display(1, chkp_encoders, chkp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        drm_kms_plane* primary = crtc(0)->primary;
        // Only the presence of the blob is tested, so its contents can stay zero.
        u8 damage[16] = {};

        // A modeset: planes_changed, the damage blob dropped.
        auto check = [&](std::function<int(drm_kms_atomic_state*)> fill, bool expect_damage) {
            return inspect(dev, [&](drm_kms_atomic_state* state) {
                int err = fill(state);
                // Looked up without being added, so the result is null if the fill never touched
                // the primary plane. The fills below all do, which the later use of ps depends on.
                drm_kms_plane_state* ps = drm_atomic_get_new_plane_state(state, primary);
                if (!err && ps) {
                    // Damage is attached after the fill, so each successful fill enters the checks
                    // with a blob and a null afterwards means the plane check dropped it.
                    ps->damage_clips_blob = drm_property_blob_new(dev, sizeof damage, damage);
                    EXPECT_FALSE(IS_ERR(ps->damage_clips_blob));
                }
                // The output check has to come first because it sets the modeset flags, and the
                // plane checks decide by them whether damage may stay.
                if (!err)
                    err = drm_atomic_helper_check_outputs(dev, state);
                if (!err)
                    err = drm_atomic_helper_run_plane_checks(dev, state);
                if (!err) {
                    EXPECT_TRUE(drm_atomic_get_new_crtc_state(state, crtc(0))->changed & DRM_CRTC_PLANES_CHANGED);
                    EXPECT_EQ(ps->damage_clips_blob != nullptr, expect_damage);
                }
                return err;
            });
        };
        ah_trace.clear();
        // Lighting the CRTC is a full modeset, so the damage must be gone afterwards: the whole
        // screen is drawn anew.
        ASSERT_EQ(check(
                      [&](drm_kms_atomic_state* s) {
                          int err = chkp_mode(s, crtc(0), &xga, connector(0));
                          return err ? err : chkp_show(s, primary, crtc(0), f, 0, 0, 1024, 768);
                      },
                      false),
                  0)
            << board();
        // Connector hooks also log " check ", but they belong to the output check, so they are
        // filtered out by their prefix.
        std::vector<std::string> hooks;
        for (const std::string& t : ah_trace)
            if (t.find(" check ") != std::string::npos && t.rfind("connector", 0) != 0)
                hooks.push_back(t);
        EXPECT_EQ(hooks, (std::vector<std::string>{"plane check plane-0", "crtc check crtc-0"}));

        // Commit it; a later plane change without a modeset keeps damage,
        // and turning the plane off marks the CRTC it left.
        ASSERT_EQ(update(dev,
                         [&](drm_kms_atomic_state* s) {
                             // Repeats the edit from above, this time through update, because
                             // inspect didn't commit it and the cases below need a lit CRTC to
                             // start from.
                             int err = chkp_mode(s, crtc(0), &xga, connector(0));
                             return err ? err : chkp_show(s, primary, crtc(0), f, 0, 0, 1024, 768);
                         }),
                  0)
            << board();
        EXPECT_EQ(check([&](drm_kms_atomic_state* s) { return chkp_show(s, primary, crtc(0), f, 0, 0, 1024, 768); },
                        true),
                  0)
            << board();
        EXPECT_EQ(check(
                      [&](drm_kms_atomic_state* s) {
                          // Only the plane is fetched here. The CRTC it leaves must still be in
                          // the update and marked as having changed planes, which the shared check
                          // looks up.
                          drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, primary);
                          return IS_ERR(ps) ? static_cast<int>(PTR_ERR(ps)) : drm_atomic_plane_state_disable(ps);
                      },
                      true),
                  0)
            << board();

        // Refusals by the plane's hook, then the CRTC's.
        struct refusal {
            // Points at the variable that decides what the hook returns, so one loop can make
            // either hook refuse.
            int* result;
            std::string message;
        } refusals[] = {
            {&ah_plane_check_result, "[PLANE:" + std::to_string(primary->base.id) + ":plane-0] atomic driver check failed"},
            {&ah_crtc_check_result, "[CRTC:" + std::to_string(crtc(0)->base.id) + ":crtc-0] atomic driver check failed"},
        };
        // The answer is put back to 0 after each round. As plane hooks run first, a plane still
        // refusing would hide the CRTC's refusal in the second round.
        for (const refusal& r : refusals) {
            *r.result = -ENOSPC;
            // The hook's error code must come through unchanged. The damage argument has no effect
            // here, since it is compared only after success.
            EXPECT_EQ(check([&](drm_kms_atomic_state* s) { return chkp_show(s, primary, crtc(0), f, 0, 0, 1024, 768); },
                            true),
                      -ENOSPC);
            EXPECT_TRUE(board_has(r.message + "\n")) << r.message << "\n" << board();
            *r.result = 0;
        }
        drm_framebuffer_unref(f);
    });
}

// Only a lone plane that stays on its CRTC, with an async hook, no fence
// and no modeset may go asynchronously; a plane whose previous commit has
// not reached the hardware must wait.
TEST_F(CheckPlanes, AsyncOnlyForALonePlaneWhosePreviousCommitIsDone)
{
    run_display(1, chkp_encoders, chkp_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* screen = fb(dev, file, 1024, 768);
        drm_kms_framebuffer* image = fb(dev, file, 64, 64);
        drm_kms_mode xga = ah_mode_xga();
        drm_kms_mode sxga = ah_mode_sxga();
        drm_kms_plane* primary = crtc(0)->primary;
        drm_kms_plane* cursor = crtc(0)->cursor;
        // Both planes are already shown when the rows start, so moving the cursor keeps it on its
        // CRTC and needs no modeset.
        ASSERT_EQ(update(dev,
                         [&](drm_kms_atomic_state* s) {
                             int err = chkp_mode(s, crtc(0), &xga, connector(0));
                             if (!err)
                                 err = chkp_show(s, primary, crtc(0), screen, 0, 0, 1024, 768);
                             return err ? err : chkp_show(s, cursor, crtc(0), image, 10, 10, 64, 64);
                         }),
                  0)
            << board();

        // Declared outside the rows because the last one fills it in and the end of the test still
        // has to finish that commit and release it.
        drm_kms_crtc_commit* pending = nullptr;
        struct row {
            const char* name;
            std::function<int(drm_kms_atomic_state*)> fill;
            int expected;
        };
        const row rows[] = {
            {"cursor moves", [&](drm_kms_atomic_state* s) { return chkp_show(s, cursor, crtc(0), image, 20, 20, 64, 64); },
             0},
            {"the driver's async check refuses",
             [&](drm_kms_atomic_state* s) {
                 // Set inside the fill so that it applies to this row alone; the loop puts it back
                 // to 0 after each row.
                 ah_async_check_result = -ENOSPC;
                 return chkp_show(s, cursor, crtc(0), image, 20, 20, 64, 64);
             },
             -ENOSPC},
            {"two planes",
             [&](drm_kms_atomic_state* s) {
                 // Each plane edit taken alone would stay on its CRTC; having two of them in one
                 // update is what rules out the asynchronous path.
                 int err = chkp_show(s, cursor, crtc(0), image, 20, 20, 64, 64);
                 return err ? err : chkp_show(s, primary, crtc(0), screen, 0, 0, 1024, 768);
             },
             -EINVAL},
            {"plane without async hooks",
             [&](drm_kms_atomic_state* s) { return chkp_show(s, primary, crtc(0), screen, 0, 0, 1024, 768); }, -EINVAL},
            {"cursor switched off",
             [&](drm_kms_atomic_state* s) {
                 // Switching off takes the cursor away from its CRTC, so the old and new CRTC
                 // differ and the update must go the ordinary way.
                 drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, cursor);
                 return IS_ERR(ps) ? static_cast<int>(PTR_ERR(ps)) : drm_atomic_plane_state_disable(ps);
             },
             -EINVAL},
            {"with a modeset",
             [&](drm_kms_atomic_state* s) {
                 int err = chkp_show(s, cursor, crtc(0), image, 20, 20, 64, 64);
                 // The CRTC state is in the update because showing the cursor linked it there, so
                 // it must only be looked up after that call succeeded. The output check then sets
                 // the modeset flag that the async test looks at.
                 if (!err)
                     err = drm_atomic_set_mode_for_crtc(drm_atomic_get_new_crtc_state(s, crtc(0)), &sxga);
                 return err ? err : drm_atomic_helper_check_outputs(dev, s);
             },
             -EINVAL},
            {"previous commit still programming",
             [&](drm_kms_atomic_state* s) {
                 pending = static_cast<drm_kms_crtc_commit*>(kzalloc(sizeof(drm_kms_crtc_commit), ALLOC_KERNEL));
                 // The setup leaves one reference and the get below adds another: one goes to the
                 // cursor's committed state, the other stays with the test so that pending remains
                 // valid to the end.
                 drm_crtc_commit_setup(pending, crtc(0));
                 drm_crtc_commit_get(pending);
                 // The state's record becomes one still being programmed.
                 if (cursor->state->commit)
                     drm_crtc_commit_put(cursor->state->commit);
                 // This changes the cursor's committed state, not the update, so the effect
                 // outlasts the row. It has to be the last row, as any cursor move after it would
                 // be refused with -EBUSY.
                 cursor->state->commit = pending;
                 return chkp_show(s, cursor, crtc(0), image, 20, 20, 64, 64);
             },
             -EBUSY},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            ah_trace.clear();
            // Clearing before each row leaves only the last row's messages after the loop, which
            // the in-flight message check below relies on.
            machine().debug_board().clear();
            int ret = inspect(dev, [&](drm_kms_atomic_state* state) {
                int err = r.fill(state);
                if (!err)
                    err = drm_atomic_helper_async_allowed(dev, state);
                return err;
            });
            EXPECT_EQ(ret, r.expected) << board();
            // plane-1 is the cursor, the plane that has an async hook.
            bool asked = std::find(ah_trace.begin(), ah_trace.end(), "async check plane-1") != ah_trace.end();
            // The driver is asked only once the helper's own conditions hold. Hence the hook shows
            // up for success and for the driver's own -ENOSPC, but not for -EINVAL or -EBUSY.
            EXPECT_EQ(asked, r.expected == 0 || r.expected == -ENOSPC);
            ah_async_check_result = 0;
        }
        EXPECT_TRUE(board_has("[PLANE:" + std::to_string(cursor->base.id) +
                              ":plane-1] inflight previous commit preventing async commit\n"))
            << board();
        // The earlier commit finishes; the state lets its record go.
        completion_signal_all(&pending->hw_done);
        // All three stages are signalled so that whatever waits for this commit while the display
        // is taken down can go on.
        completion_signal_all(&pending->flip_done);
        completion_signal_all(&pending->cleanup_done);
        // Drops the test's own reference; the one held by the cursor's state is released along
        // with that state.
        drm_crtc_commit_put(pending);

        // Gives up the references the test got when it created the framebuffers; the planes may
        // still be showing them at this point.
        drm_framebuffer_unref(screen);
        drm_framebuffer_unref(image);
    });
}
