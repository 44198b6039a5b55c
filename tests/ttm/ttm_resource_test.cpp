// Resources and managers: range placement (best fit, top-down, bounded
// and fixed ranges, full), release, the dump, and manager teardown.
#include "ttm/ttm_support.h"

using namespace vmod;

namespace {

using TtmRangeManager = TtmTest;

// The buffer is shared between calls, so it is cleared first, and the text is copied into the
// returned string before another dump can overwrite it.
std::string ttm_resource_dump(ttm_res_manager* man)
{
    static char text[2048];
    std::memset(text, 0, sizeof text);
    // One byte is held back from the window so that the text stays zero-terminated even when the
    // dump fills it.
    drm_dump_window w = {text, 0, sizeof text - 1, 0};
    drm_print_sink p = drm_dump_window_sink(&w);
    ttm_res_mgr_dump(man, &p);
    return text;
}

}  // namespace

TEST_F(TtmRangeManager, PlacesRangesAsThePlaceAsks)
{
    // Device memory is 16 pages; each case starts with 2 pages taken at
    // [0, 2) so that best fit and top-down differ.
    struct {
        const char* what;
        u32 pages;
        // The first two fields bound the range in pages, the end being exclusive and 0 meaning no
        // bound. Thus {5, 9} holds exactly four pages and {5, 8} only three. Top-down starts at
        // the end less the size: 16 - 4 = 12, or 10 - 4 = 6 under a bound.
        ttm_place_entry place;
        int result;
        u32 start;
    } const cases[] = {
        {"best fit, whole range", 4, {0, 0, ttmt_vram, 0}, 0, 2},
        {"top-down", 4, {0, 0, ttmt_vram, TTM_PL_FLAG_TOPDOWN}, 0, 12},
        {"top-down below a last page", 4, {0, 10, ttmt_vram, TTM_PL_FLAG_TOPDOWN}, 0, 6},
        {"fixed range", 4, {5, 9, ttmt_vram, 0}, 0, 5},
        {"range too small", 4, {5, 8, ttmt_vram, 0}, -ENOSPC, 0},
        {"all that is left", 14, {0, 0, ttmt_vram, 0}, 0, 2},
        {"more than is left", 15, {0, 0, ttmt_vram, 0}, -ENOSPC, 0},
    };
    run_dev([&] {
        ttm_buffer* holder = ttmt_bo_alloc(2);
        // Set by hand because the object skips ttm_bo_setup, and the manager is looked up through
        // its device.
        holder->bdev = &bdev_;
        ttm_res* held = nullptr;
        ASSERT_EQ(ttm_res_obtain(holder, &ttmt_vram_place, &held), 0);
        // The starts in the table hold only if the two taken pages are the first two.
        ASSERT_EQ(held->start, 0u);

        for (const auto& c : cases) {
            ttm_buffer* bo = ttmt_bo_alloc(c.pages);
            bo->bdev = &bdev_;
            ttm_res* res = nullptr;
            EXPECT_EQ(ttm_res_obtain(bo, &c.place, &res), c.result) << c.what;
            if (res) {
                EXPECT_EQ(res->start, c.start) << c.what;
                EXPECT_EQ(res->num_pages, c.pages) << c.what;
                EXPECT_EQ(res->mem_type, ttmt_vram);
                EXPECT_EQ(res->placement, c.place.flags);
                EXPECT_EQ(res->bus.caching, ttm_cached);
            }
            // Frees the range so that each case again finds pages 2 to 15 free; after a failed
            // case res is still null.
            ttm_res_release(bo, &res);
            EXPECT_EQ(res, nullptr);
            ttm_res_release(bo, &res);  // a null resource: nothing
            dma_resv_teardown(&bo->base.own_resv);
            kfree(bo);
        }
        ttm_res_release(holder, &held);
        dma_resv_teardown(&holder->base.own_resv);
        kfree(holder);
    });
}

TEST_F(TtmRangeManager, DumpShowsTheManagerAndItsRanges)
{
    run_dev([&] {
        ttm_buffer* bo = ttmt_bo_alloc(3);
        bo->bdev = &bdev_;
        ttm_res* res = nullptr;
        ASSERT_EQ(ttm_res_obtain(bo, &ttmt_vram_place, &res), 0);
        // Range ends are exclusive: three pages at 0 end at 3, and the free rest runs from 3 to
        // 0x10, which is 13 pages.
        EXPECT_EQ(ttm_resource_dump(ttm_manager_of(&bdev_, ttmt_vram)),
                  "  use_type: 1\n"
                  "  use_tt: 0\n"
                  "  size: 16\n"
                  "0x0000000000000000-0x0000000000000003: 3: used\n"
                  "0x0000000000000003-0x0000000000000010: 13: free\n"
                  "total: 16, used 3 free 13\n");
        EXPECT_EQ(ttm_resource_dump(&bdev_.sysman), "  use_type: 1\n  use_tt: 1\n  size: 0\n");
        ttm_res_release(bo, &res);
        dma_resv_teardown(&bo->base.own_resv);
        kfree(bo);
    });
}

TEST_F(TtmRangeManager, TeardownEvictsWhatIsLeftAndIgnoresEmptySlots)
{
    run_dev([&] {
        // No manager was set up in this slot, and tearing it down still reports success.
        EXPECT_EQ(ttm_range_mgr_teardown(&bdev_, TTM_PL_PRIV + 2), 0);

        // Must be set before the teardown: the eviction callback copies this list, which starts
        // out empty and would not name system memory.
        ttmt_state->eviction = {1, &ttmt_sys_place, 1, &ttmt_sys_place};
        ttm_buffer* bo = new_bo(2, {{ttmt_vram_place}, {}});
        ASSERT_NE(bo, nullptr);
        // The pattern shifts by 7 per page, so page 0 starts with 9 and page 1 with 16, and
        // swapped pages would show.
        ttmt_fill_bytes(bo, 9);
        // Evicts through ttmt_move_backing, which fills the system page table and then copies the
        // bytes out of device memory.
        EXPECT_EQ(ttm_range_mgr_teardown(&bdev_, ttmt_vram), 0);
        EXPECT_EQ(ttm_manager_of(&bdev_, ttmt_vram), nullptr);
        // The object went to system memory with its bytes.
        EXPECT_EQ(bo->resource->mem_type, TTM_PL_SYSTEM);
        EXPECT_TRUE(ttmt_bytes_are(bo, 9));
        // Objects were still on its lists when it left use.
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/ttm/ttm_resource"));
        ttm_bo_drop_ref(bo);
        // Puts the manager back as run_dev set it up, for the teardown that follows the body.
        ASSERT_EQ(ttm_range_mgr_setup(&bdev_, ttmt_vram, false, ttmt_vram_pages), 0);
    });
}
