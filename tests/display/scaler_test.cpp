// Pipe scalers: staging requests, assigning the pipe's scalers with their
// modes, and the registers the commit writes for a panel fitter, a plane
// and the detach of scalers no longer used.
#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"

#include "gpu/gpu.h"

#include <drm/drm_print.h>
#include <drm/drm_rect.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Scaler registers of pipe A: control, window position and size, phases,
// filter coefficients.
constexpr u32 ps_ctrl_a0 = 0x68180;
// Offsets of scaler 0, named with the suffix a0; a test adds scaler_stride to reach the same
// register of scaler 1.
constexpr u32 ps_win_pos_a0 = 0x68170;
constexpr u32 ps_win_sz_a0 = 0x68174;
constexpr u32 ps_vphase_a0 = 0x68188;
constexpr u32 ps_hphase_a0 = 0x68194;
constexpr u32 ps_coef_index_a0 = 0x68198;
constexpr u32 ps_coef_data_a0 = 0x6819c;
// For example, the control register of scaler 1 is at 0x68180 + 0x100 = 0x68280.
constexpr u32 scaler_stride = 0x100;

// Fixture that lets a test compare register traffic: record a trace around the call under test,
// stop it, then read the result through writes().
class Scalers : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // The register writes recorded since the trace started: offset, value.
    std::vector<std::pair<u32, u32>> writes()
    {
        // Reads are dropped and the order is kept, because the tests compare whole sequences and
        // positions such as w[61], not just which registers were touched.
        std::vector<std::pair<u32, u32>> out;
        for (const sim::gpu::reg_access& a : gpu().regs().trace())
            if (a.write)
                out.emplace_back(a.offset, a.value);
        return out;
    }
};

// A plane state of pipe A's plane id showing src (16.16) at dst.
plane_state* scaled_plane(display_atomic_state* s, intel_plane* plane, drm_kms_framebuffer* fb, drm_kms_rect src,
                          drm_kms_rect dst)
{
    // Looks up a state already in the update, so the plane must have been fetched first;
    // with_pipe_a does that for the primary and the sprite.
    plane_state* ps = intel_atomic_new_plane_state(s, plane);
    // Clearing has to come before the framebuffer is set, or it would wipe the pointer again.
    plane_state_hw_clear(ps);
    ps->hw.fb = fb;
    // This reference belongs to the plane state. The test drops its own separately with
    // drm_framebuffer_unref at its end.
    drm_framebuffer_ref(fb);
    ps->uapi.src = src;
    ps->uapi.dst = dst;
    // Set by hand, since no plane check runs here to work out visibility.
    ps->uapi.visible = true;
    return ps;
}

// Rectangles are given as left, top, right and bottom edges. Sources carry 16 fraction bits and
// destinations are whole pixels, so full_src onto half_dst is 1920/960 = 1080/540 = 2:1 in both
// directions.
constexpr drm_kms_rect full_src = {0, 0, 1920 << 16, 1080 << 16};
constexpr drm_kms_rect half_dst = {0, 0, 960, 540};

// Runs body with an update holding pipe A with its primary plane and its
// sprite (the Kaby Lake pipes have one).
void with_pipe_a(vyra_device* dev, const std::function<void(display_atomic_state*, crtc_state*)>& body)
{
    // Fetching a state can fail with -EDEADLK, which asks for the locks to be dropped and the work
    // retried. Errors are therefore returned to the wrapper rather than asserted, and body runs
    // only after the fetches have succeeded.
    int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
        display_atomic_state* state = to_display_atomic_state(base);
        crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, PIPE_A));
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        // Puts both planes into the update so that scaled_plane can find their new states later.
        for (plane_id id : {PLANE_PRIMARY, PLANE_SPRITE0}) {
            drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(base, &plane_of(dev, PIPE_A, id)->base);
            if (IS_ERR(ps))
                return static_cast<int>(PTR_ERR(ps));
        }
        cs->hw.enable = cs->hw.active = true;
        // The pipe source size is the input of the panel fitter: against a 1280x720 window it
        // gives 1920/1280 = 1080/720 = 1.5:1.
        cs->pipe_src_w = 1920;
        cs->pipe_src_h = 1080;
        body(state, cs);
        return 0;
    });
    EXPECT_EQ(ret, 0);
}

TEST_F(Scalers, ThreeScalingUsersDoNotFitTwoScalers)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            // One framebuffer serves both planes, each plane state taking its own reference to it.
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
            with_pipe_a(dev, [&](display_atomic_state* s, crtc_state* cs) {
                for (plane_id id : {PLANE_PRIMARY, PLANE_SPRITE0}) {
                    plane_state* ps = scaled_plane(s, plane_of(dev, PIPE_A, id), fb, full_src, half_dst);
                    EXPECT_EQ(skl_plane_scaler_request(cs, ps), 0);
                }
                // The panel fitter is the third.
                cs->pch_pfit.enabled = true;
                // Smaller than the 1920x1080 pipe source, so the pipe itself needs a scaler.
                cs->pch_pfit.dst = {0, 0, 1280, 720};
                EXPECT_EQ(skl_pipe_scaler_request(cs), 0);
                // A request just sets its user's bit in scaler_users: two planes and the pipe make
                // three. Each passes by itself because its ratio is within range; the shortage
                // shows when the scalers are handed out.
                EXPECT_EQ(__builtin_popcount(cs->scaler_state.scaler_users), 3);
                EXPECT_EQ(skl_scalers_assign(dev, crtc_of(dev, PIPE_A), cs), -EINVAL);
                EXPECT_TRUE(board_has("Too many scaling requests 3 > 2\n")) << board();
            });
            drm_framebuffer_unref(fb);
        },
        {}, DRM_DBG_CAT_KMS);
}

TEST_F(Scalers, AVersion9PipesOnlyScalingUserGetsScalerZeroInHighQualityMode)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
            intel_plane* sprite = plane_of(dev, PIPE_A, PLANE_SPRITE0);
            with_pipe_a(dev, [&](display_atomic_state* s, crtc_state* cs) {
                // An earlier commit gave the plane scaler 1.
                plane_state* ps = scaled_plane(s, sprite, fb, full_src, half_dst);
                // The plane's scaler_id and the in_use flag of that scaler describe the same
                // assignment from two sides, so the test sets both.
                ps->scaler_id = 1;
                cs->scaler_state.scalers[1].in_use = 1;
                EXPECT_EQ(skl_plane_scaler_request(cs, ps), 0);
                EXPECT_EQ(skl_scalers_assign(dev, crtc_of(dev, PIPE_A), cs), 0);
                // Being the single user, the plane is moved from scaler 1 to scaler 0 rather than
                // keeping what it had, and scaler 1 is released in the same step.
                EXPECT_EQ(ps->scaler_id, 0);
                EXPECT_TRUE(cs->scaler_state.scalers[0].in_use);
                EXPECT_FALSE(cs->scaler_state.scalers[1].in_use);
                EXPECT_EQ(cs->scaler_state.scalers[0].mode, 0x10000000u);
                EXPECT_TRUE(board_has("Attached scaler id 0.0 to PLANE:" + std::to_string(sprite->base.base.id)))
                    << board();

                // With the pipe scaling too, both users keep dynamic mode.
                cs->pch_pfit.enabled = true;
                cs->pch_pfit.dst = {0, 0, 1280, 720};
                // The second assignment runs on the same state, so the plane already holds scaler
                // 0 and the pipe gets scaler 1. The plane's mode must also fall back from high
                // quality to 0, which shows that modes are worked out again for existing users.
                EXPECT_EQ(skl_pipe_scaler_request(cs), 0);
                EXPECT_EQ(skl_scalers_assign(dev, crtc_of(dev, PIPE_A), cs), 0);
                // The pipe's own scaler is recorded in the CRTC's scaler_state, while a plane's is
                // recorded in its plane state.
                EXPECT_EQ(cs->scaler_state.scaler_id, 1);
                EXPECT_EQ(cs->scaler_state.scalers[0].mode, 0u);
                EXPECT_EQ(cs->scaler_state.scalers[1].mode, 0u);
            });
            drm_framebuffer_unref(fb);
        },
        {}, DRM_DBG_CAT_KMS);
}

// One request and its expected outcome. A nonzero color_key_flags puts a colour key on the plane,
// and message is null for a request that succeeds.
struct request_case {
    const char* what;
    u32 fourcc;
    drm_kms_rect src;  // 16.16
    drm_kms_rect dst;
    bool interlaced;
    bool had_scaler;  // from an earlier commit
    u32 color_key_flags;
    int result;
    const char* message;
};

TEST_F(Scalers, ARequestOutsideWhatAScalerTakesIsRefused)
{
    // The first two rows bracket the downscaling limit: 1920/768 = 2.5 passes and 1920/640 = 3
    // fails. The format in the messages is the fourcc of C8, its characters stored from the low
    // byte up: 'C' 0x43, '8' 0x38 and two spaces 0x20 give 0x20203843.
    const request_case cases[] = {
        {"2.5:1 downscaling", DRM_FORMAT_XRGB8888, full_src, {0, 0, 768, 432}, false, false, 0, 0, nullptr},
        {"3:1 downscaling", DRM_FORMAT_XRGB8888, full_src, {0, 0, 640, 360}, false, false, 0, -EINVAL,
         "Scaler 0 doesn't support required plane scaling\n"},
        {"an interlaced pipe", DRM_FORMAT_XRGB8888, full_src, half_dst, true, false, 0, -EINVAL,
         "Pipe/Plane scaling not supported with IF-ID mode\n"},
        {"a tiny planar source", DRM_FORMAT_NV12, {0, 0, 8 << 16, 8 << 16}, {0, 0, 16, 16}, false, false, 0,
         -EINVAL, "Planar YUV: src dimensions not met\n"},
        {"a source wider than 4096", DRM_FORMAT_XRGB8888, {0, 0, 4100 << 16, 1080 << 16}, half_dst, false, false, 0,
         -EINVAL, "src 4100x1080 dst 960x540 size is out of scaler range\n"},
        {"a scaled format that does not scale", DRM_FORMAT_C8, full_src, half_dst, false, true, 0, -EINVAL,
         "unsupported scaling format 0x20203843\n"},
        {"a colour key on a scaled plane", DRM_FORMAT_XRGB8888, full_src, half_dst, false, true, 1, -EINVAL,
         "scaling with color key not allowed"},
        // A plane that starts scaling in this update is held to the same.
        {"a format that does not scale, first scaled", DRM_FORMAT_C8, full_src, half_dst, false, false, 0, -EINVAL,
         "unsupported scaling format 0x20203843\n"},
        {"a colour key on a plane first scaled", DRM_FORMAT_XRGB8888, full_src, half_dst, false, false, 1, -EINVAL,
         "scaling with color key not allowed"},
    };
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            for (const request_case& c : cases) {
                // 4100 pixels wide so that the widest source rectangle still lies inside the
                // framebuffer; the other rows show a part of it.
                drm_kms_framebuffer* fb = test_fb_new(dev, c.fourcc, 4100, 1080);
                with_pipe_a(dev, [&](display_atomic_state* s, crtc_state* cs) {
                    if (c.interlaced)
                        cs->hw.adjusted_mode.flags |= DRM_MODE_FLAG_INTERLACE;
                    plane_state* ps = scaled_plane(s, primary, fb, c.src, c.dst);
                    ps->color_key.flags = c.color_key_flags;
                    if (c.had_scaler) {
                        ps->scaler_id = 0;
                        cs->scaler_state.scalers[0].in_use = 1;
                    }
                    // The board keeps the output of earlier cases, and two rows expect the same C8
                    // message. Searching from this mark makes sure that the message came from the
                    // current case.
                    size_t mark = board().size();
                    // A refusal may come from the request or from the assignment. Assignment is
                    // skipped after a failed request, so err holds the first failure.
                    int err = skl_plane_scaler_request(cs, ps);
                    if (!err)
                        err = skl_scalers_assign(dev, crtc_of(dev, PIPE_A), cs);
                    EXPECT_EQ(err, c.result) << c.what;
                    if (c.message)
                        EXPECT_NE(board().find(c.message, mark), std::string::npos) << c.what << board().substr(mark);
                    else
                        EXPECT_EQ(ps->scaler_id, 0) << c.what;
                });
                drm_framebuffer_unref(fb);
            }
        },
        {}, DRM_DBG_CAT_KMS);
}

TEST_F(Scalers, APlaneThatStopsScalingFreesItsScalerWhoseRegistersTheNextUpdateClears)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            with_pipe_a(dev, [&](display_atomic_state* s, crtc_state* cs) {
                // The pipe's panel fitter keeps scaler 1; the plane had 0.
                cs->scaler_state.scaler_id = 1;
                cs->scaler_state.scalers[1].in_use = 1;
                cs->scaler_state.scalers[0].in_use = 1;
                // Bits for both users are set beforehand, so the check below can show that the
                // plane's bit goes and the pipe's stays.
                cs->scaler_state.scaler_users = 1u << SKL_CRTC_INDEX | 1u << drm_plane_index(&primary->base);
                // The destination is as large as the source, 1920x1080, so the ratio is 1:1 and
                // the plane needs no scaler.
                plane_state* ps = scaled_plane(s, primary, fb, full_src, {0, 0, 1920, 1080});
                ps->scaler_id = 0;
                EXPECT_EQ(skl_plane_scaler_request(cs, ps), 0);
                // -1 stands for no scaler, as 0 is a valid scaler number.
                EXPECT_EQ(ps->scaler_id, -1);
                EXPECT_FALSE(cs->scaler_state.scalers[0].in_use);
                EXPECT_EQ(cs->scaler_state.scaler_users, 1u << SKL_CRTC_INDEX);

                // Recording starts just before the detach, which keeps earlier register writes out
                // of the comparison.
                gpu().regs().record_trace(true, true);
                skl_unused_scalers_detach(cs);
                gpu().regs().record_trace(false);
                const std::vector<std::pair<u32, u32>> expected = {
                    {ps_ctrl_a0, 0}, {ps_win_pos_a0, 0}, {ps_win_sz_a0, 0}};
                // Comparing the whole list also proves that scaler 1, still in use by the pipe,
                // was not written: its registers would appear 0x100 higher.
                EXPECT_EQ(writes(), expected);
            });
            drm_framebuffer_unref(fb);
        },
        {}, DRM_DBG_CAT_KMS);
}

TEST_F(Scalers, ThePanelFitterProgramsItsScalerWithNearestNeighbourCoefficients)
{
    run_with_crtcs([&](vyra_device* dev) {
        // A free-standing state outside an atomic update, so the test owns it and frees it itself.
        crtc_state* cs = crtc_state_new(crtc_of(dev, PIPE_A));
        ASSERT_NE(cs, nullptr);
        cs->pipe_src_w = 1920;
        cs->pipe_src_h = 1080;
        cs->pch_pfit.enabled = true;
        cs->pch_pfit.dst = {0, 0, 1280, 720};
        // Filled in directly because no assignment runs here; scaler 1 also shows that the stride
        // is applied to every register written.
        cs->scaler_state.scaler_id = 1;
        cs->scaler_state.scalers[1].mode = 0;
        cs->hw.scaling_filter = DRM_SCALING_FILTER_NEAREST_NEIGHBOR;

        gpu().regs().record_trace(true, true);
        skl_pipe_scaler_enable(cs);
        gpu().regs().record_trace(false);
        std::vector<std::pair<u32, u32>> w = writes();
        // The sum is 67, so the checks below use positions 0 to 66. It is an assertion because
        // indexing a shorter list would read past its end.
        ASSERT_EQ(w.size(), 1u + 60 + 1 + 5) << "index, 60 coefficient pairs, index, then the scaler";
        const u32 s1 = scaler_stride;
        // The index is written once and 60 data writes to one register follow, so the position
        // advances by itself until the index write at w[61].
        EXPECT_EQ(w[0], std::make_pair(ps_coef_index_a0 + s1, 0x400u));
        // Seven taps a pixel: tap 3 is 1.0 (0x0800), the others 0 (0x3000).
        EXPECT_EQ(w[1], std::make_pair(ps_coef_data_a0 + s1, 0x30003000u));
        EXPECT_EQ(w[2], std::make_pair(ps_coef_data_a0 + s1, 0x08003000u));
        // Two coefficients go into a write, the first in the low half. w[2] holds coefficients 2
        // and 3, so tap 3 is in its high half. w[6] holds 10 and 11, and 10 = 7 + 3 is tap 3 of
        // the second set, now in the low half.
        EXPECT_EQ(w[6], std::make_pair(ps_coef_data_a0 + s1, 0x30000800u));
        EXPECT_EQ(w[61], std::make_pair(ps_coef_index_a0 + s1, 0u));
        // Enabled, programmed filter; 1.5:1 in both directions.
        EXPECT_EQ(w[62], std::make_pair(ps_ctrl_a0 + s1, 0x80800000u));
        // At 1.5:1 the phase is -0.5 + 1.5/2 = +0.25, which is 0x1000, and the trip bit makes it
        // 0x1001.
        EXPECT_EQ(w[63], std::make_pair(ps_vphase_a0 + s1, 0x00001001u));
        EXPECT_EQ(w[64], std::make_pair(ps_hphase_a0 + s1, 0x00001001u));
        EXPECT_EQ(w[65], std::make_pair(ps_win_pos_a0 + s1, 0u));
        // Width in the high half and height in the low half, taken from the panel fitter's window.
        EXPECT_EQ(w[66], std::make_pair(ps_win_sz_a0 + s1, 1280u << 16 | 720));
        kfree(cs);
    });
}

// sub is the chroma subsampling factor, 1 for none. scale is source over destination, so values
// above 0x10000 shrink the picture.
struct phase_case {
    int sub;
    u32 scale;  // 16.16
    bool cosited;
    u16 phase;
};

TEST_F(Scalers, TheInitialPhaseCentresTheFirstSampleWithATripBitWhenNotNegative)
{
    // The phase is -0.5 + scale / (2 * sub), plus (sub - 1) / (2 * sub) for co-sited chroma. One
    // whole sample is 0x4000 and bit 0 is the trip bit. A negative phase has 1 added and no trip
    // bit: 1:2 upscaling gives -0.5 + 0.25 = -0.25, then 0.75 * 0x4000 = 0x3000.
    const phase_case cases[] = {
        {1, 0x10000, false, 0x0001},  // 1:1: phase 0
        {1, 0x20000, false, 0x2001},  // 2:1 downscale: +0.5
        {1, 0x8000, false, 0x3000},   // 1:2 upscale: -0.25, as 0.75 without the trip bit
        {2, 0x10000, true, 0x0001},   // co-sited chroma: -0.5 + 0.25 + 0.25
        {2, 0x10000, false, 0x3000},  // centred chroma: -0.5 + 0.25
    };
    for (const phase_case& c : cases)
        EXPECT_EQ(skl_scaler_phase(c.sub, c.scale, c.cosited), c.phase) << c.sub << " " << c.scale;
}

}  // namespace
