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
void radix_tree_tag_set_upward(xa_tree* root, radix_tree_node* node, u32 tag, u32 offset);
// Clears a tag on a slot, and on each summary above while the node below
// has no tagged slot left.
void radix_tree_tag_clear_upward(xa_tree* root, radix_tree_node* node, u32 tag, u32 offset);

// Empties a slot: its tags go (an id map's free tag is set instead), the
// node's count drops and emptied nodes are freed; whether a node was.
bool radix_tree_delete_slot(xa_tree* root, radix_tree_node* node, void** slot);

// From slot (null: a fresh scan from the cursor's chunk_end) to the next
// present entry of the walk, scanning again after a retry entry. The slot
// with its entry in *entry, or null at the end of the walk.
void** radix_tree_seek_present(const xa_tree* root, radix_tree_cursor* cursor, void** slot, u32 flags, void** entry);

}  // namespace vmod
