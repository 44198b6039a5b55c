// HASWELL's display PLLs on a Haswell desktop: the WRPLL divider search
// against its per-clock budget, the fixed PLLs of DP and the analog
// output, and what the hardware makes of the words the driver programs.
#include "display_support.h"

#include "gpu/display_clocks.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u16 hsw_gpu = 0x0412;
constexpr u32 hsw_port_clk_sel = 0x46100;  // + 4 x port
constexpr u32 hsw_strap = 0x42020;
constexpr u32 hsw_wrpll1 = 0x46040;
constexpr u32 hsw_spll = 0x46020;

class HswDpll : public DisplayTest {
protected:
    // The straps say the non-spread reference is 24 MHz.
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(hsw_gpu, {{hsw_strap, 0x2}}));
    }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // What port A gets from the clock select value, kHz.
    u64 port_a_khz(u32 select)
    {
        gpu().mmio_write(0, hsw_port_clk_sel, 4, select);
        return gpu().clocks()->port_khz(PORT_A);
    }

    void run_with_plls(std::function<void(vyra_device*)> body)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_power_domains_init(dev), 0);
                vyra_test::display_power_init_hw(dev);
                intel_dpll_mgr_init(dev);
                intel_dpll_update_ref_clocks(dev);
                body(dev);
                intel_power_domains_cleanup(dev);
            },
            {}, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
    }
};

// The WRPLL word's output, kHz: the 2700 MHz LC PLL x N2 / (P x R2).
int wrpll_word_khz(u32 wrpll)
{
    const u64 n2 = (wrpll >> 16) & 0xff, p = (wrpll >> 8) & 0x3f, r2 = wrpll & 0xff;
    return static_cast<int>(2700000 * n2 / 10 / (p * r2) * 2);
}

struct wrpll_case {
    u32 clock_hz;
    u32 budget_ppm;  // how far off the result may be
    u32 want;        // the word, 0: only the budget is checked
};

// Exact clocks get an exact match with the highest N2 / R2^2: 148.5 MHz is
// 11/40 of 540 MHz, which P 4 (N2/R2 = 11/10) and P 6 (33/20) give within
// the VCO range; R2 20, N2 33, P 6 has the highest N2 / R2^2. 540 MHz
// passes the LC PLL through.
const wrpll_case wrpll_cases[] = {
    {148500000, 0, 0xb0210614},
    {540000000, 0, 0xb0020102},
    {270000000, 0, 0},
    {297000000, 0, 0},
    {65000000, 1000, 0},    // any other clock: 1000 ppm
    {233500000, 1500, 0},
    {169500000, 2000, 0},
    {281250000, 4000, 0},
    {267250000, 5000, 0},
};

TEST_F(HswDpll, TheWrpllSearchMeetsEachClocksBudget)
{
    run_display([&] {
        for (const wrpll_case& c : wrpll_cases) {
            SCOPED_TRACE(c.clock_hz);
            const u32 word = hsw_wrpll_compute(c.clock_hz);
            EXPECT_EQ(word >> 28, 0xbu) << "enabled, on the LC PLL";
            if (c.want)
                EXPECT_EQ(word, c.want) << std::hex << word;
            const u64 r2 = word & 0xff, n2 = (word >> 16) & 0xff;
            EXPECT_GE(2700 * n2, 2400 * r2) << "VCO at least 2400 MHz";
            EXPECT_LE(2700 * n2, 4800 * r2) << "VCO at most 4800 MHz";
            const double off = (wrpll_word_khz(word) * 1000.0 - c.clock_hz) / c.clock_hz * 1e6;
            // The read-back formula truncates by a kHz at most.
            EXPECT_LE(off < 0 ? -off : off, c.budget_ppm + 1e9 / c.clock_hz) << std::hex << word;
        }
    });
}

struct hsw_pipe_case {
    const char* name;
    intel_output_type type;
    int port_clock;
    int want_pll;  // -1: no PLL
    const char* message;
};

const hsw_pipe_case hsw_pipe_cases[] = {
    {"DP at 1.62 GHz", INTEL_OUTPUT_DP, 162000, DPLL_ID_LCPLL_810, nullptr},
    {"DP at 2.7 GHz", INTEL_OUTPUT_DP, 270000, DPLL_ID_LCPLL_1350, nullptr},
    {"eDP at 5.4 GHz", INTEL_OUTPUT_EDP, 540000, DPLL_ID_LCPLL_2700, nullptr},
    {"DP at 3.24 GHz", INTEL_OUTPUT_DP, 324000, -1, "Invalid clock for DP: 324000\n"},
    {"HDMI", INTEL_OUTPUT_HDMI, 148500, DPLL_ID_WRPLL1, nullptr},
    {"VGA through FDI at 2.7 GHz", INTEL_OUTPUT_VGA, 270000, DPLL_ID_SPLL, nullptr},
    {"VGA at another FDI rate", INTEL_OUTPUT_VGA, 162000, -1, "drm_WARN_ON(crtc_state->port_clock / 2 != 135000)"},
    {"LVDS", INTEL_OUTPUT_LVDS, 148500, -1, nullptr},
};

TEST_F(HswDpll, EachOutputKindReservesItsPll)
{
    warnings_expected = true;
    run_with_plls([&](vyra_device* dev) {
        for (const hsw_pipe_case& c : hsw_pipe_cases) {
            SCOPED_TRACE(c.name);
            drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
                drm_kms_atomic_state* base = drm_atomic_state_create(&dev->drm);
                base->acquire_ctx = ctx;
                EXPECT_EQ(drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, ctx), 0);
                display_atomic_state* state = to_display_atomic_state(base);
                crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, PIPE_A));
                cs->output_types = 1u << c.type;
                cs->port_clock = c.port_clock;
                bool got = intel_dpll_reserve_for_crtc(state, crtc_of(dev, PIPE_A), nullptr);
                EXPECT_EQ(got, c.want_pll >= 0);
                EXPECT_EQ(cs->shared_dpll ? intel_shared_dpll_id_of(dev, cs->shared_dpll) : -1, c.want_pll);
                if (c.type == INTEL_OUTPUT_VGA && got)
                    EXPECT_EQ(cs->dpll_hw_state.spll, 0x94000000u) << "enabled, 1350 MHz, spread reference";
                if (c.type == INTEL_OUTPUT_HDMI)
                    EXPECT_EQ(cs->dpll_hw_state.wrpll, 0xb0210614u);
                if (c.message)
                    EXPECT_TRUE(board_has(c.message)) << board();
                drm_atomic_state_put(base);
                return 0;
            });
        }
    });
}

TEST_F(HswDpll, TheProgrammedPllsRunTheirClocksAndReadBackTheSame)
{
    run_with_plls([&](vyra_device* dev) {
        EXPECT_EQ(dev->dpll.ref_clks.ssc, 135000);
        EXPECT_EQ(dev->dpll.ref_clks.nssc, 24000);

        intel_shared_dpll* wrpll1 = intel_shared_dpll_from_id(dev, DPLL_ID_WRPLL1);
        wrpll1->state.hw_state.wrpll = hsw_wrpll_compute(148500000);
        wrpll1->info->funcs->enable(dev, wrpll1);
        EXPECT_EQ(gpu().regs().get(hsw_wrpll1), 0xb0210614u);
        EXPECT_EQ(port_a_khz(0x80000000), 148500u) << "port A on WRPLL 1";
        intel_dpll_hw_state back = {};
        ASSERT_TRUE(intel_shared_dpll_read_hw_state(dev, wrpll1, &back));
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, wrpll1, &back), 148500);

        intel_shared_dpll* spll = intel_shared_dpll_from_id(dev, DPLL_ID_SPLL);
        spll->state.hw_state.spll = 0x94000000;
        spll->info->funcs->enable(dev, spll);
        EXPECT_EQ(port_a_khz(0x60000000), 270000u) << "port A on the SPLL";
        ASSERT_TRUE(intel_shared_dpll_read_hw_state(dev, spll, &back));
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, spll, &back), 270000);

        spll->info->funcs->disable(dev, spll);
        wrpll1->info->funcs->disable(dev, wrpll1);
        EXPECT_FALSE(intel_shared_dpll_read_hw_state(dev, spll, &back));
        EXPECT_FALSE(intel_shared_dpll_read_hw_state(dev, wrpll1, &back));
        EXPECT_EQ(gpu().regs().get(hsw_spll) >> 31, 0u);
        EXPECT_EQ(port_a_khz(0x80000000), 0u) << "WRPLL 1 stopped";

        // The LC PLL outputs always run at their fixed DP port clocks.
        const int lcpll_khz[] = {162000, 270000, 540000};
        for (int i = 0; i < 3; i++) {
            intel_shared_dpll* lc = intel_shared_dpll_from_id(dev, DPLL_ID_LCPLL_810 + i);
            EXPECT_TRUE(intel_shared_dpll_read_hw_state(dev, lc, &back));
            EXPECT_EQ(intel_shared_dpll_get_freq(dev, lc, &back), lcpll_khz[i]);
        }

        // A word on the non-spread PCH reference (24 MHz here): N2 110,
        // P 8, R2 10 -> 24000 x 110 / 10 / 80 x 2 = 6600 kHz.
        intel_dpll_hw_state pch_ref = {};
        pch_ref.wrpll = 0x80000000u | 2u << 28 | 110u << 16 | 8u << 8 | 10;
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, wrpll1, &pch_ref), 6600);
        // No reference selected: nothing to compute.
        pch_ref.wrpll = 0x80000000u | 110u << 16 | 8u << 8 | 10;
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, wrpll1, &pch_ref), 0);
        EXPECT_TRUE(board_has("Missing case (wrpll == ")) << board();
        // A word without a post or reference divider (a PLL never
        // programmed) has no clock rather than a division by zero.
        pch_ref.wrpll = 0x80000000u | 3u << 28 | 110u << 16;
        EXPECT_EQ(intel_shared_dpll_get_freq(dev, wrpll1, &pch_ref), 0);
        warnings_expected = true;
    });
}

}  // namespace
