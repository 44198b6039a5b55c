// Objects in the global GTT and the object requests: pinning an object's
// VMA into the global GTT, unbinding all of an object's VMAs, the aperture
// access of the read and write paths, and VYRA_GEM_PREAD, VYRA_GEM_PWRITE,
// VYRA_GEM_SW_FINISH, VYRA_GEM_GET_APERTURE and VYRA_GEM_MADVISE.
//
// Lock order: runtime-PM wakeref, object lock, the GGTT's mutex, the
// object's VMA lock innermost.
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_wait.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_gem.h>
#include <vantu/cpu.h>
#include <vantu/cpuinfo.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

drm_vyra_gem_object* gem_lookup(drm_file_priv* file, u32 handle)
{
    drm_gem_obj* gem = drm_gem_handle_to_object(file, handle);
    return gem ? to_vyra_gem_object(gem) : nullptr;
}

bool gem_normal_view(const vyra_ggtt_view* view) { return !view || view->type == VYRA_GGTT_VIEW_NORMAL; }

// A global pin with the object locked in a context of this call's own,
// unless this thread holds its lock already.
int gem_pin_own_ctx(drm_vyra_gem_object* obj, vyra_vma* vma, u64 size, u64 alignment, u64 flags)
{
    if (obj->base.resv->lock.base.owner == zuv_current_task())
        return vyra_vma_bind_and_pin(vma, nullptr, size, alignment, flags);
    return vyra_gem_ww_retry([=](vyra_gem_ww_ctx* ww) {
        int err = vyra_gem_object_lock(obj, ww);
        return err ? err : vyra_vma_bind_and_pin(vma, ww, size, alignment, flags);
    });
}

// The VMA leaves the object's tree, so that a lookup makes a fresh one;
// the object's list keeps it until it goes.
void gem_discard_vma(drm_vyra_gem_object* obj, vyra_vma* vma)
{
    irq_lock_guard vmas(&obj->vma_lock);
    if (!rb_node_unlinked(&vma->obj_node)) {
        rb_remove_node(&vma->obj_node, &obj->vma_tree);
        rb_node_clear(&vma->obj_node);
    }
}

// Unbinds one VMA of an object with the references held: 0, -EBUSY or
// the unbind's error.
int gem_unbind_one(vyra_vma* vma, u32 flags)
{
    if (!(flags & VYRA_GEM_UNBIND_ACTIVE) && vyra_vma_is_active(vma))
        return -EBUSY;
    if (!(flags & VYRA_GEM_UNBIND_VM_TRYLOCK))
        return vyra_vma_detach_from_vm(vma);
    mutex* space = &vma->vm->mutex;
    if (!zuv_mutex_try_acquire(space))
        return -EBUSY;
    int err = __vyra_vma_unbind(vma);
    zuv_mutex_release(space);
    return err;
}

// One pass over the object's VMAs; they are moved to a private list while
// the VMA lock is dropped around each unbind, and spliced back in order.
int gem_unbind_pass(drm_vyra_gem_object* obj, u32 flags)
{
    list_head done;
    list_init(&done);
    int ret = 0;
    zuv_irq_lock();
    while (!ret && !list_empty(&obj->vma_list)) {
        vyra_vma* vma = vyra_vma_from_obj_link(obj->vma_list.next);
        list_del(&vma->obj_link);
        list_add_tail(&vma->obj_link, &done);
        if (!vyra_vma_is_bound(vma, VYRA_VMA_BIND_MASK))
            continue;
        if (flags & VYRA_GEM_UNBIND_TEST) {
            ret = -EBUSY;
            break;
        }
        ret = -EAGAIN;
        gpu_address_space* vm = vma->vm;
        if (!atomic_add_unless(&vm->open, 1, 0))
            continue;
        if (!refcount_acquire_unless_zero(&vma->ref)) {
            // Only a count taken here goes back; the space stays open
            // elsewhere, so this cannot be the last user.
            atomic_dec(&vm->open);
            continue;
        }
        gpu_vm_get(vm);
        zuv_irq_unlock();
        ret = gem_unbind_one(vma, flags);
        vyra_vma_put(vma);
        gpu_vm_close_and_unbind_all(vm);
        gpu_vm_put(vm);
        zuv_irq_lock();
    }
    // Taken from the head in order: back at the head, global ones first.
    list_splice_init(&done, &obj->vma_list);
    zuv_irq_unlock();
    return ret;
}

// The reserved page of the aperture paths goes: its entry cleared, the
// node released.
void gem_release_node(drm_vyra_gem_object* obj, drm_mm_block* node)
{
    gpu_ggtt* ggtt = &to_vyra_device(obj->base.dev)->ggtt;
    ggtt->vm.clear_range(&ggtt->vm, node->start, node->size);
    mutex_guard space(&ggtt->vm.mutex);
    drm_mm_release_node(node);
}

// ---------------------------------------------------------------------------
// Read and write paths.

// The client buffer of a read or write: null unless the whole range lies
// in the caller's user space (a pointer with a non-zero upper half, a
// range that wraps or ends in the kernel's half is refused).
u8* gem_user_buffer(u64 data_ptr, u64 size)
{
    void* p = user_ptr_from_u64(data_ptr);
    if (!p || size > static_cast<u64>(static_cast<usize>(-1)) || !zuv_user_range_ok(p, static_cast<usize>(size)))
        return nullptr;
    return static_cast<u8*>(p);
}

u32 gem_chunk(u64 offset, u64 remain)
{
    u64 room = PAGE_SIZE - (offset & (PAGE_SIZE - 1));
    return static_cast<u32>(remain < room ? remain : room);
}

bool gem_pages_path_gate(vyra_device* dev)
{
    return GRAPHICS_VER(dev) >= 12 && !IS_PLATFORM(dev, INTEL_TIGERLAKE);
}

// The page path's set-up: the pages pinned and the CPU-access flags; the
// preparation's own pin dropped, the path's stays.
int gem_pages_begin(drm_vyra_gem_object* obj, bool write, u32* needs)
{
    int err = vyra_gem_object_lock_interruptible(obj, nullptr);
    if (err)
        return err;
    err = vyra_gem_object_pin_pages_locked(obj);
    if (!err) {
        err = write ? vyra_gem_object_begin_cpu_write(obj, needs) : vyra_gem_object_begin_cpu_read(obj, needs);
        // Both: on failure the path's pin, on success the preparation's.
        vyra_gem_object_unpin_pages(obj);
    }
    vyra_gem_object_unlock(obj);
    return err;
}

int gem_pread_pages(drm_vyra_gem_object* obj, const vyra_gem_pread_args* args, u8* user, bool* copied)
{
    u32 needs;
    if (int err = gem_pages_begin(obj, false, &needs))
        return err;
    *copied = true;
    int err = 0;
    u64 offset = args->offset;
    for (u64 remain = args->size; remain && !err;) {
        u32 len = gem_chunk(offset, remain);
        page* pg = vyra_gem_object_page_at(obj, static_cast<u32>(offset >> PAGE_SHIFT));
        u8* vaddr = static_cast<u8*>(kmap(pg)) + (offset & (PAGE_SIZE - 1));
        if (needs & CLFLUSH_BEFORE)
            zuv_clflush_range(vaddr, len);
        err = copy_to_user_checked(user, vaddr, len);
        kunmap(pg);
        user += len;
        offset += len;
        remain -= len;
    }
    vyra_gem_object_unpin_pages(obj);
    return err;
}

int gem_pwrite_pages(drm_vyra_gem_object* obj, const vyra_gem_pwrite_args* args, const u8* user)
{
    u32 needs;
    if (int err = gem_pages_begin(obj, true, &needs))
        return err;
    u32 line_mask = (zuv_cpu_info.cache_line_size ? zuv_cpu_info.cache_line_size : 64u) - 1;
    int err = 0;
    u64 offset = args->offset;
    for (u64 remain = args->size; remain && !err;) {
        u32 len = gem_chunk(offset, remain);
        page* pg = vyra_gem_object_dirty_page_at(obj, static_cast<u32>(offset >> PAGE_SHIFT));
        u8* vaddr = static_cast<u8*>(kmap(pg)) + (offset & (PAGE_SIZE - 1));
        // A partial cache line must not lose what the GPU wrote around it.
        if ((needs & CLFLUSH_BEFORE) && ((static_cast<u32>(offset) | len) & line_mask))
            zuv_clflush_range(vaddr, len);
        err = copy_from_user_checked(vaddr, user, len);
        if (needs & CLFLUSH_AFTER)
            zuv_clflush_range(vaddr, len);
        kunmap(pg);
        user += len;
        offset += len;
        remain -= len;
    }
    if (obj->frontbuffer)
        vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
    vyra_gem_object_unpin_pages(obj);
    return err;
}

// Through the aperture: the object's VMA in the mappable range, or one
// reserved page pointed at each of the object's pages in turn.
int gem_gtt_copy(drm_vyra_gem_object* obj, u64 offset, u64 size, u8* user, bool write)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    gpu_ggtt* ggtt = &dev->ggtt;
    drm_mm_block node = {};
    vyra_vma* vma = vyra_gem_gtt_prepare(obj, &node, write);
    if (IS_ERR(vma))
        return PTR_ERR(vma);
    bool one_page = drm_mm_block_allocated(&node);
    if (write)
        vyra_gem_object_invalidate_frontbuffer(obj, FB_ORIGIN_CPU_WRITE);

    // Client bytes pass through a bounce page: the aperture is device
    // memory, which the checked copies do not read or write.
    int err = 0;
    auto* bounce = static_cast<u8*>(kmalloc(PAGE_SIZE, ALLOC_KERNEL));
    if (!bounce)
        err = -ENOMEM;
    for (u64 remain = size; remain && !err;) {
        u32 len = gem_chunk(offset, remain);
        u32 in_page = static_cast<u32>(offset & (PAGE_SIZE - 1));
        u64 base;
        if (one_page) {
            if (write)
                intel_gt_drain_ggtt_writes(to_gt(dev));
            ggtt->vm.insert_page(&ggtt->vm, vyra_gem_object_dma_address(obj, static_cast<u32>(offset >> PAGE_SHIFT)),
                                 node.start, VYRA_CACHE_NONE, 0);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            base = node.start;
        } else {
            base = vyra_vma_offset(vma) + (offset & ~u64{PAGE_SIZE - 1});
        }
        u8* at = static_cast<u8*>(intel_ggtt_aperture_map(ggtt, base, PAGE_SIZE));
        if (!at) {
            err = -EFAULT;
            break;
        }
        if (write) {
            err = copy_from_user_checked(bounce, user, len);
            if (!err)
                cpu_mmio_copy_to(at + in_page, bounce, len);
        } else {
            cpu_mmio_copy_from(bounce, at + in_page, len);
            err = copy_to_user_checked(user, bounce, len);
        }
        intel_ggtt_aperture_unmap(ggtt, at);
        user += len;
        offset += len;
        remain -= len;
    }
    kfree(bounce);
    if (write) {
        intel_gt_drain_ggtt_writes(to_gt(dev));
        vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_CPU_WRITE);
    }
    vyra_gem_gtt_cleanup(obj, &node, vma);
    return err;
}

}  // namespace

vyra_vma* vyra_gem_object_pin_in_ggtt(drm_vyra_gem_object* obj, vyra_gem_ww_ctx* ww, const vyra_ggtt_view* view,
                                      u64 size, u64 alignment, u64 flags)
{
    gpu_ggtt* ggtt = &to_vyra_device(obj->base.dev)->ggtt;
    // A device whose global GTT was never set up has nowhere to pin.
    if (!ggtt->vm.total)
        return ERR_PTR<vyra_vma>(-ENODEV);
    u64 half = ggtt->mappable_end / 2;
    if ((flags & PIN_MAPPABLE) && gem_normal_view(view)) {
        if (obj->base.size > ggtt->mappable_end)
            return ERR_PTR<vyra_vma>(-E2BIG);
        if ((flags & PIN_NONBLOCK) && obj->base.size > half)
            return ERR_PTR<vyra_vma>(-ENOSPC);
    }

    vyra_vma* vma;
    for (;;) {
        vma = vyra_vma_lookup_or_create(obj, &ggtt->vm, view);
        if (IS_ERR(vma))
            return vma;
        if (!vyra_vma_is_misplaced(vma, size, alignment, flags))
            break;
        bool busy = vyra_vma_is_pinned(vma) || vyra_vma_is_active(vma);
        if (flags & PIN_NONBLOCK) {
            if (busy || ((flags & PIN_MAPPABLE) && vma->fence_size > half))
                return ERR_PTR<vyra_vma>(-ENOSPC);
        }
        if (!busy) {
            if (int err = vyra_vma_detach_from_vm(vma))
                return ERR_PTR<vyra_vma>(err);
            break;
        }
        gem_discard_vma(obj, vma);
    }

    flags |= PIN_GLOBAL;
    int err = ww ? vyra_vma_bind_and_pin(vma, ww, size, alignment, flags)
                 : gem_pin_own_ctx(obj, vma, size, alignment, flags);
    if (err)
        return ERR_PTR<vyra_vma>(err);

    if (vma->fence && !vyra_gem_object_get_tiling(obj)) {
        mutex_guard space(&ggtt->vm.mutex);
        vyra_vma_revoke_fence(vma);
    }
    err = vyra_vma_await_bind(vma);
    if (err) {
        vyra_vma_unpin(vma);
        return ERR_PTR<vyra_vma>(err);
    }
    return vma;
}

int vyra_gem_object_unbind(drm_vyra_gem_object* obj, u32 flags)
{
    if (list_empty(&obj->vma_list))
        return 0;
    runtime_pm_record* rpm = &to_vyra_device(obj->base.dev)->runtime_pm;
    (void)intel_rpm_get_ref(rpm);
    int ret = gem_unbind_pass(obj, flags);
    // Spaces on their way out may still hold VMAs: once their releases
    // ran, one more pass. A VMA that stays pinned keeps its -EAGAIN.
    if (ret == -EAGAIN && (flags & VYRA_GEM_UNBIND_BARRIER)) {
        rcu_wait_for_callbacks();
        ret = gem_unbind_pass(obj, flags);
    }
    intel_rpm_put_ref(rpm);
    return ret;
}

vyra_vma* vyra_gem_gtt_prepare(drm_vyra_gem_object* obj, drm_mm_block* node, bool write)
{
    gpu_ggtt* ggtt = &to_vyra_device(obj->base.dev)->ggtt;
    vyra_gem_ww_ctx ww;
    vyra_gem_ww_begin(&ww, true);
    vyra_vma* vma;
    int err;
    for (;;) {
        vma = nullptr;
        err = vyra_gem_object_lock(obj, &ww);
        if (!err)
            err = vyra_gem_object_move_to_gtt_domain(obj, write);
        if (!err && !vyra_gem_object_get_tiling(obj)) {
            vma = vyra_gem_object_pin_in_ggtt(obj, &ww, nullptr, 0, 0, PIN_MAPPABLE | PIN_NONBLOCK | PIN_NOEVICT);
            if (vma == ERR_PTR<vyra_vma>(-EDEADLK))
                err = -EDEADLK;
            else if (IS_ERR(vma))
                vma = nullptr;
        }
        if (!err && !vma) {
            // No room for the whole object: one page, pointed at each of
            // its pages in turn.
            err = zuv_mutex_acquire_intr(&ggtt->vm.mutex);
            if (!err) {
                memset(node, 0, sizeof(*node));
                err = drm_mm_place_node_in_range(&ggtt->vm.mm, node, PAGE_SIZE, 0, VYRA_COLOR_UNEVICTABLE, 0,
                                                 ggtt->mappable_end, DRM_MM_FIT_LOW);
                zuv_mutex_release(&ggtt->vm.mutex);
            }
        } else if (!err) {
            node->start = vyra_vma_offset(vma);
            node->flags = 0;
        }
        if (!err) {
            err = vyra_gem_object_pin_pages_locked(obj);
            if (err) {
                if (vma)
                    vyra_vma_unpin(vma);
                else
                    gem_release_node(obj, node);
            }
        }
        if (err != -EDEADLK)
            break;
        err = vyra_gem_ww_relock_contended(&ww);
        if (err)
            break;
    }
    vyra_gem_ww_end(&ww);
    return err ? ERR_PTR<vyra_vma>(err) : vma;
}

void vyra_gem_gtt_cleanup(drm_vyra_gem_object* obj, drm_mm_block* node, vyra_vma* vma)
{
    vyra_gem_object_unpin_pages(obj);
    if (drm_mm_block_allocated(node))
        gem_release_node(obj, node);
    else if (vma)
        vyra_vma_unpin(vma);
}

int vyra_gem_pread_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_pread_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    if (gem_pages_path_gate(dev))
        return -EOPNOTSUPP;
    if (!args->size)
        return 0;
    drm_vyra_gem_object* obj = gem_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;

    int ret = -EINVAL;
    u8* user = nullptr;
    bool copied = false;
    if (args->size > obj->base.size || args->offset > obj->base.size - args->size)
        goto out;
    ret = -EFAULT;
    user = gem_user_buffer(args->data_ptr, args->size);
    if (!user)
        goto out;
    if (obj->ops->pread) {
        ret = obj->ops->pread(obj, args);
        if (ret != -ENODEV)
            goto out;
    }
    ret = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE, VYRA_WAIT_FOREVER);
    if (ret)
        goto out;
    ret = gem_pread_pages(obj, args, user, &copied);
    // Without page records, or when the pages cannot be had, the aperture
    // serves; a copy that failed is the caller's fault and stays one.
    if (!copied && (ret == -EFAULT || ret == -ENODEV)) {
        (void)intel_rpm_get_ref(&dev->runtime_pm);
        ret = gem_gtt_copy(obj, args->offset, args->size, user, false);
        intel_rpm_put_ref(&dev->runtime_pm);
    }
out:
    vyra_gem_object_put(obj);
    return ret;
}

int vyra_gem_pwrite_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_pwrite_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    if (gem_pages_path_gate(dev))
        return -EOPNOTSUPP;
    if (!args->size)
        return 0;
    drm_vyra_gem_object* obj = gem_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;

    int ret = -EINVAL;
    u8* user = nullptr;
    bool pages = vyra_gem_object_backed_by_pages(obj);
    if (args->size > obj->base.size || args->offset > obj->base.size - args->size)
        goto out;
    if (obj->flags & OBJ_READONLY)
        goto out;
    ret = -EFAULT;
    user = gem_user_buffer(args->data_ptr, args->size);
    if (!user)
        goto out;
    if (obj->ops->pwrite) {
        ret = obj->ops->pwrite(obj, args);
        if (ret != -ENODEV)
            goto out;
    }
    ret = vyra_gem_object_wait(obj, VYRA_WAIT_INTERRUPTIBLE | VYRA_WAIT_ALL, VYRA_WAIT_FOREVER);
    if (ret)
        goto out;

    ret = -EFAULT;
    if (!pages || (!obj->cache_dirty && (!(obj->cache_coherent & VYRA_COHERENT_WRITE) || obj->frontbuffer))) {
        // A write through the CPU's caches would need flushing: the
        // aperture goes around them. With page records only while the
        // device is awake anyway.
        bool awake = pages ? intel_rpm_get_ref_if_in_use(&dev->runtime_pm) != 0
                           : (static_cast<void>(intel_rpm_get_ref(&dev->runtime_pm)), true);
        if (awake) {
            ret = gem_gtt_copy(obj, args->offset, args->size, user, true);
            intel_rpm_put_ref(&dev->runtime_pm);
        }
    }
    if ((ret == -EFAULT || ret == -ENOSPC) && pages)
        ret = gem_pwrite_pages(obj, args, user);
out:
    vyra_gem_object_put(obj);
    return ret;
}

int vyra_gem_sw_finish_ioctl(drm_dev*, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_sw_finish_args*>(data);
    drm_vyra_gem_object* obj = gem_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    (void)vyra_gem_object_flush_scanout(obj);
    vyra_gem_object_put(obj);
    return 0;
}

int vyra_gem_get_aperture_ioctl(drm_dev* drm, void* data, drm_file_priv*)
{
    auto* args = static_cast<vyra_gem_get_aperture_args*>(data);
    gpu_ggtt* ggtt = &to_vyra_device(drm)->ggtt;
    if (!ggtt->vm.total)
        return -ENODEV;
    if (zuv_mutex_acquire_intr(&ggtt->vm.mutex))
        return -EINTR;
    u64 pinned = ggtt->vm.reserved;
    for (list_head* l = ggtt->vm.bound_list.next; l != &ggtt->vm.bound_list; l = l->next) {
        vyra_vma* vma = vyra_vma_from_vm_link(l);
        if (vyra_vma_is_pinned(vma))
            pinned += vma->node.size;
    }
    zuv_mutex_release(&ggtt->vm.mutex);
    args->aper_size = ggtt->vm.total;
    args->aper_available_size = ggtt->vm.total - pinned;
    return 0;
}

int vyra_gem_madvise_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    auto* args = static_cast<vyra_gem_madvise_args*>(data);
    vyra_device* dev = to_vyra_device(drm);
    if (args->madv > VYRA_MADV_DONTNEED)
        return -EINVAL;
    drm_vyra_gem_object* obj = gem_lookup(file, args->handle);
    if (!obj)
        return -ENOENT;
    int err = vyra_gem_object_lock_interruptible(obj, nullptr);
    if (err) {
        vyra_gem_object_put(obj);
        return err;
    }
    bool has_pages = vyra_gem_object_has_pages(obj);
    if (has_pages && vyra_gem_object_get_tiling(obj) && (dev->quirks & QUIRK_PIN_SWIZZLED_PAGES)) {
        if (obj->mm.madvise == VYRA_MADV_WILLNEED) {
            {
                irq_lock_guard flags_lock;
                obj->flags &= ~OBJ_TILING_QUIRK;
            }
            vyra_gem_object_make_shrinkable(obj);
        }
        if (args->madv == VYRA_MADV_WILLNEED) {
            vyra_gem_object_make_unshrinkable(obj);
            irq_lock_guard flags_lock;
            obj->flags |= OBJ_TILING_QUIRK;
        }
    }
    if (obj->mm.madvise != VYRA_MADV_PURGED) {
        obj->mm.madvise = args->madv;
        if (obj->ops->adjust_lru)
            obj->ops->adjust_lru(obj);
    }
    if (has_pages) {
        irq_lock_guard lists(&dev->mm.obj_lock);
        if (!list_empty(&obj->mm.shrink_link)) {
            list_del(&obj->mm.shrink_link);
            list_add_tail(&obj->mm.shrink_link,
                          obj->mm.madvise != VYRA_MADV_WILLNEED ? &dev->mm.purge_list : &dev->mm.shrink_list);
        }
    }
    if (obj->mm.madvise == VYRA_MADV_DONTNEED && !vyra_gem_object_has_pages(obj))
        vyra_gem_object_truncate(obj);
    args->retained = obj->mm.madvise != VYRA_MADV_PURGED;
    vyra_gem_object_unlock(obj);
    vyra_gem_object_put(obj);
    return 0;
}

}  // namespace vmod
