// CHERRYVIEW's port readiness: the lanes of ports B and C in pipe A's DPLL
// and of port D in the PHY status register, waited for until they read as
// the caller expects; and a clock of the clock unit read over the
// sideband while its divider changes.
#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"

#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u16 chv_gpu = 0x22b0;

struct port_ready_case {
    port which;
    u32 expected;
    const char* warning;  // empty: ready at once
};

// With the PHY as the machine starts, ports B and C read all four lanes
// (0xf); port D's status register reads 0. Port C's expectation moves to
// bits 7:4 of the DPLL, and the warning shows the masked value read.
const port_ready_case port_ready_cases[] = {
    {PORT_B, 0xf, ""},
    {PORT_B, 0x0, "port ready: got 0xf, expected 0x0"},
    {PORT_C, 0xf, ""},
    {PORT_C, 0x3, "port ready: got 0xf0, expected 0x30"},
    {PORT_D, 0x1, "port ready: got 0x0, expected 0x1"},
};

class VlvPortReady : public DisplayTest, public ::testing::WithParamInterface<port_ready_case> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(chv_gpu)); }
};

TEST_P(VlvPortReady, WaitsForTheLanesOrWarnsWithWhatItRead)
{
    const port_ready_case& c = GetParam();
    warnings_expected = c.warning[0] != 0;
    static char name[] = "DDI X";
    run_with_crtcs([&](vyra_device* dev) {
        auto dig_port = std::make_unique<digital_port>();
        dig_port->encoder.port = c.which;
        dig_port->encoder.base.base.id = 42;
        dig_port->encoder.base.name = name;
        vlv_port_ready_wait(dev, dig_port.get(), c.expected);
    });
    if (c.warning[0]) {
        EXPECT_TRUE(board_has(std::string("timed out waiting for [ENCODER:42:DDI X] ") + c.warning)) << board();
    } else {
        EXPECT_FALSE(board_has("timed out")) << board();
    }
}

INSTANTIATE_TEST_SUITE_P(Cherryview, VlvPortReady, ::testing::ValuesIn(port_ready_cases));

}  // namespace

namespace {

class VlvCck : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(chv_gpu)); }
};

// A divider just requested is what the clock settles at: read before the
// unit took it, the clock is the requested divider's (2 x 1600 MHz / 16)
// after a warning; read after, the same without one.
TEST_F(VlvCck, ClockFollowsTheRequestedDivider)
{
    warnings_expected = true;
    u32 early = 0, late = 0;
    size_t warnings_early = 0, warnings_late = 0;
    auto count = [this] {
        size_t n = 0;
        for (size_t at = 0; (at = board().find("czclk change in progress", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    run_with_crtcs([&](vyra_device* dev) {
        vlv_iosf_sb_acquire(dev, 1u << VLV_IOSF_SB_CCK);
        vlv_cck_reg_write(dev, 0x62, 15);
        vlv_iosf_sb_release(dev, 1u << VLV_IOSF_SB_CCK);
        early = vlv_cck_clock(dev, "czclk", 0x62);
        warnings_early = count();
        msleep(20);
        late = vlv_cck_clock(dev, "czclk", 0x62);
        warnings_late = count();
    });
    EXPECT_EQ(early, 200000u);
    EXPECT_EQ(warnings_early, 1u) << board();
    EXPECT_EQ(late, 200000u);
    EXPECT_EQ(warnings_late, 1u) << board();
}

}  // namespace
