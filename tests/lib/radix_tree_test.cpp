// The radix tree: index 0 in the head, growth and shrinking, chunk walks up
// to the last index, tags, deletion during a walk, preloaded nodes behind a
// failing allocator, and a randomised run against a standard map.
#include "lib/radix_support.h"
#include "support/class_drain.h"

#include <vantu/errno.h>
#include <vantu/slab.h>

#include <map>
#include <random>
#include <set>
#include <string>

using namespace vmod;

using RadixTree = RadixSim;

// Indexes are split six bits per level: a leaf has shift 0 and 64 slots, and the node above it has
// shift 6. Index 0 alone is stored in root.head as the entry itself. Index 64 needs seven bits, so
// the old head entry moves into slot 0 of a first leaf and the new one into slot 0 of a second
// leaf, both below a new top node.
TEST_F(RadixTree, IndexZeroLivesInTheHeadAndIndexSixtyFourAddsALevel)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        // Taken before the first insertion, so the later checks read as differences: three more
        // with two leaves and a top node, none once the tree has shrunk.
        u32 base = nodes_out_settled();

        ASSERT_EQ(radix_tree_insert_item(&root, 0, tree_item(0)), 0);
        EXPECT_EQ(root.head, tree_item(0));
        EXPECT_EQ(nodes_out_settled(), base) << "index 0 alone needs no node";

        ASSERT_EQ(radix_tree_insert_item(&root, 64, tree_item(64)), 0);
        ASSERT_TRUE(xa_is_node(root.head));
        radix_tree_node* top = xa_entry_to_node(root.head);
        EXPECT_EQ(top->shift, 6);
        EXPECT_EQ(top->count, 2);
        EXPECT_EQ(top->parent, nullptr);
        // The loop variable is at once the slot in the top node, the offset the leaf must record,
        // and the multiplier of its first index: slot 0 leads to index 0 and slot 1 to index 64.
        for (u32 i = 0; i < 2; i++) {
            ASSERT_TRUE(xa_is_node(top->slots[i])) << i;
            radix_tree_node* leaf = xa_entry_to_node(top->slots[i]);
            EXPECT_EQ(leaf->shift, 0);
            EXPECT_EQ(leaf->offset, i);
            EXPECT_EQ(leaf->parent, top);
            EXPECT_EQ(leaf->count, 1);
            EXPECT_EQ(leaf->slots[0], tree_item(64 * i));
        }
        EXPECT_EQ(nodes_out_settled(), base + 3);
        EXPECT_EQ(radix_tree_find(&root, 0), tree_item(0));
        EXPECT_EQ(radix_tree_find(&root, 64), tree_item(64));
        // Index 65 falls into slot 1 of the second leaf, which exists. The null therefore comes
        // from an empty slot and not from an index beyond the tree's range.
        EXPECT_EQ(radix_tree_find(&root, 65), nullptr);

        // Index 64 goes first because only index 0 can live in the head. Its leaf empties, the top
        // node is left with nothing but slot 0, and then the first leaf is too, so all three nodes
        // can go.
        EXPECT_EQ(radix_tree_remove(&root, 64), tree_item(64));
        EXPECT_EQ(root.head, tree_item(0)) << "the tree shrinks back to the head";
        EXPECT_EQ(nodes_out_settled(), base);

        EXPECT_EQ(radix_tree_remove(&root, 0), tree_item(0));
        EXPECT_EQ(root.head, nullptr);
        EXPECT_EQ(radix_tree_remove(&root, 0), nullptr);
    });
}

TEST_F(RadixTree, InsertRefusesOccupiedSlotsAndCountsValues)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        ASSERT_EQ(radix_tree_insert_item(&root, 5, tree_item(5)), 0);
        // The refused item differs from the stored one, so the lookup that follows can tell a
        // refusal from an overwrite that also reported an error.
        EXPECT_EQ(radix_tree_insert_item(&root, 5, tree_item(6)), -EEXIST);
        EXPECT_EQ(radix_tree_find(&root, 5), tree_item(5));

        ASSERT_EQ(radix_tree_insert_item(&root, 6, xa_mk_value(77)), 0);
        // Indexes below 64 need one level, so the head leads straight to the leaf. The pointer is
        // used down to the last replace and stays valid because index 5 keeps the leaf occupied.
        radix_tree_node* leaf = xa_entry_to_node(root.head);
        EXPECT_EQ(leaf->count, 2);
        // Both kinds of entry raise count, and only tagged integers made by xa_mk_value also raise
        // value_count. One pointer and one value therefore give 2 and 1.
        EXPECT_EQ(leaf->value_count, 1);
        EXPECT_EQ(xa_to_value(radix_tree_find(&root, 6)), 77u);

        // Beyond the tree's last index: no slot.
        EXPECT_EQ(radix_tree_find(&root, 64), nullptr);
        EXPECT_EQ(radix_tree_find_slot(&root, 64), nullptr);
        // Slot 7 is empty but inside the leaf, so its address is returned. Null from this lookup
        // means that there is no slot at all, as for index 64 above, and not that the slot is
        // empty.
        EXPECT_EQ(radix_tree_find_slot(&root, 7), &leaf->slots[7]);

        EXPECT_EQ(radix_tree_remove_if(&root, 5, tree_item(9)), nullptr) << "a different item stays";
        EXPECT_EQ(radix_tree_find(&root, 5), tree_item(5));

        // Replacing with accounting: a value becomes a pointer, a pointer nothing.
        radix_tree_replace_in_slot(&root, leaf, &leaf->slots[6], tree_item(60));
        EXPECT_EQ(leaf->count, 2);
        EXPECT_EQ(leaf->value_count, 0);
        // Storing null is a deletion in all but name, so count has to drop from 2 to 1. The node
        // remains, since index 5 is still in it.
        radix_tree_replace_in_slot(&root, leaf, &leaf->slots[6], nullptr);
        EXPECT_EQ(leaf->count, 1);

        // Unlike in the test before, this count is taken with the one leaf still allocated, so the
        // empty tree is expected at one node fewer.
        u32 base = nodes_out_settled();
        EXPECT_EQ(radix_tree_remove(&root, 5), tree_item(5));
        EXPECT_EQ(root.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), base - 1);
    });
}

// The four indexes cover two entries sharing a leaf, the first slot of the next leaf, and the last
// slot of the last leaf below a two-level top. A chunk is the range of one leaf, so chunk_end
// tells which leaf an entry was found in.
TEST_F(RadixTree, WalkGivesEachEntryWithTheEndOfItsChunk)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        for (u32 index : {3u, 5u, 64u, 4095u})
            ASSERT_EQ(radix_tree_insert_item(&root, index, tree_item(index)), 0);

        struct visit {
            u32 index;
            u32 chunk_end;
        };
        std::vector<visit> visits;
        radix_tree_cursor cursor;
        radix_tree_cursor_start(&cursor, 0);
        void** slot = nullptr;
        for (;;) {
            // A null slot means that the current chunk is used up or that the walk has just begun;
            // only then is the tree searched for the next chunk. Otherwise the slot from
            // radix_tree_next_slot is used as it is. The walk ends when the search finds nothing
            // more.
            if (!slot && !(slot = radix_tree_scan_chunk(&root, &cursor, 0)))
                break;
            EXPECT_EQ(*slot, tree_item(cursor.index));
            visits.push_back({cursor.index, cursor.chunk_end});
            slot = radix_tree_next_slot(&cursor, slot, 0);
        }
        // The chunk end is exclusive. Indexes 3 and 5 share the leaf of 0 to 63 and so report 64,
        // while 4095 is the last slot of the leaf beginning at 4032 and reports 4096.
        const visit expected[] = {{3, 64}, {5, 64}, {64, 128}, {4095, 4096}};
        ASSERT_EQ(visits.size(), std::size(expected));
        for (size_t i = 0; i < visits.size(); i++) {
            EXPECT_EQ(visits[i].index, expected[i].index) << i;
            EXPECT_EQ(visits[i].chunk_end, expected[i].chunk_end) << i;
        }

        // A walk from an index in the middle, and gathering with a limit.
        auto from_six = walk_tree(&root, 0, 6);
        // Starting at 6 lands in the first leaf behind its last entry, so the walk has to leave
        // that chunk without a result and go on to 64 and 4095.
        ASSERT_EQ(from_six.size(), 2u);
        EXPECT_EQ(from_six[0].first, 64u);
        void* gathered[8] = {};
        // Gathering starts at index 4, which is empty, and stops after two entries. Index 4095
        // also qualifies and is kept out by the limit alone.
        EXPECT_EQ(radix_tree_gather(&root, gathered, 4, 2), 2u);
        EXPECT_EQ(gathered[0], tree_item(5));
        EXPECT_EQ(gathered[1], tree_item(64));
    });
}

// The last chunk covers 0xffffffc0 to 0xffffffff. Its exclusive end would be 0x100000000, which is
// 0 in 32 bits, so a walk that simply moved on to the end of the chunk would start over at index
// 0.
TEST_F(RadixTree, LastIndexIsInsertableAndTheWalkEndsThere)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        u32 base = nodes_out_settled();
        ASSERT_EQ(radix_tree_insert_item(&root, 0xffffffffu, tree_item(1)), 0);
        ASSERT_EQ(radix_tree_insert_item(&root, 7, tree_item(7)), 0);

        u32 levels = 0;
        // Follows slot 0 from the top. Index 7 shares that path, so each level exists down to the
        // leaf of 0 to 63, whose own slot 0 is empty and ends the loop. With six bits a level, 32
        // bits need the shifts 30, 24, 18, 12, 6 and 0.
        for (void* entry = root.head; xa_is_node(entry); entry = xa_entry_to_node(entry)->slots[0])
            levels++;
        EXPECT_EQ(levels, 6u);
        EXPECT_EQ(xa_entry_to_node(root.head)->shift, 30);
        EXPECT_EQ(radix_tree_find(&root, 0xffffffffu), tree_item(1));

        auto seen = walk_tree(&root);
        ASSERT_EQ(seen.size(), 2u) << "the walk ends instead of wrapping to index 0";
        EXPECT_EQ(seen[0].first, 7u);
        EXPECT_EQ(seen[1].first, 0xffffffffu);
        EXPECT_EQ(walk_tree(&root, 0, 0xffffffffu).size(), 1u);
        // 0xfffffff0 is slot 48 of the last leaf, so this walk begins inside the final chunk,
        // finds slot 63 and must then stop.
        EXPECT_EQ(walk_tree(&root, 0, 0xfffffff0u).size(), 1u);

        EXPECT_EQ(radix_tree_remove(&root, 0xffffffffu), tree_item(1));
        EXPECT_EQ(radix_tree_remove(&root, 7), tree_item(7));
        EXPECT_EQ(root.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), base);
    });
}

TEST_F(RadixTree, TagsAreSummarisedUpwardAndFollowDeletion)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        // The indexes are chosen for sharing: 0, 1, 3 and 63 lie in one leaf, 64 in its neighbour,
        // and the two large ones on paths of their own. Tags set on one leaf can thus be told
        // apart from tags summarised above it.
        const u32 present[] = {0, 1, 3, 63, 64, 5000, 0x12345678};
        for (u32 index : present)
            ASSERT_EQ(radix_tree_insert_item(&root, index, tree_item(index)), 0);
        EXPECT_EQ(radix_tree_has_tag(&root, 1), 0u);

        EXPECT_EQ(radix_tree_set_tag(&root, 1, 1), tree_item(1));
        EXPECT_EQ(radix_tree_set_tag(&root, 3, 1), tree_item(3));
        EXPECT_EQ(radix_tree_set_tag(&root, 5000, 1), tree_item(5000));
        EXPECT_EQ(radix_tree_set_tag(&root, 0x12345678, 1), tree_item(0x12345678));
        EXPECT_EQ(radix_tree_set_tag(&root, 63, 2), tree_item(63));
        EXPECT_NE(radix_tree_has_tag(&root, 1), 0u);
        EXPECT_NE(radix_tree_has_tag(&root, 2), 0u);
        // Tags 1 and 2 are in use by now, and tag 0 must stay unset in the root: each tag is
        // summarised separately.
        EXPECT_EQ(radix_tree_has_tag(&root, 0), 0u);

        // The zero rows each fail for a different reason: 0 and 64 are present but untagged, 2 is
        // an empty slot beside tagged ones, 63 and 1 carry the other tag, and 0xffffffff lies
        // beyond the range of this tree, whose largest index fits in 30 bits.
        struct {
            u32 index;
            u32 tag;
            int expected;
        } tests[] = {
            {1, 1, 1}, {3, 1, 1}, {5000, 1, 1}, {0x12345678, 1, 1}, {63, 2, 1},
            {0, 1, 0}, {2, 1, 0}, {63, 1, 0},   {64, 1, 0},         {1, 2, 0}, {0xffffffff, 1, 0},
        };
        for (auto& t : tests)
            EXPECT_EQ(radix_tree_test_tag(&root, t.index, t.tag), t.expected) << t.index << " tag " << t.tag;

        auto tagged = walk_tree(&root, RADIX_SCAN_TAGGED | 1);
        std::vector<u32> tagged_indexes;
        for (auto& [index, entry] : tagged) {
            EXPECT_EQ(entry, tree_item(index));
            tagged_indexes.push_back(index);
        }
        EXPECT_EQ(tagged_indexes, (std::vector<u32>{1, 3, 5000, 0x12345678}));
        void** slots[4] = {};
        // From index 2 the tagged entries are 3, 5000 and 0x12345678, so three of the four places
        // are filled. The call stores slot addresses and not entries, hence the extra dereference
        // in the next check.
        EXPECT_EQ(radix_tree_gather_tagged_slots(&root, slots, 2, 4, 1), 3u);
        EXPECT_EQ(*slots[0], tree_item(3));

        EXPECT_EQ(radix_tree_clear_tag(&root, 3, 1), tree_item(3));
        EXPECT_EQ(radix_tree_clear_tag(&root, 4, 1), nullptr) << "an absent index";
        EXPECT_EQ(radix_tree_test_tag(&root, 3, 1), 0);
        // Indexes 1 and 3 share a leaf. Clearing the tag of 3 may only change that slot's bit,
        // because the summaries above still have to lead to index 1.
        EXPECT_EQ(radix_tree_test_tag(&root, 1, 1), 1) << "the neighbour keeps its tag";

        EXPECT_EQ(radix_tree_remove(&root, 5000), tree_item(5000));
        EXPECT_EQ(radix_tree_remove(&root, 0x12345678), tree_item(0x12345678));
        void* gathered[4] = {};
        // With 3 cleared and the two large indexes removed, index 1 is the one tagged entry left.
        // Removing it afterwards must clear the root's summary too, although other entries remain
        // in the tree.
        EXPECT_EQ(radix_tree_gather_tagged(&root, gathered, 0, 4, 1), 1u);
        EXPECT_EQ(radix_tree_remove(&root, 1), tree_item(1));
        EXPECT_EQ(radix_tree_has_tag(&root, 1), 0u) << "the last tagged entry went";
        // Index 5000 was tagged when it was removed. A tag bit left behind at its slot, or on the
        // way to it, would show up on this new entry.
        ASSERT_EQ(radix_tree_insert_item(&root, 5000, tree_item(5000)), 0);
        EXPECT_EQ(radix_tree_test_tag(&root, 5000, 1), 0) << "a new entry carries no tag";
    });
}

TEST_F(RadixTree, AnEntryReplacedByNothingTakesItsTagsAlong)
{
    // The tagged entry of index 100 goes by a replace, not a delete; the
    // tree shrinks to index 0 in the head and then grows again, which
    // copies the root's tags into slot 0.
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        ASSERT_EQ(radix_tree_insert_item(&root, 0, tree_item(0)), 0);
        ASSERT_EQ(radix_tree_insert_item(&root, 100, tree_item(100)), 0);
        EXPECT_EQ(radix_tree_set_tag(&root, 100, 0), tree_item(100));
        EXPECT_EQ(radix_tree_set_tag(&root, 100, 2), tree_item(100));
        radix_tree_node* leaf;
        void** slot;
        // Index 100 is slot 36 of the second leaf. The walk hands back both the leaf and the slot,
        // which the replace needs to correct the node's counts.
        ASSERT_EQ(radix_tree_walk_to(&root, 100, &leaf, &slot), tree_item(100));
        radix_tree_replace_in_slot(&root, leaf, slot, nullptr);
        EXPECT_EQ(root.head, tree_item(0)) << "shrunk to the head";
        // With the entry itself in the head there is no node to hold tag bits, so bits in the root
        // would be taken for tags of index 0. Both tags set on index 100 must be gone from there
        // before the tree grows again.
        EXPECT_EQ(radix_tree_has_tag(&root, 0), 0u);
        EXPECT_EQ(radix_tree_has_tag(&root, 2), 0u);

        ASSERT_EQ(radix_tree_insert_item(&root, 64, tree_item(64)), 0);
        EXPECT_EQ(radix_tree_test_tag(&root, 0, 0), 0) << "index 0 was never tagged";
        EXPECT_EQ(walk_tree(&root, RADIX_SCAN_TAGGED | 2).size(), 0u);
        EXPECT_EQ(check_tree_shape(&root, tree_kind::plain), "");
        EXPECT_EQ(radix_tree_remove(&root, 64), tree_item(64));
        EXPECT_EQ(radix_tree_remove(&root, 0), tree_item(0));
    });
}

TEST_F(RadixTree, TaggingAnIndexOfAnEmptyTreeIsFatal)
{
    // Index 0 lies within a tree with no node, but nothing is there to tag:
    // the root's copy must not claim a tagged slot.
    auto r = machine().run(
        [] {
            // The body runs on the machine directly, so it has to start the time code and set up
            // the radix tree before it touches a root.
            ASSERT_EQ(zuv_time_init(), 0);
            radix_tree_setup();
            xa_tree root = {ALLOC_KERNEL, nullptr};
            radix_tree_set_tag(&root, 0, 1);
        },
        "tagger");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(board_has("zuv515: BUG at lib/radix-tree:979\n")) << board();
}

TEST_F(RadixTree, ContiguousWalkStopsAtTheFirstGap)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        for (u32 index : {10u, 11u, 12u, 14u, 70u})
            ASSERT_EQ(radix_tree_insert_item(&root, index, tree_item(index)), 0);
        // The start index must itself be occupied: 13 and 0 give an empty run although entries
        // follow. A start inside a run gives its remainder, so 12 yields only itself, and 70
        // appears in no run because 15 is empty.
        struct {
            u32 start;
            std::vector<u32> expected;
        } cases[] = {{10, {10, 11, 12}}, {12, {12}}, {13, {}}, {14, {14}}, {0, {}}};
        for (auto& c : cases) {
            std::vector<u32> seen;
            for (auto& [index, entry] : walk_tree(&root, RADIX_SCAN_CONTIG, c.start))
                seen.push_back(index);
            EXPECT_EQ(seen, c.expected) << "from " << c.start;
        }
    });
}

TEST_F(RadixTree, TaggedContiguousWalksCrossTagWindowsAndEndAtTheTop)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        constexpr u32 top = 0xffffffffu;
        for (u32 index = 0; index < 100; index++) {
            ASSERT_EQ(radix_tree_insert_item(&root, index, tree_item(index)), 0);
            radix_tree_set_tag(&root, index, 1);
        }
        for (u32 index : {top - 1, top}) {
            // The low byte is used as the item number, 254 and 255 for the two top indexes. The
            // cases below compare indexes only, so it does not matter that these entries are
            // numbered differently.
            ASSERT_EQ(radix_tree_insert_item(&root, index, tree_item(index & 0xff)), 0);
            radix_tree_set_tag(&root, index, 1);
        }
        // Index 40 stays in the tree and loses only its tag. It therefore ends a tagged contiguous
        // run just as an absent index would, which splits the hundred into 0 to 39 and 41 to 99.
        radix_tree_clear_tag(&root, 40, 1);
        const u32 contig_tagged = RADIX_SCAN_CONTIG | RADIX_SCAN_TAGGED | 1;
        auto indexes = [](u32 first, u32 last) {
            std::vector<u32> v;
            // The counter is 64 bits wide so that last may be 0xffffffff. A 32-bit counter would
            // never exceed that value and the loop would not end.
            for (u64 i = first; i <= last; i++)
                v.push_back(static_cast<u32>(i));
            return v;
        };
        std::vector<u32> after_gap = indexes(41, 99);
        after_gap.insert(after_gap.end(), {top - 1, top});
        // The run from 0 passes index 32 inside one leaf, and the run from 41 passes index 64 into
        // the second leaf. Without the contiguous flag the walk from 41 also jumps the long gap to
        // the two top indexes. The last cases start at or beside the final index, where going on
        // would wrap to 0.
        struct {
            const char* what;
            u32 flags, start;
            std::vector<u32> expected;
        } cases[] = {
            {"tagged run over two windows", contig_tagged, 0, indexes(0, 39)},
            {"tagged run into the next node", contig_tagged, 41, indexes(41, 99)},
            {"tagged walk across every window", RADIX_SCAN_TAGGED | 1, 41, after_gap},
            {"tagged run at the top", contig_tagged, top - 1, {top - 1, top}},
            {"tagged run from the last index", contig_tagged, top, {top}},
            {"run from the last index", RADIX_SCAN_CONTIG, top, {top}},
            {"walk from the last index", 0, top, {top}},
        };
        for (const auto& c : cases) {
            std::vector<u32> seen;
            for (auto& [index, entry] : walk_tree(&root, c.flags, c.start))
                seen.push_back(index);
            EXPECT_EQ(seen, c.expected) << c.what;
        }
        // Tagged all the way: a walk from 0 visits the hundred.
        radix_tree_set_tag(&root, 40, 1);
        // With the tag of 40 restored, the first gap is the empty slot 100, so the two tagged
        // entries at the top are not reached.
        EXPECT_EQ(walk_tree(&root, contig_tagged, 0).size(), 100u);
    });
}

TEST_F(RadixTree, DeletingDuringAWalkVisitsEveryEntryOnce)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        u32 base = nodes_out_settled();
        std::set<u32> expected;
        // A stride of 7 gives 715 indexes, alternately even and odd. Each removal during the walk
        // is therefore followed by an entry that must still be found.
        for (u32 index = 0; index < 5000; index += 7) {
            ASSERT_EQ(radix_tree_insert_item(&root, index, tree_item(index)), 0);
            expected.insert(index);
        }
        // Remove the even ones while walking: emptied nodes go as the walk passes.
        std::set<u32> seen;
        radix_tree_cursor cursor;
        radix_tree_cursor_start(&cursor, 0);
        void** slot = nullptr;
        for (;;) {
            if (!slot && !(slot = radix_tree_scan_chunk(&root, &cursor, 0)))
                break;
            // Inserting into the set reports whether the index is new, so an entry visited twice
            // fails here at once. One that was skipped shows in the comparison with expected after
            // the loop.
            EXPECT_TRUE(seen.insert(cursor.index).second) << cursor.index;
            if (cursor.index % 2 == 0)
                radix_tree_iter_remove(&root, &cursor, slot);
            // The step is taken from the slot just emptied, so the cursor and the slot pointer
            // must both still be usable after radix_tree_iter_remove.
            slot = radix_tree_next_slot(&cursor, slot, 0);
        }
        EXPECT_EQ(seen, expected);
        for (u32 index : expected)
            EXPECT_EQ(radix_tree_find(&root, index), index % 2 ? tree_item(index) : nullptr) << index;
        // Goes over all the inserted indexes, including the even ones that the walk has already
        // removed; for those the call finds nothing and changes nothing.
        for (u32 index : expected)
            radix_tree_remove(&root, index);
        EXPECT_EQ(root.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), base);
    });
}

TEST_F(RadixTree, PreloadedNodesServeAllocationsThatCannotSleep)
{
    run_tree([&] {
        xa_tree root = {ALLOC_ATOMIC, nullptr};
        ASSERT_EQ(radix_tree_preload_if_sleeping(ALLOC_ATOMIC), 0);
        u32 base = nodes_out_settled();
        EXPECT_EQ(base, 0u) << "nothing preloaded without sleeping";
        ASSERT_EQ(radix_tree_preload_checked(ALLOC_KERNEL), 0);
        // The allowance the rest of the test spends: the count includes nodes waiting on the
        // preload list, although no tree uses them yet.
        EXPECT_EQ(nodes_out_settled(), 11u);

        // Both steps are needed to cut the allocator off. A free block of the node's size could
        // still serve an insertion without reaching KernelAlloc, so those blocks are taken first
        // and the calls made to fail after that.
        auto drained = drain_size_class(machine(), sizeof(radix_tree_node));
        machine().fail_calls("KernelAlloc", 1000);
        // Index 1 takes one node; 4096 two more levels and a path of two;
        // each further 4096 a path of two: eleven in all.
        for (u32 index : {1u, 4096u, 8192u, 12288u, 16384u})
            EXPECT_EQ(radix_tree_insert_item(&root, index, tree_item(index)), 0) << index;
        // The eleven nodes are in the tree by now, and this index needs two more for its own path.
        // The insertion has to fail without damage: the five removals below must still find their
        // entries and bring the count to zero.
        EXPECT_EQ(radix_tree_insert_item(&root, 20480, tree_item(20480)), -ENOMEM);
        EXPECT_EQ(nodes_out_settled(), 11u) << "every node came from the preload list";
        machine().fail_calls("KernelAlloc", 0);
        free_all(drained);

        for (u32 index : {1u, 4096u, 8192u, 12288u, 16384u})
            EXPECT_EQ(radix_tree_remove(&root, index), tree_item(index)) << index;
        EXPECT_EQ(root.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), 0u);

        // Drained on the processor event; a preload that cannot sleep warns once.
        ASSERT_EQ(radix_tree_preload_checked(ALLOC_ATOMIC), 0);
        // The second call finds the list full and adds nothing, so the count stays at 11. It also
        // gives the warning a second chance to appear, which the checks after the run rule out.
        ASSERT_EQ(radix_tree_preload_checked(ALLOC_ATOMIC), 0);
        EXPECT_EQ(nodes_out_settled(), 11u);
        radix_tree_drain_preload(0);
        EXPECT_EQ(nodes_out_settled(), 0u);
    });
    std::string board = machine().debug_board().text();
    EXPECT_NE(board.find("WARNING: at lib/radix-tree:366\n"), std::string::npos) << board;
    // The first and the last occurrence are at the same place exactly when the text appears once.
    // The check before this one is needed too, since two failed searches would also compare equal.
    EXPECT_EQ(board.find("WARNING: at lib/radix-tree:366"), board.rfind("WARNING: at lib/radix-tree:366"));
}

TEST_F(RadixTree, RandomOperationsMatchAStandardMap)
{
    run_tree([&] {
        xa_tree root = {ALLOC_KERNEL, nullptr};
        u32 base = nodes_out_settled();
        std::map<u32, void*> model;
        std::set<u32> tagged;  // tag 2
        // A fixed seed makes each run perform the same operations, so a failing step number can be
        // reached again.
        std::mt19937 rng(20240611);
        // Mixes four ranges: the first three leaves, a tree of up to three levels, the full 32
        // bits, and the neighbourhood of an existing entry. The last takes the first entry at or
        // above a random index, or the lowest one if there is none, and adds up to 4. A sum past
        // 0xffffffff wraps to a small index, which is still valid.
        auto pick_index = [&]() -> u32 {
            switch (rng() % 4) {
            case 0:
                return rng() % 130;
            case 1:
                return rng() % 70000;
            case 2:
                return rng();
            default:
                // Near an existing entry, to hit shared nodes.
                if (model.empty())
                    return rng() % 64;
                auto it = model.lower_bound(rng());
                if (it == model.end())
                    it = model.begin();
                return it->first + rng() % 5;
            }
        };
        for (int step = 0; step < 6000; step++) {
            u32 index = pick_index();
            // Looked up before the operation, because it decides the expected result. It also
            // guards each read of model[index] below: on a missing key, that operator would add an
            // entry to the model.
            bool present = model.count(index);
            switch (rng() % 6) {
            case 0:
            case 1: {
                // Two items in three are pointers and the rest integer values, masked to the
                // largest value an entry can hold. This exercises both counters of the nodes.
                void* item = rng() % 3 ? tree_item(rng() % 100000) : xa_mk_value(rng() & xa_value_max);
                ASSERT_EQ(radix_tree_insert_item(&root, index, item), present ? -EEXIST : 0) << index;
                if (!present)
                    model[index] = item;
                break;
            }
            case 2:
                ASSERT_EQ(radix_tree_remove(&root, index), present ? model[index] : nullptr) << index;
                model.erase(index);
                // Deleting an entry deletes its tag, so the model keeps tagged a subset of its
                // keys. A later insertion at the same index starts untagged.
                tagged.erase(index);
                break;
            case 3:
                // A tag is set only on an occupied index, since tagging an index with no entry can
                // be fatal. Clearing, in the next case, is allowed anywhere and returns the entry
                // whether or not it was tagged.
                if (present) {
                    radix_tree_set_tag(&root, index, 2);
                    tagged.insert(index);
                }
                break;
            case 4:
                EXPECT_EQ(radix_tree_clear_tag(&root, index, 2), present ? model[index] : nullptr);
                tagged.erase(index);
                break;
            default:
                ASSERT_EQ(radix_tree_find(&root, index), present ? model[index] : nullptr) << index;
                ASSERT_EQ(radix_tree_test_tag(&root, index, 2), tagged.count(index) ? 1 : 0) << index;
                break;
            }
            // The full comparison visits the whole tree, so it runs at each five-hundredth step
            // and after the last one, 13 times in all.
            if (step % 500 == 0 || step == 5999) {
                ASSERT_EQ(check_tree_shape(&root, tree_kind::plain), "") << "step " << step;
                auto all = walk_tree(&root);
                // The sizes must agree before the loop, which advances the model's iterator once
                // for each walked entry. Both sides are in ascending index order, so they can be
                // compared pair by pair.
                ASSERT_EQ(all.size(), model.size()) << "step " << step;
                auto it = model.begin();
                for (auto& [index, entry] : all) {
                    ASSERT_EQ(index, it->first);
                    ASSERT_EQ(entry, it->second);
                    ++it;
                }
                std::set<u32> walked_tags;
                for (auto& [index, entry] : walk_tree(&root, RADIX_SCAN_TAGGED | 2))
                    walked_tags.insert(index);
                ASSERT_EQ(walked_tags, tagged) << "step " << step;
                ASSERT_EQ(radix_tree_has_tag(&root, 2) != 0, !tagged.empty());
            }
        }
        for (auto& [index, entry] : model)
            ASSERT_EQ(radix_tree_remove(&root, index), entry);
        EXPECT_EQ(root.head, nullptr);
        // The root's tag bits share a word with its allocation flags, hence the mask. Removing the
        // last tagged entry must have cleared them.
        EXPECT_EQ(root.flags & ROOT_TAGS_MASK, 0u);
        EXPECT_EQ(nodes_out_settled(), base);
    });
}
