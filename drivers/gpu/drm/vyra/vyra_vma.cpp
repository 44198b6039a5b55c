// VMAs: the cache, lookup and creation per (object, space, view), the
// activity callbacks, request tracking, closing and reaping, release, and
// the eviction and unbind steps that release uses.
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Must exist before the first vma_create and outlive the last vma_free; module init and exit
// bracket that time.
obj_cache* vma_cache;

// Cache-line aligned VMAs, handed out zeroed.
constexpr u32 vma_cache_flags = 0x2000;
constexpr u32 vma_cache_align = 8;
// The domain a GPU write leaves the object in.
constexpr u16 vma_domain_render = 0x02;

// The activity tracker keeps the object alive while the GPU uses it; an
// object already on its way out cannot become busy again.
int vma_active_activate(vyra_active* ref)
{
    vyra_vma* vma = container_of(ref, &vyra_vma::active);
    if (!vma->obj)
        return 0;
    return refcount_acquire_unless_zero(&vma->obj->base.refcount) ? 0 : -ENOENT;
}

// Drops the reference that vma_active_activate took for the busy period. It may be the object's
// last one.
void vma_active_retire(vyra_active* ref)
{
    vyra_vma* vma = container_of(ref, &vyra_vma::active);
    if (vma->obj)
        vyra_gem_object_put(vma->obj);
}

// Order of an object's VMA tree: space, then view type, then the view's
// parameters bytewise over as many bytes as the type says. No view is the
// normal view.
int vma_compare(const vyra_vma* vma, const gpu_address_space* vm, const vyra_ggtt_view* view)
{
    // Addresses give an arbitrary but stable order, which is enough for a search tree. A negative
    // result means the tree's VMA sorts before the wanted key and sends both tree walks to the
    // right.
    if (vma->vm != vm)
        return reinterpret_cast<uptr>(vma->vm) < reinterpret_cast<uptr>(vm) ? -1 : 1;
    u32 type = view ? view->type : VYRA_GGTT_VIEW_NORMAL;
    if (vma->view.type != type)
        return vma->view.type < type ? -1 : 1;
    if (type == VYRA_GGTT_VIEW_NORMAL)
        return 0;
    // The type's value is itself the length compared, so it has to match the size of that view's
    // parameters. view is not null here, because null was treated as the normal type and returned
    // above.
    return memcmp(&vma->view.partial, &view->partial, type);
}

// The caller holds obj->vma_lock, since an insertion could rebalance the tree during the walk.
vyra_vma* vma_tree_lookup(drm_vyra_gem_object* obj, const gpu_address_space* vm, const vyra_ggtt_view* view)
{
    rb_tree_node* n = obj->vma_tree.node;
    while (n) {
        vyra_vma* vma = rb_entry(n, &vyra_vma::obj_node);
        int cmp = vma_compare(vma, vm, view);
        if (!cmp)
            return vma;
        n = cmp < 0 ? n->right : n->left;
    }
    return nullptr;
}

// Links a new VMA into the object's tree, or finds the equal one that got
// there first. Under the object's VMA lock.
vyra_vma* vma_tree_insert(drm_vyra_gem_object* obj, vyra_vma* vma)
{
    rb_tree_node** link = &obj->vma_tree.node;
    rb_tree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        vyra_vma* pos = rb_entry(parent, &vyra_vma::obj_node);
        int cmp = vma_compare(pos, vma->vm, &vma->view);
        if (!cmp)
            return pos;
        link = cmp < 0 ? &parent->right : &parent->left;
    }
    // The VMA's space and view must be final by now: they decide its place, and changing them
    // later would break the tree's order.
    rb_link_node(&vma->obj_node, parent, link);
    rb_insert_rebalance(&vma->obj_node, &obj->vma_tree);
    return nullptr;
}

// Leaves the reference on the space to the caller; vma_create and vyra_vma_release both drop it
// just before.
void vma_free(vyra_vma* vma)
{
    vyra_active_teardown(&vma->active);
    obj_cache_free(vma_cache, vma);
}

// The bytes a view needs; the normal view is the object.
u64 vma_view_size(const drm_vyra_gem_object* obj, const vyra_ggtt_view* view)
{
    // Views count in pages, and widening before the shift keeps large ones intact: 0x100000 pages
    // of 4 KiB are 0x100000000 bytes, which 32 bits cannot hold.
    switch (view ? view->type : VYRA_GGTT_VIEW_NORMAL) {
    case VYRA_GGTT_VIEW_PARTIAL:
        return u64{view->partial.size} << PAGE_SHIFT;
    case VYRA_GGTT_VIEW_ROTATED:
        return u64{intel_rotated_view_pages(&view->rotated)} << PAGE_SHIFT;
    case VYRA_GGTT_VIEW_REMAPPED:
        return u64{intel_remapped_view_pages(&view->remapped)} << PAGE_SHIFT;
    default:
        return obj->base.size;
    }
}

// Returns the new VMA, an equal one that was inserted first, or an ERR_PTR. The VMA holds a
// reference on its space but none on the object, which releases its VMAs when it goes away itself.
vyra_vma* vma_create(drm_vyra_gem_object* obj, gpu_address_space* vm, const vyra_ggtt_view* view)
{
    auto* vma = static_cast<vyra_vma*>(obj_cache_alloc(vma_cache, ALLOC_KERNEL | ALLOC_ZERO));
    if (!vma)
        return ERR_PTR<vyra_vma>(-ENOMEM);
    refcount_set_to(&vma->ref, 1);
    mutex_setup(&vma->pages_mutex, "&vma->pages_mutex", nullptr);
    vma->vm = gpu_vm_get(vm);
    vma->ops = &vm->vma_ops;
    vma->obj = obj;
    vma->resv = obj->base.resv;
    vma->size = obj->base.size;
    vma->display_alignment = PAGE_SIZE;
    vyra_active_setup(&vma->active, vma_active_activate, vma_active_retire, 0);
    list_init(&vma->vm_link);
    list_init(&vma->obj_link);
    list_init(&vma->evict_link);
    list_init(&vma->closed_link);
    rb_node_clear(&vma->obj_node);
    if (view && view->type != VYRA_GGTT_VIEW_NORMAL) {
        vma->view = *view;
        vma->size = vma_view_size(obj, view);
    }

    // Shared by the size checks that follow, each of which means that the VMA cannot fit the
    // space.
    int err = -E2BIG;
    if (vma->size > vm->total)
        goto err_free;
    {
        irq_lock_guard vmas(&obj->vma_lock);
        if (vm->is_ggtt) {
            // Global-GTT offsets are 32 bits wide.
            if (vma->size >> 32)
                goto err_free;
            const vyra_device* dev = vm->device;
            u32 size = static_cast<u32>(vma->size);
            u32 tiling = vyra_gem_object_get_tiling(obj);
            u32 stride = vyra_gem_object_get_stride(obj);
            vma->fence_size = vyra_gem_fence_size(dev, size, tiling, stride);
            vma->fence_alignment = vyra_gem_fence_alignment(dev, size, tiling, stride);
            // The region a fence covers can be larger than the VMA and has to fit as well: a 5 MiB
            // VMA whose fence needs 8 MiB is refused in a 6 MiB space.
            if (vma->fence_size < vma->size || vma->fence_size > vm->total)
                goto err_free;
            vyra_vma_set_flags(vma, VYRA_VMA_GGTT);
        }
        // The caller's lookup ran under an earlier hold of the lock, so another thread may have
        // inserted the same key since. The losing VMA was never visible to others and can be freed
        // directly, without vyra_vma_release.
        if (vyra_vma* existing = vma_tree_insert(obj, vma)) {
            gpu_vm_put(vm);
            vma_free(vma);
            return existing;
        }
        // Global-GTT VMAs go to the front and others to the back, so a walk over the global ones
        // can stop at the first that is not.
        if (vm->is_ggtt)
            list_add(&vma->obj_link, &obj->vma_list);
        else
            list_add_tail(&vma->obj_link, &obj->vma_list);
    }
    return vma;

// Jumps from the locked block above release the lock on leaving its scope. The VMA is in no tree
// or list yet.
err_free:
    gpu_vm_put(vm);
    vma_free(vma);
    return ERR_PTR<vyra_vma>(err);
}

// Runs once the last reference is gone. The space is dropped near the end because the unbind needs
// its mutex and allocator.
void vyra_vma_release(vyra_vma* vma)
{
    if (drm_mm_block_allocated(&vma->node)) {
        mutex_guard space(&vma->vm->mutex);
        // A pinned VMA would make __vyra_vma_unbind return -EAGAIN, and with no reference left
        // nobody could try again.
        vyra_vma_clear_pin_count(vma);
        int err = __vyra_vma_unbind(vma);
        WARN(err, "%s\n", "WARN_ON(__vyra_vma_unbind(vma))");
    }
    if (drm_vyra_gem_object* obj = vma->obj) {
        irq_lock_guard vmas(&obj->vma_lock);
        list_del_init(&vma->obj_link);
        if (!rb_node_unlinked(&vma->obj_node)) {
            rb_remove_node(&vma->obj_node, &obj->vma_tree);
            rb_node_clear(&vma->obj_node);
        }
    }
    // The link must be off the closed list before the memory is freed, or the reaper would walk
    // into it.
    vyra_vma_unmark_closed(vma);
    gpu_vm_put(vma->vm);
    vma_free(vma);
}

}  // namespace

int vyra_vma_module_init()
{
    vma_cache = obj_cache_create("vyra_vma", sizeof(vyra_vma), vma_cache_align, vma_cache_flags, nullptr);
    return vma_cache ? 0 : -ENOMEM;
}

void vyra_vma_module_exit()
{
    obj_cache_destroy(vma_cache);
    vma_cache = nullptr;
}

// The caller gets no reference of its own, whether the VMA was found or created. Failure is an
// ERR_PTR, not null. Creation happens outside the lock because its allocation may sleep.
vyra_vma* vyra_vma_lookup_or_create(drm_vyra_gem_object* obj, gpu_address_space* vm, const vyra_ggtt_view* view)
{
    {
        irq_lock_guard vmas(&obj->vma_lock);
        if (vyra_vma* vma = vma_tree_lookup(obj, vm, view))
            return vma;
    }
    // A creator that raced this one wins; vma_create returns its VMA.
    return vma_create(obj, vm, view);
}

void vyra_vma_put(vyra_vma* vma)
{
    if (refcount_release_test(&vma->ref))
        vyra_vma_release(vma);
}

mutex* vyra_vma_vm_mutex(vyra_vma* vma) { return &vma->vm->mutex; }

// ---------------------------------------------------------------------------
// Closing.

void vyra_vma_mark_closed(vyra_vma* vma)
{
    // Global-GTT VMAs skip the open count altogether. For others the last close only parks the VMA
    // on the GT's list: vyra_vma_unmark_closed can still take it off, and vyra_vma_reap_closed
    // destroys what remains.
    if (vyra_vma_is_ggtt(vma))
        return;
    list_head* closed = intel_gt_closed_vmas(vma->vm->gt);
    irq_lock_guard closed_lock;
    if (atomic_dec_and_test(&vma->open_count))
        list_add(&vma->closed_link, closed);
}

void vyra_vma_unmark_closed(vyra_vma* vma)
{
    irq_lock_guard closed_lock;
    if (!list_empty(&vma->closed_link))
        list_del_init(&vma->closed_link);
}

// Works in two passes. The first moves VMAs whose object and space could be held to a private
// list; the second destroys them outside the guard, since vyra_vma_put may take the space's mutex
// and wait for the GPU.
void vyra_vma_reap_closed(vyra_gt* gt)
{
    list_head reaped;
    list_init(&reaped);
    {
        irq_lock_guard closed_lock;
        list_head* closed = intel_gt_closed_vmas(gt);
        // The successor is read before the body runs, because moving a VMA to the private list
        // rewrites its link.
        for (list_head *l = closed->next, *n = l->next; l != closed; l = n, n = l->next) {
            vyra_vma* vma = container_of(l, &vyra_vma::closed_link);
            drm_vyra_gem_object* obj = vma->obj;
            // An object on its way out releases its VMAs itself.
            if (obj && !refcount_acquire_unless_zero(&obj->base.refcount))
                continue;
            // A space whose open count has reached 0 must not be opened again. Its VMA stays on
            // the closed list, and the object reference just taken is given back.
            if (!atomic_add_unless(&vma->vm->open, 1, 0)) {
                if (obj)
                    vyra_gem_object_put(obj);
                continue;
            }
            // The open count keeps the space usable, this reference keeps its memory; the second
            // pass gives them back in the opposite order.
            gpu_vm_get(vma->vm);
            list_del(&vma->closed_link);
            list_add_tail(&vma->closed_link, &reaped);
        }
    }
    while (!list_empty(&reaped)) {
        vyra_vma* vma = container_of(reaped.next, &vyra_vma::closed_link);
        // Object and space are copied out first because vyra_vma_put may free the VMA.
        drm_vyra_gem_object* obj = vma->obj;
        gpu_address_space* vm = vma->vm;
        list_del_init(&vma->closed_link);
        vyra_vma_put(vma);
        if (obj)
            vyra_gem_object_put(obj);
        gpu_vm_close_and_unbind_all(vm);
        gpu_vm_put(vm);
    }
}

// ---------------------------------------------------------------------------
// GPU use.

int vyra_vma_track_request(vyra_vma* vma, vyra_request* rq, u32 flags)
{
    drm_vyra_gem_object* obj = vma->obj;
    dma_fence_base* fence = vyra_request_fence(rq);

    // The request first waits for the VMA's exclusive activity, the same fence vyra_vma_await_bind
    // waits for on the CPU. Its own fence is tracked next, which makes an unbind wait until the
    // request is done. The caller holds the reservation lock that the dma_resv updates below rely
    // on.
    if (int err = vyra_request_await_active(rq, &vma->active, VYRA_ACTIVE_AWAIT_EXCL))
        return err;
    if (int err = vyra_active_track_fence(&vma->active, fence->context, fence))
        return err;

    if (flags & VYRA_TRACK_WRITE) {
        if (frontbuffer_tracker* front = vyra_gem_object_frontbuffer_get(obj)) {
            int err = 0;
            // Without any bits set there is nothing to invalidate and no write to track.
            if (u32 bits = static_cast<u32>(atomic_read(&front->bits))) {
                intel_frontbuffer_invalidate_bits(front, FB_ORIGIN_GPU_WRITE, bits);
                err = vyra_active_track_fence(intel_frontbuffer_write_activity(front), fence->context, fence);
            }
            // The error is looked at only after this, so a failed tracking does not leak the
            // reference.
            intel_frontbuffer_release_ref(front);
            if (err)
                return err;
        }
        // An exclusive fence makes later readers and writers wait for this request, while the
        // shared one of the read path holds back writers only.
        dma_resv_set_exclusive(vma->resv, fence);
        obj->write_domain = vma_domain_render;
        obj->read_domains = 0;
    } else {
        // Adding a shared fence cannot report failure, so its slot has to be reserved beforehand;
        // with VYRA_TRACK_NO_RESERVE the caller has already done so.
        if (!(flags & VYRA_TRACK_NO_RESERVE))
            if (int err = dma_resv_reserve_shared_slots(vma->resv, 1))
                return err;
        dma_resv_add_shared(vma->resv, fence);
        obj->write_domain = 0;
    }

    if ((flags & VYRA_TRACK_NEEDS_FENCE) && vma->fence)
        if (int err = vyra_fence_reg_track_request(vma->fence, rq))
            return err;

    // After a write the read domains are exactly the GPU ones, since they were zeroed above; after
    // a read the GPU ones join those already there.
    obj->read_domains |= VYRA_DOMAIN_GPU_MASK;
    obj->mm.dirty = 1;
    return 0;
}

int vyra_vma_await_bind(vyra_vma* vma)
{
    // Null means no exclusive work is pending. Otherwise the fence comes with a reference, dropped
    // below even when the wait fails.
    dma_fence_base* bind = vyra_active_exclusive_get(&vma->active);
    if (!bind)
        return 0;
    int err = dma_fence_wait_forever(bind, true);
    dma_fence_drop(bind);
    return err;
}

void vyra_vma_revoke_user_mapping(vyra_vma* vma)
{
    if (!(vyra_vma_flags(vma) & VYRA_VMA_USERFAULT))
        return;
    // The host keeps no user mappings of the aperture, so there are none
    // to take down; only the bookkeeping changes.
    vyra_vma_clear_flags(vma, VYRA_VMA_USERFAULT);
    drm_vyra_gem_object* obj = vma->obj;
    // The count covers the object's VMAs with the flag set, so with two of them the first revoke
    // leaves the object listed and the second unlinks it. Testing for zero first keeps the count
    // from wrapping.
    if (obj && obj->mmap_fault_count && !--obj->mmap_fault_count)
        list_del_init(&obj->mmap_fault_link);
}

void vyra_vma_exclude_from_shrinker(vyra_vma* vma) { vyra_gem_object_make_unshrinkable(vma->obj); }
void vyra_vma_allow_shrink(vyra_vma* vma) { vyra_gem_object_make_shrinkable(vma->obj); }
void vyra_vma_allow_purge(vyra_vma* vma) { vyra_gem_object_make_purgeable(vma->obj); }

// ---------------------------------------------------------------------------
// Eviction and unbinding.

void vyra_vma_put_pages(vyra_vma* vma, u32 count)
{
    mutex_guard pages(&vma->pages_mutex);
    WARN_ON(static_cast<u32>(atomic_read(&vma->pages_count)) < count);
    // The word packs two counts, users below VYRA_VMA_PAGES_BIAS and bindings above it. The pages
    // go only when both reach zero together, and the mutex keeps that from overlapping with other
    // work on them.
    if (atomic_sub_return(static_cast<s32>(count), &vma->pages_count) == 0) {
        vma->ops->clear_pages(vma);
        if (vma->obj)
            vyra_gem_object_unpin_pages(vma->obj);
    }
}

void vyra_vma_flush_ggtt_writes(vyra_vma* vma)
{
    // Clearing and testing in one step lets a single caller do the drain. A write marked after the
    // clear sets the flag again and gets a drain of its own.
    if (__atomic_fetch_and(&vma->flags, ~VYRA_VMA_GGTT_WRITE, __ATOMIC_ACQ_REL) & VYRA_VMA_GGTT_WRITE)
        intel_gt_drain_ggtt_writes(vma->vm->gt);
}

// Expects an idle, unpinned VMA with the space's mutex held, which __vyra_vma_unbind arranges. The
// node stays allocated throughout, so nobody is given the range while its entries are still being
// taken down.
void vyra_vma_evict(vyra_vma* vma)
{
    // Access through the aperture is shut off before the entries go: user mappings, then buffered
    // writes, then the fence register, then the kernel's mapping. A write arriving later would
    // pass through entries that are no longer this VMA's.
    if (vyra_vma_flags(vma) & VYRA_VMA_CAN_FENCE) {
        vyra_vma_revoke_user_mapping(vma);
        vyra_vma_flush_ggtt_writes(vma);
        vyra_vma_revoke_fence(vma);
        // The aperture is mapped a part at a time: this VMA's part goes.
        void* iomap = __atomic_exchange_n(&vma->iomap, nullptr, __ATOMIC_ACQ_REL);
        intel_ggtt_aperture_unmap(vyra_vm_to_ggtt(vma->vm), iomap);
        vyra_vma_clear_flags(vma, VYRA_VMA_CAN_FENCE);
    }
    // While the space is closed nothing is written: suspend clears the
    // whole range at once.
    if (atomic_read(&vma->vm->open))
        vma->ops->unbind_vma(vma->vm, vma);
    vyra_vma_clear_flags(vma, VYRA_VMA_BIND_MASK | VYRA_VMA_ERROR | VYRA_VMA_GGTT_WRITE);
    list_del_init(&vma->vm_link);
    // Each binding is counted in both halves, so it is subtracted from both. With 2 bindings and 3
    // users, 0 and 1 remain, and the pages stay until that last user puts them.
    u32 bindings = static_cast<u32>(atomic_read(&vma->pages_count)) >> VYRA_VMA_PAGES_BIAS;
    if (bindings)
        vyra_vma_put_pages(vma, bindings | bindings << VYRA_VMA_PAGES_BIAS);
}

// The caller holds the space's mutex. A VMA without a range counts as unbound already and gives 0;
// a pinned one or a failed wait returns an error with the binding untouched.
int __vyra_vma_unbind(vyra_vma* vma)
{
    if (!drm_mm_block_allocated(&vma->node))
        return 0;
    if (vyra_vma_is_pinned(vma))
        return -EAGAIN;
    if (int err = vyra_active_wait_idle(&vma->active, TASK_UNINTERRUPTIBLE))
        return err;
    vyra_vma_evict(vma);
    drm_mm_release_node(&vma->node);
    return 0;
}

}  // namespace vmod
