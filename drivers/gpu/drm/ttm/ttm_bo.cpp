// Buffer objects: set-up, validation with moves through a hop place,
// eviction in LRU order, waits, release with deferred destruction, and
// swap-out of one object.
#include <drm/drm_print.h>
#include <drm/drm_vma_manager.h>
#include <drm/ttm/ttm_bo.h>
#include <vantu/cpu.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Fence waits, in ticks.
constexpr s32 ttm_bo_wait_ticks = 1500;     // an object's idle wait
constexpr s32 ttm_release_wait_ticks = 3000;  // release and deleted-object clean-up

// A last page of 0 sets no upper limit, so this accepts system memory at any position. Set-up and
// swap-out both use it.
constexpr ttm_place_entry ttm_sys_place = {0, 0, TTM_PL_SYSTEM, 0};

void bo_count_add(s32 delta)
{
    irq_lock_guard irq;
    ttm_glob.bo_count += delta;
}

// The LRU and ddestroy lists can still show an object whose count has reached zero and which is on
// its way through bo_release. Refusing to raise a zero count keeps list walkers from reviving it.
bool bo_get_unless_zero(ttm_buffer* bo) { return kref_get_unless_zero(&bo->refs); }

bool resv_trylock(dma_resv_obj* resv) { return ww_mutex_try_acquire(&resv->lock); }
void bo_resv_unlock(dma_resv_obj* resv) { ww_mutex_release(&resv->lock); }

// Used when set-up was given no destroy function, so such an object must have been allocated on
// its own with the slab allocator.
void bo_default_destroy(ttm_buffer* bo)
{
    dma_resv_teardown(&bo->base.own_resv);
    kfree(bo);
}

// Needs the LRU lock. The node is left pointing to itself, so removing it again does no harm; this
// happens when bo_cleanup_refs has removed it and the last reference then runs bo_release.
void bo_del_from_lru(ttm_buffer* bo)
{
    list_del_init(&bo->lru);
    if (bo->bdev->funcs->lru_changed)
        bo->bdev->funcs->lru_changed(bo);
}

void bo_move_to_lru_end_unlocked(ttm_buffer* bo)
{
    spin_lock(&bo->bdev->lru_lock);
    ttm_bo_move_to_lru_end(bo, bo->resource, nullptr);
    spin_unlock(&bo->bdev->lru_lock);
}

// Relies on being called in LRU order: for A, B, C the first stays A and the last moves on to C.
void bulk_set_pos(ttm_lru_bulk_pos* pos, ttm_buffer* bo)
{
    if (!pos->first)
        pos->first = bo;
    pos->last = bo;
}

// Cuts [first, last] out of its list and appends it to head.
void list_bulk_move_tail(list_head* head, list_head* first, list_head* last)
{
    // With the list A, B, C, D and the range B to C, A and D are joined first and the range is
    // then hung behind D, giving A, D, B, C. Both ends must be on the same list, with only members
    // of the run between them.
    first->prev->next = last->next;
    last->next->prev = first->prev;
    head->prev->next = first;
    first->prev = head->prev;
    last->next = head;
    head->prev = last;
}

// The last page is exclusive, and 0 means no limit. A resource starting at page 500 with 20 pages
// ends at 520, so it does not fit a place of 256 to 512.
bool place_compatible(const ttm_res* res, const ttm_place_entry* place)
{
    if (res->start < place->first_page)
        return false;
    if (place->last_page && res->start + res->num_pages > place->last_page)
        return false;
    if (res->mem_type != place->mem_type)
        return false;
    return !(place->flags & TTM_PL_FLAG_CONTIGUOUS) || (res->placement & TTM_PL_FLAG_CONTIGUOUS);
}

bool places_compatible(const ttm_res* res, const ttm_place_entry* places, u32 count)
{
    for (u32 i = 0; i < count; i++)
        if (place_compatible(res, &places[i]))
            return true;
    return false;
}

bool res_compatible(const ttm_res* res, const ttm_placement_list* placement)
{
    // A temporary resource counts as unsuitable even in the right memory, so validation moves the
    // object on from a hop place.
    if (res->placement & TTM_PL_FLAG_TEMPORARY)
        return false;
    if (places_compatible(res, placement->preferred, placement->num_preferred))
        return true;
    // The busy list is searched only if it can hold something the preferred list did not.
    if ((placement->busy != placement->preferred || placement->num_busy > placement->num_preferred) &&
        places_compatible(res, placement->busy, placement->num_busy))
        return true;
    return false;
}

// Whether the object may be evicted (or swapped) for place; *locked when
// this took its reservation, *busy when a try-lock failed.
bool evict_allowable(ttm_buffer* bo, ttm_op_ctx* ctx, const ttm_place_entry* place, bool* locked, bool* busy)
{
    bool ret;
    // An object sharing the caller's reservation is already locked by it. *locked stays false so
    // that callers don't release a lock they did not take here.
    if (bo->base.resv == ctx->resv) {
        ret = ctx->allow_res_evict;
        *locked = false;
        *busy = false;
    } else {
        ret = resv_trylock(bo->base.resv);
        *locked = ret;
        *busy = !ret;
    }
    // The driver is asked only once the reservation is held, and a refusal gives back a lock taken
    // above. *busy stays false then, so the object is not taken for one worth waiting for.
    if (ret && place && !bo->bdev->funcs->worth_evicting(bo, place)) {
        ret = false;
        if (*locked) {
            bo_resv_unlock(bo->base.resv);
            *locked = false;
        }
    }
    return ret;
}

// The driver hook comes first, while the page table and the resource still exist.
void bo_cleanup_memtype_use(ttm_buffer* bo)
{
    if (bo->bdev->funcs->backing_going)
        bo->bdev->funcs->backing_going(bo);
    ttm_bo_drop_page_table(bo);
    ttm_res_release(bo, &bo->resource);
}

// Called with the LRU lock held; returns with it released.
int bo_cleanup_refs(ttm_buffer* bo, bool interruptible, bool no_wait, bool unlock_resv)
{
    ttm_dev* bdev = bo->bdev;
    dma_resv_obj* resv = &bo->base.own_resv;
    int ret = dma_resv_is_idle(resv, true) ? 0 : -EBUSY;

    // Waiting may sleep, so the reservation and the LRU lock are both let go first. The state read
    // before is stale afterwards, hence the new try-lock and the list check below.
    if (ret && !no_wait) {
        if (unlock_resv)
            bo_resv_unlock(bo->base.resv);
        spin_unlock(&bdev->lru_lock);
        s32 left = dma_resv_wait_jiffies(resv, true, interruptible, ttm_release_wait_ticks);
        if (left < 0)
            return left;
        if (left == 0)
            return -EBUSY;
        spin_lock(&bdev->lru_lock);
        if (unlock_resv && !resv_trylock(bo->base.resv)) {
            // Someone else holds it and finishes the object.
            spin_unlock(&bdev->lru_lock);
            return 0;
        }
        ret = 0;
    }

    // An empty ddestroy node means another thread finished the object during the wait, which
    // counts as success. Otherwise the object is still busy and stays on the list.
    if (ret || list_empty(&bo->ddestroy)) {
        if (unlock_resv)
            bo_resv_unlock(bo->base.resv);
        spin_unlock(&bdev->lru_lock);
        return ret;
    }

    bo_del_from_lru(bo);
    list_del_init(&bo->ddestroy);
    spin_unlock(&bdev->lru_lock);
    bo_cleanup_memtype_use(bo);
    if (unlock_resv)
        bo_resv_unlock(bo->base.resv);
    // Drops the reference that bo_release set up for the ddestroy list. The caller still holds its
    // own, so the object outlives this call.
    ttm_bo_drop_ref(bo);
    return 0;
}

// Copies the shared reservation's fences into the object's own, which it
// then uses.
int bo_individualize_resv(ttm_buffer* bo)
{
    if (bo->base.resv == &bo->base.own_resv)
        return 0;
    // The object's own reservation is not in use while it works with a shared one, so the try-lock
    // is expected to succeed.
    BUG_ON(!resv_trylock(&bo->base.own_resv));
    int r = dma_resv_copy_all(&bo->base.own_resv, bo->base.resv);
    bo_resv_unlock(&bo->base.own_resv);
    if (r)
        return r;
    // An sg object keeps using the shared reservation, although its fences were copied too.
    if (bo->type != ttm_bo_type_sg) {
        spin_lock(&bo->bdev->lru_lock);
        bo->base.resv = &bo->base.own_resv;
        spin_unlock(&bo->bdev->lru_lock);
    }
    return 0;
}

// Fences that cannot be polled must signal by themselves.
void bo_flush_all_fences(ttm_buffer* bo)
{
    dma_resv_cursor cursor = {};
    cursor.obj = &bo->base.own_resv;
    cursor.all = true;
    for (dma_fence_base* f = dma_resv_cursor_first(&cursor); f; f = dma_resv_cursor_next(&cursor))
        if (!f->ops->signaled)
            dma_fence_arm_signaling(f);
    dma_resv_cursor_walk(&cursor);
}

// Can run twice for one object. If it is still busy the first time, it is given a new reference
// and left to deferred destruction; when that reference goes, this runs again with deleted set and
// skips the first part.
void bo_release(kref* ref)
{
    ttm_buffer* bo = container_of(ref, &ttm_buffer::refs);
    ttm_dev* bdev = bo->bdev;

    WARN_ON_ONCE(bo->pin_count);
    if (!bo->deleted) {
        // If the fences could not be copied, it waits on the shared reservation instead and
        // carries on whatever the result.
        if (bo_individualize_resv(bo))
            (void)dma_resv_wait_jiffies(bo->base.resv, true, false, ttm_release_wait_ticks);
        if (bdev->funcs->before_release)
            bdev->funcs->before_release(bo);
        drm_vma_offset_release(bdev->vma_manager, &bo->base.vma_node);
        ttm_io_release(bdev, bo->resource);
    }

    if (!dma_resv_is_idle(bo->base.resv, true) || !resv_trylock(bo->base.resv)) {
        // Still busy: the deferred work finishes it.
        bo_flush_all_fences(bo);
        bo->deleted = true;
        spin_lock(&bdev->lru_lock);
        // A leftover pin would keep the object off the LRU lists, where eviction could otherwise
        // find it and finish it.
        if (bo->pin_count) {
            bo->pin_count = 0;
            ttm_bo_move_to_lru_end(bo, bo->resource, nullptr);
        }
        // The count is zero here. It restarts at one for the ddestroy list, under the LRU lock, so
        // that list walkers see a live object.
        kref_init(&bo->refs);
        list_add_tail(&bo->ddestroy, &bdev->ddestroy);
        spin_unlock(&bdev->lru_lock);
        ttm_dev_queue_deferred(bdev);
        return;
    }

    spin_lock(&bdev->lru_lock);
    bo_del_from_lru(bo);
    list_del_init(&bo->ddestroy);
    spin_unlock(&bdev->lru_lock);
    bo_cleanup_memtype_use(bo);
    bo_resv_unlock(bo->base.resv);
    bo_count_add(-1);
    dma_fence_drop(bo->moving);
    bo->moving = nullptr;
    bo->destroy(bo);
}

// Makes the object wait for the manager's last move before its new space is used. The fence
// reference taken here either passes to bo->moving or is dropped; with no_wait_gpu an unsignaled
// fence gives -EBUSY instead.
int bo_add_move_fence(ttm_buffer* bo, ttm_res_manager* man, bool no_wait_gpu)
{
    dma_fence_base* fence = ttm_res_mgr_take_move_fence(man);
    if (!fence)
        return 0;
    if (no_wait_gpu) {
        int ret = dma_fence_test_signaled(fence) ? 0 : -EBUSY;
        dma_fence_drop(fence);
        return ret;
    }
    // Uses up the shared slot that ttm_bo_find_space reserved, so another is reserved right after
    // it for whoever adds the next fence.
    dma_resv_add_shared(bo->base.resv, fence);
    if (int ret = dma_resv_reserve_shared_slots(bo->base.resv, 1)) {
        dma_fence_drop(fence);
        return ret;
    }
    dma_fence_drop(bo->moving);
    bo->moving = fence;
    return 0;
}

// Obtains a resource for place, evicting from its manager while it is full.
int bo_force_space(ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res, ttm_op_ctx* ctx)
{
    ttm_dev* bdev = bo->bdev;
    ttm_res_manager* man = ttm_manager_of(bdev, place->mem_type);
    // The acquire context of the object's own reservation, null if it was locked without one. It
    // lets eviction wait for a busy object with deadlock detection.
    ww_acquire_ctx* ticket = bo->base.resv->lock.ctx;
    for (;;) {
        int ret = ttm_res_obtain(bo, place, res);
        if (!ret)
            break;
        if (ret != -ENOSPC)
            return ret;
        // A return of 0 means only that something may have been freed, so the loop tries again.
        // Eviction returns -EBUSY when it finds no candidate and cannot wait for one.
        ret = ttm_bo_evict_first(bdev, man, place, ctx, ticket);
        if (ret)
            return ret;
    }
    int ret = bo_add_move_fence(bo, man, ctx->no_wait_gpu);
    if (ret)
        ttm_res_release(bo, res);
    return ret;
}

int bo_handle_move(ttm_buffer* bo, ttm_res* mem, bool evict, ttm_op_ctx* ctx, ttm_place_entry* hop)
{
    ttm_dev* bdev = bo->bdev;
    ttm_res_manager* old_man = ttm_manager_of(bdev, bo->resource->mem_type);
    ttm_res_manager* new_man = ttm_manager_of(bdev, mem->mem_type);
    int ret;

    // CPU mappings must go before the backing changes, or they would still point at the old place.
    ttm_bo_unmap_all(bo);
    if (new_man->use_tt) {
        // Fresh pages are to be zeroed only if the old place used a page table as well. When
        // leaving memory without one, the move is expected to fill them.
        ret = ttm_bo_make_page_table(bo, old_man->use_tt);
        if (ret)
            goto out_err;
        if (mem->mem_type != TTM_PL_SYSTEM) {
            ret = ttm_tt_fill_pages(bdev, bo->ttm, ctx);
            if (ret)
                goto out_err;
        }
    }

    // For -EMULTIHOP the driver has filled in hop and the object has not moved. The page table is
    // kept, since the caller tries again after the hop.
    ret = bdev->funcs->move_backing(bo, evict, ctx, mem, hop);
    if (ret == -EMULTIHOP)
        return ret;
    if (ret)
        goto out_err;
    ctx->bytes_moved += bo->base.size;
    return 0;

out_err:
    // The object is still in its old place here. If that place needs no page table, one made for
    // the failed move is dropped again.
    if (!ttm_manager_of(bdev, bo->resource->mem_type)->use_tt)
        ttm_bo_drop_page_table(bo);
    return ret;
}

// A first move to the hop place; the final resource stays for the caller.
int bo_bounce(ttm_buffer* bo, ttm_op_ctx* ctx, ttm_place_entry* hop)
{
    ttm_placement_list hop_placement = {1, hop, 1, hop};
    ttm_res* hop_mem;
    int ret = ttm_bo_find_space(bo, &hop_placement, &hop_mem, ctx);
    if (ret)
        return ret;
    // No hop place is passed, so the driver has to reach this one directly.
    ret = bo_handle_move(bo, hop_mem, false, ctx, nullptr);
    if (ret) {
        ttm_res_release(bo, &hop_mem);
        return ret;
    }
    return 0;
}

// Moves to mem, bouncing through each hop place the driver asks for.
int bo_move_with_hops(ttm_buffer* bo, ttm_res* mem, bool evict, ttm_op_ctx* ctx)
{
    ttm_place_entry hop = {};
    // If the driver cannot go straight from VRAM to system memory, say, it names a place in
    // between. The object moves there, and the next round starts from it towards the same mem.
    for (;;) {
        int ret = bo_handle_move(bo, mem, evict, ctx, &hop);
        if (ret != -EMULTIHOP)
            return ret;
        ret = bo_bounce(bo, ctx, &hop);
        if (ret)
            return ret;
    }
}

int bo_move_buffer(ttm_buffer* bo, const ttm_placement_list* placement, ttm_op_ctx* ctx)
{
    ttm_res* mem;
    int ret = ttm_bo_find_space(bo, placement, &mem, ctx);
    if (ret)
        return ret;
    ret = bo_move_with_hops(bo, mem, false, ctx);
    if (ret)
        ttm_res_release(bo, &mem);
    return ret;
}

void bo_report_no_space(ttm_buffer* bo, const ttm_placement_list* placement)
{
    drm_print_sink p = drm_debug_print_sink("[TTM] ");
    drm_printer_printf(&p, "No space for %p (%lu pages, %zuK, %zuM)\n", static_cast<void*>(bo),
                       static_cast<unsigned long>(bo->resource->num_pages), static_cast<usize>(bo->base.size) / 1024,
                       static_cast<usize>(bo->base.size) / 1048576);
    for (u32 i = 0; i < placement->num_preferred; i++) {
        const ttm_place_entry* place = &placement->preferred[i];
        drm_printer_printf(&p, "  placement[%d]=0x%08X (%d)\n", static_cast<int>(i), place->flags,
                           static_cast<int>(place->mem_type));
        if (ttm_res_manager* man = ttm_manager_of(bo->bdev, place->mem_type))
            ttm_res_mgr_dump(man, &p);
    }
}

int bo_evict(ttm_buffer* bo, ttm_op_ctx* ctx)
{
    ttm_placement_list placement = {};
    bo->bdev->funcs->placement_for_eviction(bo, &placement);
    // With no place offered by the driver the contents are given up rather than moved, once the
    // object is idle.
    if (!placement.num_preferred && !placement.num_busy) {
        int ret = ttm_bo_wait_idle(bo, true, false);
        if (ret)
            return ret;
        return ttm_bo_drop_backing(bo);
    }

    ttm_res* evict_mem;
    int ret = ttm_bo_find_space(bo, &placement, &evict_mem, ctx);
    if (ret) {
        if (ret != -ERESTARTSYS) {
            zuv_printk(KERN_ERR "[TTM] Failed to find memory space for buffer 0x%p eviction\n", static_cast<void*>(bo));
            bo_report_no_space(bo, &placement);
        }
        return ret;
    }

    ret = bo_move_with_hops(bo, evict_mem, true, ctx);
    if (ret) {
        ttm_res_release(bo, &evict_mem);
        // Interrupted waits are normal and get repeated, so they are not logged as failures.
        if (ret != -ERESTARTSYS && ret != -EINTR)
            zuv_printk(KERN_ERR "[TTM] Buffer eviction failed\n");
    }
    return ret;
}

int evict_wait_busy(ttm_buffer* busy_bo, ttm_op_ctx* ctx, ww_acquire_ctx* ticket)
{
    // Without a ticket a blocking lock would have no deadlock detection, so the caller gets -EBUSY
    // instead of a wait.
    if (!busy_bo || !ticket)
        return -EBUSY;
    int r = ctx->interruptible ? ww_mutex_acquire_intr(&busy_bo->base.resv->lock, ticket)
                               : ww_mutex_acquire(&busy_bo->base.resv->lock, ticket);
    // The lock is taken only to wait until its holder is done and is released at once. The 0
    // returned makes bo_force_space try again; a deadlock is reported as plain -EBUSY.
    if (!r)
        bo_resv_unlock(busy_bo->base.resv);
    return r == -EDEADLK ? -EBUSY : r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and references.

int ttm_bo_setup_reserved(ttm_dev* bdev, ttm_buffer* bo, u32, u32 type, const ttm_placement_list* placement,
                          u32 page_alignment, ttm_op_ctx* ctx, sg_list_table* sg, dma_resv_obj* resv,
                          void (*destroy)(ttm_buffer*))
{
    bo->destroy = destroy ? destroy : bo_default_destroy;
    kref_init(&bo->refs);
    list_init(&bo->lru);
    list_init(&bo->ddestroy);
    bo->bdev = bdev;
    bo->type = type;
    bo->page_alignment = page_alignment;
    bo->moving = nullptr;
    bo->pin_count = 0;
    bo->deleted = false;
    bo->ttm = nullptr;
    bo->resource = nullptr;
    bo->sg = sg;
    bo->base.resv = resv ? resv : &bo->base.own_resv;
    bo_count_add(1);

    int ret = ttm_res_obtain(bo, &ttm_sys_place, &bo->resource);
    if (ret) {
        // Dropping the only reference leads to destroy, at once or deferred, so after any error
        // the caller must not use or free the object.
        ttm_bo_drop_ref(bo);
        return ret;
    }

    if (type == ttm_bo_type_device || type == ttm_bo_type_sg) {
        // Marks the node as a TTM buffer's own, for mapping by offset.
        bo->base.vma_node.owner = &bo->base;
        ret = drm_mmap_offset_add(bdev->vma_manager, &bo->base.vma_node, bo->resource->num_pages);
    }

    // A fresh object: nobody else can hold its own reservation.
    if (!resv)
        WARN_ON(!resv_trylock(bo->base.resv));

    // Also skipped after a failed offset request, so both errors share the clean-up below.
    if (!ret)
        ret = ttm_bo_revalidate(bo, placement, ctx);
    if (ret) {
        if (!resv)
            bo_resv_unlock(bo->base.resv);
        ttm_bo_drop_ref(bo);
        return ret;
    }

    bo_move_to_lru_end_unlocked(bo);
    return 0;
}

int ttm_bo_setup(ttm_dev* bdev, ttm_buffer* bo, u32 size, u32 type, const ttm_placement_list* placement,
                 u32 page_alignment, bool interruptible, sg_list_table* sg, dma_resv_obj* resv,
                 void (*destroy)(ttm_buffer*))
{
    ttm_op_ctx ctx = {};
    ctx.interruptible = interruptible;
    int ret = ttm_bo_setup_reserved(bdev, bo, size, type, placement, page_alignment, &ctx, sg, resv, destroy);
    if (ret)
        return ret;
    // A reservation passed in belongs to the caller and stays locked; only the object's own is
    // released.
    if (!resv)
        ttm_bo_unreserve(bo);
    return 0;
}

void ttm_bo_drop_ref(ttm_buffer* bo) { kref_put(&bo->refs, bo_release); }

void ttm_bo_unreserve(ttm_buffer* bo)
{
    // The LRU position is updated while the object is still reserved, before others can take it.
    bo_move_to_lru_end_unlocked(bo);
    bo_resv_unlock(bo->base.resv);
}

// ---------------------------------------------------------------------------
// Page tables.

int ttm_bo_make_page_table(ttm_buffer* bo, bool zero_alloc)
{
    if (bo->ttm)
        return 0;
    u32 page_flags;
    switch (bo->type) {
    case ttm_bo_type_device:
        page_flags = zero_alloc ? TTM_TT_FLAG_ZERO_ALLOC : 0;
        break;
    case ttm_bo_type_kernel:
        page_flags = 0;
        break;
    case ttm_bo_type_sg:
        page_flags = TTM_TT_FLAG_EXTERNAL;
        break;
    default:
        zuv_printk(KERN_ERR "[TTM] Illegal buffer object type\n");
        return -EINVAL;
    }
    bo->ttm = bo->bdev->funcs->make_page_table(bo, page_flags);
    return bo->ttm ? 0 : -ENOMEM;
}

void ttm_bo_drop_page_table(ttm_buffer* bo)
{
    if (!bo->ttm)
        return;
    bo->bdev->funcs->free_page_table(bo->bdev, bo->ttm);
    bo->ttm = nullptr;
}

void ttm_bo_unmap_all(ttm_buffer* bo)
{
    ttm_dev* bdev = bo->bdev;
    // Only objects with an mmap offset can be mapped by user space through the device's mapping.
    // The kernel's I/O mapping is released in either case.
    if (bdev->dev_mapping && drm_vma_node_has_offset(&bo->base.vma_node))
        mapping_unmap_range_nop(bdev->dev_mapping, static_cast<s64>(drm_vma_node_offset_addr(&bo->base.vma_node)),
                                static_cast<s64>(bo->base.size), 1);
    ttm_io_release(bdev, bo->resource);
}

bool ttm_bo_default_worth_evicting(ttm_buffer* bo, const ttm_place_entry* place)
{
    const ttm_res* res = bo->resource;
    if (res->mem_type == TTM_PL_SYSTEM)
        return true;
    // Evicting an object outside the wanted range would free nothing useful: for a place of 0 to
    // 256, one starting at page 256 is passed over.
    if (place->first_page >= res->start + res->num_pages || (place->last_page && place->last_page <= res->start))
        return false;
    return true;
}

// ---------------------------------------------------------------------------
// Placement.

int ttm_bo_find_space(ttm_buffer* bo, const ttm_placement_list* placement, ttm_res** res, ttm_op_ctx* ctx)
{
    ttm_dev* bdev = bo->bdev;
    bool type_found = false;
    // Reserved up front because bo_add_move_fence adds a shared fence and has no way to make room
    // first.
    int ret = dma_resv_reserve_shared_slots(bo->base.resv, 1);
    if (ret)
        return ret;

    // The first pass takes free space only. A full place, or one whose move fence may not be
    // waited for, leads on to the next; other errors end the search.
    for (u32 i = 0; i < placement->num_preferred; i++) {
        const ttm_place_entry* place = &placement->preferred[i];
        ttm_res_manager* man = ttm_manager_of(bdev, place->mem_type);
        if (!man || !man->use_type)
            continue;
        type_found = true;
        ret = ttm_res_obtain(bo, place, res);
        if (ret == -ENOSPC)
            continue;
        if (ret)
            goto error;
        ret = bo_add_move_fence(bo, man, ctx->no_wait_gpu);
        if (ret) {
            ttm_res_release(bo, res);
            if (ret == -EBUSY)
                continue;
            goto error;
        }
        return 0;
    }

    // The second pass may evict others to make room, and only -EBUSY moves it on to the next
    // place.
    for (u32 i = 0; i < placement->num_busy; i++) {
        const ttm_place_entry* place = &placement->busy[i];
        ttm_res_manager* man = ttm_manager_of(bdev, place->mem_type);
        if (!man || !man->use_type)
            continue;
        type_found = true;
        ret = bo_force_space(bo, place, res, ctx);
        if (ret == -EBUSY)
            continue;
        if (ret)
            goto error;
        return 0;
    }

    ret = -ENOMEM;
    if (!type_found) {
        zuv_printk(KERN_ERR "[TTM] [TTM] No compatible memory type found\n");
        ret = -EINVAL;
    }

// Reached by failures only. An unpinned object in system memory goes to the end of its LRU list.
error:
    if (bo->resource->mem_type == TTM_PL_SYSTEM && !bo->pin_count)
        bo_move_to_lru_end_unlocked(bo);
    return ret;
}

int ttm_bo_revalidate(ttm_buffer* bo, const ttm_placement_list* placement, ttm_op_ctx* ctx)
{
    // An empty placement asks for the backing to be dropped, not for a move.
    if (!placement->num_preferred && !placement->num_busy)
        return ttm_bo_drop_backing(bo);
    if (!res_compatible(bo->resource, placement)) {
        if (int ret = bo_move_buffer(bo, placement, ctx))
            return ret;
    }
    if (bo->resource->mem_type == TTM_PL_SYSTEM)
        return ttm_bo_make_page_table(bo, true);
    return 0;
}

int ttm_bo_wait_idle(ttm_buffer* bo, bool interruptible, bool no_wait)
{
    if (no_wait)
        return dma_resv_is_idle(bo->base.resv, true) ? 0 : -EBUSY;
    s32 left = dma_resv_wait_jiffies(bo->base.resv, true, interruptible, ttm_bo_wait_ticks);
    if (left < 0)
        return left;
    if (left == 0)
        return -EBUSY;
    // Everything has signaled by now, so clearing the exclusive fence lets go of finished fences.
    dma_resv_set_exclusive(bo->base.resv, nullptr);
    return 0;
}

// ---------------------------------------------------------------------------
// LRU order.

void ttm_bo_move_to_lru_end(ttm_buffer* bo, ttm_res* res, ttm_lru_bulk* bulk)
{
    // Called with the LRU lock held. Pinned objects are kept off the lists altogether, so eviction
    // does not meet them.
    if (bo->pin_count) {
        bo_del_from_lru(bo);
        return;
    }
    if (!res)
        return;
    ttm_res_manager* man = ttm_manager_of(bo->bdev, res->mem_type);
    list_del(&bo->lru);
    list_add_tail(&bo->lru, &man->lru[bo->priority]);
    if (bo->bdev->funcs->lru_changed)
        bo->bdev->funcs->lru_changed(bo);
    if (!bulk)
        return;
    if (res->mem_type == TTM_PL_TT)
        bulk_set_pos(&bulk->tt[bo->priority], bo);
    else if (res->mem_type == TTM_PL_VRAM)
        bulk_set_pos(&bulk->vram[bo->priority], bo);
}

void ttm_bo_bulk_move_to_end(ttm_lru_bulk* bulk)
{
    struct {
        ttm_lru_bulk_pos* pos;
        u32 mem_type;
    } const runs[] = {{bulk->tt, TTM_PL_TT}, {bulk->vram, TTM_PL_VRAM}};
    // Moves each recorded run as one piece, so its inner order survives. The runs must still be
    // whole on their lists, since only the two ends are looked at.
    for (const auto& run : runs) {
        for (u32 i = 0; i < TTM_MAX_PRIORITY; i++) {
            ttm_lru_bulk_pos* pos = &run.pos[i];
            if (!pos->first)
                continue;
            ttm_res_manager* man = ttm_manager_of(pos->first->bdev, run.mem_type);
            list_bulk_move_tail(&man->lru[i], &pos->first->lru, &pos->last->lru);
        }
    }
}

// ---------------------------------------------------------------------------
// Eviction.

int ttm_bo_evict_first(ttm_dev* bdev, ttm_res_manager* man, const ttm_place_entry* place, ttm_op_ctx* ctx,
                       ww_acquire_ctx* ticket)
{
    ttm_buffer* bo = nullptr;
    ttm_buffer* busy_bo = nullptr;
    bool locked = false;

    spin_lock(&bdev->lru_lock);
    // Goes through the priorities from 0 upwards and each list from its oldest entry, so a low
    // priority is evicted before a higher one.
    for (u32 i = 0; i < TTM_MAX_PRIORITY && !bo; i++) {
        for (list_head* pos = man->lru[i].next; pos != &man->lru[i]; pos = pos->next) {
            ttm_buffer* cand = container_of(pos, &ttm_buffer::lru);
            bool busy;
            if (cand->pin_count)
                continue;
            if (!evict_allowable(cand, ctx, place, &locked, &busy)) {
                // Remembers the first object locked by someone else. One locked under the caller's
                // own ticket is left out, as waiting for it would be waiting for oneself.
                if (busy && !busy_bo && ticket != cand->base.resv->lock.ctx)
                    busy_bo = cand;
                continue;
            }
            if (!bo_get_unless_zero(cand)) {
                if (locked)
                    bo_resv_unlock(cand->base.resv);
                continue;
            }
            bo = cand;
            break;
        }
    }

    if (!bo) {
        // The reference is taken before the LRU lock goes, so that the object cannot vanish during
        // the wait.
        if (busy_bo && !bo_get_unless_zero(busy_bo))
            busy_bo = nullptr;
        spin_unlock(&bdev->lru_lock);
        int ret = evict_wait_busy(busy_bo, ctx, ticket);
        if (busy_bo)
            ttm_bo_drop_ref(busy_bo);
        return ret;
    }

    // A deleted object needs no move: finishing it frees its space. bo_cleanup_refs expects the
    // LRU lock held and releases it, along with the reservation if it was taken here.
    if (bo->deleted) {
        int ret = bo_cleanup_refs(bo, ctx->interruptible, ctx->no_wait_gpu, locked);
        ttm_bo_drop_ref(bo);
        return ret;
    }

    // Moving can sleep, so the spinlock has to go first; the reference and the reservation keep
    // the object in place.
    spin_unlock(&bdev->lru_lock);
    int ret = bo_evict(bo, ctx);
    if (locked)
        ttm_bo_unreserve(bo);
    ttm_bo_drop_ref(bo);
    return ret;
}

// ---------------------------------------------------------------------------
// Deferred destruction.

bool ttm_bo_deferred_destroy_pass(ttm_dev* bdev, bool remove_all)
{
    list_head removed;
    list_init(&removed);

    spin_lock(&bdev->lru_lock);
    // Each entry goes to a private list before it is handled, so the loop meets it once and ends
    // even if it stays busy. Starting from the head each time allows the lock to be dropped in
    // between.
    while (!list_empty(&bdev->ddestroy)) {
        ttm_buffer* bo = list_first_entry(&bdev->ddestroy, &ttm_buffer::ddestroy);
        list_del(&bo->ddestroy);
        list_add_tail(&bo->ddestroy, &removed);
        if (!bo_get_unless_zero(bo))
            continue;

        // Waits for the lock when everything must go or the reservation is shared; otherwise a
        // locked object is left for a later pass. Fences are waited for only with remove_all.
        if (remove_all || bo->base.resv != &bo->base.own_resv) {
            spin_unlock(&bdev->lru_lock);
            (void)ww_mutex_acquire(&bo->base.resv->lock, nullptr);
            spin_lock(&bdev->lru_lock);
            (void)bo_cleanup_refs(bo, false, !remove_all, true);
        } else if (resv_trylock(bo->base.resv)) {
            (void)bo_cleanup_refs(bo, false, !remove_all, true);
        } else {
            spin_unlock(&bdev->lru_lock);
        }
        ttm_bo_drop_ref(bo);
        spin_lock(&bdev->lru_lock);
    }
    // Objects that were not finished are still on the private list, which lives on this stack, so
    // they must be put back before returning.
    if (!list_empty(&removed)) {
        // Back at the end of the device's list.
        list_head* first = removed.next;
        list_head* last = removed.prev;
        list_init(&removed);
        first->prev = bdev->ddestroy.prev;
        bdev->ddestroy.prev->next = first;
        last->next = &bdev->ddestroy;
        bdev->ddestroy.prev = last;
    }
    bool empty = list_empty(&bdev->ddestroy);
    spin_unlock(&bdev->lru_lock);
    return empty;
}

// ---------------------------------------------------------------------------
// Swap-out.

int ttm_bo_swap_out_one(ttm_buffer* bo, ttm_op_ctx* ctx, alloc_flags flags)
{
    ttm_dev* bdev = bo->bdev;
    bool locked;
    bool busy;
    int ret;

    // Called with the LRU lock held. -EBUSY means the object was skipped and the lock is still
    // held; any other result, 0 included, means the lock was released.
    if (bo->pin_count || !evict_allowable(bo, ctx, &ttm_sys_place, &locked, &busy))
        return -EBUSY;

    // The reference is tried last, so on each of these paths there is none to give back, only the
    // reservation.
    if (!bo->ttm || !ttm_tt_is_populated(bo->ttm) || (bo->ttm->page_flags & TTM_TT_FLAG_EXTERNAL) ||
        (bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED) || !bo_get_unless_zero(bo)) {
        if (locked)
            bo_resv_unlock(bo->base.resv);
        return -EBUSY;
    }

    if (bo->deleted) {
        ret = bo_cleanup_refs(bo, false, false, locked);
        ttm_bo_drop_ref(bo);
        return ret == -EBUSY ? -ENOSPC : ret;
    }

    bo_del_from_lru(bo);
    spin_unlock(&bdev->lru_lock);

    if (bo->resource->mem_type != TTM_PL_SYSTEM) {
        ttm_op_ctx move_ctx = {};
        ttm_place_entry hop = {};
        ttm_res* evict_mem;
        ret = ttm_res_obtain(bo, &ttm_sys_place, &evict_mem);
        if (ret)
            goto out;
        // No hop is carried out here: -EMULTIHOP counts as a failure and is warned about.
        ret = bo_handle_move(bo, evict_mem, true, &move_ctx, &hop);
        if (ret) {
            WARN(ret == -EMULTIHOP, "Unexpected multihop in swaput - likely driver bug.\n");
            ttm_res_release(bo, &evict_mem);
            goto out;
        }
    }

    // The pages must not be in use by the device when they are written out, so this waits for
    // every fence.
    ret = ttm_bo_wait_idle(bo, false, false);
    if (ret)
        goto out;
    ttm_bo_unmap_all(bo);
    if (bdev->funcs->before_swap_out)
        bdev->funcs->before_swap_out(bo);
    if (ttm_tt_is_populated(bo->ttm))
        ret = ttm_tt_to_swap(bdev, bo->ttm, flags);

out:
    // Unlocks without ttm_bo_unreserve, which would put the object back on an LRU list and offer
    // it for swap-out again.
    if (locked)
        bo_resv_unlock(bo->base.resv);
    ttm_bo_drop_ref(bo);
    // The LRU lock is gone by now, so a late -EBUSY is changed to -ENOSPC to keep it apart from
    // the skipped case.
    return ret == -EBUSY ? -ENOSPC : ret;
}

}  // namespace vmod
