// An interval tree of closed 32-bit intervals [start, last] on the
// augmented red-black tree: ordered by start (an equal start goes right),
// each node carrying the largest last of its subtree.
#pragma once

#include <vantu/rbtree.h>

namespace vmod {

struct itree_node {
    rb_tree_node rb;
    u32 start;
    u32 last;
    u32 max_last;
};

void itree_insert_node(itree_node* node, rb_tree_cached_root* root);
void itree_remove_node(itree_node* node, rb_tree_cached_root* root);
// The interval with the smallest start that overlaps [start, last], or null.
itree_node* itree_first_overlap(const rb_tree_cached_root* root, u32 start, u32 last);
// The next interval after node, in start order, that overlaps [start, last].
itree_node* itree_next_overlap(const itree_node* node, u32 start, u32 last);

// The rotation hook: the new subtree root takes the old one's largest last,
// the old one recomputes its own.
void itree_augment_rotate(rb_tree_node* old_root, rb_tree_node* new_root);

}  // namespace vmod
