// A whole machine through a system suspend and resume: the module boots and
// takes the desktop over, the power-management operations run in the order
// the system calls them, and the desktop comes back on the same monitor;
// the references the suspend handed over come back with the resume. A host
// program's batch still runs after the resume.
#include "road_support.h"
#include "support/host_program.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/user_memory.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/punit.h"
#include "host/display.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_pm.h"
#include "vyra515/vyra_request_hooks.h"

#include <vantu/mm.h>
#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr unsigned long long cycle_settle_ns = 3'000'000'000ull;

struct cycle_case {
    const char* machine;
    const char* desktop_output;
};

void PrintTo(const cycle_case& c, std::ostream* os) { *os << c.machine; }

class SuspendResume : public ::testing::TestWithParam<cycle_case> {};

// The machines with the output their desktop lights.
const cycle_case cycle_machines[] = {
    {"laptop", "A"},         {"desktop-skl", "B"},  {"laptop-tgl", "A"},   {"laptop-adlp", "A"},
    {"dock", "A"},           {"laptop-fwlit", "A"}, {"laptop-hotplug", "A"}, {"laptop-drrs", "A"},
    {"laptop-snb", "A"},     {"laptop-ilk", "VGA"}, {"laptop-bxt", "A"},   {"laptop-glk", "A"},
    {"laptop-icl", "A"},     {"tablet-vlv", "A"},   {"desktop-hsw", "VGA"}, {"desktop-ivb", "VGA"},
    {"g45", "C"},            {"laptop-945gm", "B"}, {"i830-dvo", "C"}, {"laptop-chv", "C"},
};

// Client codes of the service: the driver ioctl window (64 + index) and
// the driver's own request table.
constexpr vmod::u32 code_gem_create = 64 + 27;
constexpr vmod::u32 code_execbuffer_window = 64 + 41;
constexpr vmod::u32 code_gem_wait = 64 + 44;
constexpr vmod::u32 code_cpu_map = 33;
constexpr vmod::u32 code_client_release = 60;

constexpr vmod::u32 mi_batch_buffer_end = 0x0a << 23;

// A host program's batch that only ends, submitted through the service and
// waited for (a second at most): "" when it ran, else the step that failed.
std::string trivial_batch(sim::machine& m, vmod::u32 service)
{
    std::string failure;
    program p(m, "client");
    p.exec([&] {
        auto call = [&](vmod::u32 code, const void* rec, vmod::u32 size) {
            return m.call_service(service, code, vmod::host_addr(rec), size, 0, 0);
        };
        auto* create = user_record(m, vmod::vyra_gem_create_args{4096, 0, 0});
        if (int err = call(code_gem_create, create, sizeof(*create)); err != 0) {
            failure = "create: " + std::to_string(err);
            return;
        }
        auto* map = user_record(m, vmod::vyra_cpu_map_record{create->handle, 0, 0, 4096, 0, 0});
        if (int err = call(code_cpu_map, map, sizeof(*map)); err != 0 || !map->user_addr) {
            failure = "map: " + std::to_string(err);
            return;
        }
        auto* batch = static_cast<vmod::u32*>(vmod::host_ptr(static_cast<vmod::host_addr_t>(map->user_addr)));
        batch[0] = mi_batch_buffer_end;
        batch[1] = 0;
        auto* object = user_record(m, vmod::exec_object_entry{create->handle, 0, 0, 0, 0, 0, 0, 0});
        vmod::execbuffer2_args exec{};
        exec.objects_addr = vmod::host_addr(object);
        exec.object_count = 1;
        auto* args = user_record(m, exec);
        if (int err = call(code_execbuffer_window, args, sizeof(*args)); err != 0) {
            failure = "execbuffer: " + std::to_string(err);
            return;
        }
        auto* wait = user_record(m, vmod::vyra_gem_wait_args{create->handle, 0, 1'000'000'000});
        if (int err = call(code_gem_wait, wait, sizeof(*wait)); err != 0)
            failure = "wait: " + std::to_string(err);
    });
    p.exec([&] { (void)m.call_service(service, code_client_release, 0, 0, 0, 0); });
    p.end();
    return failure;
}

// What the desktop's output shows: "" when the host's desktop, else the
// difference or why it is dark. VALLEYVIEW and CHERRYVIEW drive their
// outputs through display blocks of their own, which tell only whether a
// picture is shown.
std::string desktop_shown(sim::gpu::intel_gpu* gpu, sim::machine& m, const std::string& output)
{
    if (gpu->monitors())
        return desktop_difference(gpu, m, output);
    for (const sim::gpu::output_config& o : gpu->config().outputs) {
        if (o.port != output)
            continue;
        std::optional<sim::gpu::monitor_view> v = vlv_output_view(gpu, o);
        if (!v)
            break;
        return v->picture ? "" : "dark: " + v->dark;
    }
    return "no output " + output;
}

// The display's power references, one wakelock each.
vmod::u32 display_holds(const vmod::vyra_device* dev)
{
    vmod::u32 holds = 0;
    for (int n : dev->power_domains.domain_use_count)
        holds += static_cast<vmod::u32>(n) * (vmod::rpm_wakelock_ref + 1);
    return holds;
}

bool has_gt(sim::gpu::intel_gpu* gpu) { return gpu->gt().engine_mask() != 0; }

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
    vmod::u32 service = 0;
    ASSERT_TRUE(m.run([&] { service = call_module_entry(nullptr); }, "loader").ok);
    ASSERT_TRUE(m.run_for(cycle_settle_ns).ok);
    ASSERT_EQ(desktop_shown(gpu, m, c.desktop_output), "");

    vmod::u32 init_uses = 0, wakerefs = 0, holds = 0;
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     ASSERT_NE(dev, nullptr);
                     init_uses = dev->power_domains.domain_use_count[static_cast<int>(vmod::power_domain::INIT)];
                     wakerefs = dev->runtime_pm.wakeref_count;
                     holds = display_holds(dev);
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_prepare(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_suspend_late(kdev), 0);
                 }, "suspend").ok);
    ASSERT_TRUE(m.run_for(100'000'000).ok);
    if (gpu->monitors()) {
        sim::gpu::monitor_view off = gpu->monitors()->view(c.desktop_output);
        EXPECT_FALSE(off.picture) << "the pipe went off with the suspend";
        EXPECT_EQ(off.pipe, -1) << off.dark;
    } else {
        EXPECT_NE(desktop_shown(gpu, m, c.desktop_output), "") << "the pipe went off with the suspend";
    }

    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     vmod::zuv_device* kdev = &dev->pdev->dev;
                     EXPECT_EQ(vmod::vyra_pm_resume_early(kdev), 0);
                     EXPECT_EQ(vmod::vyra_pm_resume(kdev), 0);
                 }, "resume").ok);
    ASSERT_TRUE(m.run_for(cycle_settle_ns).ok);
    EXPECT_EQ(desktop_shown(gpu, m, c.desktop_output), "") << "the desktop is back";
    ASSERT_TRUE(m.run([&] {
                     vmod::vyra_device* dev = loaded_vyra_device();
                     EXPECT_EQ(dev->power_domains.domain_use_count[static_cast<int>(vmod::power_domain::INIT)],
                               init_uses)
                         << "the INIT reference went back";
                     EXPECT_EQ(dev->power_domains.init_wakeref, 0u);
                     // A monitor plugged or unplugged meanwhile changes the
                     // display's own holds, nothing else.
                     EXPECT_EQ(dev->runtime_pm.wakeref_count - display_holds(dev), wakerefs - holds);
                 }, "check").ok);
    if (has_gt(gpu))
        ASSERT_TRUE(m.run([&] { EXPECT_EQ(trivial_batch(m, service), "") << "a batch after the resume"; }, "batch").ok);
    const std::string board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    EXPECT_FALSE(contains(board, "wedged")) << board;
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

namespace {

std::string case_name(const ::testing::TestParamInfo<cycle_case>& info)
{
    std::string name = info.param.machine;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Machines, SuspendResume, ::testing::ValuesIn(cycle_machines), case_name);
