// The panel power sequencer on the Kaby Lake laptop's eDP panel: the
// delays it programs, the waits before the first AUX reply, the delayed
// VDD release, and the delays clamped to what the registers can hold.
#include "sink_support.h"

#include <cstdint>
#include <vector>

namespace {

using namespace sink_test;
namespace dreg = sim::gpu::dreg;

constexpr u32 pp_base = dreg::pp_base_pch;
constexpr std::uint64_t ms_ns = 1'000'000;

class PpsTest : public SinkTest {
protected:
    // The time of the first write to PP_CONTROL from `from` on that sets
    // (or clears) the bits.
    std::uint64_t control_write(u32 bits, bool set, size_t from = 0)
    {
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset == pp_base + dreg::pp_control && ((t[i].value & bits) == (set ? bits : 0)))
                return t[i].time_ns;
        return 0;
    }

    // What a firmware leaves when it switched the panel off a moment ago:
    // a 600 ms power cycle running in the sequencer.
    void firmware_power_cycle()
    {
        sim::gpu::regfile& r = gpu().regs();
        r.write(pp_base + dreg::pp_div, 4, (r.get(pp_base + dreg::pp_div) & ~0x1fu) | 6);
        r.write(pp_base + dreg::pp_control, 4, dreg::pp_power_on);
        r.write(pp_base + dreg::pp_control, 4, 0);
        ASSERT_TRUE(r.read(pp_base + dreg::pp_status, 4) & dreg::pp_cycle_active);
    }
};

// A cold panel (off, no power cycle running): the first transfer forces
// VDD at once and talks after the panel's power-up delay.
TEST_F(PpsTest, ColdPanelFirstAuxWaitsOnlyThePowerUp)
{
    run_sinks([&](vmod::vyra_device* dev) {
        ASSERT_EQ(gpu().regs().read(pp_base + dreg::pp_status, 4), 0u);
        gpu().regs().record_trace(true, true);
        std::uint64_t setup = machine().now_ns();
        vmod::digital_port* edp = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        ASSERT_NE(edp, nullptr);
        gpu().traffic().clear();
        u8 rev = 0;
        ASSERT_EQ(dpcd_read(edp, 0x000, &rev, 1), 1);
        std::uint64_t vdd_on = control_write(dreg::pp_force_vdd, true);
        ASSERT_NE(vdd_on, 0u);
        EXPECT_LT(vdd_on - setup, 20 * ms_ns);
        const auto& log = gpu().traffic().entries();
        ASSERT_FALSE(log.empty());
        EXPECT_GE(log.front().at_ns - vdd_on, 200 * ms_ns);
        EXPECT_LT(log.front().at_ns - vdd_on, 220 * ms_ns);
        release_port(edp);
    });
}

// The firmware powers the panel down just before the set-up: the first
// transfer waits the power cycle, forces VDD, waits the panel's power-up
// delay, then talks; VDD goes off five power cycles after the transfer.
TEST_F(PpsTest, FirstAuxReplyAfterPowerCycleAndPowerUpThenVddOffFiveCyclesLater)
{
    run_sinks([&](vmod::vyra_device* dev) {
        firmware_power_cycle();
        gpu().regs().record_trace(true, true);
        std::uint64_t setup = machine().now_ns();
        vmod::digital_port* edp = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        ASSERT_NE(edp, nullptr);
        const vmod::intel_pps_state& pps = edp->dp.pps;
        // VBT: t1_t3 200 ms, power cycle 500 ms + 100 ms.
        EXPECT_EQ(pps.power_up_ms, 200);
        EXPECT_EQ(pps.power_cycle_ms, 600);
        EXPECT_EQ(pps.power_down_ms, 500);
        EXPECT_EQ(reg(pp_base + dreg::pp_on) >> 16 & 0x1fff, 2000u);
        EXPECT_EQ(reg(pp_base + dreg::pp_div) & 0x1f, 6u);

        gpu().traffic().clear();
        u8 rev = 0;
        ASSERT_EQ(dpcd_read(edp, 0x000, &rev, 1), 1);
        std::uint64_t done = machine().now_ns();
        std::uint64_t vdd_on = control_write(dreg::pp_force_vdd, true);
        ASSERT_NE(vdd_on, 0u);
        EXPECT_GE(vdd_on - setup, 600 * ms_ns);
        EXPECT_LT(vdd_on - setup, 640 * ms_ns);
        const auto& log = gpu().traffic().entries();
        ASSERT_FALSE(log.empty());
        EXPECT_GE(log.front().at_ns - vdd_on, 200 * ms_ns);
        EXPECT_LT(log.front().at_ns - vdd_on, 220 * ms_ns);
        EXPECT_EQ(log.front().reply->bytes.size(), 2u);

        size_t mark = gpu().regs().trace().size();
        vmod::msleep(2900);
        EXPECT_TRUE(reg(pp_base + dreg::pp_control) & dreg::pp_force_vdd);
        vmod::msleep(200);
        EXPECT_FALSE(reg(pp_base + dreg::pp_control) & dreg::pp_force_vdd);
        std::uint64_t vdd_off = control_write(dreg::pp_force_vdd, false, mark);
        ASSERT_NE(vdd_off, 0u);
        EXPECT_GE(vdd_off - done, 3000 * ms_ns);
        EXPECT_LT(vdd_off - done, 3030 * ms_ns);
        release_port(edp);
    });
}

// A second transfer while VDD is still forced neither waits nor rewrites
// PP_CONTROL.
TEST_F(PpsTest, TransferWithVddStillForcedGoesAtOnce)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* edp = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        ASSERT_NE(edp, nullptr);
        u8 rev = 0;
        ASSERT_EQ(dpcd_read(edp, 0x000, &rev, 1), 1);
        vmod::msleep(1000);
        gpu().regs().record_trace(true, true);
        std::uint64_t start = machine().now_ns();
        ASSERT_EQ(dpcd_read(edp, 0x001, &rev, 1), 1);
        EXPECT_LT(machine().now_ns() - start, 5 * ms_ns);
        EXPECT_EQ(control_write(dreg::pp_force_vdd, true), 0u);
        release_port(edp);
    });
}

struct delay_case {
    const char* name;
    vmod::vbt_panel_pps vbt;
    bool t12_quirk;
    int up_ms, down_ms, cycle_ms, bl_on_ms, bl_off_ms;
    u32 pp_on, pp_off, pp_div_cycle;
};

// Registers at 0 beforehand, so the VBT or the defaults decide. The VBT's
// power cycle always gains 100 ms (its register field counts from 0), so
// it never falls back to the default.
const delay_case delay_cases[] = {
    {"Defaults", {0, 0, 0, 0, 0}, false, 210, 500, 100, 50, 50, 2100u << 16 | 1, 5000u << 16 | 1, 1},
    {"T12Quirk", {0, 0, 0, 0, 5000}, true, 210, 500, 1400, 50, 50, 2100u << 16 | 1, 5000u << 16 | 1, 14},
    {"ClampedToFields", {0x3000, 0, 0, 0x2000, 40000}, false, 820, 820, 3100, 50, 50, 0x1fffu << 16 | 1,
     0x1fffu << 16 | 1, 31},
};

class PpsDelayTest : public PpsTest, public testing::WithParamInterface<delay_case> {};

TEST_P(PpsDelayTest, ProgrammedDelays)
{
    const delay_case& c = GetParam();
    run_sinks([&](vmod::vyra_device* dev) {
        for (u32 off : {dreg::pp_on, dreg::pp_off})
            gpu().regs().set(pp_base + off, 0);
        gpu().regs().set(pp_base + dreg::pp_div, 0);
        if (c.t12_quirk)
            dev->quirks |= vmod::QUIRK_INCREASE_T12_DELAY;
        dev->vbt.edp.pps = c.vbt;
        vmod::digital_port* edp = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        ASSERT_NE(edp, nullptr);
        const vmod::intel_pps_state& pps = edp->dp.pps;
        EXPECT_EQ(pps.power_up_ms, c.up_ms);
        EXPECT_EQ(pps.power_down_ms, c.down_ms);
        EXPECT_EQ(pps.power_cycle_ms, c.cycle_ms);
        EXPECT_EQ(pps.backlight_on_ms, c.bl_on_ms);
        EXPECT_EQ(pps.backlight_off_ms, c.bl_off_ms);
        EXPECT_EQ(reg(pp_base + dreg::pp_on), c.pp_on);
        EXPECT_EQ(reg(pp_base + dreg::pp_off), c.pp_off);
        // The reference divider counts 50 raw-clock MHz less one.
        u32 rawclk_mhz = dev->__runtime.rawclk_freq / 1000;
        ASSERT_NE(rawclk_mhz, 0u);
        EXPECT_EQ(reg(pp_base + dreg::pp_div), (50u * rawclk_mhz - 1) << 8 | c.pp_div_cycle);
        release_port(edp);
    });
}

INSTANTIATE_TEST_SUITE_P(Vbt, PpsDelayTest, testing::ValuesIn(delay_cases),
                         [](const testing::TestParamInfo<delay_case>& i) { return std::string(i.param.name); });

// Without a raw clock the reference divider keeps what it holds; only the
// power-cycle field changes.
TEST_F(PpsTest, NoRawClockLeavesTheReferenceDivider)
{
    run_sinks([&](vmod::vyra_device* dev) {
        gpu().regs().set(pp_base + dreg::pp_div, 0x0004af03);
        dev->__runtime.rawclk_freq = 0;
        vmod::digital_port* edp = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        ASSERT_NE(edp, nullptr);
        EXPECT_EQ(reg(pp_base + dreg::pp_div), 0x0004af00u | 6);
        release_port(edp);
    });
}

}  // namespace
