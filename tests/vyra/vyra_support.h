// The driver's early probe on a simulated machine: the device record, the
// matched record and device id, the platform mask, runtime PM, the register
// window and the runtime information, in the order the driver load takes
// them.
#pragma once

#include "support/sim_test.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <quarnevel/host.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <functional>
#include <memory>
#include <string>

namespace vyra_test {

using vmod::u16;
using vmod::u32;
using vmod::u64;
using vmod::u8;

constexpr u32 gpu_devfn = 2 << 3;

// A small PC with a host bridge of this id and one GPU.
inline sim::machine_config pc_with(const sim::gpu::gpu_config& g, u16 host_bridge = 0x0100)
{
    sim::machine_config cfg;
    cfg.ram_mb = 64;
    cfg.screen.width = 320;
    cfg.screen.height = 200;
    cfg.pci = {sim::make_host_bridge(host_bridge), std::make_shared<sim::gpu::intel_gpu>(g)};
    return cfg;
}

inline sim::gpu::gpu_config gpu_of(u16 device, std::map<u32, u32> registers = {})
{
    sim::gpu::gpu_config g;
    g.device = device;
    g.registers = std::move(registers);
    return g;
}

// What probe decides before it touches registers.
struct probe_setup {
    vmod::intel_pch pch = vmod::PCH_NONE;
    vmod::u8 display_step = 0;
    bool vgpu = false;
    vmod::s32 mmio_debug = 0;
};

// Runs inside a machine thread: starts the runtime and probes the GPU at
// 0:2.0 as far as the runtime information. The device record lives as long
// as the test.
class early_probe {
public:
    // "" when every step went through, else what failed.
    std::string run(const probe_setup& s = {}, bool finish = true)
    {
        if (vmod::zuv_runtime_init(nullptr) != 0)
            return "runtime start-up";
        vmod::zuv_pci_dev* pdev = vmod::pci_dev_lookup(0, gpu_devfn);
        if (!pdev)
            return "no GPU in the PCI view";
        const vmod::pci_id_row* row = vmod::pci_id_table_match(vmod::vyra_pci_id_table, pdev);
        if (!row)
            return "no row matches the GPU";
        matched = reinterpret_cast<const vmod::device_info_record*>(row->driver_data);

        dev = std::make_unique<vmod::vyra_device>();
        dev->drm.features = ~0u;
        dev->pdev = pdev;
        dev->params = vmod::vyra_params;
        dev->params.mmio_debug = s.mmio_debug;
        dev->__info = *matched;
        dev->__runtime.device_id = pdev->device;
        dev->pch_type = s.pch;
        dev->vgpu_active = s.vgpu;
        vmod::intel_device_info_set_subplatform(dev.get());
        dev->__runtime.step.display_step = s.display_step;
        vmod::intel_rpm_setup_early(&dev->runtime_pm);
        vmod::intel_uncore_bind_device(&dev->uncore, dev.get());
        vmod::uncore_mmio_debug_setup(&dev->mmio_debug);
        if (int err = vmod::intel_uncore_mmio_setup(&dev->uncore))
            return "register window: " + std::to_string(err);
        if (finish) {
            with_intel_rpm(&dev->runtime_pm) vmod::intel_device_info_finish_runtime(dev.get());
        }
        return "";
    }

    vmod::intel_uncore_unit* uncore() { return &dev->uncore; }

    const vmod::device_info_record* matched = nullptr;
    std::unique_ptr<vmod::vyra_device> dev;
};

class VyraTest : public SimTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    early_probe probe;
};

}  // namespace vyra_test
