// VMAs: the binding of one buffer object into one address space through
// one GTT view. An object finds its VMAs in a tree keyed by (space, view
// type, view parameters) and keeps them in a list, global-GTT VMAs first.
// A VMA is made unbound; pinning gives it a node, a page list and written
// entries. It lives until its object goes (global GTT), or until its last
// user closed it and the GT parked (per-process spaces).
//
// Locks: the object's VMA lock (interrupts off) guards its tree and list;
// the space's mutex guards binding and unbinding; pages_mutex the page
// list; the flags change atomically.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_ggtt_view.h"

#include <drm/drm_mm.h>
#include <vantu/atomic.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/rbtree.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct dma_resv_obj;
struct drm_vyra_gem_object;
struct fence_reg;
struct gpu_address_space;
struct sg_list_table;
struct vyra_gt;
struct vyra_mmap_offset;
struct vyra_request;
struct vyra_vma_ops;

// Flag bits. The pin count takes the low ten; from 0x200 on the quick pin
// path is refused.
inline constexpr u32 VYRA_VMA_PIN_MASK = 0x3ff;
inline constexpr u32 VYRA_VMA_PIN_OVERFLOW = 0x200;
inline constexpr u32 VYRA_VMA_GLOBAL_BIND = 0x400;  // entries written for global use
inline constexpr u32 VYRA_VMA_LOCAL_BIND = 0x800;   // per-process use; in aliasing mode the alias
inline constexpr u32 VYRA_VMA_BIND_MASK = VYRA_VMA_GLOBAL_BIND | VYRA_VMA_LOCAL_BIND;
inline constexpr u32 VYRA_VMA_ALLOC = 0x1000;       // page tables allocated in a per-process space
inline constexpr u32 VYRA_VMA_ERROR = 0x2000;       // a binding failed
inline constexpr u32 VYRA_VMA_GGTT = 0x4000;        // lives in the global GTT
inline constexpr u32 VYRA_VMA_CAN_FENCE = 0x8000;   // mappable through the aperture and fenceable
inline constexpr u32 VYRA_VMA_USERFAULT = 0x10000;  // user CPU mappings through the aperture exist
inline constexpr u32 VYRA_VMA_GGTT_WRITE = 0x20000; // CPU writes through the aperture may be pending
inline constexpr u32 VYRA_VMA_SCANOUT = 0x40000;    // pinned for the display

// pages_count: users of the page list in the low 24 bits, bindings above.
inline constexpr u32 VYRA_VMA_PAGES_BIAS = 24;
inline constexpr u32 VYRA_VMA_PAGES_ACTIVE = (1u << VYRA_VMA_PAGES_BIAS) | 1;

// Flags of vyra_vma_track_request.
inline constexpr u32 VYRA_TRACK_NEEDS_FENCE = 0x1;
inline constexpr u32 VYRA_TRACK_WRITE = 0x4;
inline constexpr u32 VYRA_TRACK_NO_RESERVE = 1u << 31;

struct vyra_vma {
    drm_mm_block node;  // the range in the space's allocator
    gpu_address_space* vm;  // one reference
    const vyra_vma_ops* ops;
    drm_vyra_gem_object* obj;
    dma_resv_obj* resv;  // the object's
    sg_list_table* pages;  // the view's page list while it has users
    void* iomap;           // CPU mapping of a global-GTT VMA
    void* owner;           // whoever made the VMA for a purpose of its own
    fence_reg* fence;      // detiling fence register in use
    u64 size;  // bytes the view needs
    u64 display_alignment;
    struct {
        u32 phys;
        u32 sg;
        u32 gtt;
    } page_sizes;
    vyra_mmap_offset* mmo;  // the offset of user faults through the aperture
    u32 fence_size;       // global GTT: bytes a fence must cover
    u32 fence_alignment;
    refcount_t ref;
    atomic_counter open_count;  // per-process users
    u32 flags;                  // VYRA_VMA_*, changed atomically
    vyra_active active;         // the exclusive slot holds a pending bind
    atomic_counter pages_count;
    vmod::mutex pages_mutex;    // "&vma->pages_mutex"
    vyra_ggtt_view view;
    list_head vm_link;      // in the space's bound list
    list_head obj_link;     // in the object's VMA list
    rb_tree_node obj_node;  // in the object's VMA tree
    list_head evict_link;
    list_head closed_link;  // in the GT's closed list while closed
};

// The cache "vyra_vma": -ENOMEM when it cannot be made.
[[nodiscard]] int vyra_vma_module_init();
void vyra_vma_module_exit();

// The object's VMA in the space for the view (null: the normal view),
// made when missing; the object's list keeps it, the caller gets no
// reference. An error value: -ENOMEM, or -E2BIG when the view or its fence
// does not fit the space.
vyra_vma* vyra_vma_lookup_or_create(drm_vyra_gem_object* obj, gpu_address_space* vm, const vyra_ggtt_view* view);

inline vyra_vma* vyra_vma_get(vyra_vma* vma)
{
    refcount_acquire(&vma->ref);
    return vma;
}
// The last reference unbinds the VMA and frees it.
void vyra_vma_put(vyra_vma* vma);

// A per-process VMA's user closed it; the last one queues it on the GT's
// closed list. Global-GTT VMAs are never closed.
void vyra_vma_mark_closed(vyra_vma* vma);
void vyra_vma_unmark_closed(vyra_vma* vma);
// When the GT parks: releases the closed VMAs whose object and space live.
void vyra_vma_reap_closed(vyra_gt* gt);

// The request uses the VMA (flags VYRA_TRACK_*): it waits for a pending
// bind, the VMA stays busy until it completes, and the object's
// reservation and domains follow. The object is locked. 0 or an error.
[[nodiscard]] int vyra_vma_track_request(vyra_vma* vma, vyra_request* rq, u32 flags);
// Waits for a pending asynchronous bind: 0 or the wait's error.
[[nodiscard]] int vyra_vma_await_bind(vyra_vma* vma);
// Ends the user mappings through the aperture, if any.
void vyra_vma_revoke_user_mapping(vyra_vma* vma);

// The shrinker's view of the VMA's object.
void vyra_vma_exclude_from_shrinker(vyra_vma* vma);
void vyra_vma_allow_shrink(vyra_vma* vma);
void vyra_vma_allow_purge(vyra_vma* vma);

// With the space's mutex held. Evict: the entries cleared (while the space
// is open) and the page list's bindings dropped; the node stays. Unbind:
// 0 without a node, -EAGAIN while pinned, the wait's error, else the VMA is
// evicted and its node released.
void vyra_vma_evict(vyra_vma* vma);
[[nodiscard]] int __vyra_vma_unbind(vyra_vma* vma);
// Makes the CPU's writes through the aperture visible when some may be
// pending (the GGTT-write bit, cleared).
void vyra_vma_flush_ggtt_writes(vyra_vma* vma);
// Drops count page users (and the bindings counted above the bias); the
// last one lets the page list and the object's pages go.
void vyra_vma_put_pages(vyra_vma* vma, u32 count);

// ---------------------------------------------------------------------------
// Pinning. Pin request flags: the low 12 bits; an offset of the bias or
// fixed placement in the bits above.
inline constexpr u64 PIN_NOEVICT = 0x1;       // -ENOSPC rather than evict
inline constexpr u64 PIN_NOSEARCH = 0x2;      // no victim scan after a failed random placement
inline constexpr u64 PIN_NONBLOCK = 0x4;      // never wait for busy VMAs
inline constexpr u64 PIN_MAPPABLE = 0x8;      // in the aperture, sized and aligned for a fence
inline constexpr u64 PIN_ZONE_4G = 0x10;      // ends at most at 0xfffff000
inline constexpr u64 PIN_HIGH = 0x20;         // the highest hole first
inline constexpr u64 PIN_OFFSET_BIAS = 0x40;  // at or above the offset bits
inline constexpr u64 PIN_OFFSET_FIXED = 0x80; // exactly at the offset bits
inline constexpr u64 PIN_GLOBAL = VYRA_VMA_GLOBAL_BIND;
inline constexpr u64 PIN_USER = VYRA_VMA_LOCAL_BIND;
inline constexpr u64 PIN_FLAGS_MASK = 0xfff;
inline constexpr u64 PIN_OFFSET_MASK = ~PIN_FLAGS_MASK;
// Release flag of vyra_vma_unpin_and_drop: the object's map pin goes too.
inline constexpr u32 VYRA_VMA_RELEASE_MAP = 0x1;

struct vyra_gem_ww_ctx;

// Places, binds and pins the VMA for the kinds of flags (PIN_GLOBAL and/or
// PIN_USER; at least one). 0, or -EINTR, -ENOMEM, -ENOENT (closed),
// -EAGAIN (pin count full), -ENOSPC, -EINVAL (fixed offset misaligned or
// beyond the range), or the page list's or placement's error.
[[nodiscard]] int vyra_vma_bind_and_pin(vyra_vma* vma, vyra_gem_ww_ctx* ww, u64 size, u64 alignment, u64 flags);
// For holders of a pin: one more, one less.
inline void vyra_vma_pin(vyra_vma* vma) { __atomic_fetch_add(&vma->flags, 1u, __ATOMIC_ACQ_REL); }
void vyra_vma_unpin(vyra_vma* vma);
// A global pin that, on -ENOSPC, idles the GT, evicts the whole global GTT
// and tries again until it fits or fails otherwise. Without ww the object
// is locked in a context of its own.
[[nodiscard]] int vyra_vma_pin_global(vyra_vma* vma, vyra_gem_ww_ctx* ww, u32 alignment, u64 flags);
// Unpins the VMA *p held (and clears *p), drops the object reference and,
// with VYRA_VMA_RELEASE_MAP, the object's map pin.
void vyra_vma_unpin_and_drop(vyra_vma** p, u32 release_flags);
// Writes the entries for the kinds of flags not bound yet, inline or
// through the bind work; the space's mutex held. 0.
struct vyra_vma_bind_work;
[[nodiscard]] int vyra_vma_apply_bind(vyra_vma* vma, u32 cache_level, u64 flags, vyra_vma_bind_work* work);
// Whether the bound node does not meet size, alignment and the placement
// flags.
bool vyra_vma_is_misplaced(const vyra_vma* vma, u64 size, u64 alignment, u64 flags);
// Recomputes VYRA_VMA_CAN_FENCE from the node (global GTT).
void vyra_vma_update_fenceable(vyra_vma* vma);
// A CPU mapping of the bound VMA, through the aperture (a mappable and
// fenceable global-GTT VMA, with its fence register) or a contiguous
// local-memory object's window, kept until the VMA is evicted. Pins the
// VMA and its fence until vyra_vma_unmap_io; the caller holds the object's
// lock and a runtime-PM reference. An error pointer: -ENODEV when the VMA
// cannot be mapped so, -ENOMEM without a mapping, or the fence's error.
void* vyra_vma_map_io(vyra_vma* vma);
void vyra_vma_unmap_io(vyra_vma* vma);
// Waits for the VMA to idle, then unbinds it under the space's mutex: 0,
// -EAGAIN while pinned, -EINTR, or the wait's error.
[[nodiscard]] int vyra_vma_detach_from_vm(vyra_vma* vma);

// ---------------------------------------------------------------------------
// Queries.

inline u32 vyra_vma_flags(const vyra_vma* vma) { return __atomic_load_n(&vma->flags, __ATOMIC_ACQUIRE); }
inline void vyra_vma_set_flags(vyra_vma* vma, u32 bits) { __atomic_fetch_or(&vma->flags, bits, __ATOMIC_ACQ_REL); }
inline void vyra_vma_clear_flags(vyra_vma* vma, u32 bits) { __atomic_fetch_and(&vma->flags, ~bits, __ATOMIC_ACQ_REL); }
inline bool vyra_vma_is_ggtt(const vyra_vma* vma) { return vyra_vma_flags(vma) & VYRA_VMA_GGTT; }
inline bool vyra_vma_is_bound(const vyra_vma* vma, u32 kinds) { return vyra_vma_flags(vma) & kinds; }
inline u32 vyra_vma_pin_count(const vyra_vma* vma) { return vyra_vma_flags(vma) & VYRA_VMA_PIN_MASK; }
inline bool vyra_vma_is_pinned(const vyra_vma* vma) { return vyra_vma_pin_count(vma) != 0; }
inline bool vyra_vma_is_closed(const vyra_vma* vma) { return !list_empty(&vma->closed_link); }
inline bool vyra_vma_has_pages(const vyra_vma* vma) { return atomic_read(&vma->pages_count) != 0; }
inline bool vyra_vma_is_active(const vyra_vma* vma) { return !vyra_active_is_idle(&vma->active); }
inline u64 vyra_vma_offset(const vyra_vma* vma) { return vma->node.start; }
// Clears the pin count (interrupts off).
inline void vyra_vma_clear_pin_count(vyra_vma* vma) { vyra_vma_clear_flags(vma, VYRA_VMA_PIN_MASK); }

inline vyra_vma* vyra_vma_from_obj_link(list_head* link) { return container_of(link, &vyra_vma::obj_link); }
inline vyra_vma* vyra_vma_from_vm_link(list_head* link) { return container_of(link, &vyra_vma::vm_link); }
inline drm_vyra_gem_object* vyra_vma_object(vyra_vma* vma) { return vma->obj; }
// The mutex of the VMA's address space.
mutex* vyra_vma_vm_mutex(vyra_vma* vma);

// The object cache "vyra_vma", made by the module start.
[[nodiscard]] int vyra_vma_module_init();
void vyra_vma_module_exit();

}  // namespace vmod
