// The DisplayPort outputs of the families before DDI turned off by a
// system suspend: the port goes through the idle pattern before its enable
// bit drops, the port A PLL of the eDP port goes off after the port, and
// the resume lights the desktop again.
#include "road_support.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/display.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_pm.h"

#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned long long dpoff_settle_ns = 3'000'000'000ull;
constexpr vmod::u32 dpoff_port_enable = 1u << 31;
constexpr vmod::u32 dpoff_audio_enable = 1u << 6;
constexpr vmod::u32 dpoff_edp_pll_enable = 1u << 14;

struct dpoff_case {
    const char* machine;
    const char* output;
    vmod::u32 port_reg;
    vmod::u32 pattern_mask;  // the training pattern field of this port
    vmod::u32 pattern_idle;  // its idle pattern
    bool edp_pll;            // the CPU's port A with its PLL bit
};

void PrintTo(const dpoff_case& c, std::ostream* os) { *os << c.machine << " " << c.output; }

class OlderDpOff : public ::testing::TestWithParam<dpoff_case> {};

}  // namespace

TEST_P(OlderDpOff, TheLinkIdlesBeforeThePortGoesOffAndTheDesktopComesBack)
{
    const dpoff_case& c = GetParam();
    sim::machine m(machine_with_one_monitor(c.machine, c.output));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    ASSERT_TRUE(m.run([&] { (void)call_module_entry(nullptr); }, "loader").ok);
    ASSERT_TRUE(m.run_for(dpoff_settle_ns).ok);
    ASSERT_EQ(desktop_difference(gpu, m, c.output), "");
    ASSERT_TRUE(gpu->regs().get(c.port_reg) & dpoff_port_enable);
    if (c.edp_pll)
        ASSERT_TRUE(gpu->regs().get(c.port_reg) & dpoff_edp_pll_enable);

    gpu->regs().record_trace(true, true);
    size_t from = gpu->regs().trace().size();
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_prepare(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend_late(kdev), 0);
                 }, "suspend").ok);
    ASSERT_TRUE(m.run_for(100'000'000).ok);
    EXPECT_FALSE(gpu->monitors()->view(c.output).picture) << "the pipe went off with the suspend";

    // The port's writes: the idle pattern with the port still on, then the
    // port off with its audio bit; the PLL of port A only after that.
    std::vector<vmod::u32> port;
    size_t off_at = 0, pll_off_at = 0;
    const auto& t = gpu->regs().trace();
    for (size_t i = from; i < t.size(); i++) {
        if (!t[i].write || t[i].offset != c.port_reg)
            continue;
        if (!(t[i].value & dpoff_port_enable) && !off_at) {
            off_at = i;
            ASSERT_FALSE(port.empty()) << "the port went off without the idle pattern";
            EXPECT_EQ(port.back() & c.pattern_mask, c.pattern_idle) << std::hex << port.back();
            EXPECT_TRUE(port.back() & dpoff_port_enable) << std::hex << port.back();
            EXPECT_EQ(t[i].value & (dpoff_port_enable | dpoff_audio_enable), 0u);
        }
        if (c.edp_pll && off_at && !pll_off_at && !(t[i].value & dpoff_edp_pll_enable))
            pll_off_at = i;
        port.push_back(t[i].value);
    }
    EXPECT_NE(off_at, 0u) << "the port was written off";
    EXPECT_EQ(gpu->regs().get(c.port_reg) & dpoff_port_enable, 0u);
    if (c.edp_pll) {
        EXPECT_GT(pll_off_at, off_at) << "the PLL goes off after the port";
        EXPECT_EQ(gpu->regs().get(c.port_reg) & dpoff_edp_pll_enable, 0u);
    }

    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_resume_early(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_resume(kdev), 0);
                 }, "resume").ok);
    ASSERT_TRUE(m.run_for(dpoff_settle_ns).ok);
    EXPECT_EQ(desktop_difference(gpu, m, c.output), "") << "the desktop is back";
    const std::string board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_TRUE(only_expected_errors(board)) << board;
    for (const std::string& e : m.host_errors())
        ADD_FAILURE() << "host error: " << e;
    m.clear_host_errors();
}

// G45's own port D and the PCH's port D of Ibex Peak (pattern in bits
// 29:28) and Panther Point (bits 10:8); Sandy Bridge's eDP on the CPU's
// port A.
INSTANTIATE_TEST_SUITE_P(Machines, OlderDpOff,
                         ::testing::Values(dpoff_case{"g45", "D", 0x64300, 3u << 28, 2u << 28, false},
                                           dpoff_case{"laptop-ilk", "D", 0xe4300, 3u << 28, 2u << 28, false},
                                           dpoff_case{"desktop-ivb", "D", 0xe4300, 7u << 8, 2u << 8, false},
                                           dpoff_case{"laptop-snb", "A", 0x64000, 3u << 28, 2u << 28, true}),
                         [](const ::testing::TestParamInfo<dpoff_case>& info) {
                             std::string n = std::string(info.param.machine) + "_" + info.param.output;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });
