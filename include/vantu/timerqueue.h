// A time-ordered queue on the red-black tree: the earliest node is the
// cached leftmost, and equal times keep their insertion order.
#pragma once

#include <vantu/rbtree.h>

namespace vmod {

struct timerqueue_node {
    rb_tree_node node;
    s64 expires;
};

using timerqueue_head = rb_tree_cached_root;

inline void timerqueue_init_head(timerqueue_head* head)
{
    head->root.node = nullptr;
    head->leftmost = nullptr;
}
// A node starts out in no queue.
inline void timerqueue_init(timerqueue_node* node) { rb_node_clear(&node->node); }

// Adds node (which must be in no queue); true when it became the first.
bool timerqueue_insert_node(timerqueue_head* head, timerqueue_node* node);
// Removes node and marks it as in no queue; true when the queue still
// holds nodes.
bool timerqueue_remove_node(timerqueue_head* head, timerqueue_node* node);
// The earliest node, or null.
inline timerqueue_node* timerqueue_first(const timerqueue_head* head)
{
    return rb_entry_or_null(head->leftmost, &timerqueue_node::node);
}
// The node after node, or null (also for a null node).
timerqueue_node* timerqueue_next_node(const timerqueue_node* node);

}  // namespace vmod
