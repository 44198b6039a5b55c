// The state of one execbuffer call, shared by the call's main path and its
// relocation pass; it lives on the handler's stack.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_execbuffer.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

#include <drm/drm_mm.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct batch_pool_node;
struct dma_fence_base;
struct dma_fence_chain;
struct drm_file_priv;
struct drm_sync_object;
struct drm_vyra_gem_object;
struct gt_engine;
struct intel_context;
struct vyra_device;
struct vyra_gem_context;
struct vyra_request;
struct vyra_vma;

// One object of the call.
struct execbuf_slot {
    vyra_vma* vma;  // null: the slot is empty and release stops here
    u32 flags;      // the entry's EXECOBJ_* bits and the driver's own
    exec_object_entry* entry;
    list_head unbound_link;
    list_head reloc_link;
    execbuf_slot* hash_next;
    u32 handle;
    reloc_entry* reloc_copy;  // the slow path's kernel copy, or null
};

// Flags kept in the low bits of the relocation mapping.
inline constexpr uptr RELOC_FLUSH_BEFORE = 0x1;
inline constexpr uptr RELOC_FLUSH_AFTER = 0x2;
inline constexpr uptr RELOC_CPU_MAP = 0x4;
inline constexpr uptr RELOC_MAP_FLAGS = 0xfff;

// The one page that relocations of the current object are written through.
struct reloc_map_cache {
    drm_mm_block node;      // a one-page aperture window, when allocated
    uptr vaddr;             // mapping | RELOC_* flags; 0: none
    u32 page;               // the page mapped, ~0u: none
    drm_vyra_gem_object* obj;  // the object the mapping belongs to
    vyra_vma* pinned;       // the object's mappable binding, when pinned for the window
    u32 graphics_ver;
    bool use_64bit;
    bool has_llc;
    bool has_fence;
    bool needs_unfenced;
};

struct execbuf_fence_entry {
    uptr syncobj;  // drm_sync_object* | FENCE_ITEM_* flags
    dma_fence_base* fence;
    u64 value;
    dma_fence_chain* chain;
};

struct execbuf_call {
    vyra_device* dev;
    drm_file_priv* file;
    execbuffer2_args* args;
    exec_object_entry* entries;  // the kernel copy of the client's array
    execbuf_slot* slots;
    u32 slot_count;
    u32 object_count;

    execbuf_slot* batch;       // the slot the engine starts (the shadow once parsed)
    execbuf_slot* user_batch;  // the client's batch slot
    u32 batch_start;
    u64 batch_length;
    u32 dispatch_flags;

    vyra_gem_context* gem_ctx;
    intel_context* ce;
    gt_engine* engine;
    vyra_request* rq;
    bool wake_held;

    u64 invalid_flags;
    bool lut_direct;  // relocation targets are indices into the object list
    u32 lut_bits;     // log2 of the hash buckets
    execbuf_slot** buckets;

    list_head relocs;
    list_head unbound;
    vyra_gem_ww_ctx ww;
    reloc_map_cache reloc_cache;

    batch_pool_node* pool;
    vyra_vma* trampoline;

    execbuf_fence_entry* fences;
    u32 fence_count;
};

// Dispatch flags of the batch start.
inline constexpr u32 EXECBUF_DISPATCH_SECURE = 0x1;
inline constexpr u32 EXECBUF_DISPATCH_PINNED = 0x2;

// The slot of a relocation's target: its index, or its handle. Null when
// none.
execbuf_slot* execbuf_find_target(execbuf_call* eb, u32 target);

// Relocations: the fast path of one slot, the slow path, one entry, and
// the mapping's reset at the end of each slot.
[[nodiscard]] int execbuf_relocate_slot(execbuf_call* eb, execbuf_slot* slot);
[[nodiscard]] int execbuf_relocate_slow(execbuf_call* eb, vyra_request* throttle);
// 0 (nothing written), a negative error, or the target's address | 0x80.
s64 execbuf_relocate_entry(execbuf_call* eb, execbuf_slot* slot, const reloc_entry* reloc);
void reloc_cache_init(reloc_map_cache* cache, vyra_device* dev);
void reloc_cache_reset(reloc_map_cache* cache, execbuf_call* eb);

// Steps of the main path that the slow path runs again.
[[nodiscard]] int execbuf_pin_engine(execbuf_call* eb, bool throttle, vyra_request** throttle_rq);
[[nodiscard]] int execbuf_validate_vmas(execbuf_call* eb);
[[nodiscard]] int execbuf_parse(execbuf_call* eb);
// Drops the binding pins (and, when final, the object references) of
// every slot, then the engine pin.
void execbuf_release_slots(execbuf_call* eb, bool final);
void execbuf_unpin_engine(execbuf_call* eb);

// An address as the GPU's 48-bit space reads it: bits 48-63 copy bit 47.
constexpr u64 gen8_canonical_addr(u64 address) { return static_cast<u64>(static_cast<s64>(address << 16) >> 16); }
constexpr u64 gen8_noncanonical_addr(u64 address) { return address & ((u64{1} << 48) - 1); }

}  // namespace vmod
