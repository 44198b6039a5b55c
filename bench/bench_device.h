// The driver's device record on the GPU at 0:2.0 as the load's first steps
// leave it: device information, the register window mapped, a wakelock held.
// Null when a step fails. The benchmarks' machines take it from here.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"
#include <drm/drm_drv.h>
#include <vantu/pci.h>

#include <cstddef>

// Fills the record of the GPU at pdev as the load's first steps do, up to
// the register window and a wakelock; false (registers null) when the
// window cannot be mapped.
inline bool bench_device_map(vmod::vyra_device* dev, vmod::zuv_pci_dev* pdev, const vmod::pci_id_row* row)
{
    using namespace vmod;
    dev->pdev = pdev;
    dev->params = vyra_params;
    dev->__info = *reinterpret_cast<const device_info_record*>(row->driver_data);
    dev->__runtime.device_id = pdev->device;
    intel_device_info_set_subplatform(dev);
    intel_rpm_setup_early(&dev->runtime_pm);
    intel_uncore_bind_device(&dev->uncore, dev);
    uncore_mmio_debug_setup(&dev->mmio_debug);
    if (intel_uncore_mmio_setup(&dev->uncore)) {
        dev->uncore.regs = nullptr;
        return false;
    }
    intel_rpm_get_ref(&dev->runtime_pm);
    return true;
}

// The same on a record of the DRM core's, with the runtime information
// finished.
inline vmod::vyra_device* bench_device_early()
{
    using namespace vmod;
    zuv_pci_dev* pdev = pci_dev_lookup(0, 2 << 3);
    const pci_id_row* row = pdev ? pci_id_table_match(vyra_pci_id_table, pdev) : nullptr;
    if (!row || drm_subsystem_init())
        return nullptr;
    void* rec = drm_dev_alloc_embedded(&pdev->dev, &vyra_drm_driver_desc, sizeof(vyra_device),
                                       offsetof(vyra_device, drm));
    if (IS_ERR(rec))
        return nullptr;
    auto* dev = static_cast<vyra_device*>(rec);
    if (!bench_device_map(dev, pdev, row))
        return nullptr;
    intel_device_info_finish_runtime(dev);
    return dev;
}
