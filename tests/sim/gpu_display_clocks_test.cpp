// Display clocks and power handshakes: each PLL's power and lock bits follow
// the request after the configured delay and never before, and a PLL whose
// registers describe no clock never locks; the CD clock changes with the
// power controller's handshake; DBUF slices and the power gates' fuse
// status follow their wells.
#include "display_support.h"

using namespace gpu_test;

namespace {

sim::machine_config machine_with(u16 device) { return pc_with_device(device); }

struct pll_case {
    const char* name;
    std::function<sim::machine_config()> machine;
    std::vector<reg_write> power;  // the power handshake first, where there is one
    u32 power_reg, power_state;
    std::vector<reg_write> good, bad;  // a configuration that makes a clock, one that makes none
    u32 enable_reg, enable;
    u32 lock_reg, lock;
    u32 bad_enable = 0;  // the enable write of the bad configuration, where it is one
};

constexpr u64 lock_ns = 10'000;  // the machines' PLL delay

const pll_case pll_cases[] = {
    {"skl_dpll1_hdmi", [] { return *sim::named_machine("laptop"); }, {}, 0, 0,
     {{0x6c058, 0x5 | 0x21 << 6}, {0x6c040, 0x80000000 | 0x2000 << 9 | 371}, {0x6c044, 0x3a5}},
     {{0x6c058, 0x5 | 0x21 << 6}, {0x6c040, 0x80000000 | 300}, {0x6c044, 0x3a5}},  // DCO 7.2 GHz
     0x46014, 0x80000000, 0x6c060, 1u << 8},
    {"skl_dpll3_dp", [] { return *sim::named_machine("laptop"); }, {}, 0, 0,
     {{0x6c058, 0x5 | (1 | 1 << 1) << 18}},   // override, 1350 MHz
     {{0x6c058, 0x5 | (1 | 7 << 1) << 18}},   // no such link rate
     0x46060, 0x80000000, 0x6c060, 1u << 24},
    {"tgl_combo_dpll1", [] { return *sim::named_machine("laptop-tgl"); }, {{0x46014, 1u << 27}}, 0x46014, 1u << 26,
     {{0x16428c, 464 | 0x400 << 10}, {0x164290, 3 << 10 | 1 << 9 | 2 << 6 | 1 << 2}},
     {{0x16428c, 464 | 0x400 << 10}, {0x164290, 3 << 10 | 1 << 9 | 2 << 6}},  // no P divider
     0x46014, 0x88000000, 0x46014, 1u << 30},
    {"tgl_dkl_tc1", [] { return *sim::named_machine("laptop-tgl"); }, {{0x46030, 1u << 27}}, 0x46030, 1u << 26,
     {{0x1010a0, 2}, {0x1680d4, 1 << 12 | 2 << 8}, {0x168200, 2 << 8 | 105}, {0x168214, 0x40000000 | 0x1e0000 << 8}},
     {{0x1010a0, 2}, {0x1680d4, 1 << 12 | 2 << 8}, {0x168200, 2 << 8}, {0x168214, 0}},  // no feedback divider
     0x46030, 0x88000000, 0x46030, 1u << 30},
    {"icl_mg_tc1", [] { return machine_with(0x8a52); }, {{0x46030, 1u << 27}}, 0x46030, 1u << 26,
     {{0x1688d4, 1 << 12 | 2 << 8}, {0x168a00, 0x40000000 | 0x300000 << 8 | 168}, {0x168a04, 2}},
     {{0x1688d4, 1 << 12 | 2 << 8}, {0x168a00, 0x40000000 | 0x300000 << 8 | 168}, {0x168a04, 0}},
     0x46030, 0x88000000, 0x46030, 1u << 30},
    {"tgl_cdclk_pll", [] { return *sim::named_machine("laptop-tgl"); }, {}, 0, 0,
     {}, {}, 0x46070, 0x80000000 | 17, 0x46070, 1u << 30, 0x80000000},  // ratio 0
};

}  // namespace

class Pll : public DisplayTest, public testing::WithParamInterface<pll_case> {
protected:
    sim::machine_config config() override { return GetParam().machine(); }
    void apply(const std::vector<reg_write>& w)
    {
        for (auto [off, v] : w)
            wr(off, v);
    }
    // The bit is clear just before the delay ends and set just after.
    void expect_follows(u32 reg, u32 bit, bool on, u64 since, const char* what)
    {
        wait_ns(since + lock_ns - 500 - GetClockNs());
        EXPECT_EQ((rd(reg) & bit) != 0, !on) << what << " before the delay";
        wait_ns(since + lock_ns + 500 - GetClockNs());
        EXPECT_EQ((rd(reg) & bit) != 0, on) << what << " after the delay";
    }
};

TEST_P(Pll, LocksAfterTheDelayOnlyWithAValidConfiguration)
{
    const pll_case& c = GetParam();
    run([&] {
        map_all();
        if (c.bad_enable) {
            // The CD clock's PLL runs from power-on: off first.
            u64 t = GetClockNs();
            wr(0x46070, 0);
            expect_follows(0x46070, c.lock, false, t, "unlock");
        }
        if (!c.power.empty()) {
            u64 t = GetClockNs();
            apply(c.power);
            expect_follows(c.power_reg, c.power_state, true, t, "power state");
        }
        apply(c.good);
        u64 t = GetClockNs();
        wr(c.enable_reg, c.enable);
        expect_follows(c.lock_reg, c.lock, true, t, "lock");
        t = GetClockNs();
        wr(c.enable_reg, c.enable & ~0x80000000u);
        expect_follows(c.lock_reg, c.lock, false, t, "unlock");

        // Enabled with a configuration that makes no clock: never locks.
        apply(c.bad);
        wr(c.enable_reg, c.bad_enable ? c.bad_enable : c.enable);
        wait_ns(10 * lock_ns);
        EXPECT_EQ(rd(c.lock_reg) & c.lock, 0u) << "locked without a clock";
        // Mended while enabled, it locks.
        apply(c.good);
        if (c.bad_enable)
            wr(c.enable_reg, c.enable);
        wait_ns(2 * lock_ns);
        EXPECT_EQ(rd(c.lock_reg) & c.lock, c.lock);
    });
}

INSTANTIATE_TEST_SUITE_P(Plls, Pll, testing::ValuesIn(pll_cases), [](const auto& info) { return info.param.name; });

class HswClocks : public DisplayTest {
protected:
    sim::machine_config config() override { return machine_with(0x0412); }
};

// HASWELL: the LC PLL drops its lock a while after it is disabled and the
// CD clock's switch to FCLK is acknowledged; a port's clock is what its
// clock select routes (WRPLL 1 at 148.5 MHz here), none without one.
TEST_F(HswClocks, LcPllAndPortClockRouting)
{
    run([&] {
        map_all();
        EXPECT_EQ(rd(0x130040) & (1u << 30), 1u << 30) << "the firmware left the LC PLL locked";
        wr(0x130040, 1u << 21);
        EXPECT_TRUE(wait_for(0x130040, 1u << 19, 1u << 19, 100'000)) << "FCLK switch";
        wr(0x130040, 0);
        EXPECT_EQ(rd(0x130040) & (1u << 19), 0u);

        auto* clocks = gpu().clocks();
        EXPECT_EQ(clocks->port_khz(1), 0u) << "no clock selected";
        // N2 44, P 4, R2 40 from the 2.7 GHz LC PLL: (2700000 x 44 / 10) / 160 x 2.
        wr(0x46040, 0xb0000000 | 44 << 16 | 4 << 8 | 40);
        wr(0x46100 + 4, 0x80000000);
        wait_ns(2 * lock_ns);
        EXPECT_EQ(clocks->port_khz(1), 148500u);
        wr(0x46100 + 4, 0x20000000);  // LC PLL 1350
        EXPECT_EQ(clocks->port_khz(1), 270000u);
        wr(0x46100 + 4, 0xe0000000);
        EXPECT_EQ(clocks->port_khz(1), 0u);
    });
}

class SklClocks : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// A CD clock change as the driver makes it: the power controller agrees,
// DPLL 0 goes off and comes back at the new VCO, and the CD clock follows
// the control register.
TEST_F(SklClocks, CdClockChangeWithThePowerControllerHandshake)
{
    run([&] {
        map_all();
        auto* clocks = gpu().clocks();
        EXPECT_EQ(clocks->cdclk_khz(), 337500u) << "the firmware's CD clock";
        wr(0x138128, 3);
        wr(0x13812c, 0);
        wr(0x138124, 0x80000007);
        ASSERT_TRUE(wait_for(0x138124, 0x80000000, 0, 1'000'000));
        EXPECT_EQ(rd(0x138128) & 1, 1u) << "ready for the change";
        wr(0x46010, 0);
        ASSERT_TRUE(wait_for(0x46010, 1u << 30, 0));
        wr(0x46000, 1u << 26 | (540000 - 1000) / 500);
        wr(0x6c058, (rd(0x6c058) & ~0x3eu) | 9);  // VCO 8640 MHz
        wr(0x46010, 0x80000000);
        ASSERT_TRUE(wait_for(0x46010, 1u << 30, 1u << 30));
        EXPECT_EQ(rd(0x6c060) & 1, 1u) << "DPLL 0 in the lock status too";
        EXPECT_EQ(clocks->cdclk_khz(), 540000u);
    });
}

class TglPower : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-tgl"); }
};

// DBUF slices power up and down after the delay, never before; a power
// gate's fuse distribution shows while its well is on.
TEST_F(TglPower, DbufSlicesAndFuseStatusFollow)
{
    constexpr u64 dbuf_ns = 2'000;
    run([&] {
        map_all();
        for (u32 slice : {0x45008u, 0x44fe8u}) {
            u64 t = GetClockNs();
            wr(slice, 0x80000000 | 8u << 19);
            EXPECT_EQ(rd(slice), 0x80000000u | 8u << 19) << "powered before the delay";
            wait_ns(t + dbuf_ns + 200 - GetClockNs());
            EXPECT_EQ(rd(slice), 0xc0000000u | 8u << 19);
            wr(slice, 0x40000000);
            EXPECT_EQ(rd(slice) & 0xc0000000u, 0x40000000u) << "the state bit is not the driver's to write";
        }
        EXPECT_EQ(rd(0x42000) & (1u << 27), 1u << 27) << "gate 0";
        EXPECT_EQ(rd(0x42000) & (1u << 25), 0u) << "gate 2 while power well 2 is off";
        wr(0x45404, 1u << 3);  // power well 2 (index 1)
        EXPECT_TRUE(wait_for(0x45404, 1u << 2, 1u << 2));
        EXPECT_EQ(rd(0x42000) & (1u << 25), 1u << 25);
        // The DC state register keeps only its platform's fields.
        wr(0x45504, 0xffffffff);
        EXPECT_EQ(rd(0x45504), 0x6000000bu);
    });
}

class Adlp : public DisplayTest {
protected:
    sim::machine_config config() override { return machine_with(0x46a6); }
};

// ALDERLAKE_P, Type-C port 1 (port D, PHY F) wired for DisplayPort: its
// Dekel PLL at the 2.7 GHz link rate, routed by the port's clock select,
// the transcoder clock chosen by PHY, the link M/N giving 148.5 MHz.
TEST_F(Adlp, TypeCPortClockFeedsThePipeThroughItsPhy)
{
    run([&] {
        map_all();
        power_wells_on();  // pipe A's own well
        wr(0x46038, 1u << 27);
        ASSERT_TRUE(wait_for(0x46038, 1u << 26, 1u << 26));
        wr(0x1010a0, 2);
        wr(0x1680d4, 1 << 12 | 2 << 8);  // div1 3, div2 2
        wr(0x168200, 2 << 8 | 105);
        wr(0x168214, 0x40000000 | 0x1e0000 << 8);
        wr(0x46038, 0x88000000);
        ASSERT_TRUE(wait_for(0x46038, 1u << 30, 1u << 30));
        wr(0x4610c, 0x80000000);                     // port D: its Type-C PLL
        wr(0x164280, rd(0x164280) & ~(1u << 12));    // Type-C port 1's clock on
        EXPECT_EQ(gpu().clocks()->port_khz(3), 270000u);
        program_timings();
        wr(0x60040, 148500);                         // link M/N
        wr(0x60044, 270000);
        wr(0x46140, 4u << 28);                       // by port: not this display version's rule
        wr(0x60400, 0x80000000 | 4u << 27 | 2u << 24 | 3u << 1);
        wr(0x70008, 0x80000000);
        EXPECT_FALSE(engine().pipe_running(0));
        wr(0x46140, 6u << 28);                       // PHY F + 1
        EXPECT_TRUE(engine().pipe_running(0));
        EXPECT_EQ(engine().pipe_clock_khz(0), 148500u);
    });
}

class G45Clocks : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("g45"); }
};

// G45's pipe DPLL: the post dividers go in only with VGA mode on, the
// oscillator settles before its clock reaches the pipe, and a transcoder
// enabled while it settles does not start until it is enabled again.
TEST_F(G45Clocks, TheDpllTakesItsDividersThroughVgaModeAndSettlesBeforeThePipeStarts)
{
    constexpr u32 dpll_a = 0x6014, fp0_a = 0x6040, pipeconf_a = 0x70008;
    // 96 MHz reference, m 124, n 4, p 2 x 10: 148.8 MHz; the other P1 gives p 3 x 10.
    constexpr u32 dpll = 0x80000000 | 1 << 28 | 1 << 26 | 1 << 17, other_p1 = 0x80000000 | 1 << 28 | 1 << 26 | 1 << 18;
    run([&] {
        map_all();
        auto khz = [&] { return gpu().clocks()->gmch_dpll_khz(0); };
        wr(fp0_a, 2 << 16 | 20 << 8 | 12);
        wr(dpll_a, dpll);
        wait_ns(150'000);
        EXPECT_EQ(khz(), 0u) << "VGA mode never on: no post dividers";
        wr(dpll_a, dpll & ~(1u << 28));
        wr(dpll_a, dpll);
        EXPECT_EQ(khz(), 0u) << "settling";
        wait_ns(150'000);
        EXPECT_EQ(khz(), 148800u);
        wr(dpll_a, other_p1);
        EXPECT_EQ(khz(), 148800u) << "a new P1 without VGA mode keeps the old one";
        wr(dpll_a, other_p1 & ~(1u << 28));
        wr(dpll_a, other_p1);
        wait_ns(150'000);
        EXPECT_EQ(khz(), 99200u);

        // Back to 148.8 MHz, with the transcoder enabled at once.
        wr(dpll_a, dpll & ~(1u << 28));
        wr(dpll_a, dpll);
        program_timings();
        wr(pipeconf_a, 0x80000000);
        wait_ns(frame_ns);
        EXPECT_FALSE(engine().pipe_running(0)) << "enabled on a settling DPLL";
        EXPECT_EQ(gpu().faults().count(sim::gpu::fault_kind::unsettled_clock), 1u);
        wr(pipeconf_a, 0);
        wr(pipeconf_a, 0x80000000);
        EXPECT_TRUE(engine().pipe_running(0));
        EXPECT_EQ(engine().pipe_clock_khz(0), 148800u);
    });
}
