// The shared display PLLs on the Kaby Lake machine: which PLL a pipe
// reserves and when pipes share one, the first user switching a PLL on and
// the last off with the lock waited for, the HDMI DCO words and what the
// hardware makes of them, the load-time readout and sanitising, and the
// PLL table each platform gets.
#include "display_support.h"

#include "gpu/display_clocks.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// KABYLAKE registers the tests look at from the hardware's side.
constexpr u32 kbl_dpll_ctrl1 = 0x6c058;
constexpr u32 kbl_dpll_ctrl2 = 0x6c05c;
constexpr u32 kbl_dpll_status = 0x6c060;
constexpr u32 kbl_dpll_enable[] = {0x46010, 0x46014, 0x46040, 0x46060};
constexpr u32 kbl_cfgcr1(u32 id) { return 0x6c040 + 8 * (id - 1); }
constexpr u32 kbl_cfgcr2(u32 id) { return 0x6c044 + 8 * (id - 1); }
constexpr u32 pll_on_bit = 1u << 31;

class SharedDpllKbl : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }
    void poke(u32 offset, u32 value) { gpu().mmio_write(0, offset, 4, value); }

    // Port B takes its clock from the PLL (DPLL_CTRL2: select, PLL id,
    // clock ungated): what the hardware then makes, kHz.
    u64 port_b_khz_from(u32 id)
    {
        u32 ctrl2 = reg(kbl_dpll_ctrl2) & ~(7u << 3 | 1u << 16);
        poke(kbl_dpll_ctrl2, ctrl2 | 1u << 3 | id << 4);
        return gpu().clocks()->port_khz(PORT_B);
    }

    // The driver's writes of a register from trace index `from` on.
    std::vector<u32> writes_of(u32 offset, size_t from = 0)
    {
        std::vector<u32> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset == offset)
                out.push_back(t[i].value);
        return out;
    }

    // body runs on a device with CRTCs, the display powered as load leaves
    // it, the CD clock on its 24 MHz reference and the PLLs set up.
    void run_with_plls(std::function<void(vyra_device*)> body, u32 mask = DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                dev->cdclk.hw.ref = 24000;
                intel_dpll_mgr_init(dev);
                intel_dpll_update_ref_clocks(dev);
                body(dev);
                intel_power_domains_cleanup(dev);
            },
            {}, mask);
    }
};

// The pipe in the update, active, driving one output at a port clock.
crtc_state* plan_pipe(display_atomic_state* state, vyra_device* dev, int pipe, intel_output_type type,
                      int port_clock)
{
    crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, pipe));
    EXPECT_FALSE(IS_ERR(cs));
    cs->uapi.active = cs->hw.active = true;
    cs->output_types = 1u << type;
    cs->port_clock = port_clock;
    return cs;
}

int pll_id(vyra_device* dev, const crtc_state* cs)
{
    return cs->shared_dpll ? intel_shared_dpll_id_of(dev, cs->shared_dpll) : -1;
}

struct pipe_request {
    intel_output_type type;
    int port_clock;
};

struct reservation_case {
    const char* name;
    std::vector<pipe_request> pipes;  // pipes A, B, C in order
    std::vector<int> want_pll;        // -1: the reservation fails
    std::vector<u32> want_ctrl1;      // the DPLL_CTRL1 group planned for that pipe
};

// DP link codes of DPLL_CTRL1: 2700 -> 0, 1350 -> 1, 810 -> 2, with the
// override bit: 0x1, 0x3, 0x5. HDMI: override and HDMI mode, 0x21.
const reservation_case reservation_cases[] = {
    {"eDP takes DPLL 0; two DP pipes at one rate share DPLL 1",
     {{INTEL_OUTPUT_EDP, 270000}, {INTEL_OUTPUT_DP, 540000}, {INTEL_OUTPUT_DP, 540000}},
     {0, 1, 1},
     {0x3, 0x1, 0x1}},
    {"a third rate takes the next free PLL",
     {{INTEL_OUTPUT_DP, 540000}, {INTEL_OUTPUT_DP, 270000}, {INTEL_OUTPUT_DP, 162000}},
     {1, 2, 3},
     {0x1, 0x3, 0x5}},
    {"HDMI shares only with the same HDMI clock",
     {{INTEL_OUTPUT_HDMI, 148500}, {INTEL_OUTPUT_DP, 270000}, {INTEL_OUTPUT_HDMI, 148500}},
     {1, 2, 1},
     {0x21, 0x3, 0x21}},
    {"eDP pipes at one rate share DPLL 0", {{INTEL_OUTPUT_EDP, 270000}, {INTEL_OUTPUT_EDP, 270000}}, {0, 0},
     {0x3, 0x3}},
    {"a second eDP rate finds no PLL", {{INTEL_OUTPUT_EDP, 270000}, {INTEL_OUTPUT_EDP, 162000}}, {0, -1},
     {0x3, 0x5}},
    {"an unlisted DP rate runs at 2700 MHz", {{INTEL_OUTPUT_DP, 300000}}, {1}, {0x1}},
    {"an MST stream is a DP pipe", {{INTEL_OUTPUT_DP_MST, 324000}}, {1}, {0x7}},
    {"a VGA pipe has no PLL here", {{INTEL_OUTPUT_VGA, 270000}}, {-1}, {0}},
};

TEST_F(SharedDpllKbl, PipesReserveTheLowestFreePllOrShareOneWithTheSameState)
{
    run_with_plls([&](vyra_device* dev) {
        for (const reservation_case& c : reservation_cases) {
            SCOPED_TRACE(c.name);
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                for (size_t pipe = 0; pipe < c.pipes.size(); pipe++) {
                    crtc_state* cs = plan_pipe(state, dev, static_cast<int>(pipe), c.pipes[pipe].type,
                                               c.pipes[pipe].port_clock);
                    bool reserved = intel_dpll_reserve_for_crtc(state, crtc_of(dev, static_cast<int>(pipe)), nullptr);
                    EXPECT_EQ(reserved, c.want_pll[pipe] >= 0) << "pipe " << pipe;
                    EXPECT_EQ(pll_id(dev, cs), reserved ? c.want_pll[pipe] : -1) << "pipe " << pipe;
                    EXPECT_EQ(cs->dpll_hw_state.ctrl1, c.want_ctrl1[pipe]) << "pipe " << pipe;
                }
                // The planned pipes of each PLL; the objects stay as they were.
                for (int id = 0; id < 4; id++) {
                    u8 want = 0;
                    for (size_t pipe = 0; pipe < c.pipes.size(); pipe++)
                        if (c.want_pll[pipe] == id)
                            want |= static_cast<u8>(1u << pipe);
                    EXPECT_EQ(state->planned_dplls[id].pipe_mask, want) << "DPLL " << id;
                    EXPECT_EQ(dev->dpll.shared_dplls[id].state.pipe_mask, 0) << "DPLL " << id;
                }
            });
        }
        EXPECT_TRUE(board_has("[CRTC:")) << board();
        EXPECT_TRUE(board_has("sharing existing DPLL 1 (pipe mask 0x2, active 0x0)")) << board();
        EXPECT_TRUE(board_has("allocated DPLL 3")) << board();
        EXPECT_TRUE(board_has("using DPLL 0 for pipe A")) << board();
    });
}

TEST_F(SharedDpllKbl, APllReleasedInTheSameUpdateIsFreeAgainWhileItStillRuns)
{
    run_with_plls([&](vyra_device* dev) {
        // Committed: pipe B runs DP at 270000 on DPLL 1.
        intel_shared_dpll* dpll1 = intel_shared_dpll_from_id(dev, 1);
        dpll1->state.pipe_mask = 1u << PIPE_B;
        dpll1->state.hw_state.ctrl1 = 0x3;
        dpll1->active_mask = 1u << PIPE_B;
        dpll1->on = true;
        crtc_state* current_b = crtc_of(dev, PIPE_B)->current_state;
        current_b->hw.active = true;
        current_b->shared_dpll = dpll1;

        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_DP, 270000)->hw.active = false;
            intel_dpll_release_for_crtc(state, crtc_of(dev, PIPE_B));
            EXPECT_EQ(intel_atomic_new_crtc_state(state, crtc_of(dev, PIPE_B))->shared_dpll, nullptr);

            crtc_state* c = plan_pipe(state, dev, PIPE_C, INTEL_OUTPUT_DP, 162000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_C), nullptr));
            EXPECT_EQ(pll_id(dev, c), 1);
            EXPECT_EQ(state->planned_dplls[1].pipe_mask, 1u << PIPE_C);
            EXPECT_EQ(state->planned_dplls[1].hw_state.ctrl1, 0x5u);
            // The committed record is untouched until the commit swaps.
            EXPECT_EQ(dpll1->state.pipe_mask, 1u << PIPE_B);
            EXPECT_EQ(dpll1->active_mask, 1u << PIPE_B);

            intel_shared_dpll_commit_states(state);
            EXPECT_EQ(dpll1->state.pipe_mask, 1u << PIPE_C);
            EXPECT_EQ(dpll1->state.hw_state.ctrl1, 0x5u);
            EXPECT_EQ(state->planned_dplls[1].pipe_mask, 1u << PIPE_B) << "the update keeps the old state";
        });
    });
}

// The DCO words of 148.5 MHz: divider 12 (P 2, Q 3, K 2) at 8.91 GHz near
// the 9.0 GHz centre; 8910 / 24 = 371.25, so integer 371 and fraction
// 0.25 x 0x8000.
constexpr u32 hdmi_148500_cfgcr1 = 1u << 31 | 0x2000u << 9 | 371;
constexpr u32 hdmi_148500_cfgcr2 = 3u << 8 | 1u << 7 | 1u << 5 | 1u << 2 | 1;

TEST_F(SharedDpllKbl, TheFirstUserSwitchesAPllOnAndWaitsForTheLockAndTheLastSwitchesItOff)
{
    run_with_plls([&](vyra_device* dev) {
        gpu().regs().record_trace(true, false);
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* b = plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_HDMI, 148500);
            crtc_state* c = plan_pipe(state, dev, PIPE_C, INTEL_OUTPUT_HDMI, 148500);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), nullptr));
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_C), nullptr));
            intel_shared_dpll_commit_states(state);

            intel_shared_dpll_enable(b);
            EXPECT_EQ(writes_of(kbl_cfgcr1(1)), std::vector<u32>{hdmi_148500_cfgcr1});
            EXPECT_EQ(writes_of(kbl_cfgcr2(1)), std::vector<u32>{hdmi_148500_cfgcr2});
            std::vector<u32> ctrl1 = writes_of(kbl_dpll_ctrl1);
            ASSERT_EQ(ctrl1.size(), 1u);
            EXPECT_EQ((ctrl1[0] >> 6) & 0x3f, 0x21u) << "DPLL 1's group: override, HDMI mode";
            EXPECT_EQ(ctrl1[0] & 0x3f, 0x5u) << "DPLL 0's group kept";
            std::vector<u32> enables = writes_of(kbl_dpll_enable[1]);
            ASSERT_EQ(enables.size(), 1u);
            EXPECT_TRUE(enables[0] & pll_on_bit);
            // The lock was waited for: the last read of the status showed it.
            u32 last_status = 0;
            for (const auto& a : gpu().regs().trace())
                if (!a.write && a.offset == kbl_dpll_status)
                    last_status = a.value;
            EXPECT_TRUE(last_status & (1u << 8)) << std::hex << last_status;
            EXPECT_FALSE(board_has("not locked")) << board();
            EXPECT_EQ(port_b_khz_from(1), 148500u) << "the hardware runs the DCO at 148.5 MHz";

            // The second user finds it running: no register changes.
            size_t mark = gpu().regs().trace().size();
            intel_shared_dpll_enable(c);
            EXPECT_TRUE(writes_of(kbl_dpll_enable[1], mark).empty());
            EXPECT_TRUE(writes_of(kbl_dpll_ctrl1, mark).empty());
            intel_shared_dpll* pll = b->shared_dpll;
            EXPECT_EQ(pll->active_mask, 1u << PIPE_B | 1u << PIPE_C);

            intel_shared_dpll_disable(b);
            EXPECT_TRUE(reg(kbl_dpll_enable[1]) & pll_on_bit) << "pipe C still uses it";
            EXPECT_TRUE(pll->on);
            intel_shared_dpll_disable(c);
            EXPECT_FALSE(reg(kbl_dpll_enable[1]) & pll_on_bit);
            EXPECT_FALSE(pll->on);
            EXPECT_EQ(pll->active_mask, 0);
        });
        EXPECT_EQ(count_of(board(), "enabling DPLL 1\n"), 1u) << board();
        EXPECT_EQ(count_of(board(), "disabling DPLL 1\n"), 1u) << board();
        EXPECT_TRUE(board_has("enable DPLL 1 (active 0x6, on? 1) for [CRTC:")) << board();
    });
}

// HDMI pixel clocks (kHz) whose DCO words the hardware turns back into the
// same clock, and the driver's read-back too: the even dividers, an odd
// one (360000: only 5 fits, run as P 1, K 5), the top of HDMI 2.0.
const int hdmi_round_trip_clocks[] = {25175, 27000, 74250, 108000, 148500, 241500, 297000, 360000, 594000};

TEST_F(SharedDpllKbl, HdmiDcoWordsMakeTheirClockInTheHardwareAndReadBackTheSame)
{
    run_with_plls([&](vyra_device* dev) {
        intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, 1);
        for (int khz : hdmi_round_trip_clocks) {
            SCOPED_TRACE(khz);
            intel_dpll_hw_state hw = {};
            ASSERT_TRUE(skl_hdmi_dpll_compute(dev, static_cast<u32>(khz) * 1000, &hw));
            pll->state.hw_state = hw;
            pll->info->funcs->enable(dev, pll);
            u64 made = port_b_khz_from(1);
            EXPECT_LE(made > static_cast<u64>(khz) ? made - khz : khz - made, 1u) << made;

            intel_dpll_hw_state back = {};
            ASSERT_TRUE(intel_shared_dpll_read_hw_state(dev, pll, &back));
            EXPECT_EQ(back.ctrl1, hw.ctrl1);
            EXPECT_EQ(back.cfgcr1, hw.cfgcr1);
            EXPECT_EQ(back.cfgcr2, hw.cfgcr2);
            int freq = intel_shared_dpll_get_freq(dev, pll, &back);
            EXPECT_LE(freq > khz ? freq - khz : khz - freq, 1) << freq;
            pll->info->funcs->disable(dev, pll);
        }
        intel_dpll_hw_state hw = {};
        ASSERT_TRUE(skl_hdmi_dpll_compute(dev, 360000000, &hw));
        // 9.0 GHz exactly: integer 375, no fraction; Q 1, K 5 (code 0), P 1.
        EXPECT_EQ(hw.cfgcr1, 1u << 31 | 375);
        EXPECT_EQ(hw.cfgcr2, 1u << 8 | 1);
        EXPECT_FALSE(board_has("Incorrect PDiv")) << board();
    });
}

TEST_F(SharedDpllKbl, AnHdmiClockNoDividerFitsOrWithoutAReferenceFailsTheReservation)
{
    run_with_plls([&](vyra_device* dev) {
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            // 5 x 10 MHz x 98 is below every DCO range.
            plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_HDMI, 10000);
            EXPECT_FALSE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), nullptr));
        });
        EXPECT_TRUE(board_has("No valid divider found for 10000000Hz")) << board();
        EXPECT_TRUE(board_has("Could not get HDMI pll dividers.")) << board();

        // Before the CD clock's reference is known the DCO cannot be set.
        dev->cdclk.hw.ref = 0;
        intel_dpll_update_ref_clocks(dev);
        intel_dpll_hw_state hw = {};
        EXPECT_FALSE(skl_hdmi_dpll_compute(dev, 148500000, &hw));
        EXPECT_TRUE(board_has("No valid divider found for 148500000Hz")) << board();
    });
}

TEST_F(SharedDpllKbl, ARunningPllNoPipeUsesIsSwitchedOffAtLoadAndTheOthersKeepTheirState)
{
    run_with_plls([&](vyra_device* dev) {
        // The firmware left DPLL 1 running DP at 1350 for pipe B and DPLL 2
        // running DP at 810 for nobody; DPLL 0 runs the CD clock.
        poke(kbl_dpll_ctrl1, (reg(kbl_dpll_ctrl1) & 0x3f) | 0x3u << 6 | 0x5u << 12);
        poke(kbl_dpll_enable[1], pll_on_bit);
        poke(kbl_dpll_enable[2], pll_on_bit);
        crtc_state* current_b = crtc_of(dev, PIPE_B)->current_state;
        current_b->hw.active = true;
        current_b->shared_dpll = intel_shared_dpll_from_id(dev, 1);

        intel_dpll_readout_all(dev);
        const intel_shared_dpll* plls = dev->dpll.shared_dplls;
        EXPECT_TRUE(plls[0].on);
        EXPECT_TRUE(plls[1].on);
        EXPECT_TRUE(plls[2].on);
        EXPECT_FALSE(plls[3].on);
        EXPECT_EQ(plls[1].state.pipe_mask, 1u << PIPE_B);
        EXPECT_EQ(plls[1].active_mask, 1u << PIPE_B);
        EXPECT_EQ(plls[1].state.hw_state.ctrl1, 0x3u);
        EXPECT_EQ(plls[2].state.hw_state.ctrl1, 0x5u);
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, &plls[2], &plls[2].state.hw_state), 162000);

        intel_dpll_sanitize_all(dev);
        EXPECT_FALSE(reg(kbl_dpll_enable[2]) & pll_on_bit);
        EXPECT_FALSE(plls[2].on);
        EXPECT_TRUE(reg(kbl_dpll_enable[1]) & pll_on_bit);
        EXPECT_TRUE(plls[1].on);
        // DPLL 0 has no user either, but it is the CD clock's: its disable
        // does nothing, and it keeps running while the books say off, as
        // for any PLL without users.
        EXPECT_TRUE(reg(kbl_dpll_enable[0]) & pll_on_bit);
        EXPECT_FALSE(plls[0].on);
        EXPECT_TRUE(board_has("DPLL 0 enabled but not in use, disabling")) << board();
        EXPECT_TRUE(board_has("DPLL 2 enabled but not in use, disabling")) << board();
        EXPECT_FALSE(board_has("DPLL 1 enabled but not in use")) << board();
        EXPECT_TRUE(board_has("DPLL 1 hw state readout: pipe_mask 0x2, on 1")) << board();
    });
}

TEST_F(SharedDpllKbl, UseAgainstThePlanWarnsAndLeavesThePllAlone)
{
    warnings_expected = true;
    run_with_plls([&](vyra_device* dev) {
        gpu().regs().record_trace(true, true);
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* b = plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_DP, 270000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), nullptr));
            // Not committed: pipe B is not planned on the PLL yet.
            intel_shared_dpll_enable(b);
            EXPECT_TRUE(board_has("drm_WARN_ON(!(pll->state.pipe_mask & pipe_mask))")) << board();
            EXPECT_TRUE(writes_of(kbl_dpll_enable[1]).empty());
            EXPECT_EQ(b->shared_dpll->active_mask, 0);

            // Disabling a pipe that never enabled it.
            intel_shared_dpll_disable(b);
            EXPECT_TRUE(board_has("DPLL 1 not used by [CRTC:")) << board();

            // No PLL at all.
            crtc_state* c = plan_pipe(state, dev, PIPE_C, INTEL_OUTPUT_DP, 270000);
            intel_shared_dpll_enable(c);
            EXPECT_TRUE(board_has("drm_WARN_ON(pll == ((void *)0))")) << board();
        });
        EXPECT_TRUE(writes_of(kbl_dpll_enable[1]).empty());
    });
}

TEST_F(SharedDpllKbl, TheComputeClockHookReservesThePipesPll)
{
    run_with_plls([&](vyra_device* dev) {
        intel_dpll_select_compute_hook(dev);
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* a = plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_HDMI, 148500);
            EXPECT_EQ(dev->display.compute_pipe_clock(a), 0);
            EXPECT_EQ(pll_id(dev, a), 1);
            intel_dpll_dump_state(dev, &a->dpll_hw_state);

            // The DSI PLL is the DSI code's own up to display version 10.
            crtc_state* b = plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_DSI, 148500);
            EXPECT_EQ(dev->display.compute_pipe_clock(b), 0);
            EXPECT_EQ(b->shared_dpll, nullptr);

            crtc_state* c = plan_pipe(state, dev, PIPE_C, INTEL_OUTPUT_HDMI, 10000);
            EXPECT_EQ(dev->display.compute_pipe_clock(c), -EINVAL);
        });
        EXPECT_TRUE(board_has("dpll_hw_state: ctrl1: 0x21, cfgcr1: 0x80400173, cfgcr2: 0x3a5\n")) << board();
        EXPECT_TRUE(board_has("failed to find PLL for pipe C\n")) << board();
    });
}

// The PCH PLL words (IVYBRIDGE, three pipes): the analog output at 74.25
// MHz on dividers n 2, m1 16, m2 7, p1 4, p2 10 (exact on the 120 MHz
// reference): DAC mode, high speed for the analog output of a three-pipe
// device, P1 one-hot in both fields, no charge-pump tuning (M 99 is not
// below 21 x N).
TEST_F(SharedDpllKbl, ThePchPllWordsOfAnAnalogPipe)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_dpll_mgr_init(dev);
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                crtc_state* a = plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_VGA, 74250);
                a->has_pch_encoder = true;
                a->pixel_multiplier = 1;
                (void)ilk_compute_clock(a);
                EXPECT_EQ(a->dpll.n, 2);
                EXPECT_EQ(a->dpll.m1, 16);
                EXPECT_EQ(a->dpll.m2, 7);
                EXPECT_EQ(a->dpll.p1, 4);
                EXPECT_EQ(a->dpll.p2, 10);
                EXPECT_EQ(a->dpll_hw_state.fp0, 0x21007u);
                EXPECT_EQ(a->dpll_hw_state.fp1, 0x21007u);
                EXPECT_EQ(a->dpll_hw_state.dpll, 0xc4080008u) << std::hex << a->dpll_hw_state.dpll;
                EXPECT_EQ(sim::gpu::i9xx_dpll_khz(a->dpll_hw_state.dpll, a->dpll_hw_state.fp0, 120000), 74250u);

                // Without a PCH encoder there is nothing to compute.
                crtc_state* b = plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_DP, 270000);
                EXPECT_EQ(ilk_compute_clock(b), 0);
                EXPECT_EQ(b->dpll_hw_state.dpll, 0u);
            });
        },
        {&ivybridge_d_gt2_info, PCH_COUGARPOINT}, DRM_DBG_CAT_KMS);
}

// ---------------------------------------------------------------------------
// The PLL table of each platform.

class SharedDpllTables : public DisplayTest {};

struct pll_table_case {
    const char* name;
    device_info_record info;
    intel_pch pch;
    std::vector<std::string> plls;  // in id order
};

device_info_record as_platform(device_info_record info, intel_platform platform, u32 display_ver)
{
    info.platform = platform;
    info.display.ver = static_cast<u8>(display_ver);
    return info;
}

const std::vector<pll_table_case>& pll_table_cases()
{
    static const std::vector<pll_table_case> cases = {
        {"HASWELL", haswell_gt2_info, PCH_LYNXPOINT,
         {"WRPLL 1", "WRPLL 2", "SPLL", "LCPLL 810", "LCPLL 1350", "LCPLL 2700"}},
        {"BROADWELL", broadwell_gt2_info, PCH_LYNXPOINT,
         {"WRPLL 1", "WRPLL 2", "SPLL", "LCPLL 810", "LCPLL 1350", "LCPLL 2700"}},
        {"SKYLAKE", skylake_gt2_info, PCH_SUNRISEPOINT, {"DPLL 0", "DPLL 1", "DPLL 2", "DPLL 3"}},
        {"COFFEELAKE", coffeelake_gt2_info, PCH_CANNONLAKE, {"DPLL 0", "DPLL 1", "DPLL 2", "DPLL 3"}},
        {"BROXTON", broxton_info, PCH_NONE, {"PORT PLL A", "PORT PLL B", "PORT PLL C"}},
        {"GEMINILAKE", geminilake_info, PCH_NONE, {"PORT PLL A", "PORT PLL B", "PORT PLL C"}},
        {"ICELAKE", icelake_info, PCH_ICELAKE,
         {"DPLL 0", "DPLL 1", "TBT PLL", "MG PLL 1", "MG PLL 2", "MG PLL 3", "MG PLL 4"}},
        {"JASPERLAKE", jasperlake_info, PCH_JASPERLAKE, {"DPLL 0", "DPLL 1", "DPLL 4"}},
        {"ELKHARTLAKE", elkhartlake_info, PCH_MULECREEK, {"DPLL 0", "DPLL 1", "DPLL 4"}},
        {"TIGERLAKE", tigerlake_info, PCH_TIGERLAKE,
         {"DPLL 0", "DPLL 1", "TBT PLL", "TC PLL 1", "TC PLL 2", "TC PLL 3", "TC PLL 4", "TC PLL 5", "TC PLL 6"}},
        {"ROCKETLAKE", rocketlake_info, PCH_TIGERLAKE, {"DPLL 0", "DPLL 1", "DPLL 4"}},
        {"DG1", as_platform(tigerlake_info, INTEL_DG1, 12), PCH_DG1, {"DPLL 0", "DPLL 1", "DPLL 2", "DPLL 3"}},
        {"ALDERLAKE_S", alderlake_s_info, PCH_ALDERLAKE, {"DPLL 0", "DPLL 1", "DPLL 2", "DPLL 3"}},
        {"ALDERLAKE_P", alderlake_p_info, PCH_ALDERLAKE,
         {"DPLL 0", "DPLL 1", "TBT PLL", "TC PLL 1", "TC PLL 2", "TC PLL 3", "TC PLL 4"}},
        {"DG2", as_platform(alderlake_p_info, INTEL_DG2, 13), PCH_DG2, {}},
        {"IRONLAKE with IBX", ironlake_m_info, PCH_IBEXPEAK, {"PCH DPLL A", "PCH DPLL B"}},
        {"IVYBRIDGE with CPT", ivybridge_m_gt2_info, PCH_COUGARPOINT, {"PCH DPLL A", "PCH DPLL B"}},
        {"CHERRYVIEW", cherryview_info, PCH_NONE, {}},
        {"G45", g45_info, PCH_NONE, {}},
        {"I830", i830_info, PCH_NONE, {}},
    };
    return cases;
}

TEST_F(SharedDpllTables, EachPlatformGetsItsPllsInIdOrder)
{
    run_display([&] {
        for (const pll_table_case& c : pll_table_cases()) {
            SCOPED_TRACE(c.name);
            vyra_device* dev = new_display_device({&c.info, c.pch});
            ASSERT_NE(dev, nullptr);
            intel_dpll_mgr_init(dev);
            ASSERT_EQ(dev->dpll.num_shared_dpll, static_cast<int>(c.plls.size()));
            EXPECT_EQ(dev->dpll.mgr != nullptr, !c.plls.empty());
            for (int id = 0; id < dev->dpll.num_shared_dpll; id++) {
                const intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, id);
                EXPECT_EQ(pll->info->name, c.plls[static_cast<size_t>(id)]);
                EXPECT_EQ(pll->info->id, id);
                EXPECT_EQ(intel_shared_dpll_id_of(dev, pll), id);
            }
            release_display_device();
        }
    });
}

TEST_F(SharedDpllTables, WithoutAManagerAReservationWarnsAndFailsAndDumpsUseTheFourPllWords)
{
    warnings_expected = true;
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_dpll_mgr_init(dev);
            ASSERT_EQ(dev->dpll.num_shared_dpll, 0);
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_HDMI, 148500);
                EXPECT_FALSE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), nullptr));
                intel_dpll_release_for_crtc(state, crtc_of(dev, PIPE_A));
            });
            EXPECT_EQ(count_of(board(), "drm_WARN_ON(!dpll_mgr)"), 1u) << board();
            intel_dpll_hw_state hw = {};
            hw.dpll = 0x94020c00;
            hw.fp0 = hw.fp1 = 0x21007;
            intel_dpll_dump_state(dev, &hw);
            EXPECT_TRUE(board_has("dpll_hw_state: dpll: 0x94020c00, dpll_md: 0x0, fp0: 0x21007, fp1: 0x21007\n"))
                << board();
        },
        {&g45_info, PCH_NONE}, DRM_DBG_CAT_KMS);
}

}  // namespace
