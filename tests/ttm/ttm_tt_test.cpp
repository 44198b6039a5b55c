// Page tables: the caching protections, swap to a memory-backed file and
// back, and the global page limit that swaps other objects out.
#include "ttm/ttm_support.h"

#include <vantu/cpuinfo.h>

using namespace vmod;

namespace {

using TtmPageTable = TtmTest;

}  // namespace

// Cached leaves the protection alone. Write-combined clears the three cache bits and sets
// write-through: 0x93 without 0x98 is 0x03, and with 0x08 it is 0x0b. Uncached on family 6 sets
// write-through and cache disable, so 0x83 becomes 0x03 and then 0x1b.
TEST_F(TtmPageTable, CachingKindsSetTheProtectionCacheBits)
{
    // 0x98: write-through, cache disable and the attribute bit.
    struct {
        u32 caching;
        u32 prot;
        u32 family;
        u32 expect;
    } const cases[] = {
        {ttm_cached, 0x9b, 6, 0x9b},
        {ttm_write_combined, 0x93, 6, 0x0b},
        {ttm_write_combined, 0x03, 3, 0x0b},
        {ttm_uncached, 0x83, 6, 0x1b},
        {ttm_uncached, 0x83, 3, 0x83},  // no cache-disable bit before the 486
    };
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        // The family is global state that the loop overwrites, so the real value is saved here and
        // put back afterwards. The check in the loop is an EXPECT because a failing ASSERT would
        // leave the lambda and skip the restore.
        u8 family = zuv_cpu_info.family;
        for (const auto& c : cases) {
            zuv_cpu_info.family = static_cast<u8>(c.family);
            EXPECT_EQ(ttm_prot_for_caching(c.caching, c.prot), c.expect) << c.caching << " " << c.prot;
        }
        zuv_cpu_info.family = family;
    });
}

TEST_F(TtmPageTable, SwapOutKeepsTheBytesUntilTheNextFill)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(3, {{ttmt_sys_place}, {}});
        ttmt_reserved r(bo);
        ttm_op_ctx ctx = {};
        ASSERT_EQ(ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
        EXPECT_EQ(ttm_tt_accounting_now().pages_in_use, 3u);
        ttmt_fill_bytes(bo, 0x31);

        // Success is the number of pages swapped out, not 0.
        ASSERT_EQ(ttm_tt_to_swap(&bdev_, bo->ttm, ALLOC_KERNEL), 3);
        EXPECT_TRUE(bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED);
        EXPECT_FALSE(ttm_tt_is_populated(bo->ttm));
        EXPECT_NE(bo->ttm->swap_storage, nullptr);
        EXPECT_EQ(ttm_tt_accounting_now().pages_in_use, 0u);

        // No separate swap-in call is needed: the same fill that first allocated the pages also
        // brings the old bytes back, and it clears the flag and the storage pointer.
        ASSERT_EQ(ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
        EXPECT_FALSE(bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED);
        EXPECT_EQ(bo->ttm->swap_storage, nullptr);
        EXPECT_TRUE(ttmt_bytes_are(bo, 0x31));
        ttm_bo_drop_ref(bo);
    });
}

// Dropping the backing of a swapped-out object drops its swapped contents
// too: the next fill gives cleared pages, not the old bytes.
TEST_F(TtmPageTable, DroppingTheBackingOfASwappedObjectForgetsItsBytes)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(2, {{ttmt_sys_place}, {}}, 0, ttm_bo_type_device);
        ttmt_reserved r(bo);
        ttm_op_ctx ctx = {};
        ASSERT_EQ(ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
        ttmt_fill_bytes(bo, 0x31);
        ASSERT_EQ(ttm_tt_to_swap(&bdev_, bo->ttm, ALLOC_KERNEL), 2);

        ASSERT_EQ(ttm_bo_drop_backing(bo), 0);
        EXPECT_FALSE(bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED);
        EXPECT_EQ(bo->ttm->swap_storage, nullptr);
        ASSERT_EQ(ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
        for (u32 i = 0; i < 2; i++) {
            void* mapped;
            const u8* p = ttmt_page(bo, bo->resource, i, &mapped);
            ASSERT_NE(p, nullptr);
            // Counting the non-zero bytes gives one failure for a bad page instead of one for each
            // byte, and lets the page be unmapped before the result is checked.
            u32 set = 0;
            for (u32 b = 0; b < PAGE_SIZE; b++)
                set += p[b] != 0;
            kunmap_local_addr(mapped);
            EXPECT_EQ(set, 0u) << "page " << i << ": cleared, not the swapped contents";
        }
        ttm_bo_drop_ref(bo);
    });
}

TEST_F(TtmPageTable, FillingPastTheGlobalLimitSwapsAnotherObjectOut)
{
    // Uses run, not run_dev, because the limit has to be set before the device is; the check for 8
    // below shows that the set-up kept it.
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        // Taken before the device's set-up computes its own.
        ttm_tt_set_limits(8, 0);
        drm_mmap_offset_manager_setup(&vma_, drm_mmap_offset_first_page, drm_mmap_offset_page_count);
        ASSERT_EQ(ttm_dev_setup(&bdev_, &ttmt_funcs, nullptr, nullptr, &vma_, false, false), 0);
        EXPECT_EQ(ttm_tt_accounting_now().pages_limit, 8u);

        // Either object alone fits under the limit of 8, but 6 + 6 = 12 does not, so the second
        // fill has to push the first object out.
        ttm_buffer* first = new_bo(6, {{ttmt_sys_place}, {}});
        ttm_buffer* second = new_bo(6, {{ttmt_sys_place}, {}});
        ttm_op_ctx ctx = {};
        {
            // The inner scope ends the reservation before the other object is filled, so the first
            // is not held when it has to be swapped out.
            ttmt_reserved r(first);
            ASSERT_EQ(ttm_tt_fill_pages(&bdev_, first->ttm, &ctx), 0);
            ttmt_fill_bytes(first, 7);
        }
        {
            ttmt_reserved r(second);
            ASSERT_EQ(ttm_tt_fill_pages(&bdev_, second->ttm, &ctx), 0);
        }
        EXPECT_TRUE(first->ttm->page_flags & TTM_TT_FLAG_SWAPPED);
        EXPECT_TRUE(ttm_tt_is_populated(second->ttm));
        EXPECT_EQ(ttm_tt_accounting_now().pages_in_use, 6u);

        // Coming back, the first swaps the second out in its turn.
        {
            ttmt_reserved r(first);
            ASSERT_EQ(ttm_tt_fill_pages(&bdev_, first->ttm, &ctx), 0);
            EXPECT_TRUE(ttmt_bytes_are(first, 7));
        }
        EXPECT_TRUE(second->ttm->page_flags & TTM_TT_FLAG_SWAPPED);

        // Undone in the reverse order of the set-up: objects, then the device, then the offset
        // manager the device was given.
        ttm_bo_drop_ref(first);
        ttm_bo_drop_ref(second);
        ttm_dev_teardown(&bdev_);
        drm_mmap_offset_manager_teardown(&vma_);
    });
}
