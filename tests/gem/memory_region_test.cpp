// Memory regions: the probe of the platform's regions, names, references,
// objects made in a region and their link to it.
#include "gem_support.h"

#include <cstring>

using namespace vmod;
using namespace gem_test;

using MemoryRegions = GemTest;

namespace {

// Probes the device's own regions first, then creates regions by hand from two small ops tables,
// one that works and one whose init refuses, and follows their names, references and objects. The
// ops hooks report through these globals, which outlast a single test. A test that counts releases
// therefore zeroes region_releases first, while failing_init_object clears itself when it is used.
int region_releases;
int failing_init_object;  // the error the next init_object returns, 0 for none
store_log region_objects_log;
u32 last_object_size;

int named_region_init(gpu_memory_region* mem)
{
    gpu_memory_region_format_name(mem, "region-with-a-long-name-%d", 7);
    return 0;
}

void count_region_release(gpu_memory_region*) { region_releases++; }

// The error path returns before the object is touched, so there is no link to the region to undo.
// On success the attach comes last, once the size and the store are set; the object then counts as
// a user of the region until it is released.
int frames_object_init(gpu_memory_region* mem, drm_vyra_gem_object* obj, u32 size, u32, u32 flags)
{
    if (int err = failing_init_object) {
        failing_init_object = 0;
        return err;
    }
    last_object_size = size;
    drm_gem_object_init_private(&mem->device->drm, &obj->base, size);
    vyra_gem_object_setup(obj, &frames_store, flags);
    obj->backing_word = reinterpret_cast<uptr>(&region_objects_log);
    vyra_gem_object_attach_region(obj, mem);
    return 0;
}

// Its ops table still has the counting release hook, so a release of the half-made region would
// show in region_releases.
int refusing_region_init(gpu_memory_region*) { return -ENXIO; }

const gpu_memory_region_ops test_region_ops = {0, named_region_init, count_region_release, frames_object_init};
const gpu_memory_region_ops refusing_region_ops = {0, refusing_region_init, count_region_release, nullptr};

}  // namespace

TEST_F(MemoryRegions, ProbeOfMaskFiveFillsTheSystemAndStolenSlots)
{
    run_gem([](gem_device& g) {
        vyra_device* dev = g.dev.get();
        // Mask 0x5 is bits 0 and 2: the probe fills slots 0 and 2 and leaves 1 and 3 null, the bit
        // number being both slot index and region id.
        ASSERT_EQ(INTEL_INFO(dev)->memory_regions, 0x5u);
        ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
        gpu_memory_region** slots = dev->mm.regions;
        ASSERT_NE(slots[0], nullptr);
        ASSERT_NE(slots[2], nullptr);
        EXPECT_EQ(slots[1], nullptr);
        EXPECT_EQ(slots[3], nullptr);
        EXPECT_EQ(dev->mm.stolen_region, slots[2]);
        EXPECT_EQ(slots[0]->id, 0);
        EXPECT_EQ(slots[2]->id, 2);
        EXPECT_EQ(slots[0]->type, INTEL_MEMORY_SYSTEM);
        EXPECT_EQ(slots[2]->type, INTEL_MEMORY_STOLEN_SYSTEM);
        EXPECT_EQ(gpu_memory_region_by_type(dev, INTEL_MEMORY_STOLEN_SYSTEM), slots[2]);
        EXPECT_EQ(gpu_memory_region_lookup(dev, INTEL_MEMORY_SYSTEM, 0), slots[0]);
        // The last argument is the instance, and the only system region is instance 0.
        EXPECT_EQ(gpu_memory_region_lookup(dev, INTEL_MEMORY_SYSTEM, 1), nullptr);
        EXPECT_EQ(gpu_memory_region_by_type(dev, INTEL_MEMORY_LOCAL), nullptr);
        EXPECT_EQ(vyra_gem_object_new_in_lmem(dev, PAGE_SIZE, 0), ERR_PTR<drm_vyra_gem_object>(-ENODEV))
            << "no local memory to make it in";

        // stolen_region is a second pointer to slot 2, so it has to be cleared along with the
        // slots or it would dangle.
        gpu_memory_regions_put_all(dev);
        for (gpu_memory_region* slot : dev->mm.regions)
            EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(dev->mm.stolen_region, nullptr);
    });
}

TEST_F(MemoryRegions, ARegionThatCannotBeSetUpEndsTheProbeWithNothingKept)
{
    run_gem([](gem_device& g) {
        vyra_device* dev = g.dev.get();
        // Stolen local memory does not exist on this machine.
        dev->__info.memory_regions = 0xd;
        EXPECT_EQ(gpu_memory_regions_probe(dev), -ENODEV);
        for (gpu_memory_region* slot : dev->mm.regions)
            EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(dev->mm.stolen_region, nullptr);
    });
    EXPECT_TRUE(board_has("[drm] *ERROR* Failed to setup region(-19) type=3\n"));
}

TEST_F(MemoryRegions, CreationNamesAndCountsAndTheLastPutReleases)
{
    run_gem([](gem_device& g) {
        region_releases = 0;
        gpu_memory_region* mem = gpu_memory_region_create(g.dev.get(), 0x100000, 0x200000, PAGE_SIZE, 0x4000000,
                                                          INTEL_MEMORY_LOCAL, 0, &test_region_ops);
        ASSERT_FALSE(IS_ERR(mem));
        // The formatted name, "region-with-a-long-name-7", has 25 characters; 15 of them are kept,
        // followed by the terminator.
        EXPECT_STREQ(mem->name, "region-with-a-l");
        EXPECT_EQ(strlen(mem->name), 15u);
        EXPECT_EQ(mem->range.start, 0x100000u);
        // The end is inclusive: 0x100000 + 0x200000 - 1 = 0x2fffff.
        EXPECT_EQ(mem->range.end, 0x2fffffu);
        EXPECT_EQ(mem->range.flags, 0x200u);
        EXPECT_EQ(mem->total_size, 0x200000u);
        EXPECT_EQ(mem->avail_size, 0x200000u);
        EXPECT_EQ(mem->io_start, 0x4000000u);
        EXPECT_EQ(mem->refcount, 1);

        // The count goes to 2 here, so the first put leaves the region alive and the second
        // releases it; mem must not be used after that.
        EXPECT_EQ(gpu_memory_region_get(mem), mem);
        gpu_memory_region_put(mem);
        EXPECT_EQ(region_releases, 0);
        gpu_memory_region_put(mem);
        EXPECT_EQ(region_releases, 1);

        gpu_memory_region* refused = gpu_memory_region_create(g.dev.get(), 0, PAGE_SIZE, PAGE_SIZE, 0,
                                                              INTEL_MEMORY_SYSTEM, 0, &refusing_region_ops);
        EXPECT_EQ(refused, ERR_PTR<gpu_memory_region>(-ENXIO));
        EXPECT_EQ(region_releases, 1) << "a region that never was is not released";
    });
}

TEST_F(MemoryRegions, ObjectsAreMadeInWholeUnitsOfTheRegionsPage)
{
    // Sizes are rounded up to page_size, where 0 selects the region's own page, here PAGE_SIZE:
    // 4097 becomes 8192. 0xfffff000 is the largest multiple of 4096 that a u32 holds; for
    // 0xffff0001 in units of 0x10000 the next multiple is already 0x100000000.
    struct size_case {
        u32 size;
        u32 page_size;
        long result;  // the object's size, or the error
    } cases[] = {
        {1, 0, 4096},
        {4096, 0, 4096},
        {4097, 0, 8192},
        {1, 0x10000, 0x10000},
        {0xfffff000, 0, 0xfffff000},
        {0xfffff001, 0, -E2BIG},  // would wrap to 0
        {0xffff0001, 0x10000, -E2BIG},
    };
    run_gem([&](gem_device& g) {
        gpu_memory_region* mem = gpu_memory_region_create(g.dev.get(), 0, 0x100000, PAGE_SIZE, 0,
                                                          INTEL_MEMORY_SYSTEM, 0, &test_region_ops);
        ASSERT_FALSE(IS_ERR(mem));
        for (const auto& c : cases) {
            drm_vyra_gem_object* obj = vyra_gem_object_create_in_region(mem, c.size, c.page_size, 0);
            if (c.result < 0) {
                EXPECT_EQ(obj, ERR_PTR<drm_vyra_gem_object>(c.result)) << c.size;
                continue;
            }
            ASSERT_FALSE(IS_ERR(obj)) << c.size;
            EXPECT_EQ(obj->base.size, static_cast<u32>(c.result)) << c.size;
            EXPECT_EQ(obj->mm.region, mem);
            EXPECT_FALSE(vyra_gem_object_in_local_memory(obj));
            vyra_gem_object_put(obj);
        }

        EXPECT_EQ(vyra_gem_object_create_in_region(nullptr, PAGE_SIZE, 0, 0), ERR_PTR<drm_vyra_gem_object>(-ENODEV));
        // Armed for one call only; the hook's error has to reach the caller unchanged.
        failing_init_object = -ENOSPC;
        EXPECT_EQ(vyra_gem_object_create_in_region(mem, PAGE_SIZE, 0, 0), ERR_PTR<drm_vyra_gem_object>(-ENOSPC));

        // The release of a put object may still be waiting as deferred work, so the drain comes
        // before the region's list and count are read.
        g.drain();
        EXPECT_TRUE(list_empty(&mem->objects.list));
        EXPECT_EQ(mem->refcount, 1) << "every object let go of the region";
        gpu_memory_region_put(mem);
    });
}
