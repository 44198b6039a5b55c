// Load detection on the i830, whose analog port has no hotplug sense: with
// no EDID to go by, a forced detection borrows a pipe and samples the DAC's
// load on a border line of the frame. A pipe whose scan line stands still
// never reaches that line: the detection gives up within two frames' time
// and answers unknown, as it does when no pipe can be borrowed.
#include "support/module_loader.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_probe_helper.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr vmod::u32 ld_pipedsl[] = {0x70000, 0x71000};
// Far more than two frames of the 640x480 load-detect mode and the
// borrowed pipe's mode set, far less than a wait without a bound.
constexpr vmod::s64 ld_bound_ns = 1'000'000'000;

struct ld_case {
    const char* name;
    bool monitor;
    bool pipe_stopped;
    int status;
};

// The i830 laptop whose VGA monitor (if any) has no EDID; the GPU keeps its
// stolen memory.
sim::machine_config ld_config(bool monitor)
{
    auto cfg = *sim::named_machine("i830-dvo");
    for (auto& f : cfg.pci) {
        auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
        if (!g)
            continue;
        sim::gpu::gpu_config gc = g->config();
        for (sim::gpu::output_config& o : gc.outputs)
            if (o.kind == sim::gpu::output_kind::vga) {
                o.edid.clear();
                o.connected = monitor;
            }
        f = std::make_shared<sim::gpu::intel_gpu>(gc);
    }
    return cfg;
}

TEST(CrtLoadDetect, TheBorderLineTellsWhetherAMonitorLoadsTheDac)
{
    const ld_case cases[] = {
        {"monitor", true, false, vmod::connector_status_connected},
        // The I830's analog port takes pipe A only, which drives the panel.
        {"no monitor, pipe A busy", false, false, vmod::connector_status_unknown},
        {"stopped pipe", true, true, vmod::connector_status_unknown},
    };
    for (const ld_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::machine m(ld_config(c.monitor));
        auto boot = m.run([&] { (void)call_module_entry("-v7 -d4"); }, "loader");
        ASSERT_TRUE(boot.ok) << boot.failure;
        // A stopped pipe's scan line reads 0 whatever the engine did.
        sim::gpu::regfile& regs = sim::gpu::find_gpu(m)->regs();
        if (c.pipe_stopped)
            for (vmod::u32 dsl : ld_pipedsl)
                regs.on_read(dsl, [&regs, dsl](vmod::u32) { regs.set(dsl, 0); });
        int status = 0;
        vmod::s64 took = 0;
        auto run = m.run([&] {
            vmod::zuv_pci_dev* pdev = vmod::pci_dev_lookup(0, 2 << 3);
            ASSERT_NE(pdev, nullptr);
            auto* dev = static_cast<vmod::vyra_device*>(vmod::pci_get_drvdata(pdev));
            vmod::drm_kms_connector* vga = nullptr;
            for (vmod::drm_kms_connector* k :
                 vmod::drm_list_entries(&dev->drm.mode_config.connector_list, &vmod::drm_kms_connector::head))
                if (k->connector_type == vmod::DRM_MODE_CONNECTOR_VGA)
                    vga = k;
            ASSERT_NE(vga, nullptr);
            vmod::ktime_t start = vmod::ktime_now();
            status = vmod::drm_connector_detect_status(vga, nullptr, true);
            took = vmod::ktime_now() - start;
        });
        ASSERT_TRUE(run.ok) << run.failure;
        EXPECT_EQ(status, c.status) << m.debug_board().text();
        EXPECT_LT(took, ld_bound_ns);
        if (c.monitor)
            EXPECT_NE(m.debug_board().text().find("starting load-detect on CRT"), std::string::npos);
        }
}

}  // namespace
