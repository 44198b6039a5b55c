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
#include <string>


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

inline void release_all(vmod::drm_mm_allocator* mm)
{
    using namespace vmod;
    while (!drm_mm_clean(mm))
        drm_mm_release_node(container_of(mm->head_node.node_list.next, &drm_mm_block::node_list));
    drm_mm_teardown(mm);
}

class RangeAllocator : public SimTest {
protected:
    // Runs body(case, allocator, node records) on the machine for each case
    // of a table, with fresh ones each time; the body sets the allocator
    // up, and what it leaves allocated is released after it.
    template <typename Case, size_t N, typename Body>
    void for_each_case(const Case (&cases)[N], Body body)
    {
        run([&] {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                vmod::drm_mm_allocator mm;
                node_pool pool;
                body(c, mm, pool);
                release_all(&mm);
            }
        });
    }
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

namespace mm_check {

// The largest hole of the address subtree at rb, checking each node's
// summary on the way; problem keeps the first fault.
inline vmod::u64 max_hole(const vmod::rb_tree_node* rb, std::string& problem)
{
    using namespace vmod;
    if (!rb)
        return 0;
    const drm_mm_block* h = rb_entry(rb, &drm_mm_block::hole_addr_rb);
    u64 m = std::max(h->hole_size, std::max(max_hole(rb->left, problem), max_hole(rb->right, problem)));
    if (h->subtree_max_hole != m && problem.empty())
        problem = "subtree largest hole at " + std::to_string(drm_mm_hole_start(h));
    return m;
}

// The same for the largest last of the interval tree.
inline vmod::u64 max_last(const vmod::rb_tree_node* rb, std::string& problem)
{
    using namespace vmod;
    if (!rb)
        return 0;
    const drm_mm_block* n = rb_entry(rb, &drm_mm_block::span_rb);
    u64 m = std::max(n->start + n->size - 1, std::max(max_last(rb->left, problem), max_last(rb->right, problem)));
    if (n->subtree_last != m && problem.empty())
        problem = "subtree last at " + std::to_string(n->start);
    return m;
}

}  // namespace mm_check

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
    size_t holes = 0;
    const rb_tree_node* span = rb_leftmost_node(&mm->span_tree.root);
    const drm_mm_block* node = head;
    do {
        const drm_mm_block* next = container_of(node->node_list.next, &drm_mm_block::node_list);
        if (next->node_list.prev != &node->node_list)
            fail("node list back link");
        if (node->hole_size != next->start - drm_mm_hole_start(node))
            fail("hole size of the node at " + std::to_string(node->start));
        if (node->hole_size)
            holes++;
        if (node != head) {
            if (!drm_mm_block_allocated(node) || drm_mm_block_scanned(node))
                fail("flags of the node at " + std::to_string(node->start));
            // The interval tree in order is the node list.
            if (span != &node->span_rb)
                fail("interval tree order or members at " + std::to_string(node->start));
            span = span ? rb_successor(span) : nullptr;
        }
        node = next;
    } while (node != head);
    if (span)
        fail("interval tree holds more than the node list");
    if (mm->span_tree.leftmost != rb_leftmost_node(&mm->span_tree.root))
        fail("interval tree's cached leftmost");
    mm_check::max_last(mm->span_tree.root.node, problem);

    // Members are nodes with a hole, so equal counts mean equal sets.
    size_t stacked = 0;
    for (const list_head* l = mm->hole_stack.next; l != &mm->hole_stack; l = l->next, stacked++)
        if (!container_of(l, &drm_mm_block::hole_stack)->hole_size)
            fail("a node without a hole on the hole stack");
    if (stacked != holes)
        fail("hole stack holds " + std::to_string(stacked) + " of " + std::to_string(holes) + " holes");

    size_t sized = 0;
    u64 previous = ~0ull;
    for (const rb_tree_node* rb = rb_leftmost_node(&mm->holes_size.root); rb; rb = rb_successor(rb), sized++) {
        const drm_mm_block* h = rb_entry(rb, &drm_mm_block::hole_size_rb);
        if (h->hole_size > previous || !h->hole_size)
            fail("size tree order");
        previous = h->hole_size;
    }
    if (sized != holes)
        fail("size tree holds " + std::to_string(sized) + " of " + std::to_string(holes) + " holes");
    if (mm->holes_size.leftmost != rb_leftmost_node(&mm->holes_size.root))
        fail("size tree's cached leftmost");

    size_t addressed = 0;
    const drm_mm_block* before = nullptr;
    for (const rb_tree_node* rb = rb_leftmost_node(&mm->holes_addr); rb; rb = rb_successor(rb), addressed++) {
        const drm_mm_block* h = rb_entry(rb, &drm_mm_block::hole_addr_rb);
        if (!h->hole_size || (before && drm_mm_hole_start(h) <= drm_mm_hole_start(before)))
            fail("address tree order");
        before = h;
    }
    if (addressed != holes)
        fail("address tree holds " + std::to_string(addressed) + " of " + std::to_string(holes) + " holes");
    mm_check::max_hole(mm->holes_addr.node, problem);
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
