// VMAs: pinning with its placement rules, binding inline or through the
// "bind" fence work, global pins that evict the whole global GTT when it is
// full, and detaching a VMA from its space.
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ppgtt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_evict.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence_work.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

// The bind step behind a fence: it runs once everything the VMA's previous
// exclusive fence stood for has signalled. Its fence's error stays -EAGAIN
// until the work is armed; an unarmed work binds nothing.
struct vyra_vma_bind_work {
    fence_work_rec base;  // first: the fence's last reference frees the record
    gpu_address_space* vm;  // one reference
    vyra_vm_pt_stash stash;  // the page tables the bind may need
    vyra_vma* vma;
    drm_vyra_gem_object* pinned;  // its pages pinned and a reference, or null
    u32 cache_level;
    u32 kinds;
};

namespace {

// The offset ceiling of PIN_ZONE_4G.
constexpr u64 pin_zone_4g_end = 0xfffff000;
constexpr u64 pin_2m = u64{2} << 20;
constexpr u32 pin_unusable = VYRA_VMA_PIN_OVERFLOW | VYRA_VMA_ERROR;

void bind_work_run(fence_work_rec* item)
{
    auto* w = container_of(item, &vyra_vma_bind_work::base);
    if (item->dma.error == -EAGAIN)
        return;
    w->vma->ops->bind_vma(w->vm, &w->stash, w->vma, w->cache_level, w->kinds);
}

void bind_work_release(fence_work_rec* item)
{
    auto* w = container_of(item, &vyra_vma_bind_work::base);
    if (w->pinned) {
        vyra_gem_object_unpin_pages(w->pinned);
        vyra_gem_object_put(w->pinned);
    }
    vyra_vm_free_pt_stash(w->vm, &w->stash);
    gpu_vm_put(w->vm);
}

const fence_work_ops bind_work_ops = {"bind", bind_work_run, bind_work_release};

vyra_vma_bind_work* bind_work_create(gpu_address_space* vm)
{
    auto* w = static_cast<vyra_vma_bind_work*>(kzalloc(sizeof(vyra_vma_bind_work), ALLOC_KERNEL));
    if (!w)
        return nullptr;
    vyra_fence_work_setup(&w->base, &bind_work_ops);
    w->base.dma.error = -EAGAIN;
    w->vm = gpu_vm_get(vm);
    return w;
}

// The work's page tables for the VMA, mapped with the space's objects
// locked: by the caller's context, or here in one of its own.
int bind_work_stash(vyra_vma_bind_work* w, vyra_vma* vma, vyra_gem_ww_ctx* ww)
{
    gpu_address_space* vm = w->vm;
    if (int err = vyra_vm_alloc_pt_stash(vm, &w->stash, vma->size))
        return err;
    if (ww)
        return vyra_vm_map_pt_stash(vm, &w->stash);
    return vyra_gem_ww_retry([vm, w](vyra_gem_ww_ctx* own) {
        int err = gpu_vm_lock_objects(vm, own);
        return err ? err : vyra_vm_map_pt_stash(vm, &w->stash);
    });
}

// Whether this thread holds the object's lock.
bool pin_obj_locked_here(drm_vyra_gem_object* obj) { return obj->base.resv->lock.base.owner == zuv_current_task(); }

int pin_object_pages(drm_vyra_gem_object* obj)
{
    if (vyra_gem_object_pin_pages_quick(obj))
        return 0;
    if (pin_obj_locked_here(obj))
        return vyra_gem_object_pin_pages_locked(obj);
    return vyra_gem_object_lock_and_pin_pages(obj);
}

// The quick pin: every kind bound and the VMA usable. Without a pin the
// count moves only under the space's mutex, which eviction holds.
bool pin_quick(vyra_vma* vma, u32 kinds)
{
    u32 f = vyra_vma_flags(vma);
    while ((f & kinds) == kinds && !(f & pin_unusable)) {
        if (!(f & VYRA_VMA_PIN_MASK)) {
            mutex_guard space(&vma->vm->mutex);
            f = vyra_vma_flags(vma);
            if ((f & kinds) != kinds || (f & pin_unusable))
                return false;
            vyra_vma_pin(vma);
            return true;
        }
        if (__atomic_compare_exchange_n(&vma->flags, &f, f + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}

// One more user of the VMA's page list, building it for the first.
int pin_get_pages(vyra_vma* vma)
{
    if (atomic_inc_not_zero(&vma->pages_count))
        return 0;
    drm_vyra_gem_object* obj = vma->obj;
    if (obj)
        if (int err = pin_object_pages(obj))
            return err;
    bool built = false;
    int err = 0;
    (void)zuv_mutex_acquire_intr(&vma->pages_mutex);
    if (!atomic_read(&vma->pages_count)) {
        err = vma->ops->set_pages(vma);
        built = !err;
    }
    if (!err)
        atomic_inc(&vma->pages_count);
    zuv_mutex_release(&vma->pages_mutex);
    // The page list keeps the pin it was built with.
    if (obj && !built)
        vyra_gem_object_unpin_pages(obj);
    return err;
}

u64 pin_max(u64 a, u64 b) { return a > b ? a : b; }

u64 pin_pow2_floor(u64 v)
{
    u64 p = 1;
    while (p <= v / 2)
        p <<= 1;
    return p;
}

// Finds the VMA a node by the placement rules and puts it on the bound
// list. The space's mutex is held.
int pin_insert(vyra_vma* vma, u64 size, u64 alignment, u64 flags)
{
    gpu_address_space* vm = vma->vm;
    size = pin_max(size, vma->size);
    alignment = pin_max(alignment, vma->display_alignment);
    if (flags & PIN_MAPPABLE) {
        size = pin_max(size, vma->fence_size);
        alignment = pin_max(alignment, vma->fence_alignment);
    }

    u64 start = flags & PIN_OFFSET_BIAS ? flags & PIN_OFFSET_MASK : 0;
    u64 end = vm->total;
    // Only the global GTT has an aperture.
    if ((flags & PIN_MAPPABLE) && vm->is_ggtt)
        end = end < vyra_vm_to_ggtt(vm)->mappable_end ? end : vyra_vm_to_ggtt(vm)->mappable_end;
    if ((flags & PIN_ZONE_4G) && end > pin_zone_4g_end)
        end = pin_zone_4g_end;
    if (size > end) {
        drm_debug_print(DRM_DBG_CAT_CORE, "Attempting to bind an object larger than the aperture: request=%llu > %s aperture=%llu\n",
                static_cast<unsigned long long>(size), flags & PIN_MAPPABLE ? "mappable" : "total",
                static_cast<unsigned long long>(end));
        return -ENOSPC;
    }

    u32 colour = 0;
    if (vm->is_ggtt && vm->mm.colour_adjust && vma->obj)
        colour = vma->obj->cache_level;

    int err;
    if (flags & PIN_OFFSET_FIXED) {
        u64 offset = flags & PIN_OFFSET_MASK;
        if ((alignment && offset % alignment) || offset > end - size)
            return -EINVAL;
        err = vyra_gem_gtt_reserve(vm, &vma->node, size, offset, colour, flags);
    } else {
        // Large pages need the node aligned to them in spaces beyond 4 GiB.
        if (((end - 1) >> 32) && vma->page_sizes.sg > PAGE_SIZE) {
            alignment = pin_max(alignment, pin_pow2_floor(vma->page_sizes.sg | pin_2m));
            if (vma->page_sizes.sg & VYRA_GTT_PAGE_SIZE_64K)
                size = (size + pin_2m - 1) / pin_2m * pin_2m;
        }
        err = vyra_gem_gtt_insert(vm, &vma->node, size, alignment, colour, start, end, flags);
    }
    if (err)
        return err;
    list_add_tail(&vma->vm_link, &vm->bound_list);
    return 0;
}

// Commits the work: inline in this thread when it awaits nothing but the
// commit, except for the global GTT of CHERRYVIEW, whose entries are
// written from the worker. A work that still waits for a fence runs on the
// worker, not in whatever context signals that fence.
void pin_commit_work(vyra_vma_bind_work* work, vyra_vma* vma)
{
    vyra_device* dev = vma->vm->device;
    if (!(vyra_vma_is_ggtt(vma) && IS_PLATFORM(dev, INTEL_CHERRYVIEW)) &&
        __atomic_load_n(&work->base.chain.pending, __ATOMIC_ACQUIRE) <= 1)
        __atomic_fetch_or(&work->base.dma.flags, 1u << FENCE_WORK_IMMEDIATE, __ATOMIC_ACQ_REL);
    vyra_fence_work_commit(&work->base);
}

}  // namespace

void vyra_vma_unpin(vyra_vma* vma)
{
    WARN_ON(!vyra_vma_is_pinned(vma));
    __atomic_fetch_sub(&vma->flags, 1u, __ATOMIC_ACQ_REL);
}

void* vyra_vma_map_io(vyra_vma* vma)
{
    drm_vyra_gem_object* obj = vma->obj;
    bool local = obj && vyra_gem_object_in_local_memory(obj);
    if (!local && !(vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE))
        return ERR_PTR<void>(-ENODEV);
    void* ptr = __atomic_load_n(&vma->iomap, __ATOMIC_ACQUIRE);
    if (!ptr) {
        gpu_ggtt* ggtt = vyra_vm_to_ggtt(vma->vm);
        if (local)
            // The region's window holds the object in one run only when
            // it was placed contiguously.
            ptr = obj->flags & OBJ_CONTIGUOUS ? vyra_gem_object_lmem_io_address(obj, 0) : nullptr;
        else
            ptr = intel_ggtt_aperture_map(ggtt, vma->node.start, static_cast<u32>(vma->size));
        if (!ptr)
            return ERR_PTR<void>(-ENOMEM);
        void* stored = nullptr;
        if (!__atomic_compare_exchange_n(&vma->iomap, &stored, ptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            // Another mapping was stored meanwhile: that one serves.
            if (!local)
                intel_ggtt_aperture_unmap(ggtt, ptr);
            ptr = stored;
        }
    }
    vyra_vma_pin(vma);
    if (int err = vyra_vma_acquire_fence(vma)) {
        vyra_vma_unpin(vma);
        return ERR_PTR<void>(err);
    }
    vyra_vma_set_flags(vma, VYRA_VMA_GGTT_WRITE);
    return ptr;
}

void vyra_vma_unmap_io(vyra_vma* vma)
{
    vyra_vma_flush_ggtt_writes(vma);
    vyra_vma_unpin_fence(vma);
    vyra_vma_unpin(vma);
}

int vyra_vma_bind_and_pin(vyra_vma* vma, vyra_gem_ww_ctx* ww, u64 size, u64 alignment, u64 flags)
{
    u32 kinds = static_cast<u32>(flags) & VYRA_VMA_BIND_MASK;
    if (WARN_ON(!kinds))
        return -EINVAL;
    if (pin_quick(vma, kinds))
        return 0;

    if (int err = pin_get_pages(vma))
        return err;

    gpu_address_space* vm = vma->vm;
    vyra_device* dev = vm->device;
    bool wake = kinds & VYRA_VMA_GLOBAL_BIND;
    if (wake)
        (void)intel_rpm_get_ref(&dev->runtime_pm);

    int err = 0;
    vyra_vma_bind_work* work = nullptr;
    if (kinds & vm->bind_async_flags) {
        if (ww && !vm->is_ggtt)
            err = gpu_vm_lock_objects(vm, ww);
        if (!err) {
            work = bind_work_create(vm);
            if (!work)
                err = -ENOMEM;
        }
        if (!err && vm->allocate_va_range)
            err = bind_work_stash(work, vma, ww);
    }
    if (err)
        goto out_work;

    err = zuv_mutex_acquire_intr(&vm->mutex);
    if (err)
        goto out_work;
    {
        u32 f = vyra_vma_flags(vma);
        if (vyra_vma_is_closed(vma)) {
            err = -ENOENT;
            goto out_unlock;
        }
        if (f & VYRA_VMA_ERROR) {
            err = -ENOMEM;
            goto out_unlock;
        }
        if ((f & VYRA_VMA_PIN_MASK) == VYRA_VMA_PIN_MASK) {
            err = -EAGAIN;
            goto out_unlock;
        }
        if ((f & kinds) == kinds) {
            vyra_vma_pin(vma);
            goto out_unlock;
        }

        err = vyra_active_grab(&vma->active);
        if (err)
            goto out_unlock;
        if (!(f & VYRA_VMA_BIND_MASK)) {
            err = pin_insert(vma, size, alignment, flags);
            if (!err && vm->is_ggtt)
                vyra_vma_update_fenceable(vma);
        }
        if (!err) {
            u32 level = vma->obj ? vma->obj->cache_level : VYRA_CACHE_NONE;
            err = vyra_vma_apply_bind(vma, level, flags, work);
        }
        if (!err) {
            atomic_add(static_cast<s32>(VYRA_VMA_PAGES_ACTIVE), &vma->pages_count);
            list_del(&vma->vm_link);
            list_add_tail(&vma->vm_link, &vm->bound_list);
            vyra_vma_pin(vma);
        }
        // A first binding that failed leaves nothing placed.
        if (!vyra_vma_is_bound(vma, VYRA_VMA_BIND_MASK)) {
            list_del_init(&vma->vm_link);
            if (drm_mm_block_allocated(&vma->node))
                drm_mm_release_node(&vma->node);
        }
        vyra_active_drop(&vma->active);
    }
out_unlock:
    zuv_mutex_release(&vm->mutex);
out_work:
    if (work)
        pin_commit_work(work, vma);
    if (wake)
        intel_rpm_put_ref(&dev->runtime_pm);
    vyra_vma_put_pages(vma, 1);
    return err;
}

int vyra_vma_apply_bind(vyra_vma* vma, u32 cache_level, u64 flags, vyra_vma_bind_work* work)
{
    gpu_address_space* vm = vma->vm;
    u32 kinds = static_cast<u32>(flags) & VYRA_VMA_BIND_MASK & ~vyra_vma_flags(vma);
    if (!kinds)
        return 0;
    drm_vyra_gem_object* obj = vma->obj;
    if (work && (kinds & vm->bind_async_flags)) {
        work->vma = vma;
        work->cache_level = cache_level;
        work->kinds = kinds;
        // Later users of the VMA wait for the work through its exclusive
        // slot; the work itself waits for whatever held the slot before.
        if (dma_fence_base* prev = vyra_active_set_exclusive(&vma->active, &work->base.dma)) {
            (void)vyra_fence_work_chain(&work->base, prev);
            dma_fence_drop(prev);
        }
        work->base.dma.error = 0;
        if (obj) {
            atomic_inc(&obj->mm.pages_pins);
            vyra_gem_object_get(obj);
            work->pinned = obj;
        }
    } else {
        vma->ops->bind_vma(vm, nullptr, vma, cache_level, kinds);
    }
    if (obj) {
        irq_lock_guard flags_lock;
        obj->flags |= OBJ_WAS_BOUND;
    }
    vyra_vma_set_flags(vma, kinds);
    return 0;
}

bool vyra_vma_is_misplaced(const vyra_vma* vma, u64 size, u64 alignment, u64 flags)
{
    if (!drm_mm_block_allocated(&vma->node))
        return false;
    u32 f = vyra_vma_flags(vma);
    u64 start = vma->node.start;
    if (f & VYRA_VMA_ERROR)
        return true;
    if (vma->node.size < size)
        return true;
    if (alignment && start % alignment)
        return true;
    if ((flags & PIN_MAPPABLE) && !(f & VYRA_VMA_CAN_FENCE))
        return true;
    if ((flags & PIN_OFFSET_BIAS) && start < (flags & PIN_OFFSET_MASK))
        return true;
    if ((flags & PIN_OFFSET_FIXED) && start != (flags & PIN_OFFSET_MASK))
        return true;
    return false;
}

void vyra_vma_update_fenceable(vyra_vma* vma)
{
    u64 start = vma->node.start;
    bool fenceable = vma->node.size >= vma->fence_size &&
                     (vma->fence_alignment ? start % vma->fence_alignment == 0 : start == 0);
    bool mappable = start + vma->fence_size <= vyra_vm_to_ggtt(vma->vm)->mappable_end;
    if (fenceable && mappable)
        vyra_vma_set_flags(vma, VYRA_VMA_CAN_FENCE);
    else
        vyra_vma_clear_flags(vma, VYRA_VMA_CAN_FENCE);
}

namespace {

// A pin inside a context of its own that locks the object.
int pin_global_own_ctx(vyra_vma* vma, u32 alignment, u64 flags)
{
    drm_vyra_gem_object* obj = vma->obj;
    if (!obj || pin_obj_locked_here(obj))
        return vyra_vma_bind_and_pin(vma, nullptr, 0, alignment, flags);
    return vyra_gem_ww_retry([=](vyra_gem_ww_ctx* ww) {
        int err = vyra_gem_object_lock(obj, ww);
        return err ? err : vyra_vma_bind_and_pin(vma, ww, 0, alignment, flags);
    });
}

u32 pin_bound_count(gpu_address_space* vm)
{
    u32 n = 0;
    for (list_head* l = vm->bound_list.next; l != &vm->bound_list; l = l->next)
        n++;
    return n;
}

}  // namespace

int vyra_vma_pin_global(vyra_vma* vma, vyra_gem_ww_ctx* ww, u32 alignment, u64 flags)
{
    gpu_address_space* vm = vma->vm;
    flags |= PIN_GLOBAL;
    for (;;) {
        int err = ww ? vyra_vma_bind_and_pin(vma, ww, 0, alignment, flags) : pin_global_own_ctx(vma, alignment, flags);
        if (err != -ENOSPC) {
            if (!err) {
                err = vyra_vma_await_bind(vma);
                if (err)
                    vyra_vma_unpin(vma);
            }
            return err;
        }
        // Full: let idle barriers and requests retire, then evict all that
        // is not pinned. A round that freed nothing would fail the same way
        // again, so it ends the loop.
        intel_gt_kick_all_barriers(vm->gt);
        err = intel_gt_wait_until_idle(vm->gt, intel_gt_wait_no_limit);
        if (err)
            return err;
        u32 before;
        u32 after;
        {
            mutex_guard space(&vm->mutex);
            before = pin_bound_count(vm);
            err = vyra_gem_evict_vm(vm);
            after = pin_bound_count(vm);
        }
        if (err)
            return err;
        if (after >= before)
            return -ENOSPC;
    }
}

void vyra_vma_unpin_and_drop(vyra_vma** p, u32 release_flags)
{
    vyra_vma* vma = *p;
    *p = nullptr;
    if (!vma)
        return;
    drm_vyra_gem_object* obj = vma->obj;
    vyra_vma_unpin(vma);
    if (release_flags & VYRA_VMA_RELEASE_MAP)
        vyra_gem_object_unpin_map(obj);
    vyra_gem_object_put(obj);
}

int vyra_vma_detach_from_vm(vyra_vma* vma)
{
    if (int err = vyra_active_wait_idle(&vma->active, TASK_UNINTERRUPTIBLE))
        return err;
    if (!drm_mm_block_allocated(&vma->node))
        return 0;
    if (vyra_vma_is_pinned(vma))
        return -EAGAIN;
    gpu_address_space* vm = vma->vm;
    bool wake = vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND);
    if (wake)
        (void)intel_rpm_get_ref(&vm->device->runtime_pm);
    int err = zuv_mutex_acquire_intr(&vm->mutex);
    if (!err) {
        err = __vyra_vma_unbind(vma);
        zuv_mutex_release(&vm->mutex);
    }
    if (wake)
        intel_rpm_put_ref(&vm->device->runtime_pm);
    return err;
}

}  // namespace vmod
