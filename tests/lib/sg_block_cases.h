// Chained entry blocks of scatter-gather tables, shared by the native tests
// and the 32-bit run: the blocks come from a recording allocator, so the
// layout is checked with the entry size of each build (256 entries per
// block on the target).
#pragma once

#include <vantu/errno.h>
#include <vantu/scatterlist.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sg_block_cases {

using namespace vmod;

constexpr u32 N = SG_ENTRIES_PER_BLOCK;

struct block_record {
    sg_entry* block;
    u32 count;
};

struct block_log {
    std::vector<block_record> live;
    std::vector<u32> freed;  // counts given to the free function, in order
    int allocs = 0;
    int fail_at = -1;  // the allocation that fails
};

inline block_log& blocks()
{
    static block_log log;
    return log;
}

inline sg_entry* recording_alloc(u32 count, alloc_flags)
{
    block_log& log = blocks();
    if (log.allocs++ == log.fail_at)
        return nullptr;
    auto* b = static_cast<sg_entry*>(std::malloc(count * sizeof(sg_entry)));
    std::memset(static_cast<void*>(b), 0xab, count * sizeof(sg_entry));  // initialisation must clear it
    log.live.push_back({b, count});
    return b;
}

inline void recording_free(sg_entry* block, u32 count)
{
    block_log& log = blocks();
    auto it = std::find_if(log.live.begin(), log.live.end(), [&](const block_record& r) { return r.block == block; });
    ASSERT_NE(it, log.live.end()) << "a block that was not allocated";
    EXPECT_EQ(it->count, count) << "freed with another size";
    log.freed.push_back(count);
    log.live.erase(it);
    std::free(block);
}

inline void reset(int fail_at = -1)
{
    blocks() = {};
    blocks().fail_at = fail_at;
}

// Which block an entry lies in, and at which slot; -1 when in none.
inline int block_of(const sg_entry* e, u32* slot)
{
    const auto& live = blocks().live;
    for (size_t i = 0; i < live.size(); i++) {
        if (e >= live[i].block && e < live[i].block + live[i].count) {
            *slot = static_cast<u32>(e - live[i].block);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Page records stand-ins: only their addresses are stored.
inline page* fake_page(u32 i)
{
    static page records[8];
    return &records[i % 8];
}

inline void check_block_layouts()
{
    struct {
        u32 count;
        std::vector<u32> blocks;
    } cases[] = {
        {1, {1}},
        {N, {N}},                 // one full block, no link
        {N + 1, {N, 2}},          // N - 1 entries and a link, then 2
        {2 * N - 1, {N, N}},
        {2 * N, {N, N, 2}},
        {3 * N, {N, N, N, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " entries, " << N << " per block");
        reset();
        sg_list_table t;
        ASSERT_EQ(sg_table_alloc_blocks(&t, c.count, N, ALLOC_KERNEL, recording_alloc), 0);
        EXPECT_EQ(t.entry_count, c.count);
        EXPECT_EQ(t.mapped_count, c.count);
        std::vector<u32> sizes;
        for (const auto& r : blocks().live)
            sizes.push_back(r.count);
        EXPECT_EQ(sizes, c.blocks);
        ASSERT_EQ(t.first, blocks().live[0].block);

        // Walk the list writing each entry, then read it all back: data
        // entries and links never share a slot.
        u32 i = 0;
        for (sg_entry* e = t.first; e; e = sg_next_entry(e), i++) {
            u32 slot;
            int b = block_of(e, &slot);
            ASSERT_GE(b, 0) << "entry " << i;
            EXPECT_FALSE(sg_is_link(e)) << "entry " << i;
            // The entry after slot N - 2 of a full block is the next block's first.
            if (b + 1 < static_cast<int>(blocks().live.size())) {
                EXPECT_LT(slot, N - 1) << "entry " << i;
                if (slot == N - 2) {
                    EXPECT_EQ(sg_next_entry(e), blocks().live[b + 1].block) << "entry " << i;
                }
            }
            sg_set_page(e, fake_page(i), i, i + 1);
        }
        EXPECT_EQ(i, c.count);
        EXPECT_EQ(sg_count_entries(t.first), c.count);
        i = 0;
        for (sg_entry* e = t.first; e; e = sg_next_entry(e), i++) {
            EXPECT_EQ(sg_entry_page(e), fake_page(i));
            EXPECT_EQ(e->length, i);
            EXPECT_EQ(e->offset, i + 1);
        }
        sg_entry* last = sg_last_entry(t.first, c.count);
        EXPECT_TRUE(sg_is_last(last));
        EXPECT_EQ(last->length, c.count - 1);

        sg_table_free_blocks(&t, N, t.entry_count, recording_free);
        EXPECT_EQ(t.first, nullptr);
        EXPECT_TRUE(blocks().live.empty());
        EXPECT_EQ(blocks().freed, c.blocks);
    }
    sg_list_table t;
    EXPECT_EQ(sg_table_alloc_blocks(&t, 0, N, ALLOC_KERNEL, recording_alloc), -EINVAL);
}

// Whatever block fails, the table left behind frees exactly the blocks
// that were made.
inline void check_failed_allocation_leaves_a_freeable_table()
{
    struct {
        int fail_at;
        u32 entry_count;
        std::vector<u32> freed;
    } cases[] = {
        {0, 0, {}},
        {1, N, {N}},
        {2, 2 * N - 1, {N, N}},
        {3, 3 * N - 2, {N, N, N}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "allocation " << c.fail_at << " fails");
        reset(c.fail_at);
        sg_list_table t;
        ASSERT_EQ(sg_table_alloc_blocks(&t, 3 * N, N, ALLOC_KERNEL, recording_alloc), -ENOMEM);
        EXPECT_EQ(t.entry_count, c.entry_count);
        sg_table_free_blocks(&t, N, t.entry_count, recording_free);
        EXPECT_TRUE(blocks().live.empty());
        EXPECT_EQ(blocks().freed, c.freed);
        EXPECT_EQ(t.first, nullptr);
    }
}

}  // namespace sg_block_cases
