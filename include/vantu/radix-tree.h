// The radix tree: a sparse array keyed by a 32-bit index, built of 64-slot
// nodes (six index bits per level) with three one-bit tags per slot that
// are summarised upward. The xarray and the id allocators live on the same
// root, nodes and entry encoding.
//
// An entry is one word: 0 is empty; a pointer has its low two bits clear; a
// value entry has bit 0 set and its value in bits 1-31; an internal entry
// has low bits 10 and is a node link (the node's address, bit 1 set), the
// retry entry 1026, the zero entry 1030 or an error entry (an error number
// e stored as e << 2 | 2). The word is pointer-sized, but values keep 31
// bits and internal entries keep their numbers in every build.
#pragma once

#include <vantu/list.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Entries.

inline constexpr u32 xa_value_max = 0x7fffffff;

inline bool xa_is_value(const void* entry) { return reinterpret_cast<uptr>(entry) & 1; }

// Values above xa_value_max do not fit the 31 bits of an entry.
inline void* xa_mk_value(u32 value)
{
    WARN_ON_ONCE(value > xa_value_max);
    return reinterpret_cast<void*>(static_cast<uptr>(value & xa_value_max) << 1 | 1);
}

inline u32 xa_to_value(const void* entry) { return static_cast<u32>(reinterpret_cast<uptr>(entry) >> 1); }

inline bool xa_is_internal(const void* entry) { return (reinterpret_cast<uptr>(entry) & 3) == 2; }

inline void* xa_mk_internal(long v) { return reinterpret_cast<void*>(static_cast<uptr>(v) << 2 | 2); }

// Arithmetic: error entries give their negative number back.
inline long xa_to_internal(const void* entry) { return static_cast<long>(reinterpret_cast<intptr_t>(entry) >> 2); }

inline void* const xa_retry_entry = reinterpret_cast<void*>(static_cast<uptr>(1026));
inline void* const xa_zero_entry = reinterpret_cast<void*>(static_cast<uptr>(1030));

inline bool xa_is_retry(const void* entry) { return entry == xa_retry_entry; }
inline bool xa_is_zero(const void* entry) { return entry == xa_zero_entry; }

// Error entries are the internal values -4095 to -1: the top words.
inline constexpr intptr_t xa_error_floor = -4095 * 4 + 2;

inline bool xa_is_err(const void* entry)
{
    intptr_t word = reinterpret_cast<intptr_t>(entry);
    return xa_is_internal(entry) && word >= xa_error_floor && word < 0;
}

inline int xa_err(const void* entry) { return xa_is_err(entry) ? static_cast<int>(xa_to_internal(entry)) : 0; }

// Node addresses lie above the first page, so small internal values never
// look like links.
inline constexpr uptr xa_node_floor = 4096;

inline bool xa_is_node(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uptr>(entry) > xa_node_floor && !xa_is_err(entry);
}

// Sibling links, the other small internal values and the retry entry: not
// for storing through the plain operations.
inline bool xa_is_advanced(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uptr>(entry) <= reinterpret_cast<uptr>(xa_retry_entry);
}

// ---------------------------------------------------------------------------
// Root and nodes.

inline constexpr u32 radix_tree_map_shift = 6;
inline constexpr u32 radix_tree_map_size = 1u << radix_tree_map_shift;
inline constexpr u32 radix_tree_map_mask = radix_tree_map_size - 1;
inline constexpr u32 radix_tree_max_tags = 3;
inline constexpr u32 radix_tree_tag_words = radix_tree_map_size / 32;

// Root flags: bits 4-24 are the node allocation flags of a radix tree, bit
// 2 marks an id map, bits 25-27 are the root copies of tags 0-2.
inline constexpr u32 ROOT_IS_IDR = 0x4;
inline constexpr u32 ROOT_ALLOC_FLAGS_MASK = 0x1fffff0;
inline constexpr u32 ROOT_TAG_SHIFT = 25;
inline constexpr u32 ROOT_TAGS_MASK = 0x7u << ROOT_TAG_SHIFT;

// Tag 0 of an id map: this id (or some id of the subtree) is free.
inline constexpr u32 idr_free_tag = 0;

struct xa_tree {
    u32 flags;
    void* head;  // null, the entry of index 0 alone, or a node link
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(xa_tree, head, 4);
VMOD_CHECK_SIZE(xa_tree, 8);
#endif

struct radix_tree_node {
    u8 shift;        // index bits below this node's slots: 0, 6, ... 30
    u8 offset;       // slot in the parent
    u8 count;        // occupied slots (an id map counts reserved ids too)
    u8 value_count;  // value entries among them
    radix_tree_node* parent;
    xa_tree* owner_root;
    // Self-linked while the node is in use; a freed node's RCU record.
    union {
        list_head user_list;
        rcu_head rcu;
    };
    void* slots[radix_tree_map_size];
    u32 tag_sets[radix_tree_max_tags][radix_tree_tag_words];  // word 0: slots 0-31
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(radix_tree_node, parent, 4);
VMOD_CHECK_OFFSET(radix_tree_node, owner_root, 8);
VMOD_CHECK_OFFSET(radix_tree_node, user_list, 12);
VMOD_CHECK_OFFSET(radix_tree_node, slots, 20);
VMOD_CHECK_OFFSET(radix_tree_node, tag_sets, 276);
VMOD_CHECK_SIZE(radix_tree_node, 300);
#endif

inline radix_tree_node* xa_entry_to_node(const void* entry)
{
    return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uptr>(entry) - 2);
}

inline void* xa_node_to_entry(const radix_tree_node* node)
{
    return reinterpret_cast<void*>(reinterpret_cast<uptr>(node) | 2);
}

// The largest index below a node (64-bit: a top node of shift 30 covers
// more than the index space).
inline u64 radix_tree_node_maxindex(const radix_tree_node* node)
{
    return (static_cast<u64>(radix_tree_map_size) << node->shift) - 1;
}

inline bool radix_tree_node_tag_test(const radix_tree_node* node, u32 tag, u32 offset)
{
    return (node->tag_sets[tag][offset / 32] >> (offset % 32)) & 1;
}

inline void radix_tree_node_tag_set(radix_tree_node* node, u32 tag, u32 offset)
{
    node->tag_sets[tag][offset / 32] |= 1u << (offset % 32);
}

inline void radix_tree_node_tag_clear(radix_tree_node* node, u32 tag, u32 offset)
{
    node->tag_sets[tag][offset / 32] &= ~(1u << (offset % 32));
}

inline bool radix_tree_node_tag_any(const radix_tree_node* node, u32 tag)
{
    return node->tag_sets[tag][0] | node->tag_sets[tag][1];
}

inline void radix_tree_node_tag_fill(radix_tree_node* node, u32 tag)
{
    node->tag_sets[tag][0] = ~0u;
    node->tag_sets[tag][1] = ~0u;
}

inline bool xa_root_tag_test(const xa_tree* root, u32 tag) { return root->flags & (1u << (ROOT_TAG_SHIFT + tag)); }
inline void xa_root_tag_set(xa_tree* root, u32 tag) { root->flags |= 1u << (ROOT_TAG_SHIFT + tag); }
inline void xa_root_tag_clear(xa_tree* root, u32 tag) { root->flags &= ~(1u << (ROOT_TAG_SHIFT + tag)); }

// Slots are read and written as single words: readers under RCU may look
// at them while a writer works.
inline void* xa_slot_read(void* const* slot) { return __atomic_load_n(slot, __ATOMIC_RELAXED); }
inline void xa_slot_write(void** slot, void* entry) { __atomic_store_n(slot, entry, __ATOMIC_RELEASE); }

// ---------------------------------------------------------------------------
// The node cache and the preload list.

// Creates the node cache and registers the preload drain; the runtime
// start-up calls it once.
void radix_tree_setup();
// Returns every preloaded node to the cache (the processor-death event).
int radix_tree_drain_preload(unsigned cpu);

// Fill the preload list to 11 nodes: 0 or -ENOMEM (the nodes already on
// the list stay). The checked form warns once when the flags cannot sleep;
// the other does nothing then.
[[nodiscard]] int radix_tree_preload_checked(alloc_flags flags);
[[nodiscard]] int radix_tree_preload_if_sleeping(alloc_flags flags);
[[nodiscard]] int idr_preload_nodes(alloc_flags flags);

// Nodes taken from the cache and not yet given back: in trees, on the
// preload list, as cursors' spares or waiting for a grace period.
u32 radix_tree_nodes_out();

// Node handling shared with the xarray. A node from the cache is cleared;
// giving one back at once is only for nodes no reader has seen; a node
// that leaves a tree goes back one grace period later.
radix_tree_node* radix_tree_node_from_cache(alloc_flags flags);
void radix_tree_node_to_cache(radix_tree_node* node);
void radix_tree_node_release(radix_tree_node* node);

// ---------------------------------------------------------------------------
// Lookup, insert, delete and replace.

// 0; -EEXIST when the slot holds anything; -ENOMEM.
[[nodiscard]] int radix_tree_insert_item(xa_tree* root, u32 index, void* item);
void* radix_tree_find(const xa_tree* root, u32 index);
// The entry of the index and where it lives; node and slot are null when
// the index lies beyond the tree (node null alone: the root's head).
void* radix_tree_walk_to(const xa_tree* root, u32 index, radix_tree_node** node_out, void*** slot_out);
void** radix_tree_find_slot(const xa_tree* root, u32 index);
void* radix_tree_remove(xa_tree* root, u32 index);
// Removes the entry only when it is item (or anything, for a null item).
void* radix_tree_remove_if(xa_tree* root, u32 index, void* item);

void radix_tree_replace_in_slot(xa_tree* root, radix_tree_node* node, void** slot, void* item);
void radix_tree_replace_root_slot(xa_tree* root, void** slot, void* item);

// ---------------------------------------------------------------------------
// Tags.

void* radix_tree_set_tag(xa_tree* root, u32 index, u32 tag);
void* radix_tree_clear_tag(xa_tree* root, u32 index, u32 tag);
int radix_tree_test_tag(const xa_tree* root, u32 index, u32 tag);
u32 radix_tree_has_tag(const xa_tree* root, u32 tag);

// ---------------------------------------------------------------------------
// Chunk walks.

struct radix_tree_cursor {
    u32 index;       // the current index
    u32 chunk_end;   // the first index beyond the current chunk (0: the end of the index space)
    u32 tag_window;  // tags of the slots from the current one on (tagged walks)
    radix_tree_node* node;  // the node of the current slot; null for the head
};

// Scan flags: the tag number, a tagged walk, a contiguous walk.
inline constexpr u32 RADIX_SCAN_TAG_MASK = 0x0f;
inline constexpr u32 RADIX_SCAN_TAGGED = 0x10;
inline constexpr u32 RADIX_SCAN_CONTIG = 0x20;

// A walk from index start.
inline void radix_tree_cursor_start(radix_tree_cursor* cursor, u32 start)
{
    cursor->index = 0;
    cursor->chunk_end = start;
    cursor->tag_window = 0;
    cursor->node = nullptr;
}

// The slot of the next present (or tagged) entry from the cursor's
// chunk_end on, with the cursor on it; null at the end of the walk.
void** radix_tree_scan_chunk(const xa_tree* root, radix_tree_cursor* cursor, u32 flags);

// The next slot of the current chunk, or null when the chunk is done (a
// contiguous walk that meets a gap ends the whole walk).
inline void** radix_tree_next_slot(radix_tree_cursor* cursor, void** slot, u32 flags)
{
    if (flags & RADIX_SCAN_TAGGED) {
        // The window ends with the chunk: the next scan goes on from there
        // (and ends a walk that passed the last index).
        if (cursor->index + 1 == cursor->chunk_end)
            return nullptr;
        cursor->tag_window >>= 1;
        u32 step = 1;
        if (!(cursor->tag_window & 1)) {
            if (flags & RADIX_SCAN_CONTIG) {
                cursor->index++;
                cursor->chunk_end = 0;
                return nullptr;
            }
            if (!cursor->tag_window)
                return nullptr;
            u32 skip = static_cast<u32>(__builtin_ctz(cursor->tag_window));
            cursor->tag_window >>= skip;
            step += skip;
        }
        cursor->index += step;
        return slot + step;
    }
    u64 end = cursor->chunk_end ? cursor->chunk_end : 1ull << 32;
    while (static_cast<u64>(cursor->index) + 1 < end) {
        cursor->index++;
        slot++;
        if (xa_slot_read(slot))
            return slot;
        if (flags & RADIX_SCAN_CONTIG) {
            cursor->chunk_end = 0;
            return nullptr;
        }
    }
    return nullptr;
}

// A retry entry was met: the next scan starts again at the same index.
inline void** radix_tree_iter_retry(radix_tree_cursor* cursor)
{
    cursor->chunk_end = cursor->index;
    cursor->tag_window = 0;
    return nullptr;
}

// The next scan resumes after the cursor's index (null, for the caller's
// slot variable).
void** radix_tree_iter_restart_after(void** slot, radix_tree_cursor* cursor);
// Deletes the entry of the cursor's slot; the walk goes on after it.
void radix_tree_iter_remove(xa_tree* root, radix_tree_cursor* cursor, void** slot);
void radix_tree_iter_replace_slot(xa_tree* root, const radix_tree_cursor* cursor, void** slot, void* item);
void radix_tree_iter_clear_tag(xa_tree* root, const radix_tree_cursor* cursor, u32 tag);

// Up to count entries (or slots) from first on, in index order.
u32 radix_tree_gather(const xa_tree* root, void** results, u32 first, u32 count);
u32 radix_tree_gather_tagged(const xa_tree* root, void** results, u32 first, u32 count, u32 tag);
u32 radix_tree_gather_tagged_slots(const xa_tree* root, void*** results, u32 first, u32 count, u32 tag);

// ---------------------------------------------------------------------------
// Id maps.

// The slot of the lowest free index from the cursor's chunk_end up to max,
// with the cursor on it; ERR_PTR(-ENOSPC) or ERR_PTR(-ENOMEM).
void** idr_find_free_slot(xa_tree* root, radix_tree_cursor* cursor, alloc_flags flags, u32 max);
// Frees every node below top, each after a grace period.
void radix_tree_free_nodes(radix_tree_node* top);

}  // namespace vmod
