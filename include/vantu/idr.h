// Allocators of small integer ids on the radix tree: id maps hand out the
// lowest free id of a range and keep a pointer under it; id pools hand out
// bare ids, 1024 to a chunk.
#pragma once

#include <vantu/radix-tree.h>
#include <vantu/xarray.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Id maps. The owner serialises changes (a mutex, or a spinlock after
// idr_preload_nodes); lookups may run under an RCU read-side section.

inline constexpr u32 IDR_INIT_FLAGS = ROOT_IS_IDR | (1u << (ROOT_TAG_SHIFT + idr_free_tag));
inline constexpr u32 IDR_ID_MAX = 0x7fffffff;

struct idr_map {
    xa_tree root;
    u32 base;  // the first id: id n lives at index n - base
    u32 next;  // where cyclic allocation goes on
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(idr_map, base, 8);
VMOD_CHECK_OFFSET(idr_map, next, 12);
VMOD_CHECK_SIZE(idr_map, 16);
#endif

// What an owner initialises its map with.
constexpr idr_map idr_map_initial(u32 base = 0) { return {{IDR_INIT_FLAGS, nullptr}, base, 0}; }

// An id of [start, end) (end 0 or negative: up to IDR_ID_MAX); -EINVAL for a
// negative start, -ENOSPC, -ENOMEM. Pointers must not look like internal
// entries (low bits 10).
[[nodiscard]] int idr_alloc_in_range(idr_map* idr, void* ptr, int start, int end, alloc_flags flags);
// 0 with the lowest free id from *next up to max in *next; -ENOSPC, -ENOMEM.
[[nodiscard]] int idr_alloc_ranged_u32(idr_map* idr, void* ptr, u32* next, u32 max, alloc_flags flags);
// From the map's next id on, wrapping to start once.
[[nodiscard]] int idr_alloc_cyclic_range(idr_map* idr, void* ptr, int start, int end, alloc_flags flags);
// The pointer that was stored; null for a reserved or free id.
void* idr_remove_id(idr_map* idr, u32 id);
void* idr_lookup(const idr_map* idr, u32 id);
// Calls fn for every id with a non-null pointer in order: 0, or the first
// nonzero result.
int idr_iterate(const idr_map* idr, int (*fn)(int id, void* ptr, void* data), void* data);
// The first entry at or after *id, its id stored back; null when none.
void* idr_next_entry(const idr_map* idr, int* id);
void* idr_next_entry_ul(const idr_map* idr, u32* id);
// The old pointer (null for a reserved id); ERR_PTR(-ENOENT) for a free id.
void* idr_replace_entry(idr_map* idr, void* ptr, u32 id);
// Frees every node; base and next stay, the pointers are the owner's.
void idr_teardown(idr_map* idr);

// Where an allocated id lives. A leaf that holds an allocated id is neither
// freed nor moved, so the position stays good while the id is allocated.
struct idr_position {
    radix_tree_node* leaf;  // null: the id lives in the head
    void** slot;
    u32 index;
};
// idr_replace_entry with null, the id's position stored for idr_remove_at:
// the old pointer, or ERR_PTR(-ENOENT) for a free id (position untouched).
void* idr_reserve_id(idr_map* idr, u32 id, idr_position* pos);
// The same for an id holding a pointer, without the owner's section: the
// walk runs as a lookup does and the slot changes from the pointer to null
// in one instruction, which on the one processor nothing can split, so it
// cannot race with a change made in the owner's section. Null for a free
// or reserved id (position untouched).
void* idr_take_entry(idr_map* idr, u32 id, idr_position* pos);
// Removes the allocated id at pos without looking it up again.
void idr_remove_at(idr_map* idr, const idr_position* pos);

// ---------------------------------------------------------------------------
// Id pools. Each entry of the array covers 1024 ids: a value entry holds
// the first 31 of them, a bitmap chunk all. Pools lock themselves.

inline constexpr u32 IDA_INIT_FLAGS = XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC;
inline constexpr u32 IDA_CHUNK_BITS = 1024;
inline constexpr u32 IDA_VALUE_BITS = 31;

struct ida_chunk {
    u32 words[IDA_CHUNK_BITS / 32];
};
static_assert(sizeof(ida_chunk) == 128, "an id chunk is 128 bytes");

struct ida_pool {
    xa_tree xa;
};

constexpr ida_pool ida_pool_initial() { return {{IDA_INIT_FLAGS, nullptr}}; }

// An id of [min, max] (max limited to 0x7fffffff); -ENOSPC, -ENOMEM.
[[nodiscard]] int ida_alloc_in_range(ida_pool* ida, u32 min, u32 max, alloc_flags flags);
void ida_free(ida_pool* ida, u32 id);
void ida_teardown(ida_pool* ida);

}  // namespace vmod
