// The shrinker: the device's purge and shrink lists, the walk that unbinds
// objects and drops their pages, and its registration with the host. The
// host never calls the callbacks; the driver shrinks on its own when a page
// allocation fails, before a DMA mapping gives up, and at suspend.
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Frees GPU memory by walking the purge list and then the shrink list. Each step takes one object
// with a reference, unbinds it, drops its pages and parks it on a private list that is spliced
// back at the end. The callbacks and shrink_everything are wrappers that pick the flags for
// vyra_gem_shrink. The obj_lock guards both lists and their two totals, and is let go while an
// object is being worked on. An object is listed only while its shrink_pins is zero, so code that
// needs the pages kept must raise that count first.
constexpr u32 shrinker_default_batch = 4096;
constexpr u32 shrinker_min_batch = 128;
constexpr s32 shrinker_seeks = 2;
constexpr u32 shrink_no_limit = ~0u;

// The host has no background reclaim thread of its own.
constexpr bool shrinker_called_by_reclaim_thread = false;

// Steps back from a member embedded in the device to the device itself. The offset must be that of
// the very member passed in, because the callbacks receive nothing else that leads to the device.
template <typename Member>
vyra_device* shrinker_device_of(Member* member, usize offset)
{
    return reinterpret_cast<vyra_device*>(reinterpret_cast<u8*>(member) - offset);
}

u32 shrink_pages_of(const drm_vyra_gem_object* obj) { return obj->base.size >> PAGE_SHIFT; }

// The mapping word carries the map type in its low bits, so these are masked off before the
// address is tested. An object without a mapping gives null and counts as not mapped.
bool shrink_has_kernel_map_area_mapping(const drm_vyra_gem_object* obj)
{
    void* vaddr = reinterpret_cast<void*>(obj->mm.mapping & ~MAP_TYPE_MASK);
    return vaddr && zuv_is_vmalloc_area(vaddr);
}

// Under mm.obj_lock: whether the walk may take this object.
bool shrink_may_take(const drm_vyra_gem_object* obj, u32 flags)
{
    // With VYRA_SHRINK_VMAPS the goal is kernel mapping space rather than memory, so an object
    // without such a mapping would gain nothing.
    if ((flags & VYRA_SHRINK_VMAPS) && !shrink_has_kernel_map_area_mapping(obj))
        return false;
    // Scan-out buffers go only when the caller accepts stalling the display.
    if (!(flags & VYRA_SHRINK_ACTIVE) && obj->frontbuffer)
        return false;
    // Only contents marked as not needed may go. An object still marked as needed is passed over
    // even when it sits on the shrink list, whatever the flags.
    return vyra_gem_object_is_shrinkable(obj) && obj->mm.madvise == VYRA_MADV_DONTNEED;
}

// Moves objects from the list to the walk's private list until one may be
// taken; it comes with a reference. Null when the list ran empty.
drm_vyra_gem_object* shrink_next(vyra_device* dev, list_head* list, list_head* walked, u32 flags)
{
    // Rejected objects move to the private list too, so each pass of the loop shortens the source
    // list and the walk meets an object once. The lock ends with this function, and from then on
    // the reference alone keeps the returned object alive.
    irq_lock_guard lists(&dev->mm.obj_lock);
    while (!list_empty(list)) {
        drm_vyra_gem_object* obj = vyra_gem_object_of_shrink_link(list->next);
        list_del(&obj->mm.shrink_link);
        list_add_tail(&obj->mm.shrink_link, walked);
        if (!shrink_may_take(obj, flags))
            continue;
        // An object on its way to being freed stays where it is.
        if (refcount_acquire_unless_zero(&obj->base.refcount))
            return obj;
    }
    return nullptr;
}

// State shared by the two list walks of one shrink call. Because freed carries over from the purge
// list, the shrink list is asked only for what is still short of target. All amounts are in pages.
struct shrink_walk {
    vyra_gem_ww_ctx* ww;
    u32 flags;
    u32 unbind_flags;
    u32 target;
    u32 freed;
    u32 scanned;
};

// Drops the pages of a locked object: the pages freed.
u32 shrink_drop_pages(drm_vyra_gem_object* obj, u32 flags)
{
    // A non-zero result means the pages could not be given back, so nothing is counted as freed.
    if (vyra_gem_object_put_pages(obj))
        return 0;
    // Giving the pages back leaves the contents in the backing store, so an unneeded object is
    // truncated as well to release that memory. The madvise state is read again here, under the
    // object's lock, since the check in shrink_may_take came before that lock was taken.
    if (obj->mm.madvise == VYRA_MADV_DONTNEED)
        vyra_gem_object_truncate(obj);
    else if (obj->mm.madvise != VYRA_MADV_PURGED && (flags & VYRA_SHRINK_WRITEBACK))
        vyra_gem_object_writeback(obj);
    return shrink_pages_of(obj);
}

// One object of the walk (with a reference): 0, or the lock error of the
// walk's context, which ends the walk.
int shrink_one(shrink_walk* walk, drm_vyra_gem_object* obj)
{
    // A failed unbind is not an error of the walk: the object keeps its pages, still counts as
    // scanned, and the next one is tried.
    if (!vyra_gem_object_unbind(obj, walk->unbind_flags)) {
        if (!walk->ww) {
            // Waiting here could deadlock, since the caller may already hold another object's
            // lock. A busy object is skipped and adds to neither freed nor scanned.
            if (!vyra_gem_object_trylock(obj))
                return 0;
            walk->freed += shrink_drop_pages(obj, walk->flags);
            vyra_gem_object_unlock(obj);
        } else {
            // The context keeps the lock until its owner ends it.
            if (int err = vyra_gem_object_lock(obj, walk->ww))
                return err;
            walk->freed += shrink_drop_pages(obj, walk->flags);
        }
    }
    // Fences that have already signalled are dropped from the reservation object, so an idle
    // object does not hold on to them.
    dma_resv_clear_if_signaled(obj->base.resv);
    walk->scanned += shrink_pages_of(obj);
    return 0;
}

// Walks one list until the target is met, the list runs empty or a lock error comes up. A target
// of zero takes nothing.
int shrink_list(vyra_device* dev, shrink_walk* walk, list_head* list)
{
    list_head walked;
    // Objects parked here remain counted in shrink_count and shrink_memory. They also stay
    // properly linked, so make_unshrinkable can unlink one in the middle of the walk.
    list_init(&walked);
    int err = 0;
    while (walk->freed < walk->target) {
        drm_vyra_gem_object* obj = shrink_next(dev, list, &walked, walk->flags);
        if (!obj)
            break;
        err = shrink_one(walk, obj);
        vyra_gem_object_put(obj);
        if (err)
            break;
    }
    // Runs after an error too, or the parked objects would be lost to later walks. They go to the
    // tail, so the next walk starts with objects this one did not reach.
    irq_lock_guard lists(&dev->mm.obj_lock);
    list_splice_tail_init(&walked, list);
    return err;
}

// Everything the flags allow, under a wakeref: the pages freed.
u32 shrink_everything(vyra_device* dev, u32 flags)
{
    long freed = 0;
    // Holding the wakeref matters for bound objects: vyra_gem_shrink takes its own reference only
    // if the device is already in use, and otherwise gives up VYRA_SHRINK_BOUND.
    with_intel_rpm(&dev->runtime_pm)
        freed = vyra_gem_shrink(nullptr, dev, shrink_no_limit, nullptr, flags);
    return freed > 0 ? static_cast<u32>(freed) : 0;
}

// Drops one hold. Going from 3 to 2 is done by the first atomic alone, while going from 1 to 0
// needs the lock, so that the count reaching zero and the object being linked are one step for
// others holding obj_lock.
void shrink_list_add(drm_vyra_gem_object* obj, list_head* list)
{
    if (atomic_add_unless(&obj->mm.shrink_pins, -1, 1))
        return;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    irq_lock_guard lists(&dev->mm.obj_lock);
    // Tested again under the lock, because another hold may have been added since the check above.
    // In that case the object stays off the lists.
    if (atomic_dec_and_test(&obj->mm.shrink_pins)) {
        list_add_tail(&obj->mm.shrink_link, list);
        dev->mm.shrink_count++;
        dev->mm.shrink_memory += obj->base.size;
    }
}

}  // namespace

// The mirror of shrink_list_add: a count that is already above zero is raised without the lock,
// and only the step from 0 to 1 has to unlink.
void vyra_gem_object_make_unshrinkable(drm_vyra_gem_object* obj)
{
    if (atomic_add_unless(&obj->mm.shrink_pins, 1, 0))
        return;
    vyra_device* dev = to_vyra_device(obj->base.dev);
    irq_lock_guard lists(&dev->mm.obj_lock);
    // A zero count does not prove that the object is listed, so the link is tested as well.
    // Unlinking with list_del_init keeps that test valid and the totals from being reduced twice.
    if (atomic_fetch_add(1, &obj->mm.shrink_pins) == 0 && !list_empty(&obj->mm.shrink_link)) {
        list_del_init(&obj->mm.shrink_link);
        dev->mm.shrink_count--;
        dev->mm.shrink_memory -= obj->base.size;
    }
}

void vyra_gem_object_make_shrinkable(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shrinkable(obj))
        shrink_list_add(obj, &to_vyra_device(obj->base.dev)->mm.shrink_list);
}

// Differs from make_shrinkable only in the list chosen. Objects on the purge list are visited
// first by a shrink.
void vyra_gem_object_make_purgeable(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_is_shrinkable(obj))
        shrink_list_add(obj, &to_vyra_device(obj->base.dev)->mm.purge_list);
}

long vyra_gem_shrink(vyra_gem_ww_ctx* ww, vyra_device* dev, u32 target, u32* scanned, u32 flags)
{
    shrink_walk walk = {.ww = ww, .flags = flags, .unbind_flags = 0, .target = target, .freed = 0, .scanned = 0};
    runtime_pm_record* rpm = &dev->runtime_pm;
    intel_wakeref_t wakeref = 0;
    // Unbinding needs an awake device, but waking it from here is avoided. If it is asleep the
    // request shrinks to unbound objects, and a request for bound ones alone still walks the purge
    // list.
    if (flags & VYRA_SHRINK_BOUND) {
        wakeref = intel_rpm_get_ref_if_in_use(rpm);
        if (!wakeref)
            walk.flags &= ~VYRA_SHRINK_BOUND;
    }
    // Retiring finished requests first, with a zero timeout, lets objects they kept active become
    // idle before the walk.
    if (flags & VYRA_SHRINK_ACTIVE)
        (void)intel_gt_retire_requests_wait(to_gt(dev), 0, nullptr);
    if (walk.flags & VYRA_SHRINK_ACTIVE)
        walk.unbind_flags |= VYRA_GEM_UNBIND_ACTIVE;
    // Without the bound flag the unbind call only tests, so an object that still has bindings is
    // refused and keeps its pages.
    if (!(walk.flags & VYRA_SHRINK_BOUND))
        walk.unbind_flags |= VYRA_GEM_UNBIND_TEST;
    // Cherryview cannot take an address space's mutex from inside reclaim.
    if (!ww && IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        walk.unbind_flags |= VYRA_GEM_UNBIND_VM_TRYLOCK;

    // Purgeable objects with any flags, the others only for unbound or
    // bound requests.
    int err = shrink_list(dev, &walk, &dev->mm.purge_list);
    // Reads walk.flags rather than flags, so a bound request dropped for lack of a wakeref does
    // not open the shrink list.
    if (!err && (walk.flags & (VYRA_SHRINK_UNBOUND | VYRA_SHRINK_BOUND)))
        err = shrink_list(dev, &walk, &dev->mm.shrink_list);

    if (wakeref)
        intel_rpm_put_ref(rpm);
    if (scanned)
        *scanned += walk.scanned;
    return err ? err : static_cast<long>(walk.freed);
}

u32 vyra_gem_shrink_all(vyra_device* dev) { return shrink_everything(dev, VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND); }

// Reports the pages on the lists and tunes the batch along the way. The totals are read without
// obj_lock, which makes the answer an estimate.
u32 vyra_gem_shrinker_count(shrinker* s, shrink_control*)
{
    vyra_device* dev = shrinker_device_of(s, __builtin_offsetof(vyra_device, mm.shrinker));
    u64 pages = dev->mm.shrink_memory >> PAGE_SHIFT;
    if (u32 objects = dev->mm.shrink_count) {
        // Scan in batches near the average object size.
        u64 avg = u64_div(2 * pages, objects);
        // Moves halfway towards twice the mean object size. With 16000 pages in 1000 objects avg
        // is 32, so a batch of 4096 becomes 2064, then 1048, and settles at the floor of 128.
        u64 batch = (dev->mm.shrinker.batch + avg) / 2;
        dev->mm.shrinker.batch = batch > shrinker_min_batch ? static_cast<u32>(batch) : shrinker_min_batch;
    }
    return pages > ~0u ? ~0u : static_cast<u32>(pages);
}

u32 vyra_gem_shrinker_scan(shrinker* s, shrink_control* sc)
{
    vyra_device* dev = shrinker_device_of(s, __builtin_offsetof(vyra_device, mm.shrinker));
    sc->nr_scanned = 0;
    long freed = vyra_gem_shrink(nullptr, dev, sc->nr_to_scan, &sc->nr_scanned,
                                 VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND);
    if (freed < 0)
        freed = 0;
    if (sc->nr_scanned < sc->nr_to_scan && shrinker_called_by_reclaim_thread) {
        with_intel_rpm(&dev->runtime_pm) {
            long more = vyra_gem_shrink(nullptr, dev, sc->nr_to_scan - sc->nr_scanned, &sc->nr_scanned,
                                        VYRA_SHRINK_ACTIVE | VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND |
                                            VYRA_SHRINK_WRITEBACK);
            if (more > 0)
                freed += more;
        }
    }
    // SHRINK_STOP tells the caller that another call would get nowhere. A zero result instead
    // means objects were looked at but gave no pages.
    return sc->nr_scanned ? static_cast<u32>(freed) : SHRINK_STOP;
}

int vyra_gem_shrinker_oom(notifier_block* nb, unsigned long, void* data)
{
    vyra_device* dev = shrinker_device_of(nb, __builtin_offsetof(vyra_device, mm.oom_notifier));
    u32 freed = shrink_everything(dev, VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND | VYRA_SHRINK_WRITEBACK);

    // What is left: objects that could still go, and pinned ones.
    unsigned long available = 0, pinned = 0;
    {
        // The tally covers the shrink list only and is taken after the shrink, so it shows what
        // that left behind.
        irq_lock_guard lists(&dev->mm.obj_lock);
        list_head* list = &dev->mm.shrink_list;
        for (list_head* l = list->next; l != list; l = l->next) {
            drm_vyra_gem_object* obj = vyra_gem_object_of_shrink_link(l);
            if (!vyra_gem_object_has_pinned_pages(obj))
                available += shrink_pages_of(obj);
            else
                pinned += shrink_pages_of(obj);
        }
    }
    if (freed || available)
        zuv_printk(KERN_INFO "Purging GPU memory, %lu pages freed, %lu pages still pinned, %lu pages left available.\n",
                   static_cast<unsigned long>(freed), pinned, available);
    *static_cast<u32*>(data) += freed;
    return 0;
}

// Called when kernel mapping space runs short. It frees objects that have a kernel mapping, then
// unbinds idle mapped bindings of the global GTT.
int vyra_gem_shrinker_vmap(notifier_block* nb, unsigned long, void* data)
{
    vyra_device* dev = shrinker_device_of(nb, __builtin_offsetof(vyra_device, mm.vmap_notifier));
    u32 freed = shrink_everything(dev, VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND | VYRA_SHRINK_VMAPS);

    // Aperture mappings of idle global-GTT bindings hold kernel mapping
    // space too.
    gpu_address_space* vm = &dev->ggtt.vm;
    {
        // Held across the whole walk to keep the bound list stable. The next entry is fetched
        // beforehand, so unbinding may take the current one off the list.
        mutex_guard space(&vm->mutex);
        list_head *pos, *next;
        list_for_each_safe(pos, next, &vm->bound_list) {
            vyra_vma* vma = list_entry(pos, &vyra_vma::vm_link);
            if (!vma->iomap || vyra_vma_is_active(vma))
                continue;
            // Read before the unbind, after which the node may no longer describe the range.
            u32 pages = static_cast<u32>(vma->node.size >> PAGE_SHIFT);
            if (!__vyra_vma_unbind(vma))
                freed += pages;
        }
    }
    *static_cast<u32*>(data) += freed;
    return 0;
}

void vyra_gem_shrinker_register(vyra_device* dev)
{
    dev->mm.shrinker = {};
    dev->mm.shrinker.count_objects = vyra_gem_shrinker_count;
    dev->mm.shrinker.scan_objects = vyra_gem_shrinker_scan;
    dev->mm.shrinker.seeks = shrinker_seeks;
    dev->mm.shrinker.batch = shrinker_default_batch;
    // The callbacks are filled in before registration, since they may be called from that moment
    // on. A failure is only warned about, and the device carries on without that hook.
    vyra_warn_on(dev, register_shrinker(&dev->mm.shrinker), "drm_WARN_ON(register_shrinker(&vyra->mm.shrinker))");

    dev->mm.oom_notifier = {};
    dev->mm.oom_notifier.notifier_call = vyra_gem_shrinker_oom;
    vyra_warn_on(dev, register_oom_notifier(&dev->mm.oom_notifier),
                 "drm_WARN_ON(register_oom_notifier(&vyra->mm.oom_notifier))");

    dev->mm.vmap_notifier = {};
    dev->mm.vmap_notifier.notifier_call = vyra_gem_shrinker_vmap;
    vyra_warn_on(dev, register_vmap_purge_notifier(&dev->mm.vmap_notifier),
                 "drm_WARN_ON(register_vmap_purge_notifier(&vyra->mm.vmap_notifier))");
}

// Undoes the registrations in reverse order.
void vyra_gem_shrinker_unregister(vyra_device* dev)
{
    vyra_warn_on(dev, unregister_vmap_purge_notifier(&dev->mm.vmap_notifier),
                 "drm_WARN_ON(unregister_vmap_purge_notifier(&vyra->mm.vmap_notifier))");
    vyra_warn_on(dev, unregister_oom_notifier(&dev->mm.oom_notifier),
                 "drm_WARN_ON(unregister_oom_notifier(&vyra->mm.oom_notifier))");
    unregister_shrinker(&dev->mm.shrinker);
}

}  // namespace vmod
