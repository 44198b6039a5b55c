// Hot-plug as a driver sees it: unplugging and plugging a monitor changes
// the pin's live status and, with detection enabled, latches its interrupt
// with the long-pulse bit; a sink's short pulse sets the short-pulse bit;
// pulses are told apart by the programmed duration; machine files plug
// and unplug monitors at set times; Type-C live status sits in the FIA
// behind TC cold.
#include "display_support.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

using namespace gpu_test;

namespace {

sim::gpu::output_config hdmi_b()
{
    sim::gpu::output_config o;
    o.port = "B";
    o.kind = sim::gpu::output_kind::hdmi;
    return o;
}

struct pin_case {
    const char* name;
    std::function<sim::machine_config()> machine;
    const char* output;
    std::vector<reg_write> enable;  // unmask the pin and enable its detection
    u32 live_reg, live_bit;         // live status
    u32 iir, iir_bit;               // where the interrupt latches (0: in the status register)
    u32 status_reg, long_bit, short_bit;
};

const pin_case pin_cases[] = {
    {"kbl_hdmi_c", [] { return *sim::named_machine("laptop"); }, "C", {{0xc4004, ~0x400000u}, {0xc4030, 1u << 12}},
     0xc4000, 0x400000, 0xc4008, 0x400000, 0xc4030, 1u << 9, 1u << 8},
    {"skl_dp_b", [] { return *sim::named_machine("desktop-skl"); }, "B", {{0xc4004, ~0x200000u}, {0xc4030, 1u << 4}},
     0xc4000, 0x200000, 0xc4008, 0x200000, 0xc4030, 1u << 1, 1u << 0},
    {"tgl_hdmi_b", [] { return *sim::named_machine("laptop-tgl"); }, "B", {{0xc4004, ~0x20000u}, {0xc4030, 1u << 7}},
     0xc4000, 0x20000, 0xc4008, 0x20000, 0xc4030, 1u << 5, 1u << 4},
    {"tgl_typec_d", [] { return *sim::named_machine("laptop-tgl"); }, "D", {{0x44474, ~0x10000u}, {0x44038, 1u << 3}},
     0x44470, 0x10000, 0x44478, 0x10000, 0x44038, 1u << 1, 1u << 0},
    {"g45_hdmi_b",
     [] {
         sim::gpu::gpu_config g;
         g.device = 0x2e22;
         g.outputs = {hdmi_b()};
         return pc_with(g);
     },
     "B", {{0x61110, 1u << 29}}, 0x61114, 1u << 29, 0, 0, 0x61114, 1u << 18, 1u << 17},
};

}  // namespace

class HotplugPin : public DisplayTest, public testing::WithParamInterface<pin_case> {
protected:
    sim::machine_config config() override { return GetParam().machine(); }
    u32 pending() { return GetParam().iir ? rd(GetParam().iir) & GetParam().iir_bit : 0; }
    void acknowledge()
    {
        const pin_case& c = GetParam();
        wr(c.status_reg, rd(c.status_reg));
        if (c.iir)
            wr(c.iir, c.iir_bit);
    }
};

// Unplug and plug: live status follows, a long pulse latches; a short
// pulse leaves the live status alone.
TEST_P(HotplugPin, PlugUnplugAndShortPulse)
{
    const pin_case& c = GetParam();
    auto& hp = *gpu().hotplug();
    run([&] {
        map_all();
        EXPECT_EQ(rd(c.live_reg) & c.live_bit, c.live_bit) << "connected at power-on";
        EXPECT_EQ(pending(), 0u) << "a monitor present at power-on is no event";
        for (auto [off, v] : c.enable)
            wr(off, v);

        ASSERT_TRUE(hp.plug(c.output, false));
        EXPECT_EQ(rd(c.live_reg) & c.live_bit, 0u);
        EXPECT_EQ(rd(c.status_reg) & (c.long_bit | c.short_bit), c.long_bit);
        if (c.iir)
            EXPECT_EQ(pending(), c.iir_bit);
        acknowledge();
        EXPECT_EQ(rd(c.status_reg) & (c.long_bit | c.short_bit), 0u) << "the status is write-one-to-clear";

        ASSERT_TRUE(hp.plug(c.output, true));
        EXPECT_EQ(rd(c.live_reg) & c.live_bit, c.live_bit);
        EXPECT_EQ(rd(c.status_reg) & (c.long_bit | c.short_bit), c.long_bit);
        if (c.iir)
            EXPECT_EQ(pending(), c.iir_bit);
        acknowledge();

        ASSERT_TRUE(hp.pulse(c.output, 1'000'000));  // 1 ms: a sink's interrupt request
        EXPECT_EQ(rd(c.status_reg) & (c.long_bit | c.short_bit), c.short_bit);
        if (c.iir)
            EXPECT_EQ(pending(), c.iir_bit);
        EXPECT_EQ(rd(c.live_reg) & c.live_bit, c.live_bit);
        acknowledge();
        ASSERT_TRUE(hp.pulse(c.output, 3'000'000));  // longer than 2 ms
        EXPECT_EQ(rd(c.status_reg) & (c.long_bit | c.short_bit), c.long_bit);
    });
}

// With the port's detection disabled, nothing latches, but the live status
// still follows the monitor.
TEST_P(HotplugPin, DisabledDetectionLatchesNothing)
{
    const pin_case& c = GetParam();
    run([&] {
        map_all();
        for (auto [off, v] : c.enable)
            if (off != c.status_reg && off != 0x61110)
                wr(off, v);
        gpu().hotplug()->plug(c.output, false);
        EXPECT_EQ(rd(c.live_reg) & c.live_bit, 0u);
        EXPECT_EQ(rd(c.status_reg) & (c.long_bit | c.short_bit), 0u);
        EXPECT_EQ(pending(), 0u);
        gpu().hotplug()->plug(c.output, true);
        EXPECT_EQ(rd(c.live_reg) & c.live_bit, c.live_bit);
        EXPECT_EQ(pending(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Pins, HotplugPin, testing::ValuesIn(pin_cases), [](const auto& info) { return info.param.name; });

class KblHotplug : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// SPT's duration field decides: with 100 ms programmed, a 3 ms pulse is short.
TEST_F(KblHotplug, PulseLengthAgainstTheProgrammedDuration)
{
    run([&] {
        map_all();
        wr(0xc4030, 1u << 12 | 3u << 10);  // port C enabled, 100 ms
        gpu().hotplug()->pulse("C", 3'000'000);
        EXPECT_EQ(rd(0xc4030) & 0x300, 0x100u);
        wr(0xc4030, rd(0xc4030));
        gpu().hotplug()->pulse("C", 150'000'000);
        EXPECT_EQ(rd(0xc4030) & 0x300, 0x200u);
    });
}

// A machine file's scenario: at 0.5 s the HDMI monitor goes away, at 0.8 s
// it comes back; the live status changes then and not before, and the
// interrupt latches.
class Scenario : public DisplayTest {
protected:
    sim::machine_config config() override
    {
        file_ = std::filesystem::temp_directory_path() / ("hotplug-scenario-" + std::to_string(getpid()) + ".toml");
        std::ifstream in(sim::machines_folder() / "laptop.toml");
        std::ofstream out(file_);
        out << in.rdbuf() << "\n[[event]]\nat = 0.5\noutput = \"C\"\naction = \"unplug\"\n"
            << "\n[[event]]\nat = 0.8\noutput = \"C\"\naction = \"plug\"\n";
        out.close();
        auto cfg = *sim::named_machine(file_.string());
        std::filesystem::remove(file_);
        return cfg;
    }
    std::filesystem::path file_;
};

TEST_F(Scenario, MonitorLeavesAndComesBackOnTime)
{
    run([&] {
        map_all();
        wr(0xc4004, ~0x400000u);
        wr(0xc4030, 1u << 12);
        while (GetClockNs() < 480'000'000)
            Delay(1);
        wait_ns(499'990'000 - GetClockNs());
        EXPECT_EQ(rd(0xc4000) & 0x400000, 0x400000u) << "gone early";
        EXPECT_EQ(rd(0xc4008), 0u);
        wait_ns(20'000);
        EXPECT_EQ(rd(0xc4000) & 0x400000, 0u);
        EXPECT_EQ(rd(0xc4008), 0x400000u);
        EXPECT_EQ(rd(0xc4030) & 0x300, 0x200u) << "a long pulse";
        wr(0xc4008, 0x400000);
        Delay(31);
        EXPECT_EQ(rd(0xc4000) & 0x400000, 0x400000u) << "back at 0.8 s";
        EXPECT_EQ(rd(0xc4008), 0x400000u);
    });
}

class TypeC : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-tgl"); }
    void pcode(u32 command, u32 data)
    {
        wr(0x138128, data);
        wr(0x13812c, 0);
        wr(0x138124, 0x80000000 | command);
        ASSERT_TRUE(wait_for(0x138124, 0x80000000, 0, 1'000'000));
    }
};

// The FIA reads all ones while the PHYs are in TC cold; with TC cold
// blocked it shows the DP-alt sink on Type-C port 1 (lanes, pin assignment
// C, live status) and nothing on port 2, whose connector is empty.
TEST_F(TypeC, FiaLiveStatusBehindTcCold)
{
    constexpr u32 lanes = 0x1638a0, complete = 0x163890, pins = 0x163880, owner = 0x163894;
    run([&] {
        map_all();
        EXPECT_EQ(rd(lanes), 0xffffffffu);
        wr(owner, 1);
        pcode(0x26, 0);  // block TC cold
        EXPECT_EQ(rd(owner), 0u) << "a write reached a PHY in TC cold";
        // Bit 4: the FIAs are modular (two ports each).
        EXPECT_EQ(rd(lanes), 0x3fu) << "port 1: four lanes, live DP-alt; port 2: nothing";
        EXPECT_EQ(rd(complete), 0x1u);
        EXPECT_EQ(rd(pins), 0x3u);
        wr(owner, 1);
        EXPECT_EQ(rd(owner), 1u);
        gpu().hotplug()->plug("E", true);
        EXPECT_EQ(rd(lanes), 0x2f3fu);
        gpu().hotplug()->plug("D", false);
        EXPECT_EQ(rd(lanes), 0x2f10u);
        pcode(0x26, 1);  // unblock
        EXPECT_EQ(rd(complete), 0xffffffffu);
    });
}
