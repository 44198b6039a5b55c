// The xarray: allocating arrays from index 0 and from index 1, erase and
// reuse, reserved entries, insert and compare-exchange, searches across
// marks, the out-of-memory retry, teardown, cyclic allocation and a
// randomised run against a standard map.
#include "lib/radix_support.h"
#include "support/class_drain.h"

#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/xarray.h>

#include <map>
#include <random>
#include <string>

using namespace vmod;

using Xarray = RadixSim;

namespace {

// Allocates one index under the lock and expects success. The id starts as a conspicuous number,
// so a call that reports success without storing an index does not pass for index 0. The upper
// limit comes before the lower one in the arguments, as in the function called.
u32 alloc_one(xa_tree* xa, void* entry, u32 max = 0xffffffffu, u32 min = 0)
{
    u32 id = 0xdeadbeef;
    xa_lock(xa);
    int err = xa_alloc_id_held(xa, &id, entry, max, min, ALLOC_KERNEL);
    xa_unlock(xa);
    EXPECT_EQ(err, 0);
    return id;
}

// For ranges where the allocation must fail: it returns the error instead of checking it, and a
// success would leave an entry behind in the array.
int alloc_err(xa_tree* xa, u32 max, u32 min)
{
    u32 id = 0;
    xa_lock(xa);
    int err = xa_alloc_id_held(xa, &id, tree_item(1), max, min, ALLOC_KERNEL);
    xa_unlock(xa);
    return err;
}

// Inserting never replaces: an index that is occupied or merely reserved gives -EBUSY.
int insert(xa_tree* xa, u32 index, void* entry, alloc_flags flags = ALLOC_KERNEL)
{
    xa_lock(xa);
    int err = xa_insert_held(xa, index, entry, flags);
    xa_unlock(xa);
    return err;
}

}  // namespace

// Index 0 reads as null but counts as taken, so both an insert there and an allocation limited to
// the range 0 to 0 must fail.
TEST_F(Xarray, AllocationFromIndexOneLeavesAZeroEntryAtIndexZero)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_ALLOC1, nullptr};
        EXPECT_EQ(xa.flags, 12u);
        EXPECT_EQ(alloc_one(&xa, tree_item(1)), 1u);
        EXPECT_EQ(alloc_one(&xa, tree_item(2)), 2u);
        EXPECT_EQ(xa_lookup(&xa, 0), nullptr);
        EXPECT_EQ(xa_lookup(&xa, 1), tree_item(1));
        EXPECT_EQ(insert(&xa, 0, tree_item(0)), -EBUSY) << "the zero entry keeps index 0 busy";
        EXPECT_EQ(alloc_err(&xa, 0, 0), -EBUSY);

        // Erasing everything shrinks back to a head that still reserves 0.
        EXPECT_EQ(xa_remove_entry(&xa, 1), tree_item(1));
        EXPECT_EQ(xa_remove_entry(&xa, 2), tree_item(2));
        // No tree is left at this point, yet the allocation that follows gets index 1 again; the
        // reservation of index 0 must therefore hold for an empty array too.
        EXPECT_EQ(xa.head, nullptr);
        EXPECT_EQ(alloc_one(&xa, tree_item(3)), 1u);
    });
}

// Allocation hands out the lowest free index in the range. Erasing frees an index, whereas storing
// null keeps it reserved, and a lookup cannot tell the two apart.
TEST_F(Xarray, AllocationFromIndexZeroReusesErasedAndKeepsReservedIndexes)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_ALLOC, nullptr};
        EXPECT_EQ(xa.flags, 0x2000004u);
        for (u32 i = 0; i < 3; i++)
            EXPECT_EQ(alloc_one(&xa, tree_item(i)), i);
        EXPECT_EQ(xa_remove_entry(&xa, 1), tree_item(1));
        EXPECT_EQ(alloc_one(&xa, tree_item(10)), 1u) << "the erased index comes back first";

        // Storing null keeps the index allocated and reads as null.
        EXPECT_EQ(xa_set_entry(&xa, 1, nullptr, ALLOC_KERNEL), tree_item(10));
        EXPECT_EQ(xa_lookup(&xa, 1), nullptr);
        // Index 1 reads as null but is reserved, so the search passes over it and takes 3.
        EXPECT_EQ(alloc_one(&xa, tree_item(3)), 3u);
        // An insert tells a reserved index from a free one, although both look empty to a lookup.
        EXPECT_EQ(insert(&xa, 1, tree_item(11)), -EBUSY);
        EXPECT_EQ(xa_remove_entry(&xa, 1), nullptr) << "a reserved index erases as null";
        // Erasing the reserved index gave it back, and it is again the lowest one free.
        EXPECT_EQ(alloc_one(&xa, tree_item(12)), 1u);

        // Range limits: min above max, and a full range.
        EXPECT_EQ(alloc_err(&xa, 4, 5), -EBUSY);
        // Indexes 0 to 3 are all taken by now, so the range has no free index left.
        EXPECT_EQ(alloc_err(&xa, 3, 0), -EBUSY);
        EXPECT_EQ(alloc_one(&xa, tree_item(4), 100, 70), 70u);
        // The search starts at 2 and finds 4, the first gap; the entry at 70 further up has no
        // influence.
        EXPECT_EQ(alloc_one(&xa, tree_item(5), 100, 2), 4u);
    });
}

// Internal entries must not be stored by callers, and an array without allocation flags has no
// free indexes to hand out. The second round repeats the calls: the errors must come back the same
// while the board gains no further text.
TEST_F(Xarray, MisusedEntriesAndArraysAreRefusedWithOneWarningEach)
{
    run_tree([&] {
        xa_tree plain = {XA_FLAGS_PLAIN, nullptr};
        xa_tree alloc = {XA_FLAGS_ALLOC, nullptr};
        for (int round = 0; round < 2; round++) {
            void* result = xa_set_entry(&alloc, 5, xa_retry_entry, ALLOC_KERNEL);
            // The store returns the previous entry, so it reports an error as an encoded pointer
            // that has to be tested and decoded; the insert returns a plain number.
            EXPECT_TRUE(xa_is_err(result));
            EXPECT_EQ(xa_err(result), -EINVAL);
            EXPECT_EQ(insert(&alloc, 5, xa_mk_internal(1)), -EINVAL);
            xa_lock(&alloc);
            EXPECT_TRUE(xa_is_err(xa_cmpxchg_held(&alloc, 5, nullptr, xa_retry_entry, ALLOC_KERNEL)));
            xa_unlock(&alloc);
            EXPECT_EQ(alloc_err(&plain, 10, 0), -EINVAL);
        }
        // A null head also means that the refusal came before any node was built for index 5.
        EXPECT_EQ(alloc.head, nullptr) << "nothing was stored";
        EXPECT_EQ(plain.head, nullptr);
    });
    std::string board = machine().debug_board().text();
    // One line number for each of the four misused calls. The newline in the searched text ends
    // the number, so a longer one that begins with the same digits does not count.
    for (int line : {1542, 1608, 1645, 1816})
        EXPECT_EQ(count_of(board, "WARNING: at lib/xarray:" + std::to_string(line) + "\n"), 1u) << line;
}

// The exchange returns the entry it found, and the store took place when that equals the expected
// one. The steps build on one another in the same array, so their order matters: the second fails
// because the first has already put an entry at index 7.
TEST_F(Xarray, CompareExchangeStoresOnlyOverTheExpectedEntry)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_ALLOC, nullptr};
        struct {
            u32 index;
            void* expected;
            void* entry;
            void* result;
            void* after;
        } steps[] = {
            {7, nullptr, tree_item(1), nullptr, tree_item(1)},
            {7, nullptr, tree_item(2), tree_item(1), tree_item(1)},
            {7, tree_item(1), tree_item(3), tree_item(1), tree_item(3)},
            {7, tree_item(3), nullptr, tree_item(3), nullptr},
        };
        for (auto& s : steps) {
            xa_lock(&xa);
            void* result = xa_cmpxchg_held(&xa, s.index, s.expected, s.entry, ALLOC_KERNEL);
            xa_unlock(&xa);
            EXPECT_EQ(result, s.result);
            EXPECT_EQ(xa_lookup(&xa, s.index), s.after);
        }
        // Index 7 is free again after the exchange back to null.
        EXPECT_EQ(alloc_one(&xa, tree_item(9), 7, 7), 7u);
    });
}

// The indexes are spread over the tree's height. A node has 64 slots, so 5 and 70 lie in different
// leaves, 4100 is beyond the 4096 indexes of two levels, and 0xfffffff0 is close to the top of the
// 32-bit range.
TEST_F(Xarray, SearchesFindEntriesAndMarksInOrder)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
        for (u32 index : {5u, 70u, 4100u, 0xfffffff0u})
            ASSERT_EQ(xa_set_entry(&xa, index, tree_item(index), ALLOC_KERNEL), nullptr);
        xa_mark_set_locked(&xa, 70, 1);
        xa_mark_set_locked(&xa, 0xfffffff0u, 1);
        xa_mark_set_locked(&xa, 4100, 2);
        xa_mark_set_locked(&xa, 6, 1);  // absent: no mark
        EXPECT_EQ(xa_mark_test(&xa, 70, 1), 1);
        EXPECT_EQ(xa_mark_test(&xa, 5, 1), 0);
        EXPECT_EQ(xa_mark_test(&xa, 6, 1), 0);

        // A search that fails must leave the index as it was, which index_after checks. The limit
        // 4099 stops one short of the entry at 4100. In "next from the top" there is no index
        // after 0xffffffff; if the step wrapped to 0, the search would wrongly return the entry at
        // 5.
        struct {
            const char* what;
            bool next;
            u32 from;
            u32 max;
            u32 filter;
            void* entry;
            u32 index_after;
        } cases[] = {
            {"first from 0", false, 0, 0xffffffffu, XA_PRESENT, tree_item(5), 5},
            {"from an entry", false, 5, 0xffffffffu, XA_PRESENT, tree_item(5), 5},
            {"next after 5", true, 5, 0xffffffffu, XA_PRESENT, tree_item(70), 70},
            {"next after 70", true, 70, 0xffffffffu, XA_PRESENT, tree_item(4100), 4100},
            {"next within max", true, 70, 4099, XA_PRESENT, nullptr, 70},
            {"next after the last", true, 0xfffffff0u, 0xffffffffu, XA_PRESENT, nullptr, 0xfffffff0u},
            {"next from the top", true, 0xffffffffu, 0xffffffffu, XA_PRESENT, nullptr, 0xffffffffu},
            {"mark 1 from 0", false, 0, 0xffffffffu, 1, tree_item(70), 70},
            {"mark 1 after 70", true, 70, 0xffffffffu, 1, tree_item(0xfffffff0u), 0xfffffff0u},
            {"mark 2 from 71", false, 71, 0xffffffffu, 2, tree_item(4100), 4100},
            {"mark 0 nowhere", false, 0, 0xffffffffu, 0, nullptr, 0},
        };
        for (auto& c : cases) {
            u32 index = c.from;
            // xa_find_from may return the entry at the starting index itself, while xa_find_next
            // begins behind it. Both write the index they found back through the pointer.
            void* entry = c.next ? xa_find_next(&xa, &index, c.max, c.filter) : xa_find_from(&xa, &index, c.max, c.filter);
            EXPECT_EQ(entry, c.entry) << c.what;
            EXPECT_EQ(index, c.index_after) << c.what;
        }

        void* all[8] = {};
        // Starting at 6 leaves out the entry at 5, so three of the four remain, in ascending
        // order.
        EXPECT_EQ(xa_collect(&xa, all, 6, 0xffffffffu, 8, XA_PRESENT), 3u);
        EXPECT_EQ(all[0], tree_item(70));
        EXPECT_EQ(xa_collect(&xa, all, 0, 0xffffffffu, 8, 1), 2u);
        // This slot held the entry of 4100 from the call before, so the check also shows that it
        // was overwritten.
        EXPECT_EQ(all[1], tree_item(0xfffffff0u));

        xa_mark_clear_locked(&xa, 70, 1);
        u32 index = 0;
        // With the mark at 70 gone, the search from 0 has to pass over that entry and reach the
        // other one with mark 1.
        EXPECT_EQ(xa_find_from(&xa, &index, 0xffffffffu, 1), tree_item(0xfffffff0u));
        // Erasing clears the marks of the slot.
        EXPECT_EQ(xa_remove_entry(&xa, 4100), tree_item(4100));
        EXPECT_EQ(xa_set_entry(&xa, 4100, tree_item(1), ALLOC_KERNEL), nullptr);
        // The index holds an entry again, but mark 2 from the erased one must not reappear on it.
        EXPECT_EQ(xa_mark_test(&xa, 4100, 2), 0);
        xa_teardown(&xa);
    });
}

// A store may need a node when memory is short. It then retries with the caller's flags, so both a
// sleeping and an atomic request are tried. The first half lets the retry succeed, the second
// makes it fail as well.
TEST_F(Xarray, StoreThatCannotGetANodeRetriesWithTheCallersFlags)
{
    run_tree([&] {
        for (alloc_flags flags : {ALLOC_KERNEL, ALLOC_ATOMIC}) {
            xa_tree xa = {XA_FLAGS_ALLOC, nullptr};
            // The free objects of the node's size are taken away first. Otherwise a node could
            // come from them, and the injected failure of KernelAlloc would not be met.
            auto drained = drain_size_class(machine(), sizeof(radix_tree_node));
            // The first node attempt inside the lock fails; the retry succeeds.
            machine().fail_calls("KernelAlloc", 1);
            u32 id = 0;
            xa_lock(&xa);
            // Index 70 does not fit a single leaf, which covers 0 to 63, so this allocation cannot
            // do without new nodes.
            ASSERT_EQ(xa_alloc_id_held(&xa, &id, tree_item(1), 100, 70, flags), 0) << flags;
            xa_unlock(&xa);
            EXPECT_EQ(id, 70u);
            EXPECT_EQ(xa_lookup(&xa, 70), tree_item(1));

            // When the retry fails too, the store reports it and nothing changes.
            free_all(drained);
            // The size class has to be emptied again, because free_all has just given its objects
            // back.
            drained = drain_size_class(machine(), sizeof(radix_tree_node));
            machine().fail_calls("KernelAlloc", 2);
            // The tree for index 70 covers 0 to 4095, so 5000 forces it to grow a level. The
            // failure therefore hits a tree in use, and the entry at 70 must survive it.
            void* result = xa_set_entry(&xa, 5000, tree_item(2), flags);
            EXPECT_EQ(xa_err(result), -ENOMEM) << flags;
            EXPECT_EQ(xa_lookup(&xa, 5000), nullptr);
            EXPECT_EQ(xa_lookup(&xa, 70), tree_item(1));
            // Switches the injection off, so that a failure not yet used up cannot hit a later
            // allocation.
            machine().fail_calls("KernelAlloc", 0);
            free_all(drained);
            xa_teardown(&xa);
            EXPECT_EQ(nodes_out_settled(), 0u) << "no spare node is left behind";
        }
    });
}

// Runs for both kinds of allocating array, as an emptied one must start again at its own first
// index, 0 or 1.
TEST_F(Xarray, TeardownFreesEveryNodeAndAllocationStartsOver)
{
    run_tree([&] {
        u32 base = nodes_out_settled();
        for (u32 flags : {XA_FLAGS_ALLOC, XA_FLAGS_ALLOC1}) {
            xa_tree xa = {flags, nullptr};
            u32 first = flags == XA_FLAGS_ALLOC ? 0 : 1;
            // 300 entries in leaves of 64 slots need five leaves: four cover indexes up to 255 and
            // the fifth the rest.
            for (u32 i = 0; i < 300; i++)
                EXPECT_EQ(alloc_one(&xa, tree_item(i)), first + i);
            // The distant index forces the tree to its full height, so teardown also has to free
            // long branches with a single child. Together with the five leaves this gives more
            // than five nodes.
            ASSERT_EQ(xa_set_entry(&xa, 0x80000000u, tree_item(1), ALLOC_KERNEL), nullptr);
            EXPECT_GT(nodes_out_settled(), base + 5);
            xa_teardown(&xa);
            EXPECT_EQ(xa.head, nullptr);
            EXPECT_EQ(nodes_out_settled(), base);
            EXPECT_EQ(xa_lookup(&xa, 5), nullptr);
            // The same variable is used again without being set up anew, so teardown must leave an
            // array that is ready for allocation and not just an empty one.
            EXPECT_EQ(alloc_one(&xa, tree_item(9)), first);
            xa_teardown(&xa);
        }
    });
}

// The search starts at next and goes round to the lower limit once when it reaches the top. The
// result is 1 instead of 0 for the allocation that wrapped. The lock is held throughout, as the
// functions used expect their caller to hold it.
TEST_F(Xarray, CyclicAllocationWrapsOnceAndSaysSo)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_ALLOC1, nullptr};
        u32 next = 0;
        struct {
            int result;
            u32 id;
        } expected[] = {{0, 1}, {0, 2}, {0, 3}, {1, 1}};
        xa_lock(&xa);
        for (auto& e : expected) {
            u32 id = 0;
            EXPECT_EQ(xa_alloc_cyclic_held(&xa, &id, tree_item(e.id), 3, 1, &next, ALLOC_KERNEL), e.result);
            EXPECT_EQ(id, e.id);
            if (id == 3) {
                // Without this erase the range would be full, and the fourth allocation would have
                // no index to wrap to.
                EXPECT_EQ(xa_erase_held(&xa, 1), tree_item(1));
            }
        }
        // A successful allocation just below the top wraps next to 0 and
        // flags it; the following success reports the wrap.
        next = 0xffffffffu;
        u32 id = 0;
        // The topmost index is still reached without wrapping, so the result is 0. Next then moves
        // past 32 bits and becomes 0.
        EXPECT_EQ(xa_alloc_cyclic_held(&xa, &id, tree_item(5), 0xffffffffu, 1, &next, ALLOC_KERNEL), 0);
        EXPECT_EQ(id, 0xffffffffu);
        EXPECT_EQ(next, 0u);
        // The search itself runs straight from 1 to 4 here; the result 1 reports the wrap that
        // happened when next overflowed in the previous call.
        EXPECT_EQ(xa_alloc_cyclic_held(&xa, &id, tree_item(6), 0xffffffffu, 1, &next, ALLOC_KERNEL), 1);
        EXPECT_EQ(id, 4u) << "1 to 3 are taken";
        xa_unlock(&xa);
        xa_teardown(&xa);
    });
}

// Builds a branch that holds no entry, which ordinary stores do not leave behind, and removes it.
// The tree must then shrink to the single leaf it had at first.
TEST_F(Xarray, RemovingAnEmptyNodeUnlinksAndFreesIt)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_PLAIN, nullptr};
        // Index 1 cannot be kept in the head alone, so the array now has one leaf, for indexes 0
        // to 63.
        ASSERT_EQ(xa_set_entry(&xa, 1, tree_item(1), ALLOC_KERNEL), nullptr);
        xa_lock(&xa);
        xa_cursor xas = xa_cursor_at(&xa, 200);
        xa_cursor_make_path(&xas, true);  // an empty path to index 200
        ASSERT_FALSE(xa_cursor_invalid(&xas));
        // Index 200 lies in slot 200 / 64 = 3 of the new top node, so the cursor ends on the leaf
        // for 192 to 255. The pointer is valid up to the removal below, which frees the node.
        radix_tree_node* leaf = xas.node;
        EXPECT_EQ(leaf->count, 0);
        // Counted while the empty branch is in place: the old leaf, the top node and the new leaf
        // are included.
        u32 out = radix_tree_nodes_out();
        xa_node_remove(leaf, nullptr);
        xa_unlock(&xa);
        EXPECT_EQ(nodes_out_settled(), out - 2) << "the leaf, then the top node it left with one child";
        ASSERT_TRUE(xa_is_node(xa.head));
        // Shift 0 marks a leaf, so the head points straight at the leaf of index 1 again and no
        // level is left above it.
        EXPECT_EQ(xa_entry_to_node(xa.head)->shift, 0);
        EXPECT_EQ(xa_lookup(&xa, 1), tree_item(1));
        xa_teardown(&xa);
    });
}

TEST_F(Xarray, RemovingAnEmptyNodeOfAnAllocatingArrayFreesItsIndexes)
{
    // The removal works on the leaf's slot in its parent, not on index 0:
    // an array that keeps index 0 busy must not put its zero entry there.
    const struct {
        const char* what;
        u32 flags;
    } arrays[] = {
        {"from index 0", XA_FLAGS_ALLOC},
        {"from index 1", XA_FLAGS_ALLOC1},
    };
    run_tree([&] {
        for (const auto& a : arrays) {
            SCOPED_TRACE(a.what);
            u32 before = nodes_out_settled();
            xa_tree xa = {a.flags, nullptr};
            // The lower limit 1 gives both kinds of array the same index, so the counts and
            // lookups below hold for either.
            EXPECT_EQ(alloc_one(&xa, tree_item(1), 1000, 1), 1u);
            xa_lock(&xa);
            xa_cursor xas = xa_cursor_at(&xa, 200);
            xa_cursor_make_path(&xas, true);  // a top node and an empty leaf for 192 .. 255
            ASSERT_FALSE(xa_cursor_invalid(&xas));
            xa_node_remove(xas.node, nullptr);
            xa_unlock(&xa);
            EXPECT_EQ(nodes_out_settled(), before + 1) << "only the leaf of index 1 is left";
            // The shape check returns a description of what it found wrong, and an empty string
            // means that the tree is consistent, including the state an allocating array keeps
            // about free indexes.
            EXPECT_EQ(check_tree_shape(&xa, tree_kind::allocating_array), "");
            // The allocation asks for 192 or above, the first index of the removed leaf. Had its
            // slot stayed marked as taken, the search would have gone past it to a higher index.
            EXPECT_EQ(alloc_one(&xa, tree_item(2), 1000, 192), 192u) << "the leaf's indexes are free again";
            EXPECT_EQ(xa_lookup(&xa, 1), tree_item(1));
            xa_teardown(&xa);
        }
    });
}

// The map is the reference: a key means that the index is allocated, and a null value that it is
// merely reserved. Each step does one random operation on the tree and compares it with what the
// map says.
TEST_F(Xarray, RandomOperationsMatchAStandardMap)
{
    run_tree([&] {
        xa_tree xa = {XA_FLAGS_ALLOC, nullptr};
        std::map<u32, void*> model;  // reserved indexes hold null
        // The fixed seed gives the same sequence in each run, so a failing step can be reproduced.
        std::mt19937 rng(77);
        for (int step = 0; step < 5000; step++) {
            // Two thirds of the indexes fall below 600, where operations often meet existing
            // entries; the others use the whole 32-bit range and make the tree tall and sparse.
            u32 index = rng() % 3 ? rng() % 600 : rng();
            auto it = model.find(index);
            switch (rng() % 5) {
            case 0: {
                // One store in five writes null, which must reserve the index, so the key enters
                // the map all the same.
                void* entry = rng() % 5 ? tree_item(rng() % 1000) : nullptr;
                void* old = xa_set_entry(&xa, index, entry, ALLOC_KERNEL);
                // The old entry is compared before the map is updated, since the assignment below
                // changes the very element the iterator points to.
                ASSERT_EQ(old, it == model.end() ? nullptr : it->second) << index;
                model[index] = entry;
                break;
            }
            case 1: {
                // Absent and reserved indexes both give null here, and in either case the index is
                // free afterwards.
                ASSERT_EQ(xa_remove_entry(&xa, index), it == model.end() ? nullptr : it->second) << index;
                model.erase(index);
                break;
            }
            case 2: {
                u32 min = rng() % 500;
                u32 id = 0;
                xa_lock(&xa);
                int err = xa_alloc_id_held(&xa, &id, tree_item(step), 0xffffffffu, min, ALLOC_KERNEL);
                xa_unlock(&xa);
                ASSERT_EQ(err, 0);
                u32 expected = min;
                // Reserved indexes count as taken, so the test is for the key and not for its
                // value. The loop walks up to the lowest free index, the one the array must
                // choose.
                while (model.count(expected))
                    expected++;
                ASSERT_EQ(id, expected) << "from " << min;
                model[id] = tree_item(step);
                break;
            }
            case 3: {
                u32 found = index;
                void* entry = xa_find_from(&xa, &found, 0xffffffffu, XA_PRESENT);
                auto next = model.lower_bound(index);
                // The search reports entries and not reservations, so keys with a null value are
                // passed over.
                while (next != model.end() && !next->second)
                    ++next;
                if (next == model.end()) {
                    ASSERT_EQ(entry, nullptr);
                } else {
                    ASSERT_EQ(entry, next->second);
                    ASSERT_EQ(found, next->first);
                }
                break;
            }
            default:
                ASSERT_EQ(xa_lookup(&xa, index), it == model.end() ? nullptr : it->second) << index;
                break;
            }
            // The shape check covers the whole tree, so it runs at every 250th step, 20 times in
            // all.
            if (step % 250 == 0) {
                ASSERT_EQ(check_tree_shape(&xa, tree_kind::allocating_array), "") << "step " << step;
            }
        }
        // The remaining indexes are erased in ascending order, reserved ones included. Only then
        // can the head become null and the node count return to zero.
        for (auto& [index, entry] : model)
            ASSERT_EQ(xa_remove_entry(&xa, index), entry);
        EXPECT_EQ(xa.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), 0u);
        // The root's marks share the flags word, so an unchanged value shows that no mark has been
        // left set or cleared.
        EXPECT_EQ(xa.flags, XA_FLAGS_ALLOC) << "only the free mark on the root";
    });
}

// Index 0 may be stored to directly in such an array, but emptying it must bring the reservation
// back instead of freeing it. Elsewhere an erase or an exchange for null does free the index.
TEST_F(Xarray, IndexZeroOfAnArrayFromIndexOneIsNeverGivenBack)
{
    // Every way of emptying index 0, with and without nodes below the head.
    using clear_fn = void* (*)(xa_tree*);
    struct {
        const char* what;
        clear_fn clear;
    } ways[] = {
        {"store null", [](xa_tree* xa) { return xa_set_entry(xa, 0, nullptr, ALLOC_KERNEL); }},
        {"erase", [](xa_tree* xa) { return xa_remove_entry(xa, 0); }},
        {"exchange for null", [](xa_tree* xa) {
             xa_lock(xa);
             // On the second call index 0 reads as null, which is not the expected entry, so
             // nothing is stored and null is returned.
             void* old = xa_cmpxchg_held(xa, 0, tree_item(9), nullptr, ALLOC_KERNEL);
             xa_unlock(xa);
             return old;
         }},
    };
    run_tree([&] {
        for (const auto& w : ways) {
            // The counts give three shapes: with 0 the entry at index 0 is alone in the array,
            // with 1 there is a single leaf, and with 70 the indexes reach 70 and need a second
            // leaf and a node above.
            for (u32 allocated : {0u, 1u, 70u}) {
                SCOPED_TRACE(std::string(w.what) + " with " + std::to_string(allocated) + " allocated");
                xa_tree xa = {XA_FLAGS_ALLOC1, nullptr};
                for (u32 i = 0; i < allocated; i++)
                    alloc_one(&xa, tree_item(100 + i));
                EXPECT_EQ(xa_set_entry(&xa, 0, tree_item(9), ALLOC_KERNEL), nullptr);
                EXPECT_EQ(w.clear(&xa), tree_item(9));
                EXPECT_EQ(xa_lookup(&xa, 0), nullptr);
                EXPECT_EQ(check_tree_shape(&xa, tree_kind::allocating_array), "");
                // The allocated indexes are 1 up to the count, so the next is one more; a freed
                // index 0 would come back here instead.
                EXPECT_EQ(alloc_one(&xa, tree_item(2)), allocated + 1) << "index 0 stays taken";
                EXPECT_EQ(w.clear(&xa), nullptr) << "a second time";
                // Clearing an index 0 that is already empty must not release it either, so the
                // numbering simply continues.
                EXPECT_EQ(alloc_one(&xa, tree_item(3)), allocated + 2);
                xa_teardown(&xa);
            }
        }
    });
}
