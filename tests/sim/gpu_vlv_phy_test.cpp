// The power unit's display wells and the DPIO PHYs of VALLEYVIEW and
// CHERRYVIEW, driven over the sideband as a driver drives them: wells
// follow their control after a while, the display well gates the display's
// registers, a PHY's common lane runs only when released with its power on,
// and a pipe's PLL locks only on a running PHY. CHERRYVIEW's PHY status,
// lane power-down words and ready lanes follow the PHY control register.
#include "gpu_support.h"

#include "host/machines.h"

#include "gpu/cck.h"
#include "gpu/display_vlv.h"
#include "gpu/hw_faults.h"
#include "gpu/punit.h"

using namespace gpu_test;

namespace vlv_phy_test {

constexpr u32 punit = 0x04, cck = 0x14, dpio_vlv = 0x12, dpio_chv_phy0 = 0x1a, dpio_chv_phy1 = 0x12;
constexpr u32 well_ctl = 0x60, well_status = 0x61, pipe_power = 0x36, ved = 0x32, isp = 0x39;
constexpr u32 display_well = 3, common_bc = 5, common_d = 12;
constexpr u64 well_ns = 20'000, lock_ns = 10'000;

constexpr u32 dpio_ctl = 0x182110, phy_control = 0x1e0100, phy_status = 0x1e0104, port_d_lanes = 0x186600;
constexpr u32 dpll_a = 0x186014, dpll_b = 0x186018, dpll_c = 0x186030, vco = 1u << 31, locked = 1u << 15;
constexpr u32 pp_control_a = 0x1e1204, iosf_doorbell = 0x182100;
constexpr u32 firmware_phy_control = 0x050007ff;

sim::machine_config vlv_machine(u16 device) { return pc_with_device(device, well_ns, lock_ns); }

class VlvPhy : public GpuTest {
protected:
    sim::machine_config config() override { return vlv_machine(0x0f31); }

    // Switches a Punit well and waits until its status shows it.
    void set_well(u32 index, bool on)
    {
        u32 ctl = iosf_read(punit, well_ctl) & ~(3u << (2 * index));
        iosf_write(punit, well_ctl, ctl | (on ? 0u : 3u) << (2 * index));
        wait_ns(well_ns);
    }
    // VALLEYVIEW: pipe A's dividers in the PHY, then its VCO.
    void start_vlv_pll()
    {
        iosf_write(dpio_vlv, 0x800c, 2u << 21 | 10u << 16 | 1u << 12 | 1u << 11 | 2u << 8 | 0x70);
        wr(dpll_a, vco);
        wait_ns(lock_ns);
    }
};

class ChvPhy : public VlvPhy {
protected:
    sim::machine_config config() override { return vlv_machine(0x22b0); }

    // CHERRYVIEW: a pipe's dividers in its PHY channel, then its VCO.
    void start_chv_pll(u32 pipe)
    {
        u32 port = pipe == 2 ? dpio_chv_phy1 : dpio_chv_phy0, ch = pipe == 1 ? 1 : 0;
        iosf_write(port, ch ? 0x8180 : 0x8000, 0x1b);
        iosf_write(port, ch ? 0x8084 : 0x8138, 1u << 13);
        wr(pipe == 2 ? dpll_c : pipe == 1 ? dpll_b : dpll_a, vco);
        wait_ns(lock_ns);
    }
};

// Each gate's status shows its new control field only after the delay;
// the video decoder and the image processor read gated.
TEST_F(VlvPhy, PunitWellStatusFollowsItsControlAfterTheDelay)
{
    run([&] {
        map_registers();
        EXPECT_EQ(iosf_read(punit, well_status), 0u) << "the firmware leaves every well on";
        EXPECT_EQ(iosf_read(punit, ved) & 3, 3u);
        EXPECT_EQ(iosf_read(punit, isp) & 3, 3u);
        for (u32 index : {display_well, common_bc, 6u, 9u}) {
            SCOPED_TRACE(index);
            iosf_write(punit, well_ctl, 3u << (2 * index));
            EXPECT_EQ(iosf_read(punit, well_status), 0u) << "not before the delay";
            wait_ns(well_ns);
            EXPECT_EQ(iosf_read(punit, well_status), 3u << (2 * index));
            iosf_write(punit, well_ctl, 0);
            wait_ns(well_ns);
            EXPECT_EQ(iosf_read(punit, well_status), 0u);
        }
        gpu().punit()->stick(common_bc, true);
        iosf_write(punit, well_ctl, 3u << (2 * common_bc));
        wait_ns(10 * well_ns);
        EXPECT_EQ(iosf_read(punit, well_status), 0u) << "a stuck gate keeps its state";
    });
}

// Pipe p's state (bits 2p+17:2p+16) follows its control (bits 2p+1:2p);
// the other bits of the register (the CD clock's request and grant among
// them) are left alone.
TEST_F(ChvPhy, PipePowerStateFollowsItsControl)
{
    run([&] {
        map_registers();
        u32 others = iosf_read(punit, pipe_power) & ~0x003f003fu;
        for (u32 pipe = 0; pipe < 3; pipe++) {
            SCOPED_TRACE(pipe);
            iosf_write(punit, pipe_power, others | 3u << (2 * pipe));
            EXPECT_EQ(iosf_read(punit, pipe_power) >> 16 & 0x3f, 0u);
            wait_ns(well_ns);
            EXPECT_EQ(iosf_read(punit, pipe_power), others | 3u << (2 * pipe) | 3u << (16 + 2 * pipe));
            iosf_write(punit, pipe_power, others);
            wait_ns(well_ns);
            EXPECT_EQ(iosf_read(punit, pipe_power), others);
        }
    });
}

// With the display well off the display's registers read 0 and drop
// writes, on record; the sideband and the PHY control stay reachable.
TEST_F(VlvPhy, TheDisplayWellGatesTheDisplayRegisters)
{
    run([&] {
        map_registers();
        auto& faults = gpu().faults();
        wr(pp_control_a, 0xabcd0000);
        EXPECT_EQ(rd(pp_control_a), 0xabcd0000u);
        set_well(display_well, false);
        u64 before = faults.count(sim::gpu::fault_kind::unpowered_access);
        EXPECT_EQ(rd(pp_control_a), 0u);
        wr(pp_control_a, 0x12340000);
        EXPECT_EQ(faults.count(sim::gpu::fault_kind::unpowered_access), before + 2);
        EXPECT_NE(faults.entries().back().what.find("display well off"), std::string::npos)
            << faults.entries().back().what;
        EXPECT_EQ(rd(dpio_ctl) & 1, 1u) << "the PHY's control is not the display well's";
        EXPECT_EQ(rd(iosf_doorbell) & 1, 0u);
        set_well(display_well, true);
        EXPECT_EQ(rd(pp_control_a), 0xabcd0000u) << "the dropped write changed nothing";
    });
}

// A VALLEYVIEW PHY bring-up: the common well, the reset release before or
// after it, and whether pipe A's PLL locks then (with the reason when not).
struct common_lane_case {
    const char* name;
    bool release_before_power;
    bool power;
    bool release_after_power;
    bool locks;
    const char* reason;
};
const common_lane_case common_lane_cases[] = {
    {"PowerThenRelease", false, true, true, true, ""},
    {"ReleaseWithoutPower", true, false, false, false, "has no power"},
    {"ReleaseBeforePower", true, true, false, false, "held in reset"},
    {"PowerWithoutRelease", false, true, false, false, "held in reset"},
};

class VlvCommonLane : public VlvPhy, public ::testing::WithParamInterface<common_lane_case> {};

TEST_P(VlvCommonLane, ThePllLocksOnlyOnACommonLaneReleasedWithItsPower)
{
    const common_lane_case& c = GetParam();
    run([&] {
        map_registers();
        start_vlv_pll();
        EXPECT_TRUE(rd(dpll_a) & locked) << "the firmware's PHY runs";
        wr(dpll_a, 0);
        set_well(common_bc, false);
        wr(dpio_ctl, 0);
        if (c.release_before_power)
            wr(dpio_ctl, 1);
        if (c.power)
            set_well(common_bc, true);
        if (c.release_after_power)
            wr(dpio_ctl, 1);
        start_vlv_pll();
        EXPECT_EQ((rd(dpll_a) & locked) != 0, c.locks);
        std::string why = gpu().vlv_display()->pll_blocker(0);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    });
}

INSTANTIATE_TEST_SUITE_P(Sequences, VlvCommonLane, ::testing::ValuesIn(common_lane_cases),
                         [](const ::testing::TestParamInfo<common_lane_case>& i) { return std::string(i.param.name); });

// CHERRYVIEW's PHY control word and what the PHY reports of it: the status
// register, the lane power-down fields of the common lanes' DW0 (PHY 0
// channel 0, PHY 1 channel 0) and DW6 (PHY 0 channel 1), and the ready lanes
// of ports B, C and D.
struct chv_phy_case {
    const char* name;
    u32 control;
    bool pipe_b_vco;
    u32 status;
    u32 down_b, down_c, down_d;  // all (2) and any (1) lane down
    u32 lanes_b, lanes_c, lanes_d;
};
constexpr u32 ovrd_en(u32 phy, u32 ch) { return 1u << (27 + 2 * phy + ch); }
constexpr u32 ovrd(u32 phy, u32 ch, u32 lanes) { return lanes << (11 + 4 * (2 * phy + ch)); }
constexpr u32 released = 0x3;
const chv_phy_case chv_phy_cases[] = {
    // Without overrides every lane counts as on: all LDOs up.
    {"NoOverrides", firmware_phy_control, false, 0xc00001ff, 3, 3, 3, 0xf, 0xf, 0xf},
    // Pipe B's PLL running hides the second channel's common LDO.
    {"PipeBPllRunning", firmware_phy_control, true, 0xc00001f7, 3, 3, 3, 0xf, 0xf, 0xf},
    // Two lanes of channel 0 overridden: only their spline LDO, and
    // neither common LDO of PHY 0 is all on.
    {"TwoLanesOfPortB", released | ovrd_en(0, 0) | ovrd(0, 0, 0x3), false, 0xc000013f, 1, 3, 3, 0x3, 0xf, 0xf},
    // Channel 1 overridden with no lanes: its LDOs go, the override field
    // counts no lane down.
    {"NoLaneOfPortC", released | ovrd_en(0, 1), false, 0xc0000187, 3, 0, 3, 0xf, 0x0, 0xf},
    {"UpperLanesOfPortD", released | ovrd_en(1, 0) | ovrd(1, 0, 0xc), false, 0xc00001fa, 3, 3, 1, 0xf, 0xf, 0xc},
};

TEST_F(ChvPhy, StatusLaneWordsAndReadyLanesFollowThePhyControl)
{
    run([&] {
        map_registers();
        for (const chv_phy_case& c : chv_phy_cases) {
            SCOPED_TRACE(c.name);
            wr(phy_control, c.control);
            wr(dpll_b, c.pipe_b_vco ? vco : 0);
            EXPECT_EQ(rd(phy_status), c.status) << std::hex << rd(phy_status);
            EXPECT_EQ(iosf_read(dpio_chv_phy0, 0x8100) >> 18 & 3, c.down_b);
            EXPECT_EQ(iosf_read(dpio_chv_phy0, 0x8098) >> 29 & 3, c.down_c);
            EXPECT_EQ(iosf_read(dpio_chv_phy1, 0x8100) >> 18 & 3, c.down_d);
            EXPECT_EQ(rd(dpll_a) & 0xf, c.lanes_b);
            EXPECT_EQ(rd(dpll_a) >> 4 & 0xf, c.lanes_c);
            EXPECT_EQ(rd(port_d_lanes) & 0xf, c.lanes_d);
            wr(phy_control, firmware_phy_control);  // both PHYs released again
        }
        // A PHY whose well goes off loses its power good and its LDOs, and
        // its lanes are not ready until it was released again.
        set_well(common_d, false);
        EXPECT_EQ(rd(phy_status), 0x800001f8u) << std::hex << rd(phy_status);
        set_well(common_d, true);
        EXPECT_EQ(rd(port_d_lanes) & 0xf, 0u);
        wr(phy_control, firmware_phy_control & ~0x2u);
        wr(phy_control, firmware_phy_control);
        EXPECT_EQ(rd(port_d_lanes) & 0xf, 0xfu);
    });
}

// Pipe C's PLL is on PHY 1: it locks only after PHY 1 was powered and then
// released; pipes A and B keep running on PHY 0.
TEST_F(ChvPhy, EachPipesPllLocksOnItsOwnPhy)
{
    run([&] {
        map_registers();
        start_chv_pll(2);
        EXPECT_TRUE(rd(dpll_c) & locked);
        wr(dpll_c, 0);
        set_well(common_d, false);
        set_well(common_d, true);
        start_chv_pll(2);
        EXPECT_FALSE(rd(dpll_c) & locked) << "PHY 1 lost its release with its power";
        EXPECT_NE(gpu().vlv_display()->pll_blocker(2).find("PHY 1"), std::string::npos);
        start_chv_pll(0);
        EXPECT_TRUE(rd(dpll_a) & locked);
        wr(phy_control, firmware_phy_control & ~0x2u);
        wr(phy_control, firmware_phy_control);
        wait_ns(lock_ns);
        EXPECT_TRUE(rd(dpll_c) & locked);
    });
}

// The clock unit: the HPLL fuse and the divided clocks the firmware left
// (2 x 1600 MHz / (divider + 1), the divider shown in bits 12:8 as
// requested in bits 4:0; CHERRYVIEW's GPLL reference divides the CZ clock).
class VlvClocks : public VlvPhy, public ::testing::WithParamInterface<u16> {
protected:
    sim::machine_config config() override { return vlv_machine(GetParam()); }
};

TEST_P(VlvClocks, FirmwareClocks)
{
    struct firmware_clock {
        u32 reg;
        u32 vlv_khz, chv_khz;  // 0: absent
    };
    constexpr firmware_clock clocks[] = {{0x62, 200'000, 320'000}, {0x6b, 320'000, 320'000}, {0x6c, 200'000, 200'000}};
    bool chv = GetParam() == 0x22b0;
    run([&] {
        map_registers();
        EXPECT_EQ(iosf_read(cck, 0x08) & 3, 1u) << "a 1600 MHz HPLL";
        for (const firmware_clock& c : clocks) {
            SCOPED_TRACE(c.reg);
            u32 khz = chv ? c.chv_khz : c.vlv_khz;
            if (!khz)
                continue;
            u32 v = iosf_read(cck, c.reg), n = (v & 0x1f) + 1;
            EXPECT_EQ(v >> 8 & 0x1f, v & 0x1f) << "settled";
            EXPECT_EQ((3'200'000 + n / 2) / n, khz);
            EXPECT_EQ(gpu().cck()->clock_khz(c.reg), khz);
        }
        if (chv) {
            u32 n = (iosf_read(cck, 0x67) & 0x1f) + 1;
            EXPECT_EQ((2 * 320'000 + n / 2) / n, 160'000u) << "the GPLL reference divides the CZ clock";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, VlvClocks, ::testing::Values(u16{0x0f31}, u16{0x22b0}),
                         [](const ::testing::TestParamInfo<u16>& i) { return i.param == 0x22b0 ? "chv" : "vlv"; });

// A divider request shows in the status field only after the delay; a
// stalled unit never grants it (the driver's wait must time out).
TEST_F(VlvPhy, ADividerRequestIsGrantedAfterTheDelay)
{
    run([&] {
        map_registers();
        u32 v = iosf_read(cck, 0x6b);
        iosf_write(cck, 0x6b, (v & ~0x1fu) | 7);
        EXPECT_EQ(iosf_read(cck, 0x6b) >> 8 & 0x1f, 9u) << "not before the delay";
        wait_ns(well_ns);
        EXPECT_EQ(iosf_read(cck, 0x6b) >> 8 & 0x1f, 7u);
        EXPECT_EQ(gpu().cck()->clock_khz(0x6b), 400'000u);
        gpu().cck()->stall(true);
        iosf_write(cck, 0x6b, (v & ~0x1fu) | 9);
        wait_ns(10 * well_ns);
        EXPECT_EQ(iosf_read(cck, 0x6b) >> 8 & 0x1f, 7u);
    });
}

// The CD clock's request in Punit 0x36 and what its grant does: VALLEYVIEW
// asks a voltage level (bits 15:14, granted in 31:30) and gets the level's
// clock; CHERRYVIEW asks the divider itself (bits 12:8, granted in 28:24).
struct cdclk_level_case {
    const char* name;
    u16 device;
    u32 request_shift, grant_shift, mask;
    u32 request;
    u32 khz;  // the CD clock after the grant
};
const cdclk_level_case cdclk_level_cases[] = {
    {"Vlv266", 0x0f31, 14, 30, 0x3, 1, 266'667},
    {"Vlv200", 0x0f31, 14, 30, 0x3, 0, 200'000},
    {"Chv266", 0x22b0, 8, 24, 0x1f, 11, 266'667},
    {"Chv200", 0x22b0, 8, 24, 0x1f, 15, 200'000},
};

class CdclkLevel : public VlvPhy, public ::testing::WithParamInterface<cdclk_level_case> {
protected:
    sim::machine_config config() override { return vlv_machine(GetParam().device); }
};

TEST_P(CdclkLevel, TheGrantSetsTheCdClock)
{
    const cdclk_level_case& c = GetParam();
    run([&] {
        map_registers();
        u32 v = iosf_read(punit, pipe_power);
        u32 before = v >> c.grant_shift & c.mask;
        EXPECT_EQ(before, v >> c.request_shift & c.mask) << "the firmware's request is granted";
        iosf_write(punit, pipe_power, (v & ~(c.mask << c.request_shift)) | c.request << c.request_shift);
        EXPECT_EQ(iosf_read(punit, pipe_power) >> c.grant_shift & c.mask, before) << "not before the delay";
        EXPECT_EQ(gpu().cck()->clock_khz(0x6b), 320'000u);
        wait_ns(well_ns);
        EXPECT_EQ(iosf_read(punit, pipe_power) >> c.grant_shift & c.mask, c.request);
        EXPECT_EQ(gpu().cck()->clock_khz(0x6b), c.khz);
        u32 cd = iosf_read(cck, 0x6b);
        EXPECT_EQ(cd >> 8 & 0x1f, cd & 0x1f) << "request and status both";
    });
}

INSTANTIATE_TEST_SUITE_P(Requests, CdclkLevel, ::testing::ValuesIn(cdclk_level_cases),
                         [](const ::testing::TestParamInfo<cdclk_level_case>& i) { return std::string(i.param.name); });

// The CZ-clock ratio control keeps what is written but the bit the
// hardware clears once it took the ratio.
TEST_F(ChvPhy, TheCzClockRatioTakesItsWrite)
{
    run([&] {
        map_registers();
        wr(0x18650c, 0x98004000);
        EXPECT_EQ(rd(0x18650c), 0x90004000u);
    });
}

// The machines' ports: the detected bit of the DP and HDMI port registers
// for a fitted port (HDMI only for HDMI outputs), the live status of the
// connected outputs' pins.
class VlvPorts : public GpuTest, public ::testing::WithParamInterface<const char*> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam()); }
};

TEST_P(VlvPorts, FittedPortsAreDetectedAndLive)
{
    struct port_regs {
        u32 dp, hdmi, live;
    };
    constexpr port_regs ports[] = {{0x1e4100, 0x1e1140, 1u << 29}, {0x1e4200, 0x1e1160, 1u << 28}};
    run([&] {
        map_registers();
        bool chv = std::string(GetParam()) == "laptop-chv";
        // tablet-vlv: HDMI on B (DSI on MIPI A); laptop-chv: HDMI on B, eDP on C.
        const bool dp_fitted[] = {true, chv}, hdmi_fitted[] = {true, false};
        for (u32 i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ((rd(ports[i].dp) & 4) != 0, dp_fitted[i]);
            EXPECT_EQ((rd(ports[i].hdmi) & 4) != 0, hdmi_fitted[i]);
            EXPECT_EQ((rd(0x1e1114) & ports[i].live) != 0, dp_fitted[i]);
        }
        wr(0x1e1140, 0x80000c00);
        EXPECT_EQ(rd(0x1e1140), 0x80000c04u) << "the port keeps what is written, and its detected bit";
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, VlvPorts, ::testing::Values("tablet-vlv", "laptop-chv"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param) == "laptop-chv" ? "laptop_chv" : "tablet_vlv";
                         });

}  // namespace vlv_phy_test
