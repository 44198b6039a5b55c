// CD clock programming on the simulated GPUs: the firmware's clock kept or
// sanitised at initialisation (KABYLAKE, TIGERLAKE), the power controller's
// handshake around every change and its refusal, DPLL 0 moved to a new VCO,
// the DE PLL crawl of ALDERLAKE_P, BROADWELL's LC PLL select through FCLK,
// the bypass clock at shut-down and the read-back check of a change.
#include "cdclk_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/intel_step.h"

#include "gpu/display_clocks.h"
#include "gpu/sideband.h"

#include <drm/drm_encoder.h>
#include <drm/drm_print.h>
#include <vantu/mutex.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace vmod;
using namespace display_test;
using namespace cdclk_test;

namespace {

constexpr u32 pcode_mailbox = 0x138124;
constexpr u32 kbl_ctl_337500 = 2u << 26 | 673;  // select 2, (337500 - 1000) / 500
constexpr u32 tgl_no_pipe = 7u << 19;
constexpr u32 lcpll_ctl = 0x130040;
constexpr u32 bdw_cdclk_freq = 0x46200;

bool cdclk_equal(const cdclk_config& a, const cdclk_config& b)
{
    return a.cdclk == b.cdclk && a.vco == b.vco && a.ref == b.ref && a.bypass == b.bypass &&
           a.voltage_level == b.voltage_level;
}

std::string cdclk_text(const cdclk_config& c)
{
    return std::to_string(c.cdclk) + "/" + std::to_string(c.vco) + "/" + std::to_string(c.ref) + "/" +
           std::to_string(c.bypass) + "/" + std::to_string(c.voltage_level);
}

// Where in the trace the driver first wrote the register with the value
// matching (value & mask) == want; the trace's size when it never did.
size_t first_write(sim::gpu::intel_gpu& gpu, u32 offset, u32 mask, u32 want)
{
    const auto& trace = gpu.regs().trace();
    for (size_t i = 0; i < trace.size(); i++)
        if (trace[i].write && trace[i].offset == offset && (trace[i].value & mask) == want)
            return i;
    return trace.size();
}

class CdclkOnGpu : public DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return gpu_of_machine(machine()); }
    u64 sim_cdclk() { return gpu().clocks()->cdclk_khz(); }

    // body with a device on the machine's GPU, its CD clock brought up and
    // the register writes traced from then on.
    void with_cdclk(std::function<void(vyra_device*)> body, u8 display_step = 0)
    {
        run_with_crtcs(
            [&](vyra_device* dev) {
                dev->__runtime.step.display_step = display_step;
                cdclk_bring_up(dev);
                gpu().regs().record_trace(true, true);
                body(dev);
            },
            {}, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
    }
};

// A Kaby Lake whose firmware set the display up (its scratch register says
// so); the CD clock control register is the test's to set.
class KblCdclk : public CdclkOnGpu {
protected:
    sim::machine_config config() override
    {
        return vyra_test::pc_with(vyra_test::gpu_of(kbl_gpu, {{swf_cdclk_init, 0x1}}));
    }
};

class TglCdclk : public CdclkOnGpu {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

class AdlpCdclk : public CdclkOnGpu {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x46a6), 0x4621); }
};

class VlvCdclk : public CdclkOnGpu {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x0f31)); }
};

class BdwCdclk : public CdclkOnGpu {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x1616)); }
};

}  // namespace

// The firmware left CD clock control 0: the driver sanitises to 337.5 MHz
// on DPLL 0 at 8.1 GHz, asking the power controller first and telling it
// the voltage level after, and reads back what it asked for.
TEST_F(KblCdclk, BootWithAZeroControlRegisterSanitisesTo337500OnAFreshDpll0)
{
    with_cdclk([&](vyra_device* dev) {
        gpu().regs().set(cdclk_ctl, 0);
        pcode_log pcode;
        record_pcode(gpu(), mbox_cdclk, &pcode);

        intel_cdclk_init_hw(dev);

        EXPECT_TRUE(board_has("Sanitizing cdclk programmed by pre-os")) << board();
        EXPECT_EQ(pcode.data, (std::vector<u32>{3, 0})) << "the change request, then voltage level 0";
        size_t prepare = first_write(gpu(), pcode_mailbox, 0xff, mbox_cdclk);
        size_t dpll0_off = first_write(gpu(), dpll0_enable, pll_enable, 0);
        size_t dpll0_on = first_write(gpu(), dpll0_enable, pll_enable, pll_enable);
        EXPECT_LT(prepare, dpll0_off) << "the power controller agrees before DPLL 0 goes off";
        EXPECT_LT(dpll0_off, dpll0_on);
        EXPECT_EQ(gpu().regs().get(dpll_ctrl1) & 0x3f, 0x5u) << "DPLL 0 overridden at the 8.1 GHz rate code";
        EXPECT_EQ(gpu().regs().get(dpll0_enable) & (pll_enable | pll_lock), pll_enable | pll_lock);
        EXPECT_EQ(gpu().regs().get(cdclk_ctl), kbl_ctl_337500);
        EXPECT_EQ(sim_cdclk(), 337500u);

        const cdclk_config want = {337500, 8100000, 24000, 24000, 0};
        EXPECT_TRUE(cdclk_equal(dev->cdclk.hw, want)) << cdclk_text(dev->cdclk.hw);
        EXPECT_EQ(dev->cdclk.preferred_dpll0_vco, 8100000u);
        EXPECT_EQ(dev->max_cdclk_khz, 675000u) << "no fuse limit at 8.1 GHz";
    });
}

// What the firmware left is kept when it is what the driver would program;
// anything else is replaced by the lowest frequency.
TEST_F(KblCdclk, InitialisationKeepsOnlyAConsistentFirmwareSetting)
{
    struct init_case {
        const char* name;
        u32 ctl;
        bool sanitised;
    };
    const init_case cases[] = {
        {"337.5 MHz as the firmware left it", kbl_ctl_337500, false},
        {"540 MHz with its own select", 1u << 26 | 1078, false},
        {"the frequency field off by one", 2u << 26 | 672, true},
        {"a stray bit beside the frequency", kbl_ctl_337500 | 1u << 19, true},
    };
    with_cdclk([&](vyra_device* dev) {
        for (const init_case& c : cases) {
            SCOPED_TRACE(c.name);
            gpu().regs().set(cdclk_ctl, c.ctl);
            size_t from = gpu().regs().trace().size();
            size_t board_from = board().size();
            intel_cdclk_init_hw(dev);
            bool sanitised = contains(board().substr(board_from), "Sanitizing cdclk");
            EXPECT_EQ(sanitised, c.sanitised);
            EXPECT_EQ(writes_of(gpu(), cdclk_ctl, from).empty(), !c.sanitised);
            EXPECT_EQ(gpu().regs().get(cdclk_ctl), c.sanitised ? kbl_ctl_337500 : c.ctl);
            EXPECT_EQ(dev->cdclk.hw.cdclk, sim_cdclk());
        }
    });
}

// Tiger Lake's firmware clock does not match the table (its VCO is wrong
// for the frequency): the DE PLL goes off and comes back at the lowest
// row's ratio, with no pipe pacing the change.
TEST_F(TglCdclk, InitialisationProgramsTheLowestTableRow)
{
    with_cdclk([&](vyra_device* dev) {
        // 326.4 MHz from a 652.8 MHz VCO; the table has it from 1305.6.
        gpu().regs().set(de_pll_enable, pll_enable | pll_lock | 17);
        gpu().regs().set(cdclk_ctl, (326400 - 1000) / 500);
        pcode_log pcode;
        record_pcode(gpu(), mbox_cdclk, &pcode);

        intel_cdclk_init_hw(dev);

        EXPECT_TRUE(board_has("Sanitizing cdclk programmed by pre-os")) << board();
        EXPECT_EQ(pcode.data, (std::vector<u32>{3, 0}));
        auto pll = writes_of(gpu(), de_pll_enable);
        ASSERT_EQ(pll.size(), 3u);
        EXPECT_EQ(pll[0] & pll_enable, 0u) << "off first";
        EXPECT_EQ(pll[1], 9u) << "the ratio of 345.6 MHz over 38.4";
        EXPECT_EQ(pll[2], pll_enable | 9);
        EXPECT_EQ(writes_of(gpu(), cdclk_ctl), (std::vector<u32>{tgl_no_pipe | 344}));
        EXPECT_EQ(sim_cdclk(), 172800u);
        const cdclk_config want = {172800, 345600, 38400, 19200, 0};
        EXPECT_TRUE(cdclk_equal(dev->cdclk.hw, want)) << cdclk_text(dev->cdclk.hw);
    });
}

TEST_F(TglCdclk, InitialisationKeepsAFirmwareSettingTheTableHas)
{
    struct init_case {
        const char* name;
        u32 pll;  // DE PLL enable register
        u32 ctl;
        bool sanitised;
    };
    const init_case cases[] = {
        {"326.4 MHz from 1305.6 divided by 4", pll_enable | pll_lock | 34, 2u << 22 | 651, false},
        {"652.8 MHz, a pipe named", pll_enable | pll_lock | 34, 1u << 20 | 1304, false},
        {"the PLL off", 0, 0, true},
        {"the divider not the table's", pll_enable | pll_lock | 34, 1u << 22 | 1304, true},
    };
    with_cdclk([&](vyra_device* dev) {
        for (const init_case& c : cases) {
            SCOPED_TRACE(c.name);
            gpu().regs().set(de_pll_enable, c.pll);
            gpu().regs().set(cdclk_ctl, c.ctl);
            size_t from = gpu().regs().trace().size();
            size_t board_from = board().size();
            intel_cdclk_init_hw(dev);
            EXPECT_EQ(contains(board().substr(board_from), "Sanitizing cdclk"), c.sanitised);
            EXPECT_EQ(writes_of(gpu(), de_pll_enable, from).empty(), !c.sanitised);
            EXPECT_EQ(dev->cdclk.hw.cdclk, sim_cdclk());
        }
    });
}

// At shut-down the clock drops to the bypass, half the 38.4 MHz reference.
TEST_F(TglCdclk, ShutDownLeavesTheBypassClockWithThePllOff)
{
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_init_hw(dev);
        size_t from = gpu().regs().trace().size();
        intel_cdclk_uninit_hw(dev);
        EXPECT_EQ(writes_of(gpu(), de_pll_enable, from).back() & pll_enable, 0u);
        EXPECT_EQ(writes_of(gpu(), cdclk_ctl, from), (std::vector<u32>{tgl_no_pipe | (19200 - 1000 + 250) / 500}));
        const cdclk_config want = {19200, 0, 38400, 19200, 0};
        EXPECT_TRUE(cdclk_equal(dev->cdclk.hw, want)) << cdclk_text(dev->cdclk.hw);
        EXPECT_EQ(sim_cdclk(), 19200u);
    });
}

// A change paced by a pipe names it in CD clock control and waits for that
// pipe's CRTC (here its vblank is off, which the wait reports); without a
// pipe the field says none and nothing waits.
TEST_F(TglCdclk, ADividerChangeNamesItsPipeAndWaitsOnIt)
{
    warnings_expected = true;
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_init_hw(dev);
        // 326.4 MHz and 652.8 MHz share their VCO: only the divider moves.
        cdclk_config c = dev->cdclk.hw;
        c.cdclk = 326400;
        c.vco = 1305600;
        size_t from = gpu().regs().trace().size();
        intel_cdclk_program(dev, &c, INVALID_PIPE);
        EXPECT_EQ(writes_of(gpu(), cdclk_ctl, from), (std::vector<u32>{tgl_no_pipe | 2u << 22 | 651}));
        EXPECT_FALSE(board_has("vblank not available")) << board();

        c.cdclk = 652800;
        from = gpu().regs().trace().size();
        intel_cdclk_program(dev, &c, PIPE_B);
        EXPECT_TRUE(writes_of(gpu(), de_pll_enable, from).empty()) << "the PLL keeps running";
        EXPECT_EQ(writes_of(gpu(), cdclk_ctl, from), (std::vector<u32>{1u << 20 | 1304}));
        EXPECT_TRUE(board_has("vblank not available on crtc 1")) << board();
        EXPECT_EQ(sim_cdclk(), 652800u);
        EXPECT_FALSE(board_has("cdclk state doesn't match")) << board();
    });
}

// The power controller refuses the new voltage level after the divider
// already moved: the clock the hardware runs is read back all the same, so
// asking for the clock of before moves the divider back.
TEST_F(TglCdclk, ARefusedVoltageLevelStillReadsBackTheClockThatRuns)
{
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_init_hw(dev);
        cdclk_config high = dev->cdclk.hw;
        high.cdclk = 652800;
        high.vco = 1305600;
        high.voltage_level = 3;
        intel_cdclk_program(dev, &high, INVALID_PIPE);
        ASSERT_EQ(sim_cdclk(), 652800u);

        // Level 1 refused; the change request (3) goes through.
        gpu().script_pcode([](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
            if ((mbox & 0xff) == mbox_cdclk && d0 == 1)
                return sim::gpu::pcode_answer{0x1, d0, 0};
            return std::nullopt;
        });
        cdclk_config low = high;
        low.cdclk = 326400;
        low.voltage_level = 1;
        intel_cdclk_program(dev, &low, INVALID_PIPE);
        EXPECT_TRUE(board_has("[drm] *ERROR* PCode CDCLK freq set failed, (err")) << board();
        EXPECT_EQ(sim_cdclk(), 326400u) << "the divider moved before the level was asked";
        EXPECT_EQ(dev->cdclk.hw.cdclk, 326400u);

        gpu().script_pcode({});
        size_t from = gpu().regs().trace().size();
        intel_cdclk_program(dev, &high, INVALID_PIPE);
        EXPECT_EQ(writes_of(gpu(), cdclk_ctl, from), (std::vector<u32>{tgl_no_pipe | 1304}));
        EXPECT_EQ(sim_cdclk(), 652800u);
    });
}

// A refusal of the change request stops the change before any register
// moves; the hardware state stays what it was.
TEST_F(KblCdclk, ARefusedChangeRequestLeavesEverythingAsItWas)
{
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_init_hw(dev);
        const cdclk_config before = dev->cdclk.hw;
        pcode_log pcode;
        pcode.refuse = 0x1;  // illegal command
        record_pcode(gpu(), mbox_cdclk, &pcode);
        size_t from = gpu().regs().trace().size();

        cdclk_config c = before;
        c.cdclk = 540000;
        c.voltage_level = 2;
        dev->display.set_cdclk(dev, &c, INVALID_PIPE);

        EXPECT_TRUE(board_has("[drm] *ERROR* Failed to inform PCU about cdclk change (")) << board();
        EXPECT_TRUE(writes_of(gpu(), cdclk_ctl, from).empty());
        EXPECT_TRUE(writes_of(gpu(), dpll0_enable, from).empty());
        EXPECT_TRUE(cdclk_equal(dev->cdclk.hw, before));
        EXPECT_EQ(sim_cdclk(), 337500u);
    });
}

// A configuration the hardware does not end up running is reported with
// both sides; the same configuration again writes nothing.
TEST_F(KblCdclk, TheReadBackIsCheckedAndAnUnchangedConfigurationWritesNothing)
{
    warnings_expected = true;
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_init_hw(dev);
        size_t from = gpu().regs().trace().size();
        cdclk_config same = dev->cdclk.hw;
        intel_cdclk_program(dev, &same, INVALID_PIPE);
        EXPECT_EQ(gpu().regs().trace().size(), from) << "not a register touched";

        // Display version 9 reads the level from the frequency: 3 does not
        // come back for 337.5 MHz.
        cdclk_config odd = same;
        odd.voltage_level = 3;
        intel_cdclk_program(dev, &odd, INVALID_PIPE);
        EXPECT_TRUE(board_has("cdclk state doesn't match!")) << board();
        EXPECT_TRUE(board_has("[hw state] 337500 kHz, VCO 8100000 kHz, ref 24000 kHz, bypass 24000 kHz, voltage level 0"))
            << board();
        EXPECT_TRUE(board_has("[sw state] 337500 kHz, VCO 8100000 kHz, ref 24000 kHz, bypass 24000 kHz, voltage level 3"))
            << board();
    });
}

// An eDP panel at 432000 kHz wants DPLL 0 at 8.64 GHz: the check forces a
// modeset of the running pipe, and the change before the plane update
// moves the VCO; nothing is left for after the planes.
TEST_F(KblCdclk, AnEdpLinkOf432000MovesDpll0To8640000WithAFullModeset)
{
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_init_hw(dev);
        intel_cdclk_global_state* current = cdclk_state_from_hw(dev);
        current->active_pipes = 1u << PIPE_A;
        intel_bw_global_state* bw = nullptr;

        in_cdclk_commit(dev, [&](display_atomic_state* state) {
            bw = intel_atomic_bw_state_get(state);
            bw->min_cdclk = 0;
            crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, PIPE_A));
            ASSERT_FALSE(IS_ERR(cs));
            cs->hw.enable = cs->hw.active = true;
            cs->pixel_rate = 300000;
            cs->output_types = 1u << INTEL_OUTPUT_EDP;
            cs->port_clock = 432000;

            ASSERT_EQ(intel_cdclk_atomic_calc(state), 0);
            intel_cdclk_global_state* next = intel_atomic_cdclk_new_state(state);
            EXPECT_TRUE(next->full_modeset);
            EXPECT_TRUE(intel_crtc_needs_modeset(cs)) << "the running pipe goes through a modeset";
            EXPECT_EQ(next->actual.vco, 8640000u);
            EXPECT_EQ(next->actual.cdclk, 308571u);
            EXPECT_TRUE(board_has("Modeset required for cdclk change")) << board();

            size_t from = gpu().regs().trace().size();
            intel_cdclk_pre_plane_update(state);
            EXPECT_EQ(gpu().regs().get(dpll_ctrl1) & 0x3f, 0x9u) << "the 8.64 GHz rate code";
            EXPECT_FALSE(writes_of(gpu(), dpll0_enable, from).empty());
            EXPECT_EQ(sim_cdclk(), 308571u);
            EXPECT_TRUE(cdclk_equal(dev->cdclk.hw, next->actual)) << cdclk_text(dev->cdclk.hw);

            from = gpu().regs().trace().size();
            intel_cdclk_post_plane_update(state);
            EXPECT_EQ(gpu().regs().trace().size(), from) << "a full modeset changes the clock once, before";
        });
        EXPECT_EQ(dev->cdclk.preferred_dpll0_vco, 8640000u);
        EXPECT_EQ(dev->max_cdclk_khz, 617143u) << "the maximum follows the VCO";
        EXPECT_FALSE(board_has("cdclk state doesn't match")) << board();
    });
}

// On ALDERLAKE_P a VCO change that keeps the CD2X ratio needs no modeset:
// the DE PLL crawls to the new ratio and never switches off.
TEST_F(AdlpCdclk, AnEqualCd2xRatioCrawlsWithoutSwitchingThePllOff)
{
    with_cdclk(
        [&](vyra_device* dev) {
            intel_cdclk_init_hw(dev);
            intel_cdclk_update_max(dev);
            cdclk_config c = dev->cdclk.hw;
            c.cdclk = 192000;
            c.vco = 384000;
            intel_cdclk_program(dev, &c, INVALID_PIPE);
            ASSERT_EQ(sim_cdclk(), 192000u);
            intel_cdclk_global_state* current = cdclk_state_from_hw(dev);
            current->active_pipes = 1u << PIPE_A;

            in_cdclk_commit(dev, [&](display_atomic_state* state) {
                intel_atomic_bw_state_get(state)->min_cdclk = 0;
                crtc_state* cs = intel_atomic_crtc_state_get(state, crtc_of(dev, PIPE_A));
                ASSERT_FALSE(IS_ERR(cs));
                cs->hw.enable = cs->hw.active = true;
                cs->pixel_rate = 600000;  // 300 MHz of CD clock at two pixels a clock

                ASSERT_EQ(intel_cdclk_atomic_calc(state), 0);
                intel_cdclk_global_state* next = intel_atomic_cdclk_new_state(state);
                EXPECT_TRUE(board_has("Can change cdclk via crawl")) << board();
                EXPECT_FALSE(next->full_modeset);
                EXPECT_EQ(next->update_pipe, INVALID_PIPE) << "no vblank paces a crawl";
                EXPECT_FALSE(intel_crtc_needs_modeset(cs));

                size_t from = gpu().regs().trace().size();
                intel_cdclk_pre_plane_update(state);
                auto pll = writes_of(gpu(), de_pll_enable, from);
                ASSERT_FALSE(pll.empty());
                bool crawled = false;
                for (u32 v : pll) {
                    EXPECT_NE(v & pll_enable, 0u) << "the PLL stays on";
                    crawled |= (v & de_pll_crawl) != 0;
                }
                EXPECT_TRUE(crawled);
                EXPECT_EQ(pll.back(), pll_enable | 16) << "614.4 MHz over 38.4, the crawl request cleared";
                EXPECT_EQ(sim_cdclk(), 307200u);
            });
            EXPECT_FALSE(board_has("cdclk state doesn't match")) << board();
            EXPECT_FALSE(board_has("timeout")) << board();
        },
        STEP_B0);
}

// BROADWELL moves the LC PLL's select with the CD clock on FCLK, between
// the power controller's announcement and the voltage level.
TEST_F(BdwCdclk, AChangeRunsOnFclkWhileTheLcpllSelectMoves)
{
    with_cdclk([&](vyra_device* dev) {
        intel_cdclk_read_hw(dev);
        ASSERT_EQ(dev->cdclk.hw.cdclk, 450000u) << "the LC PLL's power-on select";
        std::vector<std::pair<u32, u32>> commands;  // mailbox, data
        gpu().script_pcode([&](u32 mbox, u32 d0, u32) -> std::optional<sim::gpu::pcode_answer> {
            commands.push_back({mbox & 0xff, d0});
            return std::nullopt;
        });

        cdclk_config c = dev->cdclk.hw;
        c.cdclk = 675000;
        c.voltage_level = 3;
        intel_cdclk_program(dev, &c, INVALID_PIPE);

        EXPECT_EQ(commands, (std::vector<std::pair<u32, u32>>{{0x18, 0}, {0x17, 3}}));
        auto lcpll = writes_of(gpu(), lcpll_ctl);
        ASSERT_GE(lcpll.size(), 3u);
        EXPECT_NE(lcpll.front() & (1u << 21), 0u) << "onto FCLK first";
        EXPECT_EQ(lcpll.back() & (1u << 21), 0u) << "back on the LC PLL last";
        EXPECT_EQ(gpu().regs().get(lcpll_ctl) >> 26 & 3, 3u);
        EXPECT_EQ(writes_of(gpu(), bdw_cdclk_freq), (std::vector<u32>{674}));
        EXPECT_EQ(sim_cdclk(), 675000u);
        EXPECT_EQ(dev->cdclk.hw.voltage_level, 3);
        EXPECT_FALSE(board_has("ERROR")) << board();

        // Running from FCLK already, the clock is not the driver's to move.
        warnings_expected = true;
        gpu().regs().set(lcpll_ctl, gpu().regs().get(lcpll_ctl) | 1u << 21);
        commands.clear();
        c.cdclk = 337500;
        c.voltage_level = 2;
        dev->display.set_cdclk(dev, &c, INVALID_PIPE);
        EXPECT_TRUE(board_has("trying to change cdclk frequency with cdclk not enabled")) << board();
        EXPECT_TRUE(commands.empty());
    });
}

// VALLEYVIEW at 400 MHz: the power unit's guaranteed level, the clock
// unit's divider of the HPLL VCO (each waited for until the unit shows it),
// the bus unit's ISOC weight; then GMBUS hears the clock in MHz and the CZ
// clock ratio follows.
TEST_F(VlvCdclk, A400MhzClockMovesTheClockUnitsDividerAndTheBusUnitsWeight)
{
    constexpr u32 punit = 0x04, cck = 0x14, bunit = 0x03;
    constexpr u32 dspsspm = 0x36, cck_display_clock = 0x6b, cck_fuse = 0x8, bisoc = 0x11;
    with_cdclk([&](vyra_device* dev) {
        ASSERT_EQ(intel_power_domains_init(dev), 0);
        intel_power_domains_init_hw(dev, false);
        auto& sb = gpu().sideband();
        sb.set_iosf(cck, cck_fuse, 1);                         // HPLL at 1600 MHz
        sb.set_iosf(punit, dspsspm, 2u << 30);                 // the unit already shows level 2
        sb.set_iosf(cck, cck_display_clock, 7u << 8 | 0x0a);   // and divider 7 (from 10)
        sb.set_iosf(bunit, bisoc, 0xff00 | 0x0c);
        dev->cdclk.hpll_vco_khz = 1600000;
        dev->cdclk.czclk_khz = 200000;

        cdclk_config c = dev->cdclk.hw;
        c.cdclk = 400000;
        c.vco = 1600000;
        c.voltage_level = 2;
        intel_cdclk_program(dev, &c, INVALID_PIPE);

        EXPECT_EQ(sb.iosf(punit, dspsspm) >> 14 & 3, 2u) << "level 2 guaranteed";
        EXPECT_EQ(sb.iosf(cck, cck_display_clock) & 0x1f, 7u) << "2 x 1600 / 400 - 1";
        EXPECT_EQ(sb.iosf(bunit, bisoc), 0xff00u | 0x12) << "the 400 MHz weight, the rest kept";
        EXPECT_EQ(dev->cdclk.hw.cdclk, 400000u);
        EXPECT_EQ(dev->cdclk.hw.voltage_level, 2);
        EXPECT_EQ(writes_of(gpu(), 0x186510), (std::vector<u32>{400}));
        EXPECT_EQ(writes_of(gpu(), 0x18650c), (std::vector<u32>{0x4000, 0x78004000}));
        EXPECT_FALSE(board_has("timed out waiting for CDclk change")) << board();
        EXPECT_FALSE(board_has("cdclk state doesn't match")) << board();
    });
}

namespace {

// A DP or eDP port of the older kind as the output set-up makes it, with
// its AUX channel's lock.
digital_port* older_dp_port_with_aux_lock(vyra_device* dev, intel_output_type type, vmod::port port)
{
    digital_port* dig = display_test::older_dp_port(dev, type, port);
    if (!dig)
        return nullptr;
    mutex_setup(&dig->dp.aux.hw_mutex, "hw_mutex", nullptr);
    return dig;
}

// The platform's programming, run after noting which of the locks are held.
struct locks_during_change {
    void (*set_cdclk)(vyra_device*, const cdclk_config*, vmod::pipe);
    std::vector<mutex*> locks;
    std::vector<bool> held;
};
locks_during_change locks_seen;

void set_cdclk_noting_locks(vyra_device* dev, const cdclk_config* config, vmod::pipe p)
{
    for (mutex* m : locks_seen.locks)
        locks_seen.held.push_back(mutex_is_locked(m));
    locks_seen.set_cdclk(dev, config, p);
}

}  // namespace

// The AUX channels of the DP and eDP ports before DDI run from the CD clock
// too: the change holds GMBUS and each of their AUX locks, and frees them.
TEST_F(VlvCdclk, AChangeHoldsGmbusAndTheAuxLockOfEachOlderDpPort)
{
    constexpr u32 punit = 0x04, cck = 0x14;
    constexpr u32 dspsspm = 0x36, cck_display_clock = 0x6b, cck_fuse = 0x8;
    with_cdclk([&](vyra_device* dev) {
        ASSERT_EQ(intel_power_domains_init(dev), 0);
        intel_power_domains_init_hw(dev, false);
        digital_port* dp_b = older_dp_port_with_aux_lock(dev, INTEL_OUTPUT_DP, PORT_B);
        digital_port* edp_c = older_dp_port_with_aux_lock(dev, INTEL_OUTPUT_EDP, PORT_C);
        ASSERT_TRUE(dp_b && edp_c);
        auto& sb = gpu().sideband();
        sb.set_iosf(cck, cck_fuse, 1);                        // HPLL at 1600 MHz
        sb.set_iosf(punit, dspsspm, 1u << 30);                // level 1 shown
        sb.set_iosf(cck, cck_display_clock, 11u << 8 | 11);   // 2 x 1600 / 11 + 1: 266667
        dev->cdclk.hpll_vco_khz = 1600000;
        dev->cdclk.czclk_khz = 200000;

        locks_seen = {dev->display.set_cdclk, {&dev->gmbus_mutex, &dp_b->dp.aux.hw_mutex, &edp_c->dp.aux.hw_mutex}, {}};
        dev->display.set_cdclk = set_cdclk_noting_locks;
        cdclk_config c = dev->cdclk.hw;
        c.cdclk = 266667;
        c.vco = 1600000;
        c.voltage_level = 1;
        intel_cdclk_program(dev, &c, INVALID_PIPE);
        dev->display.set_cdclk = locks_seen.set_cdclk;

        EXPECT_EQ(locks_seen.held, (std::vector<bool>{true, true, true})) << "GMBUS, DP B's AUX, eDP C's AUX";
        for (mutex* m : locks_seen.locks)
            EXPECT_FALSE(mutex_is_locked(m));
        EXPECT_EQ(dev->cdclk.hw.cdclk, 266667u);
        EXPECT_FALSE(board_has("cdclk state doesn't match")) << board();
    });
}
