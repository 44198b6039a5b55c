// A whole machine through a system suspend and resume: the module boots and
// takes the desktop over, the power-management operations run in the order
// the system calls them, and the desktop comes back on the same monitor;
// the references the suspend handed over come back with the resume.
#include "road_support.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/punit.h"
#include "host/display.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_pm.h"

#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr unsigned long long cycle_settle_ns = 3'000'000'000ull;

struct cycle_case {
    const char* machine;
    const char* desktop_output;
};

void PrintTo(const cycle_case& c, std::ostream* os) { *os << c.machine; }

class SuspendResume : public ::testing::TestWithParam<cycle_case> {};

}  // namespace

// Suspend switches the desktop's pipe off (the monitor goes dark) and keeps
// its state; resume restores it and the monitor shows the desktop again.
// The suspend takes the INIT power reference and the resume gives it back,
// so the display's references stand as the load left them.
TEST_P(SuspendResume, TheDesktopGoesDarkAndComesBack)
{
    const cycle_case& c = GetParam();
    auto cfg = sim::named_machine(c.machine);
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    ASSERT_TRUE(m.run([&] { (void)call_module_entry(nullptr); }, "loader").ok);
    ASSERT_TRUE(m.run_for(cycle_settle_ns).ok);
    ASSERT_EQ(desktop_difference(gpu, m, c.desktop_output), "");

    vmod::u32 init_uses = 0, wakerefs = 0;
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     init_uses = dev->power_domains.domain_use_count[static_cast<int>(vmod::power_domain::INIT)];
                     wakerefs = dev->runtime_pm.wakeref_count;
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_prepare(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend_late(kdev), 0);
                 }, "suspend").ok);
    ASSERT_TRUE(m.run_for(100'000'000).ok);
    sim::gpu::monitor_view off = gpu->monitors()->view(c.desktop_output);
    EXPECT_FALSE(off.picture) << "the pipe went off with the suspend";
    EXPECT_EQ(off.pipe, -1) << off.dark;

    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_resume_early(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_resume(kdev), 0);
                 }, "resume").ok);
    ASSERT_TRUE(m.run_for(cycle_settle_ns).ok);
    EXPECT_EQ(desktop_difference(gpu, m, c.desktop_output), "") << "the desktop is back";
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     EXPECT_EQ(dev->power_domains.domain_use_count[static_cast<int>(vmod::power_domain::INIT)],
                               init_uses)
                         << "the INIT reference went back";
                     EXPECT_EQ(dev->power_domains.init_wakeref, 0u);
                     EXPECT_EQ(dev->runtime_pm.wakeref_count, wakerefs);
                 }, "check").ok);
    const std::string board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_TRUE(only_expected_errors(board)) << board;
    m.clear_host_errors();
}

// On VALLEYVIEW the display well goes off in the late suspend step; the
// suspend has stopped output polling by then, and the well's switch-off
// must not start it again: polling would probe the ports of a device that
// is going to sleep. The resume sets polling up as the load left it.
TEST(SuspendResumeVlv, TheDisplayWellGoingOffDoesNotRestartPolling)
{
    auto cfg = sim::named_machine("tablet-vlv");
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    ASSERT_NE(gpu->punit(), nullptr);
    constexpr vmod::u32 display_well = 3;  // the display well's Punit index
    ASSERT_TRUE(m.run([&] { (void)call_module_entry(nullptr); }, "loader").ok);
    ASSERT_TRUE(m.run_for(cycle_settle_ns).ok);

    bool polling_at_load = false;
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     polling_at_load = dev->drm.mode_config.poll_running;
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_prepare(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend_late(kdev), 0);
                 }, "suspend").ok);
    ASSERT_TRUE(m.run_for(1'000'000'000ull).ok);
    EXPECT_FALSE(gpu->punit()->well_on(display_well)) << "the suspend switched the display well off";
    ASSERT_TRUE(m.run([&] {
                     EXPECT_FALSE(loaded_vyra_device()->drm.mode_config.poll_running)
                         << "output polling stays off while suspended";
                 }, "suspended").ok);

    ASSERT_TRUE(m.run([&] {
                     vmod::zuv_device* kdev = &loaded_vyra_device()->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_resume_early(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_resume(kdev), 0);
                 }, "resume").ok);
    ASSERT_TRUE(m.run_for(cycle_settle_ns).ok);
    EXPECT_TRUE(gpu->punit()->well_on(display_well));
    ASSERT_TRUE(m.run([&] {
                     EXPECT_EQ(loaded_vyra_device()->drm.mode_config.poll_running, polling_at_load);
                 }, "check").ok);
    const std::string board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_TRUE(only_expected_errors(board)) << board;
    m.clear_host_errors();
}

INSTANTIATE_TEST_SUITE_P(Machines, SuspendResume,
                         ::testing::Values(cycle_case{"laptop", "A"}, cycle_case{"desktop-skl", "B"},
                                           cycle_case{"laptop-tgl", "A"}, cycle_case{"laptop-adlp", "A"}),
                         [](const ::testing::TestParamInfo<cycle_case>& info) {
                             std::string name = info.param.machine;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
