// The buddy resource manager of TTM memory types.
#include "drivers/gpu/drm/vyra/vyra_ttm_buddy_manager.h"

#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

const ttm_res_manager_funcs ttm_buddy_manager_funcs = {vyra_ttm_buddy_alloc, vyra_ttm_buddy_free, nullptr};

ttm_buddy_manager* to_buddy_manager(ttm_res_manager* man)
{
    return container_of(man, &ttm_buddy_manager::manager);
}

u32 ttm_buddy_log2(u64 v) { return 63u - static_cast<u32>(__builtin_clzll(v)); }

// Taking v - 1 leaves exact powers alone: 4 gives log2(3) + 1 = 2, so 4, while 5 gives log2(4) + 1
// = 3, so 8.
u64 ttm_buddy_roundup_pow2(u64 v) { return v <= 1 ? 1 : 1ull << (ttm_buddy_log2(v - 1) + 1); }

// The order for a block of bytes, none below the chunk.
u32 ttm_buddy_order_of(const buddy_mm* mm, u64 bytes)
{
    // bytes must not be zero, as clzll is undefined there. With 4 KB chunks, 64 KB gives 16 - 12 =
    // order 4 and anything up to 4 KB gives 0.
    u32 shift = ttm_buddy_log2(bytes);
    u32 chunk_shift = ttm_buddy_log2(mm->chunk_size);
    return shift > chunk_shift ? shift - chunk_shift : 0;
}

// Blocks for chunks chunks, largest first, none below min_order: 0, or
// -ENOSPC with everything taken so far given back.
int ttm_buddy_take_blocks(ttm_buddy_manager* bman, ttm_buddy_resource* res, u64 chunks, u32 min_order)
{
    buddy_mm* mm = &bman->mm;
    mutex_guard held(&bman->lock);
    // Each pass takes the largest power of two that fits in what is left. 13 chunks with min_order
    // 0 become blocks of 8, 4 and 1; with min_order 2 the last chunk also takes a block of 4, so
    // 16 are used.
    while (chunks) {
        u32 order = ttm_buddy_log2(chunks);
        if (order < min_order)
            order = min_order;
        vyra_buddy_block* block;
        // A failed order is retried one lower until min_order; the next pass starts again from the
        // size of the remainder.
        for (;;) {
            block = vyra_buddy_alloc(mm, order);
            if (!IS_ERR(block) || order <= min_order)
                break;
            order--;
        }
        if (IS_ERR(block)) {
            vyra_buddy_free_list(mm, &res->blocks);
            return -ENOSPC;
        }
        list_add_tail(&block->link, &res->blocks);
        u64 taken = 1ull << order;
        // The last block may exceed the remainder, so the subtraction is capped to keep the
        // unsigned count from wrapping.
        chunks -= taken < chunks ? taken : chunks;
    }
    return 0;
}

}  // namespace

int vyra_ttm_buddy_alloc(ttm_res_manager* man, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** out)
{
    ttm_buddy_manager* bman = to_buddy_manager(man);
    buddy_mm* mm = &bman->mm;
    auto* res = static_cast<ttm_buddy_resource*>(kzalloc(sizeof(ttm_buddy_resource), ALLOC_KERNEL));
    if (!res)
        return -ENOMEM;
    ttm_resource_setup(bo, place, &res->base);
    list_init(&res->blocks);
    res->mm = mm;

    u64 size = u64(res->base.num_pages) << PAGE_SHIFT;
    u64 min_page_size = bo->page_alignment ? u64(bo->page_alignment) << PAGE_SHIFT : bman->default_page_size;
    u32 min_order = ttm_buddy_order_of(mm, min_page_size);
    if (place->flags & TTM_PL_FLAG_CONTIGUOUS) {
        // Rounding the size up and using its order as the minimum leaves one block as the only
        // possible outcome: 3 pages ask for a single block of 4. num_pages keeps the size that was
        // asked for.
        size = ttm_buddy_roundup_pow2(size);
        min_order = ttm_buddy_order_of(mm, size);
    }
    int err = -E2BIG;
    // The rounded size is compared, so a contiguous request can get -E2BIG although its own size
    // would fit.
    if (size <= mm->size)
        err = ttm_buddy_take_blocks(bman, res, size >> ttm_buddy_log2(mm->chunk_size), min_order);
    if (err) {
        ttm_resource_teardown(man, &res->base);
        kfree(res);
        return err;
    }
    vyra_buddy_block* first = list_first_entry(&res->blocks, &vyra_buddy_block::link);
    // Only the first block's page offset fits here; users of a resource with several blocks must
    // walk the blocks list.
    res->base.start = static_cast<u32>(vyra_buddy_block_offset(first) >> PAGE_SHIFT);
    *out = &res->base;
    return 0;
}

void vyra_ttm_buddy_free(ttm_res_manager* man, ttm_res* base)
{
    ttm_buddy_manager* bman = to_buddy_manager(man);
    ttm_buddy_resource* res = to_ttm_buddy_resource(base);
    {
        // The lock covers the allocator alone and is released before the TTM teardown.
        mutex_guard held(&bman->lock);
        vyra_buddy_free_list(&bman->mm, &res->blocks);
    }
    ttm_resource_teardown(man, base);
    kfree(res);
}

int vyra_ttm_buddy_manager_init(ttm_dev* bdev, u32 type, bool use_page_arrays, u64 size, u64 default_page_size,
                                u64 chunk_size)
{
    auto* bman = static_cast<ttm_buddy_manager*>(kzalloc(sizeof(ttm_buddy_manager), ALLOC_KERNEL));
    if (!bman)
        return -ENOMEM;
    if (int err = vyra_buddy_init(&bman->mm, size, chunk_size)) {
        kfree(bman);
        return err;
    }
    mutex_setup(&bman->lock, "&bman->lock", nullptr);
    list_init(&bman->reserved);
    bman->default_page_size = default_page_size;
    ttm_res_manager* man = &bman->manager;
    man->use_tt = use_page_arrays;
    man->func = &ttm_buddy_manager_funcs;
    // TTM counts the manager's size in pages, the allocator in bytes.
    ttm_res_mgr_setup(man, bman->mm.size >> PAGE_SHIFT);
    ttm_res_mgr_set_used(man, true);
    // Registration comes last, when the allocator, lock and function table are ready for use.
    ttm_set_manager(bdev, type, man);
    return 0;
}

int vyra_ttm_buddy_manager_fini(ttm_dev* bdev, u32 type)
{
    ttm_res_manager* man = ttm_manager_of(bdev, type);
    if (!man)
        return 0;
    ttm_buddy_manager* bman = to_buddy_manager(man);
    // Marked unused before the eviction, so that TTM places nothing new here meanwhile. If the
    // eviction fails, the manager stays registered but unused.
    ttm_res_mgr_set_used(man, false);
    if (int err = ttm_res_mgr_empty(bdev, man))
        return err;
    ttm_set_manager(bdev, type, nullptr);
    {
        mutex_guard held(&bman->lock);
        // Reserved blocks belong to no resource, so the eviction does not return them; they go
        // back before the allocator is torn down.
        vyra_buddy_free_list(&bman->mm, &bman->reserved);
        vyra_buddy_fini(&bman->mm);
    }
    dma_fence_drop(man->move);
    man->move = nullptr;
    kfree(bman);
    return 0;
}

int vyra_ttm_buddy_manager_reserve(ttm_res_manager* man, u64 start, u64 size)
{
    ttm_buddy_manager* bman = to_buddy_manager(man);
    mutex_guard held(&bman->lock);
    // The blocks stay on the reserved list until vyra_ttm_buddy_manager_fini gives them back.
    return vyra_buddy_alloc_range(&bman->mm, &bman->reserved, start, size);
}

}  // namespace vmod
