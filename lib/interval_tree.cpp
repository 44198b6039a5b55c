// Interval tree over the augmented red-black tree.
#include <vantu/interval_tree.h>

namespace vmod {

namespace {

inline itree_node* entry(rb_tree_node* rb) { return rb_entry(rb, &itree_node::rb); }
inline const itree_node* entry(const rb_tree_node* rb) { return rb_entry(rb, &itree_node::rb); }

// The largest last of node's subtree, from its children's summaries.
u32 subtree_max_last(const itree_node* node)
{
    u32 max = node->last;
    if (node->rb.left && entry(node->rb.left)->max_last > max)
        max = entry(node->rb.left)->max_last;
    if (node->rb.right && entry(node->rb.right)->max_last > max)
        max = entry(node->rb.right)->max_last;
    return max;
}

void propagate(rb_tree_node* rb, rb_tree_node* stop)
{
    while (rb != stop) {
        itree_node* node = entry(rb);
        u32 max = subtree_max_last(node);
        // Above an unchanged summary nothing changes either.
        if (node->max_last == max)
            break;
        node->max_last = max;
        rb = rb_parent(rb);
    }
}

void copy(rb_tree_node* old_node, rb_tree_node* new_node) { entry(new_node)->max_last = entry(old_node)->max_last; }

constexpr rb_augment_callbacks augment = {propagate, copy, itree_augment_rotate};

// The overlapping interval with the smallest start in node's subtree, whose
// max_last is known to reach start.
itree_node* subtree_search(itree_node* node, u32 start, u32 last)
{
    for (;;) {
        // A left subtree that reaches start holds the answer if there is
        // one at all: everything further right starts later still.
        if (node->rb.left) {
            itree_node* left = entry(node->rb.left);
            if (left->max_last >= start) {
                node = left;
                continue;
            }
        }
        if (node->start > last)
            return nullptr;
        if (node->last >= start)
            return node;
        if (!node->rb.right)
            return nullptr;
        node = entry(node->rb.right);
        if (node->max_last < start)
            return nullptr;
    }
}

}  // namespace

void itree_augment_rotate(rb_tree_node* old_root, rb_tree_node* new_root)
{
    entry(new_root)->max_last = entry(old_root)->max_last;
    entry(old_root)->max_last = subtree_max_last(entry(old_root));
}

void itree_insert_node(itree_node* node, rb_tree_cached_root* root)
{
    rb_tree_node** link = &root->root.node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        itree_node* p = entry(parent);
        if (p->max_last < node->last)
            p->max_last = node->last;
        if (node->start < p->start) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    node->max_last = node->last;
    rb_link_node(&node->rb, parent, link);
    if (leftmost)
        root->leftmost = &node->rb;
    rb_insert_rebalance_augmented(&node->rb, &root->root, itree_augment_rotate);
}

void itree_remove_node(itree_node* node, rb_tree_cached_root* root)
{
    if (root->leftmost == &node->rb)
        root->leftmost = rb_successor(&node->rb);
    rb_erase_augmented(&node->rb, &root->root, &augment);
}

itree_node* itree_first_overlap(const rb_tree_cached_root* root, u32 start, u32 last)
{
    if (!root->root.node)
        return nullptr;
    itree_node* top = entry(root->root.node);
    if (top->max_last < start)
        return nullptr;
    if (root->leftmost && entry(root->leftmost)->start > last)
        return nullptr;
    return subtree_search(top, start, last);
}

itree_node* itree_next_overlap(const itree_node* node, u32 start, u32 last)
{
    for (;;) {
        if (node->rb.right) {
            itree_node* right = entry(node->rb.right);
            if (right->max_last >= start) {
                if (itree_node* found = subtree_search(right, start, last))
                    return found;
            }
        }
        // Up to the first ancestor reached from its left: the next in order.
        const rb_tree_node* cur = &node->rb;
        rb_tree_node* parent;
        while ((parent = rb_parent(cur)) && cur == parent->right)
            cur = parent;
        if (!parent)
            return nullptr;
        node = entry(parent);
        if (node->start > last)
            return nullptr;
        if (node->last >= start)
            return const_cast<itree_node*>(node);
    }
}

}  // namespace vmod
