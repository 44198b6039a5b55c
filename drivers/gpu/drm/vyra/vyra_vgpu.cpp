/*
 * Finds out at load whether the driver runs as a guest on a mediated GPU and, if so, keeps its
 * allocator away from global GTT ranges that other guests own. The probe has to come first: it
 * sets vgpu_active and the capability word, and the announcement and both balloon functions return
 * at once while that flag is clear. Reserving reads this guest's two ranges from host registers,
 * turns the space around them into up to four holes and parks each hole in the GTT's allocator as
 * a node kept in dev->vgpu. Releasing later walks those same nodes.
 */
#include "drivers/gpu/drm/vyra/vyra_vgpu.h"

#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// The holes in the order they are reserved; released in the reverse.
enum vgt_hole : u32 { vgt_hole_below_mappable, vgt_hole_above_mappable, vgt_hole_below_unmappable, vgt_hole_top };
// Nodes and ranges are indexed by hole, not by position in this table, so the rollback has to
// translate through it just as the reservation does.
constexpr vgt_hole vgt_reserve_order[vgt_hole_count] = {vgt_hole_below_unmappable, vgt_hole_top,
                                                         vgt_hole_below_mappable, vgt_hole_above_mappable};

int vgt_reserve_range(gpu_address_space* vm, drm_mm_block* node, u64 start, u64 end)
{
    if (end <= start)
        return -EINVAL;
    // Clearing the node drops whatever an earlier use left in it, so the request is described by
    // the three fields set below and nothing else.
    zuv_printk(KERN_INFO "[drm] balloon space: range [ 0x%lx - 0x%lx ] %lu KiB.\n", static_cast<unsigned long>(start),
               static_cast<unsigned long>(end), static_cast<unsigned long>((end - start) / 1024));
    *node = {};
    node->start = start;
    node->size = end - start;
    node->colour = VYRA_COLOR_UNEVICTABLE;
    int err;
    {
        // Nothing is bound yet at set-up: the exact range is free or the
        // configuration overlaps itself.
        mutex_guard lock(&vm->mutex);
        err = drm_mm_reserve_fixed(&vm->mm, node);
    }
    // Counted only on success, so that the subtraction in vgt_release_range matches exactly one
    // addition.
    if (!err)
        vm->reserved += node->size;
    return err;
}

void vgt_release_range(gpu_address_space* vm, drm_mm_block* node)
{
    // A hole that was empty or failed to reserve has no allocated node, which lets callers pass
    // any of the four without checking.
    if (!drm_mm_block_allocated(node))
        return;
    drm_device_debug(&vm->device->drm, DRM_DBG_CAT_DRIVER, "deballoon space: range [0x%llx - 0x%llx] %llu KiB.\n",
                     static_cast<unsigned long long>(node->start),
                     static_cast<unsigned long long>(node->start + node->size),
                     static_cast<unsigned long long>(node->size / 1024));
    vm->reserved -= node->size;
    mutex_guard lock(&vm->mutex);
    drm_mm_release_node(node);
}

}  // namespace

bool vyra_running_as_vgpu(const vyra_device* dev) { return dev->vgpu_active; }

// The three capability queries test the stored word alone and do not look at vgpu_active.
bool intel_vgpu_host_full_ppgtt(const vyra_device* dev) { return dev->vgpu.vgpu_caps & VGT_CAPS_FULL_PPGTT; }
bool intel_vgpu_host_hwsp_emulation(const vyra_device* dev) { return dev->vgpu.vgpu_caps & VGT_CAPS_HWSP_EMULATION; }
bool intel_vgpu_host_huge_gtt(const vyra_device* dev) { return dev->vgpu.vgpu_caps & VGT_CAPS_HUGE_GTT; }

void intel_vgpu_probe_host(vyra_device* dev)
{
    if (GRAPHICS_VER(dev) < 6)
        return;
    auto* page = static_cast<volatile u8*>(pci_bar_map_range(dev->pdev, 0, VGT_PVINFO_PAGE, VGT_PVINFO_SIZE));
    if (!page) {
        zuv_printk(KERN_ERR "[drm] *ERROR* failed to map MMIO bar to check for VGT\n");
        return;
    }
    bool magic = cpu_mmio_read32(page + VGT_MAGIC_LO) == VGT_MAGIC_LO_VALUE &&
                 cpu_mmio_read32(page + VGT_MAGIC_HI) == VGT_MAGIC_HI_VALUE;
    if (!magic)
        goto out;
    // Only the low 16 bits are tested, and only zero is refused; any other value is accepted.
    if (!(cpu_mmio_read32(page + VGT_VERSION_MAJOR) & 0xffff)) {
        zuv_printk(KERN_INFO "[drm] VGT interface version mismatch!\n");
        goto out;
    }
    // The device is changed from here on only. A failed mapping, a wrong magic or a zero version
    // leaves it as it was, and the load goes on without an error.
    dev->vgpu.vgpu_caps = cpu_mmio_read32(page + VGT_CAPS);
    dev->vgpu_active = true;
    mutex_setup(&dev->vgpu.lock, "&dev_priv->vgpu.lock", nullptr);
    zuv_printk(KERN_INFO "[drm] Virtual GPU for Intel GVT-g detected.\n");
out:
    // The mapping serves the probe alone; later accesses to the host's registers go through
    // dev->uncore.
    pci_dev_iounmap(dev->pdev, const_cast<u8*>(page));
}

void intel_vgpu_announce_ready(vyra_device* dev)
{
    if (!dev->vgpu_active)
        return;
    intel_uncore_write(&dev->uncore, VGT_DISPLAY_READY, VGT_DRV_DISPLAY_READY);
}

int intel_vgt_reserve_holes(gpu_address_space* vm, u64 mappable_end)
{
    vyra_device* dev = vm->device;
    if (!dev->vgpu_active)
        return 0;

    u64 mappable_base = intel_uncore_read(&dev->uncore, VGT_AVAIL_MAPPABLE_BASE);
    u64 mappable_size = intel_uncore_read(&dev->uncore, VGT_AVAIL_MAPPABLE_SIZE);
    u64 unmappable_base = intel_uncore_read(&dev->uncore, VGT_AVAIL_UNMAPPABLE_BASE);
    u64 unmappable_size = intel_uncore_read(&dev->uncore, VGT_AVAIL_UNMAPPABLE_SIZE);
    u64 guest_mappable_end = mappable_base + mappable_size;
    u64 unmappable_end = unmappable_base + unmappable_size;

    zuv_printk(KERN_INFO "[drm] VGT ballooning configuration:\n");
    zuv_printk(KERN_INFO "[drm] Mappable graphic memory: base 0x%lx size %ldKiB\n",
               static_cast<unsigned long>(mappable_base), static_cast<long>(mappable_size / 1024));
    zuv_printk(KERN_INFO "[drm] Unmappable graphic memory: base 0x%lx size %ldKiB\n",
               static_cast<unsigned long>(unmappable_base), static_cast<long>(unmappable_size / 1024));

    // Equality passes, as a guest range may touch the aperture's end or the GTT's end. After these
    // checks no hole below has its start above its end.
    if (guest_mappable_end > mappable_end || unmappable_base < mappable_end || unmappable_end > vm->total) {
        zuv_printk(KERN_ERR "[drm] *ERROR* Invalid ballooning configuration!\n");
        return -EINVAL;
    }

    struct hole_range {
        u64 start, end;
    };
    // Example in MiB: mappable base 64 size 64, unmappable base 512 size 512, aperture end 256,
    // total 2048. The holes are 0-64, 128-256, 256-512 and 1024-2048.
    const hole_range ranges[vgt_hole_count] = {
        {0, mappable_base},                    // below this guest's mappable range
        {guest_mappable_end, mappable_end},    // above it, up to the aperture's end
        {mappable_end, unmappable_base},       // from the aperture's end to the unmappable range
        {unmappable_end, vm->total},           // above that, to the end of the GTT
    };
    u32 done = 0;
    for (; done < vgt_hole_count; done++) {
        vgt_hole h = vgt_reserve_order[done];
        // An empty hole is normal, for instance below a mappable range that starts at 0. Passing
        // it on would give -EINVAL and fail the whole set-up.
        if (ranges[h].start >= ranges[h].end)
            continue;
        if (int err = vgt_reserve_range(vm, &dev->vgpu.vgt_hole_nodes[h], ranges[h].start, ranges[h].end)) {
            // The post-decrement starts at the hole before the failed one, so a failure at index 2
            // releases 1 and then 0.
            while (done--)
                vgt_release_range(vm, &dev->vgpu.vgt_hole_nodes[vgt_reserve_order[done]]);
            zuv_printk(KERN_ERR "[drm] *ERROR* VGT balloon fail\n");
            return err;
        }
    }
    zuv_printk(KERN_INFO "[drm] VGT balloon successfully\n");
    return 0;
}

void intel_vgt_release_holes(gpu_address_space* vm)
{
    vyra_device* dev = vm->device;
    if (!dev->vgpu_active)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "VGT deballoon.\n");
    for (drm_mm_block& node : dev->vgpu.vgt_hole_nodes)
        vgt_release_range(vm, &node);
}

}  // namespace vmod
