// The TTM side of memory regions: the device's TTM device, a buddy manager
// per TTM-managed region, and the scatter table of a region's resource.
#include "drivers/gpu/drm/vyra/intel_region_ttm.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_ttm_buddy_manager.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <drm/drm_gem.h>
#include <drm/ttm/ttm_device.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// TTM memory types below this one belong to the TTM core.
constexpr int region_ttm_first_driver_type = 3;

// One entry over the resource's pages.
sg_list_table* region_ttm_range_to_sg(const ttm_res* res, u32 region_start)
{
    // The table header and its single entry are two allocations, so the caller's cleanup takes
    // both sg_table_free and kfree.
    auto* table = static_cast<sg_list_table*>(kmalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!table)
        return ERR_PTR<sg_list_table>(-ENOMEM);
    // The caller will only see an error value, so the header has to be freed here or it leaks.
    if (sg_table_alloc(table, 1, ALLOC_KERNEL)) {
        kfree(table);
        return ERR_PTR<sg_list_table>(-ENOMEM);
    }
    sg_entry* e = table->first;
    // Device memory has no page structure to name, hence the null page; the length is the page
    // count turned into bytes.
    sg_set_page(e, nullptr, res->num_pages << PAGE_SHIFT, 0);
    // With 4 KiB pages, a region start of 0x1000000 and a resource start of 2 give 0x1002000.
    e->dma_address = region_start + (res->start << PAGE_SHIFT);
    // The address was filled in by hand without a mapping call, so the mapped count must be set by
    // hand too.
    table->mapped_count = 1;
    return table;
}

}  // namespace

int intel_region_ttm_device_setup(vyra_device* dev)
{
    drm_dev* drm = &dev->drm;
    // Without an anonymous inode TTM is given a null mapping.
    zuv_page_mapping* mapping = drm->anon_inode ? drm->anon_inode->mapping : nullptr;
    return ttm_dev_setup(&dev->bdev, vyra_ttm_driver(), drm->dev, mapping, drm->vma_offset_manager, false, false);
}

void intel_region_ttm_device_release(vyra_device* dev) { ttm_dev_teardown(&dev->bdev); }

int intel_region_ttm_type(const gpu_memory_region* mem)
{
    if (mem->type == INTEL_MEMORY_SYSTEM)
        return TTM_PL_SYSTEM;
    // Instance 0 becomes type 3, instance 1 type 4.
    return mem->instance + region_ttm_first_driver_type;
}

int intel_region_ttm_setup(gpu_memory_region* mem)
{
    ttm_dev* bdev = &mem->device->bdev;
    u32 type = static_cast<u32>(intel_region_ttm_type(mem));
    // On failure mem->ttm_manager is left as it was.
    if (int ret = vyra_ttm_buddy_manager_init(bdev, type, false, mem->total_size, mem->min_page_size, PAGE_SIZE))
        return ret;
    // The manager is looked up under the type just registered; intel_region_ttm_resource_release
    // later calls through this pointer.
    mem->ttm_manager = ttm_manager_of(bdev, type);
    return 0;
}

void intel_region_ttm_teardown(gpu_memory_region* mem)
{
    // The type is computed again from the region, so instance and type must not change between
    // setup and teardown.
    WARN_ON(vyra_ttm_buddy_manager_fini(&mem->device->bdev, static_cast<u32>(intel_region_ttm_type(mem))));
    mem->ttm_manager = nullptr;
}

sg_list_table* intel_region_ttm_resource_to_sg(gpu_memory_region* mem, ttm_res* res)
{
    // A range-managed resource is one contiguous run; otherwise it may consist of several buddy
    // blocks.
    if (mem->uses_range_manager)
        return region_ttm_range_to_sg(res, mem->range.start);
    return vyra_sg_table_from_buddy_blocks(res, mem->range.start);
}

void intel_region_ttm_resource_release(gpu_memory_region* mem, ttm_res* res)
{
    // Must run before intel_region_ttm_teardown, which clears the manager pointer used here.
    mem->ttm_manager->func->free_res(mem->ttm_manager, res);
}

}  // namespace vmod
