// CRTC objects: creation with their planes and operation tables, the pipe
// request, vblank switching around pipe enables, frame counters and the
// timing constants of a running pipe.
#include "display_support.h"
#include "irq_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include <drm/drm_crtc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_vblank.h>
#include <vantu/atomic.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// Checks CRTC objects from their creation to a pipe with vblank handling switched on. Each test
// brings up a device, usually through run_with_crtcs, and the table-driven ones bring up a new one
// per row from that row's device info, so that nothing carries over between display versions.
// Tests of timings set the adjusted mode first and then call intel_crtc_latch_timings, which
// passes it on to the CRTC and its vblank record. Vblank handling is enabled only after that and
// disabled again before the device goes away.
class Crtcs : public DisplayTest {};

TEST_F(Crtcs, EachPipeGetsACrtcNamedByItsLetterWithItsPlanesInIdOrder)
{
    run_with_crtcs([&](vyra_device* dev) {
        const runtime_info_record* rt = RUNTIME_INFO(dev);
        int pipes = 0;
        for (int p = 0; p < VYRA_MAX_PIPES; p++) {
            // Pipes outside the mask get no CRTC, so they are neither looked at nor counted for
            // the final comparison with num_crtc.
            if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
                continue;
            pipes++;
            SCOPED_TRACE(p);
            intel_crtc* crtc = crtc_of(dev, p);
            ASSERT_NE(crtc, nullptr);
            EXPECT_EQ(std::string(crtc->base.name), std::string("pipe ") + static_cast<char>('A' + p));
            EXPECT_EQ(crtc->pipe, p);
            // The DRM index counts CRTCs in the order they were added, so it equals the pipe
            // number only as long as the mask has no gap below this pipe.
            EXPECT_EQ(drm_crtc_index(&crtc->base), static_cast<u32>(p));
            EXPECT_EQ(crtc->num_scalers, rt->num_scalers[p]);

            // Primary id 0, the sprites 1..n, the cursor 7.
            u32 sprites = rt->num_sprites[p];
            EXPECT_GT(sprites, 0u);
            // With two sprites this is (1 << 3) - 1 = 0x7 for ids 0 to 2, plus bit 7 for the
            // cursor: 0x87.
            EXPECT_EQ(crtc->plane_ids_mask, ((1u << (sprites + 1)) - 1) | 1u << PLANE_CURSOR);
            intel_plane* primary = to_intel_plane(crtc->base.primary);
            intel_plane* cursor = to_intel_plane(crtc->base.cursor);
            EXPECT_EQ(primary->id, PLANE_PRIMARY);
            EXPECT_EQ(primary->pipe, p);
            EXPECT_EQ(primary->base.type, DRM_PLANE_TYPE_PRIMARY);
            EXPECT_EQ(cursor->id, PLANE_CURSOR);
            EXPECT_EQ(cursor->base.type, DRM_PLANE_TYPE_CURSOR);

            // The first state is both the core's and the driver's current
            // state, reset to the defaults.
            ASSERT_NE(crtc->current_state, nullptr);
            // The driver's state embeds the core's as uapi, so the addresses agree only if both
            // pointers lead to the same object.
            EXPECT_EQ(&crtc->current_state->uapi, crtc->base.state);
            EXPECT_EQ(crtc->current_state->uapi.crtc, &crtc->base);
            EXPECT_EQ(crtc->current_state->cpu_transcoder, INVALID_TRANSCODER);
            EXPECT_EQ(crtc->current_state->master_transcoder, INVALID_TRANSCODER);
            EXPECT_EQ(crtc->current_state->mst_master_transcoder, INVALID_TRANSCODER);
            EXPECT_EQ(crtc->current_state->planes_wa_pipe, INVALID_PIPE);
            EXPECT_EQ(crtc->current_state->scaler_state.scaler_id, -1);
        }
        EXPECT_EQ(dev->drm.mode_config.num_crtc, pipes);
        // The universal planes of display version 9 leave the legacy
        // plane map alone.
        for (intel_crtc* c : dev->display_core.plane_to_crtc)
            EXPECT_EQ(c, nullptr);
    });
}

// Which vblank slots each display family's table has.
struct crtc_table_case {
    const char* name;
    const device_info_record* info;
    // Null where the hardware has no frame counter to read, as on version 2.
    u32 (*counter)(drm_kms_crtc*);
    int (*vblank_on)(drm_kms_crtc*);
    void (*vblank_off)(drm_kms_crtc*);
};

// G4X, VALLEYVIEW and CHERRYVIEW are tested before version 4; the mobile
// version 3 parts before version 3.
const crtc_table_case crtc_table_cases[] = {
    {"I830", &i830_info, nullptr, gen2_vblank_on, gen2_vblank_off},
    {"I945G", &i945g_info, gen3_hw_vblank_count, gen2_vblank_on, gen2_vblank_off},
    {"I945GM", &i945gm_info, gen3_hw_vblank_count, mobile_gen3_vblank_on, mobile_gen3_vblank_off},
    {"VYRAGM", &vyragm_info, gen3_hw_vblank_count, mobile_gen3_vblank_on, mobile_gen3_vblank_off},
    {"I965G", &i965g_info, gen3_hw_vblank_count, gen4_vblank_on, gen4_vblank_off},
    {"G45", &g45_info, g4x_hw_vblank_count, gen4_vblank_on, gen4_vblank_off},
    {"VLV", &valleyview_info, g4x_hw_vblank_count, gen4_vblank_on, gen4_vblank_off},
    {"CHV", &cherryview_info, g4x_hw_vblank_count, gen4_vblank_on, gen4_vblank_off},
    {"ILK", &ironlake_m_info, g4x_hw_vblank_count, ilk_vblank_on, ilk_vblank_off},
    {"HSW", &haswell_gt2_info, g4x_hw_vblank_count, ilk_vblank_on, ilk_vblank_off},
    {"BDW", &broadwell_gt2_info, g4x_hw_vblank_count, bdw_vblank_on, bdw_vblank_off},
    {"TGL", &tigerlake_info, g4x_hw_vblank_count, bdw_vblank_on, bdw_vblank_off},
};

TEST_F(Crtcs, EachDisplayFamilyGetsItsVblankSlotsAndTheCommonOnes)
{
    for (const crtc_table_case& c : crtc_table_cases) {
        SCOPED_TRACE(c.name);
        // The last argument picks the device, so the operation table under test is chosen anew for
        // each row.
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_crtc* crtc = crtc_of(dev, 0);
                ASSERT_NE(crtc, nullptr);
                const drm_kms_crtc_funcs* f = crtc->base.funcs;
                EXPECT_EQ(f->vblank_counter_read, c.counter);
                EXPECT_EQ(f->vblank_irq_on, c.vblank_on);
                EXPECT_EQ(f->vblank_irq_off, c.vblank_off);
                EXPECT_EQ(f->vblank_timestamp_read, intel_crtc_vblank_time);
                EXPECT_EQ(f->destroy, intel_crtc_destroy);
                EXPECT_EQ(f->atomic_duplicate_state, intel_crtc_state_dup);
                EXPECT_EQ(f->atomic_destroy_state, intel_crtc_state_destroy);
                EXPECT_EQ(f->late_register, intel_crtc_late_register_noop);
                EXPECT_NE(f->set_config, nullptr);
                EXPECT_NE(f->page_flip, nullptr);
                // These slots must stay empty: a handler put here would show up as a change in
                // what the CRTC offers.
                EXPECT_EQ(f->reset, nullptr);
                EXPECT_EQ(f->cursor_set, nullptr);
                EXPECT_EQ(f->gamma_set, nullptr);

                // Before display version 9 the primary plane's letter maps
                // to its CRTC as well; two-pipe version 2/3 parts with FBC
                // give plane A (the one FBC serves) to pipe B.
                bool swapped = DISPLAY_VER(dev) < 4 && INTEL_INFO(dev)->display.has_fbc &&
                               __builtin_popcount(INTEL_INFO(dev)->pipe_mask) == 2;
                // When swapped, planes 0 and 1 trade places through 1 - p, so plane 0 is looked up
                // on pipe 1 and plane 1 on pipe 0; higher planes keep their number. From version 9
                // on each slot has to be null.
                for (int p = 0; p < VYRA_MAX_PIPES; p++) {
                    int pipe_of_plane = swapped && p < 2 ? 1 - p : p;
                    intel_crtc* pc = crtc_of(dev, pipe_of_plane);
                    intel_crtc* by_plane = dev->display_core.plane_to_crtc[p];
                    EXPECT_EQ(by_plane, DISPLAY_VER(dev) < 9 ? pc : nullptr) << "plane " << p;
                }
                // From version 11 the CRTC offers the scaling filters.
                EXPECT_EQ(crtc->base.scaling_filter_property != nullptr, DISPLAY_VER(dev) >= 11);
            },
            {c.info});
    }
}

TEST_F(Crtcs, ThePipeRequestAnswersTheCrtcsPipeAndRefusesAnUnknownId)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* b = crtc_of(dev, PIPE_B);
        // 0xdead is a marker in the field the request answers through. It must be replaced by the
        // pipe on success and survive a failed lookup.
        vyra_get_pipe_from_crtc_id_arg arg = {b->base.base.id, 0xdead};
        EXPECT_EQ(intel_get_pipe_from_crtc_id_ioctl(&dev->drm, &arg, nullptr), 0);
        EXPECT_EQ(arg.pipe, 1u);

        // A plane's id is no CRTC's.
        arg = {b->base.primary->base.id, 0xdead};
        // The id belongs to an existing mode object, so the lookup must check the object's type
        // and not merely find the number.
        EXPECT_EQ(intel_get_pipe_from_crtc_id_ioctl(&dev->drm, &arg, nullptr), -ENOENT);
        EXPECT_EQ(arg.pipe, 0xdeadu);
        arg = {0xffff, 0xdead};
        EXPECT_EQ(intel_get_pipe_from_crtc_id_ioctl(&dev->drm, &arg, nullptr), -ENOENT);
        EXPECT_EQ(arg.pipe, 0xdeadu);
    });
}

// The hardware frame counter's range, from the state the pipe runs.
struct counter_case {
    // One row gives a device, the outputs and mode flags of a pipe's state, and the largest frame
    // count expected from them. A maximum of zero means that there is no counter to rely on.
    const char* name;
    const device_info_record* info;
    u32 output_types;
    u8 mode_flags;
    u32 max;
};

// 0xffffff is the largest 24-bit value. The two I965GM rows differ only in the output type, and
// the DSI rows only in the flag, so each pair isolates what decides the result.
const counter_case counter_cases[] = {
    {"version 2 has no counter", &i830_info, 0, 0, 0},
    {"version 3 counts 24 bits", &i945g_info, 0, 0, 0xffffff},
    {"version 4 counts 24 bits", &i965g_info, 0, 0, 0xffffff},
    {"I965GM without TV", &i965gm_info, 1u << INTEL_OUTPUT_LVDS, 0, 0xffffff},
    {"I965GM driving TV stops the counter", &i965gm_info, 1u << INTEL_OUTPUT_TV, 0, 0},
    {"G4X counts 32 bits", &g45_info, 0, 0, 0xffffffff},
    {"version 5 counts 32 bits", &ironlake_m_info, 0, 0, 0xffffffff},
    {"version 12 counts 32 bits", &tigerlake_info, 0, 0, 0xffffffff},
    {"DSI command mode on TE0", &tigerlake_info, 1u << INTEL_OUTPUT_DSI, INTEL_MODE_FLAG_DSI_USE_TE0, 0},
    {"DSI command mode on TE1", &tigerlake_info, 1u << INTEL_OUTPUT_DSI, INTEL_MODE_FLAG_DSI_USE_TE1, 0},
};

TEST_F(Crtcs, TheFrameCounterRangeFollowsTheDisplayVersionAndTheOutputs)
{
    for (const counter_case& c : counter_cases) {
        SCOPED_TRACE(c.name);
        run_with_crtcs(
            [&](vyra_device* dev) {
                // The range is worked out from the state passed in, so a separate state is enough
                // and the CRTC's current one is left untouched.
                crtc_state* state = crtc_state_new(crtc_of(dev, 0));
                ASSERT_NE(state, nullptr);
                state->output_types = c.output_types;
                state->pipe_mode_flags = c.mode_flags;
                EXPECT_EQ(intel_crtc_hw_frame_counter_max(state), c.max);
                kfree(state);
            },
            {c.info});
    }
}

// A 640x480 60 Hz mode, interlaced on request.
drm_kms_mode vga_mode(bool interlaced)
{
    // 25175 kHz over 800 * 525 pixels gives 59.94 frames a second. The plain and the crtc_ fields
    // are set alike, and asking for interlace changes only the flag: the vertical total stays 525
    // lines, so code that needs a field's length has to halve it itself.
    drm_kms_mode m{};
    m.clock = m.crtc_clock = 25175;
    m.hdisplay = m.crtc_hdisplay = 640;
    m.htotal = m.crtc_htotal = 800;
    m.vdisplay = m.crtc_vdisplay = 480;
    m.vtotal = m.crtc_vtotal = 525;
    // The blanking limits are set as well because the vblank record is filled from this mode.
    m.crtc_vblank_start = 480;
    m.crtc_vblank_end = 525;
    m.flags = interlaced ? DRM_MODE_FLAG_INTERLACE : 0;
    return m;
}

struct offset_case {
    const char* name;
    const device_info_record* info;
    bool interlaced;
    u32 output_types;
    // For version 2 this is 525 - 1 = 524 lines, or with interlace 525 / 2 = 262 in whole lines,
    // less one, 261.
    int scanline_offset;
};

// The hardware scan line lags: a frame less one line on version 2, two
// lines behind a DDI port driving HDMI, one line elsewhere.
const offset_case offset_cases[] = {
    {"version 2", &i830_info, false, 0, 524},
    {"version 2 interlaced", &i830_info, true, 0, 261},
    {"DDI driving HDMI", &kabylake_gt2_info, false, 1u << INTEL_OUTPUT_HDMI, 2},
    {"DDI driving DP", &kabylake_gt2_info, false, 1u << INTEL_OUTPUT_DP, 1},
    {"HDMI without DDI", &ironlake_m_info, false, 1u << INTEL_OUTPUT_HDMI, 1},
};

TEST_F(Crtcs, LatchingTheTimingsSetsTheScanlineOffsetTheModeFlagsAndTheVblankTiming)
{
    for (const offset_case& c : offset_cases) {
        SCOPED_TRACE(c.name);
        // HDMI appears once with a DDI port and once without, expecting 2 and 1, so neither the
        // output type nor the platform can decide the offset alone.
        run_with_crtcs(
            [&](vyra_device* dev) {
                intel_crtc* crtc = crtc_of(dev, 0);
                crtc_state* state = crtc_state_new(crtc);
                ASSERT_NE(state, nullptr);
                state->hw.adjusted_mode = vga_mode(c.interlaced);
                state->output_types = c.output_types;
                // Set in the state only; finding it in crtc->mode_flags afterwards shows that
                // latching copied it.
                state->pipe_mode_flags = INTEL_MODE_FLAG_USE_SCANLINE_COUNTER;
                // The call gets nothing but the state and finds the CRTC through it, which works
                // although this state was never made the current one.
                intel_crtc_latch_timings(state);
                EXPECT_EQ(crtc->scanline_offset, c.scanline_offset);
                EXPECT_EQ(crtc->mode_flags, INTEL_MODE_FLAG_USE_SCANLINE_COUNTER);
                EXPECT_EQ(drm_crtc_vblank_record(&crtc->base)->hwmode.crtc_vtotal, 525);
                // The exact length is 800 * 525 / 25175 kHz, about 16.68 ms; the test only asks
                // that one was computed, since zero would leave vblank timestamps without a frame
                // length.
                EXPECT_GT(drm_crtc_vblank_record(&crtc->base)->framedur_ns, 0);
                kfree(state);
            },
            {c.info});
    }
}

// A frame can end anywhere between vmin and vmax lines. The recorded timings therefore use the
// longest frame for the total and the end of blanking, but the start that belongs to vmin, the
// earliest at which blanking can begin.
TEST_F(Crtcs, WithVariableRefreshTheTimingsRunAtTheMaximumVerticalTotal)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, 0);
        crtc_state* state = crtc_state_new(crtc);
        ASSERT_NE(state, nullptr);
        state->hw.adjusted_mode = vga_mode(false);
        state->vrr.enable = true;
        state->vrr.vmin = 525;
        // Well away from the mode's own 525 lines, so a vertical total taken from the mode instead
        // of from vmax cannot pass.
        state->vrr.vmax = 700;
        intel_crtc_latch_timings(state);
        const drm_kms_mode& hw = drm_crtc_vblank_record(&crtc->base)->hwmode;
        EXPECT_EQ(hw.crtc_vtotal, 700);
        EXPECT_EQ(hw.crtc_vblank_end, 700);
        // The start that belongs to the longest frame is kept on the CRTC, apart from the vblank
        // record, which holds the vmin one.
        EXPECT_EQ(crtc->vmax_vblank_start, intel_vrr_vmax_vblank_start(state));
        EXPECT_EQ(hw.crtc_vblank_start, intel_vrr_vmin_vblank_start(state));
        kfree(state);
    });
}

TEST_F(Crtcs, MicrosecondsBecomeWholeScanlinesRoundedUp)
{
    run_display([] {
        drm_kms_mode m = vga_mode(false);  // 31.78 us a line
        // 100 / 31.78 = 3.15 lines, rounded up to 4 so that the time asked for has surely passed.
        EXPECT_EQ(intel_mode_us_to_lines(&m, 100), 4);
        EXPECT_EQ(intel_mode_us_to_lines(&m, 0), 0);
        m.crtc_clock = 8000;  // exactly 100 us a line
        EXPECT_EQ(intel_mode_us_to_lines(&m, 100), 1);
        // At exactly 100 us a line, a single microsecond more costs a whole further line.
        EXPECT_EQ(intel_mode_us_to_lines(&m, 101), 2);
        // A line without length would mean dividing by zero; the answer is then one line, however
        // long the time asked for.
        m.crtc_htotal = 0;
        EXPECT_EQ(intel_mode_us_to_lines(&m, 100), 1);
        EXPECT_EQ(intel_mode_us_to_lines(&m, 100000), 1);
    });
}

TEST_F(Crtcs, VblankHandlingFollowsThePipeAndAnEnableWithVblanksOnIsReported)
{
    // Set before the device comes up, because the second half of the test raises warnings on
    // purpose.
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        // Interrupts must be set up before the first vblank reference is taken, as taking one
        // switches the vblank interrupt on.
        irq_test::irq_install(dev);
        intel_crtc* crtc = crtc_of(dev, 0);
        // This is the CRTC's own current state, so it must not be freed here, unlike the states
        // the other tests allocate.
        crtc_state* state = crtc->current_state;
        state->hw.adjusted_mode = vga_mode(false);
        intel_crtc_latch_timings(state);
        drm_kms_vblank* vblank = drm_crtc_vblank_record(&crtc->base);

        // Off after creation: no reference can be taken.
        EXPECT_NE(drm_crtc_vblank_get(&crtc->base), 0);
        intel_crtc_vblank_enable(state);
        // The counter range of the state was handed to the vblank record when handling was
        // enabled: all 32 bits on this device.
        EXPECT_EQ(vblank->max_vblank_count, 0xffffffffu);
        ASSERT_EQ(drm_crtc_vblank_get(&crtc->base), 0);
        // The reference is given back at once, so that the disable that follows finds none of the
        // test's own outstanding.
        drm_crtc_vblank_unref(&crtc->base);
        intel_crtc_vblank_disable(state);
        EXPECT_NE(drm_crtc_vblank_get(&crtc->base), 0);
        // A full round of enabling and disabling has to stay quiet. This is checked here because
        // the log cannot be free of warnings once the provoked ones are in it.
        EXPECT_FALSE(board_has("WARNING")) << board();

        // Enabling a pipe whose vblank handling is still on is a state
        // warning: a full report while the checks are verbose, an error
        // line otherwise.
        intel_crtc_vblank_enable(state);
        // The second enable in a row is the one that trips the check: a reference can still be
        // taken, which should fail while vblank handling is off.
        intel_crtc_vblank_enable(state);
        EXPECT_TRUE(board_has("WARN_ON(drm_crtc_vblank_get(crtc) == 0)")) << board();
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/intel_crtc")) << board();
        dev->params.verbose_state_checks = false;
        const char* report = "WARNING: at drivers/gpu/drm/vyra/display/intel_crtc";
        // The log already holds the report from above, so looking for its text proves nothing. The
        // number of reports is taken now and must be the same after the next enable.
        size_t reports = count_of(board(), report);
        intel_crtc_vblank_enable(state);
        EXPECT_EQ(count_of(board(), report), reports) << board();
        EXPECT_TRUE(board_has("*ERROR* WARN_ON(drm_crtc_vblank_get(crtc) == 0)")) << board();
        // One disable is enough although enable ran three times: switching on does not nest.
        intel_crtc_vblank_disable(state);
        // The reference taken by the check was dropped: the count is back
        // where it was.
        EXPECT_EQ(atomic_read(&vblank->refcount), 1);
        // The handlers go last, after vblank handling is off and no longer needs them.
        irq_test::irq_uninstall(dev);
    });
}

TEST_F(Crtcs, AnInactivePipeCountsNoFrames)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, 0);
        crtc->current_state->hw.adjusted_mode = vga_mode(false);
        // The vblank record needs its timings before handling is switched on, so the order is
        // mode, latch, enable.
        intel_crtc_latch_timings(crtc->current_state);
        intel_crtc_vblank_enable(crtc->current_state);
        // Vblank handling is on at this point, so the zero comes from the pipe not running and not
        // from handling being off.
        EXPECT_EQ(intel_crtc_frame_count(crtc), 0u);
        intel_crtc_vblank_disable(crtc->current_state);
    });
}

}  // namespace
