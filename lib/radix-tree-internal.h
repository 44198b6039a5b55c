// Node helpers that the radix tree, the xarray and the id allocators share;
// not for callers outside the library.
#pragma once

#include <vantu/radix-tree.h>

namespace vmod {

// Walks compute the next index in 64 bits and stop at the end of the
// 32-bit index space.
inline constexpr u64 radix_tree_index_end = 1ull << 32;

// The largest index of a tree of `bits` index bits (the top node's shift
// plus 6; 0: no node, only index 0).
inline u64 radix_tree_bits_maxindex(u32 bits) { return bits ? (1ull << bits) - 1 : 0; }

// The slot of node on the way to index.
inline u32 radix_tree_index_offset(const radix_tree_node* node, u64 index)
{
    return (index >> node->shift) & radix_tree_map_mask;
}

// The slot number of slot in node; 0 for the head (no node).
inline u32 radix_tree_slot_offset(const radix_tree_node* node, void* const* slot)
{
    return node ? static_cast<u32>(slot - node->slots) : 0;
}

// A tag of a slot; for the head (no node), the root's copy.
inline bool radix_tree_slot_tag_test(const xa_tree* root, const radix_tree_node* node, u32 tag, u32 offset)
{
    return node ? radix_tree_node_tag_test(node, tag, offset) : xa_root_tag_test(root, tag);
}

// Sets a tag on a slot and on the summaries above it, up to the root's
// copy; a node that has the tag already has it above as well.
inline void radix_tree_tag_set_upward(xa_tree* root, radix_tree_node* node, u32 tag, u32 offset)
{
    while (node) {
        if (radix_tree_node_tag_test(node, tag, offset))
            return;
        radix_tree_node_tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    xa_root_tag_set(root, tag);
}

// Clears a tag on a slot, and on each summary above while the node below
// has no tagged slot left.
inline void radix_tree_clear_tag_upward(xa_tree* root, radix_tree_node* node, u32 tag, u32 offset)
{
    while (node) {
        radix_tree_node_tag_clear(node, tag, offset);
        if (radix_tree_node_tag_any(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa_root_tag_clear(root, tag);
}

// The tags of a node's slots from offset on, for a tagged walk's cursor.
inline void radix_tree_set_tag_window(radix_tree_cursor* cursor, const radix_tree_node* node, u32 offset, u32 tag)
{
    u32 word = offset / 32;
    u32 bit = offset % 32;
    u32 window = node->tag_sets[tag][word] >> bit;
    // From the first word the window takes 32 slots, joined across words.
    if (word == 0) {
        if (bit)
            window |= node->tag_sets[tag][1] << (32 - bit);
        cursor->chunk_end = cursor->index + 32;
    }
    cursor->tag_window = window;
}

// The lowest slot at or after offset whose id-map free tag is set; 64 for
// none. The node's 64 tags read as one word.
inline u32 idr_next_free_tagged(const radix_tree_node* node, u32 offset)
{
    static_assert(radix_tree_tag_words == 2, "a node's tags are two words");
    if (offset >= radix_tree_map_size)
        return radix_tree_map_size;
    const u32* words = node->tag_sets[idr_free_tag];
    u64 tags = (static_cast<u64>(words[1]) << 32 | words[0]) >> offset;
    return tags ? offset + static_cast<u32>(__builtin_ctzll(tags)) : radix_tree_map_size;
}

// A free slot of a leaf where an id map's allocation finds one.
struct idr_free_slot {
    radix_tree_node* leaf;
    u32 offset;
    u32 index;
};

// The lowest free slot at or after start when the tree's nodes already
// lead to it down the first subtree that has one; false when the search has
// to climb back, make a node, grow the tree, or fails (idr_find_free_slot
// does all that).
inline bool idr_find_free_direct(const xa_tree* root, u64 start, u32 max, idr_free_slot* found)
{
    void* head = xa_slot_read(&root->head);
    if (!xa_is_node(head) || !xa_root_tag_test(root, idr_free_tag))
        return false;
    radix_tree_node* node = xa_entry_to_node(head);
    if (start > radix_tree_node_maxindex(node))
        return false;
    for (;;) {
        u32 offset = radix_tree_index_offset(node, start);
        u32 free = idr_next_free_tagged(node, offset);
        if (free == radix_tree_map_size)
            return false;
        // A later slot: its subtree's first index.
        if (free != offset)
            start = (start & ~radix_tree_node_maxindex(node)) + (static_cast<u64>(free) << node->shift);
        if (start > max)
            return false;
        if (node->shift == 0) {
            *found = {node, free, static_cast<u32>(start)};
            return true;
        }
        void* child = xa_slot_read(&node->slots[free]);
        if (!xa_is_node(child))
            return false;
        node = xa_entry_to_node(child);
    }
}

// Empties a slot: its tags go (an id map's free tag is set instead), the
// node's count drops and emptied nodes are freed; whether a node was.
bool radix_tree_delete_slot(xa_tree* root, radix_tree_node* node, void** slot);

// From slot (null: a fresh scan from the cursor's chunk_end) to the next
// present entry of the walk, scanning again after a retry entry. The slot
// with its entry in *entry, or null at the end of the walk.
void** radix_tree_seek_present(const xa_tree* root, radix_tree_cursor* cursor, void** slot, u32 flags, void** entry);

}  // namespace vmod
