// GPU address spaces: what the global GTT, the per-process GTTs and the
// display page tables share. A space is reference counted and opened by
// its users; when the open count drops to 0 its bindings are undone, and
// the last reference frees it from the driver's queue one RCU grace period
// later. Its page tables are buffer objects that share the space's one
// reservation object, so locking one locks them all; the space's record
// lives until the last of them is gone.
#pragma once

#include <drm/drm_mm.h>
#include <vantu/atomic.h>
#include <vantu/dma-resv.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/refcount.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gpu_address_space;
struct intel_uncore_unit;
struct vyra_device;
struct vyra_gem_ww_ctx;
struct vyra_gt;
struct vyra_vm_pt_stash;
struct vyra_vma;
struct zuv_device;

// GTT page sizes.
inline constexpr u32 VYRA_GTT_PAGE_SIZE_4K = 1u << 12;
inline constexpr u32 VYRA_GTT_PAGE_SIZE_64K = 1u << 16;
inline constexpr u32 VYRA_GTT_PAGE_SIZE_2M = 1u << 21;

// The colour of range-allocator nodes that eviction must leave alone.
inline constexpr u32 VYRA_COLOR_UNEVICTABLE = 0xffffffffu;

// PTE flags handed to the encoders.
inline constexpr u32 PTE_READ_ONLY = 1u << 0;
inline constexpr u32 PTE_LM = 1u << 1;

// Scratch objects: the page, then a table per level of the per-process
// layouts.
inline constexpr u32 VYRA_VM_SCRATCH_LEVELS = 4;

// How a space binds a VMA.
struct vyra_vma_ops {
    void (*bind_vma)(gpu_address_space* vm, vyra_vm_pt_stash* stash, vyra_vma* vma, u32 cache_level, u32 flags);
    void (*unbind_vma)(gpu_address_space* vm, vyra_vma* vma);
    // Builds the VMA's page list for its view: 0 or an error.
    int (*set_pages)(vyra_vma* vma);
    void (*clear_pages)(vyra_vma* vma);
};

struct gpu_address_space {
    refcount_t ref;
    rcu_work_item release_work;  // on the driver's queue after a grace period
    drm_mm_allocator mm;         // over [0, total); the head node is unevictable
    vyra_gt* gt;
    vyra_device* device;
    zuv_device* dma;  // the device of DMA mappings
    u64 total;        // bytes of address space
    u64 reserved;     // bytes a hypervisor's balloon holds back
    u32 bind_async_flags;  // bind kinds that go through the bind worker
    atomic_counter open;   // users; at 0 every binding is undone
    vmod::mutex mutex;     // "&vm->mutex": the bound list, mm, the VMAs' bind state
    refcount_t resv_ref;   // holders of resv: the space and its page tables
    dma_resv_obj resv;     // shared by every page-table object of the space
    drm_vyra_gem_object* scratch[VYRA_VM_SCRATCH_LEVELS];
    list_head bound_list;  // VMAs holding a node in mm, newest last
    u32 is_ggtt : 1;
    u32 is_dpt : 1;
    u32 has_read_only : 1;  // honours PTE_READ_ONLY
    u8 top;            // top page-table level: 0 global GTT, 1 single level, 2-3 four levels
    u8 pd_shift;       // log2 of the bytes one page table maps (0 for the global GTT)
    u8 scratch_order;  // log2 of the scratch page in 4 KiB pages: 0 or 4

    drm_vyra_gem_object* (*alloc_pt_dma)(gpu_address_space* vm, u32 size);
    u64 (*pte_encode)(u32 addr, u32 cache_level, u32 flags);
    void (*allocate_va_range)(gpu_address_space* vm, vyra_vm_pt_stash* stash, u64 start, u64 length);
    void (*clear_range)(gpu_address_space* vm, u64 start, u64 length);
    void (*insert_page)(gpu_address_space* vm, u32 addr, u64 offset, u32 cache_level, u32 flags);
    void (*insert_entries)(gpu_address_space* vm, vyra_vma* vma, u32 cache_level, u32 flags);
    void (*cleanup)(gpu_address_space* vm);
    void (*foreach)(gpu_address_space* vm, u64 start, u64 length,
                    void (*fn)(gpu_address_space* vm, drm_vyra_gem_object* pt, void* data), void* data);
    vyra_vma_ops vma_ops;
};

// The caller filled gt, device, dma and total. References and open count
// 1, the reservation users 1 unless the caller counted them already.
void gpu_address_space_setup(gpu_address_space* vm);
// For spaces that are not reference counted (the global GTT): only the
// range allocator goes.
void gpu_address_space_teardown(gpu_address_space* vm);

inline gpu_address_space* gpu_vm_get(gpu_address_space* vm)
{
    refcount_acquire(&vm->ref);
    return vm;
}
void gpu_vm_schedule_release(gpu_address_space* vm);
inline void gpu_vm_put(gpu_address_space* vm)
{
    if (refcount_release_test(&vm->ref))
        gpu_vm_schedule_release(vm);
}
inline void gpu_vm_open(gpu_address_space* vm) { atomic_inc(&vm->open); }
// One user less; the last one unbinds every VMA of the space.
void gpu_vm_close_and_unbind_all(gpu_address_space* vm);

// The reservation users: the last put tears the reservation down and frees
// the space's record.
gpu_address_space* vyra_vm_resv_get(gpu_address_space* vm);
void vyra_vm_resv_put(gpu_address_space* vm);

// Locks the space's page tables into ww (the scratch page, or the top
// directory when the scratch is borrowed): 0, -EDEADLK with the object
// recorded as contended, or the lock's error.
[[nodiscard]] int gpu_vm_lock_objects(gpu_address_space* vm, vyra_gem_ww_ctx* ww);

// A page-table object sharing the space's reservation: an internal object,
// or in local memory one whose smallest page is its size. An error value
// on failure.
drm_vyra_gem_object* gpu_vm_alloc_pt_dma(gpu_address_space* vm, u32 size);
drm_vyra_gem_object* gpu_vm_alloc_pt_lmem(gpu_address_space* vm, u32 size);
// Pins a lasting kernel mapping (write-back, write-combined in local
// memory) and keeps the object from the shrinker: 0 or the mapping's error.
[[nodiscard]] int gpu_vm_map_pt(gpu_address_space* vm, drm_vyra_gem_object* pt);
// The same with the object locked by the caller.
[[nodiscard]] int gpu_vm_map_pt_locked(gpu_address_space* vm, drm_vyra_gem_object* pt);
// The first count 64-bit entries := value, then the page flushed.
void gpu_vm_fill_pt(drm_vyra_gem_object* pt, u64 value, u32 count);
void* gpu_pt_vaddr(const drm_vyra_gem_object* pt);
u32 gpu_pt_dma_address(const drm_vyra_gem_object* pt);

// The scratch page every unused entry points at: 64 KiB where the space
// spans more than 4 GiB and the platform has 64 KiB pages, else 4 KiB.
// 0 or -ENOMEM.
[[nodiscard]] int gpu_vm_setup_scratch(gpu_address_space* vm);
void gpu_vm_free_scratch(gpu_address_space* vm);

// The PTE flags a VMA's object asks for: read-only, local memory.
u32 gpu_vma_pte_flags(const vyra_vma* vma);

// The default clear_pages of a VMA: a page list built for a view is freed;
// the object's own stays. The VMA's page sizes go back to 0.
void gpu_vm_clear_pages(vyra_vma* vma);

// A VMA in the space over a fresh cached internal object of size bytes
// (rounded up to pages), or an error value.
vyra_vma* gpu_vm_create_scratch_for_read(gpu_address_space* vm, u32 size);

// The top page directory of a per-process space.
drm_vyra_gem_object* gpu_ppgtt_top_object(gpu_address_space* vm);

// The GTT's workarounds, at GT hardware init and after a GPU reset.
void intel_gtt_init_workarounds(vyra_gt* gt);
// The private page attribute table (graphics version 8 on).
void intel_gtt_setup_private_pat(intel_uncore_unit* uncore);

}  // namespace vmod
