// The ICELAKE+ display PLLs on the Tiger Lake laptop (38.4 MHz reference):
// the combo PLL words for DP and HDMI with their halved fraction, the power
// and lock handshakes of the enable register, what the hardware makes of
// the words and what the readout gives back; a Type-C port's reservation of
// the Thunderbolt PLL and its DKL PHY's PLL; the MG PHY's words of
// ICELAKE.
#include "display_support.h"
#include "tc_port_support.h"

#include "gpu/display_clocks.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr_icl.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/kthread.h>
#include <vantu/sched.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

// Registers the tests look at from the hardware's side.
constexpr u32 tgl_dpll0_enable = 0x46010;
constexpr u32 tgl_dpll0_cfgcr0 = 0x164284;
constexpr u32 tgl_dpll0_cfgcr1 = 0x164288;
constexpr u32 tgl_tbt_cfgcr0 = 0x16429c;
constexpr u32 tgl_tc1_pll_enable = 0x46030;
constexpr u32 tgl_dkl_window_select = 0x1010a0;
constexpr u32 tgl_dkl_phy1 = 0x168000;
constexpr u32 tgl_dpclka_cfgcr0 = 0x164280;
constexpr u32 tgl_ddi_clk_sel_d = 0x4610c;
constexpr u32 icl_pll_enable_bit = 1u << 31;
constexpr u32 icl_pll_power_bit = 1u << 27;

class IclDpllTgl : public DisplayTest {
protected:
    sim::machine_config config() override { return tgl_laptop_with(""); }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }
    void poke(u32 offset, u32 value) { gpu().mmio_write(0, offset, 4, value); }

    // The driver's writes of the registers in `offsets`, in order, from
    // trace index `from` on.
    std::vector<std::pair<u32, u32>> writes_of(std::initializer_list<u32> offsets, size_t from)
    {
        std::vector<std::pair<u32, u32>> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            for (u32 o : offsets)
                if (t[i].write && t[i].offset == o)
                    out.emplace_back(t[i].offset, t[i].value);
        return out;
    }

    void run_with_plls(std::function<void(vyra_device*)> body)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                dev->cdclk.hw.ref = 38400;
                gpu().regs().record_trace(true, true);
                intel_dpll_mgr_init(dev);
                intel_dpll_update_ref_clocks(dev);
                body(dev);
                intel_power_domains_cleanup(dev);
            },
            {}, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
    }
};

crtc_state* icl_plan_pipe(display_atomic_state* state, vyra_device* dev, int pipe, intel_output_type type,
                          int port_clock)
{
    crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, pipe));
    cs->uapi.active = cs->hw.active = true;
    cs->output_types = 1u << type;
    cs->port_clock = port_clock;
    return cs;
}

// DP at 2.7 GHz on combo port A: the table row (DCO 0x1a5 + 7/8, P 3, K 2)
// with the fraction halved for the 38.4 MHz reference; enable powers the
// PLL up, writes both words and locks it; the port then runs at 270 MHz,
// and the readout gives the words and the clock back.
TEST_F(IclDpllTgl, ComboDpPllIsProgrammedWithItsHandshakesAndReadsBack)
{
    run_with_plls([&](vyra_device* dev) {
        auto port_a = new_tc_test_port(dev, PORT_A);
        intel_dpll_hw_state planned = {};
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_DP, 270000);
            ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), &port_a->dig_port.encoder));
            ASSERT_NE(cs->shared_dpll, nullptr);
            EXPECT_EQ(intel_shared_dpll_id_of(dev, cs->shared_dpll), 0) << "DPLL 0 first";
            EXPECT_EQ(cs->dpll_hw_state.cfgcr0, 0x3800u << 10 | 0x1a5);
            EXPECT_EQ(cs->dpll_hw_state.cfgcr1, 2u << 6 | 2u << 2) << "K /2, P /3, no central frequency";
            planned = cs->dpll_hw_state;
        });

        intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, 0);
        pll->state.hw_state = planned;
        const size_t from = gpu().regs().trace().size();
        pll->info->funcs->enable(dev, pll);
        auto writes = writes_of({tgl_dpll0_enable, tgl_dpll0_cfgcr0, tgl_dpll0_cfgcr1}, from);
        ASSERT_EQ(writes.size(), 4u);
        EXPECT_EQ(writes[0].first, tgl_dpll0_enable);
        EXPECT_EQ(writes[0].second & (icl_pll_enable_bit | icl_pll_power_bit), icl_pll_power_bit) << "power first";
        EXPECT_EQ(writes[1], std::make_pair(tgl_dpll0_cfgcr0, planned.cfgcr0));
        EXPECT_EQ(writes[2], std::make_pair(tgl_dpll0_cfgcr1, planned.cfgcr1));
        EXPECT_EQ(writes[3].second & (icl_pll_enable_bit | icl_pll_power_bit), icl_pll_enable_bit | icl_pll_power_bit);
        EXPECT_EQ(reg(tgl_dpll0_enable) >> 26 & 0x3f, 0x33u) << "enabled, locked, powered, power state set";
        EXPECT_FALSE(board_has("PLL 0 Power not enabled")) << board();
        EXPECT_FALSE(board_has("PLL 0 not locked")) << board();

        // Port A's clock from DPLL 0, ungated.
        poke(tgl_dpclka_cfgcr0, reg(tgl_dpclka_cfgcr0) & ~(3u | 1u << 10));
        EXPECT_EQ(gpu().clocks()->port_khz(PORT_A), 270000u);

        intel_dpll_hw_state back = {};
        ASSERT_TRUE(intel_shared_dpll_read_hw_state(dev, pll, &back));
        EXPECT_EQ(back.cfgcr0, planned.cfgcr0);
        EXPECT_EQ(back.cfgcr1, planned.cfgcr1);
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, pll, &back), 270000);

        pll->info->funcs->disable(dev, pll);
        EXPECT_EQ(reg(tgl_dpll0_enable) >> 26 & 0x3f, 0u) << "unlocked and powered down";
        EXPECT_FALSE(intel_shared_dpll_read_hw_state(dev, pll, &back));
        EXPECT_EQ(gpu().clocks()->port_khz(PORT_A), 0u);
    });
}

// HDMI: the divider whose DCO is nearest 8.999 GHz. 148.5 MHz: 12 gives
// 8.91 GHz (P 2, Q 3, K 2), DCO 464 + 1/16 of 19.2 MHz; 297 MHz: 6 gives
// the same DCO (P 3, K 2, the Q ratio 1 written but not used); 25.2 MHz: 66 gives 8.316 GHz and 70 8.82 GHz,
// 72 9.072 GHz is nearer still (P 2, Q 18, K 2).
struct icl_hdmi_case {
    int clock;
    u32 cfgcr0, cfgcr1;
};
const icl_hdmi_case icl_hdmi_cases[] = {
    {148500, 0x400u << 10 | 464, 3u << 10 | 1u << 9 | 2u << 6 | 1u << 2},
    {297000, 0x400u << 10 | 464, 1u << 10 | 2u << 6 | 2u << 2},
    {25200, 0x2000u << 10 | 472, 18u << 10 | 1u << 9 | 2u << 6 | 1u << 2},
};

TEST_F(IclDpllTgl, HdmiTakesTheDividerNearestTheMiddleOfTheDcoRange)
{
    run_with_plls([&](vyra_device* dev) {
        auto port_b = new_tc_test_port(dev, PORT_B);
        for (const icl_hdmi_case& c : icl_hdmi_cases) {
            SCOPED_TRACE(c.clock);
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                crtc_state* cs = icl_plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_HDMI, c.clock);
                ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), &port_b->dig_port.encoder));
                EXPECT_EQ(cs->dpll_hw_state.cfgcr0, c.cfgcr0) << std::hex << cs->dpll_hw_state.cfgcr0;
                EXPECT_EQ(cs->dpll_hw_state.cfgcr1, c.cfgcr1) << std::hex << cs->dpll_hw_state.cfgcr1;
                EXPECT_EQ(intel_shared_dpll_get_freq(dev, cs->shared_dpll, &cs->dpll_hw_state), c.clock);
            });
        }
        // A DP rate outside the table has no setting.
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            icl_plan_pipe(state, dev, PIPE_B, INTEL_OUTPUT_DP, 300000);
            EXPECT_FALSE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_B), &port_b->dig_port.encoder));
        });
        EXPECT_TRUE(board_has("Missing case (clock == 300000)")) << board();
        EXPECT_TRUE(board_has("Could not calculate combo PHY PLL state.")) << board();
        // A PLL never programmed has no dividers, and so no clock.
        intel_dpll_hw_state blank = {};
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, intel_shared_dpll_from_id(dev, 0), &blank), 0);
        EXPECT_TRUE(board_has("drm_WARN_ON(p0 == 0 || p1 == 0 || p2 == 0)")) << board();
        warnings_expected = true;
    });
}

// The HTI agent's PLLs are not the display's: with DPLL 0 taken by it,
// port A gets DPLL 1, and with both taken nothing.
TEST_F(IclDpllTgl, PllsTheHtiAgentUsesAreLeftOut)
{
    run_with_plls([&](vyra_device* dev) {
        auto port_a = new_tc_test_port(dev, PORT_A);
        const struct {
            u32 hti_state;
            int want;
        } cases[] = {{0x0000, 0}, {0x1000, 0}, {0x1001, 1}, {0x3001, -1}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.hti_state);
            dev->display_core.hti_state = c.hti_state;
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_DP, 162000);
                EXPECT_EQ(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), &port_a->dig_port.encoder),
                          c.want >= 0);
                EXPECT_EQ(cs->shared_dpll ? intel_shared_dpll_id_of(dev, cs->shared_dpll) : -1, c.want);
            });
        }
        EXPECT_TRUE(board_has("No combo PHY PLL found for [ENCODER:0:DDI A/PHY A]")) << board();
    });
}

// A Type-C port reserves the Thunderbolt PLL and its PHY's PLL; its mode
// picks the one the pipe runs on. DP at 2.7 GHz on the DKL PHY: div1 3,
// div2 2 (8.1 GHz), feedback 105 + 0x1e0000 / 2^22 of 2 x 38.4 MHz.
TEST_F(IclDpllTgl, TypeCPortReservesBothPllsAndItsModePicksOne)
{
    run_with_plls([&](vyra_device* dev) {
        auto port_d = new_tc_test_port(dev, PORT_D);
        const struct {
            int mode;
            int want_id;
        } modes[] = {{TC_PORT_TBT_ALT, DPLL_ID_ICL_TBTPLL}, {TC_PORT_DP_ALT, DPLL_ID_ICL_MGPLL1},
                     {TC_PORT_LEGACY, DPLL_ID_ICL_MGPLL1}};
        intel_dpll_hw_state dkl = {};
        for (const auto& m : modes) {
            SCOPED_TRACE(m.mode);
            port_d->dig_port.tc_mode = m.mode;
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_DP, 270000);
                ASSERT_TRUE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), &port_d->dig_port.encoder));
                EXPECT_EQ(intel_shared_dpll_id_of(dev, cs->shared_dpll), m.want_id);
                const intel_dpll_hw_state& tbt = cs->icl_port_dplls[ICL_PORT_DPLL_DEFAULT].hw_state;
                EXPECT_EQ(tbt.cfgcr0, 0x1800u << 10 | 84) << "Thunderbolt: 84 + 3/8, fraction halved";
                EXPECT_EQ(tbt.cfgcr1, 0u);
                dkl = cs->icl_port_dplls[ICL_PORT_DPLL_MG_PHY].hw_state;
            });
        }
        EXPECT_EQ(dkl.mg_refclkin_ctl, 0x100u);
        EXPECT_EQ(dkl.mg_clktop2_coreclkctl1, 10u << 8) << "A divider 10 for DP";
        EXPECT_EQ(dkl.mg_clktop2_hsclkctl, 1u << 14 | 1u << 12 | 2u << 8) << "line driver 1, div1 3, div2 2";
        EXPECT_EQ(dkl.mg_pll_div0, 8u << 16 | 4u << 12 | 2u << 8 | 105);
        EXPECT_EQ(dkl.mg_pll_div1, 28u << 16 | 39);
        EXPECT_EQ(dkl.mg_pll_ssc, 2u << 29 | 0x2000);
        EXPECT_EQ(dkl.mg_pll_bias, 0x40000000u | 0x1e0000u << 8);
        EXPECT_EQ(dkl.mg_pll_tdc_coldst_bias, 82u);

        // Programmed through the PHY's PLL window, it runs the port at
        // 270 MHz and reads back as computed.
        intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, DPLL_ID_ICL_MGPLL1);
        pll->state.hw_state = dkl;
        const size_t from = gpu().regs().trace().size();
        pll->info->funcs->enable(dev, pll);
        EXPECT_FALSE(board_has("not locked")) << board();
        auto selects = writes_of({tgl_dkl_window_select}, from);
        ASSERT_FALSE(selects.empty());
        EXPECT_EQ(selects[0].second, 2u) << "window 2 of Type-C port 1";
        EXPECT_EQ(reg(tgl_tc1_pll_enable) >> 26 & 0x3f, 0x33u);
        poke(tgl_dpclka_cfgcr0, reg(tgl_dpclka_cfgcr0) & ~(1u << 12));
        poke(tgl_ddi_clk_sel_d, 0x8u << 28);
        EXPECT_EQ(gpu().clocks()->port_khz(PORT_D), 270000u);

        intel_dpll_hw_state back = {};
        ASSERT_TRUE(intel_shared_dpll_read_hw_state(dev, pll, &back));
        EXPECT_EQ(back.mg_clktop2_hsclkctl, dkl.mg_clktop2_hsclkctl);
        EXPECT_EQ(back.mg_pll_div0, dkl.mg_pll_div0);
        EXPECT_EQ(back.mg_pll_div1, dkl.mg_pll_div1);
        EXPECT_EQ(back.mg_pll_ssc, dkl.mg_pll_ssc);
        EXPECT_EQ(back.mg_pll_bias, dkl.mg_pll_bias);
        EXPECT_EQ(back.mg_pll_tdc_coldst_bias, dkl.mg_pll_tdc_coldst_bias);
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, pll, &back), 270000);
        pll->info->funcs->disable(dev, pll);
        EXPECT_EQ(gpu().clocks()->port_khz(PORT_D), 0u);
    });
}

// The PHY PLL's dividers by clock: DP keeps the DCO at exactly 8.1 GHz,
// HDMI anywhere in [7.992, 10] GHz; div2 1 drops the A divider to 5 and the
// line-driver select to 0.
struct tc_div_case {
    intel_output_type type;
    int clock;
    u32 div1_code, div2, a_div, line_driver;
};
const tc_div_case tc_div_cases[] = {
    {INTEL_OUTPUT_DP, 162000, 2, 2, 10, 1},  // div1 5
    {INTEL_OUTPUT_DP, 270000, 1, 2, 10, 1},  // div1 3
    {INTEL_OUTPUT_DP, 810000, 0, 1, 5, 0},   // div1 2
    {INTEL_OUTPUT_HDMI, 594000, 1, 1, 5, 0}, // div1 3: 8.91 GHz
    {INTEL_OUTPUT_HDMI, 148500, 1, 4, 5, 1}, // 7 and 5 miss the window with every div2; 3 x 4: 8.91 GHz
};

TEST_F(IclDpllTgl, TypeCPllDividersByClock)
{
    run_with_plls([&](vyra_device* dev) {
        auto port_d = new_tc_test_port(dev, PORT_D);
        for (const tc_div_case& c : tc_div_cases) {
            SCOPED_TRACE(c.clock);
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, c.type, c.clock);
                intel_dpll_hw_state hw = {};
                ASSERT_TRUE(icl_tc_pll_compute(cs, &hw));
                EXPECT_EQ(hw.mg_clktop2_hsclkctl >> 12 & 3, c.div1_code);
                EXPECT_EQ(hw.mg_clktop2_hsclkctl >> 8 & 0xf, c.div2);
                EXPECT_EQ(hw.mg_clktop2_coreclkctl1 >> 8, c.a_div);
                EXPECT_EQ(hw.mg_clktop2_hsclkctl >> 14 & 3, c.line_driver);
                EXPECT_EQ(hw.mg_clktop2_hsclkctl >> 16, c.type == INTEL_OUTPUT_HDMI ? 1u : 0u);
                const int back = intel_shared_dpll_get_freq(
                    dev, intel_shared_dpll_from_id(dev, DPLL_ID_ICL_MGPLL1), &hw);
                EXPECT_LE(back > c.clock ? back - c.clock : c.clock - back, 1) << back;
            });
        }
        // A DP rate that cannot put the DCO at 8.1 GHz fails, and so does
        // the reservation, leaving no Thunderbolt PLL reserved.
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_DP, 300000);
            EXPECT_FALSE(intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), &port_d->dig_port.encoder));
            EXPECT_EQ(cs->shared_dpll, nullptr);
            EXPECT_EQ(intel_atomic_dpll_states(state)[DPLL_ID_ICL_TBTPLL].pipe_mask, 0u);
        });
        EXPECT_TRUE(board_has("Failed to find divisors for clock 300000")) << board();
        EXPECT_TRUE(board_has("Could not calculate MG PHY PLL state.")) << board();
    });
}

// ICELAKE's MG PHY (computed only): on its 24 MHz reference the bias words
// are the driver's whole; on a 38.4 MHz one only the cold-start bit of the
// TDC word is, and the bias word is left as the hardware has it. A clock
// whose feedback divider exceeds 255 with m1 2 retries with m1 4 on MG;
// DKL has no such retry.
TEST_F(IclDpllTgl, MgPhyWordsAndMasksByReference)
{
    device_setup icl;
    icl.info = &icelake_info;
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_dpll_mgr_init(dev);
            display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
                crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_DP, 270000);
                intel_dpll_hw_state hw = {};
                dev->cdclk.hw.ref = 24000;
                intel_dpll_update_ref_clocks(dev);
                ASSERT_TRUE(icl_tc_pll_compute(cs, &hw));
                EXPECT_EQ(hw.mg_clktop2_hsclkctl, 2u << 14 | 1u << 12 | 2u << 8) << "MG line driver 2";
                // 8.1 GHz / 48 MHz = 168.75: m2 168, fraction 3/4 of 2^22.
                EXPECT_EQ(hw.mg_pll_div0, 0x40000000u | 0x300000u << 8 | 168);
                EXPECT_EQ(hw.mg_pll_div1, 1u << 16 | 0x1010 | 2);
                EXPECT_EQ(hw.mg_pll_bias, 0xff0a8c80u | 25);
                EXPECT_EQ(hw.mg_pll_tdc_coldst_bias, 2u << 17 | 0x8010007);
                EXPECT_EQ(hw.mg_pll_bias_mask, ~0u);
                EXPECT_EQ(intel_shared_dpll_get_freq(dev, intel_shared_dpll_from_id(dev, DPLL_ID_ICL_MGPLL1), &hw),
                          270000);

                hw = {};
                dev->cdclk.hw.ref = 38400;
                intel_dpll_update_ref_clocks(dev);
                ASSERT_TRUE(icl_tc_pll_compute(cs, &hw));
                EXPECT_EQ(hw.mg_pll_tdc_coldst_bias_mask, 0x10000u);
                EXPECT_EQ(hw.mg_pll_tdc_coldst_bias, 0x10000u);
                EXPECT_EQ(hw.mg_pll_bias_mask, 0u);
                EXPECT_EQ(hw.mg_pll_bias, 0u);

                // HDMI at 1 GHz: DCO 10 GHz (div1 2, div2 1) on a 19.2 MHz
                // reference is 260 x 38.4 MHz: m1 4 and m2 130 on MG.
                dev->cdclk.hw.ref = 19200;
                intel_dpll_update_ref_clocks(dev);
                cs->output_types = 1u << INTEL_OUTPUT_HDMI;
                cs->port_clock = 1000000;
                hw = {};
                ASSERT_TRUE(icl_tc_pll_compute(cs, &hw));
                EXPECT_EQ(hw.mg_pll_div1 & 0xf, 4u);
                EXPECT_EQ(hw.mg_pll_div0 & 0xff, 130u);
            });
        },
        icl, DRM_DBG_CAT_KMS);
}

TEST_F(IclDpllTgl, DklHasNoSecondFeedbackPredivider)
{
    run_with_plls([&](vyra_device* dev) {
        dev->cdclk.hw.ref = 19200;
        intel_dpll_update_ref_clocks(dev);
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_HDMI, 1000000);
            intel_dpll_hw_state hw = {};
            EXPECT_FALSE(icl_tc_pll_compute(cs, &hw));
        });
        EXPECT_TRUE(board_has("Failed to find mdiv for clock 1000000")) << board();
    });
}

// Two Type-C ports' DKL PHYs share the window select. One thread keeps
// programming port 1's PLL while another keeps reading port 2's back: no
// write of the one lands in a window other than the PLL's, and no readout
// of the other sees another window.
struct dkl_reader {
    vyra_device* dev;
    intel_shared_dpll* pll;
    intel_dpll_hw_state want;
    int reads = 0, wrong = 0;
};

s32 dkl_read_loop(void* data)
{
    auto* r = static_cast<dkl_reader*>(data);
    while (!kthread_stop_requested()) {
        intel_dpll_hw_state back = {};
        if (!intel_shared_dpll_read_hw_state(r->dev, r->pll, &back) || back.mg_pll_div0 != r->want.mg_pll_div0 ||
            back.mg_pll_bias != r->want.mg_pll_bias || back.mg_pll_div1 != r->want.mg_pll_div1)
            r->wrong++;
        r->reads++;
    }
    return 0;
}

// Threads switch every few register accesses.
class IclDpllTglBusy : public IclDpllTgl {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg = IclDpllTgl::config();
        cfg.slice_ns = 2000;
        return cfg;
    }
};

TEST_F(IclDpllTglBusy, DklWindowGroupsOfTwoPortsNeverInterleave)
{
    run_with_plls([&](vyra_device* dev) {
        intel_dpll_hw_state dkl = {};
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* cs = icl_plan_pipe(state, dev, PIPE_A, INTEL_OUTPUT_DP, 270000);
            ASSERT_TRUE(icl_tc_pll_compute(cs, &dkl));
        });
        intel_shared_dpll* port1 = intel_shared_dpll_from_id(dev, DPLL_ID_ICL_MGPLL1);
        intel_shared_dpll* port2 = intel_shared_dpll_from_id(dev, DPLL_ID_ICL_MGPLL1 + 1);
        port1->state.hw_state = dkl;
        port2->state.hw_state = dkl;
        port2->info->funcs->enable(dev, port2);
        gpu().regs().record_trace(false);

        dkl_reader reader{dev, port2, dkl};
        zuv_task* task = kthread_spawn(dkl_read_loop, &reader, -1, "dkl-reader");
        ASSERT_FALSE(IS_ERR(task));
        wake_task(task);
        constexpr int rounds = 200;
        for (int i = 0; i < rounds; i++) {
            port1->info->funcs->enable(dev, port1);
            port1->info->funcs->disable(dev, port1);
        }
        kthread_stop(task);
        EXPECT_GT(reader.reads, rounds);
        EXPECT_EQ(reader.wrong, 0) << "of " << reader.reads;

        // From the hardware's side: port 1's PLL words are in window 2 and
        // nowhere else.
        constexpr u32 pll_words[] = {0x0d4, 0x0d8, 0x12c, 0x200, 0x204, 0x210, 0x214, 0x218};
        for (u32 window = 0; window < 8; window++) {
            poke(tgl_dkl_window_select, window);
            for (u32 off : pll_words) {
                const u32 v = static_cast<u32>(gpu().mmio_read(0, tgl_dkl_phy1 + off, 4));
                if (window != 2)
                    EXPECT_EQ(v, 0u) << "window " << window << " +0x" << std::hex << off;
            }
        }
        poke(tgl_dkl_window_select, 2);
        EXPECT_EQ(static_cast<u32>(gpu().mmio_read(0, tgl_dkl_phy1 + 0x200, 4)), dkl.mg_pll_div0);
    });
}

}  // namespace
