// What the range-allocator tests share: a fixture running bodies on the
// simulated machine, the layout of an allocator as text, a check of its
// indexes against the node list, and the report collected into a string.
#pragma once

#include "support/sim_test.h"

#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/sprintf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

using RangeAllocator = SimTest;

inline constexpr vmod::u64 whole_range_end = ~0ull;

// Node records that stay in place, zeroed as a caller's fresh record is.
class node_pool {
public:
    vmod::drm_mm_block* fresh()
    {
        nodes_.emplace_back();
        std::memset(&nodes_.back(), 0, sizeof(vmod::drm_mm_block));
        return &nodes_.back();
    }
    vmod::drm_mm_block* at(vmod::drm_mm_allocator* mm, vmod::u64 start, vmod::u64 size, vmod::u32 colour = 0)
    {
        vmod::drm_mm_block* node = fresh();
        node->start = start;
        node->size = size;
        node->colour = colour;
        EXPECT_EQ(vmod::drm_mm_reserve_fixed(mm, node), 0) << std::hex << start << "+" << size;
        return node;
    }

private:
    std::deque<vmod::drm_mm_block> nodes_;
};

// "start-end used" for each node and "start-end free" for each hole, in
// address order, hexadecimal.
inline std::string mm_layout(const vmod::drm_mm_allocator* mm)
{
    using namespace vmod;
    std::string out;
    char buf[96];
    auto add = [&](u64 start, u64 end, const char* what) {
        std::snprintf(buf, sizeof(buf), "%s%llx-%llx %s", out.empty() ? "" : ", ", start, end, what);
        out += buf;
    };
    const list_head* head = &mm->head_node.node_list;
    auto add_hole = [&](const drm_mm_block* node) {
        if (node->hole_size)
            add(drm_mm_hole_start(node), drm_mm_hole_end(node), "free");
    };
    add_hole(&mm->head_node);
    for (const list_head* link = head->next; link != head; link = link->next) {
        const drm_mm_block* node = container_of(link, &drm_mm_block::node_list);
        add(node->start, node->start + node->size, "used");
        add_hole(node);
    }
    return out;
}

// Every index agrees with the node list: hole sizes, the hole stack's
// members, the order and the cached leftmost of the size tree, the order and
// subtree largest holes of the address tree, and the order, members and
// subtree lasts of the interval tree. Empty when all hold.
inline std::string mm_index_problem(const vmod::drm_mm_allocator* mm)
{
    using namespace vmod;
    std::string problem;
    auto fail = [&](const std::string& what) {
        if (problem.empty())
            problem = what;
    };
    const drm_mm_block* head = &mm->head_node;
    std::vector<const drm_mm_block*> holes, used;
    const drm_mm_block* node = head;
    do {
        const drm_mm_block* next = container_of(node->node_list.next, &drm_mm_block::node_list);
        if (next->node_list.prev != &node->node_list)
            fail("node list back link");
        if (node->hole_size != next->start - drm_mm_hole_start(node))
            fail("hole size of the node at " + std::to_string(node->start));
        if (node->hole_size)
            holes.push_back(node);
        if (node != head) {
            used.push_back(node);
            if (!drm_mm_block_allocated(node) || drm_mm_block_scanned(node))
                fail("flags of the node at " + std::to_string(node->start));
        }
        node = next;
    } while (node != head);

    size_t stacked = 0;
    for (const list_head* l = mm->hole_stack.next; l != &mm->hole_stack; l = l->next) {
        const drm_mm_block* h = container_of(l, &drm_mm_block::hole_stack);
        if (!h->hole_size)
            fail("a node without a hole on the hole stack");
        stacked++;
    }
    if (stacked != holes.size())
        fail("hole stack holds " + std::to_string(stacked) + " of " + std::to_string(holes.size()) + " holes");

    // Size tree: non-increasing sizes, the leftmost cached.
    size_t sized = 0;
    u64 previous = ~0ull;
    for (const rb_tree_node* rb = rb_leftmost_node(&mm->holes_size.root); rb; rb = rb_successor(rb)) {
        const drm_mm_block* h = rb_entry(rb, &drm_mm_block::hole_size_rb);
        if (h->hole_size > previous || !h->hole_size)
            fail("size tree order");
        previous = h->hole_size;
        sized++;
    }
    if (sized != holes.size())
        fail("size tree holds " + std::to_string(sized) + " of " + std::to_string(holes.size()) + " holes");
    if (mm->holes_size.leftmost != rb_leftmost_node(&mm->holes_size.root))
        fail("size tree's cached leftmost");

    // Address tree: the holes in address order, each subtree's largest hole.
    std::function<u64(const rb_tree_node*)> max_hole = [&](const rb_tree_node* rb) -> u64 {
        if (!rb)
            return 0;
        const drm_mm_block* h = rb_entry(rb, &drm_mm_block::hole_addr_rb);
        u64 m = std::max({h->hole_size, max_hole(rb->left), max_hole(rb->right)});
        if (h->subtree_max_hole != m)
            fail("subtree largest hole at " + std::to_string(drm_mm_hole_start(h)));
        return m;
    };
    max_hole(mm->holes_addr.node);
    std::vector<const drm_mm_block*> by_addr;
    for (const rb_tree_node* rb = rb_leftmost_node(&mm->holes_addr); rb; rb = rb_successor(rb))
        by_addr.push_back(rb_entry(rb, &drm_mm_block::hole_addr_rb));
    // The head node's hole comes first in the list but may wrap; compare as
    // sets ordered by hole start.
    std::vector<const drm_mm_block*> expected = holes;
    std::sort(expected.begin(), expected.end(),
              [](const drm_mm_block* a, const drm_mm_block* b) { return drm_mm_hole_start(a) < drm_mm_hole_start(b); });
    if (by_addr != expected)
        fail("address tree order or members");

    // Interval tree: the allocated nodes by start, each subtree's largest last.
    std::function<u64(const rb_tree_node*)> max_last = [&](const rb_tree_node* rb) -> u64 {
        if (!rb)
            return 0;
        const drm_mm_block* n = rb_entry(rb, &drm_mm_block::span_rb);
        u64 m = std::max({n->start + n->size - 1, max_last(rb->left), max_last(rb->right)});
        if (n->subtree_last != m)
            fail("subtree last at " + std::to_string(n->start));
        return m;
    };
    max_last(mm->span_tree.root.node);
    std::vector<const drm_mm_block*> spans;
    for (const rb_tree_node* rb = rb_leftmost_node(&mm->span_tree.root); rb; rb = rb_successor(rb))
        spans.push_back(rb_entry(rb, &drm_mm_block::span_rb));
    if (spans != used)
        fail("interval tree order or members");
    if (mm->span_tree.leftmost != rb_leftmost_node(&mm->span_tree.root))
        fail("interval tree's cached leftmost");
    return problem;
}

// A printer that appends to a string, formatting as the log's printers do.
struct string_printer {
    vmod::drm_print_sink sink;
    std::string text;

    string_printer() : sink{print, nullptr, this, nullptr} {}

    static void print(vmod::drm_print_sink* p, vmod::va_format* vaf)
    {
        auto* self = static_cast<string_printer*>(p->arg);
        char buf[256];
        vmod::str_printf(buf, sizeof(buf), "%pV", vaf);
        self->text += buf;
    }
};
