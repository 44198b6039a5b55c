// The xarray: the array interface over the radix-tree nodes. Entries are
// stored, read, compared and exchanged, erased and searched through a
// cursor; three marks per slot; allocating arrays hand out the lowest free
// index of a range. The lock is the interrupt-off section: operations whose
// names end in held expect the caller inside it, the others take it.
#pragma once

#include <vantu/radix-tree.h>
#include <vantu/sched.h>

namespace vmod {

// Array flags of the root.
inline constexpr u32 XA_FLAGS_LOCK_IRQ = 0x1;       // the out-of-memory step re-enables interrupts
inline constexpr u32 XA_FLAGS_LOCK_BH = 0x2;
inline constexpr u32 XA_FLAGS_TRACK_FREE = 0x4;     // allocating: free slots carry the free mark
inline constexpr u32 XA_FLAGS_ZERO_BUSY = 0x8;      // index 0 is never free
inline constexpr u32 XA_FLAGS_ALLOC_WRAPPED = 0x10;  // a cyclic allocation wrapped
inline constexpr u32 XA_FLAGS_ACCOUNT = 0x20;        // node allocations are accounted

inline constexpr u32 XA_FREE_MARK = 0;
inline constexpr u32 XA_MARK_MAX = 2;
// A search filter above the marks: any present entry.
inline constexpr u32 XA_PRESENT = 8;

// Initial flags: a plain array, allocating from index 0, from index 1.
inline constexpr u32 XA_FLAGS_PLAIN = 0;
inline constexpr u32 XA_FLAGS_ALLOC = XA_FLAGS_TRACK_FREE | (1u << (ROOT_TAG_SHIFT + XA_FREE_MARK));
inline constexpr u32 XA_FLAGS_ALLOC1 = XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY;

inline void xa_lock(xa_tree*) { zuv_irq_lock(); }
inline void xa_unlock(xa_tree*) { zuv_irq_unlock(); }

// ---------------------------------------------------------------------------
// Operations.

// The entry; null for an absent index or a zero entry.
void* xa_lookup(xa_tree* xa, u32 index);
// The previous entry (a zero entry as null), or an error entry.
void* xa_set_entry(xa_tree* xa, u32 index, void* entry, alloc_flags flags);
void* xa_store_held(xa_tree* xa, u32 index, void* entry, alloc_flags flags);
void* xa_remove_entry(xa_tree* xa, u32 index);
void* xa_erase_held(xa_tree* xa, u32 index);
// Stores entry only when the index held expected; the entry found.
void* xa_cmpxchg_held(xa_tree* xa, u32 index, void* expected, void* entry, alloc_flags flags);
// 0; -EBUSY when the index holds anything (a zero entry too); -ENOMEM; -EINVAL.
[[nodiscard]] int xa_insert_held(xa_tree* xa, u32 index, void* entry, alloc_flags flags);
// 0 with the lowest free index of [min, max] in id; -EBUSY; -ENOMEM; -EINVAL.
[[nodiscard]] int xa_alloc_id_held(xa_tree* xa, u32* id, void* entry, u32 max, u32 min, alloc_flags flags);
// From max(min, next) on, wrapping to min: 0, or 1 when the search wrapped.
[[nodiscard]] int xa_alloc_cyclic_held(xa_tree* xa, u32* id, void* entry, u32 max, u32 min, u32* next,
                                       alloc_flags flags);
// The first entry at or after (strictly after, for next) *index and at most
// max, with a mark (filter 0-2) or any (XA_PRESENT); its index stored back.
void* xa_find_from(xa_tree* xa, u32* index, u32 max, u32 filter);
void* xa_find_next(xa_tree* xa, u32* index, u32 max, u32 filter);
// Empties the array and frees its nodes; the entries are the caller's.
void xa_teardown(xa_tree* xa);

void xa_mark_set_held(xa_tree* xa, u32 index, u32 mark);
void xa_mark_clear_held(xa_tree* xa, u32 index, u32 mark);
void xa_mark_set_locked(xa_tree* xa, u32 index, u32 mark);
void xa_mark_clear_locked(xa_tree* xa, u32 index, u32 mark);
int xa_mark_test(xa_tree* xa, u32 index, u32 mark);

// Up to count present (or marked) entries from first to max, in index order.
u32 xa_collect(xa_tree* xa, void** results, u32 first, u32 max, u32 count, u32 filter);
// Unlinks an empty node from its parent, which frees it.
void xa_node_remove(radix_tree_node* node, void (*update)(radix_tree_node* node));

// ---------------------------------------------------------------------------
// Cursors.

// Cursor states besides a node (null: the root's head).
inline radix_tree_node* const XA_CURSOR_BOUNDS = reinterpret_cast<radix_tree_node*>(static_cast<uptr>(1));
inline radix_tree_node* const XA_CURSOR_RESTART = reinterpret_cast<radix_tree_node*>(static_cast<uptr>(3));

struct xa_cursor {
    xa_tree* array;
    u32 index;
    u8 shift;          // order of the entry worked on: 0
    u8 sibling_count;  // multi-index entries: none here
    u8 offset;         // slot of index in node
    radix_tree_node* node;   // the node, null for the head, or a state (restart, bounds, error entry)
    radix_tree_node* spare;  // allocated by the out-of-memory step for the next node creation
    void (*update)(radix_tree_node* node);
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(xa_cursor, index, 4);
VMOD_CHECK_OFFSET(xa_cursor, shift, 8);
VMOD_CHECK_OFFSET(xa_cursor, offset, 10);
VMOD_CHECK_OFFSET(xa_cursor, node, 12);
VMOD_CHECK_OFFSET(xa_cursor, spare, 16);
VMOD_CHECK_OFFSET(xa_cursor, update, 20);
VMOD_CHECK_SIZE(xa_cursor, 24);
#endif

inline xa_cursor xa_cursor_at(xa_tree* xa, u32 index)
{
    return {xa, index, 0, 0, 0, XA_CURSOR_RESTART, nullptr, nullptr};
}

// Back to the restart state at another index.
inline void xa_cursor_set(xa_cursor* xas, u32 index)
{
    xas->index = index;
    xas->node = XA_CURSOR_RESTART;
}

// Restart, bounds and error states are not positions.
inline bool xa_cursor_invalid(const xa_cursor* xas) { return reinterpret_cast<uptr>(xas->node) & 3; }
inline int xa_cursor_error(const xa_cursor* xas) { return xa_err(xas->node); }
inline void xa_cursor_set_error(xa_cursor* xas, int error)
{
    xas->node = static_cast<radix_tree_node*>(xa_mk_internal(error));
}

void* xa_cursor_begin(xa_cursor* xas);
void* xa_cursor_read(xa_cursor* xas);
void* xa_cursor_make_path(xa_cursor* xas, bool allow_root);
void* xa_cursor_write(xa_cursor* xas, void* entry);
void* xa_cursor_seek(xa_cursor* xas, u32 max);
void* xa_cursor_seek_marked(xa_cursor* xas, u32 max, u32 mark);
bool xa_cursor_mark_test(const xa_cursor* xas, u32 mark);
void xa_cursor_mark_set(const xa_cursor* xas, u32 mark);
void xa_cursor_mark_clear(const xa_cursor* xas, u32 mark);
void xa_cursor_marks_reset(const xa_cursor* xas);
radix_tree_node* xa_cursor_node_new(xa_cursor* xas, u32 shift);
void xa_cursor_free_subtree(xa_cursor* xas, radix_tree_node* top);
// After -ENOMEM: a spare node with the caller's flags and the restart
// state; true to run the operation again. Any other state gives a left-over
// spare back; false.
bool xa_cursor_nomem(xa_cursor* xas, alloc_flags flags);
// The same inside the lock, left for an allocation that may sleep.
bool xa_cursor_nomem_locked(xa_cursor* xas, alloc_flags flags);

// Makes every node that index .. last needs.
void xa_cursor_make_range(xa_cursor* xas, u32 last);
// The next read starts again from the root after the current index.
void xa_cursor_pause(xa_cursor* xas);
// The entry of the index before or after the cursor's, with the cursor there.
void* xa_cursor_step_back(xa_cursor* xas);
void* xa_cursor_step_forward(xa_cursor* xas);
// An entry already in the cursor's range, or null.
void* xa_cursor_seek_conflict(xa_cursor* xas);

}  // namespace vmod
