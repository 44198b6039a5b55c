// TTM devices: limits from the machine's RAM, set-up failures that leave
// nothing behind, and global swap-out taking turns between devices.
#include "ttm/ttm_support.h"

using namespace vmod;

namespace {

using TtmDevice = TtmTest;

}  // namespace

TEST_F(TtmDevice, LimitsComeFromHalfTheRamAndTheLowMemory)
{
    run_dev([&] {
        // 2 GiB: 524288 pages, all of it high memory on this host.
        EXPECT_EQ(ttm_pool_size_limit(), 262144u);
        ttm_tt_accounting acc = ttm_tt_accounting_now();
        EXPECT_EQ(acc.pages_limit, 262144u);
        EXPECT_EQ(acc.dma32_pages_limit, 0u);
        EXPECT_NE(ttm_glob.dummy_read_page, nullptr);

        // A second device keeps the first limits and shares the state.
        ttm_dev second{};
        ASSERT_EQ(ttm_dev_setup(&second, &ttmt_funcs, nullptr, nullptr, &vma_, false, false), 0);
        EXPECT_EQ(ttm_pool_size_limit(), 262144u);
        EXPECT_EQ(ttm_manager_of(&second, TTM_PL_SYSTEM), &second.sysman);
        EXPECT_TRUE(second.sysman.use_type && second.sysman.use_tt);
        ttm_dev_teardown(&second);
        EXPECT_NE(ttm_glob.dummy_read_page, nullptr);
    });
}

TEST_F(TtmDevice, SetupFailuresLeaveNothingBehind)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        ttmt_back_page_records();
        u32 free_before = machine().mem().free_pages();
        drm_mmap_offset_manager vma;
        drm_mmap_offset_manager_setup(&vma, drm_mmap_offset_first_page, drm_mmap_offset_page_count);
        ttm_dev bdev{};

        EXPECT_EQ(ttm_dev_setup(&bdev, &ttmt_funcs, nullptr, nullptr, nullptr, false, false), -EINVAL);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/ttm/ttm_device"));

        machine().fail_calls("AllocPage");
        EXPECT_EQ(ttm_dev_setup(&bdev, &ttmt_funcs, nullptr, nullptr, &vma, false, false), -ENOMEM);
        EXPECT_EQ(ttm_glob.dummy_read_page, nullptr);
        EXPECT_EQ(machine().mem().free_pages(), free_before);

        // The use count was taken back: the next set-up starts the state afresh.
        ASSERT_EQ(ttm_dev_setup(&bdev, &ttmt_funcs, nullptr, nullptr, &vma, false, false), 0);
        EXPECT_NE(ttm_glob.dummy_read_page, nullptr);
        ttm_dev_teardown(&bdev);
        EXPECT_EQ(ttm_glob.dummy_read_page, nullptr);
        drm_mmap_offset_manager_teardown(&vma);
        EXPECT_EQ(machine().mem().free_pages(), free_before);
    });
}

TEST_F(TtmDevice, GlobalSwapOutTakesTurnsBetweenDevices)
{
    run_dev([&] {
        ttm_dev other{};
        ASSERT_EQ(ttm_dev_setup(&other, &ttmt_funcs, nullptr, nullptr, &vma_, false, false), 0);

        // Two filled system objects on each device, first device first.
        std::vector<ttm_buffer*> mine, theirs;
        auto filled = [&](ttm_dev* dev) {
            ttm_buffer* bo = ttmt_bo_alloc(2);
            ttmt_placement sys{{ttmt_sys_place}, {}};
            ttm_placement_list list = sys.list();
            EXPECT_EQ(ttm_bo_setup(dev, bo, 0, ttm_bo_type_kernel, &list, 0, false, nullptr, nullptr, nullptr), 0);
            ttmt_reserved r(bo);
            ttm_op_ctx ctx = {};
            EXPECT_EQ(ttm_tt_fill_pages(dev, bo->ttm, &ctx), 0);
            return bo;
        };
        for (int i = 0; i < 2; i++) {
            mine.push_back(filled(&bdev_));
            theirs.push_back(filled(&other));
        }
        auto swapped = [](ttm_buffer* bo) { return (bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED) != 0; };

        ttm_op_ctx ctx = {};
        struct {
            ttm_buffer* expect;
        } const turns[] = {{mine[0]}, {theirs[0]}, {mine[1]}, {theirs[1]}};
        for (const auto& t : turns) {
            EXPECT_EQ(ttm_swap_one_global(&ctx, ALLOC_KERNEL), 2);
            EXPECT_TRUE(swapped(t.expect));
        }
        // Everything is swapped out: nothing left to take.
        EXPECT_EQ(ttm_swap_one_global(&ctx, ALLOC_KERNEL), 0);

        for (ttm_buffer* bo : mine)
            ttm_bo_drop_ref(bo);
        for (ttm_buffer* bo : theirs)
            ttm_bo_drop_ref(bo);
        ttm_dev_teardown(&other);
    });
}
