// The intrusive red-black tree. The links live in the user's records; the
// user compares keys and links a new node during its own descent, and the
// library rebalances, unlinks and walks. Equal keys are allowed: where they
// go is the inserting user's choice. Users serialise changes themselves.
//
// The augmented form keeps a per-subtree summary in the user's records: the
// library calls the user's rotate callback after each rotation, and the
// user's erase path (rb_erase_augmented below) its propagate and copy.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

// Three words, in this order. The parent word carries the colour in bit 0
// (1 black, 0 red); bit 1 stays 0, so nodes are at least 4-byte aligned. A
// node whose parent word holds its own address is in no tree.
struct rb_tree_node {
    uptr parent_colour;
    rb_tree_node* right;
    rb_tree_node* left;
};

struct rb_tree_root {
    rb_tree_node* node;
};

// The root and the smallest node, which the user keeps up to date: a new
// node is the leftmost when its descent only went left; an erased leftmost
// hands the place to its successor first.
struct rb_tree_cached_root {
    rb_tree_root root;
    rb_tree_node* leftmost;
};

inline constexpr uptr rb_colour_black = 1;

inline rb_tree_node* rb_parent(const rb_tree_node* node)
{
    return reinterpret_cast<rb_tree_node*>(node->parent_colour & ~uptr{3});
}
inline bool rb_is_black(const rb_tree_node* node) { return node->parent_colour & rb_colour_black; }
inline bool rb_is_red(const rb_tree_node* node) { return !rb_is_black(node); }

// Marks a node as in no tree, and tests for the mark.
inline void rb_node_clear(rb_tree_node* node) { node->parent_colour = reinterpret_cast<uptr>(node); }
inline bool rb_node_unlinked(const rb_tree_node* node)
{
    return node->parent_colour == reinterpret_cast<uptr>(node);
}

inline bool rb_tree_empty(const rb_tree_root* root) { return root->node == nullptr; }

// Links node as a red leaf into the child slot `link` of parent (or the
// root slot with a null parent), ready for rb_insert_rebalance.
inline void rb_link_node(rb_tree_node* node, rb_tree_node* parent, rb_tree_node** link)
{
    node->parent_colour = reinterpret_cast<uptr>(parent);
    node->left = nullptr;
    node->right = nullptr;
    *link = node;
}

template <typename T>
inline T* rb_entry(rb_tree_node* node, rb_tree_node T::*member) { return container_of(node, member); }
template <typename T>
inline const T* rb_entry(const rb_tree_node* node, rb_tree_node T::*member) { return container_of(node, member); }
// The record of a node, or null for a null node.
template <typename T>
inline T* rb_entry_or_null(rb_tree_node* node, rb_tree_node T::*member)
{
    return node ? container_of(node, member) : nullptr;
}

// Called after each rotation with the old and the new root of the rotated
// subtree: the new root takes the old one's summary, the old one recomputes.
using rb_rotate_fn = void (*)(rb_tree_node* old_root, rb_tree_node* new_root);

struct rb_augment_callbacks {
    // Recomputes the summaries from node up to (not including) stop.
    void (*propagate)(rb_tree_node* node, rb_tree_node* stop);
    // new_node takes old_node's place and so its summary.
    void (*copy)(rb_tree_node* old_node, rb_tree_node* new_node);
    rb_rotate_fn rotate;
};

// node was just linked as a red leaf (rb_link_node); recolours and rotates
// until the tree is balanced again.
void rb_insert_rebalance(rb_tree_node* node, rb_tree_root* root);
void rb_insert_rebalance_augmented(rb_tree_node* node, rb_tree_root* root, rb_rotate_fn rotate);

// Unlinks a linked node and rebalances. The node's own fields are left as
// they were.
void rb_remove_node(rb_tree_node* node, rb_tree_root* root);
// The same for an augmented tree: summaries are fixed along the changed path.
void rb_erase_augmented(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* callbacks);
// The deletion fix-up alone, from the parent of a removed black leaf, for
// users that unlink augmented nodes themselves.
void rb_erase_rebalance_augmented(rb_tree_node* parent, rb_tree_root* root, rb_rotate_fn rotate);

// Cached-root forms: the leftmost pointer moves with insertions and erases.
inline void rb_insert_rebalance_cached(rb_tree_node* node, rb_tree_cached_root* root, bool leftmost)
{
    if (leftmost)
        root->leftmost = node;
    rb_insert_rebalance(node, &root->root);
}
rb_tree_node* rb_successor(const rb_tree_node* node);
inline void rb_remove_node_cached(rb_tree_node* node, rb_tree_cached_root* root)
{
    if (root->leftmost == node)
        root->leftmost = rb_successor(node);
    rb_remove_node(node, &root->root);
}

rb_tree_node* rb_leftmost_node(const rb_tree_root* root);
rb_tree_node* rb_rightmost_node(const rb_tree_root* root);
// In-order neighbours; null at either end and for an unlinked node.
rb_tree_node* rb_predecessor(const rb_tree_node* node);

// new_node takes old_node's parent, colour and children; no rebalancing, so
// the caller keeps the key order. The parent's slot (or the root) is
// written last, after the new node is complete, for lock-free readers.
void rb_replace(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root);
void rb_replace_rcu(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root);

// Post-order walk, children before parents: a user may free each node as it
// is returned.
rb_tree_node* rb_postorder_first(const rb_tree_root* root);
rb_tree_node* rb_postorder_next(const rb_tree_node* node);

}  // namespace vmod
