// The execlists back end on the render engine of the tests' engines
// (gt_backend.h): a shmem region for the context images, the GT's scratch
// page (the workaround batch uses it), and the back end set up, installed,
// resumed and sanitized as the load does, with forcewake held throughout.
// The GT's interrupt is not wired: pump() kicks the tasklet as the engine's
// context-switch interrupt would.
//
// No test framework, so benchmarks use it too.
#pragma once

#include "support/gt_backend.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_execlists_submission.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"

#include <vantu/cpu.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>

namespace gt_test {

struct execlists_rig {
    vmod::gpu_memory_region* smem = nullptr;
    vmod::gt_engine* engine = nullptr;
};

// The render engine on the back end: false on failure (teardown still
// undoes what was made).
inline bool execlists_setup(vmod::vyra_device* dev, execlists_rig* rig)
{
    using namespace vmod;
    vyra_gt* gt = to_gt(dev);
    rig->smem = vyra_gem_shmem_region_setup(dev, INTEL_MEMORY_SYSTEM, 0);
    if (IS_ERR(rig->smem)) {
        rig->smem = nullptr;
        return false;
    }
    dev->mm.regions[INTEL_REGION_SMEM] = rig->smem;
    drm_vyra_gem_object* scratch = vyra_gem_object_new_internal(dev, 4096);
    if (IS_ERR(scratch))
        return false;
    gt->scratch_vma = vyra_vma_lookup_or_create(scratch, &dev->ggtt.vm, nullptr);
    if (IS_ERR(gt->scratch_vma) || vyra_vma_pin_global(gt->scratch_vma, nullptr, 0, PIN_HIGH)) {
        gt->scratch_vma = nullptr;
        vyra_gem_object_put(scratch);
        return false;
    }

    gt_engine* e = engine(dev, RCS0);
    e->context_size = intel_engine_image_size(gt, RENDER_CLASS);
    intel_engine_clear_execlist_ports(e);
    intel_uncore_fw_get(&dev->uncore, FORCEWAKE_ALL);
    rig->engine = e;
    if (execlist_backend_setup(e))
        return false;
    e->install_submission(e);
    int dwords = intel_engine_measure_breadcrumb(e);
    if (dwords <= 0)
        return false;
    e->final_breadcrumb_dwords = static_cast<u32>(dwords);
    if (e->restart(e))
        return false;
    e->scrub(e);
    return true;
}

inline void execlists_teardown(vmod::vyra_device* dev, execlists_rig* rig)
{
    using namespace vmod;
    vyra_gt* gt = to_gt(dev);
    if (gt_engine* e = rig->engine) {
        (void)del_timer_sync(&e->execlists.slice_timer);
        (void)del_timer_sync(&e->execlists.preempt_timer);
        tasklet_kill(&e->sched_engine->tasklet);
        lrc_free_wa_batch(e);
        intel_uncore_fw_put(&dev->uncore, FORCEWAKE_ALL);
    }
    if (gt->scratch_vma)
        vyra_vma_unpin_and_drop(&gt->scratch_vma, 0);
    workqueue_wait_idle(system_unbound_wq);
    if (rig->smem) {
        dev->mm.regions[INTEL_REGION_SMEM] = nullptr;
        gpu_memory_region_put(rig->smem);
    }
    *rig = {};
}

// The engine has nothing in its ports.
inline bool execlists_idle(vmod::gt_engine* e)
{
    return !e->execlists.active_ports[0] && !e->execlists.pending_ports[0];
}

// Runs the tasklet whenever the engine wrote a CSB event, until done() holds
// or `limit_ns` of virtual time went by: whether it held.
template <typename Done>
bool execlists_pump(vmod::gt_engine* e, Done done, vmod::u64 limit_ns = 1'000'000'000)
{
    using namespace vmod;
    u64 end = zuv_clock_ns() + limit_ns;
    intel_engine_run_submission(e, true);
    while (!done()) {
        if (zuv_clock_ns() >= end)
            return false;
        if (static_cast<u8>(*e->execlists.csb_write) != e->execlists.csb_head)
            intel_engine_run_submission(e, true);
        else
            cpu_pause();
    }
    return true;
}

}  // namespace gt_test
