// Id maps and id pools: bases, lowest-free reuse, reserved ids, replace and
// remove, ids taken out and removed by position, walks, cyclic allocation,
// preloading, teardown; the value-entry chunk and its bitmap form, range
// limits, misuse warnings; randomised runs against standard containers.
#include "lib/radix_support.h"
#include "support/class_drain.h"

#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/slab.h>

#include <map>
#include <random>
#include <set>
#include <string>

using namespace vmod;

using IdrMap = RadixSim;
using IdaPool = RadixSim;

namespace {

// What a walk hands to note_id through its data pointer: the visits in order, and two switches.
// The default stop_at of -1 matches none of the ids, and a null remove_from leaves the map alone.
struct seen_ids {
    std::vector<std::pair<int, void*>> visits;
    int stop_at = -1;
    idr_map* remove_from = nullptr;
};

// Callback for idr_iterate. It notes the visit first, then removes the id if asked, and returns 99
// at stop_at so that a test can recognise its own value as the result of the walk.
int note_id(int id, void* ptr, void* data)
{
    auto* seen = static_cast<seen_ids*>(data);
    seen->visits.emplace_back(id, ptr);
    if (seen->remove_from)
        idr_remove_id(seen->remove_from, static_cast<u32>(id));
    return id == seen->stop_at ? 99 : 0;
}

// Free blocks of the allocator's class for size (the class is left as it was).
size_t free_blocks(sim::machine& m, usize size)
{
    // Counts by taking the free blocks out and then giving them back, so blocks that a test
    // already holds from an earlier drain are not counted.
    auto taken = drain_size_class(m, size);
    size_t n = taken.size();
    free_all(taken);
    return n;
}

}  // namespace

TEST_F(IdrMap, TheBaseIsTheFirstIdHandedOut)
{
    run_tree([&] {
        // Both bases start their search at 0, so with base 1 the first id has to be raised to 1.
        // An end of 0 sets no upper limit.
        for (u32 base : {0u, 1u}) {
            idr_map map = idr_map_initial(base);
            EXPECT_EQ(map.root.flags, 0x2000004u);
            for (u32 i = 0; i < 3; i++) {
                int id = idr_alloc_in_range(&map, tree_item(i), 0, 0, ALLOC_KERNEL);
                EXPECT_EQ(id, static_cast<int>(base + i)) << "base " << base;
            }
            EXPECT_EQ(idr_lookup(&map, base), tree_item(0));
            EXPECT_EQ(idr_lookup(&map, base + 2), tree_item(2));
            // With base 0 there is no id below the base to look up, so this check is for base 1.
            if (base) {
                EXPECT_EQ(idr_lookup(&map, 0), nullptr) << "below the base";
            }
            idr_teardown(&map);
        }
    });
}

TEST_F(IdrMap, TheLowestFreeIdComesBack)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        for (int i = 1; i <= 3; i++)
            EXPECT_EQ(idr_alloc_in_range(&map, tree_item(i), 1, 0, ALLOC_KERNEL), i);
        // Ids 1 to 3 are held. Freeing 2 leaves a gap, which the next allocation fills before the
        // one after it goes on to 4.
        EXPECT_EQ(idr_remove_id(&map, 2), tree_item(2));
        EXPECT_EQ(idr_lookup(&map, 2), nullptr);
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(20), 1, 0, ALLOC_KERNEL), 2);
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(4), 1, 0, ALLOC_KERNEL), 4);
        EXPECT_EQ(idr_remove_id(&map, 9), nullptr) << "never allocated";
        idr_teardown(&map);
    });
}

TEST_F(IdrMap, RangeErrors)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        // The cases run in order on one map. The end is exclusive, so 5 to 7 yields 5, then 6,
        // then -ENOSPC. An end of zero or below means no limit, and 0x7fffffff is the last id that
        // can be had this way.
        struct {
            int start;
            int end;
            int expected;
        } cases[] = {
            {5, 5, -ENOSPC}, {-1, 0, -EINVAL}, {-7, 10, -EINVAL}, {5, 7, 5}, {5, 7, 6}, {5, 7, -ENOSPC},
            {0x7fffffff, 0, 0x7fffffff}, {0x7fffffff, 0, -ENOSPC}, {0x7ffffffe, -3, 0x7ffffffe},
        };
        for (auto& c : cases)
            EXPECT_EQ(idr_alloc_in_range(&map, tree_item(1), c.start, c.end, ALLOC_KERNEL), c.expected)
                << c.start << ".." << c.end;
        idr_teardown(&map);
    });
    // Two cases have a negative start but one warning is expected: the place warns the first time
    // and then stays quiet.
    EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING: at lib/idr:86\n"), 1u);
}

TEST_F(IdrMap, NullReservesAnIdUntilRemoved)
{
    run_tree([&] {
        idr_map map = idr_map_initial(1);
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_KERNEL), 1);
        // A null pointer still uses up an id. Lookup cannot tell it from a free one, since both
        // give null.
        EXPECT_EQ(idr_alloc_in_range(&map, nullptr, 0, 0, ALLOC_KERNEL), 2);
        EXPECT_EQ(idr_lookup(&map, 2), nullptr);
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(3), 0, 0, ALLOC_KERNEL), 3) << "2 is not handed out again";

        seen_ids seen;
        EXPECT_EQ(idr_iterate(&map, note_id, &seen), 0);
        EXPECT_EQ(seen.visits.size(), 2u) << "reserved ids are not visited";

        // The null here is the old entry of a reserved id. A free id would give ERR_PTR(-ENOENT),
        // so replace can tell the two apart where lookup cannot.
        EXPECT_EQ(idr_replace_entry(&map, tree_item(22), 2), nullptr);
        EXPECT_EQ(idr_lookup(&map, 2), tree_item(22));
        // Storing null again brings the id back to reserved, not to free. Only the removal below
        // releases it, and after that the allocator hands out 2 once more.
        EXPECT_EQ(idr_replace_entry(&map, nullptr, 2), tree_item(22));
        EXPECT_EQ(idr_remove_id(&map, 2), nullptr) << "a reserved id is removed and gives null";
        EXPECT_EQ(idr_remove_id(&map, 2), nullptr);
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(5), 0, 0, ALLOC_KERNEL), 2);
        idr_teardown(&map);
    });
}

TEST_F(IdrMap, ReplacingAFreeIdChangesNothing)
{
    run_tree([&] {
        idr_map map = idr_map_initial(1);
        EXPECT_EQ(idr_replace_entry(&map, tree_item(1), 1), ERR_PTR(-ENOENT)) << "an empty map";
        ASSERT_EQ(idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_KERNEL), 1);
        // These are an id below the base and free ids near to and far from the one in use. Each
        // must be refused without making an entry.
        for (u32 id : {0u, 2u, 63u, 64u, 100000u})
            EXPECT_EQ(idr_replace_entry(&map, tree_item(9), id), ERR_PTR(-ENOENT)) << id;
        EXPECT_EQ(idr_lookup(&map, 2), nullptr);
        // Had a refused replace marked id 2 as used, this allocation would skip it.
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(2), 0, 0, ALLOC_KERNEL), 2);
        idr_teardown(&map);
    });
}

TEST_F(IdrMap, RemovingTheLastIdEmptiesTheTree)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        // The count before the first allocation is the mark to which the tree must return.
        u32 base = nodes_out_settled();
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_KERNEL), 0);
        // An id this far from 0 makes the tree grow above a single leaf, so the removals have to
        // give back several nodes.
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(2), 5000, 0, ALLOC_KERNEL), 5000);
        EXPECT_EQ(idr_remove_id(&map, 0), tree_item(1));
        EXPECT_EQ(idr_remove_id(&map, 5000), tree_item(2));
        EXPECT_EQ(map.root.head, nullptr);
        // An empty map must still be tagged as having free ids, since allocation looks for that
        // tag. The allocation of id 0 below depends on it.
        EXPECT_NE(radix_tree_has_tag(&map.root, idr_free_tag), 0u);
        EXPECT_EQ(nodes_out_settled(), base);
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(3), 0, 0, ALLOC_KERNEL), 0);
        idr_teardown(&map);
    });
}

TEST_F(IdrMap, WalksGoInIdOrder)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        // A range of one id, from id up to but not including id + 1, places each entry exactly.
        for (int id : {3, 7, 300})
            ASSERT_EQ(idr_alloc_in_range(&map, tree_item(id), id, id + 1, ALLOC_KERNEL), id);

        // The walk starts at the given id itself: from 3 it finds 3, from 4 it finds 7. When
        // nothing follows, as from 301, the id variable keeps its value.
        struct {
            int from;
            void* entry;
            int after;
        } cases[] = {{0, tree_item(3), 3}, {3, tree_item(3), 3}, {4, tree_item(7), 7}, {8, tree_item(300), 300},
                     {301, nullptr, 301}};
        for (auto& c : cases) {
            int id = c.from;
            EXPECT_EQ(idr_next_entry(&map, &id), c.entry) << c.from;
            EXPECT_EQ(id, c.after) << c.from;
        }

        seen_ids seen;
        // The entry at which the callback stops has already been noted, so 3 and 7 are seen and
        // 300 is not.
        seen.stop_at = 7;
        EXPECT_EQ(idr_iterate(&map, note_id, &seen), 99) << "the first nonzero result ends the walk";
        ASSERT_EQ(seen.visits.size(), 2u);
        EXPECT_EQ(seen.visits[1], std::make_pair(7, tree_item(7)));

        // A callback that removes what it sees still visits everything once.
        seen_ids removing;
        removing.remove_from = &map;
        EXPECT_EQ(idr_iterate(&map, note_id, &removing), 0);
        EXPECT_EQ(removing.visits.size(), 3u);
        // The callback has removed each id, so the map is empty here and needs no teardown.
        EXPECT_EQ(map.root.head, nullptr);
    });
}

TEST_F(IdrMap, IdsAboveTheSignedRangeEndWalksWithAWarning)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        // This variable goes in as the first id to try and comes out as the id given. The return
        // value is just 0 or an error, because such an id does not fit an int.
        u32 next = 0x80000000u;
        ASSERT_EQ(idr_alloc_ranged_u32(&map, tree_item(1), &next, 0xffffffffu, ALLOC_KERNEL), 0);
        EXPECT_EQ(next, 0x80000000u);
        EXPECT_EQ(idr_lookup(&map, 0x80000000u), tree_item(1));
        // The walk with an unsigned position can reach the entry that the signed walks below have
        // to refuse.
        u32 unsigned_id = 0;
        EXPECT_EQ(idr_next_entry_ul(&map, &unsigned_id), tree_item(1));
        EXPECT_EQ(unsigned_id, 0x80000000u);
        // Two rounds run into each of the two warnings twice, and the board must still show each
        // of them once. The walks themselves end early both times without a visit.
        for (int round = 0; round < 2; round++) {
            int id = 5;
            EXPECT_EQ(idr_next_entry(&map, &id), nullptr);
            EXPECT_EQ(id, 5) << "nothing stored";
            seen_ids seen;
            EXPECT_EQ(idr_iterate(&map, note_id, &seen), 0);
            EXPECT_TRUE(seen.visits.empty());
        }
        idr_teardown(&map);
    });
    std::string board = machine().debug_board().text();
    EXPECT_EQ(count_of(board, "WARNING: at lib/idr:271\n"), 1u);
    EXPECT_EQ(count_of(board, "WARNING: at lib/idr:208\n"), 1u);
}

TEST_F(IdrMap, AMapWithoutItsFlagsIsRepairedWithAWarning)
{
    run_tree([&] {
        idr_map map = {};  // zeroed by its owner instead of initialised
        // The first allocation finds the flags missing, warns and sets them. The second finds them
        // in place, hence one warning for two allocations.
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_KERNEL), 0);
        EXPECT_EQ(map.root.flags, IDR_INIT_FLAGS) << "an id map with free ids left";
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(2), 0, 0, ALLOC_KERNEL), 1);
        idr_teardown(&map);
    });
    EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING: at lib/idr:41\n"), 1u);
}

TEST_F(IdrMap, CyclicAllocationGoesOnThenWraps)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        // The end 4 is exclusive, so 1, 2 and 3 are all there is. The fourth call also wraps to
        // the start, but finds no free id there either.
        int expected[] = {1, 2, 3, -ENOSPC};
        for (int e : expected)
            EXPECT_EQ(idr_alloc_cyclic_range(&map, tree_item(1), 1, 4, ALLOC_KERNEL), e);
        EXPECT_EQ(idr_remove_id(&map, 2), tree_item(1));
        // After id 3 the search would go on at 4, which is outside the range. It therefore starts
        // again at 1, finds the gap at 2 and leaves next at 3.
        EXPECT_EQ(idr_alloc_cyclic_range(&map, tree_item(1), 1, 4, ALLOC_KERNEL), 2) << "wrapped to the start";
        EXPECT_EQ(map.next, 3u);
        idr_teardown(&map);
    });
}

TEST_F(IdrMap, PreloadedNodesServeAllocationsUnderASpinlock)
{
    run_tree([&] {
        idr_map map = idr_map_initial(0);
        // The order matters: the preload needs working memory, and only then is the node class
        // emptied and the host made to refuse. What the loop below uses can then come from the
        // preload alone.
        ASSERT_EQ(idr_preload_nodes(ALLOC_KERNEL), 0);
        auto drained = drain_size_class(machine(), sizeof(radix_tree_node));
        machine().fail_calls("KernelAlloc", 100000);
        // One leaf for 0-63, a new top node and a leaf for 64, one leaf for
        // each further 64 ids: eleven nodes make 640 ids.
        int id = 0;
        int last = -1;
        {
            // Inside the guard the allocation may not sleep, hence ALLOC_ATOMIC.
            irq_lock_guard lock;
            while ((id = idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_ATOMIC)) >= 0)
                last = id;
        }
        EXPECT_EQ(id, -ENOMEM);
        // Ten leaves of 64 ids and one top node use up the eleven nodes, so the ids run from 0 to
        // 639. The next one needs another leaf and fails.
        EXPECT_EQ(last, 639);
        machine().fail_calls("KernelAlloc", 0);
        free_all(drained);
        // The failed attempt must leave the tree usable: with memory back, the very id that could
        // not be had is given out.
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_KERNEL), 640);
        idr_teardown(&map);
        EXPECT_EQ(nodes_out_settled(), 0u);
    });
}

TEST_F(IdrMap, TeardownFreesEveryNodeAndKeepsBaseAndNext)
{
    run_tree([&] {
        idr_map map = idr_map_initial(1);
        // The cyclic form moves next along with each id, so after 1000 ids from 1 on it stands at
        // 1001.
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(idr_alloc_cyclic_range(&map, tree_item(i), 1, 0, ALLOC_KERNEL), i + 1);
        // A far id makes the tree tall, so that teardown has to free inner nodes as well as
        // leaves. The plain form does not move next, which is still 1001 below.
        ASSERT_EQ(idr_alloc_in_range(&map, tree_item(5), 0x10000000, 0, ALLOC_KERNEL), 0x10000000);
        EXPECT_GT(nodes_out_settled(), 10u);
        idr_teardown(&map);
        EXPECT_EQ(nodes_out_settled(), 0u);
        EXPECT_EQ(map.root.head, nullptr);
        EXPECT_NE(radix_tree_has_tag(&map.root, idr_free_tag), 0u);
        EXPECT_EQ(map.base, 1u);
        EXPECT_EQ(map.next, 1001u);
        EXPECT_EQ(idr_lookup(&map, 5), nullptr);
        // The plain allocation takes no notice of the kept next and starts at the base again.
        EXPECT_EQ(idr_alloc_in_range(&map, tree_item(1), 0, 0, ALLOC_KERNEL), 1);
        idr_teardown(&map);
    });
}

TEST_F(IdrMap, RandomOperationsMatchAStandardMap)
{
    run_tree([&] {
        idr_map map = idr_map_initial(1);
        // The model holds every id in use, with null for reserved ones. A missing key therefore
        // means free, while a null value means in use without a pointer.
        std::map<u32, void*> model;
        std::mt19937 rng(4242);
        // The reference for allocation: raise the start to the base of 1, then step over the run
        // of used ids. With 5 and 6 in use, a start of 5 gives 7. The max is inclusive, and an id
        // beyond it means -ENOSPC.
        auto lowest_free = [&](u32 start, u32 max) -> long {
            u32 id = start < 1 ? 1 : start;
            for (auto it = model.lower_bound(id); it != model.end() && it->first == id; ++it)
                id++;
            return id <= max ? static_cast<long>(id) : -ENOSPC;
        };
        // Ids taken out by position, removed some steps later: a position
        // must hold across the other changes (the tree grows, shrinks,
        // leaves come and go around it).
        std::map<u32, idr_position> taken;
        for (int step = 0; step < 5000; step++) {
            // Three picks in four fall below 3000, where ids collide and leaves fill up. The
            // others spread over the whole signed range and make the tree tall.
            u32 pick = rng() % 4 ? rng() % 3000 : rng() & 0x7fffffff;
            // An id taken out still has a position waiting for its removal. Changing the id by
            // number meanwhile could leave that position pointing at a slot that has moved on.
            if (taken.count(pick))
                continue;
            switch (rng() % 6) {
            case 0:
            case 1: {
                int start = static_cast<int>(pick);
                // The sum is made in 64 bits, since a start close to 0x7fffffff would overflow an
                // int. It is then cut to that limit.
                u64 near_end = static_cast<u64>(start) + rng() % 50;
                int end = rng() % 2 ? 0 : static_cast<int>(near_end < 0x7fffffff ? near_end : 0x7fffffff);
                void* ptr = rng() % 8 ? tree_item(rng() % 10000) : nullptr;
                // The end is exclusive but the model's max is inclusive, hence the minus one. An
                // end equal to the start leaves an empty range and must give -ENOSPC, except that
                // 0 means no limit.
                long expected = lowest_free(static_cast<u32>(start), end > 0 ? static_cast<u32>(end) - 1 : 0x7fffffff);
                int id = idr_alloc_in_range(&map, ptr, start, end, ALLOC_KERNEL);
                ASSERT_EQ(id, expected) << start << ".." << end;
                if (id >= 0)
                    model[static_cast<u32>(id)] = ptr;
                break;
            }
            case 2: {
                // Mostly ids that exist.
                u32 id = pick;
                // Two times in three the pick moves to the next id in use, going round to the
                // first one when there is none above it.
                if (!model.empty() && rng() % 3) {
                    auto it = model.lower_bound(pick);
                    id = it == model.end() ? model.begin()->first : it->first;
                }
                if (taken.count(id))
                    break;
                auto it = model.find(id);
                // Null is right for a free id and for a reserved one alike, and both are free
                // afterwards.
                ASSERT_EQ(idr_remove_id(&map, id), it == model.end() ? nullptr : it->second) << id;
                model.erase(id);
                break;
            }
            case 3: {
                auto it = model.find(pick);
                void* ptr = tree_item(step);
                void* old = idr_replace_entry(&map, ptr, pick);
                // The test is on the key, not on the pointer: a reserved id is found with a null
                // old value and gets the new pointer, while a free id gives -ENOENT.
                if (it == model.end()) {
                    ASSERT_EQ(old, ERR_PTR(-ENOENT)) << pick;
                } else {
                    ASSERT_EQ(old, it->second) << pick;
                    it->second = ptr;
                }
                break;
            }
            case 4: {
                // Half of the time, if any are waiting, one taken id is finally removed. Only now
                // does it leave the model, because until this point the allocator must not hand it
                // out again.
                if (!taken.empty() && rng() % 2) {
                    auto it = std::next(taken.begin(), static_cast<long>(rng() % taken.size()));
                    idr_remove_at(&map, &it->second);
                    model.erase(it->first);
                    taken.erase(it);
                    break;
                }
                u32 id = pick;
                if (!model.empty() && rng() % 4) {
                    auto it = model.lower_bound(pick);
                    id = it == model.end() ? model.begin()->first : it->first;
                }
                if (taken.count(id))
                    break;
                auto it = model.find(id);
                void* expected = it == model.end() ? nullptr : it->second;
                idr_position pos;
                ASSERT_EQ(idr_take_entry(&map, id, &pos), expected) << id;
                // Null means that the id was free or reserved. Then there is nothing to remove
                // later, and pos must not be used.
                if (expected) {
                    it->second = nullptr;  // reserved until removed
                    taken[id] = pos;
                }
                break;
            }
            default: {
                auto it = model.find(pick);
                ASSERT_EQ(idr_lookup(&map, pick), it == model.end() ? nullptr : it->second) << pick;
                int id = static_cast<int>(pick);
                void* entry = idr_next_entry(&map, &id);
                auto next = model.lower_bound(pick);
                // The walk passes over reserved ids, so the reference does the same. Both start at
                // pick itself.
                while (next != model.end() && !next->second)
                    ++next;
                ASSERT_EQ(entry, next == model.end() ? nullptr : next->second) << pick;
                if (entry) {
                    ASSERT_EQ(static_cast<u32>(id), next->first);
                }
                break;
            }
            }
            if (step % 250 == 0) {
                ASSERT_EQ(check_tree_shape(&map.root, tree_kind::id_map), "") << "step " << step;
            }
        }
        ASSERT_EQ(check_tree_shape(&map.root, tree_kind::id_map), "");
        // Ids with a waiting position are removed through it and leave the model first. The loop
        // after this one then removes by number just those ids that have no position.
        for (auto& [id, pos] : taken) {
            idr_remove_at(&map, &pos);
            model.erase(id);
        }
        for (auto& [id, ptr] : model)
            ASSERT_EQ(idr_remove_id(&map, id), ptr) << id;
        EXPECT_EQ(map.root.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), 0u);
    });
}

// ---------------------------------------------------------------------------
// Id pools.

TEST_F(IdaPool, TheThirtySecondIdTurnsTheChunkIntoABitmapAndFreeingRemovesIt)
{
    run_tree([&] {
        ida_pool pool = ida_pool_initial();
        EXPECT_EQ(pool.xa.flags, 0x2000005u);
        // Emptying the chunk class and keeping its blocks makes the later counts of free chunks
        // independent of what earlier work left behind.
        auto drained = drain_size_class(machine(), sizeof(ida_chunk));
        for (int i = 0; i < 31; i++)
            ASSERT_EQ(ida_alloc_in_range(&pool, 0, 0xffffffffu, ALLOC_KERNEL), i);
        ASSERT_TRUE(xa_is_value(pool.xa.head)) << "31 ids fit a value entry, in the head";
        // Ids 0 to 30 are the low 31 bits of the value, and all of them are set.
        EXPECT_EQ(xa_to_value(pool.xa.head), 0x7fffffffu);

        ASSERT_EQ(ida_alloc_in_range(&pool, 0, 0xffffffffu, ALLOC_KERNEL), 31);
        void* head = pool.xa.head;
        // The head must be a plain pointer to a chunk: neither a value entry nor a tree node. Its
        // first word then holds all 32 ids.
        ASSERT_TRUE(head && !xa_is_value(head) && !xa_is_internal(head));
        EXPECT_EQ(static_cast<ida_chunk*>(head)->words[0], 0xffffffffu);
        size_t free_with_chunk = free_blocks(machine(), sizeof(ida_chunk));

        ida_free(&pool, 31);
        // The ids left would fit a value entry again, but the chunk is not turned back. It goes
        // away with its last id.
        EXPECT_EQ(pool.xa.head, head) << "the chunk stays a bitmap";
        for (u32 i = 0; i < 31; i++)
            ida_free(&pool, i);
        EXPECT_EQ(pool.xa.head, nullptr);
        EXPECT_EQ(free_blocks(machine(), sizeof(ida_chunk)), free_with_chunk + 1) << "the chunk was freed";
        free_all(drained);

        EXPECT_EQ(ida_alloc_in_range(&pool, 0, 0xffffffffu, ALLOC_KERNEL), 0);
        // The pool starts over in the small form once the chunk is gone.
        EXPECT_TRUE(xa_is_value(pool.xa.head));
        ida_teardown(&pool);
    });
}

TEST_F(IdaPool, RangeLimits)
{
    run_tree([&] {
        ida_pool pool = ida_pool_initial();
        // The cases build on each other, and here max is inclusive, so 2000 to 2000 is a range of
        // one id. Ids end at 0x7fffffff whatever the max. The last cases go from 30 over to 31 and
        // 32, where the value entry no longer suffices.
        struct {
            u32 min;
            u32 max;
            int expected;
        } cases[] = {
            {1024, 1023, -ENOSPC},
            {0x80000000u, 0xffffffffu, -ENOSPC},
            {0x7fffffff, 0xffffffffu, 0x7fffffff},
            {0x7fffffff, 0xffffffffu, -ENOSPC},
            {2000, 2000, 2000},
            {2000, 2001, 2001},
            {2000, 2001, -ENOSPC},
            {1024, 5000, 1024},
            {30, 31, 30},
            {30, 31, 31},
            {30, 31, -ENOSPC},
            {30, 40, 32},
        };
        for (auto& c : cases)
            EXPECT_EQ(ida_alloc_in_range(&pool, c.min, c.max, ALLOC_KERNEL), c.expected) << c.min << ".." << c.max;
        ida_teardown(&pool);
        EXPECT_EQ(pool.xa.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), 0u);
    });
}

TEST_F(IdaPool, FreeingAnIdThatIsNotAllocatedWarnsEveryTime)
{
    run_tree([&] {
        ida_pool pool = ida_pool_initial();
        ida_free(&pool, 5);  // an empty pool
        ASSERT_EQ(ida_alloc_in_range(&pool, 5, 5, ALLOC_KERNEL), 5);
        ida_free(&pool, 5);
        ida_free(&pool, 5);  // twice
        ASSERT_EQ(ida_alloc_in_range(&pool, 6, 6, ALLOC_KERNEL), 6);
        ida_free(&pool, 40);   // beyond the value entry's bits
        ida_free(&pool, 7);    // a clear bit of the value entry
        ASSERT_EQ(ida_alloc_in_range(&pool, 100, 100, ALLOC_KERNEL), 100);
        ida_free(&pool, 101);  // a clear bit of a bitmap
        ida_free(&pool, 0x80000000u);  // out of range: ignored silently
        // The refused frees must not have marked or cleared anything: 0 is the lowest free id, and
        // from 6 on the answer is 7 because 6 is still held.
        EXPECT_EQ(ida_alloc_in_range(&pool, 0, 200, ALLOC_KERNEL), 0) << "nothing changed";
        EXPECT_EQ(ida_alloc_in_range(&pool, 6, 200, ALLOC_KERNEL), 7);
        ida_teardown(&pool);
    });
    std::string board = machine().debug_board().text();
    // The five are id 5 in the empty pool, id 5 freed twice, and ids 40, 7 and 101. The id above
    // the signed range adds none.
    EXPECT_EQ(count_of(board, "WARNING: at lib/idr:527\n"), 5u) << board;
    EXPECT_EQ(count_of(board, "ida_free called for id=5 which is not allocated.\n"), 2u);
    for (const char* id : {"40", "7", "101"})
        EXPECT_EQ(count_of(board, std::string("ida_free called for id=") + id + " which is not allocated.\n"), 1u);
}

TEST_F(IdaPool, AChunkThatCannotBeHadInsideTheLockIsMadeOutside)
{
    run_tree([&] {
        ida_pool pool = ida_pool_initial();
        // With 31 ids in the value entry, the next one needs a chunk.
        for (int i = 0; i < 31; i++)
            ASSERT_EQ(ida_alloc_in_range(&pool, 0, 100, ALLOC_KERNEL), i);
        // With no free chunk left in the class, each attempt has to ask the host, so the number of
        // refusals decides which attempt fails.
        auto drained = drain_size_class(machine(), sizeof(ida_chunk));

        machine().fail_calls("KernelAlloc", 2);
        EXPECT_EQ(ida_alloc_in_range(&pool, 0, 100, ALLOC_KERNEL), -ENOMEM) << "both attempts fail";
        EXPECT_TRUE(xa_is_value(pool.xa.head)) << "the pool is unchanged";

        machine().fail_calls("KernelAlloc", 1);
        EXPECT_EQ(ida_alloc_in_range(&pool, 0, 100, ALLOC_KERNEL), 31) << "the second attempt sleeps and succeeds";
        EXPECT_FALSE(xa_is_value(pool.xa.head));

        // A node that cannot be had inside the lock comes from the retry step.
        free_all(drained);
        // The same is now done for nodes: id 5000 lies far from the first chunk, so the tree needs
        // nodes to reach it.
        drained = drain_size_class(machine(), sizeof(radix_tree_node));
        machine().fail_calls("KernelAlloc", 1);
        EXPECT_EQ(ida_alloc_in_range(&pool, 5000, 6000, ALLOC_KERNEL), 5000);
        machine().fail_calls("KernelAlloc", 0);
        free_all(drained);
        ida_teardown(&pool);
        EXPECT_EQ(nodes_out_settled(), 0u);
    });
}

TEST_F(IdaPool, RandomOperationsMatchAStandardSet)
{
    run_tree([&] {
        ida_pool pool = ida_pool_initial();
        std::set<u32> model;
        std::mt19937 rng(99);
        for (int step = 0; step < 8000; step++) {
            if (rng() % 3 || model.empty()) {
                // Three minimums in four fall below 5000, where chunks fill up. The others reach
                // up to 200000 and spread the tree.
                u32 min = rng() % 4 ? rng() % 5000 : rng() % 200000;
                u32 max = rng() % 2 ? 0xffffffffu : min + rng() % 3000;
                // The reference is the lowest id from min on that is not in use. Beyond the
                // inclusive max it stands for -ENOSPC.
                u32 expected = min;
                while (model.count(expected))
                    expected++;
                int id = ida_alloc_in_range(&pool, min, max, ALLOC_KERNEL);
                if (expected > max) {
                    ASSERT_EQ(id, -ENOSPC) << min << ".." << max;
                } else {
                    ASSERT_EQ(id, static_cast<int>(expected)) << min << ".." << max;
                    model.insert(expected);
                }
            } else {
                // Takes the next id in use after a random point, or the first one if there is none
                // above. Only ids that are held are freed, and so no warning may appear at the
                // end.
                auto it = model.lower_bound(rng() % 200000);
                if (it == model.end())
                    it = model.begin();
                ida_free(&pool, *it);
                model.erase(it);
            }
            if (step % 250 == 0) {
                ASSERT_EQ(check_tree_shape(&pool.xa, tree_kind::id_pool), "") << "step " << step;
            }
        }
        // Many ids are still in use here. Teardown has to free them with their chunks and nodes,
        // and the pool must work again afterwards.
        ida_teardown(&pool);
        EXPECT_EQ(pool.xa.head, nullptr);
        EXPECT_EQ(nodes_out_settled(), 0u);
        EXPECT_EQ(ida_alloc_in_range(&pool, 0, 10, ALLOC_KERNEL), 0);
        ida_teardown(&pool);
    });
    EXPECT_EQ(machine().debug_board().text().find("WARNING"), std::string::npos);
}
