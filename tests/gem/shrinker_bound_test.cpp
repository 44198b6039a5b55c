// The shrinker and bound objects: a binding in the global GTT keeps an
// object's pages unless the shrink may unbind, and the kernel-mapping purge
// notifier lets idle aperture mappings go.
#include "ggtt_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"

using namespace vmod;
using namespace ggtt_test;

namespace {

using ShrinkerBound = GgttTest;

}  // namespace

TEST_F(ShrinkerBound, BoundObjectsGoOnlyWhenTheShrinkMayUnbind)
{
    run_ggtt([&](vyra_device* dev) {
        gem_test::store_log& log = new_log();
        vyra_vma* vma = bound_purgeable_vma(dev, &log, 0x100000);
        ASSERT_NE(vma, nullptr);
        ASSERT_EQ(gpu().gtt().raw(0x100000 / PAGE_SIZE), vyra_gem_object_dma_address(vma->obj, 0) | 1u);

        EXPECT_EQ(vyra_gem_shrink(nullptr, dev, ~0u, nullptr, VYRA_SHRINK_UNBOUND), 0);
        EXPECT_EQ(log.puts, 0);
        EXPECT_TRUE(vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND)) << "unbound objects only";

        EXPECT_EQ(vyra_gem_shrink(nullptr, dev, ~0u, nullptr, VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND), 2);
        EXPECT_EQ(log.puts, 1);
        EXPECT_FALSE(vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND));
        vyra_gem_object_put(vma->obj);
    });
}

TEST_F(ShrinkerBound, TheMappingPurgeUnbindsIdleAperturesMappings)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        std::vector<vyra_vma*> vmas;
        for (u32 i = 0; i < 2; i++) {
            drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 2, 1);
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, &ggtt->vm, nullptr);
            ASSERT_EQ(bind_vma_at(vma, 0x100000 + i * 0x10000, 4 * PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);
            vmas.push_back(vma);
        }
        // Only the first has a CPU mapping through the aperture (its
        // address is all the purge looks at).
        int mapping;
        vmas[0]->iomap = &mapping;

        u32 freed = 1;
        EXPECT_EQ(vyra_gem_shrinker_vmap(&dev->mm.vmap_notifier, 0, &freed), 0);
        EXPECT_EQ(freed, 1u + 4) << "the node's pages";
        EXPECT_FALSE(vyra_vma_is_bound(vmas[0], VYRA_VMA_GLOBAL_BIND));
        EXPECT_TRUE(vyra_vma_is_bound(vmas[1], VYRA_VMA_GLOBAL_BIND));
        for (vyra_vma* vma : vmas)
            vyra_gem_object_put(vma->obj);
    });
}
