// The buddy allocator: root layout, splits and merges, range allocations
// and what a failure leaves behind.
#include "support/sim_test.h"

#include "drivers/gpu/drm/vyra/vyra_buddy.h"

#include <vantu/errno.h>
#include <vantu/runtime.h>

#include <algorithm>
#include <utility>
#include <vector>

using namespace vmod;

namespace {

// Unit for nearly all sizes and offsets below, so an expectation such as {1, 4} reads as an
// order-1 block of 8192 bytes at byte 16384.
constexpr u64 bdt_chunk = 4096;

// Free blocks as (order, offset in chunks), sorted.
using bdt_free_set = std::vector<std::pair<u32, u64>>;

// Walks the free list of each order up to and including max_order, and turns byte offsets into
// chunks. A manager of 7 chunks, untouched, gives {{0, 6}, {1, 4}, {2, 0}}. Tests compare such
// snapshots to see that an operation changed just what it should.
bdt_free_set bdt_free_blocks(const buddy_mm& mm)
{
    bdt_free_set out;
    for (u32 order = 0; order <= mm.max_order; order++) {
        // The list is circular and its head sits in no block, so reaching the head again ends the
        // walk, and an empty list ends it at once.
        for (list_head* l = mm.free_list[order].next; l != &mm.free_list[order]; l = l->next) {
            vyra_buddy_block* b = list_entry(l, &vyra_buddy_block::link);
            // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and do
            // not compile in a function that returns one.
            EXPECT_EQ(vyra_buddy_block_order(b), order);
            EXPECT_TRUE(vyra_buddy_block_is_free(b));
            out.emplace_back(order, vyra_buddy_block_offset(b) / mm.chunk_size);
        }
    }
    // Pairs compare by order and then by offset. Sorting makes the result independent of how the
    // allocator arranges each list, and expected sets must be written in the same sequence.
    std::sort(out.begin(), out.end());
    return out;
}

// (offset, size) in chunks of the blocks of an owner's list, in list order.
std::vector<std::pair<u64, u64>> bdt_list_spans(const buddy_mm& mm, list_head* list)
{
    // Left unsorted on purpose: the sequence in which a range allocation appends its blocks is
    // part of what the callers check.
    std::vector<std::pair<u64, u64>> out;
    for (list_head* l = list->next; l != list; l = l->next) {
        vyra_buddy_block* b = list_entry(l, &vyra_buddy_block::link);
        EXPECT_EQ(vyra_buddy_block_state(b), VYRA_BUDDY_ALLOCATED);
        out.emplace_back(vyra_buddy_block_offset(b) / mm.chunk_size, vyra_buddy_block_size(&mm, b) / mm.chunk_size);
    }
    return out;
}

class Buddy : public SimTest {
protected:
    // Brings up the runtime and then the buddy module before the body, and takes the module down
    // after it. An ASSERT that fails inside the body returns from the body alone, so the module
    // exit still runs.
    void run_buddy(const std::function<void()>& body)
    {
        run([&] {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            ASSERT_EQ(vyra_buddy_module_init(), 0);
            body();
            vyra_buddy_module_exit();
        });
    }
};

}  // namespace

// The size in chunks, written in binary, gives the roots: one for each set bit, the largest at
// offset 0 and the smaller ones after it. Three chunks are 2 + 1, hence order 1 at chunk 0 and
// order 0 at chunk 2. The refused cases are a size below one chunk and chunk sizes that are zero,
// under 4096 or no power of two.
TEST_F(Buddy, InitSplitsTheSizeIntoPowerOfTwoRoots)
{
    struct init_case {
        u64 size;
        u64 chunk;
        int result;
        u32 max_order;
        // Offsets count in the case's own chunk size, not in bdt_chunk: 8 * 4096 bytes with chunks
        // of 8192 are four chunks, so a single order-2 root.
        bdt_free_set roots;  // (order, offset in chunks)
    } cases[] = {
        {3 * bdt_chunk, bdt_chunk, 0, 1, {{0, 2}, {1, 0}}},
        // Rounded down to whole chunks.
        {5 * bdt_chunk + 100, bdt_chunk, 0, 2, {{0, 4}, {2, 0}}},
        {8 * bdt_chunk, 2 * bdt_chunk, 0, 2, {{2, 0}}},
        {bdt_chunk, bdt_chunk, 0, 0, {{0, 0}}},
        // Large memory: 2^33 + 2^12 bytes, past 32 bits.
        {(1ull << 33) + bdt_chunk, bdt_chunk, 0, 21, {{0, 1ull << 21}, {21, 0}}},
        {bdt_chunk - 1, bdt_chunk, -EINVAL, 0, {}},
        {8 * bdt_chunk, 2048, -EINVAL, 0, {}},
        {8 * bdt_chunk, 3 * bdt_chunk, -EINVAL, 0, {}},
        {bdt_chunk, 0, -EINVAL, 0, {}},
    };
    run_buddy([&] {
        for (const init_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk);
            buddy_mm mm{};
            ASSERT_EQ(vyra_buddy_init(&mm, c.size, c.chunk), c.result);
            // A refused init has nothing to inspect or tear down, so fini is called for successful
            // cases alone.
            if (c.result)
                continue;
            EXPECT_EQ(mm.max_order, c.max_order);
            EXPECT_EQ(mm.n_roots, c.roots.size());
            EXPECT_EQ(bdt_free_blocks(mm), c.roots);
            vyra_buddy_fini(&mm);
        }
    });
}

// Seven chunks give roots of orders 2, 1 and 0 at chunks 0, 4 and 6, so one manager shows an exact
// fit, a split root and a refusal.
TEST_F(Buddy, AllocationsSplitAndFreesMergeBackToTheRoots)
{
    run_buddy([&] {
        buddy_mm mm{};
        ASSERT_EQ(vyra_buddy_init(&mm, 7 * bdt_chunk, bdt_chunk), 0);
        const bdt_free_set initial = bdt_free_blocks(mm);

        // The lowest order with a free block serves: the order-0 root.
        vyra_buddy_block* a = vyra_buddy_alloc(&mm, 0);
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(vyra_buddy_block_offset(a), 6 * bdt_chunk);
        EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{1, 4}, {2, 0}}));
        // Given back so that the sequence below starts from the untouched roots again.
        vyra_buddy_free(&mm, a);

        std::vector<vyra_buddy_block*> taken;
        // These orders take 1 + 1 + 2 + 1 = 5 of the 7 chunks. What remains is one order-1 block
        // at chunk 2, the other half of the split order-2 root.
        for (u32 order : {0u, 0u, 1u, 0u}) {
            vyra_buddy_block* b = vyra_buddy_alloc(&mm, order);
            ASSERT_FALSE(IS_ERR(b)) << order;
            EXPECT_EQ(vyra_buddy_block_order(b), order);
            taken.push_back(b);
        }
        // 0 (root 6), 0 (from the split order-1 root 4), 1 (root 0 split), 0 (chunk 5).
        EXPECT_EQ(vyra_buddy_block_offset(taken[2]) / bdt_chunk, 0u);
        EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{1, 2}}));
        // Two chunks are still free, but order 2 needs four in one block. The error comes back
        // encoded in the pointer, so it can be compared directly.
        EXPECT_EQ(vyra_buddy_alloc(&mm, 2), ERR_PTR<vyra_buddy_block>(-ENOSPC));
        EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{1, 2}})) << "a refused request changes nothing";
        EXPECT_EQ(vyra_buddy_alloc(&mm, 9), ERR_PTR<vyra_buddy_block>(-ENOSPC)) << "above the largest order";

        // Freed in the order they were taken, not in reverse. Chunk 4 has to wait as a free block
        // until its buddy, chunk 5, comes back last, and only then can the order-1 root form
        // again.
        for (vyra_buddy_block* b : taken)
            vyra_buddy_free(&mm, b);
        EXPECT_EQ(bdt_free_blocks(mm), initial);
        vyra_buddy_fini(&mm);
    });
}

TEST_F(Buddy, AFreshOrderTwoRootGivesOrderZeroAfterTwoSplits)
{
    run_buddy([&] {
        buddy_mm mm{};
        ASSERT_EQ(vyra_buddy_init(&mm, 4 * bdt_chunk, bdt_chunk), 0);
        vyra_buddy_block* b = vyra_buddy_alloc(&mm, 0);
        ASSERT_FALSE(IS_ERR(b));
        // The root splits into chunks 0-1 and 2-3, then the first half into chunks 0 and 1. Chunk
        // 0 is handed out, and each split leaves its other half free.
        EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{0, 1}, {1, 2}}));
        // Both links are asserted before the state is read through them. Two levels above an
        // order-0 block lies the order-2 root, which stays in the tree marked as split while a
        // descendant is in use.
        ASSERT_NE(b->parent, nullptr);
        ASSERT_NE(b->parent->parent, nullptr);
        EXPECT_EQ(vyra_buddy_block_state(b->parent->parent), VYRA_BUDDY_SPLIT);
        // One free has to merge twice: chunk 0 with chunk 1, then that pair with chunks 2-3.
        vyra_buddy_free(&mm, b);
        EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{2, 0}}));
        vyra_buddy_fini(&mm);
    });
}

TEST_F(Buddy, RangeAllocationsTakeExactlyTheRangeOrNothing)
{
    // 16 chunks (one order-4 root); chunk 5 is taken before each case.
    struct range_case {
        u64 start;  // chunks, unless raw
        u64 size;
        int result;
        // A range is covered by naturally aligned power-of-two blocks in ascending order. Chunks 6
        // to 15 become 2 at 6 and 8 at 8, because a block of 4 or more cannot start at 6.
        std::vector<std::pair<u64, u64>> spans;  // (offset, size) in chunks
        // Lets a case state byte values that are no multiple of a chunk, or that lie near the end
        // of 64 bits.
        bool raw = false;  // start and size in bytes
    } cases[] = {
        {0, 4, 0, {{0, 4}}},
        {6, 10, 0, {{6, 2}, {8, 8}}},
        {1, 3, 0, {{1, 1}, {2, 2}}},
        {15, 1, 0, {{15, 1}}},
        // Overlapping the taken chunk, at its edge or around it.
        {4, 4, -ENOSPC, {}},
        {5, 1, -ENOSPC, {}},
        {0, 16, -ENOSPC, {}},
        {2, 6, -ENOSPC, {}},
        // Not whole chunks, empty, outside, wrapping around.
        {bdt_chunk + 1, bdt_chunk, -EINVAL, {}, true},
        {0, bdt_chunk + 1, -EINVAL, {}, true},
        {0, 0, -EINVAL, {}},
        {12, 5, -EINVAL, {}},
        {16, 1, -EINVAL, {}},
        {~0ull - bdt_chunk + 1, 2 * bdt_chunk, -EINVAL, {}, true},
    };
    run_buddy([&] {
        for (const range_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "start " << c.start << " size " << c.size);
            buddy_mm mm{};
            ASSERT_EQ(vyra_buddy_init(&mm, 16 * bdt_chunk, bdt_chunk), 0);
            list_head held;
            list_init(&held);
            // A list of its own keeps chunk 5 apart from what the case gets, so the two can be
            // checked and freed separately.
            ASSERT_EQ(vyra_buddy_alloc_range(&mm, &held, 5 * bdt_chunk, bdt_chunk), 0);
            // Taken with chunk 5 already out: {0, 4}, {1, 6}, {2, 0} and {3, 8} are free. A
            // failing case must return to this set, not to the whole root.
            const bdt_free_set before = bdt_free_blocks(mm);

            list_head got;
            list_init(&got);
            u64 start = c.raw ? c.start : c.start * bdt_chunk;
            u64 size = c.raw ? c.size : c.size * bdt_chunk;
            // In the wrapping case start is 2^64 - 4096 and size 8192, so their 64-bit sum is
            // 4096. That looks like an end inside the managed size unless overflow is considered.
            EXPECT_EQ(vyra_buddy_alloc_range(&mm, &got, start, size), c.result);
            // For a failure the expected spans are empty. The range of 6 chunks at 2 could get
            // chunks 2 to 4 before meeting the taken one, and none of them may stay on the list.
            EXPECT_EQ(bdt_list_spans(mm, &got), c.spans);
            if (c.result)
                EXPECT_EQ(bdt_free_blocks(mm), before) << "a failure leaves the free blocks as they were";

            // After a failed case this list is empty, so freeing an empty list has to work too.
            vyra_buddy_free_list(&mm, &got);
            EXPECT_TRUE(list_empty(&got));
            vyra_buddy_free_list(&mm, &held);
            EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{4, 0}})) << "everything merged again";
            vyra_buddy_fini(&mm);
        }
    });
}

TEST_F(Buddy, RangeAllocationsAppendToTheOwnersList)
{
    run_buddy([&] {
        buddy_mm mm{};
        ASSERT_EQ(vyra_buddy_init(&mm, 12 * bdt_chunk, bdt_chunk), 0);
        list_head got;
        list_init(&got);
        ASSERT_EQ(vyra_buddy_alloc_range(&mm, &got, 9 * bdt_chunk, 3 * bdt_chunk), 0);
        // Across the two roots (orders 3 and 2).
        ASSERT_EQ(vyra_buddy_alloc_range(&mm, &got, 6 * bdt_chunk, 3 * bdt_chunk), 0);
        // The first call's blocks stay in front. The second range runs over the border at chunk 8,
        // so it is cut there into 2 chunks from the first root and 1 from the second.
        EXPECT_EQ(bdt_list_spans(mm, &got), (std::vector<std::pair<u64, u64>>{{9, 1}, {10, 2}, {6, 2}, {8, 1}}));
        // Chunk 8 is already on this very list. The failing call may undo its own work, but not
        // the blocks that earlier calls put there.
        EXPECT_EQ(vyra_buddy_alloc_range(&mm, &got, 8 * bdt_chunk, bdt_chunk), -ENOSPC);
        EXPECT_EQ(bdt_list_spans(mm, &got).size(), 4u) << "the list keeps what it held";
        vyra_buddy_free_list(&mm, &got);
        EXPECT_EQ(bdt_free_blocks(mm), (bdt_free_set{{2, 8}, {3, 0}}));
        vyra_buddy_fini(&mm);
    });
}

// Random allocations and frees: blocks never overlap, stay inside the
// managed size, and everything merges back to the roots in the end.
TEST_F(Buddy, RandomUseNeverHandsOutOverlappingBlocks)
{
    run_buddy([&] {
        buddy_mm mm{};
        // Not a power of two: 1000 = 512 + 256 + 128 + 64 + 32 + 8, so the run works over six
        // roots of different orders.
        constexpr u64 chunks = 1000;
        ASSERT_EQ(vyra_buddy_init(&mm, chunks * bdt_chunk, bdt_chunk), 0);
        const bdt_free_set initial = bdt_free_blocks(mm);
        std::vector<vyra_buddy_block*> live;
        // One flag per chunk, kept apart from the allocator's own records, so an overlap shows
        // even when those records agree with each other.
        std::vector<bool> used(chunks);
        // A fixed seed makes each run take the same steps, so a failure can be repeated.
        u32 seed = 12345;
        // The product wraps at 32 bits. The upper half is used because the low bits of such a
        // generator repeat after short periods.
        auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
        for (int step = 0; step < 3000; step++) {
            // With blocks live, about two steps in three allocate, which drives the manager
            // towards full and makes refusals a normal part of the run.
            if (live.empty() || next() % 3) {
                vyra_buddy_block* b = vyra_buddy_alloc(&mm, next() % 6);
                if (IS_ERR(b)) {
                    // Running out of room is the only error accepted here. The step then counts as
                    // done without a block.
                    ASSERT_EQ(PTR_ERR(b), -ENOSPC);
                    continue;
                }
                u64 first = vyra_buddy_block_offset(b) / bdt_chunk;
                u64 n = vyra_buddy_block_size(&mm, b) / bdt_chunk;
                ASSERT_LE(first + n, chunks);
                for (u64 i = first; i < first + n; i++) {
                    ASSERT_FALSE(used[i]) << "chunk " << i << " handed out twice";
                    used[i] = true;
                }
                live.push_back(b);
            } else {
                size_t at = next() % live.size();
                vyra_buddy_block* b = live[at];
                u64 first = vyra_buddy_block_offset(b) / bdt_chunk;
                // The flags are cleared before the free, while the block can still be asked for
                // its offset and size; merging may do away with it.
                for (u64 i = first; i < first + vyra_buddy_block_size(&mm, b) / bdt_chunk; i++)
                    used[i] = false;
                vyra_buddy_free(&mm, b);
                // The last entry fills the gap, as the order of live blocks does not matter. If
                // the chosen entry is the last one, it is copied onto itself and dropped.
                live[at] = live.back();
                live.pop_back();
            }
        }
        for (vyra_buddy_block* b : live)
            vyra_buddy_free(&mm, b);
        EXPECT_EQ(bdt_free_blocks(mm), initial);
        vyra_buddy_fini(&mm);
    });
}
