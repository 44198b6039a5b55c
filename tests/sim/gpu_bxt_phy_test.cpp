// The DDI PHYs and port PLLs of BROXTON and GEMINILAKE, driven as a driver
// drives them: a PHY powers up on its request, leaves reset only when
// released with its power good, and works only with PHY 1's resistance
// calibration; a port PLL locks only on such a PHY with every word of its
// sequence programmed, and says why it does not otherwise. Lane-group
// writes reach the four lanes.
#include "gpu_support.h"

#include "gpu/display_clocks.h"
#include "gpu/phy_bxt.h"

using namespace gpu_test;

namespace bxt_phy_test {

constexpr u64 well_ns = 20'000, lock_ns = 10'000, grc_ns = 50'000;
constexpr u32 power_request = 0x138090;
constexpr u32 phy_ctl[] = {0x64c90, 0x64c80, 0x64ca0};
constexpr u32 phy_base[] = {0x6c000, 0x162000, 0x163000};
constexpr u32 release = 1u << 31;
constexpr u32 cl_status = 0x0, power_good = 1u << 16, dw9 = 0x24, dw10 = 0x28, dw28 = 0x70;
constexpr u32 grc_status = 0x18c, grc_done = 1u << 22, ref_dw6 = 0x198, ref_dw8 = 0x1a0;
constexpr u32 port_pll_ctl = 0x46074, pll_enable = 1u << 31, pll_lock = 1u << 30, ref_sel = 1u << 27;
constexpr u32 glk_pll_power = 1u << 26, glk_pll_power_state = 1u << 25;

sim::machine_config bxt_machine(u16 device) { return pc_with_device(device, well_ns, lock_ns); }

// The port PLL words of a DisplayPort rate, and which of them a driver
// writes (each wrong driver leaves one out or gets one wrong).
struct pll_steps {
    bool ref_select = true;
    bool pll6 = true;
    bool pll8_9 = true;
    bool pll10 = true;
    bool clock_10bit = true;
    u32 m2_int = 27;  // 270000 kHz: p1 4, p2 1, VCO 5.4 GHz
};

class BxtPhy : public GpuTest {
protected:
    sim::machine_config config() override { return bxt_machine(0x5a84); }

    bool glk() { return gpu().hw().kind == sim::gpu::platform_kind::geminilake; }

    // The port PLL sequence of the port's PHY channel, then the enable; true
    // when it reports its lock.
    bool program_port_pll(u32 port, u32 phy, u32 ch, const pll_steps& s = {})
    {
        u32 b = phy_base[phy], ctl = port_pll_ctl + 4 * port;
        auto pll = [&](u32 n) { return b + 0x100 + 4 * n + 0x280 * ch; };
        u32 ebb0 = b + 0x34 + 0x30c * ch, ebb4 = b + 0x38 + 0x30c * ch;
        if (s.ref_select)
            wr(ctl, rd(ctl) | ref_sel);
        if (glk()) {
            wr(ctl, rd(ctl) | glk_pll_power);
            wait_ns(lock_ns);
            EXPECT_TRUE(rd(ctl) & glk_pll_power_state);
        }
        wr(ebb4, rd(ebb4) & ~(1u << 13));
        wr(ebb0, 4u << 13 | 1u << 8);
        wr(pll(0), s.m2_int);
        wr(pll(1), 1u << 8);
        wr(pll(2), 0);
        wr(pll(3), 0);
        if (s.pll6)
            wr(pll(6), 3 | 8u << 8 | 1u << 16);
        if (s.pll8_9) {
            wr(pll(8), 9);
            wr(pll(9), 10);
        }
        if (s.pll10)
            wr(pll(10), 0x8003c00);
        wr(ebb4, rd(ebb4) | 1u << 14);
        wr(ebb4, (rd(ebb4) & ~(1u << 13)) | (s.clock_10bit ? 1u << 13 : 0));
        wr(ctl, rd(ctl) | pll_enable);
        wait_ns(lock_ns);
        return rd(ctl) & pll_lock;
    }

    // A PHY's power-on as the driver's sequence has it, copying the rcomp
    // PHY's code when the PHY has no calibration of its own.
    void power_on(u32 phy, bool copy_code)
    {
        u32 b = phy_base[phy];
        wr(power_request, rd(power_request) | phy_bit(phy));
        wait_ns(well_ns);
        EXPECT_EQ(rd(b + cl_status) & (power_good | 0x80), power_good);
        wr(b + dw9, (rd(b + dw9) & ~0xff00u) | 0xe400);
        wr(b + dw10, (rd(b + dw10) & ~0xff00u) | 0xe400);
        wr(b + dw28, rd(b + dw28) | 0xc00003);
        if (copy_code) {
            u32 code = rd(phy_base[1] + ref_dw6) >> 24;
            wr(b + ref_dw6, code * 0x10101);
            wr(b + ref_dw8, rd(b + ref_dw8) | 0x8002);
        }
        wr(phy_ctl[phy], rd(phy_ctl[phy]) | release);
    }
    u32 phy_bit(u32 phy)
    {
        static constexpr u32 glk_bits[] = {0x1, 0x8, 0x2}, bxt_bits[] = {0x1, 0x2};
        return glk() ? glk_bits[phy] : bxt_bits[phy];
    }
    std::string blocker(u32 port) { return gpu().bxt_phys()->port_pll_blocker(port); }
};

class GlkPhy : public BxtPhy {
protected:
    sim::machine_config config() override { return bxt_machine(0x3184); }
};

// The firmware left every PHY on; each port's PLL locks with the full
// sequence and gives its port the DisplayPort rate.
TEST_F(BxtPhy, PortPllsLockOnTheFirmwaresPhys)
{
    struct {
        u32 port, phy, ch;
    } ports[] = {{0, 1, 0}, {1, 0, 0}, {2, 0, 1}};
    run([&] {
        map_registers();
        for (auto& p : ports) {
            SCOPED_TRACE(p.port);
            EXPECT_EQ(blocker(p.port), "the PLL has no reference clock selected");
            EXPECT_TRUE(program_port_pll(p.port, p.phy, p.ch));
            EXPECT_EQ(gpu().clocks()->port_khz(p.port), 270000u);
        }
    });
}

// Each port PLL word a driver leaves out keeps the lock away, with the
// reason.
struct pll_case {
    const char* name;
    void (*change)(pll_steps&);
    const char* reason;
};
const pll_case pll_cases[] = {
    {"NoReference", [](pll_steps& s) { s.ref_select = false; }, "no reference clock"},
    {"NoLoopFilter", [](pll_steps& s) { s.pll6 = false; }, "loop filter"},
    {"NoTargetCount", [](pll_steps& s) { s.pll8_9 = false; }, "target count"},
    {"NoDcoAmplitude", [](pll_steps& s) { s.pll10 = false; }, "DCO amplitude"},
    {"TenBitClockOff", [](pll_steps& s) { s.clock_10bit = false; }, "10-bit clock"},
    {"VcoTooHigh", [](pll_steps& s) { s.m2_int = 60; }, "outside 4.8-6.7 GHz"},
};

class BxtPortPll : public BxtPhy, public ::testing::WithParamInterface<pll_case> {};

TEST_P(BxtPortPll, AMissingStepKeepsTheLockAway)
{
    const pll_case& c = GetParam();
    run([&] {
        map_registers();
        pll_steps s;
        c.change(s);
        EXPECT_FALSE(program_port_pll(1, 0, 0, s));
        EXPECT_NE(blocker(1).find(c.reason), std::string::npos) << blocker(1);
        EXPECT_EQ(gpu().clocks()->port_khz(1), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, BxtPortPll, ::testing::ValuesIn(pll_cases),
                         [](const ::testing::TestParamInfo<pll_case>& i) { return std::string(i.param.name); });

// GEMINILAKE's PHY 0 brought up from cold: with PHY 1 (the rcomp PHY) on
// and its code copied it calibrates; without, its port's PLL never locks.
struct grc_case {
    const char* name;
    bool rcomp_first;        // PHY 1 powered and calibrated before PHY 0
    bool copy_code;
    bool release_early;      // reset released before the power is good
    bool rcomp_off_after;    // PHY 1 powered off again afterwards
    bool locks;
    const char* reason;
};
const grc_case grc_cases[] = {
    {"RcompPhyLendsItsCode", true, true, false, true, true, ""},
    {"RcompPhyOff", false, true, false, false, false, "resistance calibration"},
    {"CodeNotCopied", true, false, false, false, false, "resistance calibration"},
    {"ReleasedBeforePowerGood", true, true, true, false, false, "in reset"},
};

class GlkGrc : public GlkPhy, public ::testing::WithParamInterface<grc_case> {};

TEST_P(GlkGrc, ADependentPhyWorksOnlyWithTheRcompPhysCode)
{
    const grc_case& c = GetParam();
    run([&] {
        map_registers();
        for (u32 ctl : phy_ctl)
            wr(ctl, 0);
        wr(power_request, 0);
        EXPECT_EQ(rd(phy_base[0] + cl_status) & power_good, 0u);
        EXPECT_EQ(rd(phy_base[1] + grc_status) & grc_done, 0u);
        EXPECT_EQ(blocker(1), "PHY 0 has no power");
        if (c.rcomp_first) {
            power_on(1, false);
            wait_ns(grc_ns);
            EXPECT_TRUE(rd(phy_base[1] + grc_status) & grc_done);
            EXPECT_EQ(rd(phy_base[1] + ref_dw6) >> 24, u32(sim::gpu::bxt_ddi_phys::grc_code));
        }
        if (c.release_early) {
            wr(power_request, rd(power_request) | 0x1);
            wr(phy_ctl[0], release);
        }
        power_on(0, c.copy_code);
        if (c.rcomp_off_after) {
            wr(phy_ctl[1], 0);
            wr(power_request, rd(power_request) & ~0x8u);
        }
        EXPECT_EQ(program_port_pll(1, 0, 0), c.locks);
        EXPECT_NE(blocker(1).find(c.reason), std::string::npos) << blocker(1);
    });
}

INSTANTIATE_TEST_SUITE_P(Sequences, GlkGrc, ::testing::ValuesIn(grc_cases),
                         [](const ::testing::TestParamInfo<grc_case>& i) { return std::string(i.param.name); });

// A PHY that loses its power takes its port's lock with it.
TEST_F(GlkPhy, ALockedPortPllLosesItsLockWithItsPhy)
{
    run([&] {
        map_registers();
        ASSERT_TRUE(program_port_pll(2, 2, 0));
        wr(power_request, rd(power_request) & ~0x2u);
        wait_ns(lock_ns);
        EXPECT_FALSE(rd(port_pll_ctl + 8) & pll_lock);
        EXPECT_EQ(blocker(2), "PHY 2 has no power");
    });
}

// A lane-group write reaches the four lanes of its channel, and the
// latency optimisation shows per lane.
TEST_F(BxtPhy, LaneGroupWritesReachEveryLane)
{
    constexpr u32 lane_at[] = {0x0, 0x80, 0x200, 0x280};
    run([&] {
        map_registers();
        u32 b = phy_base[0];
        wr(b + 0xc00 + 0x108 + 0x200, 0x00aa5500);  // margin group of channel 1
        for (u32 l = 0; l < 4; l++)
            EXPECT_EQ(rd(b + 0x400 + 0x108 + 0x400 + lane_at[l]), 0x00aa5500u) << l;
        EXPECT_EQ(rd(b + 0x508), 0u) << "channel 0's lanes are not the group's";
        for (u32 l = 0; l < 4; l++)
            wr(b + 0x538 + 0x400 + lane_at[l], (0xdu >> l & 1) << 30);
        EXPECT_EQ(gpu().bxt_phys()->lane_optim(2), 0xdu);
        EXPECT_EQ(gpu().bxt_phys()->lane_optim(1), 0u);
    });
}

}  // namespace bxt_phy_test
