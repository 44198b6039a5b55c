// Operations on the pages and fences of GEM objects: the page array of a
// memory-backed object, the reservations of an object set locked under one
// acquire context, and fences collected per context in an xarray.
#include "drivers/gpu/drm/drm_gem_internal.h"

#include <drm/drm_gem.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/shmem_fs.h>
#include <vantu/slab.h>
#include <vantu/ww_mutex.h>
#include <vantu/xarray.h>

namespace vmod {

namespace {

constexpr alloc_flags gem_pages_dma32 = 0x4;
constexpr u32 gem_dma32_last_pfn = 0xfffff;

constexpr int line_pages_without_file = 541;
constexpr int line_get_size_not_page_multiple = 551;
constexpr int line_page_above_dma32 = 573;
constexpr int line_put_size_not_page_multiple = 614;

// Drops the first count pages of the array in batches, yielding after each.
void gem_pages_release(page** pages, u32 count)
{
    page_vector batch = {};
    for (u32 i = 0; i < count; i++) {
        if (!pages[i])
            continue;
        batch.pages[batch.count++] = pages[i];
        if (batch.count == PAGE_VECTOR_SIZE) {
            page_vector_release(&batch);
            batch = {};
            zuv_yield();
        }
    }
    if (batch.count)
        page_vector_release(&batch);
}

// dst's later fence of one context stays; the other reference goes.
void gem_fence_keep_later(xa_tree* fences, u32 index, dma_fence_base* stored, dma_fence_base* fence)
{
    if (!dma_fence_seqno_later(fence->seqno, stored->seqno, fence->ops)) {
        dma_fence_drop(fence);
        return;
    }
    {
        xa_lock(fences);
        (void)xa_store_held(fences, index, fence, ALLOC_KERNEL);
        xa_unlock(fences);
    }
    dma_fence_drop(stored);
}

}  // namespace

page** drm_gem_pages_get_all(drm_gem_obj* obj)
{
    if (!obj->filp) {
        drm_gem_warn(line_pages_without_file);
        return static_cast<page**>(ERR_PTR(-EINVAL));
    }
    if (obj->size & (PAGE_SIZE - 1))
        drm_gem_warn(line_get_size_not_page_multiple);
    const u32 count = obj->size >> PAGE_SHIFT;
    auto** pages = static_cast<page**>(kzalloc(static_cast<usize>(count) * sizeof(page*), ALLOC_KERNEL));
    if (!pages)
        return static_cast<page**>(ERR_PTR(-ENOMEM));
    // Nothing in this runtime evicts a memory-backed file's pages, so there
    // is no unevictable mark to set.
    zuv_page_mapping* mapping = obj->filp->mapping;
    for (u32 i = 0; i < count; i++) {
        page* pg = zuv_shmem_read_page(mapping, i, mapping->flags);
        if (IS_ERR_OR_NULL(pg)) {
            int ret = pg ? static_cast<int>(PTR_ERR(pg)) : -ENOMEM;
            gem_pages_release(pages, i);
            kfree(pages);
            return static_cast<page**>(ERR_PTR(ret));
        }
        pages[i] = pg;
        if ((mapping->flags & gem_pages_dma32) && zuv_page_to_pfn(pg) > gem_dma32_last_pfn)
            zuv_bug(drm_gem_warn_label, line_page_above_dma32);
    }
    return pages;
}

void drm_gem_pages_put_all(drm_gem_obj* obj, page** pages, bool, bool)
{
    if (obj->size & (PAGE_SIZE - 1))
        drm_gem_warn(line_put_size_not_page_multiple);
    // Dirty and accessed marks mean nothing to this runtime's pages.
    gem_pages_release(pages, obj->size >> PAGE_SHIFT);
    kfree(pages);
}

int drm_gem_resv_lock_many(drm_gem_obj** objs, u32 count, ww_acquire_ctx* ctx)
{
    ww_acquire_start(ctx, &reservation_ww_class);
    u32 contended = count;  // none
    for (;;) {
        int ret = 0;
        u32 i = 0;
        for (; i < count; i++) {
            if (i == contended)
                continue;
            ret = ww_mutex_acquire_intr(&objs[i]->resv->lock, ctx);
            if (ret)
                break;
        }
        if (!ret)
            return 0;
        // The contended one below i is held as well: it was locked first.
        for (u32 j = 0; j < i; j++)
            ww_mutex_release(&objs[j]->resv->lock);
        if (contended < count && contended >= i)
            ww_mutex_release(&objs[contended]->resv->lock);
        if (ret != -EDEADLK) {
            ww_acquire_finish(ctx);
            return ret;
        }
        // Back off: the lock that lost goes first next time.
        contended = i;
        ret = ww_mutex_acquire_intr(&objs[contended]->resv->lock, ctx);
        if (ret) {
            ww_acquire_finish(ctx);
            return ret;
        }
    }
}

void drm_gem_resv_unlock_many(drm_gem_obj** objs, u32 count, ww_acquire_ctx* ctx)
{
    for (u32 i = 0; i < count; i++)
        ww_mutex_release(&objs[i]->resv->lock);
    ww_acquire_finish(ctx);
}

int drm_gem_fence_xa_merge(xa_tree* fences, dma_fence_base* fence)
{
    if (!fence)
        return 0;
    u32 index = 0;
    for (void* entry = xa_find_from(fences, &index, ~0u, XA_PRESENT); entry;
         entry = xa_find_next(fences, &index, ~0u, XA_PRESENT)) {
        auto* stored = static_cast<dma_fence_base*>(entry);
        if (stored->context == fence->context) {
            gem_fence_keep_later(fences, index, stored, fence);
            return 0;
        }
    }
    u32 id;
    int ret;
    {
        xa_lock(fences);
        ret = xa_alloc_id_held(fences, &id, fence, ~0u, 0, ALLOC_KERNEL);
        xa_unlock(fences);
    }
    if (ret)
        dma_fence_drop(fence);
    return ret;
}

int drm_gem_fence_xa_merge_implicit(xa_tree* fences, drm_gem_obj* obj, bool write)
{
    if (!write) {
        dma_fence_base* exclusive;
        {
            rcu_read_guard rcu;
            exclusive = dma_fence_take_rcu_safe(&obj->resv->exclusive);
        }
        return drm_gem_fence_xa_merge(fences, exclusive);
    }
    dma_fence_base** shared = nullptr;
    u32 count = 0;
    int ret = dma_resv_snapshot_fences(obj->resv, nullptr, &count, &shared);
    if (ret)
        return ret;
    u32 i = 0;
    for (; i < count && !ret; i++)
        ret = drm_gem_fence_xa_merge(fences, shared[i]);
    for (; i < count; i++)
        dma_fence_drop(shared[i]);
    kfree(shared);
    return ret;
}

}  // namespace vmod
