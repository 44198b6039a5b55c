// The main road with things happening to it: the laptop's HDMI monitor
// pulled out and plugged back while the desktop runs on the panel, and the
// MST dock booted through the module entry.
#include "road_support.h"
#include "support/machine_variants.h"
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/display.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <string>
#include <vector>

namespace {

using vmod::u32;

constexpr unsigned long long hp_ns_per_ms = 1'000'000ull;

// One connector as the driver last probed it.
struct hp_connector {
    std::string name;
    int type = 0;
    int status = 0;
    std::vector<std::string> modes;  // "WxH" of the validated modes
};

// What the host and the byte allocator hold at one moment.
struct hp_memory {
    u32 class_objects = 0;
    u32 free_pages = 0;
    size_t kernel_spaces = 0;
    bool operator==(const hp_memory&) const = default;
};

// Runs the machine to a moment of virtual time counted from power-on (the
// scenario's clock).
bool hp_run_until(sim::machine& m, unsigned long long at_ns)
{
    return m.now_ns() < at_ns && m.run_for(at_ns - m.now_ns()).ok;
}

// Every connector probed as a host program's connector query probes it,
// then read back.
std::vector<hp_connector> hp_connectors()
{
    std::vector<hp_connector> out;
    vmod::vyra_device* dev = loaded_vyra_device();
    if (!dev)
        return out;
    vmod::mode_config* mc = &dev->drm.mode_config;
    vmod::mutex_guard lock(&mc->mutex);
    for (vmod::drm_kms_connector* c : vmod::drm_list_entries(&mc->connector_list, &vmod::drm_kms_connector::head)) {
        c->funcs->fill_modes(c, mc->max_width, mc->max_height);
        hp_connector h{c->name, c->connector_type, static_cast<int>(c->status), {}};
        for (vmod::drm_kms_mode* m : vmod::drm_list_entries(&c->modes, &vmod::drm_kms_mode::head))
            h.modes.push_back(std::to_string(m->hdisplay) + "x" + std::to_string(m->vdisplay));
        out.push_back(std::move(h));
    }
    return out;
}

hp_memory hp_memory_now()
{
    vmod::rcu_wait_for_callbacks();
    sim::memory& mem = sim::machine::current().mem();
    return {vmod::kmalloc_class_objects_live(), mem.free_pages() + vmod::zuv_page_array_backed_pages(),
            mem.kernel_space_ranges()};
}

// Memory at the first moment, before `limit_ms`, when no work-queue worker
// exists: an idle worker leaves after 5 s, so where the workers' stacks
// stand depends on when the works last ran, not on what the cycle leaks.
// A look that finds workers does not sleep: a sleeping thread gets a task
// record, which stays in its slot after the thread ended until another
// thread takes the slot, and would be counted by a later look.
bool hp_quiet_memory(sim::machine& m, unsigned long long limit_ms, hp_memory* out)
{
    while (m.now_ns() + 100 * hp_ns_per_ms < limit_ms * hp_ns_per_ms) {
        u32 workers = 1;
        if (!m.run([&] {
                 if (vmod::workqueue_workers_live())
                     return;
                 vmod::rcu_wait_for_callbacks();
                 workers = vmod::workqueue_workers_live();
                 if (!workers)
                     *out = hp_memory_now();
             }).ok)
            return false;
        if (!workers)
            return true;
        if (!m.run_for(100 * hp_ns_per_ms).ok)
            return false;
    }
    return false;
}

const hp_connector* hp_find(const std::vector<hp_connector>& list, int type)
{
    for (const hp_connector& c : list)
        if (c.type == type)
            return &c;
    return nullptr;
}

bool hp_has_mode(const hp_connector& c, const std::string& mode)
{
    for (const std::string& m : c.modes)
        if (m == mode)
            return true;
    return false;
}

// The desktop monitor's capture against the host's drawing.
void hp_expect_desktop_on(sim::machine& m, sim::gpu::intel_gpu* gpu, const std::string& output)
{
    sim::gpu::monitor_view view = gpu->monitors()->view(output);
    ASSERT_TRUE(view.picture) << output << ": " << view.dark;
    sim::image got = gpu->monitors()->capture(output);
    u32 mouse = m.screen().mouse_word();
    EXPECT_EQ(first_difference(got, sim::render_desktop(got.width, got.height), cursor_box{mouse >> 16, mouse & 0xffff, 64}),
              "")
        << "the capture of " << output << " against the host's drawing";
    for (const std::string& name : gpu->monitors()->names())
        if (name != output)
            EXPECT_FALSE(gpu->monitors()->view(name).picture) << name << ": only the desktop output is lit";
}

// The scenario's machine with the same cable cycle twice more, at 22 s and
// at 42 s: the first cycle shows the behaviour, the other two the memory
// (the second one warms up what a cycle caches for good).
constexpr unsigned long long hp_second_unplug_ms = 22'000, hp_third_unplug_ms = 42'000;

sim::machine_config hp_machine_with_second_cycle()
{
    return named_machine_with_gpu("laptop-hotplug", [](sim::gpu::gpu_config& gc) {
        std::vector<sim::gpu::hotplug_event> again;
        for (unsigned long long at_ms : {hp_second_unplug_ms, hp_third_unplug_ms})
            for (sim::gpu::hotplug_event ev : gc.events) {
                ev.at_ns += (at_ms - 3'000) * hp_ns_per_ms;
                again.push_back(ev);
            }
        gc.events.insert(gc.events.end(), again.begin(), again.end());
    });
}

// No host error, no warning and no error line but the expected ones.
void hp_expect_clean_board(sim::machine& m)
{
    std::string board = m.debug_board().text();
    for (const std::string& e : m.host_errors())
        ADD_FAILURE() << "host error: " << e;
    m.clear_host_errors();
    EXPECT_TRUE(only_expected_errors(board)) << board;
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
}

TEST(RoadHotplug, TheHdmiMonitorLeavesAndComesBackWhileTheDesktopStaysOnThePanel)
{
    sim::machine m(hp_machine_with_second_cycle());
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);

    u32 handle = 0;
    auto r = m.run([&] { handle = call_module_entry(nullptr); }, "loader");
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_NE(handle, 0u);

    // Settled on the desktop, before the cable moves.
    ASSERT_LT(m.now_ns(), 2'900 * hp_ns_per_ms) << "the load ends before the scenario starts";
    ASSERT_TRUE(hp_run_until(m, 2'900 * hp_ns_per_ms));
    std::vector<hp_connector> before;
    ASSERT_TRUE(m.run([&] { before = hp_connectors(); }).ok);
    const hp_connector* hdmi = hp_find(before, vmod::DRM_MODE_CONNECTOR_HDMIA);
    ASSERT_NE(hdmi, nullptr);
    EXPECT_EQ(hdmi->status, vmod::connector_status_connected);
    EXPECT_TRUE(hp_has_mode(*hdmi, "1920x1080"));
    hp_expect_desktop_on(m, gpu, "A");

    // Pulled out at 3 s: the long pulse and the probe behind it.
    ASSERT_TRUE(hp_run_until(m, 4'000 * hp_ns_per_ms));
    std::vector<hp_connector> unplugged;
    ASSERT_TRUE(m.run([&] { unplugged = hp_connectors(); }).ok);
    hdmi = hp_find(unplugged, vmod::DRM_MODE_CONNECTOR_HDMIA);
    ASSERT_NE(hdmi, nullptr);
    EXPECT_EQ(hdmi->status, vmod::connector_status_disconnected);
    EXPECT_TRUE(hdmi->modes.empty()) << "a disconnected output offers no modes";
    hp_expect_desktop_on(m, gpu, "A");

    // Plugged back at 5 s.
    ASSERT_TRUE(hp_run_until(m, 6'000 * hp_ns_per_ms));
    std::vector<hp_connector> after;
    ASSERT_TRUE(m.run([&] { after = hp_connectors(); }).ok);
    hdmi = hp_find(after, vmod::DRM_MODE_CONNECTOR_HDMIA);
    ASSERT_NE(hdmi, nullptr);
    EXPECT_EQ(hdmi->status, vmod::connector_status_connected);
    EXPECT_TRUE(hp_has_mode(*hdmi, "1920x1080")) << "the monitor's modes probed again";
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].status, before[i].status) << after[i].name;
        EXPECT_EQ(after[i].modes, before[i].modes) << after[i].name;
    }
    hp_expect_desktop_on(m, gpu, "A");

    // A cycle gives back what it took: memory at a quiet moment before the
    // third cycle against one after it.
    hp_memory mem_before, mem_after;
    ASSERT_TRUE(hp_run_until(m, (hp_second_unplug_ms + 2'500) * hp_ns_per_ms));
    ASSERT_TRUE(hp_quiet_memory(m, hp_third_unplug_ms, &mem_before));
    ASSERT_TRUE(hp_run_until(m, (hp_third_unplug_ms + 2'500) * hp_ns_per_ms));
    ASSERT_TRUE(hp_quiet_memory(m, hp_third_unplug_ms + 40'000, &mem_after));
    EXPECT_EQ(mem_after.class_objects, mem_before.class_objects);
    EXPECT_EQ(mem_after.free_pages, mem_before.free_pages);
    EXPECT_EQ(mem_after.kernel_spaces, mem_before.kernel_spaces);

    hp_expect_clean_board(m);
}

// Every machine's external monitors, one at a time, pulled out and plugged
// back after the desktop took over. Detection waits the family's way: a
// hot-plug interrupt within a second, the output poll (every 10 s) where
// the device has no hot-plug (the i830's VGA). A poll does not run the
// analog port's load detection, so the i830's unplug is found only by the
// host's own query (which then owes the notification); the 945GM's TV is
// left out, polled for connect only.
struct hp_machine_case {
    const char* machine;
    const char* output;  // the monitor model's name
    int type;            // its connector's type
    bool polled;         // found by the output poll, not an interrupt
    bool unplug_seen = true;  // the unplug is noticed before a query
};

constexpr hp_machine_case hp_machine_cases[] = {
    {"laptop-snb", "C", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"laptop-ilk", "D", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"laptop-bxt", "B", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"laptop-icl", "C", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"laptop-chv", "B", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"tablet-vlv", "B", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"desktop-hsw", "B", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"desktop-ivb", "B", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"desktop-ivb", "D", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"desktop-skl", "C", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"laptop-tgl", "B", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"laptop-tgl", "D", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"laptop-adlp", "B", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"laptop-adlp", "D", vmod::DRM_MODE_CONNECTOR_HDMIA, false},
    {"g45", "VGA", vmod::DRM_MODE_CONNECTOR_VGA, false},
    {"g45", "D", vmod::DRM_MODE_CONNECTOR_DisplayPort, false},
    {"laptop-945gm", "VGA", vmod::DRM_MODE_CONNECTOR_VGA, false},
    {"i830-dvo", "VGA", vmod::DRM_MODE_CONNECTOR_VGA, true, false},
};

// The hot-plug notifications the loaded driver sent, counted on the way to
// its own hook.
int hp_notifications;
void (*hp_driver_hook)(vmod::drm_dev*);
vmod::drm_kms_config_funcs hp_counting_funcs;

void hp_count_notification(vmod::drm_dev* dev)
{
    hp_notifications++;
    if (hp_driver_hook)
        hp_driver_hook(dev);
}

const hp_connector* hp_find_name(const std::vector<hp_connector>& list, const std::string& name)
{
    for (const hp_connector& c : list)
        if (c.name == name)
            return &c;
    return nullptr;
}

class RoadHotplugMachines : public testing::TestWithParam<size_t> {
protected:
    const hp_machine_case& c() const { return hp_machine_cases[GetParam()]; }
};

constexpr unsigned long long hp_cycle_unplug_ms = 5'000;

// What the desktop's monitor shows against the host's drawing, through the
// GPU's own monitor look-up (the Valleyview family's display has no
// monitor set): "" when they agree.
std::string hp_desktop_difference(sim::gpu::intel_gpu* gpu, sim::machine& m, const std::string& output)
{
    sim::gpu::monitor_view view = gpu->monitor(output);
    if (!view.picture)
        return "dark: " + view.dark;
    sim::image got = gpu->monitor_capture(output);
    u32 mouse = m.screen().mouse_word();
    return first_difference(got, sim::render_desktop(got.width, got.height), cursor_box{mouse >> 16, mouse & 0xffff, 64});
}

TEST_P(RoadHotplugMachines, AnExternalMonitorLeavesAndComesBackWhileTheDesktopKeepsItsPicture)
{
    const unsigned long long wait_ms = c().polled ? 14'000 : 3'000;
    const unsigned long long plug_ms = hp_cycle_unplug_ms + wait_ms, end_ms = plug_ms + wait_ms;
    sim::machine m(named_machine_with_gpu(c().machine, [&](sim::gpu::gpu_config& gc) {
        sim::gpu::hotplug_event ev;
        ev.output = c().output;
        ev.at_ns = hp_cycle_unplug_ms * hp_ns_per_ms;
        ev.what = sim::gpu::hotplug_event::action::unplug;
        gc.events = {ev};
        ev.at_ns = plug_ms * hp_ns_per_ms;
        ev.what = sim::gpu::hotplug_event::action::plug;
        gc.events.push_back(ev);
    }));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    ASSERT_EQ(m.config().desktop_monitors.size(), 1u);
    const std::string desktop = m.config().desktop_monitors.front();

    auto r = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    ASSERT_TRUE(r.ok) << r.failure;
    // A probe of an empty DP port waits out its AUX retries: the looks
    // end well before the cable moves.
    ASSERT_LT(m.now_ns(), (hp_cycle_unplug_ms - 1'100) * hp_ns_per_ms) << "the load ends before the cable moves";
    ASSERT_TRUE(hp_run_until(m, (hp_cycle_unplug_ms - 1'000) * hp_ns_per_ms));

    std::vector<hp_connector> before;
    ASSERT_TRUE(m.run([&] {
                     before = hp_connectors();
                     vmod::vyra_device* dev = loaded_vyra_device();
                     hp_driver_hook = dev->drm.mode_config.funcs->output_poll_changed;
                     hp_counting_funcs = *dev->drm.mode_config.funcs;
                     hp_counting_funcs.output_poll_changed = hp_count_notification;
                     dev->drm.mode_config.funcs = &hp_counting_funcs;
                 }).ok);
    hp_notifications = 0;
    // The connected one of the type (G45's port C has a DP connector too).
    const hp_connector* out = nullptr;
    for (const hp_connector& h : before)
        if (h.type == c().type && h.status == vmod::connector_status_connected)
            out = &h;
    std::string names;
    for (const hp_connector& h : before)
        names += h.name + "(" + std::to_string(h.status) + ") ";
    ASSERT_NE(out, nullptr) << names;
    ASSERT_FALSE(out->modes.empty()) << out->name;
    EXPECT_EQ(hp_desktop_difference(gpu, m, desktop), "");

    // Unplugged: found within the family's wait, told once.
    ASSERT_TRUE(hp_run_until(m, (plug_ms - 2'500) * hp_ns_per_ms));
    EXPECT_EQ(hp_notifications, c().unplug_seen ? 1 : 0) << out->name << " unplugged";
    std::vector<hp_connector> unplugged;
    ASSERT_TRUE(m.run([&] { unplugged = hp_connectors(); }).ok);
    const hp_connector* gone = hp_find_name(unplugged, out->name);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->status, vmod::connector_status_disconnected) << gone->name;
    EXPECT_TRUE(gone->modes.empty()) << gone->name;
    EXPECT_EQ(hp_desktop_difference(gpu, m, desktop), "") << "while " << out->name << " is out";

    // Plugged back: connected with the monitor's modes again. A change
    // the query found is told a second after it, before the cable moves.
    ASSERT_TRUE(hp_run_until(m, (plug_ms - 500) * hp_ns_per_ms));
    EXPECT_EQ(hp_notifications, 1) << out->name << " unplugged, after the query";
    hp_notifications = 0;
    ASSERT_TRUE(hp_run_until(m, end_ms * hp_ns_per_ms));
    EXPECT_EQ(hp_notifications, 1) << out->name << " plugged back";
    std::vector<hp_connector> after;
    ASSERT_TRUE(m.run([&] { after = hp_connectors(); }).ok);
    const hp_connector* back = hp_find_name(after, out->name);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->status, vmod::connector_status_connected) << back->name;
    EXPECT_EQ(back->modes, out->modes) << back->name;
    EXPECT_EQ(hp_desktop_difference(gpu, m, desktop), "") << "after " << out->name << " came back";

    hp_expect_clean_board(m);
}

INSTANTIATE_TEST_SUITE_P(Machines, RoadHotplugMachines, testing::Range<size_t>(0, std::size(hp_machine_cases)),
                         [](const testing::TestParamInfo<size_t>& i) {
                             std::string name = std::string(hp_machine_cases[i.param].machine) + "_" +
                                                hp_machine_cases[i.param].output;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

TEST(RoadHotplug, TheDockLightsThePanelAndListsItsMstMonitors)
{
    auto cfg = sim::named_machine("dock");
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);

    auto r = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    ASSERT_TRUE(r.ok) << r.failure;
    ASSERT_TRUE(m.run_for(3'000 * hp_ns_per_ms).ok);
    hp_expect_desktop_on(m, gpu, "A");

    std::vector<hp_connector> list;
    ASSERT_TRUE(m.run([&] { list = hp_connectors(); }).ok);
    // The hub's monitor and the two of the daisy chain, each on an MST
    // connector of its own with its monitor's modes.
    std::vector<const hp_connector*> mst;
    for (const hp_connector& c : list)
        if (c.type == vmod::DRM_MODE_CONNECTOR_DisplayPort && c.status == vmod::connector_status_connected &&
            !c.modes.empty())
            mst.push_back(&c);
    std::string names;
    for (const hp_connector& c : list)
        names += c.name + "(" + std::to_string(c.status) + "," + std::to_string(c.modes.size()) + ") ";
    EXPECT_EQ(mst.size(), 3u) << names;
    bool big = false;
    for (const hp_connector* c : mst)
        big |= hp_has_mode(*c, "2560x1440");
    EXPECT_TRUE(big) << "the hub's 1440p monitor: " << names;

    hp_expect_clean_board(m);
}

}  // namespace
