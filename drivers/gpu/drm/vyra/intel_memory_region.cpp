// Memory regions: creation and references, lookup, the probe of the
// platform's regions, objects' link to their region and object creation in
// a region.
#include "drivers/gpu/drm/vyra/intel_memory_region.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"
#include "drivers/gpu/drm/vyra/vyra_ttm_buddy_manager.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

// Region id = slot = bit of the device info's region mask.
struct region_probe_row {
    u16 type;
    u16 instance;
};
constexpr region_probe_row region_probe_table[VYRA_MAX_REGIONS] = {
    {INTEL_MEMORY_SYSTEM, 0},
    {INTEL_MEMORY_LOCAL, 0},
    {INTEL_MEMORY_STOLEN_SYSTEM, 0},
    {INTEL_MEMORY_STOLEN_LOCAL, 0},
};

// Reached from gpu_memory_region_put when the count drops to zero. The release hook runs before
// kfree because it is handed the record and may still read its fields. A region whose init failed
// does not come through here: gpu_memory_region_create frees it directly, without release.
void gpu_memory_region_destroy(gpu_memory_region* mem)
{
    if (mem->ops->release)
        mem->ops->release(mem);
    kfree(mem);
}

// The region probe makes for a row, null for a row it leaves to others,
// or an error value.
gpu_memory_region* region_probe_one(vyra_device* dev, const region_probe_row& row)
{
    gpu_memory_region* mem;
    switch (row.type) {
    case INTEL_MEMORY_SYSTEM:
        // System memory has two backends: discrete parts go through TTM, integrated ones through
        // shmem. Both return straight away, so neither can end up as the stolen region below.
        if (INTEL_INFO(dev)->is_dgfx)
            return vyra_gem_ttm_system_setup(dev, row.type, row.instance);
        return vyra_gem_shmem_region_setup(dev, row.type, row.instance);
    case INTEL_MEMORY_STOLEN_SYSTEM:
        mem = vyra_gem_stolen_smem_setup(dev, row.type, row.instance);
        break;
    case INTEL_MEMORY_STOLEN_LOCAL:
        mem = vyra_gem_stolen_lmem_setup(dev, row.type, row.instance);
        break;
    default:
        // Local memory comes with the GT.
        return nullptr;
    }
    // Only the two stolen cases get here. The pointer is a second name for the region and takes no
    // reference of its own. If the mask holds both stolen kinds, the later row, stolen local
    // memory, is the one that stays.
    if (!IS_ERR_OR_NULL(mem))
        dev->mm.stolen_region = mem;
    return mem;
}

}  // namespace

gpu_memory_region* gpu_memory_region_create(vyra_device* dev, u32 start, u32 size, u32 min_page_size,
                                            u32 io_start, u16 type, u16 instance,
                                            const gpu_memory_region_ops* ops)
{
    auto* mem = static_cast<gpu_memory_region*>(kzalloc(sizeof(gpu_memory_region), ALLOC_KERNEL));
    if (!mem)
        return ERR_PTR<gpu_memory_region>(-ENOMEM);
    mem->device = dev;
    mem->range.start = start;
    // The end is inclusive, so a region that reaches the top of the 32-bit space still fits: start
    // 0xf0000000 with size 0x10000000 wraps to 0, and minus 1 gives 0xffffffff.
    mem->range.end = start + size - 1;
    mem->range.flags = ioresource_mem;
    mem->io_start = io_start;
    mem->min_page_size = min_page_size;
    mem->total_size = size;
    mem->avail_size = size;
    mem->type = type;
    mem->instance = instance;
    // Only the pointer is kept, so the table of operations must outlive the region.
    mem->ops = ops;
    mutex_setup(&mem->objects.lock, "&mem->objects.lock", nullptr);
    list_init(&mem->objects.list);
    // The hook sees the range, sizes, lock and list ready, but the count is still 0, and name and
    // id are not set by this function. It must not take and drop a reference, because that put
    // would bring the count back to 0 and destroy the region.
    if (ops->init) {
        // Since release is not called on this path, a failing init has to undo its own work before
        // it returns.
        if (int err = ops->init(mem)) {
            kfree(mem);
            return ERR_PTR<gpu_memory_region>(err);
        }
    }
    mem->refcount = 1;
    return mem;
}

void gpu_memory_region_format_name(gpu_memory_region* mem, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(mem->name, sizeof(mem->name), fmt, args);
    va_end(args);
}

gpu_memory_region* gpu_memory_region_get(gpu_memory_region* mem)
{
    // With interrupts off, a handler on this CPU cannot split the update of the plain counter. The
    // caller must already know the region is alive, as nothing here refuses a count of zero.
    irq_lock_guard irq;
    mem->refcount++;
    return mem;
}

void gpu_memory_region_put(gpu_memory_region* mem)
{
    bool last;
    {
        irq_lock_guard irq;
        last = --mem->refcount == 0;
    }
    // The decision is made under the guard, but the teardown runs after it ends, so release and
    // kfree do not run inside the section this function keeps interrupts off for.
    if (last)
        gpu_memory_region_destroy(mem);
}

gpu_memory_region* gpu_memory_region_lookup(vyra_device* dev, u16 type, u16 instance)
{
    // Slots of regions the platform lacks are null and are skipped. The result is borrowed: a
    // caller that keeps it must take its own reference.
    for (gpu_memory_region* mem : dev->mm.regions)
        if (mem && mem->type == type && mem->instance == instance)
            return mem;
    return nullptr;
}

gpu_memory_region* gpu_memory_region_by_type(vyra_device* dev, u16 type)
{
    for (gpu_memory_region* mem : dev->mm.regions)
        if (mem && mem->type == type)
            return mem;
    return nullptr;
}

int gpu_memory_region_reserve(gpu_memory_region* mem, u32 offset, u32 size)
{
    // Needs a region whose ttm_manager has been set; a new record starts with it null.
    return vyra_ttm_buddy_manager_reserve(mem->ttm_manager, offset, size);
}

int gpu_memory_regions_probe(vyra_device* dev)
{
    for (u32 id = 0; id < VYRA_MAX_REGIONS; id++) {
        // Bit number and slot are the same. A mask of 0x5 selects ids 0 and 2, system memory and
        // stolen system memory.
        if (!(INTEL_INFO(dev)->memory_regions & (1u << id)))
            continue;
        const region_probe_row& row = region_probe_table[id];
        gpu_memory_region* mem = region_probe_one(dev, row);
        // Null is not a failure. The slot stays empty, as it does for local memory at this stage.
        if (!mem)
            continue;
        if (IS_ERR(mem)) {
            int err = static_cast<int>(PTR_ERR(mem));
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to setup region(%d) type=%d\n", err, row.type);
            // The failed region was never stored, so this drops just the regions that earlier rows
            // put in their slots.
            gpu_memory_regions_put_all(dev);
            return err;
        }
        mem->id = static_cast<s32>(id);
        // The slot takes over the reference that creation gave, and gpu_memory_regions_put_all
        // gives it back.
        dev->mm.regions[id] = mem;
    }
    return 0;
}

void gpu_memory_regions_put_all(vyra_device* dev)
{
    // The stolen region is one of the slots: it goes with them.
    dev->mm.stolen_region = nullptr;
    // Iterating by reference lets the slot itself be cleared, and that happens before the put, so
    // a lookup during release cannot find the dying region. A second call finds only null slots.
    // Regions still referenced by objects live on until those are detached.
    for (gpu_memory_region*& slot : dev->mm.regions) {
        gpu_memory_region* mem = slot;
        slot = nullptr;
        if (mem)
            gpu_memory_region_put(mem);
    }
}

// ---------------------------------------------------------------------------
// Objects.

void vyra_gem_object_attach_region(drm_vyra_gem_object* obj, gpu_memory_region* mem)
{
    // The reference comes first, so the region and the lock inside it stay valid for as long as
    // the object is linked.
    obj->mm.region = gpu_memory_region_get(mem);
    mutex_guard objects(&mem->objects.lock);
    list_add(&obj->mm.region_link, &mem->objects.list);
}

void vyra_gem_object_detach_region(drm_vyra_gem_object* obj)
{
    gpu_memory_region* mem = obj->mm.region;
    {
        // The lock is part of the region, so it must be released before the put below, which may
        // free the region.
        mutex_guard objects(&mem->objects.lock);
        list_del(&obj->mm.region_link);
    }
    gpu_memory_region_put(mem);
}

drm_vyra_gem_object* vyra_gem_object_create_in_region(gpu_memory_region* mem, u32 size, u32 page_size, u32 flags)
{
    if (!mem)
        return ERR_PTR<drm_vyra_gem_object>(-ENODEV);
    u64 unit = page_size ? page_size : mem->min_page_size;
    // Rounded in 64 bits: a size near 4 GiB must not wrap to a small one.
    u64 rounded = (static_cast<u64>(size) + unit - 1) / unit * unit;
    // With 4 KiB pages, size 0xfffff001 rounds up to 0x100000000 and is refused, while 0xfffff000
    // still passes. A size of 0 stays 0 and is left to init_object.
    if (rounded >> 32)
        return ERR_PTR<drm_vyra_gem_object>(-E2BIG);

    drm_vyra_gem_object* obj = vyra_gem_object_raw_alloc();
    if (!obj)
        return ERR_PTR<drm_vyra_gem_object>(-ENOMEM);
    // The hook gets page_size as the caller gave it, so 0 still tells it that no page size was
    // asked for. Linking the object to the region is not done here either.
    if (int err = mem->ops->init_object(mem, obj, static_cast<u32>(rounded), page_size, flags)) {
        vyra_gem_object_free(obj);
        return ERR_PTR<drm_vyra_gem_object>(err);
    }
    return obj;
}

drm_vyra_gem_object* vyra_gem_object_new_in_lmem(vyra_device* dev, u32 size, u32 flags)
{
    // On a device without local memory the slot is null, which comes back as -ENODEV.
    return vyra_gem_object_create_in_region(dev->mm.regions[INTEL_REGION_LMEM], size, 0, flags);
}

drm_vyra_gem_object* vyra_gem_object_new_in_lmem_with_page_size(vyra_device* dev, u32 size, u32 page_size,
                                                                 u32 flags)
{
    return vyra_gem_object_create_in_region(dev->mm.regions[INTEL_REGION_LMEM], size, page_size, flags);
}

bool vyra_gem_object_in_local_memory(const drm_vyra_gem_object* obj)
{
    const gpu_memory_region* mem = obj->mm.region;
    // An object without a region counts as not local.
    return mem && (mem->type == INTEL_MEMORY_LOCAL || mem->type == INTEL_MEMORY_STOLEN_LOCAL);
}

void* vyra_gem_object_lmem_io_address(drm_vyra_gem_object* obj, u32 n)
{
    const gpu_memory_region* mem = obj->mm.region;
    // The window is indexed by offset within the region, not by DMA address: with a range starting
    // at 0x10000000, a page at 0x10003000 lies 0x3000 into it. The object needs a region whose
    // io_map is mapped.
    u32 offset = vyra_gem_object_dma_address(obj, n) - mem->range.start;
    return static_cast<u8*>(mem->io_map.vaddr) + offset;
}

}  // namespace vmod
