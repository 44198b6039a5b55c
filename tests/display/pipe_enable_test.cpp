// The common steps of the pipe sequences on the simulated machines: the
// transcoder switched on and off (the I830's pipes that never stop, the
// scan line of a pipe without a frame counter), a CRTC's enable step and
// its whole disable in a commit, its power domains, the GMCH panel fitter,
// LynxPoint's PCH transcoder, the vblank waits and planes forced off.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"

#include <drm/drm_vblank.h>
#include <vantu/ktime.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

void pet_write(vyra_device* dev, u32 offset, u32 value) { intel_de_write(dev, vyra_reg(offset), value); }

// The division drops the fraction, so 99.9 ms reads as 99. A lower bound such as 100 therefore
// needs the full 100 ms to have passed.
u64 pet_ms_since(u64 start_ns) { return (zuv_clock_raw_ns() - start_ns) / 1'000'000; }

// ---------------------------------------------------------------------------
// The transcoder.

// The I830 with its pipe A (and that pipe's PLL) running, as they always
// do on it.
class PipeTranscoderI830 : public PipeTestOn<0x3577> {
protected:
    // The pairs are register offsets with the values the simulated machine starts with, so pipe A
    // is already on before the driver code runs.
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(0x3577, {{0x70008, 0x80000000}, {0x6014, 0x80000000}}));
    }
};

TEST_F(PipeTranscoderI830, APipeFoundRunningIsLeftAloneAndItsDisableKeepsItOn)
{
    run_pipes(
        [&](vyra_device* dev) {
            with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                cs->cpu_transcoder = TRANSCODER_A;
                // The returned position marks where the trace stands now. The checks below look
                // only at what comes after it, so writes made during setup do not count.
                size_t from = start_recording();
                intel_enable_pipe_transcoder(cs);
                EXPECT_TRUE(writes_of(gpu().regs(), 0x70008, from).empty());

                gpu().regs().record_trace(true, false);
                from = gpu().regs().trace().size();
                u64 start = zuv_clock_raw_ns();
                intel_disable_pipe_transcoder(cs);
                // Exactly one write is expected, and it still has bit 31 set. A disable that
                // cleared the enable bit would give another value, and one that skipped the
                // register would give an empty list.
                EXPECT_EQ(writes_of(gpu().regs(), 0x70008, from), std::vector<u32>{0x80000000});
                // Nothing stops, so nothing is waited for.
                EXPECT_FALSE(touched_since(gpu().regs(), 0x70000, from));
                // On the other machines a pipe that does not stop is waited for at least 100 ms,
                // so a few milliseconds show that no such wait was entered.
                EXPECT_LT(pet_ms_since(start), 5u);
            });
        },
        {}, pipe_env::bare);
}

using PipeTranscoderKbl = PipeTestOn<kbl_gpu>;

TEST_F(PipeTranscoderKbl, EnablingARunningTranscoderWarnsAndLeavesItAlone)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            // Bit 31 is set by hand, so the enable below finds the transcoder already on without
            // any earlier enable having run.
            pet_write(dev, 0x70008, 1u << 31);
            with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                cs->cpu_transcoder = TRANSCODER_A;
                size_t from = start_recording();
                intel_enable_pipe_transcoder(cs);
                EXPECT_TRUE(writes_of(gpu().regs(), 0x70008, from).empty());
            });
            // The message carries the failed condition, which excuses the I830 alone. This is the
            // counterpart of the I830 test above, where the same situation passes without a write.
            EXPECT_TRUE(board_has("drm_WARN_ON(!IS_PLATFORM(dev_priv, INTEL_I830))")) << board();
            // The bit was set behind the driver's back, so it is cleared by hand before the body
            // ends.
            pet_write(dev, 0x70008, 0);
        },
        {}, pipe_env::power);
}

// An I85X: display version 2, no frame counter. Its pipe A's PLL runs; the
// pipe itself never starts here, so its scan line stands still.
class PipeTranscoderGen2 : public PipeTestOn<0x3582> {
protected:
    // Only the PLL is preset. Unlike the I830's list, this one leaves out 0x70008, so the enable
    // finds the pipe off and really switches it on.
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(0x3582, {{0x6014, 0x80000000}}));
    }
};

TEST_F(PipeTranscoderGen2, WithoutAFrameCounterTheEnableWaitsForTheScanLineToMove)
{
    run_pipes(
        [&](vyra_device* dev) {
            with_scratch_state(crtc_of(dev, PIPE_A), [&](crtc_state* cs) {
                cs->cpu_transcoder = TRANSCODER_A;
                // A maximum of 0 means there is no frame counter, which is what makes the enable
                // watch the scan line. With a counter the times below would say nothing about that
                // wait, so the test stops here.
                ASSERT_EQ(intel_crtc_hw_frame_counter_max(cs), 0u);
                u64 start = zuv_clock_raw_ns();
                intel_enable_pipe_transcoder(cs);
                // The scan line never moves, so the wait runs to its 100 ms limit. The upper bound
                // leaves 30 ms of slack for a slow host while still catching a second wait of the
                // same length.
                EXPECT_GE(pet_ms_since(start), 100u);
                EXPECT_LT(pet_ms_since(start), 130u);
            });
            EXPECT_TRUE(board_has("*ERROR* pipe A scanline on wait timed out\n")) << board();
        },
        {}, pipe_env::bare);
}

TEST_F(PipeTranscoderKbl, AVblankWaitOnAPipeTheDeviceLacksWarnsAndReturns)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            intel_pipe_wait_for_vblank(dev, PIPE_D);
            // The expected text includes the position of the warning in the source, so moving the
            // check within that header means updating this string.
            EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/intel_display_types:1779")) << board();
            // The condition appears with its macros expanded, so a change to those macros alters
            // this text even when the check behaves the same.
            EXPECT_TRUE(board_has("drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))"));
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// A CRTC in a commit.

int pet_enables;
// The hook takes no context argument, so the count lives in a file-level variable. Each test that
// installs it has to zero the count first.
void pet_count_enable(display_atomic_state*, intel_crtc*) { pet_enables++; }
int pet_initial_wms;
void pet_count_initial_wm(display_atomic_state*, intel_crtc*) { pet_initial_wms++; }
// The note goes to the same recorder as the output hooks, which lets a test compare the order of
// the pipe's sequence with theirs. There is no encoder or state to pass, hence the nulls.
void pet_note_disable(display_atomic_state*, intel_crtc*) { note_hook("pipe_disable_sequence", nullptr, nullptr); }

using CrtcCommitSteps = PipeTestOn<kbl_gpu>;

TEST_F(CrtcCommitSteps, TheEnableStepRunsOnlyForAModesetWithTheTimingsLatched)
{
    run_pipes(
        [&](vyra_device* dev) {
            // The family's own sequence is replaced by a counter, so the test sees whether the
            // step decides to call it, not what it writes.
            dev->display.pipe_enable_sequence = pet_count_enable;
            pet_enables = 0;
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state* s, crtc_state*) {
                intel_crtc_enable_step(s, crtc);
            });
            EXPECT_EQ(pet_enables, 1);
            // The vblank record holds the mode's clock in kHz, 148.5 MHz for 1080p, which shows
            // that the step handed the new timings to the vblank code.
            EXPECT_EQ(drm_crtc_vblank_record(&crtc->base)->hwmode.crtc_clock, 148500);
            // The same again: nothing to set.
            int err = check_update(
                dev,
                [&](display_atomic_state* s) {
                    // Fetching the CRTC's state pulls it into the update without changing anything
                    // in it, so the check finds no modeset. A failed fetch is passed on as its
                    // negative error code.
                    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
                    return IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
                },
                [&](display_atomic_state* s) { intel_crtc_enable_step(s, crtc); });
            EXPECT_EQ(err, 0);
            // The step ran a second time but the count stayed at 1. This means something only
            // together with the zero error checked above.
            EXPECT_EQ(pet_enables, 1);
        },
        {}, pipe_env::bare);
}

TEST_F(CrtcCommitSteps, TheDisableRunsTheOutputsThenThePipeAndLeavesTheCrtcInactive)
{
    run_pipes(
        [&](vyra_device* dev) {
            dev->display.compute_pipe_clock = no_pipe_clock;
            dev->display.pipe_disable_sequence = pet_note_disable;
            dev->display.program_initial_wm = pet_count_initial_wm;
            pet_initial_wms = 0;
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            note_all_hooks(out);
            light_crtc(dev, crtc, out, mode_1080p(), [&](display_atomic_state*, crtc_state*) {});
            // The empty callback above ran no enable step, so the flag the disable has to clear is
            // set by hand.
            crtc->active = true;
            // Hooks noted while the CRTC was being lit are dropped, so that the list compared
            // below holds the disable's own.
            recorder.notes.clear();
            darken_crtc(dev, crtc, out, [&](display_atomic_state* s) {
                intel_crtc_disable_old_state(s, intel_atomic_old_crtc_state(s, crtc),
                                             intel_atomic_new_crtc_state(s, crtc), crtc);
            });
            std::vector<std::string> order;
            for (const hook_note& n : recorder.notes)
                order.push_back(n.hook);
            // The whole list is compared, so an extra hook fails as well. The output's later
            // disable hooks are absent because the replaced pipe sequence does not call them.
            EXPECT_EQ(order, (std::vector<std::string>{"prepare_disable", "pipe_disable_sequence"}));
            EXPECT_FALSE(crtc->active);
            // The pipe goes off: its initial watermarks follow.
            EXPECT_EQ(pet_initial_wms, 1);
        },
        {}, pipe_env::bare);
}

struct pet_domain_case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*edit)(crtc_state* cs);
    u64 extra;  // beyond pipe B, transcoder B and the output's port
};

TEST_F(CrtcCommitSteps, PowerDomainsFollowTheStateAndComeBackAsTheOnesToDrop)
{
    const pet_domain_case cases[] = {
        {"plain", [](crtc_state*) {}, 0},
        {"panel fitter", [](crtc_state* cs) { cs->pch_pfit.enabled = true; },
         power_domain_bit(power_domain::PIPE_B_PANEL_FITTER)},
        {"panel fitter forced through", [](crtc_state* cs) { cs->pch_pfit.force_thru = true; },
         power_domain_bit(power_domain::PIPE_B_PANEL_FITTER)},
        {"audio", [](crtc_state* cs) { cs->has_audio = true; }, power_domain_bit(power_domain::AUDIO_MMIO)},
        {"eDP transcoder", [](crtc_state* cs) { cs->cpu_transcoder = TRANSCODER_EDP; },
         power_domain_bit(power_domain::TRANSCODER_EDP)},
    };
    run_pipes([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_B);
        test_output out = test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_C);
        out.encoder->base.power_domain = power_domain::PORT_DDI_C_LANES;
        const u64 base = power_domain_bit(power_domain::PIPE_B) | power_domain_bit(power_domain::TRANSCODER_B) |
                         power_domain_bit(power_domain::PORT_DDI_C_LANES);
        for (const pet_domain_case& c : cases) {
            SCOPED_TRACE(c.name);
            with_scratch_state(crtc, [&](crtc_state* cs) {
                cs->hw.active = true;
                cs->cpu_transcoder = TRANSCODER_B;
                // The mask ties the output to this scratch state; the port's power domain is
                // expected through it.
                cs->uapi.encoder_mask = drm_encoder_mask(&out.encoder->base.base);
                // The edit runs after the defaults, so a case can override them, as the eDP one
                // does with the transcoder.
                c.edit(cs);
                u64 want = base | c.extra;
                // The eDP transcoder replaces transcoder B instead of joining it: pipe B, the port
                // and the eDP transcoder remain wanted.
                if (c.extra & power_domain_bit(power_domain::TRANSCODER_EDP))
                    want &= ~power_domain_bit(power_domain::TRANSCODER_B);
                // The return value is the set of domains no longer needed. It is 0 here because
                // the previous case released everything it held.
                EXPECT_EQ(intel_crtc_power_domains_update(cs), 0u);
                EXPECT_EQ(crtc->enabled_power_domains.mask, want);
                // Pipe B sits in power well 2: on now.
                EXPECT_EQ(reg(0x45404) & 3u << 30, 3u << 30);

                // Off: everything held comes back to be dropped.
                cs->hw.active = false;
                EXPECT_EQ(intel_crtc_power_domains_update(cs), want);
                // The update only names the domains to drop; releasing them is the caller's part.
                // Without this, the next case would start with domains still held, and its first
                // update could return some of them.
                intel_power_domain_set_release_mask(dev, &crtc->enabled_power_domains, want);
                EXPECT_EQ(crtc->enabled_power_domains.mask, 0u);
            });
        }
        EXPECT_TRUE(gpu().faults().entries().empty());
    });
}

// ---------------------------------------------------------------------------
// Planes forced off outside a commit, on a running G45 pipe: each leaves
// the CRTC's state and its own; underrun reports stay on (only display
// version 2 silences a pipe left without planes).

using ForcedPlaneOff = PipeTestOn<0x2e22>;

TEST_F(ForcedPlaneOff, APlaneForcedOffLeavesTheCrtcStateAndItsOwn)
{
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            intel_plane* primary = plane_of(dev, PIPE_A, PLANE_PRIMARY);
            intel_plane* cursor = plane_of(dev, PIPE_A, PLANE_CURSOR);
            ASSERT_NE(primary, nullptr);
            ASSERT_NE(cursor, nullptr);
            test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_A);
            note_all_hooks(out);
            // The pipe's PLL as the clock code would start it.
            recorder.act = [dev](const std::string& hook, intel_encoder*, const crtc_state* cs) {
                if (hook == "prepare_enable")
                    intel_de_write(dev, vyra_reg(0x6014), cs->dpll_hw_state.dpll);
            };
            light_crtc(dev, crtc, out, mode_1080p(),
                       [&](display_atomic_state* s, crtc_state*) { intel_crtc_enable_step(s, crtc); });
            // Bit 30 is the hardware's own report that the pipe runs, and it follows the enable
            // bit with a delay, hence the wait of up to 50 ms.
            ASSERT_EQ(intel_de_wait_for_set(dev, vyra_reg(0x70008), 1u << 30, 50), 0) << "pipe A running";

            // Forcing a plane off happens outside a commit, so it works on the current state,
            // which is edited here directly.
            crtc_state* cs = crtc->current_state;
            cs->uapi.plane_mask = drm_plane_mask(&primary->base) | drm_plane_mask(&cursor->base);
            // The driver's own plane masks are derived from the uapi mask, so this has to come
            // after that mask is set. The two differ in numbering: the uapi mask goes by DRM
            // plane, the others by plane id.
            crtc_state_plane_masks_from_uapi(cs);
            for (intel_plane* plane : {primary, cursor}) {
                to_plane_state(plane->base.state)->uapi.visible = true;
                // Any nonzero figures would do. They let the zeros checked later prove that the
                // primary's entries were cleared, while the cursor's must survive unchanged.
                cs->data_rate[plane->id] = 1000;
                cs->min_cdclk[plane->id] = 100000;
            }

            intel_plane_force_off(crtc, primary);
            EXPECT_FALSE(to_plane_state(primary->base.state)->uapi.visible);
            EXPECT_TRUE(to_plane_state(cursor->base.state)->uapi.visible);
            EXPECT_EQ(cs->uapi.plane_mask, drm_plane_mask(&cursor->base));
            EXPECT_EQ(cs->active_planes, 1u << PLANE_CURSOR);
            EXPECT_EQ(cs->enabled_planes, 1u << PLANE_CURSOR);
            EXPECT_EQ(cs->data_rate[PLANE_PRIMARY], 0u);
            EXPECT_EQ(cs->min_cdclk[PLANE_PRIMARY], 0);
            EXPECT_EQ(cs->data_rate[PLANE_CURSOR], 1000u);
            EXPECT_EQ(cs->min_cdclk[PLANE_CURSOR], 100000);
            EXPECT_TRUE(board_has("Disabling [PLANE:")) << board();

            intel_plane_force_off(crtc, cursor);
            EXPECT_EQ(cs->uapi.plane_mask, 0u);
            EXPECT_EQ(cs->active_planes, 0u);
            // The call returns the previous setting, so true means that reports were still on
            // before it.
            EXPECT_TRUE(intel_cpu_fifo_underrun_report_set(dev, PIPE_A, true)) << "reports stayed on";

            darken_crtc(dev, crtc, out, [&](display_atomic_state* s) { i9xx_crtc_disable_hook(s, crtc); });
            EXPECT_TRUE(gpu().faults().entries().empty());
        },
        {}, pipe_env::irqs);
}

// ---------------------------------------------------------------------------
// The GMCH panel fitter.

using GmchPanelFitter = PipeTestOn<0x2e22>;

TEST_F(GmchPanelFitter, EnableWritesRatiosThenControlThenABlackBorder)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            with_scratch_state(crtc_of(dev, PIPE_B), [&](crtc_state* cs) {
                cs->cpu_transcoder = TRANSCODER_B;
                size_t from = start_recording();
                // The scratch state's control word is still 0 here, and the function takes that as
                // no panel fitter in use.
                intel_gmch_pfit_enable(cs);  // no control word: nothing
                EXPECT_TRUE(since(from).empty());

                cs->gmch_pfit.control = 1u << 31 | 1u << 29;
                cs->gmch_pfit.pgm_ratios = 0x12345678;
                intel_gmch_pfit_enable(cs);
                // Comparing the whole list fixes the order and rules out other writes: the ratios
                // are in place before the control word goes out.
                EXPECT_EQ(since(from), (std::vector<std::string>{
                                           write_line(0x61234, 0x12345678),
                                           write_line(0x61230, 1u << 31 | 1u << 29),
                                           write_line(0x61020, 0),  // BCLRPAT of pipe B
                                       }));
                // This is checked before the second enable, so the warning found afterwards can
                // only come from that one.
                EXPECT_FALSE(board_has("WARNING")) << board();
                // Already on: a warning, and programmed all the same.
                intel_gmch_pfit_enable(cs);
                EXPECT_TRUE(board_has("PFIT_CONTROL")) << board();
            });
        });
}

// ---------------------------------------------------------------------------
// LynxPoint's PCH transcoder, stuck on.

class LptTranscoderStuck : public PipeTestOn<kbl_gpu> {
protected:
    // The preset value has both the enable bit 31 and the state bit 30 set. The state bit stays
    // set after the enable bit is cleared, which is how the transcoder is stuck.
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(kbl_gpu, {{0xf0008, 0xc0000000}}));
    }
};

TEST_F(LptTranscoderStuck, OffWaitsFiftyMillisecondsReportsAndClearsTheTimingOverride)
{
    run_pipes(
        [&](vyra_device* dev) {
            // Bit 0 is set along with the override in bit 31 to show that the other bits are kept:
            // 0x80000001 has to become 1, not 0.
            pet_write(dev, 0xf0064, 1u << 31 | 1);
            size_t from = start_recording();
            u64 start = zuv_clock_raw_ns();
            lpt_pch_transcoder_off(dev);
            EXPECT_GE(pet_ms_since(start), 50u);
            EXPECT_LT(pet_ms_since(start), 70u);
            // The enable bit goes first, 0xc0000000 becoming 0x40000000 with the state bit as
            // read. The override is cleared after the wait even though the wait failed, so a
            // timeout does not cut the sequence short.
            EXPECT_EQ(since(from), (std::vector<std::string>{
                                       write_line(0xf0008, 0x40000000),  // enable cleared
                                       write_line(0xf0064, 1),           // timing override off
                                   }));
            EXPECT_TRUE(board_has("*ERROR* Failed to disable PCH transcoder\n")) << board();
        },
        {}, pipe_env::bare);
}

}  // namespace
