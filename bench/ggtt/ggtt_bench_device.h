// The machine and device of the global GTT benchmarks (and of those built on
// them): a Kaby Lake machine, the device's GEM state and its global GTT as
// the load leaves them.
#pragma once

#include "bench_device.h"

#include "gpu/gpu.h"
#include "host/machine.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include <vantu/list.h>
#include <vantu/workqueue.h>

// A Kaby Lake machine with ram_mb of memory.
inline sim::machine_config bench_kbl_machine(unsigned ram_mb)
{
    sim::machine_config cfg;
    cfg.ram_mb = ram_mb;
    sim::gpu::gpu_config g;
    g.device = 0x5916;
    cfg.pci = {sim::make_host_bridge(0x5904), std::make_shared<sim::gpu::intel_gpu>(g)};
    return cfg;
}

inline vmod::vyra_device* bench_ggtt_device()
{
    using namespace vmod;
    vyra_device* dev = bench_device_early();
    if (!dev)
        return nullptr;
    intel_gt_setup_early(to_gt(dev), dev);
    dev->wq = workqueue_create("vyra", WQ_ORDERED, 1);
    if (!dev->wq || vyra_gem_object_module_init() || vyra_active_module_init() || vyra_vma_module_init())
        return nullptr;
    list_init(&dev->mm.shrink_list);
    list_init(&dev->mm.purge_list);
    vyra_gem_init_objects(dev);
    if (intel_ggtt_detect(dev) || intel_ggtt_hw_setup(dev) || intel_ggtt_reserve_and_clear(dev))
        return nullptr;
    return dev;
}
