// TTM buffer objects: GEM objects whose memory TTM places, moves, evicts,
// swaps out and destroys, later than their last reference when the GPU
// still uses them.
//
// An object's reservation guards its resource, page table and moving
// fence; the device's LRU lock its LRU membership and the deferred list.
// A reference is taken from the LRU walks only while the count is not 0.
#pragma once

#include <drm/drm_gem.h>
#include <drm/drm_kernel_map.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_resource.h>
#include <drm/ttm/ttm_tt.h>
#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/ww_mutex.h>

namespace vmod {

struct dma_fence_base;
struct drm_kernel_map;
struct page;
struct sg_entry;
struct sg_list_table;
struct zuv_vm_area;
struct zuv_vm_fault;
struct zuv_vm_ops;

// Object types.
inline constexpr u32 ttm_bo_type_device = 0;  // user-visible, has an mmap offset
inline constexpr u32 ttm_bo_type_kernel = 1;
inline constexpr u32 ttm_bo_type_sg = 2;      // imported; keeps the shared reservation

struct ttm_buffer {
    drm_gem_obj base;  // byte size, mmap offset node, reservation
    ttm_dev* bdev;
    u32 type;
    u32 page_alignment;
    void (*destroy)(ttm_buffer* bo);
    kref refs;
    ttm_res* resource;
    ttm_page_table* ttm;
    bool deleted;
    list_head lru;
    list_head ddestroy;
    dma_fence_base* moving;  // last pipelined move, with a reference
    u32 priority;  // 0 to 3
    u32 pin_count;
    sg_list_table* sg;
};

inline u32 ttm_bo_num_pages(const ttm_buffer* bo) { return (bo->base.size + 4095) >> 12; }

// Reservation of objects for a batch.
struct ttm_validate_entry {
    list_head head;
    ttm_buffer* bo;
    u32 num_shared;  // 0: the object gets an exclusive fence
};

struct ttm_lru_bulk_pos {
    ttm_buffer* first;
    ttm_buffer* last;
};

struct ttm_lru_bulk {
    ttm_lru_bulk_pos tt[TTM_MAX_PRIORITY];
    ttm_lru_bulk_pos vram[TTM_MAX_PRIORITY];
};

// Set-up; the object's GEM base must be initialised (size, own
// reservation). Leaves the object reserved; on failure the object is
// released. The size argument is not looked at.
[[nodiscard]] int ttm_bo_setup_reserved(ttm_dev* bdev, ttm_buffer* bo, u32 size, u32 type,
                                        const ttm_placement_list* placement, u32 page_alignment, ttm_op_ctx* ctx,
                                        sg_list_table* sg, dma_resv_obj* resv, void (*destroy)(ttm_buffer*));
[[nodiscard]] int ttm_bo_setup(ttm_dev* bdev, ttm_buffer* bo, u32 size, u32 type,
                               const ttm_placement_list* placement, u32 page_alignment, bool interruptible,
                               sg_list_table* sg, dma_resv_obj* resv, void (*destroy)(ttm_buffer*));

inline void ttm_bo_take_ref(ttm_buffer* bo) { kref_get(&bo->refs); }
void ttm_bo_drop_ref(ttm_buffer* bo);

// With the object's reservation held.
[[nodiscard]] int ttm_bo_revalidate(ttm_buffer* bo, const ttm_placement_list* placement, ttm_op_ctx* ctx);
[[nodiscard]] int ttm_bo_wait_idle(ttm_buffer* bo, bool interruptible, bool no_wait);
[[nodiscard]] int ttm_bo_find_space(ttm_buffer* bo, const ttm_placement_list* placement, ttm_res** res,
                                    ttm_op_ctx* ctx);

// With the LRU lock held.
void ttm_bo_move_to_lru_end(ttm_buffer* bo, ttm_res* res, ttm_lru_bulk* bulk);
void ttm_bo_bulk_move_to_end(ttm_lru_bulk* bulk);
// Moves the object to its LRU end and unlocks its reservation.
void ttm_bo_unreserve(ttm_buffer* bo);

[[nodiscard]] int ttm_bo_evict_first(ttm_dev* bdev, ttm_res_manager* man, const ttm_place_entry* place,
                                     ttm_op_ctx* ctx, ww_acquire_ctx* ticket);
// Called with the LRU lock held; returns with it held only for -EBUSY from
// the first checks (nothing was done), released in every other case.
[[nodiscard]] int ttm_bo_swap_out_one(ttm_buffer* bo, ttm_op_ctx* ctx, alloc_flags flags);
// Whether the deferred list is empty afterwards.
bool ttm_bo_deferred_destroy_pass(ttm_dev* bdev, bool remove_all);

void ttm_bo_unmap_all(ttm_buffer* bo);
void ttm_bo_drop_page_table(ttm_buffer* bo);
// A page table for an object that has none: 0, -EINVAL, -ENOMEM.
[[nodiscard]] int ttm_bo_make_page_table(ttm_buffer* bo, bool zero_alloc);
bool ttm_bo_default_worth_evicting(ttm_buffer* bo, const ttm_place_entry* place);

// Reservation of a list of ttm_validate_entry.
[[nodiscard]] int ttm_list_reserve(ww_acquire_ctx* ticket, list_head* list, bool interruptible, list_head* dups);
void ttm_list_backoff(ww_acquire_ctx* ticket, list_head* list);
void ttm_list_fence(ww_acquire_ctx* ticket, list_head* list, dma_fence_base* fence);

// Utilities the object code relies on.
[[nodiscard]] int ttm_io_reserve(ttm_dev* bdev, ttm_res* res);
void ttm_io_release(ttm_dev* bdev, ttm_res* res);
// Leaves the object in a fresh system resource; busy memory goes to a ghost
// that lives until the object's fences signal.
[[nodiscard]] int ttm_bo_drop_backing(ttm_buffer* bo);

// The protection of a kernel or user mapping of the resource: the caching
// of the page table when its manager uses one, else the bus caching.
u32 ttm_res_prot(ttm_buffer* bo, ttm_res* res, u32 prot);

// A kernel mapping of some pages of an object; the kind tells how it was
// made (bit 7: I/O memory).
inline constexpr u32 ttm_bo_map_iomap = 0x81;
inline constexpr u32 ttm_bo_map_vmap = 2;
inline constexpr u32 ttm_bo_map_kmap = 3;
inline constexpr u32 ttm_bo_map_premapped = 0x84;
struct ttm_bo_kmap_rec {
    void* virt;
    page* pg;  // the single-page kind only
    u32 kind;
    ttm_buffer* bo;
};
// With the reservation held. 0, -EINVAL (pages outside the resource),
// -ENOMEM, or the I/O reservation's or the fill's error.
[[nodiscard]] int ttm_bo_map_pages(ttm_buffer* bo, u32 first_page, u32 num_pages, ttm_bo_kmap_rec* map);
void ttm_bo_unmap_pages(ttm_bo_kmap_rec* map);
// The whole object: 0, -ENOMEM, or an error.
[[nodiscard]] int ttm_bo_map_whole(ttm_buffer* bo, drm_kernel_map* map);
void ttm_bo_unmap_whole(ttm_buffer* bo, drm_kernel_map* map);

// Iterators over a resource reached through one linear mapping, and over
// an I/O mapping whose pages a scatter table lists.
struct ttm_linear_io_iter {
    ttm_map_iter base;
    drm_kernel_map dmap;
    bool needs_unmap;
};
// The iterator, or an error pointer: -EINVAL when the resource is not I/O
// memory, -ENOMEM, or the I/O reservation's error.
ttm_map_iter* ttm_linear_io_iter_setup(ttm_linear_io_iter* iter, ttm_dev* bdev, ttm_res* res);
void ttm_linear_io_iter_finish(ttm_linear_io_iter* iter, ttm_dev* bdev, ttm_res* res);

struct ttm_iomap_iter {
    ttm_map_iter base;
    u8* iomap;  // kernel base of the I/O mapping
    sg_list_table* st;
    u32 start;  // bus address of the mapping's first byte
    struct {
        sg_entry* sg;
        u32 i;     // first page of the cached entry
        u32 end;   // page after it
        u32 offs;  // of the entry from the start
    } cache;
};
ttm_map_iter* ttm_iomap_iter_setup(ttm_iomap_iter* iter, void* iomap_base, sg_list_table* st, u32 start);

// Copies num_pages pages between two iterators (a source page table that
// was never filled gives zeroed pages when it asks for them).
void ttm_copy_pages(ttm_buffer* bo, u32 num_pages, ttm_map_iter* dst, ttm_map_iter* src);
// A complete move by CPU copy into new_res.
[[nodiscard]] int ttm_bo_copy_move(ttm_buffer* bo, ttm_op_ctx* ctx, ttm_res* new_res);
// Finishes a move to new_res whose copy the fence (or none) completes.
[[nodiscard]] int ttm_bo_finish_move(ttm_buffer* bo, dma_fence_base* fence, bool evict, bool pipeline,
                                     ttm_res* new_res);

// A ghost: a copy of an object that keeps its old memory until idle.
struct ttm_ghost {
    ttm_buffer base;
    ttm_buffer* bo;  // the source object, with a reference
};
[[nodiscard]] int ttm_bo_make_ghost(ttm_buffer* bo, ttm_buffer** ghost);
void ttm_ghost_destroy(ttm_buffer* bo);

// User mappings of objects and their faults. Fault answers are the bits
// of the runtime's page-fault answer.
inline constexpr u32 ttm_fault_oom = 0x1;
inline constexpr u32 ttm_fault_sigbus = 0x2;
inline constexpr u32 ttm_fault_nopage = 0x100;
inline constexpr u32 ttm_fault_retry = 0x400;
inline constexpr u32 ttm_fault_error_mask = 0x873;

extern const zuv_vm_ops ttm_bo_user_ops;
// 0, or -EINVAL for a private writable mapping.
[[nodiscard]] int ttm_bo_user_map_setup(zuv_vm_area* area, ttm_buffer* bo);
void ttm_bo_map_open(zuv_vm_area* area);
void ttm_bo_map_close(zuv_vm_area* area);
u32 ttm_bo_fault(zuv_vm_fault* vmf);
// 0 with the reservation held, or a fault answer.
u32 ttm_bo_fault_reserve(ttm_buffer* bo, zuv_vm_fault* vmf);
u32 ttm_bo_fault_reserved(zuv_vm_fault* vmf, u32 prot, u32 prefault_pages);
u32 ttm_bo_fault_dummy(zuv_vm_fault* vmf, u32 prot);
int ttm_bo_access(zuv_vm_area* area, u32 addr, void* buf, int len, int write);

}  // namespace vmod
