// Page tables: set-up, filling under the global page limits, release, swap
// to a memory-backed file and back, and the page-table iterator.
#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/cpu.h>
#include <vantu/cpuinfo.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/shmem_fs.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Keeps the arrays of page pointers and DMA addresses behind a buffer, and moves the buffer's
// contents between memory and a swap file. Set-up allocates only the arrays; ttm_tt_fill_pages
// later gets the pages, first counting them in ttm_pages and asking for swap-outs while a total is
// over its limit. A table that was swapped out keeps its arrays, holds its contents in
// swap_storage and is read back by the next fill. At the end ttm_tt_drop_all lets go of the pages
// and the file, and then ttm_tt_teardown frees the arrays.
ttm_tt_accounting ttm_pages;  // changed with interrupts off

// Swap-out under the global limit may sleep and do I/O.
constexpr alloc_flags ttm_tt_swap_flags = ALLOC_KERNEL;

// A DMA32 page counts in both totals. Adding and taking away must use the same device and
// num_pages, or the totals drift.
void tt_count(ttm_dev* bdev, s32 delta)
{
    irq_lock_guard irq;
    ttm_pages.pages_in_use += delta;
    if (bdev->pool.use_dma32)
        ttm_pages.dma32_pages_in_use += delta;
}

void tt_init_fields(ttm_page_table* tt, ttm_buffer* bo, u32 page_flags, u32 caching)
{
    tt->num_pages = ttm_bo_num_pages(bo);
    tt->caching = caching;
    tt->page_flags = page_flags;
    tt->dma_address = nullptr;
    tt->swap_storage = nullptr;
    tt->sg = bo->sg;
}

int tt_alloc_failed()
{
    zuv_printk(KERN_ERR "[TTM] Failed allocating page table\n");
    return -ENOMEM;
}

}  // namespace

int ttm_tt_setup(ttm_page_table* tt, ttm_buffer* bo, u32 page_flags, u32 caching)
{
    tt_init_fields(tt, bo, page_flags, caching);
    // Zeroed, so an entry without a page reads as null, which the swap code tests for.
    tt->pages = static_cast<page**>(kmalloc_or_vmalloc(tt->num_pages * sizeof(page*), ALLOC_KERNEL | ALLOC_ZERO));
    if (!tt->pages)
        return tt_alloc_failed();
    return 0;
}

int ttm_tt_setup_sg(ttm_page_table* tt, ttm_buffer* bo, u32 page_flags, u32 caching)
{
    tt_init_fields(tt, bo, page_flags, caching);
    tt->pages = nullptr;
    // An external table gets addresses only and no page array, so the per-page loops of fill and
    // release must skip it.
    if (page_flags & TTM_TT_FLAG_EXTERNAL) {
        tt->dma_address = static_cast<u32*>(kmalloc_or_vmalloc(tt->num_pages * sizeof(u32), ALLOC_KERNEL | ALLOC_ZERO));
        if (!tt->dma_address)
            return tt_alloc_failed();
        return 0;
    }
    // One block: the page array, then the DMA addresses.
    usize bytes = static_cast<usize>(tt->num_pages) * (sizeof(page*) + sizeof(u32));
    tt->pages = static_cast<page**>(kmalloc_or_vmalloc(bytes, ALLOC_KERNEL | ALLOC_ZERO));
    if (!tt->pages)
        return tt_alloc_failed();
    // The addresses start right after the last pointer: with 100 pages and 4-byte pointers, 400
    // bytes into a block of 800.
    tt->dma_address = reinterpret_cast<u32*>(tt->pages + tt->num_pages);
    return 0;
}

void ttm_tt_teardown(ttm_page_table* tt)
{
    // With a page array present, dma_address is null or points inside the same block. It is a
    // block of its own only when pages is null.
    if (tt->pages)
        kfree_or_vfree(tt->pages);
    else
        kfree_or_vfree(tt->dma_address);
    tt->pages = nullptr;
    tt->dma_address = nullptr;
}

int ttm_tt_fill_pages(ttm_dev* bdev, ttm_page_table* tt, ttm_op_ctx* ctx)
{
    if (!tt)
        return -EINVAL;
    if (ttm_tt_is_populated(tt))
        return 0;

    bool external = tt->page_flags & TTM_TT_FLAG_EXTERNAL;
    // Counted before the check below, so the limit test includes this table: with a limit of 1000
    // and 990 in use, a table of 20 makes 1010 and the loop runs. A total equal to the limit
    // passes.
    if (!external)
        tt_count(bdev, static_cast<s32>(tt->num_pages));

    int ret = 0;
    while (ttm_pages.pages_in_use > ttm_pages.pages_limit ||
           ttm_pages.dma32_pages_in_use > ttm_pages.dma32_pages_limit) {
        ret = ttm_swap_one_global(ctx, ttm_tt_swap_flags);
        if (ret == 0)
            break;  // nothing left to swap: go over the limit
        if (ret < 0)
            goto error;
    }

    ret = bdev->funcs->fill_page_table ? bdev->funcs->fill_page_table(bdev, tt, ctx)
                                       : ttm_pool_fill(&bdev->pool, tt, ctx);
    if (ret)
        goto error;

    if (!external)
        for (u32 i = 0; i < tt->num_pages; i++)
            tt->pages[i]->mapping = bdev->dev_mapping;
    // Set before the swap-in, because ttm_tt_release_pages returns at once without this flag and a
    // failed swap-in would then keep the pages.
    tt->page_flags |= TTM_TT_FLAG_PRIV_POPULATED;

    if (tt->page_flags & TTM_TT_FLAG_SWAPPED) {
        ret = ttm_tt_from_swap(tt);
        if (ret) {
            // This also takes the pages off the totals, so the error label, which would take them
            // off again, is passed by. The swap file and its flag stay, and a later fill can try
            // again.
            ttm_tt_release_pages(bdev, tt);
            return ret;
        }
    }
    return 0;

error:
    if (!external)
        tt_count(bdev, -static_cast<s32>(tt->num_pages));
    return ret;
}

void ttm_tt_release_pages(ttm_dev* bdev, ttm_page_table* tt)
{
    if (!ttm_tt_is_populated(tt))
        return;
    bool external = tt->page_flags & TTM_TT_FLAG_EXTERNAL;
    if (!external) {
        for (u32 i = 0; i < tt->num_pages; i++) {
            tt->pages[i]->mapping = nullptr;
            tt->pages[i]->index = 0;
        }
    }
    if (bdev->funcs->empty_page_table)
        bdev->funcs->empty_page_table(bdev, tt);
    else
        ttm_pool_give_back(&bdev->pool, tt);
    if (!external)
        tt_count(bdev, -static_cast<s32>(tt->num_pages));
    tt->page_flags &= ~TTM_TT_FLAG_PRIV_POPULATED;
}

void ttm_tt_drop_all(ttm_dev* bdev, ttm_page_table* tt)
{
    // Does nothing for a swapped-out table, whose pages are already gone; only the file is then
    // left to put.
    ttm_tt_release_pages(bdev, tt);
    if (tt->swap_storage)
        zuv_file_put(tt->swap_storage);
    tt->swap_storage = nullptr;
    // No swap file, nothing to swap in.
    tt->page_flags &= ~TTM_TT_FLAG_SWAPPED;
}

int ttm_tt_to_swap(ttm_dev* bdev, ttm_page_table* tt, alloc_flags flags)
{
    // Widened before the multiplication: with 4096-byte pages, 1048576 pages make 4 GiB, which 32
    // bits can't hold.
    zuv_file* swap = zuv_shmem_file_create("ttm swap", static_cast<s64>(tt->num_pages) * PAGE_SIZE, 0);
    if (IS_ERR(swap)) {
        zuv_printk(KERN_ERR "[TTM] Failed allocating swap storage\n");
        return static_cast<int>(PTR_ERR(swap));
    }
    zuv_page_mapping* mapping = swap->mapping;
    alloc_flags gfp = mapping->flags & flags;

    for (u32 i = 0; i < tt->num_pages; i++) {
        page* from = tt->pages[i];
        // The file has a hole here, which reads back as zeros.
        if (!from)
            continue;
        page* to = zuv_shmem_read_page(mapping, i, gfp);
        if (IS_ERR(to)) {
            // The table still has its pages and stays populated, so dropping the file undoes
            // everything.
            zuv_file_put(swap);
            return static_cast<int>(PTR_ERR(to));
        }
        void* src = kmap_local(from);
        void* dst = kmap_local(to);
        memcpy(dst, src, PAGE_SIZE);
        kunmap_local_addr(dst);
        kunmap_local_addr(src);
        // Without the dirty mark, memory reclaim could drop the copy instead of saving it.
        page_mark_dirty(to);
        page_mark_accessed(to);
        pages_put_order(to, 0);
    }

    ttm_tt_release_pages(bdev, tt);
    tt->swap_storage = swap;
    tt->page_flags |= TTM_TT_FLAG_SWAPPED;
    return static_cast<int>(tt->num_pages);
}

// Needs a swap file and a page in each slot. An error return leaves the file, the flag and the
// pages in place for the caller to deal with.
int ttm_tt_from_swap(ttm_page_table* tt)
{
    BUG_ON(!tt->swap_storage);
    zuv_page_mapping* mapping = tt->swap_storage->mapping;
    for (u32 i = 0; i < tt->num_pages; i++) {
        page* from = zuv_shmem_read_page(mapping, i, mapping->flags);
        if (IS_ERR(from))
            return static_cast<int>(PTR_ERR(from));
        page* to = tt->pages[i];
        if (!to) {
            pages_put_order(from, 0);
            return -ENOMEM;
        }
        void* src = kmap_local(from);
        void* dst = kmap_local(to);
        memcpy(dst, src, PAGE_SIZE);
        kunmap_local_addr(dst);
        kunmap_local_addr(src);
        pages_put_order(from, 0);
    }
    zuv_file_put(tt->swap_storage);
    tt->swap_storage = nullptr;
    tt->page_flags &= ~TTM_TT_FLAG_SWAPPED;
    return 0;
}

void ttm_tt_set_limits(u32 num_pages, u32 num_dma32_pages)
{
    // Zero means not set yet, so the first nonzero value stays and later calls don't change it.
    // The two limits are independent.
    if (!ttm_pages.pages_limit)
        ttm_pages.pages_limit = num_pages;
    if (!ttm_pages.dma32_pages_limit)
        ttm_pages.dma32_pages_limit = num_dma32_pages;
}

ttm_tt_accounting ttm_tt_accounting_now()
{
    irq_lock_guard irq;
    return ttm_pages;
}

// The old cache bits are cleared before new ones go in, or the two modes would mix. Whatever is
// neither cached nor write-combined counts as uncached.
u32 ttm_prot_for_caching(u32 caching, u32 prot)
{
    if (caching == ttm_cached)
        return prot;
    if (caching == ttm_write_combined)
        return (prot & ~PROT_CACHE_MASK) | PROT_WRITE_COMBINE;
    // Processors before the 486 have no cache-disable bit.
    if (zuv_cpu_info.family >= 4)
        return (prot & ~PROT_CACHE_MASK) | PROT_UNCACHED;
    return prot;
}

// ---------------------------------------------------------------------------
// The page-table iterator.

namespace {

void tt_iter_map(ttm_map_iter* iter, drm_kernel_map* map, u32 index)
{
    // The table must be filled and index below num_pages. The mapping is undone by tt_iter_unmap.
    auto* it = container_of(iter, &ttm_tt_iter::base);
    map->vaddr = kmap_local_with_prot(it->tt->pages[index], it->prot);
    map->is_iomem = false;
}

void tt_iter_unmap(ttm_map_iter*, drm_kernel_map* map) { kunmap_local_addr(map->vaddr); }

const ttm_map_iter_ops ttm_tt_iter_ops = {tt_iter_map, tt_iter_unmap, true};

// The protection a kernel mapping starts from: present and writable.
constexpr u32 ttm_kernel_prot = host_pg_kernel_rw;

}  // namespace

ttm_map_iter* ttm_tt_iter_setup(ttm_tt_iter* iter, ttm_page_table* tt)
{
    iter->base.ops = &ttm_tt_iter_ops;
    iter->tt = tt;
    // A null table gets the plain kernel protection; tt_iter_map follows iter->tt, so it must be
    // set before the first map.
    iter->prot = tt ? ttm_prot_for_caching(tt->caching, ttm_kernel_prot) : ttm_kernel_prot;
    return &iter->base;
}

}  // namespace vmod
