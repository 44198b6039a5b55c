// BROXTON/GEMINILAKE DDI PHYs and port PLLs, and DG2's Synopsys PHY PLL
// tables. A PHY without its own calibration copies the rcomp PHY's code,
// powering that PHY only for as long as it takes; a PHY left on with the
// right settings is not touched; drive levels and lane latency reach the
// port's lanes; a port PLL's DisplayPort words make their clock in the
// simulated PHY and read back the same. DG2's tables: the row of each
// rate, and a rate without a row of its own refused.
#include "core_init_support.h"

#include "check_support.h"
#include "display_support.h"
#include "pipe_support.h"

#include "gpu/display_clocks.h"
#include "gpu/gpu.h"
#include "gpu/phy_bxt.h"
#include "gpu/phy_snps.h"
#include "gpu/regfile.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modes.h>
#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Template arguments of BxtPhyOn: each fixture alias below runs its tests on one of these two
// devices.
constexpr u16 bxtp_bxt_gpu = 0x5a84;
constexpr u16 bxtp_glk_gpu = 0x3184;

// The hardware's side of the PHYs.
constexpr u32 bxtp_pwron = 0x138090;
// Register block of each PHY, indexed by PHY number. PHY 2's DW28, for example, is 0x163000 + 0x70
// = 0x163070, the address that the state mismatch message prints.
constexpr u32 bxtp_base[] = {0x6c000, 0x162000, 0x163000};
constexpr u32 bxtp_ref_dw6 = 0x198, bxtp_ref_dw8 = 0x1a0, bxtp_dw28 = 0x70;
// Taken from the simulator rather than spelled out, so the expected code stays the one the
// simulated PHYs calibrate to.
constexpr u32 bxtp_grc_code = sim::gpu::bxt_ddi_phys::grc_code;
// Power request bit of each Geminilake PHY in bxtp_pwron, indexed by PHY number. The bits do not
// follow the numbering: PHY 1 has bit 3 and PHY 2 has bit 1, so 1 << phy would be wrong.
constexpr u32 bxtp_glk_request[] = {0x1, 0x8, 0x2};
// Address of one lane's DW14. Lanes are not evenly spaced: the second pair starts 0x200 after the
// first. PHY 2, channel 0, lane 3 gives 0x163000 + 0x538 + 0x280 = 0x1637b8. There are three PHYs
// and four lanes to index.
constexpr u32 bxtp_tx_dw14(u32 phy, u32 ch, u32 lane)
{
    constexpr u32 lanes[] = {0, 0x80, 0x200, 0x280};
    return bxtp_base[phy] + 0x538 + 0x400 * ch + lanes[lane];
}

// The base class depends on Gpu, so its members are not found by plain name lookup in here; that
// is why the helpers reach writes_from through this->. The concrete fixtures below can name
// inherited members directly.
template <u16 Gpu>
class BxtPhyOn : public core_init_test::CoreOn<Gpu> {
protected:
    // Values written to one register since the trace position from, oldest first. Tests use the
    // size to count the writes and the index to check their order.
    std::vector<u32> writes_to(u32 offset, size_t from)
    {
        std::vector<u32> out;
        for (const auto& a : this->writes_from(from))
            if (a.offset == offset)
                out.push_back(static_cast<u32>(a.value));
        return out;
    }
    // True on a write into the PHY's own 0x1000 bytes or to bxtp_pwron. The power register is
    // shared by the PHYs, so a power request for another PHY counts as a touch too.
    bool touched_phy(u32 phy, size_t from)
    {
        for (const auto& a : this->writes_from(from))
            if ((a.offset >= bxtp_base[phy] && a.offset < bxtp_base[phy] + 0x1000) || a.offset == bxtp_pwron)
                return true;
        return false;
    }
};
using GlkPhy = BxtPhyOn<bxtp_glk_gpu>;
using BxtPhy = BxtPhyOn<bxtp_bxt_gpu>;

// Both PHYs are switched off first, so PHY 0 has to go through its whole power-on and PHY 1 has to
// be brought up just to lend its code.
TEST_F(GlkPhy, Phy0PowerOnBorrowsTheRcompOfPhy1AndLetsItGoAgain)
{
    with_core([&](vyra_device* dev) {
        bxt_phy_power_off(dev, 0);
        bxt_phy_power_off(dev, 1);
        ASSERT_FALSE(gpu().bxt_phys()->powered(1));
        // Cleared so that the code found here at the end can only come from the power-on under
        // test.
        dev->bxt_phy_grc_code = 0;
        // Marked after the two power-offs, which write the power register themselves and would
        // upset the count of three requests.
        size_t mark = trace_mark();

        bxt_phy_power_on(dev, 0);

        // PHY 1 came on before PHY 0 and went off after it copied the code.
        std::vector<u32> requests = writes_to(bxtp_pwron, mark);
        ASSERT_EQ(requests.size(), 3u);
        // Only the bits of PHY 0 and PHY 1 are compared, leaving out PHY 2's. The expected
        // sequence is 0x8 (PHY 1 alone), 0x9 (both), 0x1 (PHY 0 alone).
        EXPECT_EQ(requests[0] & (bxtp_glk_request[0] | bxtp_glk_request[1]), bxtp_glk_request[1]);
        EXPECT_EQ(requests[1] & (bxtp_glk_request[0] | bxtp_glk_request[1]), bxtp_glk_request[0] | bxtp_glk_request[1]);
        EXPECT_EQ(requests[2] & (bxtp_glk_request[0] | bxtp_glk_request[1]), bxtp_glk_request[0]);
        // Multiplying by 0x10101 repeats the code in each of the low three bytes: a code of 0x12
        // would read 0x121212.
        EXPECT_EQ(reg(bxtp_base[0] + bxtp_ref_dw6) & 0xffffff, bxtp_grc_code * 0x10101);
        EXPECT_EQ(reg(bxtp_base[0] + bxtp_ref_dw8) & 0x8002, 0x8002u);
        EXPECT_EQ(dev->bxt_phy_grc_code, bxtp_grc_code);
        EXPECT_TRUE(gpu().bxt_phys()->calibrated(0));
        EXPECT_FALSE(gpu().bxt_phys()->powered(1));
        EXPECT_TRUE(bxt_phy_is_on(dev, 0));
        EXPECT_TRUE(bxt_phy_state_ok(dev, 0));
        EXPECT_FALSE(bxt_phy_is_on(dev, 1));
        EXPECT_FALSE(board_has("*ERROR*")) << board();
    });
}

TEST_F(GlkPhy, APhyLeftOnIsKeptUnlessItsSettingsAreWrong)
{
    with_core([&](vyra_device* dev) {
        bxt_phy_power_on(dev, 2);  // programmed as the driver wants it
        size_t mark = trace_mark();
        bxt_phy_power_on(dev, 2);
        EXPECT_FALSE(touched_phy(2, mark));
        EXPECT_TRUE(board_has("DDI PHY 2 already enabled, won't reprogram it")) << board();

        // Zeroes the register in the simulated device without going through the driver, so the PHY
        // stays powered while one of its settings is wrong.
        gpu().mmio_write(0, bxtp_base[2] + bxtp_dw28, 4, 0);
        EXPECT_FALSE(bxt_phy_state_ok(dev, 2));
        EXPECT_TRUE(board_has("DDI PHY 2 reg BXT_PORT_CL1CM_DW28(2) [00163070] state mismatch")) << board();
        // A new mark, so that the zeroing above is not counted among the writes of the
        // reprogramming.
        mark = trace_mark();
        bxt_phy_power_on(dev, 2);
        EXPECT_TRUE(board_has("DDI PHY 2 enabled with invalid state, force reprogramming it")) << board();
        // Exactly one write is expected. With the register zeroed beforehand, no old bits can hide
        // in the value or make up for missing ones.
        EXPECT_EQ(writes_to(bxtp_base[2] + bxtp_dw28, mark), std::vector<u32>{0xc00003});
        EXPECT_TRUE(bxt_phy_state_ok(dev, 2));
    });
}

struct bxtp_port_case {
    bool glk;
    int port;
    int phy, ch;
};
// Port A is on PHY 1 on both platforms. Broxton puts ports B and C on the two channels of PHY 0,
// while Geminilake gives port C a PHY of its own, PHY 2.
const bxtp_port_case bxtp_port_cases[] = {
    {false, PORT_A, 1, 0}, {false, PORT_B, 0, 0}, {false, PORT_C, 0, 1},
    {true, PORT_A, 1, 0},  {true, PORT_B, 0, 0},  {true, PORT_C, 2, 0},
};

void bxtp_check_ports(vyra_device* dev, bool glk)
{
    for (const bxtp_port_case& c : bxtp_port_cases) {
        if (c.glk != glk)
            continue;
        // Starting from -1 makes a lookup that leaves either result unset fail, since 0 is a valid
        // PHY and channel.
        int phy = -1, ch = -1;
        bxt_phy_channel_of_port(dev, c.port, &phy, &ch);
        EXPECT_EQ(phy, c.phy) << port_name(c.port);
        EXPECT_EQ(ch, c.ch) << port_name(c.port);
    }
}

TEST_F(BxtPhy, PortsResolveToTheirPhyChannelAndAnUnknownPortWarns)
{
    with_core([&](vyra_device* dev) {
        bxtp_check_ports(dev, false);
        warnings_expected = true;
        // The fallback for an unknown port is PHY 0, channel 0. Starting from -1 shows that the
        // lookup really stored those zeros.
        int phy = -1, ch = -1;
        bxt_phy_channel_of_port(dev, PORT_D, &phy, &ch);
        EXPECT_EQ(phy, 0);
        EXPECT_EQ(ch, 0);
        EXPECT_TRUE(board_has("PHY not found for PORT D")) << board();
    });
}

TEST_F(GlkPhy, PortsResolveToTheirPhyChannel)
{
    with_core([&](vyra_device* dev) { bxtp_check_ports(dev, true); });
}

TEST_F(GlkPhy, LaneLatencyOptimisationByLaneCount)
{
    with_core([&](vyra_device* dev) {
        // The mask has one bit per lane: 0xd for four lanes selects lanes 0, 2 and 3 and leaves
        // out lane 1.
        struct {
            u8 lanes, mask;
        } const cases[] = {{1, 0x0}, {2, 0x5}, {4, 0xd}};
        for (const auto& c : cases) {
            SCOPED_TRACE(int(c.lanes));
            u8 mask = bxt_phy_lane_optim_mask(c.lanes);
            EXPECT_EQ(mask, c.mask);
            bxt_phy_set_lane_optim(dev, PORT_C, mask);
            // Port C is PHY 2, channel 0 here. All four lanes are read, whatever the lane count,
            // so a bit 30 set on a lane outside the mask is caught as well.
            for (u32 lane = 0; lane < 4; lane++)
                EXPECT_EQ((reg(bxtp_tx_dw14(2, 0, lane)) >> 30) & 1, (c.mask >> lane) & 1u) << "lane " << lane;
            EXPECT_EQ(bxt_phy_get_lane_optim(dev, PORT_C), c.mask);
        }
        warnings_expected = true;
        // A lane count without a case of its own warns and gives the empty mask.
        EXPECT_EQ(bxt_phy_lane_optim_mask(3), 0);
        EXPECT_TRUE(board_has("Missing case (lane_count == 3)")) << board();
    });
}

// The four values end up in three registers of each lane: 0x9a in bits 16 to 23 and 0x98 in bits 8
// to 15 of the first, the flag in bit 26 of the second, and 0x80 in the top byte of the third.
TEST_F(BxtPhy, SignalLevelsReachTheChannelsLanesAndRestartTheSwingCalculation)
{
    with_core([&](vyra_device* dev) {
        const u32 b = bxtp_base[0], ch = 1;  // port C: PHY 0, second channel
        size_t mark = trace_mark();
        bxt_phy_set_signal_levels(dev, PORT_C, 0x9a, 0x98, true, 0x80);
        std::vector<u32> swing = writes_to(b + 0xc28 + 0x200 * ch, mark);
        // The restart takes two writes in this order: the top two bits cleared first, then set
        // again. The final register value alone would not show that they were ever cleared.
        ASSERT_EQ(swing.size(), 2u);
        EXPECT_EQ(swing[0] >> 30, 0u);
        EXPECT_EQ(swing[1] >> 30, 3u);
        // The same uneven lane offsets as in bxtp_tx_dw14. For lane 3 the first register is
        // 0x6c000 + 0x508 + 0x400 + 0x280 = 0x6cb88.
        for (u32 lane_off : {0u, 0x80u, 0x200u, 0x280u}) {
            EXPECT_EQ((reg(b + 0x508 + 0x400 * ch + lane_off) >> 8) & 0xffff, 0x9a98u);
            EXPECT_TRUE(reg(b + 0x50c + 0x400 * ch + lane_off) & 1u << 26);
            EXPECT_EQ(reg(b + 0x510 + 0x400 * ch + lane_off) >> 24, 0x80u);
        }
        EXPECT_FALSE(board_has("*ERROR*")) << board();
    });
}

// ---------------------------------------------------------------------------
// Port PLLs.

struct bxtp_pll_case {
    // Link clock in kHz, followed by the words planned for it. ebb0 holds p1 from bit 13 and p2
    // from bit 8. pll0 is the whole part of the multiplier and pll2 its fraction in 1/2^22: 32 +
    // 0x19999a / 2^22 is 32.4, and 32.4 to 27 is the ratio of 6480000 to 5400000. pll3 is set just
    // in the rows with a fraction.
    int clock;
    u32 ebb0, pll0, pll2, pll3, pll6, pll8, pcsdw12;
};
// vco = clock x 5 x p1 x p2: 6480000 (162000), 5400000 exactly (270000,
// 540000), 6480000 (324000).
const bxtp_pll_case bxtp_pll_cases[] = {
    {162000, 4u << 13 | 2u << 8, 32, 0x19999a, 1u << 16, 4 | 9u << 8 | 3u << 16, 8, 0x4d},
    {270000, 4u << 13 | 1u << 8, 27, 0, 0, 3 | 8u << 8 | 1u << 16, 9, 0x4d},
    {540000, 2u << 13 | 1u << 8, 27, 0, 0, 3 | 8u << 8 | 1u << 16, 9, 0x58},
    {324000, 4u << 13 | 1u << 8, 32, 0x19999a, 1u << 16, 4 | 9u << 8 | 3u << 16, 8, 0x58},
};

class BxtPortPll : public BxtPhyOn<bxtp_bxt_gpu> {
protected:
    // Sets up the PLL manager and its reference clocks before body runs, because the bodies look
    // PLLs up by id and reserve them. The output is a DisplayPort one on port B.
    void with_plls(const std::function<void(vyra_device*, display_test::test_output)>& body)
    {
        with_core([&](vyra_device* dev) {
            intel_dpll_mgr_init(dev);
            intel_dpll_update_ref_clocks(dev);
            display_test::test_output out = display_test::test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            body(dev, out);
        });
    }
    // Reserves port B's PLL for pipe A at the clock; the planned state.
    bool reserve(vyra_device* dev, display_test::test_output out, intel_output_type type, int clock,
                 intel_dpll_hw_state* hw)
    {
        // Stays false if the assertion in the lambda fails, since that returns from the lambda
        // alone; the caller then sees a refused reservation. A refusal also leaves *hw as the
        // caller set it.
        bool ok = false;
        display_test::with_connection_locked_update(dev, [&](display_atomic_state* state) {
            crtc_state* cs = intel_atomic_crtc_state_get(state, display_test::crtc_of(dev, PIPE_A));
            ASSERT_FALSE(IS_ERR(cs));
            cs->uapi.active = cs->hw.active = true;
            cs->output_types = 1u << type;
            cs->port_clock = clock;
            ok = intel_dpll_reserve_for_crtc(state, display_test::crtc_of(dev, PIPE_A), &out.encoder->base);
            if (ok) {
                *hw = cs->dpll_hw_state;
                // Ports and PLLs pair up one to one, so port B must get the PLL whose id is
                // PORT_B.
                EXPECT_EQ(cs->shared_dpll, intel_shared_dpll_from_id(dev, PORT_B));
            }
        });
        return ok;
    }
};

TEST_F(BxtPortPll, DpWordsMakeTheirClockInThePhyAndReadBackTheSame)
{
    with_plls([&](vyra_device* dev, display_test::test_output out) {
        intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, PORT_B);
        for (const bxtp_pll_case& c : bxtp_pll_cases) {
            SCOPED_TRACE(c.clock);
            intel_dpll_hw_state hw = {};
            ASSERT_TRUE(reserve(dev, out, INTEL_OUTPUT_DP, c.clock, &hw));
            EXPECT_EQ(hw.ebb0, c.ebb0);
            EXPECT_EQ(hw.ebb4, 1u << 13);
            EXPECT_EQ(hw.pll0, c.pll0);
            EXPECT_EQ(hw.pll1, 1u << 8);
            EXPECT_EQ(hw.pll2, c.pll2);
            EXPECT_EQ(hw.pll3, c.pll3);
            EXPECT_EQ(hw.pll6, c.pll6);
            EXPECT_EQ(hw.pll8, c.pll8);
            EXPECT_EQ(hw.pll9, 10u);
            EXPECT_EQ(hw.pll10, 0x8003c00u);
            EXPECT_EQ(hw.pcsdw12, c.pcsdw12);

            // No commit runs here to hand the plan over, so the words are placed where the enable
            // hook takes them from.
            pll->state.hw_state = hw;
            pll->info->funcs->enable(dev, pll);
            EXPECT_EQ(gpu().bxt_phys()->port_pll_blocker(PORT_B), "");
            EXPECT_EQ(gpu().clocks()->port_khz(PORT_B), static_cast<u64>(c.clock));
            // Zeroed first, so a word that the read-back leaves out shows up in the memcmp as 0
            // against the planned value.
            intel_dpll_hw_state back = {};
            ASSERT_TRUE(intel_shared_dpll_read_hw_state(dev, pll, &back));
            EXPECT_EQ(0, memcmp(&back, &hw, sizeof hw));
            EXPECT_EQ(intel_shared_dpll_get_freq(dev, pll, &back), c.clock);
            // Switched off before the next row, so each row is enabled from an idle PLL; the
            // failing read-back confirms that it is off.
            pll->info->funcs->disable(dev, pll);
            EXPECT_FALSE(intel_shared_dpll_read_hw_state(dev, pll, &back));
        }
        EXPECT_FALSE(board_has("*ERROR*")) << board();
    });
}

TEST_F(BxtPortPll, AnUnlistedDpRateTakesTheFirstRowAndItsVcoIsRefused)
{
    with_plls([&](vyra_device* dev, display_test::test_output out) {
        intel_dpll_hw_state hw = {};
        // 300000 x 5 x 4 x 2 = 12 GHz: outside every band.
        EXPECT_FALSE(reserve(dev, out, INTEL_OUTPUT_DP, 300000, &hw));
        // The message shows that the reservation failed over the VCO and not for want of a free
        // PLL. The 4 x 2 in the sum above are p1 and p2 of the 162000 row.
        EXPECT_TRUE(board_has("[drm] *ERROR* Invalid VCO")) << board();
    });
}

TEST_F(BxtPortPll, HdmiTakesSearchedDividersThatMakeItsClock)
{
    with_plls([&](vyra_device* dev, display_test::test_output out) {
        intel_shared_dpll* pll = intel_shared_dpll_from_id(dev, PORT_B);
        intel_dpll_hw_state hw = {};
        // The output was created as DisplayPort; the type passed here goes into the CRTC state and
        // is what asks for HDMI dividers.
        ASSERT_TRUE(reserve(dev, out, INTEL_OUTPUT_HDMI, 148500, &hw));
        pll->state.hw_state = hw;
        pll->info->funcs->enable(dev, pll);
        u64 made = gpu().clocks()->port_khz(PORT_B);
        // Both values are unsigned, so the smaller is taken from the larger: 148499 gives 1
        // instead of wrapping around. Searched dividers may miss by 1 kHz, hence no exact match
        // and no fixed words to compare.
        EXPECT_LE(made > 148500 ? made - 148500 : 148500 - made, 1u) << made;
        pll->info->funcs->disable(dev, pll);
    });
}

// ---------------------------------------------------------------------------
// DG2: tables only (no machine carries a DG2).

class SnpsTables : public display_test::DisplayTest {
protected:
    // body gets a device and a fresh crtc state of pipe A.
    void with_state(const std::function<void(vyra_device*, crtc_state*)>& body, u32 mask = 0)
    {
        // mask selects the debug categories that reach the log. A test that looks for a KMS debug
        // message has to pass that category, as the default of 0 asks for none.
        run_with_crtcs(
            [&](vyra_device* dev) {
                display_test::with_scratch_state(display_test::crtc_of(dev, PIPE_A),
                                                 [&](crtc_state* cs) { body(dev, cs); });
            },
            {}, mask);
    }
};

struct snps_pick_case {
    intel_output_type type;
    int clock;
    int err;
    u32 div, div2, fracn2;  // the row's words when it is taken
};
// The output type chooses the table, not the rate alone: 324000 is refused for DP and has a row
// for eDP. The zero words of refused rows are placeholders that are not compared.
const snps_pick_case snps_pick_cases[] = {
    {INTEL_OUTPUT_HDMI, 25200, 0, 0x280004a0, 0x9080, 0xa3da3d7},
    {INTEL_OUTPUT_HDMI, 25100, -EINVAL, 0, 0, 0},
    {INTEL_OUTPUT_DP, 162000, 0, 0x2a000440, 0x20e2, 0x39999},
    {INTEL_OUTPUT_DP, 810000, 0, 0x28000000, 0x2124, 0},
    // No row of its own in the DP table: refused rather than run the PLL
    // at 540000 under a link trained at 324000.
    {INTEL_OUTPUT_DP, 324000, -EINVAL, 0, 0, 0},
    {INTEL_OUTPUT_DP, 1000000, -EINVAL, 0, 0, 0},
    {INTEL_OUTPUT_EDP, 324000, 0, 0x2a000420, 0x20e2, 0x39999},
    {INTEL_OUTPUT_EDP, 300000, -EINVAL, 0, 0, 0},
};

TEST_F(SnpsTables, EachRateTakesItsOwnRowOrIsRefused)
{
    with_state([&](vyra_device* dev, crtc_state* cs) {
        display_test::test_output out = display_test::test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
        for (const snps_pick_case& c : snps_pick_cases) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(c.type) << " " << c.clock);
            // One output serves all the cases. Its type is set on the encoder and in the CRTC
            // state together, so that the two inputs of the pick agree.
            out.encoder->base.type = c.type;
            cs->output_types = 1u << c.type;
            cs->port_clock = c.clock;
            // Cleared so that words left by the previous case cannot pass for this one's.
            cs->dpll_hw_state = {};
            ASSERT_EQ(intel_snps_mpllb_pick(cs, &out.encoder->base), c.err);
            mpllb_state s = intel_snps_mpllb_of(cs);
            if (c.err)
                continue;
            EXPECT_EQ(s.clock, static_cast<u32>(c.clock));
            EXPECT_EQ(s.ref_control, 0x18000000u);
            EXPECT_EQ(s.mpllb_div, c.div);
            EXPECT_EQ(s.mpllb_div2, c.div2);
            EXPECT_EQ(s.mpllb_fracn2, c.fracn2);
            EXPECT_EQ(intel_snps_mpllb_port_clock(&out.encoder->base, &s), c.clock);
        }
        EXPECT_TRUE(board_has("Can't support HDMI link rate 25100")) << board();
        // The mode check has to agree with the pick above: a clock that has a row is accepted, and
        // one that would be refused later is turned down already as a mode.
        EXPECT_EQ(intel_snps_hdmi_rate_ok(25200), MODE_OK);
        EXPECT_EQ(intel_snps_hdmi_rate_ok(25100), MODE_CLOCK_RANGE);
    }, vmod::DRM_DBG_CAT_KMS);
}

// The picked row, written the way the enable writes it, locks the PHY's
// PLL and makes its clock there.
TEST_F(SnpsTables, TheHdmi25200RowLocksThePhyPll)
{
    with_state([&](vyra_device* dev, crtc_state* cs) {
        display_test::test_output out = display_test::test_output_new(dev, INTEL_OUTPUT_HDMI, PORT_B);
        cs->output_types = 1u << INTEL_OUTPUT_HDMI;
        cs->port_clock = 25200;
        ASSERT_EQ(intel_snps_mpllb_pick(cs, &out.encoder->base), 0);
        mpllb_state s = intel_snps_mpllb_of(cs);

        // Simulated time, read by reference by both the register file and the PHYs. It moves just
        // when the test adds to it, so the lock does not depend on real time.
        u64 now = 0;
        sim::gpu::regfile regs{[&] { return now; }};
        sim::gpu::snps_phys phys{regs, [&] { return now; }, 10'000, 25'000};
        const u32 phy = 1, b = sim::gpu::snps_phys::pll_block(phy), en = sim::gpu::snps_phys::enable_reg(phy);
        const std::pair<u32, u32> words[] = {{0x0, s.mpllb_cp},      {0x4, s.mpllb_div},       {0x1c, s.mpllb_div2},
                                             {0x14, s.mpllb_sscen},  {0x18, s.mpllb_sscstep},  {0x8, s.mpllb_fracn1},
                                             {0xc, s.mpllb_fracn2}};
        // The words go in before either enable bit, so the PLL starts with its dividers in place.
        // The row's mpllb_div has bit 31 clear, so this pass does not set it.
        for (auto [off, v] : words)
            regs.write(b + off, 4, v);
        // Read, then written back with bit 31 added, to keep whatever else the register holds.
        regs.write(en, 4, regs.read(en, 4) | 1u << 31);
        // The same divider word again, now with bit 31 set; writing the bit alone would wipe the
        // dividers.
        regs.write(b + 0x4, 4, s.mpllb_div | 1u << 31);
        // Advances time by the same 10'000 that the PHYs were constructed with; before this step
        // no time has passed since the enable.
        now += 10'000;
        EXPECT_EQ(phys.lock_blocker(phy), "");
        // Bit 30 is never written by the test: it is the simulated PHY's answer to the request in
        // bit 31.
        EXPECT_TRUE(regs.read(en, 4) & 1u << 30);
        EXPECT_EQ(phys.port_clock_khz(phy), 25200u);
    });
}

}  // namespace
