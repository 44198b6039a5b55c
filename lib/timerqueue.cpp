// The timer queue: a cached red-black tree ordered by expiry time.
#include <vantu/timerqueue.h>

#include <vantu/printk.h>

namespace vmod {

namespace {

constexpr const char* timerqueue_label = "lib/timerqueue";
constexpr int insert_linked_line = 38;
constexpr int remove_unlinked_line = 55;

bool insert_linked_warned;
bool remove_unlinked_warned;

}  // namespace

bool timerqueue_insert_node(timerqueue_head* head, timerqueue_node* node)
{
    if (!rb_node_unlinked(&node->node))
        zuv_warn_once(&insert_linked_warned, timerqueue_label, insert_linked_line);

    rb_tree_node** link = &head->root.node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // Only a strictly earlier time goes left: equal times keep their order.
        if (node->expires < rb_entry(parent, &timerqueue_node::node)->expires) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_rebalance_cached(&node->node, head, leftmost);
    return leftmost;
}

bool timerqueue_remove_node(timerqueue_head* head, timerqueue_node* node)
{
    // A node in no queue has no links to undo: erasing it would corrupt the tree.
    if (rb_node_unlinked(&node->node)) {
        zuv_warn_once(&remove_unlinked_warned, timerqueue_label, remove_unlinked_line);
        return head->root.node != nullptr;
    }
    rb_remove_node_cached(&node->node, head);
    rb_node_clear(&node->node);
    return head->root.node != nullptr;
}

timerqueue_node* timerqueue_next_node(const timerqueue_node* node)
{
    if (!node)
        return nullptr;
    return rb_entry_or_null(rb_successor(&node->node), &timerqueue_node::node);
}

}  // namespace vmod
