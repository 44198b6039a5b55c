// Red-black tree rebalancing, unlinking and walks.
//
// The fix-ups are the bottom-up ones: insertion recolours while the uncle
// is red and ends with one or two rotations; deletion moves the successor
// into a node with two children and repairs a lost black with at most three
// rotations. The plain and augmented forms share one body each, templated
// on the rotation hook, so the plain tree pays for no callback.
#include <vantu/rbtree.h>

namespace vmod {

namespace {

constexpr uptr colour_red = 0;

inline uptr parent_word(const rb_tree_node* parent, uptr colour) { return reinterpret_cast<uptr>(parent) | colour; }

inline void set_parent(rb_tree_node* node, rb_tree_node* parent)
{
    node->parent_colour = parent_word(parent, node->parent_colour & rb_colour_black);
}

inline void set_parent_colour(rb_tree_node* node, rb_tree_node* parent, uptr colour)
{
    node->parent_colour = parent_word(parent, colour);
}

inline void set_black(rb_tree_node* node) { node->parent_colour |= rb_colour_black; }

// Points parent's slot for old_child (or the root) at new_child.
inline void change_child(rb_tree_node* old_child, rb_tree_node* new_child, rb_tree_node* parent, rb_tree_root* root)
{
    if (!parent)
        root->node = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
}

// After a rotation: new_root takes old_root's parent and colour, old_root
// hangs below new_root with the given colour.
inline void rotate_set_parents(rb_tree_node* old_root, rb_tree_node* new_root, rb_tree_root* root, uptr colour)
{
    rb_tree_node* parent = rb_parent(old_root);
    new_root->parent_colour = old_root->parent_colour;
    set_parent_colour(old_root, new_root, colour);
    change_child(old_root, new_root, parent, root);
}

struct no_hook {
    void operator()(rb_tree_node*, rb_tree_node*) const {}
};

struct rotate_hook {
    rb_rotate_fn fn;
    void operator()(rb_tree_node* old_root, rb_tree_node* new_root) const { fn(old_root, new_root); }
};

struct no_augment {
    void propagate(rb_tree_node*, rb_tree_node*) const {}
    void copy(rb_tree_node*, rb_tree_node*) const {}
};

struct augment_hooks {
    const rb_augment_callbacks* cb;
    void propagate(rb_tree_node* node, rb_tree_node* stop) const { cb->propagate(node, stop); }
    void copy(rb_tree_node* old_node, rb_tree_node* new_node) const { cb->copy(old_node, new_node); }
};

template <typename Rotate>
inline void insert_fixup(rb_tree_node* node, rb_tree_root* root, Rotate rotate)
{
    // The node is red; its parent word carries no colour bit.
    rb_tree_node* parent = rb_parent(node);
    for (;;) {
        if (!parent) {
            // The root is black.
            set_parent_colour(node, nullptr, rb_colour_black);
            return;
        }
        if (rb_is_black(parent))
            return;
        // A red parent is not the root, so the grandparent exists (black).
        rb_tree_node* gparent = rb_parent(parent);
        rb_tree_node* tmp = gparent->right;
        if (parent != tmp) {
            // parent is the left child; tmp the uncle.
            if (tmp && rb_is_red(tmp)) {
                set_parent_colour(tmp, gparent, rb_colour_black);
                set_parent_colour(parent, gparent, rb_colour_black);
                node = gparent;
                parent = rb_parent(node);
                set_parent_colour(node, parent, colour_red);
                continue;
            }
            tmp = parent->right;
            if (node == tmp) {
                // Left-rotate at parent so the red pair leans left.
                tmp = node->left;
                parent->right = tmp;
                node->left = parent;
                if (tmp)
                    set_parent_colour(tmp, parent, rb_colour_black);
                set_parent_colour(parent, node, colour_red);
                rotate(parent, node);
                parent = node;
                tmp = node->right;
            }
            // Right-rotate at the grandparent.
            gparent->left = tmp;
            parent->right = gparent;
            if (tmp)
                set_parent_colour(tmp, gparent, rb_colour_black);
            rotate_set_parents(gparent, parent, root, colour_red);
            rotate(gparent, parent);
            return;
        }
        tmp = gparent->left;
        if (tmp && rb_is_red(tmp)) {
            set_parent_colour(tmp, gparent, rb_colour_black);
            set_parent_colour(parent, gparent, rb_colour_black);
            node = gparent;
            parent = rb_parent(node);
            set_parent_colour(node, parent, colour_red);
            continue;
        }
        tmp = parent->left;
        if (node == tmp) {
            tmp = node->right;
            parent->left = tmp;
            node->right = parent;
            if (tmp)
                set_parent_colour(tmp, parent, rb_colour_black);
            set_parent_colour(parent, node, colour_red);
            rotate(parent, node);
            parent = node;
            tmp = node->left;
        }
        gparent->right = tmp;
        parent->left = gparent;
        if (tmp)
            set_parent_colour(tmp, gparent, rb_colour_black);
        rotate_set_parents(gparent, parent, root, colour_red);
        rotate(gparent, parent);
        return;
    }
}

// Repairs the black height after a black leaf left parent's subtree: the
// side that lost it (node, null at first) is one black short.
template <typename Rotate>
inline void erase_fixup(rb_tree_node* parent, rb_tree_root* root, Rotate rotate)
{
    rb_tree_node* node = nullptr;
    for (;;) {
        // The sibling exists: its side is a black taller than node's.
        rb_tree_node* sibling = parent->right;
        if (node != sibling) {
            // node is the left child.
            if (rb_is_red(sibling)) {
                // Rotate the red sibling above parent; the new sibling is black.
                rb_tree_node* t = sibling->left;
                parent->right = t;
                sibling->left = parent;
                set_parent_colour(t, parent, rb_colour_black);
                rotate_set_parents(parent, sibling, root, colour_red);
                rotate(parent, sibling);
                sibling = t;
            }
            rb_tree_node* far = sibling->right;
            if (!far || rb_is_black(far)) {
                rb_tree_node* near = sibling->left;
                if (!near || rb_is_black(near)) {
                    // Both nephews black: the sibling turns red, and the
                    // shortage moves up unless parent can turn black.
                    set_parent_colour(sibling, parent, colour_red);
                    if (rb_is_red(parent)) {
                        set_black(parent);
                        return;
                    }
                    node = parent;
                    parent = rb_parent(node);
                    if (!parent)
                        return;
                    continue;
                }
                // Near nephew red: right-rotate at the sibling.
                far = near->right;
                sibling->left = far;
                near->right = sibling;
                parent->right = near;
                if (far)
                    set_parent_colour(far, sibling, rb_colour_black);
                rotate(sibling, near);
                far = sibling;
                sibling = near;
            }
            // Far nephew red: left-rotate at parent and recolour.
            rb_tree_node* near = sibling->left;
            parent->right = near;
            sibling->left = parent;
            set_parent_colour(far, sibling, rb_colour_black);
            if (near)
                set_parent(near, parent);
            rotate_set_parents(parent, sibling, root, rb_colour_black);
            rotate(parent, sibling);
            return;
        }
        sibling = parent->left;
        if (rb_is_red(sibling)) {
            rb_tree_node* t = sibling->right;
            parent->left = t;
            sibling->right = parent;
            set_parent_colour(t, parent, rb_colour_black);
            rotate_set_parents(parent, sibling, root, colour_red);
            rotate(parent, sibling);
            sibling = t;
        }
        rb_tree_node* far = sibling->left;
        if (!far || rb_is_black(far)) {
            rb_tree_node* near = sibling->right;
            if (!near || rb_is_black(near)) {
                set_parent_colour(sibling, parent, colour_red);
                if (rb_is_red(parent)) {
                    set_black(parent);
                    return;
                }
                node = parent;
                parent = rb_parent(node);
                if (!parent)
                    return;
                continue;
            }
            far = near->left;
            sibling->right = far;
            near->left = sibling;
            parent->left = near;
            if (far)
                set_parent_colour(far, sibling, rb_colour_black);
            rotate(sibling, near);
            far = sibling;
            sibling = near;
        }
        rb_tree_node* near = sibling->right;
        parent->left = near;
        sibling->right = parent;
        set_parent_colour(far, sibling, rb_colour_black);
        if (near)
            set_parent(near, parent);
        rotate_set_parents(parent, sibling, root, rb_colour_black);
        rotate(parent, sibling);
        return;
    }
}

// Unlinks node; returns the parent where a black leaf went missing (the
// start of the fix-up), or null when recolouring a child was enough.
template <typename Augment>
inline rb_tree_node* erase_unlink(rb_tree_node* node, rb_tree_root* root, Augment aug)
{
    rb_tree_node* child = node->right;
    rb_tree_node* left = node->left;
    rb_tree_node* rebalance;

    if (!left) {
        // At most a right child, which is then a red leaf below a black node.
        uptr pc = node->parent_colour;
        rb_tree_node* parent = rb_parent(node);
        change_child(node, child, parent, root);
        if (child) {
            child->parent_colour = pc;
            rebalance = nullptr;
        } else {
            rebalance = (pc & rb_colour_black) ? parent : nullptr;
        }
        aug.propagate(parent, nullptr);
        return rebalance;
    }
    if (!child) {
        // Only a left child: a red leaf that takes node's place and colour.
        uptr pc = node->parent_colour;
        rb_tree_node* parent = rb_parent(node);
        left->parent_colour = pc;
        change_child(node, left, parent, root);
        aug.propagate(parent, nullptr);
        return nullptr;
    }

    // Two children: the successor (leftmost of the right subtree) moves
    // into node's place; its own right child moves up into its slot.
    rb_tree_node* successor = child;
    rb_tree_node* parent;
    rb_tree_node* orphan;
    if (!child->left) {
        parent = successor;
        orphan = successor->right;
        aug.copy(node, successor);
    } else {
        do {
            parent = successor;
            successor = successor->left;
        } while (successor->left);
        orphan = successor->right;
        parent->left = orphan;
        successor->right = child;
        set_parent(child, successor);
        aug.copy(node, successor);
        aug.propagate(parent, successor);
    }
    successor->left = left;
    set_parent(left, successor);

    uptr pc = node->parent_colour;
    change_child(node, successor, rb_parent(node), root);
    if (orphan) {
        set_parent_colour(orphan, parent, rb_colour_black);
        rebalance = nullptr;
    } else {
        rebalance = rb_is_black(successor) ? parent : nullptr;
    }
    successor->parent_colour = pc;
    aug.propagate(successor, nullptr);
    return rebalance;
}

inline void replace_node(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root)
{
    rb_tree_node* parent = rb_parent(old_node);
    *new_node = *old_node;
    if (old_node->left)
        set_parent(old_node->left, new_node);
    if (old_node->right)
        set_parent(old_node->right, new_node);
    // The single store that makes the new node reachable comes last.
    __atomic_signal_fence(__ATOMIC_RELEASE);
    change_child(old_node, new_node, parent, root);
}

}  // namespace

void rb_insert_rebalance(rb_tree_node* node, rb_tree_root* root) { insert_fixup(node, root, no_hook{}); }

void rb_insert_rebalance_augmented(rb_tree_node* node, rb_tree_root* root, rb_rotate_fn rotate)
{
    insert_fixup(node, root, rotate_hook{rotate});
}

void rb_remove_node(rb_tree_node* node, rb_tree_root* root)
{
    if (rb_tree_node* parent = erase_unlink(node, root, no_augment{}))
        erase_fixup(parent, root, no_hook{});
}

void rb_erase_augmented(rb_tree_node* node, rb_tree_root* root, const rb_augment_callbacks* callbacks)
{
    if (rb_tree_node* parent = erase_unlink(node, root, augment_hooks{callbacks}))
        rb_erase_rebalance_augmented(parent, root, callbacks->rotate);
}

void rb_erase_rebalance_augmented(rb_tree_node* parent, rb_tree_root* root, rb_rotate_fn rotate)
{
    erase_fixup(parent, root, rotate_hook{rotate});
}

rb_tree_node* rb_leftmost_node(const rb_tree_root* root)
{
    rb_tree_node* n = root->node;
    if (!n)
        return nullptr;
    while (n->left)
        n = n->left;
    return n;
}

rb_tree_node* rb_rightmost_node(const rb_tree_root* root)
{
    rb_tree_node* n = root->node;
    if (!n)
        return nullptr;
    while (n->right)
        n = n->right;
    return n;
}

rb_tree_node* rb_successor(const rb_tree_node* node)
{
    if (rb_node_unlinked(node))
        return nullptr;
    if (rb_tree_node* n = node->right) {
        while (n->left)
            n = n->left;
        return n;
    }
    rb_tree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->right)
        node = parent;
    return parent;
}

rb_tree_node* rb_predecessor(const rb_tree_node* node)
{
    if (rb_node_unlinked(node))
        return nullptr;
    if (rb_tree_node* n = node->left) {
        while (n->right)
            n = n->right;
        return n;
    }
    rb_tree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->left)
        node = parent;
    return parent;
}

void rb_replace(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root)
{
    replace_node(old_node, new_node, root);
}

void rb_replace_rcu(rb_tree_node* old_node, rb_tree_node* new_node, rb_tree_root* root)
{
    replace_node(old_node, new_node, root);
}

namespace {

// The deepest node reached by going left when possible, else right.
rb_tree_node* deepest_first(rb_tree_node* node)
{
    for (;;) {
        if (node->left)
            node = node->left;
        else if (node->right)
            node = node->right;
        else
            return node;
    }
}

}  // namespace

rb_tree_node* rb_postorder_first(const rb_tree_root* root)
{
    return root->node ? deepest_first(root->node) : nullptr;
}

rb_tree_node* rb_postorder_next(const rb_tree_node* node)
{
    if (!node)
        return nullptr;
    rb_tree_node* parent = rb_parent(node);
    if (parent && node == parent->left && parent->right)
        return deepest_first(parent->right);
    return parent;
}

}  // namespace vmod
