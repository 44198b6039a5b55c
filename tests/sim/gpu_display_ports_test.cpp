// Ports from the driver's side: straps and detected bits name the fitted
// ports; a DDI buffer leaves idle only with a running clock; the DP
// transport reports its idle patterns; FDI receivers lock on the training
// patterns; the analog port's detection cycle; the panel power sequencer's
// T1-T12 timing and its write protection.
#include "display_support.h"

#include "gpu/display_ports.h"

using namespace gpu_test;

namespace {

constexpr u64 ms = 1'000'000;
constexpr auto kind_hdmi = sim::gpu::output_kind::hdmi;
constexpr auto kind_dp = sim::gpu::output_kind::dp;

sim::gpu::output_config output(const char* port, sim::gpu::output_kind kind)
{
    sim::gpu::output_config o;
    o.port = port;
    o.kind = kind;
    return o;
}

sim::machine_config machine_with(u16 device, std::vector<sim::gpu::output_config> outputs)
{
    sim::gpu::gpu_config g;
    g.device = device;
    g.outputs = std::move(outputs);
    return pc_with(g);
}

// A machine file's own strap values removed, so that the outputs decide.
sim::machine_config without_straps(const char* name)
{
    return named_with(name, [](sim::gpu::gpu_config& g) { g.registers.erase(0xc2014); });
}

struct presence_case {
    const char* name;
    std::function<sim::machine_config()> machine;
    u32 reg, value;  // the register and what it reads at power-on
    u32 mask;        // its read-only presence bits
};

const presence_case presence_cases[] = {
    // KBL laptop: DDI B and C strapped; port A detected with four lanes.
    {"laptop_sfuse_strap", [] { return without_straps("laptop"); }, 0xc2014, 0x6, 0xf},
    {"laptop_ddi_a", [] { return without_straps("laptop"); }, 0x64000, 0x91, 0x1},
    {"desktop_skl_ddi_a", [] { return without_straps("desktop-skl"); }, 0x64000, 0x80, 0x1},
    // SNB: the CPT PCH's display-present strap; HDMI B fitted, DP D fitted.
    {"snb_sfuse_strap", [] { return machine_with(0x0126, {output("B", kind_hdmi), output("D", kind_dp)}); }, 0xc2014,
     1u << 13, 1u << 13},
    {"snb_hdmi_b", [] { return machine_with(0x0126, {output("B", kind_hdmi), output("D", kind_dp)}); }, 0xe1140, 0x4, 0x4},
    {"snb_dp_b", [] { return machine_with(0x0126, {output("B", kind_hdmi), output("D", kind_dp)}); }, 0xe4100, 0, 0x4},
    {"snb_dp_d", [] { return machine_with(0x0126, {output("B", kind_hdmi), output("D", kind_dp)}); }, 0xe4300, 0x4, 0x4},
    {"g45_sdvo_b", [] { return machine_with(0x2e22, {output("B", kind_hdmi)}); }, 0x61140, 0x4, 0x4},
    {"g45_sdvo_c", [] { return machine_with(0x2e22, {output("B", kind_hdmi)}); }, 0x61160, 0, 0x4},
};

}  // namespace

class Presence : public DisplayTest, public testing::WithParamInterface<presence_case> {
protected:
    sim::machine_config config() override { return GetParam().machine(); }
};

TEST_P(Presence, BitsNameTheFittedPortsAndIgnoreWrites)
{
    const presence_case& c = GetParam();
    run([&] {
        map_all();
        EXPECT_EQ(rd(c.reg), c.value);
        wr(c.reg, ~c.value & c.mask);
        EXPECT_EQ(rd(c.reg) & c.mask, c.value & c.mask) << "a presence bit changed";
    });
}

INSTANTIATE_TEST_SUITE_P(Ports, Presence, testing::ValuesIn(presence_cases), [](const auto& info) { return info.param.name; });

class Ddi : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// The buffer's idle bit clears a delay after enabling, and only once the
// port's clock runs; disabling sets it again after the same delay.
TEST_F(Ddi, BufferLeavesIdleOnlyWithAClock)
{
    constexpr u32 buf_c = 0x64200;
    constexpr u64 delay = 2'000;
    run([&] {
        map_all();
        power_wells_on();
        EXPECT_EQ(rd(buf_c), 0x80u) << "idle at power-on";
        wr(buf_c, 0x80000000);
        wait_ns(10 * delay);
        EXPECT_EQ(rd(buf_c) & 0x80, 0x80u) << "active without a clock";
        wr(buf_c, 0);
        modeset_1080p("laptop");  // DPLL 1 to port C
        u64 t = GetClockNs();
        wr(buf_c, 0x80000000);
        wait_ns(t + delay - 300 - GetClockNs());
        EXPECT_EQ(rd(buf_c) & 0x80, 0x80u);
        wait_ns(600);
        EXPECT_EQ(rd(buf_c) & 0x80, 0u) << "still idle after the delay";
        t = GetClockNs();
        wr(buf_c, 0);
        EXPECT_EQ(rd(buf_c) & 0x80, 0u) << "idle at once";
        wait_ns(t + delay + 300 - GetClockNs());
        EXPECT_EQ(rd(buf_c) & 0x80, 0x80u);
    });
}

// DP_TP_STATUS shows the minimum idle patterns sent while the transport
// sends idle patterns from an active buffer.
TEST_F(Ddi, TransportReportsIdlePatterns)
{
    constexpr u32 buf_c = 0x64200, tp_ctl_c = 0x64240, tp_status_c = 0x64244;
    run([&] {
        map_all();
        power_wells_on();
        modeset_1080p("laptop");  // DPLL 1 to port C
        wr(tp_ctl_c, 0x80000000 | 2 << 8);  // idle
        EXPECT_EQ(rd(tp_status_c) & (1u << 25), 0u) << "idle patterns from a buffer that is off";
        wr(buf_c, 0x80000000);
        ASSERT_TRUE(wait_for(buf_c, 0x80, 0));
        wr(tp_ctl_c, 0x80000000 | 0 << 8);  // pattern 1
        EXPECT_EQ(rd(tp_status_c) & (1u << 25), 0u);
        wr(tp_ctl_c, 0x80000000 | 2 << 8);
        EXPECT_EQ(rd(tp_status_c) & (1u << 25), 1u << 25);
        wr(tp_ctl_c, 2 << 8);
        EXPECT_EQ(rd(tp_status_c) & (1u << 25), 0u) << "the transport is off";
    });
}

class Snb : public DisplayTest {
protected:
    sim::machine_config config() override { return machine_with(0x0126, {output("A", sim::gpu::output_kind::edp), output("B", kind_hdmi)}); }
};

// FDI: bit lock on pattern 1 at both ends (their PLLs on, the same
// lanes), symbol lock on pattern 2; the identity bits are written back to
// clear them.
TEST_F(Snb, FdiReceiverLocksOnTheTrainingPatterns)
{
    constexpr u32 tx = 0x60100, rx = 0xf000c, iir = 0xf0014;
    constexpr u32 lanes = 3 << 19, tx_pll = 1 << 14, rx_pll = 1 << 13;
    run([&] {
        map_all();
        wr(tx, 0x80000000 | lanes | tx_pll);
        EXPECT_EQ(rd(iir), 0u) << "the receiver is off";
        wr(rx, 0x80000000 | lanes | rx_pll);  // CPT: pattern 1 in bits 9:8
        EXPECT_EQ(rd(iir), 0x100u);
        wr(iir, 0x100);
        wr(tx, 0x80000000 | lanes | tx_pll | 1 << 28);
        wr(rx, 0x80000000 | lanes | rx_pll | 1 << 8);
        EXPECT_EQ(rd(iir) & 0x200, 0x200u);
        wr(tx, 0x80000000 | lanes | tx_pll | 1 << 28);
        wr(rx, 0x80000000 | lanes | rx_pll | 0 << 8);
        wr(iir, 0x300);
        EXPECT_EQ(rd(iir), 0u) << "mismatched patterns lock nothing";
    });
}

// The panel power sequencer, SNB: T1+T3 after the request, T10 then the
// power cycle after the panel goes off, a new power-on waits out the cycle;
// the delay registers are write-protected while the panel is on and the
// unlock key is not in PP_CONTROL.
TEST_F(Snb, PanelPowerSequenceAndItsLock)
{
    constexpr u32 status = 0xc7200, control = 0xc7204, on = 0xc7208, off = 0xc720c, div = 0xc7210;
    run([&] {
        map_all();
        wr(on, 2100u << 16 | 500);    // T1+T3 210 ms, T8 50 ms
        wr(off, 5000u << 16 | 500);   // T10 500 ms, T9 50 ms
        wr(div, 0x4af00 | 7);         // power cycle 700 ms
        EXPECT_EQ(rd(status), 0u);
        auto* ports = gpu().ports();
        EXPECT_FALSE(ports->panel_powered());
        wr(control, 0xabcd0000 | 0x8);  // VDD forced: the panel's AUX has power
        EXPECT_TRUE(ports->panel_powered());
        EXPECT_EQ(rd(status), 0u) << "VDD is not panel power";
        u64 t = GetClockNs();
        wr(control, 0xabcd0000 | 0x3);
        EXPECT_EQ(rd(status), 0x90000001u) << "powering up";
        wait_ns(t + 209 * ms - GetClockNs());
        EXPECT_EQ(rd(status), 0x90000001u);
        wait_ns(2 * ms);
        EXPECT_EQ(rd(status), 0x80000008u) << "on and idle";

        // Locked: the key is gone and the panel is on.
        wr(control, 0x3);
        wr(on, 1u << 16);
        EXPECT_EQ(rd(on), 2100u << 16 | 500) << "a locked register took a write";
        wr(control, 0xabcd0003);
        wr(on, 2100u << 16 | 500);

        t = GetClockNs();
        wr(control, 0xabcd0000);
        EXPECT_EQ(rd(status), 0x20000006u) << "powering down";
        wait_ns(t + 501 * ms - GetClockNs());
        EXPECT_EQ(rd(status), 0x08000000u) << "the power cycle runs";
        u64 cycle_end = t + 1200 * ms;
        wr(control, 0xabcd0001);  // too early: waits for the cycle
        EXPECT_EQ(rd(status), 0x08000000u);
        wait_ns(cycle_end - 1 * ms - GetClockNs());
        EXPECT_EQ(rd(status), 0x08000000u);
        wait_ns(2 * ms);
        EXPECT_EQ(rd(status), 0x90000001u) << "powering up after the cycle";
    });
}

class G45 : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("g45"); }
};

// The CRT detection cycle: the force bit clears itself after the detection
// time; the sense bits then tell whether a monitor loads the lines.
TEST_F(G45, CrtDetectionCycle)
{
    constexpr u32 en = 0x61110, stat = 0x61114;
    constexpr u64 cycle = 1'000'000;
    run([&] {
        map_all();
        u64 t = GetClockNs();
        wr(en, 1u << 3);
        EXPECT_EQ(rd(en) & (1u << 3), 1u << 3);
        wait_ns(t + cycle + 1000 - GetClockNs());
        EXPECT_EQ(rd(en) & (1u << 3), 0u) << "the force bit did not clear";
        EXPECT_EQ(rd(stat) & 0x300, 0x300u) << "the monitor";
        gpu().hotplug()->plug("VGA", false);
        wr(en, 1u << 3);
        wait_ns(cycle + 1000);
        EXPECT_EQ(rd(stat) & 0x300, 0u) << "a monitor after unplugging";
    });
}
