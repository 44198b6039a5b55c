// CD clock readout: the fixed clocks and configuration-word decodes of the
// old chipsets, the HPLL VCO and its dividers, DPLL 0 and the DE PLL as
// display version 9 and later read them, and the raw clock of each PCH
// generation.
#include "cdclk_support.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"

#include "host/pci.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vmod;
using namespace display_test;
using namespace cdclk_test;

namespace {

constexpr u32 gcfgc = 0xf0;
constexpr u32 i85x_hpllcc = 0xc0;
constexpr u32 hpllvco_desktop = 0x10c38;
constexpr u32 hpllvco_mobile_dword = 0x10c0c;  // the code is the byte at 0x10c0f
constexpr u32 clkcfg = 0x10c00;
constexpr u32 pch_rawclk_freq = 0xc6204;
constexpr u32 south_fuse_strap = 0xc2014;

// A read-out only writes what its platform knows: everything else keeps
// these values.
constexpr cdclk_config readout_sentinel = {1, 2, 3, 4, 5};

class CdclkReadout : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return gpu_of_machine(machine()); }
};

// The Kaby Lake machine with the memory controller's function 3 beside the
// host bridge, whose word at 0xc0 the I85X readout decodes.
class OldChipsetReadout : public CdclkReadout {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg = vyra_test::pc_with(vyra_test::gpu_of(kbl_gpu));
        memory_controller_ = std::make_shared<sim::pci_function>(0, 0, 3);
        memory_controller_->set_ids(0x8086, 0x3584);
        memory_controller_->set_config(i85x_hpllcc, 2, 0);
        cfg.pci.push_back(memory_controller_);
        return cfg;
    }
    std::shared_ptr<sim::pci_function> memory_controller_;
};

}  // namespace

// The chipsets whose clock is fixed or follows the graphics configuration
// word (or I85X's memory controller word) alone.
TEST_F(OldChipsetReadout, FixedClocksAndConfigurationWordsDecodeAsTheChipsetDocumentsThem)
{
    struct old_case {
        const device_info_record* info;
        u16 word;  // the configuration word (I85X: its memory controller's)
        u8 revision;
        u32 cdclk;
    };
    const old_case cases[] = {
        {&i830_info, 0, 0, 133333},      {&i845g_info, 0, 0, 200000},       {&i865g_info, 0, 0, 266667},
        {&vyrag_info, 0, 0, 333333},     {&i945g_info, 0, 0, 400000},       {&i965g_info, 0, 0, 400000},
        {&ironlake_d_info, 0, 0, 450000}, {&sandybridge_d_gt2_info, 0, 0, 400000},
        {&ivybridge_d_gt2_info, 0, 0, 400000},
        // Bit 7: low frequency; else the display clock select.
        {&vyragm_info, 0x80, 0, 133333}, {&vyragm_info, 0x40, 0, 333333},  {&vyragm_info, 0x30, 0, 190000},
        {&i945gm_info, 0xc0, 0, 133333}, {&i945gm_info, 0x40, 0, 320000},  {&i945gm_info, 0x00, 0, 200000},
        {&pineview_m_info, 0x00, 0, 266667}, {&pineview_m_info, 0x10, 0, 333333},
        {&pineview_m_info, 0x20, 0, 444444}, {&pineview_m_info, 0x50, 0, 200000},
        {&pineview_m_info, 0x60, 0, 133333}, {&pineview_m_info, 0x70, 0, 166667},
        {&pineview_m_info, 0x30, 0, 133333},  // no such clock: an error and the slowest
        // I85X: revision 1 parts run at 133 MHz whatever the word says.
        {&i85x_info, 0, 1, 133333},      {&i85x_info, 0, 0, 200000},        {&i85x_info, 1, 0, 200000},
        {&i85x_info, 2, 0, 133333},      {&i85x_info, 3, 0, 266667},        {&i85x_info, 4, 0, 200000},
        {&i85x_info, 5, 0, 266667},      {&i85x_info, 6, 0, 266667},        {&i85x_info, 7, 0, 250000},
    };
    run_display([&] {
        for (const old_case& c : cases) {
            SCOPED_TRACE(std::string(platform_names[c.info->platform]) + " word " + std::to_string(c.word));
            vyra_device* dev = new_display_device({c.info});
            ASSERT_NE(dev, nullptr);
            intel_cdclk_select_hooks(dev);
            gpu().set_config(gcfgc, 2, c.word);
            memory_controller_->set_config(i85x_hpllcc, 2, c.word);
            u8 revision = dev->pdev->revision;
            dev->pdev->revision = c.revision;

            cdclk_config out = readout_sentinel;
            dev->display.read_cdclk(dev, &out);
            EXPECT_EQ(out.cdclk, c.cdclk);
            EXPECT_TRUE(out.vco == readout_sentinel.vco && out.ref == readout_sentinel.ref &&
                        out.bypass == readout_sentinel.bypass && out.voltage_level == readout_sentinel.voltage_level)
                << "only the clock is written";

            dev->pdev->revision = revision;
            release_display_device();
        }
    });
    EXPECT_EQ(count_of(board(), "[drm] *ERROR* Unknown pnv display core clock 0x0030"), 1u) << board();
}

namespace {

// A chipset that derives its clock from the HPLL VCO, on a machine of its
// own (the VCO code is a register).
struct hpll_case {
    u8 vco_code;
    u16 word;
    u32 cdclk;
    u32 vco;
    const char* error;  // the start of the error line, or null
};

struct hpll_chipset {
    const char* name;
    u16 device;
    bool mobile;  // the code sits at 0x10c0f
    std::vector<hpll_case> cases;
};

const hpll_chipset hpll_chipsets[] = {
    {"G33", 0x29c2, false,
     {
         {0, 0x00, 266667, 3200000, nullptr},  // 3.2 GHz / 12
         {0, 0x50, 200000, 3200000, nullptr},  // / 16
         {3, 0x20, 400000, 4800000, nullptr},  // 4.8 GHz / 12
         {0, 0x60, 190476, 3200000, "Unable to determine CDCLK. HPLL VCO=3200000 kHz, CFGC=0x00000060"},
         {5, 0x00, 190476, 0, "Bad HPLL VCO (HPLLVCO=0x05)"},
     }},
    {"G45", 0x2e02, false,
     {
         {2, 0x10, 333333, 5333333, nullptr},  // 5.33 GHz / 16
         {4, 0x00, 190476, 0, "Bad HPLL VCO (HPLLVCO=0x04)"},
     }},
    {"GM45", 0x2a42, true,
     {
         {0, 0x1000, 320000, 3200000, nullptr},
         {0, 0x0000, 228571, 3200000, nullptr},
         {2, 0x1000, 333333, 5333333, nullptr},
         {4, 0x0000, 222222, 2666667, nullptr},
         {3, 0x1000, 222222, 6400000, "Unable to determine CDCLK. HPLL VCO=6400000, CFGC=0x1000"},
     }},
    {"I965GM", 0x2a02, true,
     {
         {1, 0x0200, 333333, 4000000, nullptr},  // 4 GHz / 12
         {2, 0x0300, 380952, 5333333, nullptr},  // / 14
         {1, 0x0400, 200000, 4000000, "Unable to determine CDCLK. HPLL VCO=4000000 kHz, CFGC=0x0400"},
         {3, 0x0100, 200000, 6400000, "Unable to determine CDCLK. HPLL VCO=6400000 kHz, CFGC=0x0100"},
     }},
};

class HpllReadout : public CdclkReadout, public testing::WithParamInterface<hpll_chipset> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(GetParam().device)); }
};

}  // namespace

TEST_P(HpllReadout, TheClockIsTheVcoOverTheDividerTheConfigurationWordSelects)
{
    const hpll_chipset& chip = GetParam();
    run_display([&] {
        vyra_device* dev = new_display_device();
        ASSERT_NE(dev, nullptr);
        intel_cdclk_select_hooks(dev);
        with_intel_rpm(&dev->runtime_pm)
        {
            for (const hpll_case& c : chip.cases) {
                SCOPED_TRACE("code " + std::to_string(c.vco_code) + " word " + std::to_string(c.word));
                if (chip.mobile)
                    hold_register(gpu(), hpllvco_mobile_dword, u32{c.vco_code} << 24);
                else
                    hold_register(gpu(), hpllvco_desktop, c.vco_code);
                gpu().set_config(gcfgc, 2, c.word);
                size_t from = board().size();
                cdclk_config out = readout_sentinel;
                dev->display.read_cdclk(dev, &out);
                EXPECT_EQ(out.cdclk, c.cdclk);
                EXPECT_EQ(out.vco, c.vco);
                EXPECT_EQ(out.ref, readout_sentinel.ref);
                std::string said = board().substr(from);
                if (c.error)
                    EXPECT_TRUE(contains(said, std::string("[drm] *ERROR* ") + c.error)) << said;
                else
                    EXPECT_FALSE(contains(said, "ERROR")) << said;
            }
        }
        release_display_device();
    });
}

INSTANTIATE_TEST_SUITE_P(Chipsets, HpllReadout, testing::ValuesIn(hpll_chipsets),
                         [](const testing::TestParamInfo<hpll_chipset>& info) { return info.param.name; });

namespace {

class KblReadout : public CdclkReadout {};

class TglReadout : public CdclkReadout {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

// The PLL enabled a moment ago: enabled, not yet locked.
void restart_pll(vyra_device* dev, u32 offset, u32 enable_value)
{
    intel_de_write(dev, vyra_reg(offset), 0);
    udelay_us(50);
    intel_de_write(dev, vyra_reg(offset), enable_value);
}

}  // namespace

// Display version 9 takes the VCO from DPLL 0's link rate and the clock
// from the select; a DPLL 0 that is not locked or not set up for the CD
// clock reads as no VCO, and the clock as the 24 MHz bypass.
TEST_F(KblReadout, Dpll0DecidesTheVcoAndTheSelectTheClock)
{
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        intel_cdclk_select_hooks(dev);
        auto read = [&] {
            cdclk_config out{};
            dev->display.read_cdclk(dev, &out);
            return out;
        };
        auto set_ctrl1 = [&](u32 low6) { gpu().regs().set(dpll_ctrl1, (gpu().regs().get(dpll_ctrl1) & ~0x3fu) | low6); };

        gpu().regs().set(cdclk_ctl, 1u << 26 | 1078);
        set_ctrl1(0x9);  // override, rate code 4: 8.64 GHz
        cdclk_config c = read();
        EXPECT_EQ(c.vco, 8640000u);
        EXPECT_EQ(c.cdclk, 540000u);
        EXPECT_EQ(c.ref, 24000u);
        EXPECT_EQ(c.bypass, 24000u);
        EXPECT_EQ(c.voltage_level, 2);

        struct bad_case {
            const char* name;
            u32 ctrl1;
            const char* warning;
        };
        const bad_case bad[] = {
            {"HDMI mode", 0x25, "drm_WARN_ON((val & ((1 << ((0) * 6 + 5))"},
            {"no override", 0x4, "drm_WARN_ON((val & ((1 << ((0) * 6 + 5))"},
            {"rate code 6", 0xd, "Missing case (val & (7 << ((0) * 6 + 1)) == 12)"},
        };
        for (const bad_case& b : bad) {
            SCOPED_TRACE(b.name);
            set_ctrl1(b.ctrl1);
            size_t from = board().size();
            c = read();
            EXPECT_EQ(c.vco, 0u);
            EXPECT_EQ(c.cdclk, 24000u);
            EXPECT_EQ(c.voltage_level, 0);
            EXPECT_TRUE(contains(board().substr(from), b.warning)) << board().substr(from);
        }

        set_ctrl1(0x5);
        restart_pll(dev, dpll0_enable, pll_enable);
        size_t from = board().size();
        c = read();
        EXPECT_EQ(c.vco, 0u) << "not locked yet";
        EXPECT_EQ(c.cdclk, 24000u);
        EXPECT_TRUE(contains(board().substr(from), "drm_WARN_ON((val & (1 << 30)) == 0)")) << board().substr(from);
    });
}

// A DE PLL that is enabled but not locked counts as off: the clock is the
// bypass, half the reference from display version 12.
TEST_F(TglReadout, AnUnlockedDePllReadsAsTheBypassClock)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_cdclk_select_hooks(dev);
        gpu().regs().set(cdclk_ctl, 2u << 22 | 651);
        gpu().regs().set(de_pll_enable, pll_enable | pll_lock | 34);
        intel_cdclk_read_hw(dev);
        const cdclk_config& hw = dev->cdclk.hw;
        EXPECT_EQ(hw.ref, 38400u);
        EXPECT_EQ(hw.vco, 1305600u);
        EXPECT_EQ(hw.cdclk, 326400u) << "the VCO over 4";
        EXPECT_EQ(hw.bypass, 19200u);
        EXPECT_EQ(hw.voltage_level, 1);

        restart_pll(dev, de_pll_enable, pll_enable | 34);
        intel_cdclk_read_hw(dev);
        EXPECT_EQ(hw.vco, 0u);
        EXPECT_EQ(hw.cdclk, 19200u);
        EXPECT_EQ(hw.voltage_level, 0);
    });
}

// The raw clock by PCH generation: the discrete and Cannon Point and later
// PCHs are told their divider, the older ones report it; a zero reading
// warns once.
TEST_F(KblReadout, TheRawClockFollowsThePchGeneration)
{
    warnings_expected = true;
    struct rawclk_case {
        const char* name;
        intel_pch pch;
        u32 strap;    // south fuse strap
        u32 reg;      // the raw clock register before
        u32 khz;
        u32 written;  // what the register holds after
    };
    const rawclk_case cases[] = {
        {"discrete", PCH_DG1, 0, 0, 38400, 0x10251000},
        {"Cannon Point strapped to 24 MHz", PCH_CANNONLAKE, 1u << 8, 0, 24000, 0x00180000},
        {"Cannon Point at 19.2 MHz", PCH_CANNONLAKE, 0, 0, 19200, 0x10130000},
        {"Ice Point at 19.2 MHz", PCH_ICELAKE, 0, 0, 19200, 0x10130800},
        {"Sunrise Point reports 24 MHz", PCH_SUNRISEPOINT, 0, 0xffff0018, 24000, 0xffff0018},
        {"Ibex Peak reports 125 MHz", PCH_IBEXPEAK, 0, 125, 125000, 125},
    };
    run_with_crtcs(
        [&](vyra_device* dev) {
            for (const rawclk_case& c : cases) {
                SCOPED_TRACE(c.name);
                dev->pch_type = c.pch;
                hold_register(gpu(), south_fuse_strap, c.strap);
                hold_register(gpu(), pch_rawclk_freq, c.reg, ~0u);
                EXPECT_EQ(intel_read_rawclk(dev), c.khz);
                EXPECT_EQ(gpu().regs().get(pch_rawclk_freq), c.written);
            }
            EXPECT_FALSE(board_has("raw clock reads 0")) << board();

            dev->pch_type = PCH_LYNXPOINT;
            hold_register(gpu(), pch_rawclk_freq, 0, ~0u);
            EXPECT_EQ(intel_read_rawclk(dev), 0u);
            EXPECT_EQ(intel_read_rawclk(dev), 0u);
            EXPECT_EQ(count_of(board(), "raw clock reads 0 kHz"), 1u) << board();
        },
        {});
}

// Display version 2 has no raw clock to read, and that is no fault.
TEST_F(OldChipsetReadout, DisplayVersion2HasNoRawClock)
{
    run_display([&] {
        vyra_device* dev = new_display_device({&i830_info});
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(intel_read_rawclk(dev), 0u);
        release_display_device();
    });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

// Without a PCH the raw clock is the front-side bus's, from the memory
// controller's clock configuration.
namespace {

class G45Readout : public CdclkReadout {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x2e02)); }
};

class Gm45Readout : public CdclkReadout {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x2a42)); }
};

}  // namespace

TEST_F(G45Readout, TheDesktopFrontSideBusTable)
{
    const u32 khz[8] = {266667, 133333, 200000, 166667, 333333, 100000, 400000, 133333};
    run_display([&] {
        vyra_device* dev = new_display_device();
        ASSERT_NE(dev, nullptr);
        with_intel_rpm(&dev->runtime_pm) for (u32 fsb = 0; fsb < 8; fsb++)
        {
            hold_register(gpu(), clkcfg, 0xf0 | fsb);
            EXPECT_EQ(intel_read_rawclk(dev), khz[fsb]) << fsb;
        }
        release_display_device();
    });
}

TEST_F(Gm45Readout, TheMobileFrontSideBusTableHasTwoHoles)
{
    warnings_expected = true;
    const u32 khz[8] = {100000, 133333, 200000, 166667, 133333, 133333, 266667, 333333};
    run_display([&] {
        vyra_device* dev = new_display_device();
        ASSERT_NE(dev, nullptr);
        with_intel_rpm(&dev->runtime_pm) for (u32 fsb = 0; fsb < 8; fsb++)
        {
            hold_register(gpu(), clkcfg, fsb);
            EXPECT_EQ(intel_read_rawclk(dev), khz[fsb]) << fsb;
        }
        release_display_device();
    });
    EXPECT_TRUE(board_has("Missing case (clkcfg == 4)")) << board();
    EXPECT_TRUE(board_has("Missing case (clkcfg == 5)")) << board();
}
