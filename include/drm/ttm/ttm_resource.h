// Memory of TTM buffer objects: the places an object may live in, the
// resources that memory-type managers hand out, and the managers (the
// built-in system and range managers among them).
//
// A manager's LRU lists and the resources of its objects are guarded by the
// device's LRU lock; a manager's move fence by its move lock. Both are
// interrupt-off sections.
#pragma once

#include <drm/drm_mm.h>
#include <vantu/list.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct dma_resv_obj;
struct drm_print_sink;
struct ttm_buffer;
struct ttm_dev;
struct ttm_res_manager;

inline constexpr u32 TTM_NUM_MEM_TYPES = 8;
inline constexpr u32 TTM_MAX_PRIORITY = 4;

// Memory types; 3 and up belong to the driver.
inline constexpr u32 TTM_PL_SYSTEM = 0;
inline constexpr u32 TTM_PL_TT = 1;
inline constexpr u32 TTM_PL_VRAM = 2;
inline constexpr u32 TTM_PL_PRIV = 3;

// Caching kinds.
inline constexpr u32 ttm_uncached = 0;
inline constexpr u32 ttm_write_combined = 1;
inline constexpr u32 ttm_cached = 2;

// Place flags.
inline constexpr u32 TTM_PL_FLAG_CONTIGUOUS = 1u << 0;
inline constexpr u32 TTM_PL_FLAG_TOPDOWN = 1u << 1;
// Never compatible with a placement list: a validation always moves it on.
inline constexpr u32 TTM_PL_FLAG_TEMPORARY = 1u << 2;

struct ttm_place_entry {
    u32 first_page;  // the resource starts at or above it
    u32 last_page;   // exclusive; 0: up to the manager's size
    u32 mem_type;
    u32 flags;
};

struct ttm_placement_list {
    u32 num_preferred;
    const ttm_place_entry* preferred;
    u32 num_busy;  // tried with eviction once the preferred places failed
    const ttm_place_entry* busy;
};

// One operation's options, on the caller's stack.
struct ttm_op_ctx {
    bool interruptible;
    bool no_wait_gpu;
    bool gfp_retry_mayfail;
    bool allow_res_evict;  // objects sharing resv may be evicted
    bool force_alloc;
    dma_resv_obj* resv;  // the reservation the caller holds, or null
    u64 bytes_moved;
};

// Where the CPU reaches a resource.
struct ttm_bus_placement {
    void* addr;   // kernel address, or null
    u32 offset;   // physical address, 0: none
    bool is_iomem;
    u32 caching;
};

struct ttm_res {
    u32 start;  // pages
    u32 num_pages;
    u32 mem_type;
    u32 placement;  // the place's flags
    ttm_bus_placement bus;
};

struct ttm_res_manager_funcs {
    // 0, -ENOSPC without room, -ENOMEM.
    int (*alloc_res)(ttm_res_manager* man, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res);
    void (*free_res)(ttm_res_manager* man, ttm_res* res);
    void (*dump_res)(ttm_res_manager* man, drm_print_sink* printer);  // optional
};

struct ttm_res_manager {
    bool use_type;
    bool use_tt;  // objects of this type are backed by page tables
    u64 size;     // pages
    const ttm_res_manager_funcs* func;
    [[no_unique_address]] spinlock move_lock;
    list_head lru[TTM_MAX_PRIORITY];  // least recently used first
    dma_fence_base* move;  // last pipelined eviction out of this type, with a reference
};

// Resources.
void ttm_resource_setup(ttm_buffer* bo, const ttm_place_entry* place, ttm_res* res);
void ttm_resource_teardown(ttm_res_manager* man, ttm_res* res);
[[nodiscard]] int ttm_res_obtain(ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res);
// Frees *res through its manager and clears the pointer; null passes.
void ttm_res_release(ttm_buffer* bo, ttm_res** res);

// Managers.
void ttm_res_mgr_setup(ttm_res_manager* man, u64 size);
// Warns for each LRU list that still holds objects, then sets the flag.
void ttm_res_mgr_set_used(ttm_res_manager* man, bool used);
// Evicts every object of the manager and waits for its move fence.
[[nodiscard]] int ttm_res_mgr_empty(ttm_dev* bdev, ttm_res_manager* man);
void ttm_res_mgr_dump(ttm_res_manager* man, drm_print_sink* printer);
// A reference to the manager's move fence, or null.
dma_fence_base* ttm_res_mgr_take_move_fence(ttm_res_manager* man);

// The system manager, in slot 0 of every device.
void ttm_sys_mgr_setup(ttm_dev* bdev);
int ttm_sys_res_alloc(ttm_res_manager* man, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res);
void ttm_sys_res_free(ttm_res_manager* man, ttm_res* res);

// The range manager: a range allocator over [0, size) pages.
struct ttm_range_manager {
    ttm_res_manager manager;
    drm_mm_allocator mm;
    [[no_unique_address]] spinlock lock;
};

struct ttm_range_res {
    ttm_res base;
    drm_mm_block node;
};

[[nodiscard]] int ttm_range_mgr_setup(ttm_dev* bdev, u32 mem_type, bool use_tt, u32 size);
[[nodiscard]] int ttm_range_mgr_teardown(ttm_dev* bdev, u32 mem_type);
int ttm_range_res_alloc(ttm_res_manager* man, ttm_buffer* bo, const ttm_place_entry* place, ttm_res** res);
void ttm_range_res_free(ttm_res_manager* man, ttm_res* res);
void ttm_range_mgr_dump(ttm_res_manager* man, drm_print_sink* printer);

}  // namespace vmod
