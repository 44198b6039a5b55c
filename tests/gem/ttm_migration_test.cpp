// TTM moves of local-memory objects on a loaded gen9 laptop whose GT has a
// migration context: the copy engine clears and copies the pages, the CPU
// only moves what the GPU does not. No platform of the device table has
// local memory: the test gives the loaded device a local region over pages
// of the machine's RAM, whose addresses the GPU reaches as they are.
#include "support/module_loader.h"
#include "vyra/machine_jobs.h"

#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_region_lmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/ttm/ttm_bo.h>
#include <drm/ttm/ttm_resource.h>
#include <vantu/delay.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

using namespace vmod;

namespace {

constexpr u32 tm_pages = 5;
constexpr u8 tm_stale = 0xa5;  // what the local memory held before

struct migration_seen {
    bool bound = false;
    bool region = false;
    u64 clear_requests = ~0ull;   // migration requests of the first placement
    u32 cleared_bytes = 0;        // of the placed pages' sampled bytes, those that read 0
    u64 kernel_requests = ~0ull;  // the same for a kernel object
    u64 evict_requests = ~0ull;   // migration requests of the eviction
    bool evicted = false;
    u32 copied_bytes = 0;  // sampled bytes that came back intact
    std::string board;
};

u64 migration_seqno(vyra_device* dev) { return to_gt(dev)->migrate.context->timeline->seqno; }

// Bytes at the start, middle and end of every page, through the CPU window.
u32 count_local(drm_vyra_gem_object* obj, u8 value)
{
    u32 n = 0;
    for (u32 p = 0; p < tm_pages; p++) {
        const u8* at = static_cast<const u8*>(vyra_gem_object_lmem_io_address(obj, p));
        for (u32 off : {0u, PAGE_SIZE / 2, PAGE_SIZE - 1})
            n += at[off] == value;
    }
    return n;
}

void run_migrations(vyra_device* dev, migration_seen& out)
{
    page* backing = alloc_pages(ALLOC_KERNEL, 4);
    if (!backing)
        return;
    std::memset(page_address(backing), tm_stale, 16 * PAGE_SIZE);
    u32 phys = zuv_page_to_phys(backing);
    gpu_memory_region* lmem = gpu_memory_region_create(dev, phys, 16 * PAGE_SIZE, PAGE_SIZE, phys, INTEL_MEMORY_LOCAL,
                                                       0, &intel_region_lmem_ops);
    out.region = !IS_ERR(lmem);
    if (!out.region) {
        pages_put_order(backing, 4);
        return;
    }
    lmem->id = INTEL_REGION_LMEM;
    dev->mm.regions[INTEL_REGION_LMEM] = lmem;

    with_intel_rpm(&dev->runtime_pm)
    {
        // A client object that asks for cleared pages: the copy engine
        // clears its new local pages.
        drm_vyra_gem_object* obj = vyra_gem_object_create_in_region(lmem, tm_pages * PAGE_SIZE, 0,
                                                                    OBJ_USER | OBJ_CPU_CLEAR);
        if (!IS_ERR(obj)) {
            u64 seqno = migration_seqno(dev);
            if (!vyra_gem_object_lock_and_pin_pages(obj)) {
                out.clear_requests = migration_seqno(dev) - seqno;
                out.cleared_bytes = count_local(obj, 0);
                for (u32 p = 0; p < tm_pages; p++)
                    std::memset(vyra_gem_object_lmem_io_address(obj, p), 0x40 + p, PAGE_SIZE);
                vyra_gem_object_unpin_pages(obj);
            }

            // Eviction: the copy engine copies the local pages out; the
            // map brings them back the same way.
            seqno = migration_seqno(dev);
            if (!ttm_res_mgr_empty(&dev->bdev, lmem->ttm_manager)) {
                out.evict_requests = migration_seqno(dev) - seqno;
                out.evicted = obj->__do_not_access.resource->mem_type == TTM_PL_SYSTEM;
                auto* bytes = static_cast<const u8*>(vyra_gem_object_lock_and_map(obj, MAP_WC));
                if (!IS_ERR(bytes)) {
                    for (u32 p = 0; p < tm_pages; p++)
                        for (u32 off : {0u, PAGE_SIZE / 2, PAGE_SIZE - 1})
                            out.copied_bytes += bytes[p * PAGE_SIZE + off] == 0x40 + p;
                    vyra_gem_object_unpin_map(obj);
                }
            }
            vyra_gem_object_put(obj);
        }

        // A kernel object has nothing the GPU could copy: the CPU places it.
        obj = vyra_gem_object_create_in_region(lmem, tm_pages * PAGE_SIZE, 0, 0);
        if (!IS_ERR(obj)) {
            u64 seqno = migration_seqno(dev);
            if (!vyra_gem_object_lock_and_pin_pages(obj)) {
                out.kernel_requests = migration_seqno(dev) - seqno;
                vyra_gem_object_unpin_pages(obj);
            }
            vyra_gem_object_put(obj);
        }
    }
    // The objects' free work and TTM's delayed destruction.
    msleep(100);
    dev->mm.regions[INTEL_REGION_LMEM] = nullptr;
    gpu_memory_region_put(lmem);
    pages_put_order(backing, 4);
}

}  // namespace

TEST(TtmMigration, TheCopyEngineClearsAndCopiesLocalObjectsAndKernelObjectsTakeTheCpu)
{
    auto r = run_on_machines<migration_seen>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [](size_t, sim::machine& m, migration_seen& out) {
            (void)call_module_entry("-v7 -d2");
            zuv_pci_dev* pdev = pci_dev_lookup(0, 2 << 3);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            out.bound = dev && to_gt(dev)->migrate.context;
            if (out.bound)
                run_migrations(dev, out);
            out.board = m.debug_board().text();
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    const migration_seen& seen = r[0].result;
    ASSERT_TRUE(seen.bound) << "the laptop's GT has a migration context";
    ASSERT_TRUE(seen.region);
    EXPECT_EQ(seen.clear_requests, 1u) << "one clear of 5 pages on the copy engine";
    EXPECT_EQ(seen.cleared_bytes, 3 * tm_pages) << "none of the old contents shows";
    EXPECT_TRUE(seen.evicted);
    EXPECT_EQ(seen.evict_requests, 1u) << "one copy out of local memory";
    EXPECT_EQ(seen.copied_bytes, 3 * tm_pages);
    EXPECT_EQ(seen.kernel_requests, 0u);
    EXPECT_EQ(seen.board.find("WARNING: at"), std::string::npos) << seen.board;
}
