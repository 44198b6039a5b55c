// The local-memory region: its set-up from the hardware or by emulation,
// its CPU window and its TTM buddy manager.
#include "drivers/gpu/drm/vyra/gt/intel_region_lmem.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_ttm.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_region_ttm.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Builds the local-memory region object and gives it a CPU mapping. Either set-up works out a
// start, a size and the BAR address and passes them to gpu_memory_region_create with one shared
// ops table, whose init and release do the mapping work. Init tells the two kinds apart by the
// fake_lmem_start parameter: an emulated region first has the global GTT's aperture pointed at its
// memory, a hardware one is mapped directly. Release undoes the steps in reverse, using
// fake_aperture and io_map to see what is there.
constexpr const char* lmem_label = "drivers/gpu/drm/vyra/gt/intel_region_lmem";
constexpr int lmem_step_warn_line = 161;
// The CPU window of local memory (on the emulated path: the aperture).
constexpr u32 lmem_window_bar = 2;
constexpr u32 lmem_min_page_size = 4096;
// DG1 before C0 must not use the first megabyte.
constexpr u32 lmem_legacy_low_size = 1u << 20;  // 1 MiB
constexpr u32 lmem_io_prot_wc = 11;
constexpr u32 lmem_range_flags = 0x200;
// The emulated window's global-GTT node: eviction never takes it.
constexpr u32 lmem_unevictable_colour = ~0u;

// The parameter is both switch and address: zero means real local memory, any other value is the
// start intel_gt_fake_lmem_setup gives the region.
bool lmem_is_emulated(const gpu_memory_region* mem) { return mem->device->params.fake_lmem_start != 0; }

// Points every page of the aperture at the matching page of the region.
void lmem_remap_aperture(gpu_memory_region* mem)
{
    gpu_address_space* vm = &mem->device->ggtt.vm;
    {
        // Held for the reservation only; the block closes before the page loop below.
        mutex_guard space(&vm->mutex);
        mem->fake_aperture = {};
        mem->fake_aperture.start = 0;
        mem->fake_aperture.size = mem->total_size;
        mem->fake_aperture.colour = lmem_unevictable_colour;
        if (drm_mm_reserve_fixed(&vm->mm, &mem->fake_aperture))
            return;
    }
    // The host's DMA addresses are the physical ones.
    mem->remapped_start = mem->range.start;
    // The GGTT offset equals the offset into the region: with a start of 0x80000000, aperture page
    // 0x1000 ends up pointing at 0x80001000.
    for (u32 offset = 0; offset < mem->total_size; offset += PAGE_SIZE)
        vm->insert_page(vm, mem->remapped_start + offset, offset, 0, 0);
    mem->range.start = mem->remapped_start;
    // The end is inclusive, hence the - 1: start 0x80000000 and size 0x10000000 give 0x8fffffff.
    mem->range.end = mem->remapped_start + mem->total_size - 1;
    mem->range.flags = lmem_range_flags;
}

// Called from every unwinding path, so it must accept a region that never reserved a node.
void lmem_release_aperture(gpu_memory_region* mem)
{
    if (!drm_mm_block_allocated(&mem->fake_aperture))
        return;
    gpu_address_space* vm = &mem->device->ggtt.vm;
    mutex_guard space(&vm->mutex);
    drm_mm_release_node(&mem->fake_aperture);
}

int lmem_region_init(gpu_memory_region* mem)
{
    if (lmem_is_emulated(mem))
        lmem_remap_aperture(mem);
    // An emulated region's io_start is the aperture BAR, so CPU accesses go through the GGTT
    // entries written above; the remap has to come first.
    void* map = ioremap_write_combine(mem->io_start, mem->total_size);
    if (!map) {
        lmem_release_aperture(mem);
        return -EIO;
    }
    mem->io_map = {mem->io_start, mem->total_size, lmem_io_prot_wc, map};
    if (int err = intel_region_ttm_setup(mem)) {
        iounmap_area(map);
        // Null marks the window as unmapped; lmem_region_release tests it before unmapping, so the
        // area is not unmapped twice.
        mem->io_map.vaddr = nullptr;
        lmem_release_aperture(mem);
        return err;
    }
    return 0;
}

void lmem_region_release(gpu_memory_region* mem)
{
    // Reverse order of init: the TTM manager goes before the mapping and the aperture node.
    intel_region_ttm_teardown(mem);
    if (mem->io_map.vaddr)
        iounmap_area(mem->io_map.vaddr);
    mem->io_map.vaddr = nullptr;
    lmem_release_aperture(mem);
}

// Length of the window BAR; one without an end counts as none.
u32 lmem_window_len(const zuv_pci_dev* pdev)
{
    return static_cast<u32>(pci_resource_len(pdev, lmem_window_bar));
}

int lmem_reserve_legacy_low(vyra_device* dev, gpu_memory_region* mem)
{
    // An unknown stepping only warns; the reservation still goes ahead.
    if (dev->__runtime.step.gt_step == STEP_NONE)
        vyra_dev_warn(dev, lmem_label, lmem_step_warn_line, "%s\n",
                      "drm_WARN_ON(((&(uncore->vyra)->__runtime)->step.gt_step) == STEP_NONE)");
    // The printed end is exclusive: the range covers offsets 0 to 0xfffff.
    drm_debug_print(DRM_DBG_CAT_DRIVER, "LMEM: reserved legacy low-memory [0x%llx-0x%llx]\n", 0ull,
                    static_cast<unsigned long long>(lmem_legacy_low_size));
    return gpu_memory_region_reserve(mem, 0, lmem_legacy_low_size);
}

}  // namespace

const gpu_memory_region_ops intel_region_lmem_ops = {0, lmem_region_init, lmem_region_release, vyra_ttm_object_init};

gpu_memory_region* intel_gt_lmem_region_setup(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    if (!INTEL_INFO(dev)->is_dgfx)
        return ERR_PTR<gpu_memory_region>(-ENODEV);
    // The register's value serves directly as the size, because the region is created with start
    // 0.
    u64 size = intel_uncore_read64(gt->uncore, GEN12_GSMBASE);
    u32 window = lmem_window_len(dev->pdev);
    // Init maps the whole region through the BAR, so it must fit. The test also keeps the
    // narrowing of size below lossless: 4 GiB exceeds any 32-bit window length.
    if (size > window)
        return ERR_PTR<gpu_memory_region>(-ENODEV);
    u32 io_start = pci_resource_start(dev->pdev, lmem_window_bar);
    gpu_memory_region* mem = gpu_memory_region_create(dev, 0, static_cast<u32>(size), lmem_min_page_size, io_start,
                                                      INTEL_MEMORY_LOCAL, 0, &intel_region_lmem_ops);
    if (IS_ERR(mem))
        return mem;
    if (IS_PLATFORM(dev, INTEL_DG1) && dev->__runtime.step.gt_step < STEP_C0) {
        if (int err = lmem_reserve_legacy_low(dev, mem)) {
            drm_error_print("LMEM: reserving low memory region failed\n");
            // Drops the reference gained from the create; the caller gets only the error value.
            gpu_memory_region_put(mem);
            return ERR_PTR<gpu_memory_region>(err);
        }
    }
    drm_debug_print(DRM_DBG_CAT_DRIVER, "Local memory: %pR\n", &mem->range);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "Local memory IO start: %pa\n", &mem->io_start);
    dev_print_info(&dev->pdev->dev, "[drm] Local memory available: %pa\n", &mem->total_size);
    return mem;
}

gpu_memory_region* intel_gt_fake_lmem_setup(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    u32 start = dev->params.fake_lmem_start;
    // Both are needed: a device description that lists local memory and a non-zero start address.
    if (!(INTEL_INFO(dev)->memory_regions & (1u << INTEL_REGION_LMEM)) || !start)
        return ERR_PTR<gpu_memory_region>(-ENODEV);
    u32 io_start = pci_resource_start(dev->pdev, lmem_window_bar);
    // The region is as long as the whole window, so the remap in init covers the full aperture.
    gpu_memory_region* mem = gpu_memory_region_create(dev, start, lmem_window_len(dev->pdev), lmem_min_page_size,
                                                      io_start, INTEL_MEMORY_LOCAL, 0, &intel_region_lmem_ops);
    if (IS_ERR(mem))
        return mem;
    dev_print_info(&dev->pdev->dev, "[drm] Intel graphics fake LMEM: %pR\n", &mem->range);
    dev_print_info(&dev->pdev->dev, "[drm] Intel graphics fake LMEM IO start: %llx\n",
                   static_cast<unsigned long long>(mem->io_start));
    dev_print_info(&dev->pdev->dev, "[drm] Intel graphics fake LMEM size: %llx\n",
                   static_cast<unsigned long long>(mem->total_size));
    return mem;
}

}  // namespace vmod
