// The driver's planes: their states and references, the plane check's
// bookkeeping in the CRTC state, the shared clipping and alignment checks,
// the pixel rates, the plane's CD clock need, and the order in which a
// commit programs the planes of a pipe.
#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"

#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/refcount.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Calls the driver's plane functions one at a time on a simulated device and compares the
// resulting state fields and log text with expected values. Tests that need an old and a new state
// run their body through with_update; those that need just a plane state duplicate the current
// one, fill it by hand and release it. Inputs such as visibility, pixel rate or dbuf shares are
// written straight into the states, so each test controls what the function under test sees. The
// log grows through a test, so checks that could match earlier text search from a saved position
// or compare counts.
class PlaneCheck : public DisplayTest {};

u32 fb_refs(const drm_kms_framebuffer* fb) { return drm_framebuffer_refcount(fb); }

// Runs body with an update holding pipe A's CRTC and the given planes.
void with_update(vyra_device* dev, const std::vector<intel_plane*>& planes,
                 const std::function<void(display_atomic_state*)>& body)
{
    // An error from fetching a state goes back to the helper unchanged, and body runs once the
    // CRTC and all listed planes have their states.
    int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
        display_atomic_state* state = to_display_atomic_state(base);
        crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, PIPE_A));
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        for (intel_plane* plane : planes) {
            drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(base, &plane->base);
            if (IS_ERR(ps))
                return static_cast<int>(PTR_ERR(ps));
        }
        // body returns nothing, so a failed ASSERT inside it leaves body alone: the update still
        // ends with 0 and the caller carries on.
        body(state);
        return 0;
    });
    EXPECT_EQ(ret, 0);
}

TEST_F(PlaneCheck, AStateCopyHoldsItsOwnFramebufferReferenceAndNoBindings)
{
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        intel_plane* plane = plane_of(dev, PIPE_A, PLANE_PRIMARY);
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 64, 64);
        // This is the state the plane holds now, the source of both copies below. What is written
        // here is what the duplication has to keep or drop.
        plane_state* cur = to_plane_state(plane->base.state);
        EXPECT_EQ(cur->scaler_id, -1);
        cur->hw.fb = fb;
        // The creation gave the test one reference; this second one belongs to the current state.
        // The copy brings the count to 3, and releasing it returns it to 2.
        drm_framebuffer_ref(fb);
        // The test needs a non-null value here, not a real mapping. The pointer must not be
        // followed, and it is cleared again at the end.
        cur->ggtt_vma = reinterpret_cast<vyra_vma*>(cur);
        cur->flags = PLANE_HAS_FENCE;
        // An arbitrary value that has to survive the copy, in contrast to the binding and the
        // flags, which start empty.
        cur->plane_ctl = 0x1234;

        drm_kms_plane_state* copy = intel_plane_state_dup(&plane->base);
        ASSERT_NE(copy, nullptr);
        plane_state* dup = to_plane_state(copy);
        EXPECT_EQ(dup->ggtt_vma, nullptr);
        EXPECT_EQ(dup->flags, 0u);
        EXPECT_EQ(dup->plane_ctl, 0x1234u);
        EXPECT_EQ(dup->hw.fb, fb);
        EXPECT_EQ(fb_refs(fb), 3u);
        intel_plane_state_release(&plane->base, copy);
        EXPECT_EQ(fb_refs(fb), 2u);
        // This has to come before the second half, whose deliberate warning stays on the board.
        EXPECT_FALSE(board_has("WARNING"));

        // A state still bound for scan-out when it goes is reported.
        copy = intel_plane_state_dup(&plane->base);
        // The duplication clears bindings, so the binding is planted in the finished copy, again
        // as a mere non-null value.
        to_plane_state(copy)->dpt_vma = reinterpret_cast<vyra_vma*>(copy);
        intel_plane_state_release(&plane->base, copy);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/intel_atomic_plane:131\n")) << board();
        EXPECT_TRUE(board_has("drm_WARN_ON(plane_state->dpt_vma)"));
        cur->ggtt_vma = nullptr;
        // Drops the test's own reference. The current state still points to the framebuffer and
        // keeps the reference taken for it above.
        drm_framebuffer_unref(fb);
    });
}

TEST_F(PlaneCheck, APlaneWithoutACrtcOnEitherSideIsNotCheckedAndLeavesTheMasks)
{
    // Static, so that the hook can count without capturing anything. The value outlives one run of
    // the test and is therefore reset before use.
    static int checks;
    run_with_crtcs([&](vyra_device* dev) {
        intel_plane* sprite = plane_of(dev, PIPE_A, PLANE_SPRITE0);
        sprite->hook_check = [](crtc_state*, plane_state*) {
            checks++;
            return 0;
        };
        checks = 0;
        // No framebuffer or CRTC is requested for the sprite, so its old and new states are both
        // without a CRTC.
        with_update(dev, {sprite}, [&](display_atomic_state* s) {
            crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
            // Stale bits and a stale rate are planted for the check to remove. The primary has id
            // 0 and the sprite id 1, so both masks go from 3 to 1: the primary's bit must survive.
            cs->enabled_planes = cs->active_planes = 1u << PLANE_SPRITE0 | 1u << PLANE_PRIMARY;
            cs->data_rate[PLANE_SPRITE0] = 77;
            EXPECT_EQ(intel_plane_check(s, sprite), 0);
            EXPECT_EQ(checks, 0);
            EXPECT_EQ(cs->enabled_planes, 1u << PLANE_PRIMARY);
            EXPECT_EQ(cs->active_planes, 1u << PLANE_PRIMARY);
            EXPECT_EQ(cs->commit_planes, 0);
            EXPECT_EQ(cs->data_rate[PLANE_SPRITE0], 0u);
        });
    });
}

TEST_F(PlaneCheck, APlaneOnACrtcThatIsTurnedOffIsInvisibleWithoutADataRate)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
            with_update(dev, {primary}, [&](display_atomic_state* s) {
                intel_crtc* crtc = crtc_of(dev, PIPE_A);
                crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
                // Ties the plane to the CRTC; without it the check would take the path of the test
                // above, for a plane with no CRTC.
                ASSERT_EQ(request_plane(s, &primary->base, crtc, fb), 0);
                // Enabled with a mode, but going inactive.
                cs->hw.enable = true;
                cs->hw.active = false;
                cs->pipe_src_w = 1920;
                cs->pipe_src_h = 1080;
                // A nonzero rate, so that a data rate of 0 must come from the plane being
                // invisible and not from a zero input.
                cs->pixel_rate = 148500;
                crtc_state* old = intel_atomic_old_crtc_state(s, crtc);
                // The pipe counts as running before the update, so the change under test is the
                // one from active to inactive.
                old->hw.active = true;
                EXPECT_EQ(intel_plane_check(s, primary), 0);
                const plane_state* ps = intel_atomic_new_plane_state(s, primary);
                EXPECT_FALSE(ps->uapi.visible);
                EXPECT_EQ(cs->data_rate[PLANE_PRIMARY], 0u);
                EXPECT_EQ(cs->active_planes, 0);
                // Still enabled: the framebuffer stays attached.
                EXPECT_EQ(cs->enabled_planes, 1u << PLANE_PRIMARY);
                // The plane was not visible before either: nothing to track.
                EXPECT_EQ(cs->flip_frontbuffer_bits, 0u);
                // The old state was altered for this check alone and gets its value back before
                // the update ends.
                old->hw.active = false;
            });
            drm_framebuffer_unref(fb);
        },
        {}, DRM_DBG_CAT_ATOMIC);
}

// rate is the expected result for an input rate of 148500, in the same unit. why is printed when a
// case fails.
struct rate_case {
    drm_kms_rect src;  // 16.16
    drm_kms_rect dst;
    u32 rate;
    const char* why;
};

TEST_F(PlaneCheck, DownscalingRaisesThePixelRateAndUpscalingNeverLowersIt)
{
    // The rate grows by source over destination on each axis: 2:1 both ways gives 148500 * 2 * 2 =
    // 594000, and 1920 to 1280 gives 148500 * 3 / 2 = 222750. Upscaling counts as 1, or the second
    // case would fall to 37125. 148500 * 1000 / 999 is 148648.6, rounded up to 148649.
    const rate_case cases[] = {
        {{0, 0, 1920 << 16, 1080 << 16}, {0, 0, 1920, 1080}, 148500, "unscaled"},
        {{0, 0, 960 << 16, 540 << 16}, {0, 0, 1920, 1080}, 148500, "upscaled 1:2"},
        {{0, 0, 1920 << 16, 1080 << 16}, {0, 0, 960, 540}, 594000, "downscaled 2:1 both ways"},
        {{0, 0, 1920 << 16, 1080 << 16}, {0, 0, 1280, 1080}, 222750, "downscaled 3:2 horizontally"},
        {{0, 0, 1000 << 16, 1000 << 16}, {0, 0, 999, 1000}, 148649, "rounded up"},
    };
    for (const rate_case& c : cases)
        EXPECT_EQ(intel_scaled_pixel_rate(&c.src, &c.dst, 148500), c.rate) << c.why;
}

// max_scale is a 16.16 ratio of source to destination. A null message means that the log is not
// searched, not that it must stay empty.
struct clip_case {
    const char* what;
    drm_kms_rect src;  // 16.16
    drm_kms_rect dst;
    int max_scale;
    bool can_position;
    int result;
    bool visible;
    const char* message;
};

TEST_F(PlaneCheck, TheClipCheckKeepsScalingInRangeAndUnpositionablePlanesCoveringThePipe)
{
    // 1.0 in 16.16 fixed point, the limit for a plane that may not be downscaled.
    constexpr int one = 0x10000;
    // The pipe is 1920x1080. A plane starting at x = 2000 has nothing left after clipping, so it
    // passes as invisible even where it must cover the pipe. Halving 1920 to 960 is a scale of
    // 0x20000: above a limit of one, but accepted at a limit of exactly 2 * one.
    const clip_case cases[] = {
        {"covering the pipe", {0, 0, 1920 << 16, 1080 << 16}, {0, 0, 1920, 1080}, one, false, 0, true, nullptr},
        {"a window where the plane may be placed", {0, 0, 640 << 16, 480 << 16}, {100, 100, 740, 580}, one, true,
         0, true, nullptr},
        {"a window where it must cover the pipe", {0, 0, 640 << 16, 480 << 16}, {100, 100, 740, 580}, one, false,
         -EINVAL, true, "Plane must cover entire CRTC\n"},
        {"wholly off the pipe", {0, 0, 640 << 16, 480 << 16}, {2000, 0, 2640, 480}, one, false, 0, false, nullptr},
        {"downscaled beyond the limit", {0, 0, 1920 << 16, 1080 << 16}, {0, 0, 960, 540}, one, true, -ERANGE,
         false, "Invalid scaling of plane\n"},
        {"downscaled within the limit", {0, 0, 1920 << 16, 1080 << 16}, {0, 0, 960, 540}, 2 * one, true, 0, true,
         nullptr},
    };
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
            // A standalone CRTC state, outside any update, which the test frees itself after the
            // last case.
            crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
            ASSERT_NE(cs, nullptr);
            cs->hw.enable = true;
            cs->pipe_src_w = 1920;
            cs->pipe_src_h = 1080;
            for (const clip_case& c : cases) {
                // Each case gets a fresh copy, so rectangles and visibility from one case cannot
                // reach the next.
                drm_kms_plane_state* copy = intel_plane_state_dup(&primary->base);
                plane_state* ps = to_plane_state(copy);
                ps->hw.fb = fb;
                // The release below drops a framebuffer reference for the copy, so setting the
                // pointer by hand needs a matching one.
                drm_framebuffer_ref(fb);
                ps->hw.rotation = DRM_MODE_ROTATE_0;
                ps->uapi.src = c.src;
                ps->uapi.dst = c.dst;
                size_t mark = board().size();
                // The lower limit of 1 is the smallest 16.16 step, which leaves max_scale and
                // can_position to decide these cases.
                EXPECT_EQ(intel_plane_clip_and_scale_check(ps, cs, 1, c.max_scale, c.can_position), c.result)
                    << c.what;
                // After a scaling error visibility is not compared, so the table's value for that
                // case has no effect.
                if (c.result != -ERANGE)
                    EXPECT_EQ(static_cast<bool>(ps->uapi.visible), c.visible) << c.what;
                if (c.message)
                    EXPECT_NE(board().find(c.message, mark), std::string::npos) << c.what << board().substr(mark);
                intel_plane_state_release(&primary->base, copy);
            }
            kfree(cs);
            drm_framebuffer_unref(fb);
        },
        {}, DRM_DBG_CAT_KMS);
}

// x2 and y2 are exclusive ends: the width is x2 - x1 and the height y2 - y1, the numbers quoted in
// the messages.
struct align_case {
    u32 fourcc;
    u32 rotation;
    drm_kms_rect src;  // whole pixels, shifted below
    int result;
    const char* message;
};

TEST_F(PlaneCheck, ASubsampledSourceMustStartAndEndOnWholeChromaSamples)
{
    // NV12 needs even starts and sizes: {1, 2, 101, 102} fails on x = 1 although its width is 100,
    // and {2, 2, 102, 103} on its height of 101. RGB565 has no chroma samples, yet the same
    // rectangle with y = 1 is refused when rotated by 90 degrees and accepted unrotated.
    const align_case cases[] = {
        {DRM_FORMAT_XRGB8888, DRM_MODE_ROTATE_0, {1, 1, 100, 100}, 0, nullptr},
        {DRM_FORMAT_NV12, DRM_MODE_ROTATE_0, {2, 2, 102, 102}, 0, nullptr},
        {DRM_FORMAT_NV12, DRM_MODE_ROTATE_0, {1, 2, 101, 102}, -EINVAL,
         "src x/w (1, 100) must be a multiple of 2 (rotated: no)\n"},
        {DRM_FORMAT_NV12, DRM_MODE_ROTATE_0, {2, 2, 102, 103}, -EINVAL,
         "src y/h (2, 101) must be a multiple of 2 (rotated: no)\n"},
        {DRM_FORMAT_RGB565, DRM_MODE_ROTATE_90, {2, 1, 102, 101}, -EINVAL,
         "src y/h (1, 100) must be a multiple of 2 (rotated: yes)\n"},
        {DRM_FORMAT_RGB565, DRM_MODE_ROTATE_0, {2, 1, 102, 101}, 0, nullptr},
    };
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            for (const align_case& c : cases) {
                drm_kms_framebuffer* fb = test_fb_new(dev, c.fourcc, 256, 256);
                drm_kms_plane_state* copy = intel_plane_state_dup(&primary->base);
                plane_state* ps = to_plane_state(copy);
                ps->hw.fb = fb;
                drm_framebuffer_ref(fb);
                ps->hw.rotation = c.rotation;
                // Whole pixels become 16.16 values with no fraction, so a refusal comes from the
                // pixel position or size itself.
                ps->uapi.src = {c.src.x1 << 16, c.src.y1 << 16, c.src.x2 << 16, c.src.y2 << 16};
                size_t mark = board().size();
                EXPECT_EQ(intel_plane_src_align_check(ps), c.result);
                if (c.message)
                    EXPECT_NE(board().find(c.message, mark), std::string::npos) << board().substr(mark);
                intel_plane_state_release(&primary->base, copy);
                drm_framebuffer_unref(fb);
            }
        },
        {}, DRM_DBG_CAT_KMS);
}

TEST_F(PlaneCheck, APlaneNeedingMoreCdClockThanItsPipeHasAsksForARecomputation)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            // The three global states are set up by hand and released together at the end. The CD
            // clock state has to exist before its per-pipe value is written below.
            ASSERT_EQ(intel_cdclk_state_init(dev), 0);
            ASSERT_EQ(intel_bw_state_init(dev), 0);
            ASSERT_EQ(intel_dbuf_state_register(dev), 0);
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            // Replaces the plane's own calculation with a fixed 300000 kHz, so the outcome depends
            // on the recorded values alone.
            primary->hook_min_cdclk = [](const crtc_state*, const plane_state*) { return 300000; };
            // The need already recorded for pipe A. As 300000 is above 200000, the first call must
            // ask for a recomputation.
            container_of(dev->cdclk.obj.state, &intel_cdclk_global_state::base)->min_cdclk[PIPE_A] = 200000;
            with_update(dev, {primary}, [&](display_atomic_state* s) {
                intel_atomic_new_plane_state(s, primary)->uapi.visible = true;
                bool recompute = false;
                EXPECT_EQ(intel_plane_min_cdclk_update(s, primary, &recompute), 0);
                EXPECT_TRUE(recompute);
                // The need is stored per plane in the new CRTC state, where the next update finds
                // it as the old value.
                EXPECT_EQ(intel_atomic_new_crtc_state(s, crtc)->min_cdclk[PLANE_PRIMARY], 300000);
                EXPECT_TRUE(board_has("min cdclk (300000 kHz) > [CRTC:" + std::to_string(crtc->base.base.id) +
                                      ":pipe A] min cdclk (200000 kHz)\n"))
                    << board();

                // A need the pipe had before raises nothing.
                intel_atomic_old_crtc_state(s, crtc)->min_cdclk[PLANE_PRIMARY] = 300000;
                // Cleared by hand, so that a true left by the first call cannot be mistaken for a
                // new request.
                recompute = false;
                EXPECT_EQ(intel_plane_min_cdclk_update(s, primary, &recompute), 0);
                EXPECT_FALSE(recompute);
                intel_atomic_old_crtc_state(s, crtc)->min_cdclk[PLANE_PRIMARY] = 0;
            });
            intel_global_objects_release(dev);
        },
        {}, DRM_DBG_CAT_KMS);
}

// The order the commit programs planes in, by plane id; 'x' for a switch-off.
std::string plane_program_order;

void record_update(intel_plane* plane, const crtc_state*, const plane_state*)
{
    // One character per plane, which works for ids 0 to 9. The hooks get no context of the test,
    // so they record into a shared string.
    plane_program_order += static_cast<char>('0' + plane->id);
}

void record_disable(intel_plane* plane, const crtc_state*)
{
    plane_program_order += 'x';
    plane_program_order += static_cast<char>('0' + plane->id);
}

// Ranges exclude their end: {0, 100} and {100, 200} touch without overlapping, as the first case
// relies on.
struct ddb_plane {
    plane_id id;
    intel_ddb_range old_y, new_y;
    bool visible;
};

struct order_case {
    const char* what;
    std::vector<ddb_plane> planes;
    std::string order;
    bool warns;
};

TEST_F(PlaneCheck, TheCommitProgramsPlanesSoThatNoNewDbufShareOverlapsAnotherStillInUse)
{
    // In the second case the primary's new 0 to 150 overlaps the sprite's old 100 to 200, so the
    // sprite must shrink to 150 to 200 first. "x10" reads as plane 1 off, then plane 0 updated. In
    // a swap each new share is the other's old one, so neither plane is programmed and one warning
    // appears.
    const order_case cases[] = {
        {"disjoint shares in index order",
         {{PLANE_PRIMARY, {0, 100}, {0, 100}, true}, {PLANE_SPRITE0, {100, 200}, {100, 200}, true}},
         "01",
         false},
        {"the primary grows into the sprite's old share",
         {{PLANE_PRIMARY, {0, 100}, {0, 150}, true}, {PLANE_SPRITE0, {100, 200}, {150, 200}, true}},
         "10",
         false},
        {"a plane switched off first makes room",
         {{PLANE_PRIMARY, {0, 100}, {0, 200}, true}, {PLANE_SPRITE0, {100, 200}, {0, 0}, false}},
         "x10",
         false},
        {"two planes swapping shares: no order works",
         {{PLANE_PRIMARY, {0, 100}, {100, 200}, true}, {PLANE_SPRITE0, {100, 200}, {0, 100}, true}},
         "",
         true},
    };
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        for (const order_case& c : cases) {
            std::vector<intel_plane*> planes;
            for (const ddb_plane& d : c.planes) {
                intel_plane* plane = plane_of(dev, PIPE_A, d.id);
                // The recording hooks take the place of the real programming, so the order is seen
                // without looking at registers.
                plane->hook_update = record_update;
                plane->hook_disable = record_disable;
                planes.push_back(plane);
            }
            with_update(dev, planes, [&](display_atomic_state* s) {
                crtc_state* old = intel_atomic_old_crtc_state(s, crtc);
                crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
                for (const ddb_plane& d : c.planes) {
                    // The old shares are those in use when the commit starts; each programmed
                    // plane replaces its own with the new one.
                    old->wm.skl.plane_ddb_y[d.id] = d.old_y;
                    cs->wm.skl.plane_ddb_y[d.id] = d.new_y;
                    // Marks the plane as part of this commit. Visibility then decides whether it
                    // is updated or switched off.
                    cs->commit_planes |= static_cast<u8>(1u << d.id);
                    intel_atomic_new_plane_state(s, plane_of(dev, PIPE_A, d.id))->uapi.visible = d.visible;
                }
                plane_program_order.clear();
                // Warnings of earlier cases remain on the board, so the increase is compared and
                // not the total.
                size_t warnings = count_of(board(), "WARNING");
                skl_planes_commit_ordered(s, crtc);
                EXPECT_EQ(plane_program_order, c.order) << c.what;
                EXPECT_EQ(count_of(board(), "WARNING") - warnings, c.warns ? 1u : 0u) << c.what;
                // Clears the planted shares from the old state, so that the next case starts
                // without them.
                memset(&old->wm, 0, sizeof(old->wm));
            });
        }
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/intel_atomic_plane:465\n")) << board();
    });
}

}  // namespace
