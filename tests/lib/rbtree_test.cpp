// The red-black tree, the interval tree and the timer queue, checked
// against the standard containers and a brute-force scan, with the tree's
// invariants verified after the changes.
#include "support/sim_test.h"

#include <vantu/interval_tree.h>
#include <vantu/rbtree.h>
#include <vantu/timerqueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

using namespace vmod;

namespace {

// The tree links nodes embedded in their owners and knows nothing of keys. The tests own the
// items, and an item must stay at its address for as long as it is linked.
struct item {
    int key;
    rb_tree_node node;
};

item* item_of(rb_tree_node* n) { return rb_entry(n, &item::node); }

// The user's side of an insertion: descend by key (equal keys go right),
// link, rebalance, and keep the cached leftmost.
void insert(rb_tree_cached_root* root, item* it)
{
    // The link is the address of the pointer to fill in, first the root's and then a child's. An
    // empty tree therefore needs no special case: the loop does not run and the root pointer
    // itself is set.
    rb_tree_node** link = &root->root.node;
    rb_tree_node* parent = nullptr;
    // Holds only while the descent has gone left at each step. A single step to the right means
    // that some node comes before the new one.
    bool leftmost = true;
    while (*link) {
        parent = *link;
        // The comparison is strict, so an equal key goes to the right and the new item comes after
        // those already present.
        if (it->key < item_of(parent)->key) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    // The node must be linked as a child before the rebalancing, which climbs from it through the
    // parent pointers and may rotate it.
    rb_link_node(&it->node, parent, link);
    rb_insert_rebalance_cached(&it->node, root, leftmost);
}

// Checks every rule of the tree below node and returns its black height;
// collects the in-order keys. Failures are reported with the node's key.
int check_subtree(const rb_tree_node* node, const rb_tree_node* parent, std::vector<int>* keys, int* height)
{
    // An empty subtree counts as one black level and leaves the height alone, so the callers start
    // their heights at 0.
    if (!node)
        return 1;
    const int key = rb_entry(node, &item::node)->key;
    EXPECT_EQ(rb_parent(node), parent) << "parent link of " << key;
    // The parent pointer and the colour share one word: the colour sits in a low bit that
    // alignment leaves free, and bit 1 must not be disturbed.
    EXPECT_EQ(node->parent_colour & 2, 0u) << "bit 1 of " << key;
    if (rb_is_red(node)) {
        EXPECT_FALSE(node->left && rb_is_red(node->left)) << "red " << key << " has a red left child";
        EXPECT_FALSE(node->right && rb_is_red(node->right)) << "red " << key << " has a red right child";
    }
    int hl = 0, hr = 0;
    int bl = check_subtree(node->left, node, keys, &hl);
    // Stored between the two recursive calls, which is what puts the keys in order.
    keys->push_back(key);
    int br = check_subtree(node->right, node, keys, &hr);
    EXPECT_EQ(bl, br) << "black heights differ below " << key;
    *height = 1 + std::max(hl, hr);
    // The two sides were checked to be equal, so the left one stands for both. A black leaf gives
    // 1 + 1 = 2 and a red leaf gives 1.
    return bl + (rb_is_black(node) ? 1 : 0);
}

struct tree_shape {
    std::vector<int> keys;
    int height = 0;
};

tree_shape check_tree(const rb_tree_cached_root& root)
{
    tree_shape shape;
    if (root.root.node) {
        EXPECT_TRUE(rb_is_black(root.root.node)) << "the root is red";
    }
    // The root must have no parent, so null is expected there. The recursion gathers the keys
    // through the child pointers alone, which makes the walks by successor and predecessor an
    // independent check.
    check_subtree(root.root.node, nullptr, &shape.keys, &shape.height);
    EXPECT_EQ(root.leftmost, rb_leftmost_node(&root.root)) << "cached leftmost";
    EXPECT_TRUE(std::is_sorted(shape.keys.begin(), shape.keys.end()));
    return shape;
}

std::vector<int> walk_forward(const rb_tree_root& root)
{
    std::vector<int> keys;
    for (rb_tree_node* n = rb_leftmost_node(&root); n; n = rb_successor(n))
        keys.push_back(item_of(n)->key);
    return keys;
}

std::vector<int> walk_backward(const rb_tree_root& root)
{
    std::vector<int> keys;
    for (rb_tree_node* n = rb_rightmost_node(&root); n; n = rb_predecessor(n))
        keys.push_back(item_of(n)->key);
    return keys;
}

}  // namespace

// Without rebalancing, ascending keys would form a single chain 1000 nodes high. A red-black tree
// of n nodes is at most 2 * log2(n + 1) high, which for 1000 comes to 19.
TEST(RbTree, AscendingInsertsStayBalanced)
{
    // Sized once and never grown, because the tree keeps pointers into the vector and a
    // reallocation would leave them dangling.
    std::vector<item> items(1000);
    rb_tree_cached_root root = {};
    for (int i = 0; i < 1000; i++) {
        items[i].key = i + 1;
        insert(&root, &items[i]);
    }
    tree_shape shape = check_tree(root);
    ASSERT_EQ(shape.keys.size(), 1000u);
    EXPECT_EQ(shape.keys.front(), 1);
    EXPECT_EQ(shape.keys.back(), 1000);
    EXPECT_LE(shape.height, static_cast<int>(2 * std::log2(1001.0)));
    EXPECT_EQ(item_of(rb_rightmost_node(&root.root))->key, 1000);
}

// Random inserts and erases with many equal keys, against std::multiset:
// the in-order walks both ways and all invariants after every change.
TEST(RbTree, RandomInsertsAndErasesMatchAMultiset)
{
    std::mt19937 rng(15);
    // Held by pointer, so the items stay where they are while the vector grows and its elements
    // change places.
    std::vector<std::unique_ptr<item>> live;
    std::multiset<int> model;
    rb_tree_cached_root root = {};
    for (int step = 0; step < 6000; step++) {
        // The first half inserts in 65 of 100 steps and the second half in 35, so the tree grows
        // to some hundreds of items and then shrinks. With only 500 possible keys, many are equal.
        bool grow = live.empty() || rng() % 100 < (step < 3000 ? 65u : 35u);
        if (grow) {
            auto it = std::make_unique<item>();
            it->key = static_cast<int>(rng() % 500);
            insert(&root, it.get());
            model.insert(it->key);
            live.push_back(std::move(it));
        } else {
            size_t victim = rng() % live.size();
            // The plain removal knows nothing of the cached leftmost, so it is moved on by hand.
            // This has to happen before the removal, while the node's links still lead to its
            // successor.
            if (root.leftmost == &live[victim]->node)
                root.leftmost = rb_successor(&live[victim]->node);
            rb_remove_node(&live[victim]->node, &root.root);
            // Erasing by iterator takes out one element. Erasing by key would drop all the equal
            // ones and leave the model short.
            model.erase(model.find(live[victim]->key));
            // Overwriting the pointer frees the removed item, so it comes after the unlinking and
            // after the last use of its key. If the victim is itself the last element, the move
            // changes nothing and pop_back frees it.
            live[victim] = std::move(live.back());
            live.pop_back();
        }
        // Runs at each seventh step, and at each step while fewer than eight items are live, where
        // removals often reach the root.
        if (step % 7 == 0 || live.size() < 8) {
            tree_shape shape = check_tree(root);
            ASSERT_EQ(shape.keys, std::vector<int>(model.begin(), model.end())) << "step " << step;
        }
        // The helpers record failures without stopping the test. This ends the run at the first
        // bad step instead of repeating the error thousands of times.
        if (::testing::Test::HasFailure())
            FAIL() << "at step " << step;
    }
    EXPECT_EQ(walk_forward(root.root), std::vector<int>(model.begin(), model.end()));
    EXPECT_EQ(walk_backward(root.root), std::vector<int>(model.rbegin(), model.rend()));
    // Draining through the cached form empties the tree.
    while (root.leftmost)
        rb_remove_node_cached(root.leftmost, &root);
    EXPECT_EQ(root.root.node, nullptr);
}

TEST(RbTree, NeighboursEndWithNullAndUnlinkedNodesHaveNone)
{
    item a{1, {}}, b{2, {}}, c{3, {}};
    rb_tree_cached_root root = {};
    // The middle key goes in first and becomes the root, with the others as its two children. The
    // successor of a and the predecessor of c are then reached by going up.
    insert(&root, &b);
    insert(&root, &a);
    insert(&root, &c);
    EXPECT_EQ(rb_successor(&c.node), nullptr);
    EXPECT_EQ(rb_predecessor(&a.node), nullptr);
    EXPECT_EQ(rb_successor(&a.node), &b.node);
    EXPECT_EQ(rb_predecessor(&c.node), &b.node);

    item loose{4, {}};
    // Clearing marks the node as being in no tree, which the neighbour functions recognise, so
    // they return null instead of following links.
    rb_node_clear(&loose.node);
    EXPECT_TRUE(rb_node_unlinked(&loose.node));
    EXPECT_EQ(rb_successor(&loose.node), nullptr);
    EXPECT_EQ(rb_predecessor(&loose.node), nullptr);

    rb_tree_root empty = {};
    EXPECT_EQ(rb_leftmost_node(&empty), nullptr);
    EXPECT_EQ(rb_rightmost_node(&empty), nullptr);
    EXPECT_EQ(rb_postorder_first(&empty), nullptr);

    rb_tree_cached_root one = {};
    insert(&one, &loose);
    rb_remove_node(&loose.node, &one.root);
    EXPECT_EQ(one.root.node, nullptr);
}

// Children come before their parents and the root last; each node can be
// freed as soon as it is returned (the sanitizer sees any later read).
TEST(RbTree, PostOrderWalkAllowsFreeingEachNode)
{
    std::mt19937 rng(3);
    rb_tree_cached_root root = {};
    for (int i = 0; i < 300; i++) {
        item* it = new item{static_cast<int>(rng() % 1000), {}};
        insert(&root, it);
    }
    std::set<const rb_tree_node*> seen;
    const rb_tree_node* last = nullptr;
    size_t count = 0;
    for (rb_tree_node* n = rb_postorder_first(&root.root); n;) {
        // The links of n are still readable, since n itself has not been freed. The set holds the
        // children's addresses, which are compared and not followed.
        EXPECT_TRUE(!n->left || seen.count(n->left)) << "left child after its parent";
        EXPECT_TRUE(!n->right || seen.count(n->right)) << "right child after its parent";
        seen.insert(n);
        last = n;
        // The next node has to be found before the delete, because the step reads the parent link
        // of the current one.
        rb_tree_node* next = rb_postorder_next(n);
        delete item_of(n);
        n = next;
        count++;
    }
    EXPECT_EQ(count, 300u);
    // Compares addresses only. The root has been freed by now, and the tree's root pointer still
    // holds its old value.
    EXPECT_EQ(last, root.root.node);
}

TEST(RbTree, ReplaceKeepsShapeAndColours)
{
    using replace_fn = void (*)(rb_tree_node*, rb_tree_node*, rb_tree_root*);
    for (replace_fn replace : {rb_replace, rb_replace_rcu}) {
        std::vector<item> items(50);
        rb_tree_cached_root root = {};
        for (int i = 0; i < 50; i++) {
            items[i].key = i * 2;
            insert(&root, &items[i]);
        }
        // Every position: the root, inner nodes and leaves.
        for (int i = 0; i < 50; i++) {
            item fresh{items[i].key, {}};
            // Copied before the call, so the new node is compared with what the old one held at
            // that time. The equality covers the colour and the parent together, as they share a
            // word.
            uptr pc = items[i].node.parent_colour;
            rb_tree_node* l = items[i].node.left;
            rb_tree_node* r = items[i].node.right;
            replace(&items[i].node, &fresh.node, &root.root);
            EXPECT_EQ(fresh.node.parent_colour, pc);
            EXPECT_EQ(fresh.node.left, l);
            EXPECT_EQ(fresh.node.right, r);
            // The replacement works on the plain root and leaves the cached leftmost alone, so it
            // is looked up again before check_tree compares it. This matters at i = 0, where the
            // leftmost node itself is exchanged.
            root.leftmost = rb_leftmost_node(&root.root);
            tree_shape shape = check_tree(root);
            EXPECT_EQ(shape.keys.size(), 50u);
            std::vector<rb_tree_node*> order;
            for (rb_tree_node* n = rb_leftmost_node(&root.root); n; n = rb_successor(n))
                order.push_back(n);
            // The keys ascend with the array index, so the replacement of item i must be number i
            // in the order.
            EXPECT_EQ(order[i], &fresh.node);
            // Puts the original back before fresh goes out of scope. Otherwise the tree would keep
            // a pointer to a dead local, and the next round would start from a different tree.
            replace(&fresh.node, &items[i].node, &root.root);
        }
        check_tree(root);
    }
}

// ---------------------------------------------------------------------------
// Interval tree: the augmented form.

namespace {

const itree_node* itree_of(const rb_tree_node* n) { return rb_entry(n, &itree_node::rb); }

// Every node's max_last recomputed from scratch; returns the subtree's.
u32 check_max_last(const rb_tree_node* n, int* bad)
{
    // Zero is the smallest unsigned value, so an empty side never affects the maximum.
    if (!n)
        return 0;
    const itree_node* it = itree_of(n);
    u32 m = std::max({it->last, check_max_last(n->left, bad), check_max_last(n->right, bad)});
    // The recomputed maximum is returned and not the stored one, so a wrong summary is counted at
    // its own node and does not mislead the checks further up.
    if (it->max_last != m)
        (*bad)++;
    return m;
}

}  // namespace

TEST(IntervalTree, SummariesHoldAndQueriesMatchABruteForceScan)
{
    std::mt19937 rng(7);
    std::vector<std::unique_ptr<itree_node>> live;
    rb_tree_cached_root root = {};
    for (int step = 0; step < 4000; step++) {
        if (live.empty() || rng() % 100 < 60) {
            auto n = std::make_unique<itree_node>();
            n->start = rng() % 10000;
            // The end is inclusive. Three intervals in four span at most 49 and the rest up to
            // 2999; the long ones reach past many later starts, which is where a search has to
            // rely on max_last.
            n->last = n->start + rng() % (rng() % 4 ? 50 : 3000);
            itree_insert_node(n.get(), &root);
            live.push_back(std::move(n));
        } else {
            size_t victim = rng() % live.size();
            itree_remove_node(live[victim].get(), &root);
            live[victim] = std::move(live.back());
            live.pop_back();
        }
        int bad = 0;
        check_max_last(root.root.node, &bad);
        ASSERT_EQ(bad, 0) << "max_last wrong after step " << step;
        ASSERT_EQ(root.leftmost, rb_leftmost_node(&root.root)) << "step " << step;

        if (step % 5)
            continue;
        u32 qs = rng() % 11000;
        u32 ql = qs + rng() % 400;
        std::vector<const itree_node*> want;
        // Two closed intervals overlap when each starts no later than the other ends, so sharing a
        // single point is enough.
        for (auto& n : live)
            if (n->start <= ql && n->last >= qs)
                want.push_back(n.get());
        std::vector<const itree_node*> got;
        for (const itree_node* n = itree_first_overlap(&root, qs, ql); n; n = itree_next_overlap(n, qs, ql))
            got.push_back(n);
        // In start order, and the same set.
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                                   [](const itree_node* a, const itree_node* b) { return a->start < b->start; }));
        // Equal starts may come out in either order, so both lists are sorted by address to
        // compare them as sets. This must follow the check of the start order, which it destroys.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "query [" << qs << ", " << ql << "] at step " << step;
    }
}

TEST(IntervalTree, QueriesOutsideEveryIntervalFindNothing)
{
    // The last field is the summary, left at 0 here because the insertion computes it.
    itree_node a{{}, 100, 200, 0}, b{{}, 300, 300, 0};
    rb_tree_cached_root root = {};
    EXPECT_EQ(itree_first_overlap(&root, 0, ~0u), nullptr);
    itree_insert_node(&a, &root);
    itree_insert_node(&b, &root);
    struct {
        u32 start, last;
        const itree_node* first;
    } cases[] = {
        {0, 99, nullptr},     // before the leftmost start
        {301, 500, nullptr},  // above the largest last
        {201, 299, nullptr},  // in the gap
        {200, 200, &a},       // touching a's last
        {0, 100, &a},         // touching a's start
        {250, 300, &b},
        {150, 1000, &a},
    };
    for (auto& c : cases)
        EXPECT_EQ(itree_first_overlap(&root, c.start, c.last), c.first) << c.start << "-" << c.last;
    // The search goes on in start order from the given node, with the same query: 150 to 1000 also
    // covers 300, and nothing starts after that.
    EXPECT_EQ(itree_next_overlap(&a, 150, 1000), &b);
    EXPECT_EQ(itree_next_overlap(&b, 150, 1000), nullptr);
}

// ---------------------------------------------------------------------------
// Timer queue.

using TimerQueue = SimTest;

TEST_F(TimerQueue, EqualTimesKeepTheirOrderAndTheFirstIsCached)
{
    run([&] {
        timerqueue_head head;
        timerqueue_init_head(&head);
        std::vector<timerqueue_node> nodes(6);
        const s64 times[] = {50, 20, 50, 10, 50, -5};
        // An insertion reports whether the new node became the first. That holds for 50 in the
        // empty queue and then for 20, 10 and -5; the repeated 50s come behind an earlier time.
        const bool first[] = {true, true, false, true, false, true};
        for (int i = 0; i < 6; i++) {
            timerqueue_init(&nodes[i]);
            nodes[i].expires = times[i];
            EXPECT_EQ(timerqueue_insert_node(&head, &nodes[i]), first[i]) << i;
        }
        std::vector<timerqueue_node*> order;
        for (timerqueue_node* n = timerqueue_first(&head); n; n = timerqueue_next_node(n))
            order.push_back(n);
        // The times are signed, so -5 leads. The three nodes at 50 keep the order of their
        // insertion: 0, 2, 4.
        std::vector<timerqueue_node*> want = {&nodes[5], &nodes[3], &nodes[1], &nodes[0], &nodes[2], &nodes[4]};
        EXPECT_EQ(order, want);
        EXPECT_EQ(timerqueue_next_node(nullptr), nullptr);

        for (int i : {5, 3, 1, 0, 2}) {
            // The result tells whether the queue still has a node after the removal, so it is true
            // five times and false for the last one.
            EXPECT_TRUE(timerqueue_remove_node(&head, &nodes[i])) << i;
            EXPECT_TRUE(rb_node_unlinked(&nodes[i].node));
        }
        EXPECT_EQ(timerqueue_first(&head), &nodes[4]);
        EXPECT_FALSE(timerqueue_remove_node(&head, &nodes[4]));
        EXPECT_EQ(timerqueue_first(&head), nullptr);
    });
    EXPECT_EQ(board(), "");
}

TEST_F(TimerQueue, MisuseWarnsOnceAndRemovingAnIdleNodeLeavesTheQueue)
{
    run([&] {
        timerqueue_head head;
        timerqueue_init_head(&head);
        timerqueue_node a, b;
        timerqueue_init(&a);
        timerqueue_init(&b);
        a.expires = 1;
        b.expires = 2;
        timerqueue_insert_node(&head, &a);
        // b is in no queue: removing it changes nothing, twice.
        EXPECT_TRUE(timerqueue_remove_node(&head, &b));
        // The node stays marked as idle, so a second removal behaves like the first. The result is
        // true because a is still queued.
        EXPECT_TRUE(timerqueue_remove_node(&head, &b));
        EXPECT_EQ(timerqueue_first(&head), &a);
        EXPECT_TRUE(rb_node_unlinked(&b.node));
        EXPECT_EQ(head.root.node, &a.node);
        // Nodes never marked as idle warn, once, and are still queued.
        timerqueue_node c = {}, d = {};
        // These two were zeroed and not passed to timerqueue_init, and zero is not the mark of an
        // idle node. At time 0, c goes ahead of a and is reported as first; d, at 3, goes to the
        // end.
        c.expires = 0;
        d.expires = 3;
        EXPECT_TRUE(timerqueue_insert_node(&head, &c));
        EXPECT_FALSE(timerqueue_insert_node(&head, &d));
        EXPECT_TRUE(timerqueue_remove_node(&head, &c));
        EXPECT_TRUE(timerqueue_remove_node(&head, &d));
        EXPECT_FALSE(timerqueue_remove_node(&head, &a));
    });
    // Misuse happens twice on each path, two removals and two insertions, yet each place warns
    // once. The total of 2 shows that no other warning was printed.
    EXPECT_EQ(count_of(board(), "WARNING: at lib/timerqueue:55"), 1u) << board();
    EXPECT_EQ(count_of(board(), "WARNING: at lib/timerqueue:38"), 1u) << board();
    EXPECT_EQ(count_of(board(), "WARNING"), 2u) << board();
}
