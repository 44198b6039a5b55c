// Internal objects: pages in the largest power-of-two blocks the host
// gives, smaller blocks after a refusal, what a failure leaves, the
// volatile contents, and the DMA-mapping retry.
#include "dma_map_refusals.h"
#include "gem_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"

#include "host/memory.h"

#include <string>
#include <vector>

using namespace vmod;
using namespace gem_test;

namespace {

class InternalObjects : public GemTest {
protected:
    void next_machine()
    {
        TearDown();
        SetUp();
    }
};

std::vector<u32> block_pages(const sg_list_table* st)
{
    std::vector<u32> blocks;
    for (sg_entry* e = st->first; e; e = sg_next_entry(e))
        blocks.push_back(e->length >> PAGE_SHIFT);
    return blocks;
}

}  // namespace

TEST_F(InternalObjects, PagesComeInTheLargestBlocksTheHostGives)
{
    // fail: the host's allocations of that many pages that fail, one after
    // the other ("" for none).
    const struct {
        u32 pages;
        const char* fail;
        u32 failures;
        std::vector<u32> blocks;
    } cases[] = {
        {1, "", 0, {1}},
        {3, "", 0, {2, 1}},
        {7, "", 0, {4, 2, 1}},
        {8, "", 0, {8}},
        // A refused 4-page block caps the rest of the object at 2 pages.
        {7, "AllocPages/4", 1, {2, 2, 2, 1}},
        {12, "AllocPages/8", 1, {4, 4, 4}},
        {3, "AllocPages/2", 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        run_gem([&](gem_device& g) {
            back_page_records(machine());
            drm_vyra_gem_object* obj = vyra_gem_object_new_internal(g.dev.get(), c.pages * PAGE_SIZE);
            ASSERT_FALSE(IS_ERR(obj));
            if (c.failures)
                machine().fail_calls(c.fail, c.failures);
            ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
            EXPECT_EQ(block_pages(obj->mm.pages), c.blocks) << c.pages << " pages, " << c.fail;
            u32 phys = 0;
            for (u32 b : c.blocks)
                phys |= b * PAGE_SIZE;
            EXPECT_EQ(obj->mm.page_sizes.phys, phys);
            // Each block is physically contiguous: its DMA address is its
            // first page's.
            for (sg_entry* e = obj->mm.pages->first; e; e = sg_next_entry(e))
                EXPECT_EQ(e->dma_address, zuv_page_to_phys(sg_entry_page(e)));
            vyra_gem_object_unpin_pages(obj);
            vyra_gem_object_put(obj);
        });
        next_machine();
    }
}

TEST_F(InternalObjects, AFailureFreesEveryBlockTaken)
{
    run_gem([&](gem_device& g) {
        back_page_records(machine());
        drm_vyra_gem_object* obj = vyra_gem_object_new_internal(g.dev.get(), 7 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        // Once through first, so that the kernel heap has what the table
        // needs and only the blocks count below.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        vyra_gem_object_unpin_pages(obj);
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        u32 free_before = machine().mem().free_pages();

        // The 4- and 2-page blocks come, the single page does not.
        machine().fail_calls("AllocPage", 1);
        EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), -ENOMEM);
        EXPECT_FALSE(vyra_gem_object_has_pages(obj));
        EXPECT_EQ(machine().mem().free_pages(), free_before);

        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0) << "nothing is left half done";
        EXPECT_EQ(machine().mem().free_pages(), free_before - 7);
        vyra_gem_object_unpin_pages(obj);
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_EQ(machine().mem().free_pages(), free_before) << "every block back";
        vyra_gem_object_put(obj);
    });
}

TEST_F(InternalObjects, ContentsLastOnlyWhilePinnedAndAreNoRegions)
{
    run_gem([&](gem_device& g) {
        back_page_records(machine());
        drm_vyra_gem_object* obj = vyra_gem_object_new_internal(g.dev.get(), 2 * PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(obj));
        EXPECT_EQ(obj->mm.region, nullptr);
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_CPU);
        EXPECT_EQ(obj->cache_level, VYRA_CACHE_LLC);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_WILLNEED);

        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_DONTNEED) << "with pages it is purgeable";
        EXPECT_EQ(obj->mm.shrink_link.prev, &g.dev->mm.purge_list);
        vyra_gem_object_unpin_pages(obj);

        // Unpinned, the pages may go at any time; pinning again brings
        // fresh ones.
        ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_WILLNEED);
        EXPECT_TRUE(list_empty(&obj->mm.shrink_link));
        u32 free_now = machine().mem().free_pages();
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(machine().mem().free_pages(), free_now - 2);
        vyra_gem_object_unpin_pages(obj);
        vyra_gem_object_put(obj);

        drm_vyra_gem_object* plain = vyra_gem_object_new_internal(g.dev.get(), PAGE_SIZE);
        ASSERT_FALSE(IS_ERR(plain));
        vyra_gem_object_put(plain);
    });
    run_gem(
        [&](gem_device& g) {
            drm_vyra_gem_object* obj = vyra_gem_object_new_internal(g.dev.get(), PAGE_SIZE);
            ASSERT_FALSE(IS_ERR(obj));
            EXPECT_EQ(obj->cache_level, VYRA_CACHE_NONE) << "no LLC";
            vyra_gem_object_put(obj);
        },
        g45_info);
}

TEST_F(InternalObjects, AFailedDmaMappingIsRetriedInSinglePages)
{
    // purgeable: 4-page objects the shrinker may release when the mapping
    // is refused; with one there, the retry inside the preparation takes
    // the table as first built.
    const struct {
        u32 pages;
        u32 refusals;
        u32 purgeable;
        int result;
        std::vector<u32> blocks;
        u32 maps;
    } cases[] = {
        {3, 1, 0, 0, {1, 1, 1}, 2},
        {3, 2, 0, -ENOMEM, {}, 2},
        {1, 1, 0, -ENOMEM, {}, 1},  // single pages already: no second try
        {3, 1, 1, 0, {2, 1}, 2},
    };
    for (const auto& c : cases) {
        run_gem([&](gem_device& g) {
            back_page_records(machine());
            std::vector<drm_vyra_gem_object*> purgeable;
            for (u32 i = 0; i < c.purgeable; i++) {
                purgeable.push_back(g.object_with_pages(4 * PAGE_SIZE, true));
                ASSERT_NE(purgeable.back(), nullptr);
            }
            drm_vyra_gem_object* obj = vyra_gem_object_new_internal(g.dev.get(), c.pages * PAGE_SIZE);
            ASSERT_FALSE(IS_ERR(obj));
            ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
            vyra_gem_object_unpin_pages(obj);
            ASSERT_EQ(vyra_gem_object_put_pages(obj), 0);
            u32 free_before = machine().mem().free_pages();
            refuse_dma_table_maps(c.refusals);
            EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), c.result);
            EXPECT_EQ(dma_maps.calls, c.maps);
            if (!c.result) {
                EXPECT_EQ(block_pages(obj->mm.pages), c.blocks);
                vyra_gem_object_unpin_pages(obj);
            } else {
                EXPECT_EQ(machine().mem().free_pages(), free_before);
            }
            for (drm_vyra_gem_object* p : purgeable) {
                EXPECT_EQ(log_of(p)->puts, 1) << "released for the mapping";
                vyra_gem_object_put(p);
            }
            vyra_gem_object_put(obj);
        });
        next_machine();
    }
}
