// Cache flushing as the processor sees it, the copy out of write-combined
// memory, and the keyed hash table.
#include "drm_core_support.h"
#include "wc_copy_cases.h"

#include <drm/drm_cache.h>
#include <drm/drm_hashtab.h>
#include <vantu/cpuinfo.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/slab.h>

#include <algorithm>
#include <cstring>

using namespace vmod;

namespace {

constexpr uintptr_t line = 64;

std::vector<uintptr_t> lines_from(uintptr_t first, size_t count)
{
    std::vector<uintptr_t> v(count);
    for (size_t i = 0; i < count; i++)
        v[i] = first + i * line;
    return v;
}

}  // namespace

class Cache : public DrmCoreTest {
protected:
    void run_rt(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            body();
        });
    }
    sim::machine::cache_record& ops() { return machine().cache_ops(); }
};

TEST_F(Cache, ARangeFlushCoversEveryLineItTouches)
{
    // Offsets from a line boundary; the last byte's line is flushed twice.
    const struct {
        uintptr_t offset;
        usize length;
        size_t lines;
    } cases[] = {
        {63, 1, 1},   // the last byte of a line: that line, twice
        {0, 64, 1},   // one whole line
        {0, 65, 2},   // one byte into the next
        {10, 200, 4}, // unaligned at both ends: 10..209 touches lines 0 to 3
        {60, 8, 2},   // straddling a boundary
    };
    run_rt([&] {
        auto* buf = static_cast<u8*>(kmalloc(1024, ALLOC_KERNEL));
        auto base = reinterpret_cast<uintptr_t>(buf);
        ASSERT_EQ(base % line, 0u);
        for (const auto& c : cases) {
            ops().line_flushes.clear();
            drm_cache_flush_range(buf + c.offset, c.length);
            std::vector<uintptr_t> expect = lines_from(base, c.lines);
            expect.push_back(base + (c.offset + c.length - 1) / line * line);
            EXPECT_EQ(ops().line_flushes, expect) << c.offset << "+" << c.length;
        }
        EXPECT_EQ(ops().write_backs, 0u);
        kfree(buf);
    });
}

TEST_F(Cache, PagesAreFlushedLineByLineOrWrittenBackWhole)
{
    run_rt([&] {
        page* pages[2] = {alloc_pages(ALLOC_KERNEL, 0), alloc_pages(ALLOC_KERNEL, 0)};
        ops().line_flushes.clear();
        drm_cache_flush_pages(pages, 2);
        ASSERT_EQ(ops().line_flushes.size(), 2 * 4096 / line);
        for (size_t p = 0; p < 2; p++) {
            std::vector<uintptr_t> got(ops().line_flushes.begin() + p * 64, ops().line_flushes.begin() + p * 64 + 64);
            EXPECT_EQ(got, lines_from(got[0], 64)) << "page " << p << " line by line";
            EXPECT_EQ(got[0] % 4096, 0u);
        }

        // Without the line flush the whole cache is written back, once per
        // call.
        u32& word = zuv_cpu_info.features[cpu_feature_clflush / 32];
        u32 saved = word;
        word &= ~(1u << (cpu_feature_clflush % 32));
        ops().line_flushes.clear();
        drm_cache_flush_pages(pages, 2);
        drm_cache_flush_range(pages, 100);
        EXPECT_TRUE(ops().line_flushes.empty());
        EXPECT_EQ(ops().write_backs, 2u);
        word = saved;
        page_free_single(pages[0]);
        page_free_single(pages[1]);
    });
}

TEST_F(Cache, WriteCombinedCopiesAreExactForEveryLengthAndAlignment)
{
    run_rt([&] {
        drm_memcpy_detect_early();
        ASSERT_EQ(drm_streaming_load_key, 1) << "the laptop's processor has SSE4.1";
        auto* src = static_cast<u8*>(kmalloc(wc_copy_cases::block_size, ALLOC_KERNEL));
        auto* dst = static_cast<u8*>(kmalloc(wc_copy_cases::block_size, ALLOC_KERNEL));
        wc_copy_cases::check_alignment_mixes(src, dst);

        // Streaming loads serve whole aligned 16-byte units only.
        const struct {
            usize len, src_off;
            u32 loads;
        } cases[] = {
            {48, 0, 3},   // three units, no block
            {80, 0, 5},   // one block and one unit
            {50, 0, 0},   // plain copy
            {64, 8, 0},   // plain copy
        };
        for (const auto& c : cases) {
            ops().streaming_loads = 0;
            drm_kernel_map d = {dst, false}, s = {src + c.src_off, false};
            drm_copy_from_write_combined(&d, &s, c.len);
            EXPECT_EQ(ops().streaming_loads, c.loads) << c.len << "@" << c.src_off;
        }

        // With the switch off, and between two I/O maps (through a bounce
        // buffer of 128 bytes), the copies are as exact.
        drm_streaming_load_key = 0;
        ops().streaming_loads = 0;
        wc_copy_cases::check_copies(src, dst, 0, 0, false);
        wc_copy_cases::check_copies(src, dst, 16, 5, true, 300);  // two bounces and a part
        EXPECT_EQ(ops().streaming_loads, 0u);
        drm_streaming_load_key = 1;

        // In interrupt context the copy warns and takes the plain road.
        zuv_preempt_count += HARDIRQ_OFFSET;
        drm_kernel_map d = {dst, false}, s = {src, false};
        drm_copy_from_write_combined(&d, &s, 64);
        zuv_preempt_count -= HARDIRQ_OFFSET;
        EXPECT_TRUE(board_has("WARNING: at drm_cache:312")) << board();
        EXPECT_EQ(ops().streaming_loads, 0u);
        EXPECT_EQ(std::memcmp(dst, src, 64), 0);
        kfree(src);
        kfree(dst);
    });
}

// ---------------------------------------------------------------------------
// The keyed table.

// The streaming-load switch turned on before the runtime has set switches
// up is reported, and turned on all the same; afterwards nothing is said.
TEST_F(Cache, TheSwitchTurnedOnTooEarlyWarns)
{
    const char* early = "static_key_enable(): static key '";
    run([&] {
        zuv_cpu_identify();  // the features, without the rest of the runtime
        drm_memcpy_detect_early();
        EXPECT_EQ(drm_streaming_load_key, 1);
        EXPECT_TRUE(board_has(early)) << board();
        EXPECT_TRUE(board_has("' used before call to jump_label_init()\n")) << board();
        EXPECT_TRUE(board_has("jump_label:318")) << board();
    });
    machine().debug_board().clear();
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        drm_streaming_load_key = 0;
        drm_memcpy_detect_early();
        EXPECT_EQ(drm_streaming_load_key, 1);
        EXPECT_FALSE(board_has(early)) << board();
    });
}

TEST_F(Cache, KeyedBucketsStaySorted)
{
    run_rt([&] {
        drm_keyed_table t;
        ASSERT_EQ(drm_keyed_table_setup(&t, 0), 0);  // one bucket: every key shares it
        drm_keyed_item items[4] = {};
        const u32 keys[] = {5, 1, 3};
        for (int i = 0; i < 3; i++) {
            items[i].key = keys[i];
            ASSERT_EQ(drm_keyed_table_insert(&t, &items[i]), 0);
        }
        std::vector<u32> order;
        for (drm_keyed_item* it = t.buckets[0]; it; it = it->next)
            order.push_back(it->key);
        EXPECT_EQ(order, (std::vector<u32>{1, 3, 5}));
        items[3].key = 3;
        EXPECT_EQ(drm_keyed_table_insert(&t, &items[3]), -EINVAL);

        drm_keyed_item* found = nullptr;
        EXPECT_EQ(drm_keyed_table_find(&t, 3, &found), 0);
        EXPECT_EQ(found, &items[2]);
        EXPECT_EQ(drm_keyed_table_find(&t, 2, &found), -EINVAL);
        EXPECT_EQ(drm_keyed_table_remove_key(&t, 3), 0);
        EXPECT_EQ(drm_keyed_table_remove_key(&t, 3), -EINVAL);
        EXPECT_EQ(drm_keyed_table_remove_item(&t, &items[0]), 0);
        EXPECT_EQ(drm_keyed_table_remove_item(&t, &items[0]), 0) << "an unlinked item is left alone";
        EXPECT_EQ(t.buckets[0], &items[1]);
        EXPECT_EQ(items[1].next, nullptr);
        drm_keyed_table_teardown(&t);
        EXPECT_EQ(t.buckets, nullptr);
    });
}

TEST_F(Cache, UniqueKeysWrapUntilTheBitsRunOut)
{
    run_rt([&] {
        drm_keyed_table t;
        ASSERT_EQ(drm_keyed_table_setup(&t, 4), 0);
        drm_keyed_item items[5] = {};
        // Two bits of key space shifted by 4 with 1 added: four keys.
        std::vector<u32> keys;
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(drm_keyed_table_insert_unique(&t, &items[i], 1234, 2, 4, 1), 0);
            keys.push_back(items[i].key);
        }
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<u32>{0x01, 0x11, 0x21, 0x31}));
        EXPECT_EQ(drm_keyed_table_insert_unique(&t, &items[4], 1234, 2, 4, 1), -EINVAL);
        EXPECT_TRUE(board_has("] *ERROR* Available key bit space exhausted\n")) << board();
        drm_keyed_table_teardown(&t);
    });
}
