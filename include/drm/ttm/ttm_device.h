// TTM devices: one per GPU, embedded by its driver, with its memory-type
// managers, its page pool and the list of objects released while busy. The
// state all devices share (the dummy page, the device list, the live-object
// count) exists while at least one device does.
//
// ttm_global_lock orders global set-up and teardown, the device list and
// global swap-out. A device's LRU lock (interrupt-off) guards its LRU lists
// and its deferred-destroy list; whatever sleeps releases it first.
#pragma once

#include <drm/ttm/ttm_pool.h>
#include <drm/ttm/ttm_resource.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_mmap_offset_manager;
struct ttm_page_table;
struct zuv_device;
struct zuv_page_mapping;

// The driver's functions; an absent entry is null.
struct ttm_dev_funcs {
    ttm_page_table* (*make_page_table)(ttm_buffer* bo, u32 page_flags);
    int (*fill_page_table)(ttm_dev* bdev, ttm_page_table* tt, ttm_op_ctx* ctx);  // absent: the pool
    void (*empty_page_table)(ttm_dev* bdev, ttm_page_table* tt);                 // absent: the pool
    void (*free_page_table)(ttm_dev* bdev, ttm_page_table* tt);
    bool (*worth_evicting)(ttm_buffer* bo, const ttm_place_entry* place);
    // An empty list drops the object's backing.
    void (*placement_for_eviction)(ttm_buffer* bo, ttm_placement_list* placement);
    // 0, -EMULTIHOP with *hop written when a first hop is needed, or an error.
    int (*move_backing)(ttm_buffer* bo, bool evict, ttm_op_ctx* ctx, ttm_res* new_res, ttm_place_entry* hop);
    void (*backing_going)(ttm_buffer* bo);
    void (*before_swap_out)(ttm_buffer* bo);
    int (*reserve_io)(ttm_dev* bdev, ttm_res* res);
    void (*release_io)(ttm_dev* bdev, ttm_res* res);
    u32 (*io_page_frame)(ttm_buffer* bo, u32 page_offset);
    int (*access_memory)(ttm_buffer* bo, u32 offset, void* buf, int len, int write);
    void (*lru_changed)(ttm_buffer* bo);
    void (*before_release)(ttm_buffer* bo);
};

struct ttm_dev {
    list_head device_list;
    const ttm_dev_funcs* funcs;
    ttm_res_manager sysman;
    ttm_res_manager* man_drv[TTM_NUM_MEM_TYPES];
    drm_mmap_offset_manager* vma_manager;
    ttm_page_pool pool;
    [[no_unique_address]] spinlock lru_lock;
    list_head ddestroy;  // released while busy
    zuv_page_mapping* dev_mapping;
    delayed_work_item wq;
};

inline ttm_res_manager* ttm_manager_of(ttm_dev* bdev, u32 mem_type) { return bdev->man_drv[mem_type]; }
inline void ttm_set_manager(ttm_dev* bdev, u32 mem_type, ttm_res_manager* man) { bdev->man_drv[mem_type] = man; }

struct ttm_global_state {
    page* dummy_read_page;
    list_head device_list;
    u32 bo_count;  // live objects, ghosts included; changed with interrupts off
};
extern ttm_global_state ttm_glob;
extern mutex ttm_global_lock;

// 0, -EINVAL without an mmap offset manager, -ENOMEM.
[[nodiscard]] int ttm_dev_setup(ttm_dev* bdev, const ttm_dev_funcs* funcs, zuv_device* dev,
                                zuv_page_mapping* mapping, drm_mmap_offset_manager* vma_manager,
                                bool use_dma_alloc, bool use_dma32);
void ttm_dev_teardown(ttm_dev* bdev);

// Cancels the deferred work and waits for it; whether it was pending.
bool ttm_dev_hold_deferred(ttm_dev* bdev);
void ttm_dev_resume_deferred(ttm_dev* bdev, bool requeue);
// Queues the deferred-destroy pass a tick from now.
void ttm_dev_queue_deferred(ttm_dev* bdev);

// Swaps one object out of the device next in turn: the pages swapped (> 0),
// 0 for nothing, or an error.
[[nodiscard]] int ttm_swap_one_global(ttm_op_ctx* ctx, alloc_flags flags);
[[nodiscard]] int ttm_dev_swap_one(ttm_dev* bdev, ttm_op_ctx* ctx, alloc_flags flags);

}  // namespace vmod
