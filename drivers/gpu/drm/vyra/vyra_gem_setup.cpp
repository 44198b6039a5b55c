// GEM at the fixed points of the device's life: early set-up, initialisation
// with the GT's bring-up (a GPU that cannot be used is declared wedged and
// the load goes on), registration, suspend and resume, removal and release.
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_userptr.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_wopcm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vgpu.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/mm.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Where the teardown warnings say they come from.
constexpr const char* gem_setup_label = "drivers/gpu/drm/vyra/vyra_gem";
constexpr int gem_contexts_warn_line = 1148;
constexpr int gem_shrink_count_warn_line = 1176;

void vyra_gem_drain_workqueue(vyra_device* dev)
{
    // Freeing an object may queue more work that frees more objects.
    for (int pass = 0; pass < 3; pass++) {
        if (dev->wq)
            workqueue_wait_idle(dev->wq);
        rcu_wait_for_callbacks();
        vyra_gem_drain_freed_objects(dev);
    }
    if (dev->wq)
        workqueue_drain(dev->wq);
}

// Every object of the list into the CPU read and write domains, cache-dirty
// when a CPU write would need a flush (frontbuffers too, when asked).
// Objects not coherent for reads need the caches written back before the
// CPU reads them after resume: true when one did.
bool gem_list_to_cpu_domain(list_head* list, bool frontbuffers_dirty)
{
    bool flush = false;
    // Before GEM's early set-up the lists do not exist yet.
    if (!list->next)
        return false;
    for (list_head* l = list->next; l != list; l = l->next) {
        drm_vyra_gem_object* obj = vyra_gem_object_of_shrink_link(l);
        if (!(obj->cache_coherent & VYRA_COHERENT_READ) && !(obj->read_domains & VYRA_DOMAIN_CPU))
            flush = true;
        obj->read_domains = VYRA_DOMAIN_CPU;
        obj->write_domain = VYRA_DOMAIN_CPU;
        if (!(obj->cache_coherent & VYRA_COHERENT_WRITE) || (frontbuffers_dirty && obj->frontbuffer))
            obj->cache_dirty = 1;
    }
    return flush;
}

}  // namespace

void vyra_gem_init_early(vyra_device* dev)
{
    list_init(&dev->mm.purge_list);
    list_init(&dev->mm.shrink_list);
    vyra_gem_init_objects(dev);
    vyra_gem_init_contexts(dev);
}

void vyra_gem_drain_freed_objects(vyra_device* dev)
{
    while (atomic_read(&dev->mm.free_count)) {
        flush_work(&dev->mm.free_work);
        rcu_wait_for_callbacks();
    }
}

int vyra_gem_init(vyra_device* dev)
{
    vyra_gt* gt = to_gt(dev);
    if (vyra_running_as_vgpu(dev) && !intel_vgpu_host_huge_gtt(dev))
        dev->__info.page_sizes = 4096;

    int err = vyra_gem_userptr_init(dev);
    if (!err) {
        intel_uc_fetch_firmwares(gt);
        intel_wopcm_partition(dev);
        err = intel_ggtt_reserve_and_clear(dev);
        if (!err) {
            intel_apply_clock_gating(dev);
            err = intel_gt_bring_up(gt);
            if (!err)
                return 0;
        }
    }

    vyra_gem_drain_workqueue(dev);
    if (err == -EIO) {
        // The GPU cannot run work, but the display and the objects can still
        // be used: keep the device with the GT wedged.
        if (!intel_gt_is_wedged(gt)) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to initialize GPU, declaring it wedged!\n");
            intel_gt_declare_wedged(gt);
        }
        err = intel_ggtt_hw_enable(dev);
        intel_ggtt_resume_rebind(&dev->ggtt);
        intel_apply_clock_gating(dev);
    } else {
        intel_uc_cleanup_firmwares(gt);
    }
    vyra_gem_drain_freed_objects(dev);
    return err;
}

void vyra_gem_driver_register(vyra_device* dev)
{
    vyra_gem_shrinker_register(dev);
    intel_engines_register_user(dev);
}

void vyra_gem_driver_unregister(vyra_device* dev) { vyra_gem_shrinker_unregister(dev); }

void vyra_gem_quiesce_for_suspend(vyra_device* dev)
{
    intel_wakeref_auto_hold(&dev->ggtt.userfault_wakeref, 0);
    if (dev->wq)
        workqueue_wait_idle(dev->wq);
    intel_gt_suspend_begin(to_gt(dev));
    vyra_gem_drain_freed_objects(dev);
}

void vyra_gem_suspend_late(vyra_device* dev)
{
    intel_gt_suspend_finish(to_gt(dev));
    bool flush;
    {
        irq_lock_guard lists(&dev->mm.obj_lock);
        flush = gem_list_to_cpu_domain(&dev->mm.shrink_list, true);
        flush |= gem_list_to_cpu_domain(&dev->mm.purge_list, true);
    }
    if (flush)
        zuv_wbinvd_all();
}

void vyra_gem_freeze(vyra_device* dev) { (void)vyra_gem_shrink_all(dev); }

void vyra_gem_shrink_and_drain(vyra_device* dev)
{
    (void)vyra_gem_shrink_all(dev);
    vyra_gem_drain_freed_objects(dev);
}

void vyra_gem_shrink_list_to_cpu_domain(vyra_device* dev)
{
    irq_lock_guard lists(&dev->mm.obj_lock);
    (void)gem_list_to_cpu_domain(&dev->mm.shrink_list, false);
}

int vyra_gem_resume_gt(vyra_device* dev) { return intel_gt_resume_system(to_gt(dev)); }

void vyra_gem_resume(vyra_device* dev) { (void)vyra_gem_resume_gt(dev); }

void vyra_gem_runtime_suspend(vyra_device* dev)
{
    gpu_ggtt* ggtt = &dev->ggtt;
    list_head* faults = &ggtt->userfault_list;
    // Before the global GTT's set-up the list does not exist yet.
    if (faults->next)
        for (list_head *l = faults->next, *n = l->next; l != faults; l = n, n = l->next)
            vyra_gem_object_release_mmap_gtt_locked(list_entry(l, &drm_vyra_gem_object::mmap_fault_link));
    // Registers in use are written again after resume.
    for (u32 i = 0; i < ggtt->num_fences; i++)
        if (ggtt->fence_regs[i].vma)
            ggtt->fence_regs[i].dirty = true;
}

void vyra_gem_driver_detach(vyra_device* dev)
{
    auto_wakeref_teardown(&dev->ggtt.userfault_wakeref);
    vyra_gem_suspend_late(dev);
    intel_gt_remove(to_gt(dev));
    intel_engines_forget_uabi(dev);
    vyra_gem_drain_workqueue(dev);
    vyra_gem_drain_freed_objects(dev);
}

void vyra_gem_driver_final_release(vyra_device* dev)
{
    intel_gt_release(to_gt(dev));
    intel_gt_free_workarounds(dev);
    intel_uc_cleanup_firmwares(to_gt(dev));
    vyra_gem_drain_freed_objects(dev);
    if (!vyra_gem_contexts_list_empty(dev))
        vyra_dev_warn(dev, gem_setup_label, gem_contexts_warn_line, "%s\n",
                      "drm_WARN_ON(!list_empty(&dev_priv->gem.contexts.list))");
}

void vyra_gem_early_teardown(vyra_device* dev)
{
    vyra_gem_drain_freed_objects(dev);
    if (dev->mm.shrink_count)
        vyra_dev_warn(dev, gem_setup_label, gem_shrink_count_warn_line, "%s\n",
                      "drm_WARN_ON(dev_priv->mm.shrink_count)");
}

}  // namespace vmod
