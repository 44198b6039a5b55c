// What the GPU-memory tests share: a small PC with a Kaby Lake GPU, a
// driver device record with its GEM state set up as GEM set-up leaves it,
// and fake backing stores: one of real pages (so that mappings and reads
// see memory), one of made-up frames in runs of uneven length (for lookups
// over large objects without the memory).
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"

#include "support/sim_test.h"

#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/memory.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <drm/drm_vma_manager.h>
#include <runtime/printk_file.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/rcupdate.h>
#include <vantu/runtime.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gem_test {

using vmod::u32;
using vmod::u64;

// What a fake store saw, per object (kept in the object's backing word).
struct store_log {
    int gets = 0;
    int puts = 0;
    int releases = 0;
    int get_result = 0;  // a get_pages that fails returns this
    u32 entry_pages = 1;  // real pages: the pages per entry (contiguous runs)
    // Single pages given back go here and are taken again first; null:
    // straight back to the runtime.
    std::vector<vmod::page*>* pool = nullptr;
    std::vector<std::string>* release_order = nullptr;
    std::string name;
};

inline store_log* log_of(vmod::drm_vyra_gem_object* obj) { return reinterpret_cast<store_log*>(obj->backing_word); }

// Real pages, allocated one run of entry_pages at a time; each entry's
// DMA address is its physical address.
inline int real_get_pages(vmod::drm_vyra_gem_object* obj)
{
    store_log* log = log_of(obj);
    log->gets++;
    if (log->get_result)
        return log->get_result;
    u32 pages = obj->base.size >> vmod::PAGE_SHIFT;
    u32 per = log->entry_pages;
    u32 order = 0;
    while ((1u << order) < per)
        order++;
    auto* table = static_cast<vmod::sg_list_table*>(vmod::kzalloc(sizeof(vmod::sg_list_table), vmod::ALLOC_KERNEL));
    if (!table || vmod::sg_table_alloc(table, (pages + per - 1) / per, vmod::ALLOC_KERNEL))
        return -ENOMEM;
    u32 sizes = 0;
    u32 left = pages;
    for (vmod::sg_entry* e = table->first; e; e = vmod::sg_next_entry(e)) {
        u32 n = left < per ? left : per;
        vmod::page* pg;
        if (log->pool && !order && !log->pool->empty()) {
            pg = log->pool->back();
            log->pool->pop_back();
        } else {
            pg = vmod::alloc_pages(vmod::ALLOC_KERNEL, order);
        }
        if (!pg)
            return -ENOMEM;
        vmod::sg_set_page(e, pg, n << vmod::PAGE_SHIFT, 0);
        e->dma_address = vmod::zuv_page_to_phys(pg);
        sizes |= n << vmod::PAGE_SHIFT;
        left -= n;
    }
    table->mapped_count = table->entry_count;
    vmod::sg_list_table* t = table;
    vmod::vyra_gem_object_set_pages(obj, t, sizes);
    return 0;
}

inline void real_put_pages(vmod::drm_vyra_gem_object* obj, vmod::sg_list_table* table)
{
    store_log* log = log_of(obj);
    log->puts++;
    u32 order = 0;
    while ((1u << order) < log->entry_pages)
        order++;
    for (vmod::sg_entry* e = table->first; e; e = vmod::sg_next_entry(e)) {
        if (log->pool && !order)
            log->pool->push_back(vmod::sg_entry_page(e));
        else
            vmod::pages_put_order(vmod::sg_entry_page(e), order);
    }
    vmod::sg_table_free(table);
    vmod::kfree(table);
}

// Made-up frames from frame 0x10000 on, in runs of 1, 2, ... 7 pages;
// nothing is allocated but the table.
inline constexpr u32 fake_first_frame = 0x10000;
inline u32 fake_run_pages(u32 entry) { return entry % 7 + 1; }

// The frame that page n of such an object lies in.
inline u32 fake_frame_of(u32 n)
{
    u32 frame = fake_first_frame;
    for (u32 entry = 0;; entry++) {
        if (n < fake_run_pages(entry))
            return frame + n;
        n -= fake_run_pages(entry);
        frame += fake_run_pages(entry) + 1;
    }
}

inline int frames_get_pages(vmod::drm_vyra_gem_object* obj)
{
    store_log* log = log_of(obj);
    log->gets++;
    u32 pages = obj->base.size >> vmod::PAGE_SHIFT;
    u32 entries = 0;
    for (u32 covered = 0; covered < pages; entries++)
        covered += fake_run_pages(entries);
    auto* table = static_cast<vmod::sg_list_table*>(vmod::kzalloc(sizeof(vmod::sg_list_table), vmod::ALLOC_KERNEL));
    if (!table || vmod::sg_table_alloc(table, entries, vmod::ALLOC_KERNEL))
        return -ENOMEM;
    u32 frame = fake_first_frame;
    u32 left = pages;
    u32 i = 0;
    u32 sizes = 0;
    for (vmod::sg_entry* e = table->first; e; e = vmod::sg_next_entry(e), i++) {
        u32 n = fake_run_pages(i) < left ? fake_run_pages(i) : left;
        vmod::sg_set_page(e, vmod::zuv_pfn_to_page(frame), n << vmod::PAGE_SHIFT, 0);
        e->dma_address = frame << vmod::PAGE_SHIFT;
        sizes |= n << vmod::PAGE_SHIFT;
        frame += n + 1;  // a hole between runs: no two runs merge
        left -= n;
    }
    table->mapped_count = entries;
    vmod::vyra_gem_object_set_pages(obj, table, sizes);
    return 0;
}

inline void frames_put_pages(vmod::drm_vyra_gem_object* obj, vmod::sg_list_table* table)
{
    log_of(obj)->puts++;
    vmod::sg_table_free(table);
    vmod::kfree(table);
}

inline void store_release(vmod::drm_vyra_gem_object* obj)
{
    if (obj->mm.region)
        vmod::vyra_gem_object_detach_region(obj);
    store_log* log = log_of(obj);
    log->releases++;
    if (log->release_order)
        log->release_order->push_back(log->name);
}

inline const vmod::vyra_gem_backing_ops real_store = {
    .flags = vmod::OPS_SHRINKABLE,
    .get_pages = real_get_pages,
    .put_pages = real_put_pages,
    .release = store_release,
    .name = "test_real_pages",
};

inline const vmod::vyra_gem_backing_ops frames_store = {
    .get_pages = frames_get_pages,
    .put_pages = frames_put_pages,
    .release = store_release,
    .name = "test_frames",
};

// GEM state as GEM set-up leaves it, on a device record made elsewhere:
// the driver's queue, the object, VMA and activity-node caches, the
// shrinker's lists and the free list.
inline bool gem_state_setup(vmod::vyra_device* dev)
{
    dev->wq = vmod::workqueue_create("vyra", vmod::WQ_ORDERED, 1);
    if (!dev->wq || vmod::vyra_gem_object_module_init() || vmod::vyra_active_module_init() ||
        vmod::vyra_vma_module_init())
        return false;
    // The object lists and the GEM context list, as the load's early
    // GEM set-up leaves them.
    vmod::vyra_gem_init_early(dev);
    // The GT's early set-up comes before GEM's in the load: its closed
    // bindings, its reset state (wedged until a resume).
    vmod::intel_gt_setup_early(vmod::to_gt(dev), dev);
    return true;
}

// The GT as its first resume leaves it: no longer wedged.
inline void gt_running(vmod::vyra_device* dev)
{
    *vmod::intel_gt_reset_flags(vmod::to_gt(dev)) &= ~(1ul << vmod::GT_WEDGED);
}

// Every freed object back in the cache.
inline void gem_state_drain(vmod::vyra_device* dev)
{
    vmod::workqueue_wait_idle(dev->wq);
    vmod::vyra_gem_flush_free_objects(dev);
    vmod::rcu_wait_for_callbacks();
}

inline void gem_state_teardown(vmod::vyra_device* dev)
{
    gem_state_drain(dev);
    vmod::workqueue_destroy(dev->wq);
}

// A driver device on the PC's GPU, with what GEM set-up gives it.
struct gem_device {
    std::unique_ptr<vmod::vyra_device> dev;
    vmod::drm_mmap_offset_manager offsets{};
    // The stores' logs live as long as the device: objects are torn down
    // after the test's own scopes end.
    std::deque<store_log> logs;

    store_log& new_log()
    {
        logs.emplace_back();
        return logs.back();
    }

    bool setup(const vmod::device_info_record& info)
    {
        dev = std::make_unique<vmod::vyra_device>();
        dev->pdev = vmod::pci_dev_lookup(0, vmod::pci_devfn(2, 0));
        if (!dev->pdev)
            return false;
        dev->drm.dev = &dev->pdev->dev;
        dev->__info = info;
        dev->__runtime.platform_mask[vmod::intel_platform_mask_word(info.platform)] =
            vmod::intel_platform_mask_bit(info.platform);
        vmod::intel_rpm_setup_early(&dev->runtime_pm);
        vmod::drm_mmap_offset_manager_setup(&offsets, vmod::drm_mmap_offset_first_page,
                                            vmod::drm_mmap_offset_page_count);
        dev->drm.vma_offset_manager = &offsets;
        return gem_state_setup(dev.get());
    }

    // Every freed object back in the cache.
    void drain() { gem_state_drain(dev.get()); }

    void teardown()
    {
        gem_state_teardown(dev.get());
        vmod::drm_mmap_offset_manager_teardown(&offsets);
    }

    // An object of the store, its log kept by the caller.
    vmod::drm_vyra_gem_object* object(u32 size, const vmod::vyra_gem_backing_ops* ops, store_log* log,
                                      u32 mem_flags = vmod::MEM_STRUCT_PAGES, u32 flags = 0)
    {
        vmod::drm_vyra_gem_object* obj = vmod::vyra_gem_object_raw_alloc();
        if (!obj)
            return nullptr;
        vmod::drm_gem_object_init_private(&dev->drm, &obj->base, size);
        vmod::vyra_gem_object_setup(obj, ops, flags);
        obj->mem_flags = mem_flags;
        obj->backing_word = reinterpret_cast<vmod::uptr>(log);
        vmod::vyra_gem_object_apply_cache_coherency(obj, vmod::VYRA_CACHE_LLC);
        return obj;
    }

    // An object of real pages that holds them, unpinned: on the shrink list,
    // or with purgeable on the purge list, as madvise DONTNEED leaves it.
    // Null when the pages could not be had.
    vmod::drm_vyra_gem_object* object_with_pages(u32 size, bool purgeable)
    {
        vmod::drm_vyra_gem_object* obj = object(size, &real_store, &new_log());
        if (!obj || vmod::vyra_gem_object_lock_and_pin_pages(obj))
            return nullptr;
        vmod::vyra_gem_object_unpin_pages(obj);
        if (purgeable) {
            vmod::vyra_gem_object_make_unshrinkable(obj);
            obj->mm.madvise = vmod::VYRA_MADV_DONTNEED;
            vmod::vyra_gem_object_make_purgeable(obj);
        }
        return obj;
    }
};

class GemTest : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g;
        g.device = 0x5916;  // Kaby Lake GT2
        sim::machine_config cfg;
        cfg.ram_mb = 128;
        cfg.screen.width = 320;
        cfg.screen.height = 200;
        cfg.pci = {sim::make_host_bridge(0x5904), std::make_shared<sim::gpu::intel_gpu>(g)};
        return cfg;
    }

    // Runs body with the runtime started and a device of the given
    // platform record; everything freed is drained afterwards.
    void run_gem(std::function<void(gem_device&)> body, const vmod::device_info_record& info = vmod::kabylake_gt2_info)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_runtime_init(nullptr), 0);
            gem_device g;
            ASSERT_TRUE(g.setup(info));
            body(g);
            g.teardown();
        });
    }
};

// Every page record of the machine's RAM backed now: the runtime backs its
// record array with host pages when a frame is first looked up, so without
// this a failure a test injects into the host's page allocation could hit
// that instead of the allocation it means, and pages taken one after the
// other could have a record page between them.
inline void back_page_records(sim::machine& m)
{
    u32 frames = static_cast<u32>(m.mem().ram_bytes() >> vmod::PAGE_SHIFT);
    for (u32 pfn = 0; pfn < frames; pfn += 16)
        (void)vmod::zuv_pfn_to_page(pfn);
}

// Driver debug lines reach the board.
inline void show_driver_debug()
{
    vmod::zuv515_debug = vmod::DRM_DBG_CAT_DRIVER;
    vmod::zuv_log_set_level(7);
}

}  // namespace gem_test
