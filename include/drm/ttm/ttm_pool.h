// Page pools: free blocks of 2^order pages (orders 0 to 10) kept per caching
// kind so that uncached and write-combined page tables reuse pages whose
// caching is already set. A pool list holds zeroed blocks only.
//
// Without DMA allocation a device's pages come from the global write-combined
// and uncached lists (DMA32 lists for DMA32 devices); cached pages go
// straight back to the system. With DMA allocation each pool has lists of
// its own for all three kinds.
#pragma once

#include <drm/ttm/ttm_resource.h>
#include <vantu/list.h>
#include <vantu/mm.h>
#include <vantu/types.h>

namespace vmod {

struct ttm_op_ctx;
struct ttm_page_pool;
struct ttm_page_table;
struct zuv_device;

inline constexpr u32 TTM_POOL_MAX_ORDER = 10;
inline constexpr u32 TTM_POOL_ORDERS = TTM_POOL_MAX_ORDER + 1;
inline constexpr u32 TTM_NUM_CACHING = 3;

// Free blocks of one order and caching kind; each block is its first page
// record, linked through that record's list link.
struct ttm_pool_kind {
    ttm_page_pool* pool;  // null for the global lists
    u32 order;
    u32 caching;
    list_head shrinker_list;
    [[no_unique_address]] spinlock lock;
    page_link pages;
};

struct ttm_page_pool {
    zuv_device* dev;
    bool use_dma_alloc;
    bool use_dma32;
    ttm_pool_kind caching[TTM_NUM_CACHING][TTM_POOL_ORDERS];  // with DMA allocation only
};

void ttm_pool_setup(ttm_page_pool* pool, zuv_device* dev, bool use_dma_alloc, bool use_dma32);
void ttm_pool_teardown(ttm_page_pool* pool);
[[nodiscard]] int ttm_pool_fill(ttm_page_pool* pool, ttm_page_table* tt, ttm_op_ctx* ctx);
void ttm_pool_give_back(ttm_page_pool* pool, ttm_page_table* tt);

// The global lists and the size limit in pages (kept from the first call
// that gives one); the result of the shrinker registration.
int ttm_pool_setup_global(u32 num_pages);
void ttm_pool_teardown_global();

// Frees one block of the kind next in turn; the pages freed.
u32 ttm_pool_shrink_one();
// Pages held in all pool lists, and their limit.
u32 ttm_pool_pages_held();
u32 ttm_pool_size_limit();

// The shrinker's hooks, as the runtime would call them.
u32 ttm_pool_shrinker_count(shrinker* s, shrink_control* sc);
u32 ttm_pool_shrinker_scan(shrinker* s, shrink_control* sc);

}  // namespace vmod
