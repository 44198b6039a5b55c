// VALLEYVIEW and CHERRYVIEW display power and DPIO lanes, against the
// simulated Punit and DPIO PHYs: wells switch through the Punit (a well
// already in the requested state is not written); CHERRYVIEW's PHY status
// matches what the PHY control and the wells make of it; the lane steps
// around a DP or HDMI port's PLL write the words of the port's channel,
// the second lane pair only for a four-lane link, and gate the unused
// lanes.
#include "core_init_support.h"

#include "check_support.h"
#include "display_support.h"

#include "gpu/gpu.h"
#include "gpu/phy_vlv.h"
#include "gpu/punit.h"
#include "gpu/sideband.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"

#include <drm/drm_encoder.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// These tests drive the power-well and lane functions directly and judge them by two kinds of
// evidence: the log of sideband messages and the state of the simulated Punit, PHYs and registers.
// A test enters through with_core, notes a log position with sb_mark, runs some steps and reads
// back what one unit was sent with sb_writes. The mark therefore has to be taken before the steps
// it is meant to cover. Lane tests also need a port from port_of and a link state from with_link,
// and call the lane steps in the order before-PLL, before-port, signal levels.
constexpr u16 vpw_vlv_gpu = 0x0f31;
constexpr u16 vpw_chv_gpu = 0x22b0;
constexpr u32 vpw_punit_port = 0x04;
constexpr u32 vpw_well_ctrl = 0x60;
constexpr u32 vpw_dpio_phy0_chv = 0x1a;  // CHERRYVIEW PHY 0 (ports B, C)
constexpr u32 vpw_dpio_vlv = 0x12;
// Either opcode counts as a write. sb_writes drops messages with any other opcode, so the expected
// lists hold writes alone.
constexpr u32 vpw_iosf_writes[] = {0x01, 0x07};
constexpr u32 vpw_phy_control = 0x1e0100;
constexpr u32 vpw_dpll_b = 0x186018;
// Written by itself to pipe B's PLL register, this bit makes the PLL look running without
// programming it.
constexpr u32 vpw_vco = 1u << 31;

struct vpw_msg {
    u32 reg, value;
    bool operator==(const vpw_msg&) const = default;
};

// Joins the writes into one string, so a failed comparison prints both sequences in order.
// {0x8200, 0x00010080} becomes "8200<-00010080 ".
std::string vpw_render(const std::vector<vpw_msg>& m)
{
    std::string s;
    // The longest entry is 8 + 2 + 8 + 1 characters plus the terminator, 20 bytes, so nothing is
    // cut off.
    char buf[32];
    for (const vpw_msg& x : m) {
        std::snprintf(buf, sizeof buf, "%04x<-%08x ", x.reg, x.value);
        s += buf;
    }
    return s;
}

// Gpu is the device id the simulated machine is built with. The base class depends on it, so
// inherited members used in this template must be reached through this->.
template <u16 Gpu>
class VlvPowerOn : public core_init_test::CoreOn<Gpu> {
protected:
    // The mark is the current length of the log, which is the index the next message will get.
    size_t sb_mark() { return this->gpu().sideband().messages().size(); }
    // The sideband writes to one unit since the mark.
    std::vector<vpw_msg> sb_writes(u32 port, size_t from)
    {
        std::vector<vpw_msg> out;
        const auto& log = this->gpu().sideband().messages();
        for (size_t i = from; i < log.size(); i++)
            if (log[i].port == port && (log[i].opcode == vpw_iosf_writes[0] || log[i].opcode == vpw_iosf_writes[1]))
                out.push_back({log[i].reg, log[i].value});
        return out;
    }
    // Finds a well by the text of its name. The pointer refers to the device's own array and is
    // not the caller's to free. An unknown name records a failure and gives null without ending
    // the test, so callers assert on the result before using it.
    power_well* well(vyra_device* dev, const char* name)
    {
        for (int i = 0; i < dev->power_domains.well_count; i++)
            if (std::string(dev->power_domains.wells[i].desc->name) == name)
                return &dev->power_domains.wells[i];
        ADD_FAILURE() << "no well " << name;
        return nullptr;
    }
    // An older DP or HDMI port as the output set-up makes it.
    digital_port* port_of(vyra_device* dev, intel_output_type type, vmod::port port)
    {
        // Static, because the encoder may go on pointing at the table after this function returns.
        static const drm_kms_encoder_funcs funcs{};
        // The allocation covers the whole digital_port, and the offset says where the encoder sits
        // inside it. It belongs to the DRM device, so the tests never free a port.
        void* rec = drmm_encoder_new(&dev->drm, sizeof(digital_port), offsetof(digital_port, encoder.base), &funcs,
                                     DRM_MODE_ENCODER_TMDS, "port %c", port_name(port));
        EXPECT_FALSE(IS_ERR(rec));
        auto* dig = static_cast<digital_port*>(rec);
        dig->encoder.type = type;
        dig->encoder.port = port;
        return dig;
    }
    // body gets a scratch state of the pipe with the link's lanes and clock.
    void with_link(vyra_device* dev, vmod::pipe p, u8 lanes, int clock, const std::function<void(crtc_state*)>& body)
    {
        // The lane steps take the lane count and clock from this state, so a test can vary the
        // link without setting a mode.
        display_test::with_scratch_state(display_test::crtc_of(dev, p), [&](crtc_state* cs) {
            cs->lane_count = lanes;
            cs->port_clock = clock;
            body(cs);
        });
    }
};
using VlvPower = VlvPowerOn<vpw_vlv_gpu>;
using ChvPower = VlvPowerOn<vpw_chv_gpu>;

// ---------------------------------------------------------------------------
// Wells.

TEST_F(VlvPower, WellsSwitchThroughThePunitAndAWellInItsStateIsNotWritten)
{
    with_core([&](vyra_device* dev) {
        power_well* tx = well(dev, "dpio-tx-c-23");  // Punit index 9
        ASSERT_NE(tx, nullptr);
        // The well has to start on: the enable below must find nothing to do, and the later
        // disable must be a real change.
        ASSERT_TRUE(tx->desc->ops->is_enabled(dev, tx));
        size_t mark = sb_mark();
        tx->desc->ops->enable(dev, tx);
        // Since this enable added nothing to the log, the same mark still serves for the disable
        // that follows.
        EXPECT_TRUE(sb_writes(vpw_punit_port, mark).empty());

        tx->desc->ops->disable(dev, tx);
        std::vector<vpw_msg> w = sb_writes(vpw_punit_port, mark);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].reg, vpw_well_ctrl);
        // A well has two bits in the control word, at twice its index: index 9 gives bits 18 and
        // 19, and both set asks for off.
        EXPECT_EQ(w[0].value & 3u << 18, 3u << 18);
        EXPECT_FALSE(gpu().punit()->well_on(9));
        EXPECT_FALSE(tx->desc->ops->is_enabled(dev, tx));

        // The log since the mark now holds the disable's write too, so this step is checked by the
        // well's state instead.
        tx->desc->ops->enable(dev, tx);
        EXPECT_TRUE(gpu().punit()->well_on(9));
        EXPECT_TRUE(tx->desc->ops->is_enabled(dev, tx));
        EXPECT_FALSE(board_has("timeout setting power well state")) << board();
    });
}

TEST_F(VlvPower, AStuckWellTimesOutWithItsTargetAndControl)
{
    with_core([&](vyra_device* dev) {
        power_well* tx = well(dev, "dpio-tx-b-01");  // Punit index 6
        ASSERT_NE(tx, nullptr);
        // Must come before the disable, so that the Punit takes the request but the well does not
        // follow it.
        gpu().punit()->stick(6, true);
        warnings_expected = true;  // the state check sees control and state differ
        tx->desc->ops->disable(dev, tx);
        // The number is the target state in the well's own bits: index 6 gives 3 << 12 = 0x3000.
        EXPECT_TRUE(board_has("[drm] *ERROR* timeout setting power well state 00003000 (")) << board();
        // The answer follows the state the well is really in, which is still on, not the state
        // just requested.
        EXPECT_TRUE(tx->desc->ops->is_enabled(dev, tx));
    });
}

TEST_F(VlvPower, TheCommonLaneComesOutOfResetWithItsWell)
{
    with_core([&](vyra_device* dev) {
        power_well* cmn = well(dev, "dpio-common");
        ASSERT_NE(cmn, nullptr);
        cmn->desc->ops->disable(dev, cmn);
        EXPECT_FALSE(gpu().dpio_phy()->common_lane_up(0));
        // Bit 0 is the reset release. It must be clear again once the well is off, or the lane
        // would not be held in reset at the next power-up.
        EXPECT_EQ(reg(sim::gpu::vlv_dpio_phy::dpio_ctl) & 1, 0u);
        cmn->desc->ops->enable(dev, cmn);
        EXPECT_TRUE(gpu().dpio_phy()->common_lane_up(0));
        EXPECT_TRUE(cmn->desc->ops->is_enabled(dev, cmn));
    });
}

// ---------------------------------------------------------------------------
// CHERRYVIEW's PHY control and status.

TEST_F(ChvPower, APhyFoundOnAtLoadKeepsItsOverridesOffAndItsLdoBitsUnchecked)
{
    with_core([&](vyra_device* dev) {
        // The firmware leaves both PHYs on with every lane ready.
        EXPECT_EQ(dev->chv_phy_control, 0x050007fcu | 0x3);
        // While these flags are false, the status comparison leaves out the LDO bits.
        EXPECT_FALSE(dev->chv_phy_assert[0]);
        EXPECT_FALSE(dev->chv_phy_assert[1]);
        // The logged word is the same value as the cached one: 0x050007fc | 0x3 = 0x050007ff.
        EXPECT_TRUE(board_has("Initial PHY_CONTROL=0x050007ff")) << board();
        EXPECT_FALSE(board_has("Unexpected PHY_STATUS")) << board();
    });
}

TEST_F(ChvPower, OverridesAndPipeBsPllShapeTheExpectedStatus)
{
    with_core([&](vyra_device* dev) {
        dev->chv_phy_assert[0] = dev->chv_phy_assert[1] = true;  // check the LDO bits too
        struct {
            const char* name;
            u32 channel;   // of PHY 0
            u32 lanes;     // override value; 0xf: no override
            bool pipe_b_pll;
        } const cases[] = {
            {"all lanes on", 0, 0xf, false},
            {"channel 0 on lanes 0-1", 0, 0x3, false},
            {"channel 1 on lanes 2-3", 1, 0xc, false},
            {"channel 1 all on with pipe B's PLL running", 1, 0xf, true},
        };
        // Port B is channel 0 of the PHY and port C is channel 1. They are made once, outside the
        // loop, as each call adds another encoder to the device.
        digital_port* b = port_of(dev, INTEL_OUTPUT_DP, PORT_B);
        digital_port* c = port_of(dev, INTEL_OUTPUT_DP, PORT_C);
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            // Set before the lanes change, because the expected status depends on whether this PLL
            // runs.
            gpu().mmio_write(0, vpw_dpll_b, 4, k.pipe_b_pll ? vpw_vco : 0);
            intel_encoder* e = k.channel == 0 ? &b->encoder : &c->encoder;
            // A mask of 0xf turns the override off, while 0x3 or 0xc turns it on with those lanes.
            chv_phy_powergate_port_lanes(e, k.lanes != 0xf, k.lanes);
            // The driver works from its cached copy of the control word, so the copy and the
            // register must not drift apart.
            EXPECT_EQ(reg(vpw_phy_control), dev->chv_phy_control);
            assert_chv_phy_status(dev);
            // Both channels share one control word, so an override left on would carry over into
            // the next case.
            chv_phy_powergate_port_lanes(e, false, 0);
        }
        gpu().mmio_write(0, vpw_dpll_b, 4, 0);
        EXPECT_FALSE(board_has("Unexpected PHY_STATUS")) << board();
        EXPECT_FALSE(board_has("Unexpected DPIO lane power down")) << board();
    });
}

TEST_F(ChvPower, PowergatingAChannelAlreadyInThatStateReturnsItAndWritesNothing)
{
    with_core([&](vyra_device* dev) {
        // The return value is the override's earlier state: false here as it was off, then true
        // for the repeat and for the release.
        EXPECT_FALSE(chv_phy_powergate_channel(dev, 0, 1, true));
        // This mark is a position in the register trace, not in the sideband log.
        size_t mark = trace_mark();
        EXPECT_TRUE(chv_phy_powergate_channel(dev, 0, 1, true));
        for (const auto& a : writes_from(mark))
            EXPECT_NE(a.offset, vpw_phy_control);
        EXPECT_TRUE(chv_phy_powergate_channel(dev, 0, 1, false));
        EXPECT_EQ(reg(vpw_phy_control) & 1u << 28, 0u);
    });
}

// ---------------------------------------------------------------------------
// Lanes.

TEST_F(ChvPower, LaneStepsWriteTheChannelsWordsAndGateTheUnusedLanes)
{
    with_core([&](vyra_device* dev) {
        struct {
            u8 lanes;
            int clock;
            // The complement of the lanes in use: one lane gives 0xf & ~0x1 = 0xe, and four lanes
            // give 0.
            u32 gated;       // lanes held off by the override
            bool pcs23;      // the lanes 2-3 copies written
            // Changes just above a clock of 270000: the cases 270000 and 270001 sit on the two
            // sides of the limit.
            u32 stagger;
        } const cases[] = {
            {1, 162000, 0xe, false, 0x0d},
            {2, 270000, 0xc, false, 0x0d},
            {4, 270001, 0x0, true, 0x18},
        };
        digital_port* port = port_of(dev, INTEL_OUTPUT_DP, PORT_C);  // PHY 0, channel 1
        for (const auto& k : cases) {
            SCOPED_TRACE(int(k.lanes));
            with_link(dev, PIPE_A, k.lanes, k.clock, [&](crtc_state* cs) {
                // Taken before the first step, so the loop below sees the writes of all three
                // steps together.
                size_t mark = sb_mark();
                chv_phy_before_pll_on(&port->encoder, cs);
                // Override on, the lanes the link uses powered (bits 15..18).
                EXPECT_EQ(dev->chv_phy_control >> 15 & 0xf, k.gated);
                EXPECT_TRUE(dev->chv_phy_control & 1u << 28);
                chv_phy_before_port_on(&port->encoder, cs);
                chv_phy_set_signal_levels(&port->encoder, cs, 128, 102, false);
                bool wrote23 = false;
                for (const vpw_msg& m : sb_writes(vpw_dpio_phy0_chv, mark)) {
                    // 0x2800 to 0x29ff holds this channel's words for lanes 2-3. A one- or
                    // two-lane link must not touch them.
                    if (m.reg >= 0x2800 && m.reg < 0x2a00)
                        wrote23 = true;
                    // The stagger fills the low bits of a fixed word: 0x0d gives 0x61f4d and 0x18
                    // gives 0x61f58.
                    if (m.reg == 0x2630)
                        EXPECT_EQ(m.value, 0x61f40u | k.stagger);
                    if (m.reg == 0x8114)  // pipe A, channel 1: right buffers
                        EXPECT_EQ(m.value >> 20 & 0xf, 0x3u);
                    // The margin of 102 passed above is 0x66, so the field reads 0x669a.
                    if (m.reg == 0x2488)  // lane 0 margin and scale
                        EXPECT_EQ(m.value >> 8 & 0xffff, 102u << 8 | 0x9a);
                    if (m.reg == 0x2490)
                        EXPECT_EQ(m.value >> 24, 128u);
                }
                EXPECT_EQ(wrote23, k.pcs23);
                chv_phy_after_pll_off(&port->encoder, cs);
                // The override is dropped again, so the next case starts from the same state on
                // the same port.
                EXPECT_FALSE(dev->chv_phy_control & 1u << 28);
            });
        }
        EXPECT_FALSE(board_has("Unexpected PHY_STATUS")) << board();
    });
}

TEST_F(ChvPower, PipeBOnChannel0HoldsTheSecondCommonLaneUntilThePortRuns)
{
    with_core([&](vyra_device* dev) {
        digital_port* port = port_of(dev, INTEL_OUTPUT_HDMI, PORT_B);
        with_link(dev, PIPE_B, 4, 148500, [&](crtc_state* cs) {
            chv_phy_before_pll_on(&port->encoder, cs);
            // Set because this call took the override itself, which makes the port responsible for
            // releasing it.
            EXPECT_TRUE(port->cl2_override_to_release);
            EXPECT_TRUE(dev->chv_phy_control & 1u << 28);  // PHY 0 channel 1
            chv_phy_drop_cl2_override(&port->encoder);
            EXPECT_FALSE(port->cl2_override_to_release);
            EXPECT_FALSE(dev->chv_phy_control & 1u << 28);
            chv_phy_after_pll_off(&port->encoder, cs);

            // Already held by someone else: nothing to release later.
            ASSERT_FALSE(chv_phy_powergate_channel(dev, 0, 1, true));
            // The override is already on, so the flag stays false and the drop below leaves bit 28
            // alone.
            chv_phy_before_pll_on(&port->encoder, cs);
            EXPECT_FALSE(port->cl2_override_to_release);
            chv_phy_drop_cl2_override(&port->encoder);
            EXPECT_TRUE(dev->chv_phy_control & 1u << 28);
            chv_phy_after_pll_off(&port->encoder, cs);
            // The test took this hold itself, so it also has to give it back.
            chv_phy_powergate_channel(dev, 0, 1, false);
        });
    });
}

TEST_F(VlvPower, LaneStepsWriteTheWordsOfThePortsChannel)
{
    with_core([&](vyra_device* dev) {
        struct {
            vmod::port port;
            vmod::pipe p;
            // Port C's words are port B's moved up by 0x200, except 0x0690, which becomes 0x2a90.
            // Of the values, just the one at 0x8220 differs at 0x8420, 0x001000c4 against
            // 0x003000c4, as that case runs on pipe B.
            std::vector<vpw_msg> want;
        } const cases[] = {
            {PORT_B, PIPE_A,
             {{0x8200, 0x00010080}, {0x8204, 0x00600060}, {0x8230, 0x00750f00}, {0x82ac, 0x00001500},
              {0x82b8, 0x40400000}, {0x8220, 0x001000c4}, {0x8238, 0x00760018}, {0x825c, 0x00400888},
              {0x8294, 0}, {0x8290, 0x2b245f5f}, {0x8288, 0x5578b83a}, {0x828c, 0x0c782040}, {0x0690, 0x2b247878},
              {0x822c, 0x00030000}, {0x8224, 0x00002000}, {0x8294, 0x80000000}, {0x8200, 0}, {0x8204, 0x00e00060}}},
            {PORT_C, PIPE_B,
             {{0x8400, 0x00010080}, {0x8404, 0x00600060}, {0x8430, 0x00750f00}, {0x84ac, 0x00001500},
              {0x84b8, 0x40400000}, {0x8420, 0x003000c4}, {0x8438, 0x00760018}, {0x845c, 0x00400888},
              {0x8494, 0}, {0x8490, 0x2b245f5f}, {0x8488, 0x5578b83a}, {0x848c, 0x0c782040}, {0x2a90, 0x2b247878},
              {0x842c, 0x00030000}, {0x8424, 0x00002000}, {0x8494, 0x80000000}, {0x8400, 0}, {0x8404, 0x00e00060}}},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(port_name(k.port));
            digital_port* port = port_of(dev, INTEL_OUTPUT_HDMI, k.port);
            with_link(dev, k.p, 4, 148500, [&](crtc_state* cs) {
                size_t mark = sb_mark();
                vlv_phy_before_pll_on(&port->encoder, cs);
                vlv_phy_before_port_on(&port->encoder, cs);
                // The arguments show up unchanged in the expected words: for port B at 0x8290,
                // 0x8224, 0x8288 and 0x0690, in argument order.
                vlv_phy_set_signal_levels(&port->encoder, cs, 0x2b245f5f, 0x00002000, 0x5578b83a, 0x2b247878);
                vlv_phy_lanes_reset(&port->encoder, cs);
                // The full sequence is compared, so an extra, missing or reordered write fails as
                // well as a wrong value.
                EXPECT_EQ(vpw_render(sb_writes(vpw_dpio_vlv, mark)), vpw_render(k.want));
            });
        }
    });
}

}  // namespace
