// User mappings of buffer objects on the clients of host programs, and
// the mapping of TTM buffers by their mmap offset.
#include <vyra515/zuv_client.h>

#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <drm/drm_vma_manager.h>
#include <drm/ttm/ttm_bo.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/refcount.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/ww_mutex.h>

namespace vmod {

namespace {

// Gives host programs user-space views of graphics buffers and takes them down again.
// zuv_user_map_bo finds a TTM buffer by its mmap offset, maps its pages into fresh user memory and
// pins it, while zuv_user_map_add records a mapping its caller already made. Both link a record to
// the client's list under zuv_client_list_lock, and that record owns one object reference.
// zuv_user_map_release undoes either kind and drops the reference.
constexpr u32 user_map_page_bytes = 4096;
// Checked before the size is rounded up to pages, so that the rounding cannot overflow.
constexpr u64 user_map_max_bytes = u64{1} << 30;

// Page bits of a user page by the caching of what backs it.
constexpr u32 user_map_bits_cached = host_pg_user_rw;
constexpr u32 user_map_bits_wc = host_pg_user_rw | host_pg_write_through;
constexpr u32 user_map_bits_uc = host_pg_user_rw | host_pg_write_through | host_pg_cache_disable;

// A caching value not named here gets uncached bits, the strictest choice.
u32 user_map_bits_for(u32 caching)
{
    switch (caching) {
    case ttm_write_combined:
        return user_map_bits_wc;
    case ttm_cached:
        return user_map_bits_cached;
    default:
        return user_map_bits_uc;
    }
}

// Call with the buffer's reservation lock held, after any change to pin_count.
void user_map_bo_lru_end(ttm_buffer* bo)
{
    spin_lock(&bo->bdev->lru_lock);
    ttm_bo_move_to_lru_end(bo, bo->resource, nullptr);
    spin_unlock(&bo->bdev->lru_lock);
}

// The TTM buffer whose own offset node this is, with a reference, or null.
// Only TTM marks its nodes; every other node (the driver's per-type
// offsets among them) is refused before anything reads it as an object.
ttm_buffer* user_map_node_buffer(drm_mmap_offset_manager* mgr, drm_mmap_offset_node* node)
{
    if (!node->owner)
        return nullptr;
    // Pure pointer arithmetic: nothing is read through gem until the owner comparison shows that
    // the node really is embedded in one.
    drm_gem_obj* gem = container_of(node, &drm_gem_obj::vma_node);
    if (node->owner != static_cast<void*>(gem))
        return nullptr;
    ttm_buffer* bo = container_of(gem, &ttm_buffer::base);
    if (!bo->bdev || bo->bdev->vma_manager != mgr)
        return nullptr;
    // Fails for an object whose last reference is already gone, so a buffer being destroyed is not
    // revived.
    if (!refcount_acquire_unless_zero(&gem->refcount))
        return nullptr;
    return bo;
}

// Unpins a buffer that a mapping pinned.
void user_map_bo_unpin(drm_gem_obj* obj)
{
    ttm_buffer* bo = container_of(obj, &ttm_buffer::base);
    // The pin count changes only under the reservation lock; if that cannot be had, the pin is
    // left in place.
    if (ww_mutex_acquire(&bo->base.resv->lock, nullptr)) {
        drm_error_print("zuv: BO %p stays pinned\n", static_cast<void*>(obj));
        return;
    }
    WARN_ON_ONCE(!bo->resource || !bo->pin_count);
    if (bo->pin_count)
        bo->pin_count--;
    user_map_bo_lru_end(bo);
    ww_mutex_release(&bo->base.resv->lock);
}

}  // namespace

// Takes no reference of its own: on success the caller's passes to the record, and on failure the
// caller still owns both the object and the user range.
int zuv_user_map_add(drm_file_priv* file, drm_gem_obj* obj, u32 user_addr, u32 size,
                     void (*release)(drm_gem_obj*, void*), void* data)
{
    auto* map = static_cast<zuv_user_map*>(kzalloc(sizeof(zuv_user_map), ALLOC_KERNEL));
    if (!map)
        return -ENOMEM;
    map->obj = obj;
    map->user_addr = user_addr;
    map->size = size;
    map->release = release;
    map->data = data;
    {
        mutex_guard lock(&zuv_client_list_lock);
        // Lookup and linking share one hold of the lock, so the client cannot leave the list in
        // between.
        zuv_drm_client* client = zuv_client_of_file_locked(file);
        if (client) {
            list_add(&map->link, &client->maps);
            return 0;
        }
    }
    kfree(map);
    return -ENOENT;
}

// The record must already be off the client's list, as it is freed here without being unlinked.
// User pages go first, so the program loses access before the buffer is unpinned and may move. A
// null release marks a mapping from zuv_user_map_bo, which holds a pin.
void zuv_user_map_release(zuv_user_map* map, bool unmap)
{
    if (unmap)
        (void)UserFree(host_ptr(map->user_addr));
    if (map->release)
        map->release(map->obj, map->data);
    else
        user_map_bo_unpin(map->obj);
    drm_gem_object_unref(map->obj);
    kfree(map);
}

int zuv_user_map_bo(drm_mmap_offset_manager* mgr, zuv_drm_client* client, zuv_bo_map_record* rec)
{
    if (rec->offset & (user_map_page_bytes - 1) || rec->size > user_map_max_bytes)
        return -EINVAL;
    u64 first_page = rec->offset / user_map_page_bytes;
    // The lookup takes a 32-bit page number; without this test offset 2^44 would be cut to page 0.
    if (first_page > 0xffffffffu)
        return -EINVAL;

    ttm_buffer* bo = nullptr;
    bool allowed = false;
    u32 node_pages = 0;
    {
        irq_lock_guard lookup(nullptr);
        drm_mmap_offset_node* node = drm_vma_offset_find_locked(mgr, static_cast<u32>(first_page), 1);
        // An offset inside a buffer is refused, because the mapping loop numbers pages from the
        // buffer's start.
        if (node && drm_vma_node_start(node) == first_page) {
            bo = user_map_node_buffer(mgr, node);
            if (bo) {
                // Copied out while the guard is held; the node is not touched afterwards, and the
                // reference keeps the buffer alive.
                allowed = drm_vma_node_allows_file(node, client->file);
                node_pages = static_cast<u32>(node->range.size);
            }
        }
    }
    if (!bo)
        return -EINVAL;
    if (!allowed) {
        drm_gem_object_unref(&bo->base);
        return -EACCES;
    }

    // Size 0 asks for the whole buffer; 5000 bytes round up to 2 pages.
    u32 pages = rec->size ? static_cast<u32>((rec->size + user_map_page_bytes - 1) / user_map_page_bytes) : node_pages;
    if (!pages || pages > node_pages) {
        drm_gem_object_unref(&bo->base);
        return -EINVAL;
    }

    int ret = -ENOMEM;
    void* range = nullptr;
    bool locked = false;
    auto* map = static_cast<zuv_user_map*>(kzalloc(sizeof(zuv_user_map), ALLOC_KERNEL));
    if (!map)
        goto fail;
    range = UserAlloc(pages * user_map_page_bytes);
    if (!range)
        goto fail;

    ret = ww_mutex_acquire_intr(&bo->base.resv->lock, nullptr);
    if (ret)
        goto fail;
    locked = true;
    // Pending work must finish first so that the resource is settled; the reserve call then fills
    // in the bus fields read below.
    ret = ttm_bo_wait_idle(bo, true, false);
    if (!ret)
        ret = ttm_io_reserve(bo->bdev, bo->resource);
    if (ret)
        goto fail;
    {
        ttm_res* res = bo->resource;
        u32 caching;
        if (res->bus.is_iomem) {
            caching = res->bus.caching;
        } else {
            // The loop below indexes the page array up to this count.
            if (!bo->ttm || !bo->ttm->pages || pages > bo->ttm->num_pages) {
                ret = -EINVAL;
                goto fail;
            }
            ttm_op_ctx ctx = {};
            ret = ttm_tt_fill_pages(bo->bdev, bo->ttm, &ctx);
            if (ret)
                goto fail;
            caching = bo->ttm->caching;
        }
        u32 bits = user_map_bits_for(caching);
        for (u32 i = 0; i < pages; i++) {
            u32 phys;
            // Without a driver hook the memory is contiguous: bus offset 0xe0000000 and page 3
            // give 0xe0003000.
            if (res->bus.is_iomem)
                phys = (bo->bdev->funcs->io_page_frame ? bo->bdev->funcs->io_page_frame(bo, i)
                                                       : res->bus.offset / user_map_page_bytes + i) *
                       user_map_page_bytes;
            else
                phys = static_cast<u32>(zuv_page_to_phys(bo->ttm->pages[i]));
            MapPage(static_cast<u8*>(range) + i * user_map_page_bytes, phys, bits);
        }
    }
    // Pinned before the lock is dropped, since the program now holds fixed physical addresses and
    // the buffer must not move.
    bo->pin_count++;
    user_map_bo_lru_end(bo);
    ww_mutex_release(&bo->base.resv->lock);

    map->obj = &bo->base;
    map->user_addr = static_cast<u32>(host_addr(range));
    map->size = pages * user_map_page_bytes;
    {
        mutex_guard lock(&zuv_client_list_lock);
        list_add(&map->link, &client->maps);
    }
    rec->user_addr = map->user_addr;
    return 0;

// No step after the pin can fail, so there is no pin to undo here. Freeing the range also discards
// pages already mapped into it.
fail:
    if (locked) {
        user_map_bo_lru_end(bo);
        ww_mutex_release(&bo->base.resv->lock);
    }
    if (range)
        (void)UserFree(range);
    kfree(map);
    drm_gem_object_unref(&bo->base);
    return ret;
}

}  // namespace vmod
