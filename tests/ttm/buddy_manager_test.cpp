// The buddy resource manager: how resources are cut into blocks, what a
// failure leaves, reservations, the scatter table of a resource, and the
// manager's finalisation evicting what it still holds.
#include "ttm/ttm_support.h"

#include "drivers/gpu/drm/vyra/vyra_buddy.h"
#include "drivers/gpu/drm/vyra/vyra_ttm_buddy_manager.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <vantu/scatterlist.h>

using namespace vmod;

namespace {

using TtmBuddyManager = TtmTest;

constexpr u32 tbm_type = TTM_PL_PRIV;

// Orders of the resource's blocks, in list order.
std::vector<u32> tbm_orders(ttm_res* res)
{
    std::vector<u32> out;
    ttm_buddy_resource* bres = to_ttm_buddy_resource(res);
    // The list is circular and its head sits in the resource, so the walk ends on coming back to
    // the head; a resource without blocks gives an empty vector.
    for (list_head* l = bres->blocks.next; l != &bres->blocks; l = l->next)
        out.push_back(vyra_buddy_block_order(list_entry(l, &vyra_buddy_block::link)));
    return out;
}

// (DMA address, length) of each entry.
std::vector<std::pair<u32, u32>> tbm_entries(sg_list_table* table)
{
    std::vector<std::pair<u32, u32>> out;
    // A null successor ends the walk. Entries are taken as they stand, so neighbours that were not
    // merged show up as separate pairs.
    for (sg_entry* e = table->first; e; e = sg_next_entry(e))
        out.emplace_back(e->dma_address, e->length);
    return out;
}

}  // namespace

// Each case gets a fresh manager and calls its alloc_res and free_res hooks directly, so the error
// code is seen as the manager gave it. A chunk is one page here and a block of order n holds 2^n
// chunks: 5 pages as {2, 0} are 4 + 1.
TEST_F(TtmBuddyManager, ResourcesTakeTheLargestBlocksThatFit)
{
    const struct {
        const char* what;
        u32 manager_chunks;
        u32 reserved_start;  // chunks taken out first
        u32 reserved_chunks;
        u32 pages;
        bool contiguous;
        // Sets the smallest block. With 2, the 3 pages are covered by two order-1 blocks, 4 chunks
        // in all, instead of orders 1 and 0.
        u32 page_alignment;  // pages
        // -E2BIG is for a request that even an empty manager could not hold: 9 contiguous pages
        // round up to 16, past 12 chunks. -ENOSPC is for one that would fit if less were taken: 4
        // pages with 6 of 8 chunks reserved.
        int result;
        std::vector<u32> orders;
    } cases[] = {
        {"contiguous 3 take a block of 4", 16, 0, 0, 3, true, 0, 0, {2}},
        {"5 take 4 and 1", 16, 0, 0, 5, false, 0, 0, {2, 0}},
        {"no free order-2 block: two of order 1", 8, 2, 4, 4, false, 0, 0, {1, 1}},
        {"a large page size keeps larger blocks", 16, 0, 0, 3, false, 2, 0, {1, 1}},
        {"larger than the manager", 16, 0, 0, 17, false, 0, -E2BIG, {}},
        {"contiguous rounds up past the manager", 12, 0, 0, 9, true, 0, -E2BIG, {}},
        {"no contiguous room", 16, 0, 1, 16, true, 0, -ENOSPC, {}},
        {"no room", 8, 0, 6, 4, false, 0, -ENOSPC, {}},
    };
    run_dev(
        [&] {
            ASSERT_EQ(vyra_buddy_module_init(), 0);
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                ASSERT_EQ(vyra_ttm_buddy_manager_init(&bdev_, tbm_type, false, u64(c.manager_chunks) * PAGE_SIZE,
                                                      PAGE_SIZE, PAGE_SIZE),
                          0);
                ttm_res_manager* man = ttm_manager_of(&bdev_, tbm_type);
                ASSERT_NE(man, nullptr);
                // The size went in as bytes and is kept in pages, so 16 chunks of one page read
                // back as 16.
                EXPECT_EQ(man->size, c.manager_chunks);
                if (c.reserved_chunks)
                    ASSERT_EQ(vyra_ttm_buddy_manager_reserve(man, u64(c.reserved_start) * PAGE_SIZE,
                                                             u64(c.reserved_chunks) * PAGE_SIZE),
                              0);

                ttm_buffer* bo = ttmt_bo_alloc(c.pages);
                bo->page_alignment = c.page_alignment;
                const ttm_place_entry place = {0, 0, tbm_type, c.contiguous ? TTM_PL_FLAG_CONTIGUOUS : 0u};
                ttm_res* res = nullptr;
                EXPECT_EQ(man->func->alloc_res(man, bo, &place, &res), c.result);
                if (!c.result) {
                    ASSERT_NE(res, nullptr);
                    // The resource keeps the page count asked for, not the rounded one: 3
                    // contiguous pages stay 3 although their block holds 4.
                    EXPECT_EQ(res->num_pages, c.pages);
                    EXPECT_EQ(res->mem_type, tbm_type);
                    EXPECT_EQ(tbm_orders(res), c.orders);
                    man->func->free_res(man, res);
                }
                // Whatever happened, what is left is whole again: the rest of
                // the manager can be had in one contiguous piece or more.
                u32 left = c.manager_chunks - c.reserved_chunks;
                ttm_buffer* rest = ttmt_bo_alloc(left);
                // No contiguous flag, because 12 chunks, or a manager with a reservation, are not
                // one block. The request asks for exactly what should be free, so a single chunk
                // lost by a failed allocation or by free_res makes it fail.
                const ttm_place_entry any = {0, 0, tbm_type, 0};
                ASSERT_EQ(man->func->alloc_res(man, rest, &any, &res), 0);
                man->func->free_res(man, res);
                // These buffers never went through ttm_bo_setup, so their reservation is torn down
                // and their memory freed by hand instead of by dropping a reference.
                dma_resv_teardown(&rest->base.own_resv);
                kfree(rest);
                dma_resv_teardown(&bo->base.own_resv);
                kfree(bo);
                EXPECT_EQ(vyra_ttm_buddy_manager_fini(&bdev_, tbm_type), 0);
                // The type must be vacant again, as the next case registers its own manager under
                // it.
                EXPECT_EQ(ttm_manager_of(&bdev_, tbm_type), nullptr);
            }
            vyra_buddy_module_exit();
        },
        false);
    EXPECT_FALSE(board_has("WARNING"));
}

TEST_F(TtmBuddyManager, AResourceTableListsItsBlocksFromTheRegionStart)
{
    run_dev(
        [&] {
            ASSERT_EQ(vyra_buddy_module_init(), 0);
            ASSERT_EQ(vyra_ttm_buddy_manager_init(&bdev_, tbm_type, false, 16 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE), 0);
            ttm_res_manager* man = ttm_manager_of(&bdev_, tbm_type);
            constexpr u32 region_start = 0x40000000;
            const struct {
                u32 pages;
                bool contiguous;
                std::vector<std::pair<u32, u32>> entries;  // with chunk 1 reserved
            } cases[] = {
                // The block of 4 holds 3 pages: the table stops at the resource.
                {3, true, {{region_start + 4 * PAGE_SIZE, 3 * PAGE_SIZE}}},
                // 8 at chunk 8, 2 at chunk 2, 1 at chunk 0: no two adjacent.
                {11, false, {{region_start + 8 * PAGE_SIZE, 8 * PAGE_SIZE},
                             {region_start + 2 * PAGE_SIZE, 2 * PAGE_SIZE},
                             {region_start, PAGE_SIZE}}},
            };
            // Reserving chunk 1 splits the 16 chunks down to single ones and leaves free blocks at
            // chunk 0 (order 0), 2 (order 1), 4 (order 2) and 8 (order 3). The expected entries
            // follow from this layout.
            ASSERT_EQ(vyra_ttm_buddy_manager_reserve(man, PAGE_SIZE, PAGE_SIZE), 0);
            for (const auto& c : cases) {
                ttm_buffer* bo = ttmt_bo_alloc(c.pages);
                const ttm_place_entry place = {0, 0, tbm_type, c.contiguous ? TTM_PL_FLAG_CONTIGUOUS : 0u};
                ttm_res* res = nullptr;
                ASSERT_EQ(man->func->alloc_res(man, bo, &place, &res), 0);
                sg_list_table* table = vyra_sg_table_from_buddy_blocks(res, region_start);
                ASSERT_FALSE(IS_ERR(table));
                // Entries come in the order of the block list, largest block first here, not by
                // address. With 4 KiB pages the first case starts at 0x40004000, which is the
                // region start plus chunk 4.
                EXPECT_EQ(tbm_entries(table), c.entries) << c.pages;
                vyra_sg_table_release(table);
                // Giving the blocks back restores the layout left by the reservation, which the
                // next case's addresses depend on.
                man->func->free_res(man, res);
                dma_resv_teardown(&bo->base.own_resv);
                kfree(bo);
            }
            // Reserved chunks stay out of every allocation.
            EXPECT_EQ(vyra_ttm_buddy_manager_reserve(man, 0, 2 * PAGE_SIZE), -ENOSPC);
            // Chunk 1 is still reserved at this point; a reservation does not keep the manager
            // from being finalised.
            EXPECT_EQ(vyra_ttm_buddy_manager_fini(&bdev_, tbm_type), 0);
            vyra_buddy_module_exit();
        },
        false);
}

TEST_F(TtmBuddyManager, FinalisingTheManagerEvictsItsObjects)
{
    run_dev(
        [&] {
            ASSERT_EQ(vyra_buddy_module_init(), 0);
            ASSERT_EQ(vyra_ttm_buddy_manager_init(&bdev_, tbm_type, false, 16 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE), 0);
            // Evicted objects lose their backing.
            ttmt_state->eviction = {};
            const ttm_place_entry place = {0, 0, tbm_type, 0};
            ttm_buffer* a = new_bo(5, {{place}, {}});
            // The first object took 4 + 1 chunks, which leaves free blocks of 8, 2 and 1. These
            // add up to exactly 11, so the second object fills the manager.
            ttm_buffer* b = new_bo(11, {{place}, {}});
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->resource->mem_type, tbm_type);
            EXPECT_EQ(b->resource->mem_type, tbm_type);
            EXPECT_EQ(tbm_orders(b->resource), (std::vector<u32>{3, 1, 0})) << "the rest of the manager";

            // Both objects are still alive and hold blocks. Finalising must move them to system
            // memory first, so that the later drops find no resource that belongs to the vanished
            // manager.
            EXPECT_EQ(vyra_ttm_buddy_manager_fini(&bdev_, tbm_type), 0);
            EXPECT_EQ(a->resource->mem_type, TTM_PL_SYSTEM);
            EXPECT_EQ(b->resource->mem_type, TTM_PL_SYSTEM);
            ttm_bo_drop_ref(a);
            ttm_bo_drop_ref(b);
            vyra_buddy_module_exit();
        },
        false);
}
