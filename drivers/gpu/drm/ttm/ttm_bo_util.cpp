// What object moves rely on: I/O reservations of resources, kernel
// mappings of objects, page copies through mapping iterators, the finish
// of a move, ghost objects that keep busy memory until idle, and dropping
// an object's backing.
#include <drm/drm_cache.h>
#include <drm/ttm/ttm_bo.h>
#include <quarnevel/host.h>
#include <vantu/cpu.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Moves buffer objects between memory types and decides what becomes of the memory they leave. A
// CPU copy in ttm_bo_copy_move runs over two iterators, one per side, that turn a page index into
// a kernel address, either in bus memory or in the page table. ttm_bo_finish_move then swaps the
// resource, and also serves copies that a fence tracks. Memory that may still be in use passes to
// a ghost object, whose last reference is dropped here and whose destructor lets go of the
// original. Kernel mappings and linear iterators rest on ttm_io_reserve, whose state lives in
// res->bus.
constexpr ttm_place_entry ttm_util_sys_place = {0, 0, TTM_PL_SYSTEM, 0};

// The old resource must have been released or handed to a ghost first: overwriting a live pointer
// would lose it, hence the warning.
void bo_assign_res(ttm_buffer* bo, ttm_res* res)
{
    WARN_ON(bo->resource);
    bo->resource = res;
}

constexpr u32 ttm_util_kernel_prot = host_pg_kernel_rw;

// A kernel mapping of bus memory by its caching.
void* util_ioremap(u32 phys, u32 size, u32 caching)
{
    if (caching == ttm_write_combined)
        return ioremap_write_combine(phys, size);
    if (caching == ttm_cached)
        return ioremap_write_back(phys, size);
    return ioremap_uncached(phys, size);
}

// Pure arithmetic on one mapping that covers the whole resource, so pages can be asked for in any
// order.
void linear_iter_map(ttm_map_iter* iter, drm_kernel_map* map, u32 index)
{
    auto* it = container_of(iter, &ttm_linear_io_iter::base);
    map->vaddr = static_cast<u8*>(it->dmap.vaddr) + index * PAGE_SIZE;
    map->is_iomem = it->dmap.is_iomem;
}

// There is no unmap hook because the mapping lasts as long as the iterator; false marks this side
// as not backed by the page table, which ttm_copy_pages tests.
const ttm_map_iter_ops linear_iter_ops = {linear_iter_map, nullptr, false};

// Finds the scatterlist entry holding the page and caches it, so ascending indexes don't walk the
// list again. With entries of 4 and 2 pages, index 5 first sets i=0, end=4, then i=4, end=6, and
// lands one page into the second entry. The index must lie within the table, as the walk has no
// end check.
void iomap_iter_map(ttm_map_iter* iter, drm_kernel_map* map, u32 index)
{
    auto* it = container_of(iter, &ttm_iomap_iter::base);
    // The list can only be walked forwards, so an index before the cached entry restarts from the
    // first one.
    if (index < it->cache.i) {
        it->cache.end = 0;
        it->cache.sg = nullptr;
    }
    while (index >= it->cache.end) {
        it->cache.sg = it->cache.sg ? sg_next_entry(it->cache.sg) : it->st->first;
        it->cache.i = it->cache.end;
        it->cache.end += sg_dma_length(it->cache.sg) >> PAGE_SHIFT;
        // Entries carry bus addresses; subtracting start gives the offset into the iomap window.
        it->cache.offs = it->cache.sg->dma_address - it->start;
    }
    map->vaddr = it->iomap + it->cache.offs + (index - it->cache.i) * PAGE_SIZE;
    map->is_iomem = true;
}

const ttm_map_iter_ops iomap_iter_ops = {iomap_iter_map, nullptr, false};

}  // namespace

// Caching comes from the page table when the memory type uses one and the object has it, otherwise
// from the bus description of the resource.
u32 ttm_res_prot(ttm_buffer* bo, ttm_res* res, u32 prot)
{
    ttm_res_manager* man = ttm_manager_of(bo->bdev, res->mem_type);
    u32 caching = man->use_tt && bo->ttm ? bo->ttm->caching : res->bus.caching;
    return ttm_prot_for_caching(caching, prot);
}

// Maps a page range by the cheapest route that fits and records it in map->kind, which
// ttm_bo_unmap_pages needs to undo it. The record also keeps the object, whose resource must stay
// the same until the unmap.
int ttm_bo_map_pages(ttm_buffer* bo, u32 first_page, u32 num_pages, ttm_bo_kmap_rec* map)
{
    ttm_res* res = bo->resource;
    map->virt = nullptr;
    map->pg = nullptr;
    map->kind = 0;
    map->bo = bo;
    // Comparing against the difference avoids overflow in first_page + num_pages, and the first
    // test keeps the subtraction from wrapping. With 8 pages and num_pages 3, first_page 5 passes
    // and 6 fails.
    if (num_pages > res->num_pages || first_page > res->num_pages - num_pages)
        return -EINVAL;
    int ret = ttm_io_reserve(bo->bdev, res);
    if (ret)
        return ret;
    if (!res->bus.is_iomem) {
        BUG_ON(!bo->ttm);
        ttm_op_ctx ctx = {};
        ret = ttm_tt_fill_pages(bo->bdev, bo->ttm, &ctx);
        if (ret)
            return ret;
        // kmap gives an ordinary cached mapping of one page, so several pages or other caching
        // need vmap with matching protection.
        if (num_pages == 1 && bo->ttm->caching == ttm_cached) {
            map->kind = ttm_bo_map_kmap;
            map->pg = bo->ttm->pages[first_page];
            map->virt = kmap(map->pg);
        } else {
            map->kind = ttm_bo_map_vmap;
            map->virt = vmap(bo->ttm->pages + first_page, num_pages, 0,
                             ttm_res_prot(bo, res, ttm_util_kernel_prot));
        }
    } else if (res->bus.addr) {
        // The driver already keeps this memory mapped, so only an offset is added and the unmap
        // must leave the mapping alone.
        map->kind = ttm_bo_map_premapped;
        map->virt = static_cast<u8*>(res->bus.addr) + first_page * PAGE_SIZE;
    } else {
        map->kind = ttm_bo_map_iomap;
        map->virt = util_ioremap(res->bus.offset + first_page * PAGE_SIZE, num_pages * PAGE_SIZE, res->bus.caching);
    }
    return map->virt ? 0 : -ENOMEM;
}

// Undoes ttm_bo_map_pages by kind and ends the I/O reservation. A record with a null address is
// ignored, so a second call does nothing.
void ttm_bo_unmap_pages(ttm_bo_kmap_rec* map)
{
    if (!map->virt)
        return;
    switch (map->kind) {
    case ttm_bo_map_iomap:
        iounmap_area(map->virt);
        break;
    case ttm_bo_map_vmap:
        vmap_release(map->virt);
        break;
    case ttm_bo_map_kmap:
        if (page_is_highmem(map->pg))
            kunmap(map->pg);
        break;
    case ttm_bo_map_premapped:
        break;
    default:
        BUG();
    }
    ttm_io_release(map->bo->bdev, map->bo->resource);
    map->virt = nullptr;
    map->pg = nullptr;
}

// Maps the entire object, from bus memory or through vmap of its pages. map->is_iomem tells
// ttm_bo_unmap_whole which way was taken.
int ttm_bo_map_whole(ttm_buffer* bo, drm_kernel_map* map)
{
    ttm_res* res = bo->resource;
    int ret = ttm_io_reserve(bo->bdev, res);
    if (ret)
        return ret;
    if (res->bus.is_iomem) {
        void* v = res->bus.addr ? res->bus.addr : util_ioremap(res->bus.offset, bo->base.size, res->bus.caching);
        if (!v)
            return -ENOMEM;
        map->vaddr = v;
        map->is_iomem = true;
        return 0;
    }
    ttm_op_ctx ctx = {};
    ret = ttm_tt_fill_pages(bo->bdev, bo->ttm, &ctx);
    if (ret)
        return ret;
    void* v = vmap(bo->ttm->pages, bo->ttm->num_pages, 0, ttm_res_prot(bo, res, ttm_util_kernel_prot));
    if (!v)
        return -ENOMEM;
    map->vaddr = v;
    map->is_iomem = false;
    return 0;
}

// The resource must be the one that was mapped: its bus.addr shows whether the I/O mapping was
// made here or belongs to the driver.
void ttm_bo_unmap_whole(ttm_buffer* bo, drm_kernel_map* map)
{
    ttm_res* res = bo->resource;
    if (!map->vaddr)
        return;
    if (!map->is_iomem)
        vmap_release(map->vaddr);
    else if (!res->bus.addr)
        iounmap_area(map->vaddr);
    // The map is cleared so that a repeated call returns early instead of releasing twice.
    map->vaddr = nullptr;
    map->is_iomem = false;
    ttm_io_release(bo->bdev, res);
}

// Reserves the resource and maps it in one piece. Failures come back as error pointers with no
// reservation left by the later steps; success must be paired with ttm_linear_io_iter_finish.
ttm_map_iter* ttm_linear_io_iter_setup(ttm_linear_io_iter* iter, ttm_dev* bdev, ttm_res* res)
{
    int ret = ttm_io_reserve(bdev, res);
    if (ret)
        return static_cast<ttm_map_iter*>(ERR_PTR(ret));
    // -EINVAL says that the resource is not I/O memory; ttm_bo_copy_move takes it as the cue to
    // iterate over the page table instead.
    if (!res->bus.is_iomem) {
        ttm_io_release(bdev, res);
        return static_cast<ttm_map_iter*>(ERR_PTR(-EINVAL));
    }
    // Clearing matters beyond tidiness: a null vaddr is what triggers the uncached fallback below.
    iter->dmap = {};
    if (res->bus.addr) {
        iter->dmap.vaddr = res->bus.addr;
        iter->dmap.is_iomem = false;
        iter->needs_unmap = false;
    } else {
        u32 size = res->num_pages * PAGE_SIZE;
        iter->needs_unmap = true;
        if (res->bus.caching == ttm_write_combined) {
            iter->dmap.vaddr = ioremap_write_combine(res->bus.offset, size);
            iter->dmap.is_iomem = true;
        } else if (res->bus.caching == ttm_cached) {
            iter->dmap.vaddr = memremap_range(res->bus.offset, size, 7);
            iter->dmap.is_iomem = false;
        }
        // Reached with a null address both when the preferred mapping failed and when the caching
        // is neither write-combined nor cached.
        if (!iter->dmap.vaddr) {
            iter->dmap.vaddr = ioremap_uncached(res->bus.offset, size);
            iter->dmap.is_iomem = true;
        }
        if (!iter->dmap.vaddr) {
            ttm_io_release(bdev, res);
            return static_cast<ttm_map_iter*>(ERR_PTR(-ENOMEM));
        }
    }
    iter->base.ops = &linear_iter_ops;
    return &iter->base;
}

// Unmaps only what the setup mapped itself, with the release call that matches is_iomem, and then
// ends the reservation.
void ttm_linear_io_iter_finish(ttm_linear_io_iter* iter, ttm_dev* bdev, ttm_res* res)
{
    if (iter->needs_unmap && iter->dmap.vaddr) {
        if (iter->dmap.is_iomem)
            iounmap_area(iter->dmap.vaddr);
        else
            memremap_release(iter->dmap.vaddr);
    }
    iter->dmap = {};
    ttm_io_release(bdev, res);
}

// Borrows an existing I/O mapping and scatterlist, which must both outlive the iterator. start is
// the bus address that iomap_base corresponds to. Nothing is reserved, so there is no matching
// finish call.
ttm_map_iter* ttm_iomap_iter_setup(ttm_iomap_iter* iter, void* iomap_base, sg_list_table* st, u32 start)
{
    iter->base.ops = &iomap_iter_ops;
    iter->iomap = static_cast<u8*>(iomap_base);
    iter->st = st;
    iter->start = start;
    iter->cache.sg = nullptr;
    iter->cache.i = 0;
    iter->cache.end = 0;
    iter->cache.offs = 0;
    return &iter->base;
}

// Copies page by page from index 0, or clears the destination when the source has no pages to
// read.
void ttm_copy_pages(ttm_buffer* bo, u32 num_pages, ttm_map_iter* dst, ttm_map_iter* src)
{
    const ttm_map_iter_ops* dops = dst->ops;
    const ttm_map_iter_ops* sops = src->ops;
    // Both sides would map the same page table of the object, so the data is already in place.
    if (dops->maps_tt && sops->maps_tt)
        return;
    if (sops->maps_tt && (!bo->ttm || !ttm_tt_is_populated(bo->ttm))) {
        // An unfilled page table without the zero flag holds nothing worth keeping, so the
        // destination is left as it is. With the flag, or without a page table, the destination
        // must read as zeros.
        if (bo->ttm && !(bo->ttm->page_flags & TTM_TT_FLAG_ZERO_ALLOC))
            return;
        for (u32 i = 0; i < num_pages; i++) {
            drm_kernel_map d;
            dops->map_page(dst, &d, i);
            memset(d.vaddr, 0, PAGE_SIZE);
            if (dops->unmap_page)
                dops->unmap_page(dst, &d);
        }
        return;
    }
    for (u32 i = 0; i < num_pages; i++) {
        drm_kernel_map d, sm;
        dops->map_page(dst, &d, i);
        sops->map_page(src, &sm, i);
        drm_copy_from_write_combined(&d, &sm, PAGE_SIZE);
        // Unmapping runs in the reverse order of mapping, which keeps mappings that have to nest
        // properly nested.
        if (sops->unmap_page)
            sops->unmap_page(src, &sm);
        if (dops->unmap_page)
            dops->unmap_page(dst, &d);
    }
}

// Moves an object by CPU copy, synchronously. new_res becomes the object's resource only on
// success; on an error it is still the caller's.
int ttm_bo_copy_move(ttm_buffer* bo, ttm_op_ctx* ctx, ttm_res* new_res)
{
    ttm_dev* bdev = bo->bdev;
    ttm_res_manager* dst_man = ttm_manager_of(bdev, new_res->mem_type);
    ttm_res* src_res = bo->resource;
    ttm_res_manager* src_man = ttm_manager_of(bdev, src_res->mem_type);
    ttm_page_table* tt = bo->ttm;

    // Swapped contents must be back in memory before they can be the source, and a destination
    // that uses the page table needs pages to write to. Otherwise an empty table stays empty and
    // ttm_copy_pages clears or skips.
    if (tt && ((tt->page_flags & TTM_TT_FLAG_SWAPPED) || dst_man->use_tt)) {
        int ret = ttm_tt_fill_pages(bdev, tt, ctx);
        if (ret)
            return ret;
    }

    ttm_linear_io_iter dst_linear, src_linear;
    ttm_tt_iter dst_tt, src_tt;
    ttm_map_iter* dst_iter = ttm_linear_io_iter_setup(&dst_linear, bdev, new_res);
    bool dst_is_linear = !IS_ERR(dst_iter);
    if (!dst_is_linear) {
        if (PTR_ERR(dst_iter) == -EINVAL && dst_man->use_tt)
            dst_iter = ttm_tt_iter_setup(&dst_tt, tt);
        else
            return static_cast<int>(PTR_ERR(dst_iter));
    }
    ttm_map_iter* src_iter = ttm_linear_io_iter_setup(&src_linear, bdev, src_res);
    bool src_is_linear = !IS_ERR(src_iter);
    if (!src_is_linear) {
        if (PTR_ERR(src_iter) == -EINVAL && src_man->use_tt) {
            src_iter = ttm_tt_iter_setup(&src_tt, tt);
        } else {
            // The destination was set up first, so its mapping and reservation have to be undone
            // here.
            if (dst_is_linear)
                ttm_linear_io_iter_finish(&dst_linear, bdev, new_res);
            return static_cast<int>(PTR_ERR(src_iter));
        }
    }

    ttm_copy_pages(bo, new_res->num_pages, dst_iter, src_iter);
    // Must come before ttm_bo_finish_move, which releases src_res.
    if (src_is_linear)
        ttm_linear_io_iter_finish(&src_linear, bdev, src_res);
    // evict without pipeline selects the branch that waits for idle and frees the old memory at
    // once; no fence is needed because the copy is already done.
    int ret = ttm_bo_finish_move(bo, nullptr, true, false, new_res);
    if (dst_is_linear)
        ttm_linear_io_iter_finish(&dst_linear, bdev, new_res);
    return ret;
}

// Replaces the resource by one of three routes: a ghost holds the old memory, a pipelined eviction
// frees it early under a fence, or the call waits for idle. On failure the object keeps its old
// resource and new_res is not taken.
int ttm_bo_finish_move(ttm_buffer* bo, dma_fence_base* fence, bool evict, bool pipeline, ttm_res* new_res)
{
    ttm_dev* bdev = bo->bdev;
    ttm_res_manager* from = ttm_manager_of(bdev, bo->resource->mem_type);
    ttm_res_manager* to = ttm_manager_of(bdev, new_res->mem_type);

    if (fence)
        dma_resv_set_exclusive(bo->base.resv, fence);

    if (!evict) {
        dma_fence_drop(bo->moving);
        // The object holds its own reference to the fence, and user faults wait on it before
        // mapping the new memory.
        bo->moving = fence ? dma_fence_take(fence) : nullptr;
        ttm_buffer* ghost;
        int ret = ttm_bo_make_ghost(bo, &ghost);
        if (ret)
            return ret;
        if (fence)
            dma_resv_set_exclusive(&ghost->base.own_resv, fence);
        // The ghost takes the old memory; the page table stays with the
        // object when the new type uses it.
        if (to->use_tt)
            ghost->ttm = nullptr;
        else
            bo->ttm = nullptr;
        // The ghost still points at the old resource and now owns it; the null also meets the
        // condition in bo_assign_res.
        bo->resource = nullptr;
        // ttm_bo_make_ghost returns with this lock held, so it is released before the only
        // reference goes.
        ww_mutex_release(&ghost->base.own_resv.lock);
        ttm_bo_drop_ref(ghost);
    } else if (pipeline && !from->use_tt) {
        {
            // move is shared by all objects of this memory type, so comparing and replacing it
            // must be one step under the lock.
            irq_lock_guard move(&from->move_lock);
            bool later = !from->move;
            if (from->move && fence) {
                // Sequence numbers can only be compared within one fence context. In the same
                // context, a stored 7 stays when a fence numbered 5 arrives.
                if (WARN_ON(from->move->context != fence->context))
                    later = false;
                else
                    later = dma_fence_seqno_later(fence->seqno, from->move->seqno, fence->ops);
            }
            if (later && fence) {
                dma_fence_drop(from->move);
                from->move = dma_fence_take(fence);
            }
        }
        // The space is given back while the copy may still run; from->move records the fence that
        // has to signal before it is really free.
        ttm_res_release(bo, &bo->resource);
        dma_fence_drop(bo->moving);
        bo->moving = fence ? dma_fence_take(fence) : nullptr;
    } else {
        // Nothing tracks the old memory afterwards on this route, so work on it has to end before
        // it is released.
        int ret = ttm_bo_wait_idle(bo, false, false);
        if (ret)
            return ret;
        if (!to->use_tt)
            ttm_bo_drop_page_table(bo);
        ttm_res_release(bo, &bo->resource);
    }
    bo_assign_res(bo, new_res);
    return 0;
}

// A non-zero bus offset or address marks a resource as already reserved. No count is kept:
// repeated calls succeed, and a single ttm_io_release ends the reservation for all of them.
int ttm_io_reserve(ttm_dev* bdev, ttm_res* res)
{
    if (res->bus.offset || res->bus.addr)
        return 0;
    // Default for drivers without a reserve hook: the memory is treated as ordinary pages.
    res->bus.is_iomem = false;
    if (!bdev->funcs->reserve_io)
        return 0;
    return bdev->funcs->reserve_io(bdev, res);
}

void ttm_io_release(ttm_dev* bdev, ttm_res* res)
{
    if (!res || (!res->bus.offset && !res->bus.addr))
        return;
    if (bdev->funcs->release_io)
        bdev->funcs->release_io(bdev, res);
    // Zeroing both fields marks the resource as unreserved, so the next ttm_io_reserve asks the
    // driver again.
    res->bus.offset = 0;
    res->bus.addr = nullptr;
}

// Clones the object into a ghost that can outlive the move. It returns with the ghost's own
// reservation locked and one reference held by the caller, who must also settle which of the two
// keeps the shared resource and page table.
int ttm_bo_make_ghost(ttm_buffer* bo, ttm_buffer** out)
{
    auto* fbo = static_cast<ttm_ghost*>(kmalloc(sizeof(ttm_ghost), ALLOC_KERNEL));
    if (!fbo)
        return -ENOMEM;
    // A plain copy, so both objects point at the same resource and page table, and the fields
    // reset below would otherwise alias the original.
    fbo->base = *bo;
    // Keeps the original alive until ttm_ghost_destroy drops this reference.
    ttm_bo_take_ref(bo);
    fbo->bo = bo;
    {
        irq_lock_guard irq;
        ttm_glob.bo_count++;
    }

    ttm_buffer* ghost = &fbo->base;
    // Copied list heads would still link to the original's neighbours.
    list_init(&ghost->ddestroy);
    list_init(&ghost->lru);
    ghost->moving = nullptr;
    // User mappings stay with the original.
    ghost->base.vma_node = {};
    kref_init(&ghost->refs);
    ghost->destroy = ttm_ghost_destroy;
    ghost->pin_count = 0;
    // Objects of sg type go on using the reservation they already share.
    if (bo->type != ttm_bo_type_sg)
        ghost->base.resv = &ghost->base.own_resv;
    dma_resv_setup(&ghost->base.own_resv);
    ghost->base.dev = nullptr;
    // Cannot be contended, as nobody else has seen this lock yet; it is taken before the LRU makes
    // the ghost visible.
    WARN_ON(!ww_mutex_try_acquire(&ghost->base.own_resv.lock));

    spin_lock(&bo->bdev->lru_lock);
    ttm_bo_move_to_lru_end(ghost, ghost->resource, nullptr);
    spin_unlock(&bo->bdev->lru_lock);
    *out = ghost;
    return 0;
}

// Runs when the ghost's last reference is gone. The pointer to the original is read before the
// allocation that holds it is freed.
void ttm_ghost_destroy(ttm_buffer* bo)
{
    ttm_ghost* fbo = container_of(bo, &ttm_ghost::base);
    dma_resv_teardown(&bo->base.own_resv);
    ttm_bo_drop_ref(fbo->bo);
    kfree(fbo);
}

// Leaves the object on a system resource without its old contents. That resource is obtained
// first, so an early failure changes nothing.
int ttm_bo_drop_backing(ttm_buffer* bo)
{
    ttm_res* sys_res;
    int ret = ttm_res_obtain(bo, &ttm_util_sys_place, &sys_res);
    if (ret)
        return ret;

    // Only asks whether the object is idle, without waiting; if so, the memory can be released
    // directly and no ghost is needed.
    if (!ttm_bo_wait_idle(bo, false, true)) {
        if (!bo->ttm) {
            ret = ttm_bo_make_page_table(bo, true);
            if (ret)
                goto err_free_sys;
        } else {
            // Swapped-out contents go as well as the pages.
            ttm_tt_drop_all(bo->bdev, bo->ttm);
            // The next fill hands out cleared pages.
            if (bo->type == ttm_bo_type_device)
                bo->ttm->page_flags |= TTM_TT_FLAG_ZERO_ALLOC;
        }
        ttm_res_release(bo, &bo->resource);
        bo_assign_res(bo, sys_res);
        return 0;
    }

    {
        // Busy: a ghost keeps the memory and the page table until idle.
        ttm_page_table* old_tt = bo->ttm;
        // ttm_bo_make_page_table stores its result in bo->ttm, so the old table is set aside and
        // put back before the ghost copies the object.
        bo->ttm = nullptr;
        ret = ttm_bo_make_page_table(bo, true);
        ttm_page_table* fresh = bo->ttm;
        bo->ttm = old_tt;
        if (ret)
            goto err_free_sys;

        ttm_buffer* ghost;
        ret = ttm_bo_make_ghost(bo, &ghost);
        if (ret) {
            // The new table is not attached to the object at this point, so it has to be freed by
            // hand.
            bo->bdev->funcs->free_page_table(bo->bdev, fresh);
            goto err_free_sys;
        }
        // The ghost must wait for the same work as the object. If the fences can't be copied,
        // waiting here leaves it nothing to wait for.
        if (dma_resv_copy_all(&ghost->base.own_resv, bo->base.resv))
            (void)ttm_bo_wait_idle(bo, false, false);
        ww_mutex_release(&ghost->base.own_resv.lock);
        ttm_bo_drop_ref(ghost);

        // The ghost keeps the old table, and the object carries on with the empty one.
        bo->ttm = fresh;
        bo->resource = nullptr;  // the ghost's now
        bo_assign_res(bo, sys_res);
        return 0;
    }

err_free_sys:
    ttm_res_release(bo, &sys_res);
    return ret;
}

}  // namespace vmod
