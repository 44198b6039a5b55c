// The driver's atomic check on the Kaby Lake record with test outputs: the
// pipe configuration of a mode set, updates that need no modeset, fastsets
// of running and firmware pipes, the bits-per-pixel rules, port conflicts,
// the big joiner, the eDP splitter, the clock limits of display version 3
// and the rules of asynchronous flips.
#include "check_support.h"

#include "drivers/gpu/drm/vyra/display/intel_fb.h"

#include <drm/drm_print.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// Checks what the driver's atomic check computes or refuses, without looking at hardware
// programming. A test creates outputs whose compute hook stands in for the link calculation,
// builds an update through request_pipe and request_plane, and hands it to check_update, which
// returns the error and lets a second callback inspect the new state. Tests about later updates
// first light pipe A and then compare against that running state. Many results are visible only in
// the debug log, so a test notes the log's length before the update and searches what was added.
// Framebuffers are reference counted and dropped by the test.
constexpr u32 hbr_khz = 270000;
// The compute hook hands these values over as they are, and the tests check that they arrive
// unchanged. The log prints them in decimal: 0x31b600 appears as gmch_m 3257856, 0x44ab6 as link_m
// 281270, and the leading 64 as the tu.
const intel_link_m_n dp_1080p_m_n = {64, 0x31b600, 0x800000, 0x44ab6, 0x80000};

// A DisplayPort output computing a 4-lane link at HBR.
compute_fn dp_compute(const intel_link_m_n& m_n = dp_1080p_m_n)
{
    // The values are captured by copy because the hook stays in the encoder after this function
    // has returned, when the caller's argument may be gone.
    return [m_n](crtc_state* cs, drm_kms_connector_state*) {
        cs->port_clock = hbr_khz;
        cs->lane_count = 4;
        cs->dp_m_n = m_n;
        return 0;
    };
}

class AtomicCheck : public DisplayTest {
protected:
    // body runs on a device whose mode configuration runs the driver's
    // check; the outputs go before the device.
    void run_check(std::function<void(vyra_device*)> body, const device_setup& s = {})
    {
        // Both debug categories are switched on because the tests look for messages of the check
        // in the log; with either one off, a missing message could not be told from a wrong
        // decision.
        run_with_crtcs(
            [&](vyra_device* dev) {
                check_device_setup(dev);
                body(dev);
                test_outputs_unroute(dev);
            },
            s, DRM_DBG_CAT_KMS | DRM_DBG_CAT_ATOMIC);
    }

    // The mark is the length of the log at an earlier moment. Without the cut, a search for
    // "[modeset]" would also find the line written when the pipe was first lit.
    std::string since(size_t mark) { return board().substr(mark); }
};

// Pipe A lit with a 1080p framebuffer through a DisplayPort on port B.
struct lit_pipe {
    test_output out;
    // The holder of a lit_pipe owns this reference and drops it with drm_framebuffer_unref at the
    // end of the test.
    drm_kms_framebuffer* fb;
    intel_crtc* crtc;
    intel_plane* primary;
};

lit_pipe light_pipe_a(vyra_device* dev, u64 modifier = 0)
{
    lit_pipe p;
    p.out = test_output_new(dev, INTEL_OUTPUT_DP, 1);
    p.out.encoder->compute = dp_compute();
    p.fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, modifier);
    p.crtc = crtc_of(dev, PIPE_A);
    p.primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
    // Pipe and plane go into one update, and the first error ends it. This is the one check_update
    // call here that passes true as its last argument; the tests built on it rely on the result
    // being the pipe's current state, as the firmware test does when it edits current_state.
    int err = check_update(
        dev,
        [&](display_atomic_state* s) {
            int e = request_pipe(s, p.crtc, p.out.connector, mode_1080p());
            return e ? e : request_plane(s, &p.primary->base, p.crtc, p.fb);
        },
        {}, true);
    EXPECT_EQ(err, 0);
    return p;
}

TEST_F(AtomicCheck, AModesetOf1080pOnADisplayPortGivesTheWholePipeConfiguration)
{
    run_check([&](vyra_device* dev) {
        test_output out = test_output_new(dev, INTEL_OUTPUT_DP, 1);
        out.encoder->compute = dp_compute();
        drm_kms_framebuffer* fb = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);

        // Set by the inspecting callback. If the callback were never called, its expectations
        // would be skipped silently and the test would pass without having checked anything.
        bool inspected = false;
        int err = check_update(
            dev,
            [&](display_atomic_state* s) {
                int e = request_pipe(s, crtc, out.connector, mode_1080p());
                return e ? e : request_plane(s, &primary->base, crtc, fb);
            },
            [&](display_atomic_state* s) {
                inspected = true;
                const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc);
                EXPECT_TRUE(s->has_modeset);
                EXPECT_TRUE(intel_crtc_needs_modeset(cs));
                EXPECT_FALSE(cs->fastset_update);
                EXPECT_TRUE(cs->hw.enable && cs->hw.active);
                EXPECT_EQ(cs->pipe_bpp, 24);  // the sink's 8 bits per colour
                EXPECT_FALSE(cs->dithering);
                EXPECT_EQ(cs->port_clock, 270000);
                // Nothing is scaled, so the pixel rate equals the mode's clock of 148500 kHz.
                EXPECT_EQ(cs->pixel_rate, 148500);
                EXPECT_EQ(cs->pixel_multiplier, 1u);
                EXPECT_EQ(cs->cpu_transcoder, TRANSCODER_A);
                EXPECT_EQ(cs->output_types, 1u << INTEL_OUTPUT_DP);
                EXPECT_EQ(cs->pipe_src_w, 1920);
                EXPECT_EQ(cs->pipe_src_h, 1080);
                EXPECT_EQ(cs->hw.pipe_mode.crtc_htotal, 2200);
                EXPECT_EQ(cs->hw.pipe_mode.crtc_clock, 148500);
                EXPECT_EQ(cs->hw.adjusted_mode.flags, DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC);
                // 2200 pixels at 148.5 MHz: 14.8 us, in 1/8 us rounded up.
                EXPECT_EQ(cs->linetime, 119);
                EXPECT_EQ(cs->enabled_planes, 1u << PLANE_PRIMARY);
                EXPECT_EQ(cs->active_planes, 1u << PLANE_PRIMARY);
                // A modeset rewrites every plane's watermarks and DBUF share.
                EXPECT_EQ(cs->commit_planes, crtc->plane_ids_mask);
                // Pixel rate times bytes per pixel: 148500 * 4 = 594000 for the 32-bit XRGB8888
                // format.
                EXPECT_EQ(cs->data_rate[PLANE_PRIMARY], 148500u * 4);
                EXPECT_EQ(cs->scaler_state.scaler_users, 0u);
                const plane_state* ps = intel_atomic_new_plane_state(s, primary);
                EXPECT_TRUE(ps->uapi.visible);
                EXPECT_EQ(ps->hw.fb, fb);
                EXPECT_EQ(ps->hw.crtc, &crtc->base);
            });
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(inspected);

        std::string id = std::to_string(crtc->base.base.id);
        std::string conn = "[CONNECTOR:" + std::to_string(out.connector->base.id) + ":" + out.connector->name + "]";
        // The pipe starts from the platform's 36 bits, 12 per colour, and the sink's 8 per colour
        // bring it down to 3 * 8 = 24. A requested bpp of 0 means that the user set no limit of
        // their own.
        EXPECT_TRUE(board_has(conn + " Limiting display bpp to 24 instead of EDID bpp 24, requested bpp 0, max "
                                     "platform bpp 36\n"))
            << board();
        EXPECT_TRUE(board_has("hw max bpp: 36, pipe bpp: 24, dithering: 0\n"));
        // Object ids are put together at run time, since they depend on how many objects the
        // device has created before.
        for (std::string line : {
                 "[CRTC:" + id + ":pipe A] enable: yes [modeset]\n",
                 std::string("active: yes, output_types: DP (0x80), output format: RGB\n"),
                 std::string("cpu_transcoder: A, pipe bpp: 24, dithering: 0\n"),
                 std::string("dp m_n: lanes: 4; gmch_m: 3257856, gmch_n: 8388608, link_m: 281270, link_n: 524288, "
                             "tu: 64\n"),
                 std::string("port clock: 270000, pipe src size: 1920x1080, pixel rate 148500\n"),
                 std::string("linetime: 119, ips linetime: 0\n"),
                 std::string("\tsrc: 1920.000000x1080.000000+0.000000+0.000000 dst: 1920x1080+0+0\n"),
             })
            EXPECT_TRUE(board_has(line)) << line << board();
        EXPECT_TRUE(board_has("fb: [FB:" + std::to_string(fb->base.id) +
                              "] 1920x1080 format = XR24 little-endian (0x34325258) modifier = 0x0, visible: yes\n"))
            << board();
        drm_framebuffer_unref(fb);
    });
}

TEST_F(AtomicCheck, AnUpdateThatOnlyFlipsTheFramebufferNeedsNoModesetAndIsNotDumped)
{
    run_check([&](vyra_device* dev) {
        lit_pipe p = light_pipe_a(dev);
        drm_kms_framebuffer* next = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080);
        // Taken after the pipe was lit, because that update logged a "[modeset]" line of its own.
        size_t mark = board().size();
        int err = check_update(
            dev, [&](display_atomic_state* s) { return request_plane(s, &p.primary->base, p.crtc, next); },
            [&](display_atomic_state* s) {
                const crtc_state* cs = intel_atomic_new_crtc_state(s, p.crtc);
                EXPECT_FALSE(s->has_modeset);
                EXPECT_FALSE(intel_crtc_needs_modeset(cs));
                EXPECT_FALSE(cs->fastset_update);
                // Only the flipped plane is to be written, in contrast to a modeset, which puts
                // every plane of the pipe into this mask.
                EXPECT_EQ(cs->commit_planes, 1u << PLANE_PRIMARY);
                EXPECT_EQ(cs->flip_frontbuffer_bits, p.primary->frontbuffer_mask);
                // The configuration stays what the modeset computed.
                EXPECT_EQ(cs->port_clock, 270000);
                EXPECT_EQ(cs->pipe_bpp, 24);
            });
        EXPECT_EQ(err, 0);
        EXPECT_FALSE(contains(since(mark), "[modeset]")) << since(mark);
        EXPECT_FALSE(contains(since(mark), "[fastset]")) << since(mark);
        drm_framebuffer_unref(next);
        drm_framebuffer_unref(p.fb);
    });
}

TEST_F(AtomicCheck, AModesetRequestTheRunningPipeAlreadyMatchesBecomesAFastsetKeepingItsLinkValues)
{
    run_check([&](vyra_device* dev) {
        lit_pipe p = light_pipe_a(dev);
        // The output computes the same link ratios in other terms now.
        intel_link_m_n doubled = dp_1080p_m_n;
        // Doubling both terms keeps the ratio: 6515712 / 16777216 equals 3257856 / 8388608. The
        // comparison has to treat the two as the same link although no single number matches.
        doubled.gmch_m *= 2;
        doubled.gmch_n *= 2;
        p.out.encoder->compute = dp_compute(doubled);
        size_t mark = board().size();
        int err = check_update(
            dev,
            [&](display_atomic_state* s) {
                crtc_state* cs = intel_atomic_crtc_state_get(s, p.crtc);
                if (IS_ERR(cs))
                    return static_cast<int>(PTR_ERR(cs));
                // Marks the mode as changed without changing it. This makes the check compute the
                // configuration anew, which a plain flip does not do, and then compare it with the
                // running one.
                cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
                return 0;
            },
            [&](display_atomic_state* s) {
                const crtc_state* cs = intel_atomic_new_crtc_state(s, p.crtc);
                EXPECT_FALSE(intel_crtc_needs_modeset(cs));
                EXPECT_TRUE(cs->fastset_update);
                EXPECT_FALSE(s->has_modeset);
                // The undoubled values are expected: a fastset does not retrain the link, so the
                // new state must carry what the running pipe already uses and not the equivalent
                // just computed.
                EXPECT_EQ(cs->dp_m_n.gmch_m, dp_1080p_m_n.gmch_m);
                EXPECT_EQ(cs->dp_m_n.gmch_n, dp_1080p_m_n.gmch_n);
            });
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(contains(since(mark), "enable: yes [fastset]\n")) << since(mark);
        EXPECT_FALSE(contains(since(mark), "[modeset]"));

        // A change the running pipe cannot take in place stays a modeset.
        p.out.encoder->compute = [](crtc_state* cs, drm_kms_connector_state*) {
            // Twice the clock on half the lanes has the same total capacity, 540000 * 2 = 270000 *
            // 4, but the lane count of a running link cannot be altered in place, so the full
            // modeset has to stay.
            cs->port_clock = 540000;
            cs->lane_count = 2;
            cs->dp_m_n = dp_1080p_m_n;
            return 0;
        };
        mark = board().size();
        err = check_update(
            dev,
            [&](display_atomic_state* s) {
                crtc_state* cs = intel_atomic_crtc_state_get(s, p.crtc);
                if (IS_ERR(cs))
                    return static_cast<int>(PTR_ERR(cs));
                cs->uapi.changed |= DRM_CRTC_MODE_CHANGED;
                return 0;
            },
            [&](display_atomic_state* s) {
                const crtc_state* cs = intel_atomic_new_crtc_state(s, p.crtc);
                EXPECT_TRUE(intel_crtc_needs_modeset(cs));
                EXPECT_FALSE(cs->fastset_update);
                EXPECT_TRUE(s->has_modeset);
            });
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(contains(since(mark), "fastset mismatch in lane_count (expected 4, found 2)")) << since(mark);
        EXPECT_TRUE(contains(since(mark), "enable: yes [modeset]\n"));
        drm_framebuffer_unref(p.fb);
    });
}

struct firmware_case {
    int fastboot;
    bool fastset;
};

TEST_F(AtomicCheck, AFirmwarePipeIsRecomputedOnTheFirstUpdateAndKeptOnlyWithFastboot)
{
    // A fastboot value of -1 gives the same result as 1 on this platform; only 0 forces the full
    // modeset. Each case gets a device of its own, so no state carries over.
    for (firmware_case c : {firmware_case{-1, true}, firmware_case{1, true}, firmware_case{0, false}}) {
        run_check([&](vyra_device* dev) {
            lit_pipe p = light_pipe_a(dev);
            // As the readout leaves a running pipe.
            p.crtc->current_state->from_firmware = true;
            dev->params.fastboot = c.fastboot;
            size_t mark = board().size();
            int err = check_update(
                dev,
                [&](display_atomic_state* s) {
                    // Fetching the CRTC state is the whole request. No change flag is set, so the
                    // recomputation checked below comes from the firmware mark alone.
                    crtc_state* cs = intel_atomic_crtc_state_get(s, p.crtc);
                    return IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
                },
                [&](display_atomic_state* s) {
                    const crtc_state* cs = intel_atomic_new_crtc_state(s, p.crtc);
                    EXPECT_EQ(cs->fastset_update, c.fastset) << c.fastboot;
                    EXPECT_EQ(intel_crtc_needs_modeset(cs), !c.fastset) << c.fastboot;
                    // The mark is gone from the new state, so later updates are not forced through
                    // the same recomputation again.
                    EXPECT_FALSE(cs->from_firmware);
                    EXPECT_EQ(cs->port_clock, 270000);
                });
            EXPECT_EQ(err, 0);
            EXPECT_EQ(contains(since(mark), "initial modeset and fastboot not set\n"), !c.fastset) << since(mark);
            drm_framebuffer_unref(p.fb);
        });
    }
}

TEST_F(AtomicCheck, ASinkBpcOutsideSixToSixteenIsRefused)
{
    // The refusal reports its value as a "Missing case" kernel warning, so the fixture has to be
    // told beforehand that warnings belong to this test.
    warnings_expected = true;
    // The nearest values on either side of the accepted range from 6 to 16.
    for (u32 bpc : {5u, 17u}) {
        run_check([&](vyra_device* dev) {
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, 1, bpc);
            out.encoder->compute = dp_compute();
            size_t mark = board().size();
            int err = check_update(dev, [&](display_atomic_state* s) {
                return request_pipe(s, crtc_of(dev, PIPE_A), out.connector, mode_1080p());
            });
            EXPECT_EQ(err, -EINVAL) << bpc;
            EXPECT_TRUE(contains(since(mark), "Missing case (conn_state->max_bpc == " + std::to_string(bpc) + ")"))
                << since(mark);
            EXPECT_TRUE(contains(since(mark), "[failed]")) << since(mark);
        });
    }
}

TEST_F(AtomicCheck, TwelveBpcOnAThirtySixBitPlatformKeepsThirtySixBits)
{
    run_check([&](vyra_device* dev) {
        test_output out = test_output_new(dev, INTEL_OUTPUT_DP, 1, 12);
        out.encoder->compute = dp_compute();
        int err = check_update(
            dev, [&](display_atomic_state* s) { return request_pipe(s, crtc_of(dev, PIPE_A), out.connector, mode_1080p()); },
            [&](display_atomic_state* s) { EXPECT_EQ(intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A))->pipe_bpp, 36); });
        EXPECT_EQ(err, 0);
        // 12 bits per colour make 3 * 12 = 36, which equals the platform's maximum. The sink
        // limits nothing, so no message about limiting may appear.
        EXPECT_FALSE(board_has("Limiting display bpp"));
    });
}

struct port_case {
    int type_a, port_a;
    int type_b, port_b;
    bool refused;
};

TEST_F(AtomicCheck, OnePortServesOneDigitalStreamOrMultiStreamButNotBoth)
{
    // Two single streams cannot share a port, whatever mix of DisplayPort and HDMI they are, nor
    // can a single stream share with a multi-stream one. Two multi-stream outputs on port 1 are
    // accepted, as are two single streams on ports 1 and 2.
    const port_case cases[] = {
        {INTEL_OUTPUT_DP, 1, INTEL_OUTPUT_DP, 1, true},
        {INTEL_OUTPUT_HDMI, 2, INTEL_OUTPUT_DP, 2, true},
        {INTEL_OUTPUT_DP, 1, INTEL_OUTPUT_DP_MST, 1, true},
        {INTEL_OUTPUT_DP_MST, 1, INTEL_OUTPUT_DP_MST, 1, false},
        {INTEL_OUTPUT_DP, 1, INTEL_OUTPUT_DP, 2, false},
    };
    for (const port_case& c : cases) {
        run_check([&](vyra_device* dev) {
            test_output a = test_output_new(dev, c.type_a, c.port_a);
            test_output b = test_output_new(dev, c.type_b, c.port_b);
            a.encoder->compute = b.encoder->compute = dp_compute();
            size_t mark = board().size();
            // Both pipes are requested in one update, so the conflict lies between two new states
            // and not with something already running.
            int err = check_update(dev, [&](display_atomic_state* s) {
                int e = request_pipe(s, crtc_of(dev, PIPE_A), a.connector, mode_1080p());
                return e ? e : request_pipe(s, crtc_of(dev, PIPE_B), b.connector, mode_1080p());
            });
            EXPECT_EQ(err, c.refused ? -EINVAL : 0) << c.type_a << "/" << c.type_b;
            // The message is tested in both directions: a refusal must come from the port rule and
            // not from another error, and an accepted pair must not log it.
            EXPECT_EQ(contains(since(mark), "rejecting conflicting digital port configuration\n"), c.refused);
        });
    }
}

TEST_F(AtomicCheck, ABigJoinerNeedsTheNextPipeFree)
{
    run_check([&](vyra_device* dev) {
        test_output out = test_output_new(dev, INTEL_OUTPUT_DP, 1);
        out.encoder->compute = [](crtc_state* cs, drm_kms_connector_state* conn) {
            // Asks for two pipes to drive this output together; the link values are then filled in
            // by the ordinary hook, built and called on the spot.
            cs->bigjoiner = true;
            return dp_compute()(cs, conn);
        };
        // Pipe C is the last pipe of the device.
        intel_crtc* last = crtc_of(dev, PIPE_C);
        size_t mark = board().size();
        int err = check_update(dev, [&](display_atomic_state* s) {
            return request_pipe(s, last, out.connector, mode_1080p());
        });
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(contains(since(mark), "[CRTC:" + std::to_string(last->base.base.id) +
                                              ":pipe C] Big joiner configuration requires CRTC + 1 to be used, "
                                              "doesn't exist\n"))
            << since(mark);

        // Pipe B is the user's own.
        test_output other = test_output_new(dev, INTEL_OUTPUT_DP, 2);
        other.encoder->compute = dp_compute();
        intel_crtc* a = crtc_of(dev, PIPE_A);
        intel_crtc* b = crtc_of(dev, PIPE_B);
        mark = board().size();
        // Pipe A needs pipe B as its second half while the same update enables B for another
        // output. The check has to refuse this and not take B away from its user.
        err = check_update(dev, [&](display_atomic_state* s) {
            int e = request_pipe(s, a, out.connector, mode_1080p());
            return e ? e : request_pipe(s, b, other.connector, mode_1080p());
        });
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(contains(since(mark), "[CRTC:" + std::to_string(b->base.base.id) +
                                              ":pipe B] Slave is enabled as normal CRTC, but [CRTC:" +
                                              std::to_string(a->base.base.id) +
                                              ":pipe A] claiming this CRTC for bigjoiner.\n"))
            << since(mark);
    });
}

TEST_F(AtomicCheck, AnEdpSplitterRunsThePipeAtEveryLinksWidthAndClock)
{
    run_check([&](vyra_device* dev) {
        test_output out = test_output_new(dev, INTEL_OUTPUT_EDP, 0);
        // The panel is fed by two links that overlap by 8 pixels. The check has to work back from
        // one link's timings to the full picture: (968 - 8) * 2 = 1920 wide, (1108 - 8) * 2 = 2200
        // in total, and 74250 * 2 = 148500 kHz.
        out.encoder->compute = [](crtc_state* cs, drm_kms_connector_state* conn) {
            cs->splitter.enable = true;
            cs->splitter.link_count = 2;
            cs->splitter.pixel_overlap = 8;
            return dp_compute()(cs, conn);
        };
        // One link's share of a 1920 pixel wide panel.
        drm_kms_mode link = mode_1080p();
        link.clock = 74250;
        link.hdisplay = 968;
        link.hsync_start = 1012;
        link.hsync_end = 1034;
        link.htotal = 1108;
        // The name is derived from the sizes, so it is made again after they have been changed.
        drm_mode_make_name(&link);
        int err = check_update(
            dev, [&](display_atomic_state* s) { return request_pipe(s, crtc_of(dev, PIPE_A), out.connector, link); },
            [&](display_atomic_state* s) {
                const crtc_state* cs = intel_atomic_new_crtc_state(s, crtc_of(dev, PIPE_A));
                EXPECT_EQ(cs->hw.pipe_mode.crtc_hdisplay, 1920);
                EXPECT_EQ(cs->hw.pipe_mode.crtc_htotal, 2200);
                EXPECT_EQ(cs->hw.pipe_mode.crtc_clock, 148500);
                EXPECT_EQ(cs->hw.pipe_mode.hdisplay, 1920);
                // The adjusted mode keeps the timings of a single link, while the pipe mode above
                // describes the whole picture.
                EXPECT_EQ(cs->hw.adjusted_mode.crtc_hdisplay, 968);
            });
        EXPECT_EQ(err, 0);
    });
}

struct clock_limit_case {
    int pipe;
    int clock;
    u16 hdisplay;
    int result;
    bool double_wide;
    const char* message;
};

// Display version 3 (I945G): a pipe runs up to 90 % of the highest CD
// clock; pipe A can take two pixels a clock beyond that, up to the dot
// clock limit, with an even width only.
TEST_F(AtomicCheck, DisplayVersion3PipesRunUpTo90PercentOfTheCdClockOrDoubleWideOnPipeA)
{
    // With a CD clock of 400000 kHz the single-wide limit is 400000 * 90 / 100 = 360000, and a
    // clock exactly on it passes. At 380000 pipe B is refused while pipe A switches to double
    // wide, where a width of 1921 fails for being odd and 410000 exceeds the dot clock limit of
    // 400000.
    const clock_limit_case cases[] = {
        {PIPE_B, 360000, 1920, 0, false, nullptr},
        {PIPE_B, 380000, 1920, -EINVAL, false,
         "requested pixel clock (380000 kHz) too high (max: 360000 kHz, double wide: no)\n"},
        {PIPE_A, 380000, 1920, 0, true, nullptr},
        {PIPE_A, 380000, 1921, -EINVAL, true, "Odd pipe source width not supported with double wide pipe\n"},
        {PIPE_A, 410000, 1920, -EINVAL, true,
         "requested pixel clock (410000 kHz) too high (max: 400000 kHz, double wide: yes)\n"},
    };
    for (const clock_limit_case& c : cases) {
        device_setup setup;
        setup.info = &i945g_info;
        run_check(
            [&](vyra_device* dev) {
                // Both limits are set by hand so that the bounds in the table do not depend on
                // what the device would work out for itself.
                dev->max_cdclk_khz = 400000;
                dev->max_dotclock_khz = 400000;
                test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, 4);
                drm_kms_mode m = mode_1080p();
                m.clock = c.clock;
                m.hdisplay = c.hdisplay;
                drm_mode_make_name(&m);
                intel_crtc* crtc = crtc_of(dev, c.pipe);
                size_t mark = board().size();
                int err = check_update(
                    dev, [&](display_atomic_state* s) { return request_pipe(s, crtc, out.connector, m); },
                    [&](display_atomic_state* s) {
                        EXPECT_EQ(intel_atomic_new_crtc_state(s, crtc)->double_wide, c.double_wide);
                        EXPECT_EQ(intel_atomic_new_crtc_state(s, crtc)->pipe_bpp, 24);
                    });
                EXPECT_EQ(err, c.result) << c.clock << " on pipe " << c.pipe;
                if (c.message) {
                    EXPECT_TRUE(contains(since(mark), c.message)) << since(mark);
                    // Follows the specific message on each refusal and shows that the error came
                    // from the CRTC's own computation.
                    EXPECT_TRUE(contains(since(mark), "CRTC fixup failed\n"));
                }
            },
            setup);
    }
}

struct async_case {
    const char* what;
    u64 modifier;
    u32 pitch;
    bool hook;
    const char* message;  // null: refused without a message, or accepted
    int result;
};

TEST_F(AtomicCheck, AnAsynchronousFlipOnlyMovesThePlaneToASameLayoutFramebuffer)
{
    // The pipe runs an X-tiled framebuffer, and each refused case departs from the accepted first
    // one in a single respect. The pitch is in bytes: 1920 * 4 = 7680 for the running layout, 2048
    // * 4 = 8192 for the other stride.
    const async_case cases[] = {
        {"same layout", MOD_X_TILED, 1920 * 4, true, nullptr, 0},
        {"another stride", MOD_X_TILED, 2048 * 4, true, "Stride cannot be changed in async flip\n", -EINVAL},
        {"a linear framebuffer", MOD_LINEAR, 1920 * 4, true, "Linear memory/CCS does not support async flips\n",
         -EINVAL},
        {"another tiling", MOD_Y_TILED, 1920 * 4, true, "Framebuffer modifiers cannot be changed in async flip\n",
         -EINVAL},
        {"a plane without asynchronous flips", MOD_X_TILED, 1920 * 4, false, nullptr, -EINVAL},
    };
    for (const async_case& c : cases) {
        run_check([&](vyra_device* dev) {
            lit_pipe p = light_pipe_a(dev, MOD_X_TILED);
            // The hook may be empty because no flip is carried out; whether the plane has one at
            // all is what decides the last case.
            if (c.hook)
                p.primary->hook_async_flip = [](intel_plane*, const crtc_state*, const plane_state*, bool) {};
            else
                p.primary->hook_async_flip = nullptr;
            drm_kms_framebuffer* next = test_fb_new(dev, DRM_FORMAT_XRGB8888, 1920, 1080, c.modifier, c.pitch);
            size_t mark = board().size();
            int err = check_update(dev, [&](display_atomic_state* s) {
                drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &p.crtc->base);
                if (IS_ERR(cs))
                    return static_cast<int>(PTR_ERR(cs));
                // Requested on the CRTC and not on the plane, so it applies to the whole update.
                cs->flip_async = 1;
                return request_plane(s, &p.primary->base, p.crtc, next);
            });
            EXPECT_EQ(err, c.result) << c.what;
            std::string out = since(mark);
            if (c.message)
                EXPECT_TRUE(contains(out, c.message)) << c.what << out;
            else
                EXPECT_FALSE(contains(out, "async flip")) << c.what << out;
            // The state is dumped as failed exactly when the check returns an error, which also
            // covers the refusal that logs no reason.
            EXPECT_EQ(contains(out, "[failed]"), c.result != 0) << c.what;
            drm_framebuffer_unref(next);
            drm_framebuffer_unref(p.fb);
        });
    }
}

TEST_F(AtomicCheck, AnAsynchronousFlipWithAModesetIsRefused)
{
    run_check([&](vyra_device* dev) {
        lit_pipe p = light_pipe_a(dev, MOD_X_TILED);
        // Installed so that the refusal cannot be blamed on a plane without asynchronous flips.
        p.primary->hook_async_flip = [](intel_plane*, const crtc_state*, const plane_state*, bool) {};
        int err = check_update(dev, [&](display_atomic_state* s) {
            drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &p.crtc->base);
            if (IS_ERR(cs))
                return static_cast<int>(PTR_ERR(cs));
            cs->flip_async = 1;
            // Changed connectors force a full modeset, which cannot be combined with a flip that
            // does not wait for the vertical blank. No plane is requested, so the framebuffer
            // rules play no part in the refusal.
            cs->changed |= DRM_CRTC_CONNECTORS_CHANGED;
            return 0;
        });
        EXPECT_EQ(err, -EINVAL);
        EXPECT_TRUE(board_has("Modeset Required. Async flip not supported\n")) << board();
        drm_framebuffer_unref(p.fb);
    });
}

}  // namespace
