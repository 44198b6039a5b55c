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

// A side of a node: its left or its right child slot. The fix-ups are
// written once for one side and used mirrored for the other.
using side = rb_tree_node* rb_tree_node::*;
constexpr side left_side = &rb_tree_node::left;
constexpr side right_side = &rb_tree_node::right;

// One step of the insertion fix-up, with parent hanging on the In side of
// its red-parented black grandparent. Returns true when the tree is
// balanced; otherwise node and parent moved up two levels.
template <side In, side Out, typename Rotate>
inline bool insert_step(rb_tree_node*& node, rb_tree_node*& parent, rb_tree_node* gparent, rb_tree_root* root,
                        Rotate rotate)
{
    rb_tree_node* tmp = gparent->*Out;
    if (tmp && rb_is_red(tmp)) {
        // Red uncle: recolour and carry the red up to the grandparent.
        set_parent_colour(tmp, gparent, rb_colour_black);
        set_parent_colour(parent, gparent, rb_colour_black);
        node = gparent;
        parent = rb_parent(node);
        set_parent_colour(node, parent, colour_red);
        return false;
    }
    tmp = parent->*Out;
    if (node == tmp) {
        // Rotate at parent so the red pair leans to the In side.
        tmp = node->*In;
        parent->*Out = tmp;
        node->*In = parent;
        if (tmp)
            set_parent_colour(tmp, parent, rb_colour_black);
        set_parent_colour(parent, node, colour_red);
        rotate(parent, node);
        parent = node;
        tmp = node->*Out;
    }
    // Rotate at the grandparent: parent takes its place, black.
    gparent->*In = tmp;
    parent->*Out = gparent;
    if (tmp)
        set_parent_colour(tmp, gparent, rb_colour_black);
    rotate_set_parents(gparent, parent, root, colour_red);
    rotate(gparent, parent);
    return true;
}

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
        bool done = parent != gparent->right
                        ? insert_step<left_side, right_side>(node, parent, gparent, root, rotate)
                        : insert_step<right_side, left_side>(node, parent, gparent, root, rotate);
        if (done)
            return;
    }
}

// One step of the deletion fix-up, with the short side (node, null at
// first) the In child of parent; its sibling exists, its side being a black
// taller. Returns true when the tree is balanced; otherwise the shortage
// moved up to parent.
template <side In, side Out, typename Rotate>
inline bool erase_step(rb_tree_node*& node, rb_tree_node*& parent, rb_tree_root* root, Rotate rotate)
{
    rb_tree_node* sibling = parent->*Out;
    if (rb_is_red(sibling)) {
        // Rotate the red sibling above parent; the new sibling is black.
        rb_tree_node* t = sibling->*In;
        parent->*Out = t;
        sibling->*In = parent;
        set_parent_colour(t, parent, rb_colour_black);
        rotate_set_parents(parent, sibling, root, colour_red);
        rotate(parent, sibling);
        sibling = t;
    }
    rb_tree_node* far = sibling->*Out;
    if (!far || rb_is_black(far)) {
        rb_tree_node* near = sibling->*In;
        if (!near || rb_is_black(near)) {
            // Both nephews black: the sibling turns red, and the shortage
            // moves up unless parent can turn black.
            set_parent_colour(sibling, parent, colour_red);
            if (rb_is_red(parent)) {
                set_black(parent);
                return true;
            }
            node = parent;
            parent = rb_parent(node);
            return parent == nullptr;
        }
        // Near nephew red: rotate at the sibling so the red one is far.
        far = near->*Out;
        sibling->*In = far;
        near->*Out = sibling;
        parent->*Out = near;
        if (far)
            set_parent_colour(far, sibling, rb_colour_black);
        rotate(sibling, near);
        far = sibling;
        sibling = near;
    }
    // Far nephew red: rotate at parent and recolour.
    rb_tree_node* near = sibling->*In;
    parent->*Out = near;
    sibling->*In = parent;
    set_parent_colour(far, sibling, rb_colour_black);
    if (near)
        set_parent(near, parent);
    rotate_set_parents(parent, sibling, root, rb_colour_black);
    rotate(parent, sibling);
    return true;
}

// Repairs the black height after a black leaf left parent's subtree.
template <typename Rotate>
inline void erase_fixup(rb_tree_node* parent, rb_tree_root* root, Rotate rotate)
{
    rb_tree_node* node = nullptr;
    for (;;) {
        // node is null or a child; a null node is on the side without one.
        bool done = node != parent->right ? erase_step<left_side, right_side>(node, parent, root, rotate)
                                          : erase_step<right_side, left_side>(node, parent, root, rotate);
        if (done)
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

namespace {

// The last node reached by following one side from node.
template <side Toward>
inline rb_tree_node* outermost(rb_tree_node* node)
{
    if (node) {
        while (node->*Toward)
            node = node->*Toward;
    }
    return node;
}

// The in-order neighbour on the Toward side (right: successor).
template <side Toward, side Back>
inline rb_tree_node* neighbour(const rb_tree_node* node)
{
    if (rb_node_unlinked(node))
        return nullptr;
    if (node->*Toward)
        return outermost<Back>(node->*Toward);
    rb_tree_node* parent;
    while ((parent = rb_parent(node)) && node == parent->*Toward)
        node = parent;
    return parent;
}

}  // namespace

rb_tree_node* rb_leftmost_node(const rb_tree_root* root) { return outermost<left_side>(root->node); }
rb_tree_node* rb_rightmost_node(const rb_tree_root* root) { return outermost<right_side>(root->node); }
rb_tree_node* rb_successor(const rb_tree_node* node) { return neighbour<right_side, left_side>(node); }
rb_tree_node* rb_predecessor(const rb_tree_node* node) { return neighbour<left_side, right_side>(node); }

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
