// The PCH's display reference clocks and iCLKIP: the divisor settings of a
// pixel clock, the pixel clock read back from the synthesiser, the LPT
// CLKOUT_DP set-up with its FDI mPHY, the IBX/CPT reference control, and
// the pipe check that refuses a clock iCLKIP cannot make.
#include "check_support.h"
#include "display_support.h"

#include "gpu/gpu.h"
#include "gpu/sideband.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"

#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u16 hsw_gpu = 0x0412;
constexpr u32 pixclk_gate = 0xc6020;
constexpr u32 wrpll_ctl1 = 0x46040;
constexpr u32 spll_ctl = 0x46020;
constexpr u32 pch_dref_control = 0xc6200;
constexpr u32 pch_dpll_a = 0xc6014;
// SBI destinations and iCLK registers.
constexpr u32 iclk = 0, mphy = 1;
constexpr u32 sscdivintphase6 = 0x600, sscctl6 = 0x60c, sscauxdiv6 = 0x610;
constexpr u32 sscdivintphase = 0x200, sscctl = 0x20c, dbuff0 = 0x2a00;

struct iclkip_case {
    int clock_khz;
    int result;
    u32 divsel, phaseinc, auxdiv;
};

// 108 MHz: 172800000 / 108000 = 1600 = (23 + 2) x 64. 20 MHz needs the
// final divider: 4320 at 40 MHz = (65 + 2) x 64 + 32. The lowest clock is
// where the doubled clock's divisor still has a divisor select of 127
// (divisor 8319 at most): 10386 kHz makes it, 10385 kHz does not. Clocks
// so high that the divisor drops below 128 have no divisor select at all.
const iclkip_case iclkip_cases[] = {
    {108000, 0, 23, 0, 0},
    {20000, 0, 65, 32, 1},
    {10386, 0, 127, 63, 1},
    {10385, -EINVAL, 0, 0, 0},
    {1400000, -EINVAL, 0, 0, 0},
    {0, -EINVAL, 0, 0, 0},
    {-25000, -EINVAL, 0, 0, 0},
};

TEST(Iclkip, DivisorSettingsOfAPixelClock)
{
    for (const iclkip_case& c : iclkip_cases) {
        lpt_iclkip_params p{};
        EXPECT_EQ(lpt_iclkip_compute(c.clock_khz, &p), c.result) << c.clock_khz;
        if (c.result)
            continue;
        EXPECT_EQ(p.divsel, c.divsel) << c.clock_khz;
        EXPECT_EQ(p.phaseinc, c.phaseinc) << c.clock_khz;
        EXPECT_EQ(p.auxdiv, c.auxdiv) << c.clock_khz;
    }
}

class LptRefclk : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(hsw_gpu)); }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 sbi(u32 dest, u32 reg) { return gpu().sideband().sbi(dest, reg); }
    size_t sbi_messages() { return gpu().sideband().messages().size(); }

    void run_lpt(std::function<void(vyra_device*)> body)
    {
        device_setup s;
        s.pch = PCH_LYNXPOINT;
        run_with_crtcs(
            [&](vyra_device* dev) {
                dev->pch_id = 0x8c00;  // LPT-H
                body(dev);
            },
            s, DRM_DBG_CAT_KMS);
    }
};

// The synthesiser's registers as the hardware holds them give the pixel
// clock back; a gated or disabled synthesiser reads 0, a gated one
// without a sideband access.
TEST_F(LptRefclk, PixelClockReadBackFromTheSynthesiser)
{
    struct readout_case {
        u32 gate, ctl6, phase6, auxdiv6;
        int khz;
    };
    const readout_case cases[] = {
        {1, 0, 23u << 1, 0, 108000},
        {1, 0, 65u << 1 | 32u << 8, 1u << 4, 20000},
        {1, 1, 23u << 1, 0, 0},
        {0, 0, 23u << 1, 0, 0},
    };
    run_lpt([&](vyra_device* dev) {
        for (const readout_case& c : cases) {
            gpu().regs().set(pixclk_gate, c.gate);
            gpu().sideband().set_sbi(iclk, sscctl6, c.ctl6);
            gpu().sideband().set_sbi(iclk, sscdivintphase6, c.phase6);
            gpu().sideband().set_sbi(iclk, sscauxdiv6, c.auxdiv6);
            size_t before = sbi_messages();
            EXPECT_EQ(lpt_pixel_clock_khz(dev), c.khz) << c.phase6;
            if (!c.gate)
                EXPECT_EQ(sbi_messages(), before) << "gated: no sideband access";
        }
        lpt_pixel_clock_stop(dev);
        EXPECT_EQ(gpu().regs().get(pixclk_gate), 0u);
        EXPECT_EQ(sbi(iclk, sscctl6) & 1u, 1u);
    });
}

struct lpt_setup_case {
    const char* name;
    bool add_analog;  // an analog (FDI) output is added before this case
    u32 wrpll1;       // WRPLL 1's control word
    u32 ssc_users;    // pch_ssc_use after the set-up
    bool untouched;   // no sideband access at all
    bool clkout_on;
};

// In order, on one device: without an analog output CLKOUT_DP goes off;
// WRPLL 1 enabled on the PCH spread clock (reference select 1) keeps the
// clock output as it is; once an analog output exists CLKOUT_DP comes up
// with spread and the FDI mPHY.
const lpt_setup_case lpt_setup_cases[] = {
    {"NoAnalogOutput", false, 0, 0, false, false},
    {"WrpllOnPchSsc", true, 0x90000000u, 1, true, false},
    {"AnalogOutput", false, 0, 0, false, true},
};

TEST_F(LptRefclk, ClockOutputFollowsItsUsers)
{
    run_lpt([&](vyra_device* dev) {
        for (const lpt_setup_case& c : lpt_setup_cases) {
            SCOPED_TRACE(c.name);
            if (c.add_analog)
                (void)test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_E);
            gpu().regs().set(wrpll_ctl1, c.wrpll1);
            gpu().regs().set(spll_ctl, 0);
            gpu().sideband().set_sbi(iclk, sscctl, 1);  // off, as at power-on
            gpu().sideband().set_sbi(iclk, dbuff0, 0);
            size_t before = sbi_messages();
            intel_pch_reference_clock_setup(dev);
            EXPECT_EQ(dev->pch_ssc_use, c.ssc_users);
            if (c.untouched) {
                EXPECT_EQ(sbi_messages(), before);
                continue;
            }
            EXPECT_EQ((sbi(iclk, sscctl) & 1u) == 0, c.clkout_on) << "spread unit on";
            EXPECT_EQ((sbi(iclk, dbuff0) & 1u) != 0, c.clkout_on) << "CLKOUT_DP buffer";
            if (c.clkout_on) {
                EXPECT_EQ(sbi(iclk, sscctl) & 0x8u, 0u) << "back from the alternate path";
                EXPECT_EQ(sbi(iclk, sscdivintphase) & 0xffffu, 0x25u) << "no bend";
                EXPECT_EQ(sbi(mphy, 0x8008) >> 24, 0x12u);
                EXPECT_EQ(sbi(mphy, 0x21ec) >> 28, 4u);
                EXPECT_EQ(sbi(mphy, 0x2198) >> 16 & 0xffu, 0x1cu);
            }
        }
    });
    EXPECT_FALSE(board_has("*ERROR*")) << board();
}

// The pipe check of the DDI family refuses an analog mode whose pixel
// clock is below what iCLKIP can make.
TEST_F(LptRefclk, CheckRefusesAClockIclkipCannotMake)
{
    run_lpt([&](vyra_device* dev) {
        check_device_setup(dev);
        test_output out = test_output_new(dev, INTEL_OUTPUT_ANALOG, PORT_E);
        out.encoder->compute = [](crtc_state* cs, drm_kms_connector_state*) {
            cs->has_pch_encoder = true;
            return 0;
        };
        drm_kms_mode slow = mode_1080p();
        slow.clock = 10000;
        int ret = check_update(dev, [&](display_atomic_state* state) {
            return request_pipe(state, crtc_of(dev, 0), out.connector, slow);
        });
        EXPECT_EQ(ret, -EINVAL);
        EXPECT_TRUE(board_has("iCLKIP cannot make a 10000 kHz pixel clock")) << board();
        test_outputs_unroute(dev);
    });
}

// IBX and CPT: the reference control register ends at the value the
// outputs need, written in steps; a second set-up writes nothing.
struct dref_case {
    const char* name;
    u16 gpu, isa_bridge;
    intel_pch pch;
    int panel_type;  // -1: no panel
    int panel_port;
    bool vbt_ck505;
    u32 dpll_a;      // PCH PLL A's control word
    u32 want;
};

// Ibex Peak without the CK505 chip never spreads, whatever the VBT says
// of the panel; Cougar Point spreads the panel and down-spreads the CPU
// output for an eDP panel on port A. Without a panel the CPU output and,
// unless a PCH PLL runs on it, the spread source go off.
const dref_case dref_cases[] = {
    {"IbxWithoutCk505", 0x0046, 0x3b00, PCH_IBEXPEAK, INTEL_OUTPUT_LVDS, PORT_B, false, 0, 0x0400u | 0x1000u},
    {"IbxWithCk505", 0x0046, 0x3b00, PCH_IBEXPEAK, INTEL_OUTPUT_LVDS, PORT_B, true, 0, 0x0200u | 0x1000u | 0x2u},
    {"CptEdpOnPortA", 0x0126, 0x1c00, PCH_COUGARPOINT, INTEL_OUTPUT_EDP, PORT_A, false, 0,
     0x0400u | 0x1000u | 0x2u | 0x4000u},
    {"CptNoPanel", 0x0126, 0x1c00, PCH_COUGARPOINT, -1, 0, false, 0, 0x0400u},
    {"CptNoPanelSscPll", 0x0126, 0x1c00, PCH_COUGARPOINT, -1, 0, false, 0x80000000u | 0x6000u,
     0x0400u | 0x1000u | 0x2u},
};

class PchDref : public DisplayTest, public ::testing::WithParamInterface<dref_case> {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c = vyra_test::pc_with(vyra_test::gpu_of(GetParam().gpu));
        c.pci.push_back(sim::make_isa_bridge(GetParam().isa_bridge));
        return c;
    }
};

TEST_P(PchDref, ReferenceControlEndsAtWhatTheOutputsNeed)
{
    const dref_case& c = GetParam();
    sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(machine());
    device_setup s;
    s.pch = c.pch;
    run_with_crtcs(
        [&](vyra_device* dev) {
            if (c.panel_type >= 0)
                (void)test_output_new(dev, c.panel_type, c.panel_port);
            dev->vbt.lvds_use_ssc = 1;
            dev->vbt.display_clock_mode = c.vbt_ck505;
            dev->params.panel_use_ssc = -1;
            dev->dpll.num_shared_dpll = 2;
            gpu.regs().set(pch_dpll_a, c.dpll_a);
            intel_pch_reference_clock_setup(dev);
            EXPECT_EQ(gpu.regs().get(pch_dref_control), c.want);

            gpu.regs().record_trace(true, true);
            intel_pch_reference_clock_setup(dev);
            for (const sim::gpu::reg_access& a : gpu.regs().trace())
                EXPECT_NE(a.offset, pch_dref_control) << "an unchanged register is not written";
            gpu.regs().record_trace(false);
        },
        s, DRM_DBG_CAT_KMS);
}

INSTANTIATE_TEST_SUITE_P(Pch, PchDref, ::testing::ValuesIn(dref_cases),
                         [](const ::testing::TestParamInfo<dref_case>& info) { return std::string(info.param.name); });

}  // namespace
