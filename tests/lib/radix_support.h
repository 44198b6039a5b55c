// What the tests of the radix tree, the xarray and the id allocators share:
// a fixture whose bodies run with the node cache set up, distinct stand-in
// items, and the walk of a whole tree.
#pragma once

#include "support/sim_test.h"

#include <vantu/radix-tree.h>
#include <vantu/rcupdate.h>
#include <vantu/timer.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Items are never dereferenced by the tree: any 4-byte aligned word will do.
inline void* tree_item(vmod::u32 n) { return reinterpret_cast<void*>(static_cast<vmod::uptr>(n + 1) << 2); }

// Bodies run with the clock ticking: freed nodes go back to the cache from
// the "ktimer" thread one grace period later.
class RadixSim : public SimTest {
protected:
    void run_tree(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_time_init(), 0);
            vmod::radix_tree_setup();
            body();
        });
    }
};

// Nodes out of the cache once every node freed so far is back.
inline vmod::u32 nodes_out_settled()
{
    vmod::rcu_wait_for_callbacks();
    return vmod::radix_tree_nodes_out();
}

// Every (index, entry) a walk with these scan flags visits, from start.
inline std::vector<std::pair<vmod::u32, void*>> walk_tree(const vmod::xa_tree* root, vmod::u32 flags = 0,
                                                          vmod::u32 start = 0)
{
    using namespace vmod;
    std::vector<std::pair<u32, void*>> seen;
    radix_tree_cursor cursor;
    radix_tree_cursor_start(&cursor, start);
    void** slot = nullptr;
    for (;;) {
        if (!slot) {
            slot = radix_tree_scan_chunk(root, &cursor, flags);
            if (!slot)
                break;
        }
        void* entry = *slot;
        if (xa_is_retry(entry)) {
            slot = radix_tree_iter_retry(&cursor);
            continue;
        }
        if (entry)
            seen.emplace_back(cursor.index, entry);
        slot = radix_tree_next_slot(&cursor, slot, flags);
    }
    return seen;
}

// The shape rules of a tree, checked node by node: parent links and shifts,
// counts, value counts, and the tag summaries of every level and the root.
// Empty string when they all hold.
enum class tree_kind {
    plain,     // tags only on entries
    id_map,    // tag 0 marks free ids; a slot counts while allocated
    allocating_array,  // mark 0 marks empty slots
    id_pool,   // mark 0 marks chunks with a free id
};

inline std::string check_tree_shape(const vmod::xa_tree* root, tree_kind kind)
{
    using namespace vmod;
    std::string problem;
    auto fail = [&](const std::string& what) {
        if (problem.empty())
            problem = what;
    };
    // Whether a slot's free tag must be set, for the lowest level.
    auto leaf_free = [&](const void* entry, bool tagged) {
        switch (kind) {
        case tree_kind::id_map:
            return tagged;  // reserved ids hold null: only the tag tells
        case tree_kind::allocating_array:
            return entry == nullptr;
        case tree_kind::id_pool: {
            if (!entry || xa_is_value(entry))
                return true;
            auto* words = static_cast<const u32*>(entry);
            for (int i = 0; i < 32; i++)
                if (words[i] != ~0u)
                    return true;
            return false;
        }
        default:
            return false;
        }
    };
    bool free_tracking = kind != tree_kind::plain;
    std::function<void(const radix_tree_node*)> visit = [&](const radix_tree_node* node) {
        u32 count = 0, values = 0;
        for (u32 i = 0; i < radix_tree_map_size; i++) {
            void* entry = node->slots[i];
            std::string at = "node shift " + std::to_string(node->shift) + " slot " + std::to_string(i);
            if (xa_is_node(entry)) {
                const radix_tree_node* child = xa_entry_to_node(entry);
                if (node->shift == 0)
                    fail(at + ": a link at the lowest level");
                if (child->parent != node || child->offset != i || child->shift + 6 != node->shift)
                    fail(at + ": child's parent, offset or shift");
                if (child->count == 0)
                    fail(at + ": an empty node stays linked");
                for (u32 tag = 0; tag < radix_tree_max_tags; tag++) {
                    bool summary = radix_tree_node_tag_any(child, tag);
                    if (radix_tree_node_tag_test(node, tag, i) != summary)
                        fail(at + ": tag " + std::to_string(tag) + " summary");
                }
                visit(child);
                count++;
                continue;
            }
            bool tagged0 = radix_tree_node_tag_test(node, 0, i);
            if (node->shift == 0) {
                if (free_tracking) {
                    if (tagged0 != leaf_free(entry, tagged0))
                        fail(at + ": free tag");
                    if (kind == tree_kind::id_map ? !tagged0 : entry != nullptr)
                        count++;
                    if (kind == tree_kind::id_map && tagged0 && entry)
                        fail(at + ": a free id holds an entry");
                } else if (entry) {
                    count++;
                }
            } else if (entry) {
                fail(at + ": an entry above the lowest level");
            } else if (free_tracking && !tagged0) {
                fail(at + ": an absent subtree is free");
            }
            if (xa_is_value(entry))
                values++;
            for (u32 tag = free_tracking ? 1 : 0; tag < radix_tree_max_tags; tag++)
                if (!entry && radix_tree_node_tag_test(node, tag, i))
                    fail(at + ": tag " + std::to_string(tag) + " on an empty slot");
        }
        if (node->count != count)
            fail("node shift " + std::to_string(node->shift) + ": count " + std::to_string(node->count) +
                 ", counted " + std::to_string(count));
        if (node->value_count != values)
            fail("node shift " + std::to_string(node->shift) + ": value count");
    };
    void* head = root->head;
    if (xa_is_node(head)) {
        const radix_tree_node* top = xa_entry_to_node(head);
        if (top->parent)
            fail("the top node has a parent");
        for (u32 tag = 0; tag < radix_tree_max_tags; tag++)
            if (xa_root_tag_test(root, tag) != radix_tree_node_tag_any(top, tag))
                fail("root tag " + std::to_string(tag));
        visit(top);
        // Trees shrink: a top node holding only slot 0 would have moved up.
        bool lone = top->count == 1 && top->slots[0] &&
                    (xa_is_node(top->slots[0]) || (top->shift == 0 && kind != tree_kind::id_map));
        if (lone)
            fail("the top node could have shrunk");
    } else if (!head) {
        if (kind != tree_kind::plain && !xa_root_tag_test(root, 0) && !(root->flags & 0x8))
            fail("an empty tree has every index free");
    }
    return problem;
}
