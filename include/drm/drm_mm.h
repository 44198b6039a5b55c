// The range allocator: disjoint sub-ranges of one 64-bit number range. A
// node (drm_mm_block) lives in its caller's record and must stay in place
// while allocated. Free space is kept as holes, each owned by the node
// before it and indexed three ways: by size, by address (each subtree
// carrying its largest hole) and most recent first. An interval tree over
// the allocated nodes answers overlap queries.
//
// No lock of its own: every allocator is serialised by its owner. Failures
// are -ENOSPC and leave the node untouched.
#pragma once

#include <vantu/list.h>
#include <vantu/rbtree.h>
#include <vantu/types.h>

namespace vmod {

struct drm_mm_allocator;
struct drm_print_sink;

inline constexpr u32 DRM_MM_BLOCK_ALLOCATED = 1u << 0;
inline constexpr u32 DRM_MM_BLOCK_SCANNED = 1u << 1;

struct drm_mm_block {
    u32 colour;  // the caller's tag, handed to the colour-adjust hook
    u64 start;
    u64 size;
    drm_mm_allocator* allocator;
    list_head node_list;     // every node of the allocator by start, anchored at the head node
    list_head hole_stack;    // while the node has a hole
    rb_tree_node span_rb;    // interval tree of allocated nodes
    rb_tree_node hole_size_rb;
    rb_tree_node hole_addr_rb;
    u64 subtree_last;      // interval tree: largest start + size - 1 of the subtree
    u64 hole_size;         // of the hole after this node; 0: none
    u64 subtree_max_hole;  // address tree: largest hole of the subtree
    u32 flags;             // DRM_MM_BLOCK_*
};

// May narrow the candidate [*start, *end) of the hole after hole_node for
// a node of this colour.
using drm_mm_colour_adjust_fn = void (*)(const drm_mm_block* hole_node, u32 colour, u64* start, u64* end);

struct drm_mm_allocator {
    drm_mm_colour_adjust_fn colour_adjust;  // null after setup; the owner sets it
    list_head hole_stack;                   // most recently made hole first
    // Never allocated. It starts at the end of the range and its size is
    // the negated range size, so its hole is the space before the first
    // node (the whole range when empty) and the last node's hole ends at
    // the range end.
    drm_mm_block head_node;
    rb_tree_cached_root span_tree;   // allocated nodes by start
    rb_tree_cached_root holes_size;  // larger holes to the left; equal sizes go right
    rb_tree_root holes_addr;         // by hole start; equal starts go right
    u32 scan_count;                  // nodes taken by scans
};

// Search modes of placing and scanning; any other value is best fit.
inline constexpr u32 DRM_MM_FIT_BEST = 0;    // smallest fitting hole, then larger ones
inline constexpr u32 DRM_MM_FIT_LOW = 1;     // lowest address first
inline constexpr u32 DRM_MM_FIT_HIGH = 2;    // highest address first, placed at the top
inline constexpr u32 DRM_MM_FIT_RECENT = 3;  // most recently made hole first
inline constexpr u32 DRM_MM_FIT_ONCE = 1u << 31;  // added to a mode: only the first hole is tried

// The state of one eviction scan; the caller owns it.
struct drm_mm_scan_roster {
    drm_mm_allocator* allocator;
    u64 size;
    u64 alignment;       // 0: none
    u64 remainder_mask;  // alignment - 1 for a power of two, else 0
    u64 range_start;
    u64 range_end;  // exclusive
    u64 hit_start;  // all ones until a take finds room
    u64 hit_end;
    u32 colour;
    u32 mode;  // without DRM_MM_FIT_ONCE
};

inline bool drm_mm_block_allocated(const drm_mm_block* node) { return node->flags & DRM_MM_BLOCK_ALLOCATED; }
inline bool drm_mm_block_scanned(const drm_mm_block* node) { return node->flags & DRM_MM_BLOCK_SCANNED; }
inline u64 drm_mm_hole_start(const drm_mm_block* node) { return node->start + node->size; }
inline u64 drm_mm_hole_end(const drm_mm_block* node) { return drm_mm_hole_start(node) + node->hole_size; }
// True when no node is allocated.
inline bool drm_mm_clean(const drm_mm_allocator* mm) { return mm->head_node.node_list.next == &mm->head_node.node_list; }

// An empty allocator over [start, start + size).
void drm_mm_setup(drm_mm_allocator* mm, u64 start, u64 size);
// Warns when a node is left; frees nothing.
void drm_mm_teardown(drm_mm_allocator* mm);

// Finds room for size numbers, aligned (0 or 1: none) and inside
// [range_start, range_end), and allocates node there. The node's fields
// are written only on success.
[[nodiscard]] int drm_mm_place_node_in_range(drm_mm_allocator* mm, drm_mm_block* node, u64 size, u64 alignment,
                                             u32 colour, u64 range_start, u64 range_end, u32 mode);
// Allocates node at the start, size and colour already stored in it.
[[nodiscard]] int drm_mm_reserve_fixed(drm_mm_allocator* mm, drm_mm_block* node);
// Its range and its hole join the hole of the node before it.
void drm_mm_release_node(drm_mm_block* node);
// Moves an allocation to another record, which takes the old one's place.
void drm_mm_transfer_node(drm_mm_block* old_node, drm_mm_block* new_node);

// The allocated node with the lowest start that overlaps [start, last]
// (last inclusive), or the head node when none does.
drm_mm_block* drm_mm_first_overlap(drm_mm_allocator* mm, u64 start, u64 last);

// Eviction scan. The caller takes allocated nodes, likeliest victims first,
// until a take answers true (a hole fits); then gives every taken node back
// in the reverse order and evicts those for which give-back answers true.
// The allocator must not change while nodes are taken. A scan for size 0
// would find nothing to make room for: -EINVAL, and the roster is unused.
[[nodiscard]] int drm_mm_scan_begin(drm_mm_scan_roster* scan, drm_mm_allocator* mm, u64 size, u64 alignment, u32 colour,
                       u64 range_start, u64 range_end, u32 mode);
bool drm_mm_scan_take(drm_mm_scan_roster* scan, drm_mm_block* node);
bool drm_mm_scan_give_back(drm_mm_scan_roster* scan, drm_mm_block* node);
// After the evictions: a neighbour whose colour still keeps the found place
// from fitting, or null.
drm_mm_block* drm_mm_scan_color_victim(drm_mm_scan_roster* scan);

// The layout, one line per node and hole, and the totals.
void drm_mm_report(const drm_mm_allocator* mm, drm_print_sink* printer);

}  // namespace vmod
