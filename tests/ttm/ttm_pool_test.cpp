// Page pools: blocks by order with fallback, give-back by caching kind with
// zeroing, the pool limit and the shrinker.
#include "ttm/ttm_support.h"

#include <vantu/device.h>

using namespace vmod;

namespace {

using TtmPool = TtmTest;

// A page table of pages pages of the given caching, on a bare object.
struct ttm_pool_table {
    // The object never goes through ttm_bo_setup, so the destructor undoes by hand what
    // ttmt_bo_alloc made instead of dropping a reference.
    ttm_buffer* bo;
    ttm_page_table tt{};
    ttm_pool_table(u32 pages, u32 caching, bool with_dma_addresses = false)
    {
        bo = ttmt_bo_alloc(pages);
        // The sg set-up also gives the table its dma_address array, which the DMA pool test reads.
        if (with_dma_addresses)
            EXPECT_EQ(ttm_tt_setup_sg(&tt, bo, 0, caching), 0);
        else
            EXPECT_EQ(ttm_tt_setup(&tt, bo, 0, caching), 0);
    }
    // Gives no pages back to the pool: a test that filled the table must call ttm_pool_give_back
    // before it leaves scope.
    ~ttm_pool_table()
    {
        ttm_tt_teardown(&tt);
        dma_resv_teardown(&bo->base.own_resv);
        kfree(bo);
    }
    // The order of each block, in page order.
    std::vector<u32> orders() const
    {
        std::vector<u32> v;
        // The first page of a block carries the block's order in private_data, so the step skips
        // the whole block. Five pages held as orders 2 and 0 are visited at i = 0 and i = 4. This
        // only works between a successful fill and the give-back, while pages[] is valid.
        for (u32 i = 0; i < tt.num_pages; i += 1u << tt.pages[i]->private_data) {
            v.push_back(tt.pages[i]->private_data);
            for (u32 j = 1; j < (1u << v.back()); j++)
                EXPECT_EQ(zuv_page_to_pfn(tt.pages[i + j]), zuv_page_to_pfn(tt.pages[i]) + j) << "block not contiguous";
        }
        return v;
    }
};

// Ends at the first non-zero byte, but still reaches the unmap, so the temporary mapping is
// dropped on both outcomes.
bool ttm_pool_page_is_zero(page* pg)
{
    auto* p = static_cast<u8*>(kmap_local(pg));
    bool zero = true;
    for (u32 i = 0; i < PAGE_SIZE && zero; i++)
        zero = p[i] == 0;
    kunmap_local_addr(p);
    return zero;
}

// Leaves every byte non-zero, so that a later zero check can only pass if the pool cleared the
// page.
void ttm_pool_scribble(page* pg)
{
    auto* p = static_cast<u8*>(kmap_local(pg));
    std::memset(p, 0xa5, PAGE_SIZE);
    kunmap_local_addr(p);
}

}  // namespace

TEST_F(TtmPool, FillsLargestOrdersFirstAndFallsBack)
{
    struct {
        u32 pages;
        // The number in the call name counts pages, not the order: order 3 is "AllocPages/8".
        const char* failing;  // runs the host refuses
        std::vector<u32> orders;
    } const cases[] = {
        {1, nullptr, {0}},
        {5, nullptr, {2, 0}},
        {12, nullptr, {3, 2}},
        {8, "AllocPages/8", {2, 2}},  // no order-3 block: order 2 twice
        {2048, nullptr, {10, 10}},
    };
    run_dev([&] {
        // The expected orders are the page count split greedily: 12 is 8 + 4, so orders 3 and 2,
        // and 2048 is twice 1024, so order 10 twice.
        for (const auto& c : cases) {
            if (c.failing)
                machine().fail_calls(c.failing, 1000);
            // Write-combined blocks stay pooled after the give-back. Without the drain below, the
            // order-3 block of the 12-page case would serve the 8-page case, and the refused host
            // call would never be made.
            ttm_pool_table t(c.pages, ttm_write_combined);
            ttm_op_ctx ctx = {};
            ASSERT_EQ(ttm_pool_fill(&bdev_.pool, &t.tt, &ctx), 0) << c.pages;
            EXPECT_EQ(t.orders(), c.orders) << c.pages;
            ttm_pool_give_back(&bdev_.pool, &t.tt);
            if (c.failing)
                machine().fail_calls(c.failing, 0);
            // Drain the pool so that the next case allocates afresh.
            while (ttm_pool_pages_held())
                ttm_pool_shrink_one();
        }
    });
}

TEST_F(TtmPool, AFillWithoutMemoryGivesEverythingBack)
{
    run_dev([&] {
        u32 free_before = machine().mem().free_pages();
        // Orders 1 and up fail, and order 0 after two pages.
        for (u32 n = 2; n <= 1024; n *= 2)
            machine().fail_calls("AllocPages/" + std::to_string(n), 1000);
        // The last argument lets two calls through before the failures start, so a three-page
        // table fails on its last page with two already taken.
        machine().fail_calls("AllocPage", 1000, 2);
        ttm_pool_table t(3, ttm_uncached);
        ttm_op_ctx ctx = {};
        EXPECT_EQ(ttm_pool_fill(&bdev_.pool, &t.tt, &ctx), -ENOMEM);
        machine().fail_calls("AllocPage", 0);
        // The two pages taken went to the uncached pool, zeroed; none is lost.
        EXPECT_EQ(ttm_pool_pages_held(), 2u);
        // Pooled pages do not count as free on the machine, so the pool has to be emptied before
        // the counts are compared.
        while (ttm_pool_pages_held())
            ttm_pool_shrink_one();
        EXPECT_EQ(machine().mem().free_pages(), free_before);
    });
}

TEST_F(TtmPool, GiveBackPoolsUncachedPagesZeroedAndFreesCachedOnes)
{
    run_dev([&] {
        u32 free_before = machine().mem().free_pages();
        ttm_op_ctx ctx = {};
        {
            ttm_pool_table cached(4, ttm_cached);
            ASSERT_EQ(ttm_pool_fill(&bdev_.pool, &cached.tt, &ctx), 0);
            ttm_pool_give_back(&bdev_.pool, &cached.tt);
            // Cached pages skip the pool and go straight back to the host, so the free count
            // matches with no drain.
            EXPECT_EQ(ttm_pool_pages_held(), 0u);
            EXPECT_EQ(machine().mem().free_pages(), free_before);
        }

        std::vector<u32> pfns;
        {
            ttm_pool_table first(4, ttm_uncached);
            ASSERT_EQ(ttm_pool_fill(&bdev_.pool, &first.tt, &ctx), 0);
            for (u32 i = 0; i < 4; i++) {
                pfns.push_back(zuv_page_to_pfn(first.tt.pages[i]));
                // Dirties the pages before they are pooled; fresh pages might be zero anyway and
                // the check on the second table would prove nothing.
                ttm_pool_scribble(first.tt.pages[i]);
            }
            ttm_pool_give_back(&bdev_.pool, &first.tt);
            EXPECT_EQ(ttm_pool_pages_held(), 4u);
        }
        {
            ttm_pool_table again(4, ttm_uncached);
            ASSERT_EQ(ttm_pool_fill(&bdev_.pool, &again.tt, &ctx), 0);
            // The second table has the same caching and size, so it takes the pooled order-2 block
            // whole and the count falls from 4 to 0.
            EXPECT_EQ(ttm_pool_pages_held(), 0u);
            for (u32 i = 0; i < 4; i++) {
                EXPECT_EQ(zuv_page_to_pfn(again.tt.pages[i]), pfns[i]) << "the pooled block is reused";
                EXPECT_TRUE(ttm_pool_page_is_zero(again.tt.pages[i])) << i;
            }
            ttm_pool_give_back(&bdev_.pool, &again.tt);
        }
        while (ttm_pool_pages_held())
            ttm_pool_shrink_one();
        EXPECT_EQ(machine().mem().free_pages(), free_before);
    });
}

TEST_F(TtmPool, GiveBackKeepsThePoolUnderItsLimitAndTheShrinkerEmptiesIt)
{
    // Uses run, not run_dev, because the test sets up the global pool state itself with a tiny
    // limit and needs no device.
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        ttmt_back_page_records();
        delete new ttm_pool_table(4, ttm_write_combined);  // the allocator's first blocks of these sizes
        u32 free_before = machine().mem().free_pages();
        // Six pages leave room for one order-2 block but not for two, which would be 8.
        ASSERT_EQ(ttm_pool_setup_global(6), 0);
        ttm_page_pool pool;
        ttm_pool_setup(&pool, nullptr, false, false);
        ttm_op_ctx ctx = {};

        // Each round gives its block back before the next one fills, so later rounds take the
        // pooled block again: the count goes 4, 0, 4.
        for (int i = 0; i < 3; i++) {
            ttm_pool_table t(4, ttm_write_combined);
            ASSERT_EQ(ttm_pool_fill(&pool, &t.tt, &ctx), 0);
            ttm_pool_give_back(&pool, &t.tt);
            EXPECT_LE(ttm_pool_pages_held(), 6u);
        }
        EXPECT_EQ(ttm_pool_pages_held(), 4u);

        shrink_control sc = {};
        EXPECT_EQ(ttm_pool_shrinker_count(nullptr, &sc), 4u);
        // The shrinker frees whole blocks, so a request to scan one page still frees and reports
        // all four.
        sc.nr_to_scan = 1;
        EXPECT_EQ(ttm_pool_shrinker_scan(nullptr, &sc), 4u);  // one order-2 block
        EXPECT_EQ(sc.nr_scanned, 4u);
        // With nothing pooled, neither call answers 0: these are special values near the top of
        // the range and must not be read as page counts.
        EXPECT_EQ(ttm_pool_shrinker_count(nullptr, &sc), 0xfffffffeu);
        EXPECT_EQ(ttm_pool_shrinker_scan(nullptr, &sc), 0xffffffffu);

        ttm_pool_teardown(&pool);
        ttm_pool_teardown_global();
        EXPECT_EQ(machine().mem().free_pages(), free_before);
    });
}

TEST_F(TtmPool, DmaPoolsKeepBlocksOfTheirOwn)
{
    run_dev([&] {
        u32 free_before = machine().mem().free_pages();
        zuv_device dev{};
        ttm_page_pool pool;
        ttm_pool_setup(&pool, &dev, true, false);
        ttm_op_ctx ctx = {};
        {
            // Three pages make an order-1 and an order-0 block, and both must stay in the pool
            // after the give-back.
            ttm_pool_table t(3, ttm_cached, true);
            ASSERT_NE(t.tt.dma_address, nullptr);
            ASSERT_EQ(ttm_pool_fill(&pool, &t.tt, &ctx), 0);
            // Bus addresses equal physical addresses on this host, so each entry can be checked
            // against its own page.
            for (u32 i = 0; i < 3; i++)
                EXPECT_EQ(t.tt.dma_address[i], zuv_page_to_phys(t.tt.pages[i])) << i;
            ttm_pool_give_back(&pool, &t.tt);
            // Even cached blocks stay in a DMA pool until it goes.
            EXPECT_EQ(ttm_pool_pages_held(), 3u);
        }
        // The teardown itself frees the pool's blocks, so no shrinker loop is needed before the
        // free count is compared.
        ttm_pool_teardown(&pool);
        EXPECT_EQ(ttm_pool_pages_held(), 0u);
        EXPECT_EQ(machine().mem().free_pages(), free_before);
    });
}
