// Objects whose backing TTM manages, on a made-up discrete device (no
// platform of the device table has local memory): the device record gets
// local memory in its region mask, and a run of the machine's RAM stands
// for the local memory behind the CPU window.
#include "gem_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"
#include "drivers/gpu/drm/vyra/gt/intel_region_lmem.h"
#include "drivers/gpu/drm/vyra/intel_region_ttm.h"
#include "drivers/gpu/drm/vyra/vyra_buddy.h"
#include "drivers/gpu/drm/vyra/vyra_ttm_buddy_manager.h"

#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_device.h>
#include <drm/ttm/ttm_resource.h>

#include <cstring>

using namespace vmod;
using namespace gem_test;

namespace {

constexpr u32 tob_lmem_pages = 16;

// The discrete device's regions: the TTM system region and a local region
// over pages of RAM.
struct tob_discrete {
    vyra_device* dev = nullptr;
    page* backing = nullptr;  // the local memory's bytes
    gpu_memory_region* lmem = nullptr;

    bool setup(vyra_device* d)
    {
        dev = d;
        dev->__info.is_dgfx = 1;
        dev->__info.memory_regions = (1u << INTEL_REGION_SMEM) | (1u << INTEL_REGION_LMEM);
        if (vyra_buddy_module_init() || intel_region_ttm_device_setup(dev))
            return false;
        gpu_memory_region* smem = vyra_gem_ttm_system_setup(dev, INTEL_MEMORY_SYSTEM, 0);
        if (IS_ERR(smem))
            return false;
        smem->id = INTEL_REGION_SMEM;
        dev->mm.regions[INTEL_REGION_SMEM] = smem;
        backing = alloc_pages(ALLOC_KERNEL | ALLOC_ZERO, 4);
        if (!backing)
            return false;
        lmem = gpu_memory_region_create(dev, 0, tob_lmem_pages * PAGE_SIZE, PAGE_SIZE, zuv_page_to_phys(backing),
                                        INTEL_MEMORY_LOCAL, 0, &intel_region_lmem_ops);
        if (IS_ERR(lmem))
            return false;
        lmem->id = INTEL_REGION_LMEM;
        dev->mm.regions[INTEL_REGION_LMEM] = lmem;
        return true;
    }

    void teardown()
    {
        gpu_memory_regions_put_all(dev);
        intel_region_ttm_device_release(dev);
        pages_put_order(backing, 4);
        vyra_buddy_module_exit();
    }

    // The local memory's byte at offset, as the device sees it.
    u8 local_byte(u32 offset) { return static_cast<u8*>(page_address(backing))[offset]; }

    // Pages the local region can still hand out in one resource.
    bool lmem_whole()
    {
        auto* bman = container_of(lmem->ttm_manager, &ttm_buddy_manager::manager);
        mutex_guard held(&bman->lock);
        vyra_buddy_block* b = vyra_buddy_alloc(&bman->mm, 4);
        if (IS_ERR(b))
            return false;
        vyra_buddy_free(&bman->mm, b);
        return true;
    }
};

ttm_buffer* tob_bo(drm_vyra_gem_object* obj) { return &obj->__do_not_access; }

using TtmObjects = GemTest;

}  // namespace

TEST_F(TtmObjects, ALocalObjectIsPlacedEvictedBroughtBackAndFreed)
{
    run_gem([&](gem_device& g) {
        tob_discrete d;
        ASSERT_TRUE(d.setup(g.dev.get()));

        drm_vyra_gem_object* obj = vyra_gem_object_create_in_region(d.lmem, 5 * PAGE_SIZE, 0, 0);
        ASSERT_FALSE(IS_ERR(obj));
        EXPECT_STREQ(obj->ops->name, "vyra_gem_object_ttm");
        EXPECT_EQ(tob_bo(obj)->resource->mem_type, TTM_PL_SYSTEM) << "created in the system placement";
        EXPECT_FALSE(vyra_gem_object_is_locked(obj));

        // Pages: the object moves into local memory.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(tob_bo(obj)->resource->mem_type, TTM_PL_PRIV);
        EXPECT_TRUE(vyra_gem_object_in_local_memory(obj));
        EXPECT_EQ(obj->mem_flags, MEM_IOMEM);
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_WC);
        // 5 pages: blocks of 4 and 1; the CPU window reaches them.
        for (u32 n = 0; n < 5; n++) {
            u8* at = static_cast<u8*>(vyra_gem_object_lmem_io_address(obj, n));
            std::memset(at, 0x30 + n, PAGE_SIZE);
            EXPECT_EQ(d.local_byte(vyra_gem_object_dma_address(obj, n) + 17), 0x30 + n);
        }
        vyra_gem_object_unpin_pages(obj);
        EXPECT_FALSE(d.lmem_whole());

        // Eviction takes it to system pages, contents and all.
        ASSERT_EQ(ttm_res_mgr_empty(&g.dev->bdev, d.lmem->ttm_manager), 0);
        EXPECT_EQ(tob_bo(obj)->resource->mem_type, TTM_PL_SYSTEM);
        EXPECT_FALSE(vyra_gem_object_has_pages(obj));
        EXPECT_TRUE(d.lmem_whole());
        {
            auto* bytes = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WC));
            ASSERT_FALSE(IS_ERR(bytes));
            for (u32 n = 0; n < 5; n++)
                EXPECT_EQ(bytes[n * PAGE_SIZE + 100], 0x30 + n) << n;
            vyra_gem_object_unpin_map(obj);
        }

        // The next use brings it back.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(tob_bo(obj)->resource->mem_type, TTM_PL_PRIV);
        EXPECT_EQ(*static_cast<u8*>(vyra_gem_object_lmem_io_address(obj, 4)), 0x34);
        vyra_gem_object_unpin_pages(obj);

        vyra_gem_object_put(obj);
        g.drain();
        EXPECT_TRUE(d.lmem_whole()) << "the blocks went back";
        EXPECT_EQ(ttm_glob.bo_count, 0u);
        d.teardown();
    });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

TEST_F(TtmObjects, ContiguousAndPurgedObjects)
{
    run_gem([&](gem_device& g) {
        tob_discrete d;
        ASSERT_TRUE(d.setup(g.dev.get()));

        // Contiguous 3 pages take a block of 4.
        drm_vyra_gem_object* obj = vyra_gem_object_create_in_region(d.lmem, 3 * PAGE_SIZE, 0, OBJ_CONTIGUOUS);
        ASSERT_FALSE(IS_ERR(obj));
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(obj->mm.pages->mapped_count, 1u);
        EXPECT_EQ(obj->mm.pages->first->length, 3 * PAGE_SIZE);
        vyra_gem_object_unpin_pages(obj);

        // A purgeable object loses its backing for good when it is moved.
        ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
        obj->mm.madvise = VYRA_MADV_DONTNEED;
        vyra_gem_object_unlock(obj);
        ASSERT_EQ(ttm_res_mgr_empty(&g.dev->bdev, d.lmem->ttm_manager), 0);
        EXPECT_EQ(obj->mm.madvise, VYRA_MADV_PURGED);
        EXPECT_TRUE(d.lmem_whole());
        EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), -EFAULT) << "purged contents do not come back";

        vyra_gem_object_put(obj);
        g.drain();
        EXPECT_EQ(ttm_glob.bo_count, 0u);
        d.teardown();
    });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

TEST_F(TtmObjects, ReadOnlyObjectsRefuseWritesThroughCpuMappings)
{
    run_gem([&](gem_device& g) {
        tob_discrete d;
        ASSERT_TRUE(d.setup(g.dev.get()));
        drm_vyra_gem_object* obj = vyra_gem_object_create_in_region(d.lmem, PAGE_SIZE, 0, OBJ_READONLY);
        ASSERT_FALSE(IS_ERR(obj));
        const zuv_vm_ops* ops = obj->ops->mmap_ops;
        ASSERT_NE(ops, nullptr);
        zuv_vm_area area = {};
        area.flags = VM_SHARED | VM_WRITE;
        area.private_data = tob_bo(obj);
        zuv_vm_fault vmf = {&area, 0, 0, nullptr};
        EXPECT_EQ(ops->fault(&vmf), 2u) << "a bus error";
        u8 byte = 1;
        EXPECT_EQ(ops->access(&area, 0, &byte, 1, 1), -EACCES);
        vyra_gem_object_put(obj);
        g.drain();
        d.teardown();
    });
}
