// Page tables of TTM buffer objects: the system pages behind an object whose
// memory type uses them, filled under global page limits, swapped out to a
// memory-backed file and back, and the per-page mapping iterator.
//
// A page table is filled, released and swapped with its object's
// reservation held, so never twice at once.
#pragma once

#include <drm/drm_cache.h>
#include <drm/ttm/ttm_resource.h>
#include <vantu/mm.h>
#include <vantu/types.h>

namespace vmod {

struct sg_list_table;
struct ttm_op_ctx;
struct zuv_file;

// Page flags.
inline constexpr u32 TTM_TT_FLAG_SWAPPED = 1u << 4;
inline constexpr u32 TTM_TT_FLAG_ZERO_ALLOC = 1u << 6;
inline constexpr u32 TTM_TT_FLAG_EXTERNAL = 1u << 8;  // sg: pages neither counted nor owned
inline constexpr u32 TTM_TT_FLAG_PRIV_POPULATED = 1u << 31;

struct ttm_page_table {
    page** pages;  // null for an sg page table
    u32 page_flags;
    u32 num_pages;
    sg_list_table* sg;
    u32* dma_address;
    zuv_file* swap_storage;
    u32 caching;
};

inline bool ttm_tt_is_populated(const ttm_page_table* tt) { return tt->page_flags & TTM_TT_FLAG_PRIV_POPULATED; }

[[nodiscard]] int ttm_tt_setup(ttm_page_table* tt, ttm_buffer* bo, u32 page_flags, u32 caching);
[[nodiscard]] int ttm_tt_setup_sg(ttm_page_table* tt, ttm_buffer* bo, u32 page_flags, u32 caching);
void ttm_tt_teardown(ttm_page_table* tt);

// 0, -EINVAL without a page table, or the fill's error.
[[nodiscard]] int ttm_tt_fill_pages(ttm_dev* bdev, ttm_page_table* tt, ttm_op_ctx* ctx);
void ttm_tt_release_pages(ttm_dev* bdev, ttm_page_table* tt);
// Releases the pages and drops the swap file.
void ttm_tt_drop_all(ttm_dev* bdev, ttm_page_table* tt);

// The page count, or an error.
[[nodiscard]] int ttm_tt_to_swap(ttm_dev* bdev, ttm_page_table* tt, alloc_flags flags);
[[nodiscard]] int ttm_tt_from_swap(ttm_page_table* tt);

// Each limit is taken only while it is still 0.
void ttm_tt_set_limits(u32 num_pages, u32 num_dma32_pages);
// The global accounting, for reports.
struct ttm_tt_accounting {
    u32 pages_limit;
    u32 dma32_pages_limit;
    u32 pages_in_use;
    u32 dma32_pages_in_use;
};
ttm_tt_accounting ttm_tt_accounting_now();

u32 ttm_prot_for_caching(u32 caching, u32 prot);

// Reaches memory of any kind one page at a time.
struct ttm_map_iter;
struct ttm_map_iter_ops {
    void (*map_page)(ttm_map_iter* iter, drm_kernel_map* map, u32 index);
    void (*unmap_page)(ttm_map_iter* iter, drm_kernel_map* map);  // or null
    bool maps_tt;
};

struct ttm_map_iter {
    const ttm_map_iter_ops* ops;
};

struct ttm_tt_iter {
    ttm_map_iter base;
    ttm_page_table* tt;
    u32 prot;
};

ttm_map_iter* ttm_tt_iter_setup(ttm_tt_iter* iter, ttm_page_table* tt);

}  // namespace vmod
