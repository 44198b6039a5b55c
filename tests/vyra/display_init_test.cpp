// The display at driver load, on whole machines: the CRTCs with their
// planes, the outputs the platform's table and the VBT give, each encoder's
// possible CRTCs and clones, the mode configuration's values; a device
// without pipes; teardown.
#include "machine_jobs.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "host/machines.h"
#include "host/pci.h"
#include "gpu/gpu.h"
#include "gpu/regfile.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_module.h"

#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <vantu/delay.h>
#include <vantu/pci.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 dinit_gpu_devfn = 2 << 3;
// Display version 9's fuse register with pipes A, B and C fused off.
constexpr u32 skl_dfsm = 0x51000;
constexpr u32 all_pipes_off = 1u << 30 | 1u << 21 | 1u << 28;
// A hub's topology is probed after the load, in work items that may wait
// behind the first mode set (its panel power-up holds the panel-power lock
// that every AUX transfer takes): the machine runs on this long before the
// objects are read.
constexpr u32 dinit_settle_ms = 2000;

// What the loaded device's mode configuration holds.
struct dinit_objects {
    bool bound = false;
    std::vector<std::string> crtcs, planes, encoders, connectors;
    std::vector<u32> encoder_crtcs, encoder_clones, plane_crtcs;
    int max_width = 0, max_height = 0;
    u32 cursor_width = 0, cursor_height = 0, preferred_depth = 0, prefer_shadow = 0;
    bool async_flip = false, has_funcs = false;
    std::string board;
};

dinit_objects dinit_load(const std::string& name)
{
    std::vector<machine_outcome<dinit_objects>> r = run_on_machines<dinit_objects>(
        1, [&](size_t) { return *sim::named_machine(name); },
        [&](size_t, sim::machine& m, dinit_objects& out) {
            (void)call_module_entry("-v7 -d6");
            msleep(dinit_settle_ms);
            zuv_pci_dev* pdev = pci_dev_lookup(0, dinit_gpu_devfn);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            out.bound = dev != nullptr;
            if (dev) {
                mode_config* mc = &dev->drm.mode_config;
                for (drm_kms_crtc* c : drm_list_entries(&mc->crtc_list, &drm_kms_crtc::head))
                    out.crtcs.push_back(c->name);
                for (drm_kms_plane* p : drm_list_entries(&mc->plane_list, &drm_kms_plane::head)) {
                    out.planes.push_back(p->name);
                    out.plane_crtcs.push_back(p->possible_crtcs);
                }
                for (drm_kms_encoder* e : drm_list_entries(&mc->encoder_list, &drm_kms_encoder::head)) {
                    out.encoders.push_back(e->name);
                    out.encoder_crtcs.push_back(e->possible_crtcs);
                    out.encoder_clones.push_back(e->possible_clones);
                }
                for (drm_kms_connector* c : drm_list_entries(&mc->connector_list, &drm_kms_connector::head))
                    out.connectors.push_back(c->name);
                out.max_width = mc->max_width;
                out.max_height = mc->max_height;
                out.cursor_width = mc->cursor_width;
                out.cursor_height = mc->cursor_height;
                out.preferred_depth = mc->preferred_depth;
                out.prefer_shadow = mc->prefer_shadow;
                out.async_flip = mc->async_page_flip;
                out.has_funcs = mc->funcs != nullptr;
            }
            out.board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << name << ": " << r[0].failure;
    return r[0].result;
}

}  // namespace

// What each machine's display starts with. Names: "pipe %c", universal
// planes "plane %d%c" and "cursor %c", the older families' "primary %c"
// and "sprite %c"; DDI encoders "DDI %c/PHY %c" (Type-C ports by their
// Type-C number); connectors by type, panels first.
struct dinit_case {
    const char* machine;
    std::vector<std::string> crtcs, planes, encoders, connectors;
    int max_size;
    u32 cursor;
    bool async_flip;
};

TEST(DisplayInit, EachMachineGetsItsCrtcsPlanesAndOutputs)
{
    auto universal = [](const std::string& pipes, int per_pipe) {
        std::vector<std::string> v;
        for (char p : pipes) {
            for (int i = 1; i <= per_pipe; i++)
                v.push_back("plane " + std::to_string(i) + p);
            v.push_back(std::string("cursor ") + p);
        }
        return v;
    };
    // A DP port that can carry MST streams has a stream encoder per pipe
    // after it; the dock's hub adds a connector per port of its topology.
    const std::vector<std::string> mst3 = {"DP-MST A", "DP-MST B", "DP-MST C"};
    const std::vector<std::string> mst4 = {"DP-MST A", "DP-MST B", "DP-MST C", "DP-MST D"};
    auto with = [](std::vector<std::string> v, const std::vector<std::string>& tail, std::vector<std::string> after) {
        v.insert(v.end(), tail.begin(), tail.end());
        v.insert(v.end(), after.begin(), after.end());
        return v;
    };
    const dinit_case cases[] = {
        {"laptop", {"pipe A", "pipe B", "pipe C"}, universal("ABC", 2),
         with({"DDI A/PHY A", "DDI B/PHY B"}, mst3, {"DDI C/PHY C"}), {"eDP-1", "DP-1", "HDMI-A-1"}, 16384, 256, true},
        {"dock", {"pipe A", "pipe B", "pipe C"}, universal("ABC", 2),
         with({"DDI A/PHY A", "DDI B/PHY B"}, mst3, {"DDI C/PHY C"}),
         {"eDP-1", "DP-1", "HDMI-A-1", "DP-2", "DP-3", "DP-4", "DP-5", "DP-6"}, 16384, 256, true},
        // No OpRegion VBT: the ports the straps and the default children give.
        {"desktop-skl", {"pipe A", "pipe B", "pipe C"}, universal("ABC", 2), with({"DDI B/PHY B"}, mst3, {"DDI C/PHY C"}),
         {"DP-1", "HDMI-A-1"}, 16384, 256, true},
        {"laptop-tgl", {"pipe A", "pipe B", "pipe C", "pipe D"}, universal("ABCD", 7),
         with(with({"DDI A/PHY A", "DDI B/PHY B", "DDI TC1/PHY TC1"}, mst4, {"DDI TC2/PHY TC2"}), mst4, {}),
         {"eDP-1", "HDMI-A-1", "DP-1", "DP-2"}, 16384, 256, true},
        // Display version 4: the analog output, HDMI on SDVO C with DP C
        // beside it, DP D.
        {"g45", {"pipe A", "pipe B"}, {"primary A", "sprite A", "cursor A", "primary B", "sprite B", "cursor B"},
         {"CRT", "HDMI C", "DP C", "DP D"}, {"VGA-1", "HDMI-A-1", "DP-1", "DP-2"}, 8192, 256, false},
    };
    for (const dinit_case& c : cases) {
        SCOPED_TRACE(c.machine);
        dinit_objects o = dinit_load(c.machine);
        ASSERT_TRUE(o.bound) << o.board;
        EXPECT_EQ(o.crtcs, c.crtcs);
        EXPECT_EQ(o.planes, c.planes);
        EXPECT_EQ(o.encoders, c.encoders);
        EXPECT_EQ(o.connectors, c.connectors);

        // A plane serves the CRTC of its own pipe; an encoder may drive
        // every pipe; DDI encoders clone nothing but themselves.
        for (size_t i = 0; i < o.planes.size(); i++) {
            int pipe = o.planes[i].back() - 'A';
            EXPECT_EQ(o.plane_crtcs[i], 1u << pipe) << o.planes[i];
        }
        // (G45's analog and HDMI outputs may share a pipe.)
        for (size_t i = 0; i < o.encoders.size(); i++) {
            EXPECT_EQ(o.encoder_crtcs[i], (1u << c.crtcs.size()) - 1) << o.encoders[i];
            bool g45_clone = std::string(c.machine) == "g45" && i < 2;
            EXPECT_EQ(o.encoder_clones[i], g45_clone ? 3u : 1u << i) << o.encoders[i];
        }

        EXPECT_TRUE(o.has_funcs);
        EXPECT_EQ(o.max_width, c.max_size);
        EXPECT_EQ(o.max_height, c.max_size);
        EXPECT_EQ(o.cursor_width, c.cursor);
        EXPECT_EQ(o.cursor_height, c.cursor);
        EXPECT_EQ(o.async_flip, c.async_flip);
        EXPECT_EQ(o.preferred_depth, 24u);
        EXPECT_EQ(o.prefer_shadow, 1u);

        size_t pipes = c.crtcs.size();
        EXPECT_TRUE(contains(o.board, std::to_string(pipes) + " display pipes available.\n")) << o.board;
        EXPECT_FALSE(contains(o.board, "WARNING")) << o.board;
        EXPECT_FALSE(contains(o.board, "Initial modeset failed")) << o.board;
    }
}

// Every pipe fused off: the device loads without a display, its stages
// write no display register, and unloading goes through them again.
TEST(DisplayInit, ADeviceWithoutPipesRunsEveryStageAndWritesNoDisplayRegister)
{
    std::vector<u32> display_writes;
    bool bound = false, armed = false, has_crtc = true;
    std::string board;
    std::vector<machine_outcome<bool>> r = run_on_machines<bool>(
        1,
        [](size_t) {
            sim::machine_config c = *sim::named_machine("desktop-skl");
            for (std::shared_ptr<sim::pci_function>& f : c.pci) {
                if (auto gpu = std::dynamic_pointer_cast<sim::gpu::intel_gpu>(f)) {
                    sim::gpu::gpu_config g = gpu->config();
                    g.registers[skl_dfsm] = all_pipes_off;
                    f = std::make_shared<sim::gpu::intel_gpu>(g);
                }
            }
            return c;
        },
        [&](size_t, sim::machine& m, bool& done) {
            sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
            gpu->regs().record_trace(true, true);
            (void)call_module_entry("-v7 -d6");
            msleep(dinit_settle_ms);
            zuv_pci_dev* pdev = pci_dev_lookup(0, dinit_gpu_devfn);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            bound = dev != nullptr;
            if (dev) {
                armed = dev->release_armed;
                has_crtc = dev->drm.mode_config.crtc_list.next && !list_empty(&dev->drm.mode_config.crtc_list);
                vyra_pci_driver_detach();
            }
            // Pipes, transcoders, planes, ports and their PLLs, on the CPU
            // and on the PCH.
            for (const sim::gpu::reg_access& a : gpu->regs().trace())
                if (a.write && ((a.offset >= 0x60000 && a.offset < 0x80000) || (a.offset >= 0xc6000 && a.offset < 0x100000)))
                    display_writes.push_back(a.offset);
            board = m.debug_board().text();
            done = true;
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    EXPECT_TRUE(bound) << board;
    EXPECT_TRUE(armed);
    EXPECT_FALSE(has_crtc);
    EXPECT_TRUE(display_writes.empty()) << std::hex << "first at 0x" << (display_writes.empty() ? 0 : display_writes.front());
    EXPECT_FALSE(contains(board, "display pipe")) << board;
    EXPECT_FALSE(contains(board, "WARNING")) << board;
    EXPECT_FALSE(contains(board, "Device initialization failed")) << board;
}
