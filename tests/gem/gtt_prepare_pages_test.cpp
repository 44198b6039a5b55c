// Pages made ready for the GPU's page tables: a refused DMA mapping makes
// the shrinker release purgeable objects, bound ones included, and the
// mapping is tried again until it takes the table or nothing more goes.
#include "dma_map_refusals.h"
#include "ggtt_support.h"

#include "drivers/gpu/drm/vyra/vyra_gem_gtt.h"

#include <vector>

using namespace vmod;
using namespace ggtt_test;

namespace {

using PreparePages = GgttTest;

}  // namespace

TEST_F(PreparePages, ARefusedMappingIsRetriedWhileTheShrinkerReleasesPages)
{
    // purgeable: bound two-page objects, released in the order they were
    // made purgeable. Each shrink asks for the object's size in pages.
    const struct {
        const char* what;
        u32 pages;
        u32 purgeable;
        u32 refusals;
        int result;
        u32 maps;
        u32 released;
    } cases[] = {
        {"taken at once", 2, 2, 0, 0, 1, 0},
        {"one release makes room", 2, 2, 1, 0, 2, 1},
        {"the shrink target is the object's size", 4, 3, 1, 0, 2, 2},
        {"one release per refusal", 2, 2, 2, 0, 3, 2},
        {"refused after everything went", 2, 2, 3, -ENOSPC, 3, 2},
        {"nothing to release", 2, 0, 1, -ENOSPC, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_ggtt([&](vyra_device* dev) {
            std::vector<vyra_vma*> bound;
            for (u32 i = 0; i < c.purgeable; i++) {
                bound.push_back(bound_purgeable_vma(dev, &new_log(), 0x100000 + i * 0x10000));
                ASSERT_NE(bound.back(), nullptr);
            }
            drm_vyra_gem_object* obj = store_object(dev, c.pages, &gem_test::real_store, &new_log());
            ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
            sg_list_table* table = obj->mm.pages;
            for (sg_entry* e = table->first; e; e = sg_next_entry(e))
                e->dma_address = 0;

            gem_test::refuse_dma_table_maps(c.refusals);
            EXPECT_EQ(vyra_gem_gtt_prepare_pages(obj, table), c.result);
            EXPECT_EQ(gem_test::dma_maps.calls, c.maps);
            if (!c.result) {
                for (sg_entry* e = table->first; e; e = sg_next_entry(e))
                    EXPECT_EQ(e->dma_address, zuv_page_to_phys(sg_entry_page(e)) + e->offset);
            }
            for (u32 i = 0; i < c.purgeable; i++) {
                bool released = i < c.released;
                EXPECT_EQ(gem_test::log_of(bound[i]->obj)->puts, released ? 1 : 0) << "object " << i;
                EXPECT_EQ(vyra_vma_is_bound(bound[i], VYRA_VMA_GLOBAL_BIND), !released) << "object " << i;
            }
            vyra_gem_gtt_finish_pages(obj, table);
            vyra_gem_object_unpin_pages(obj);
            vyra_gem_object_put(obj);
            for (vyra_vma* vma : bound)
                vyra_gem_object_put(vma->obj);
        });
        use_machine(gpu_id, bridge_id);
    }
}
