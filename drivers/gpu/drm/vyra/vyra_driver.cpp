// The driver's load and teardown: the device record from a matched PCI
// device to a registered driver (45 steps, unwound exactly on failure),
// removal, shutdown and the final release.
#include "drivers/gpu/drm/vyra/vyra_driver.h"

#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_user.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/intel_region_ttm.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/intel_wopcm.h"
#include "drivers/gpu/drm/vyra/vlv_suspend.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_memcpy.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vgpu.h"

#include <drm/drm_aperture.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_drv.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/cpu.h>
#include <vantu/dma-mapping.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// The load's raw wakeref and wakelock, with interrupts off.
void load_wakeref_add(vyra_device* dev)
{
    // Turning interrupts off keeps the read, add and write of the counter from being split by a
    // handler on this CPU. Only the count moves here and no runtime-PM call is made: the raised
    // count stands for a held device while load, removal, shutdown and the final release do their
    // work.
    u32 flags = cpu_irq_save();
    dev->runtime_pm.wakeref_count += rpm_wakelock_and_raw;
    cpu_flags_restore(flags);
}

// Takes back exactly what load_wakeref_add put in, so each path that adds has to reach one
// subtraction. The load does so right after registration on success and at out_runtime_pm on
// failure; failures before step 14 jump past it because nothing was added yet.
void load_wakeref_sub(vyra_device* dev)
{
    u32 flags = cpu_irq_save();
    dev->runtime_pm.wakeref_count -= rpm_wakelock_and_raw;
    cpu_flags_restore(flags);
}

// A failure injected at a step of the load (the device copy of
// `inject_probe_failure`, numbered as the load's steps).
bool load_fault_injected(const vyra_device* dev, u32 step)
{
    // The steps tested start at 5, so a parameter of 0 matches none of them and injects nothing.
    if (dev->params.inject_probe_failure != step)
        return false;
    zuv_printk(KERN_INFO "[drm] Injecting failure at load step %u\n", step);
    return true;
}

// A step's result, or the injected failure in its place.
#define VYRA_LOAD_STEP(dev, step, call) (load_fault_injected((dev), (step)) ? -ENODEV : (call))

// Gives the drain one name for the failure paths and the final release, where it sits between
// intel_ggtt_teardown and intel_ggtt_late_teardown. Objects whose freeing was put off are dealt
// with before the late teardown runs.
void drain_freed_objects(vyra_device* dev) { vyra_gem_drain_freed_objects(dev); }

// HASWELL parts whose device id has this upper byte are pre-production.
constexpr u32 hsw_preproduction_id_high = 0x0c;

// Tells early steppings by PCI revision, except for Haswell, which is told by device id. The
// answer only sets a flag and logs an error; the load carries on.
bool is_preproduction(vyra_device* dev)
{
    u8 rev = dev->pdev->revision;
    // The shift binds tighter than the mask, so this picks bits 8 to 15 of the id: 0x0c16 gives
    // 0x0c and matches, 0x0416 gives 0x04 and does not.
    return (IS_PLATFORM(dev, INTEL_HASWELL) && (dev->__runtime.device_id >> 8 & 0xff) == hsw_preproduction_id_high) ||
           (IS_PLATFORM(dev, INTEL_SKYLAKE) && rev <= 5) || (IS_PLATFORM(dev, INTEL_BROXTON) && rev <= 9) ||
           (IS_PLATFORM(dev, INTEL_KABYLAKE) && rev == 0) || (IS_PLATFORM(dev, INTEL_GEMINILAKE) && rev <= 2) ||
           (IS_PLATFORM(dev, INTEL_ICELAKE) && rev <= 6);
}

// On these two platforms the enable bit sits in DEVEN, apart from the base address. Set-up and
// release both ask this helper, so that the bit is cleared in the register where it was set.
bool mchbar_uses_deven(vyra_device* dev) { return IS_PLATFORM(dev, INTEL_VYRAG) || IS_PLATFORM(dev, INTEL_VYRAGM); }
// Gives the config offset of the base address, whose low dword also carries the enable bit on
// platforms that do not use DEVEN. From generation 4 on the base is 64 bits wide and its upper
// half lies at this offset plus 4.
u32 mchbar_cfg_reg(vyra_device* dev) { return GRAPHICS_VER(dev) >= 4 ? MCHBAR_I965 : MCHBAR_GEN3; }

// Enables the memory controller's register window unless the firmware did;
// the host bus never hands a window out here, so the result is a debug line.
void mchbar_setup(vyra_device* dev)
{
    if (IS_VLV_OR_CHV(dev))
        return;
    // Stays false on each early return below, which tells vyra_mchbar_release to leave the enable
    // bit alone when the firmware had set it.
    dev->mchbar_enabled_here = false;
    zuv_pci_dev* bridge = dev->host_bridge;
    u32 reg = mchbar_cfg_reg(dev);
    u32 value = 0;
    bool enabled;
    // The value is preset to 0 and the read's result is dropped, so a failed read that leaves it
    // untouched counts as not enabled.
    if (mchbar_uses_deven(dev)) {
        (void)pci_cfg_read_u32(bridge, DEVEN, &value);
        enabled = value & DEVEN_MCHBAR_EN;
    } else {
        (void)pci_cfg_read_u32(bridge, reg, &value);
        enabled = value & MCHBAR_ENABLE;
    }
    if (enabled)
        return;

    u32 lo = 0, hi = 0;
    if (GRAPHICS_VER(dev) >= 4)
        (void)pci_cfg_read_u32(bridge, reg + 4, &hi);
    (void)pci_cfg_read_u32(bridge, reg, &lo);
    // The resource lives in the device record rather than on the stack, because the bus keeps it
    // linked until vyra_mchbar_release detaches it.
    io_resource& res = dev->mch_res;
    res = {};
    res.name = "vyra MCHBAR";
    res.flags = ioresource_mem;
    if (int err = pci_bus_resource_alloc(bridge->bus, &res, MCHBAR_SIZE, MCHBAR_SIZE, MCHBAR_MIN_ADDRESS, 0)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "failed bus alloc: %d\n", err);
        // A start of 0 marks that no range is held; vyra_mchbar_release tests it before detaching.
        res.start = 0;
        return;
    }
    // The base is written in full before the enable bit is set further down, so the bridge does
    // not begin to decode at a half-written address.
    if (GRAPHICS_VER(dev) >= 4)
        (void)pci_cfg_write_u32(bridge, reg + 4, 0);
    (void)pci_cfg_write_u32(bridge, reg, res.start);
    dev->mchbar_enabled_here = true;
    // Reading the register again before setting the bit keeps its other bits. Without DEVEN it is
    // the same register that just received the base, and the fresh read keeps that base in place.
    if (mchbar_uses_deven(dev)) {
        (void)pci_cfg_read_u32(bridge, DEVEN, &value);
        (void)pci_cfg_write_u32(bridge, DEVEN, value | DEVEN_MCHBAR_EN);
    } else {
        (void)pci_cfg_read_u32(bridge, reg, &value);
        (void)pci_cfg_write_u32(bridge, reg, value | MCHBAR_ENABLE);
    }
}

// Sets the streaming mask and then the coherent one, and returns the first error without trying
// the second. It has to run before bus mastering is turned on, so that the device does no DMA
// under default limits.
int dma_masks_setup(vyra_device* dev)
{
    u32 bits = INTEL_INFO(dev)->dma_mask_size;
    // A shift by 64 is undefined in C++, so full width gets its own case. With 39 bits the mask is
    // 0x7fffffffff.
    u64 mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    u32 coherent_bits = bits;
    // Coherent memory gets a limit of its own here: 30 bits gives 0x3fffffff, the first 1 GiB, and
    // 32 bits gives 0xffffffff, the first 4 GiB. The streaming mask keeps the width from the
    // device information.
    if (GRAPHICS_VER(dev) == 2)
        coherent_bits = 30;
    else if (IS_PLATFORM(dev, INTEL_I965G) || IS_PLATFORM(dev, INTEL_I965GM))
        coherent_bits = 32;
    u64 coherent = coherent_bits >= 64 ? ~0ull : (1ull << coherent_bits) - 1;
    int err = dma_mask_store(&dev->pdev->dev, mask);
    if (!err)
        err = dma_coherent_mask_store(&dev->pdev->dev, coherent);
    if (err)
        zuv_printk(KERN_ERR "[drm] *ERROR* Can't set DMA mask/consistent mask (%d)\n", err);
    return err;
}

// Passes at once on bare hardware. Under a hypervisor, each feature this device's information asks
// for must be offered by the host, or the load ends with -ENXIO.
int vgpu_compatibility_check(vyra_device* dev)
{
    if (!vyra_running_as_vgpu(dev))
        return 0;
    if (INTEL_INFO(dev)->ppgtt_type && !intel_vgpu_host_full_ppgtt(dev)) {
        vyra_dev_log(dev, KERN_ERR, "incompatible vGPU found, support for isolated ppGTT required\n");
        return -ENXIO;
    }
    if (INTEL_INFO(dev)->has_logical_ring_contexts && !intel_vgpu_host_hwsp_emulation(dev)) {
        vyra_dev_log(dev, KERN_ERR, "old vGPU host found, support for HWSP emulation required\n");
        return -ENXIO;
    }
    return 0;
}

// Comes after vyra_mchbar_release and intel_uncore_mmio_teardown in the unwinding, since the
// former still writes the bridge's config space.
void host_bridge_put(vyra_device* dev)
{
    pci_dev_ref_noop(dev->host_bridge);
    dev->host_bridge = nullptr;
}

// Copes with a half-made pair, which is what step 7 leaves when only the second queue fails.
// Clearing both pointers means a second call finds nothing to destroy.
void destroy_workqueues(vyra_device* dev)
{
    if (dev->dp_work_queue)
        workqueue_destroy(dev->dp_work_queue);
    if (dev->wq)
        workqueue_destroy(dev->wq);
    dev->dp_work_queue = nullptr;
    dev->wq = nullptr;
}

// Ordered, unbound, and ordered by the caller's own choice (the flag's
// upper bit, which this runtime keeps but does not read).
constexpr u32 wq_ordered_explicit = WQ_ORDERED << 2;
constexpr u32 driver_wq_flags = WQ_ORDERED | wq_ordered_explicit | WQ_UNBOUND;

// The OpRegion, once mapped, goes with every failure and the final release.
void opregion_release(vyra_device* dev)
{
    // The header pointer doubles as the mark of a mapped OpRegion, so failures before step 34 pass
    // through here without effect.
    if (dev->opregion.header)
        intel_opregion_teardown(dev);
}

// Makes the loaded device visible. GEM registration and the vGPU notice come before
// drm_dev_publish, because user space can open the device from that point on; sysfs, the GT and
// the display follow it. Runtime PM is enabled near the end, once those users are in place.
void registration(vyra_device* dev)
{
    vyra_gem_driver_register(dev);
    intel_vgpu_announce_ready(dev);
    if (drm_dev_publish(&dev->drm, 0)) {
        zuv_printk(KERN_ERR "[drm] *ERROR* Failed to register driver for userspace access!\n");
        return;
    }
    vyra_sysfs_setup(dev);
    intel_engines_publish_sysfs(dev);
    vyra_perf_publish_metrics_dir(dev);
    intel_gt_register(to_gt(dev));
    intel_display_register(dev);
    if (HAS_DISPLAY(dev))
        intel_power_domains_enable(dev);
    intel_rpm_enable(&dev->runtime_pm);
    if (vyra_switcheroo_attach(dev))
        zuv_printk(KERN_ERR "[drm] *ERROR* Failed to register vga switcheroo!\n");
}

// Walks registration backwards: runtime PM and the power domains are pinned first so that the
// device stays powered while the interfaces go, and GEM, registered first, goes last.
void unregistration(vyra_device* dev)
{
    vyra_switcheroo_detach(dev);
    intel_rpm_disable(&dev->runtime_pm);
    if (HAS_DISPLAY(dev))
        intel_power_domains_hold_init(dev);
    intel_display_unregister(dev);
    intel_gt_unregister(to_gt(dev));
    vyra_perf_withdraw_metrics_dir(dev);
    vyra_sysfs_teardown(dev);
    drm_dev_detach(&dev->drm);
    vyra_gem_driver_unregister(dev);
}

void print_device_info(vyra_device* dev)
{
    // Leaves early because the dumps below are long and would be formatted for nothing with driver
    // debugging off.
    if (!drm_debug_enabled(DRM_DBG_CAT_DRIVER))
        return;
    drm_print_sink p = drm_debug_print_sink("vyra device info:");
    intel_platform platform = static_cast<intel_platform>(INTEL_INFO(dev)->platform);
    drm_printer_printf(&p, "pciid=0x%04x rev=0x%02x platform=%s (subplatform=0x%x) gen=%i\n",
                       dev->__runtime.device_id, dev->pdev->revision, intel_platform_label(platform),
                       intel_subplatform_of(dev->__runtime, platform), GRAPHICS_VER(dev));
    intel_device_info_dump(INTEL_INFO(dev), &p);
    intel_runtime_info_dump(RUNTIME_INFO(dev), &p);
    intel_gt_print_info(to_gt(dev), &p);
}

}  // namespace

// Undoes mchbar_setup from whatever point it reached: the enable bit and the address range are
// tracked separately, by mchbar_enabled_here and mch_res.start. Both marks are reset, so a
// repeated call does nothing. The window is switched off before its range is given back, so the
// bridge no longer answers at an address the bus may hand out again.
void vyra_mchbar_release(vyra_device* dev)
{
    if (dev->mchbar_enabled_here) {
        u32 value = 0;
        if (mchbar_uses_deven(dev)) {
            (void)pci_cfg_read_u32(dev->host_bridge, DEVEN, &value);
            (void)pci_cfg_write_u32(dev->host_bridge, DEVEN, value & ~DEVEN_MCHBAR_EN);
        } else {
            u32 reg = mchbar_cfg_reg(dev);
            (void)pci_cfg_read_u32(dev->host_bridge, reg, &value);
            (void)pci_cfg_write_u32(dev->host_bridge, reg, value & ~MCHBAR_ENABLE);
        }
        dev->mchbar_enabled_here = false;
    }
    if (dev->mch_res.start)
        (void)resource_detach(&dev->mch_res);
    dev->mch_res.start = 0;
}

// Undoes steps 12 down to 7 in reverse and then the parameters. It serves both the load's late
// failures and the final release; failures before the interrupt set-up use the labels from
// out_gem_early on, which leave out the interrupt and power-domain parts. The work queues go after
// their possible users, and the parameters last.
void vyra_driver_release_early_state(vyra_device* dev)
{
    intel_irq_teardown(dev);
    intel_power_domains_cleanup(dev);
    vyra_gem_early_teardown(dev);
    intel_gt_final_release(to_gt(dev));
    intel_region_ttm_device_release(dev);
    vlv_suspend_teardown(dev);
    destroy_workqueues(dev);
    vyra_params_release(&dev->params);
}

// Brings the device up step by step and returns 0 or a negative errno. VYRA_LOAD_STEP does not
// evaluate its call when a failure is injected, so the step counts as never done and the jump
// taken must undo only the earlier ones. When adding a step, place its undo at the matching label
// and check each goto that enters above it.
int vyra_driver_load(zuv_pci_dev* pdev, const pci_id_row* match)
{
    // The match row carries its device information as an integer holding a pointer; the row must
    // come from a table filled that way.
    const auto* matched = reinterpret_cast<const device_info_record*>(match->driver_data);

    // 1: the record, the DRM device at its start.
    void* mem = drm_dev_alloc_embedded(&pdev->dev, &vyra_drm_driver_desc, sizeof(vyra_device), 0);
    if (IS_ERR(mem))
        return static_cast<int>(PTR_ERR(mem));
    auto* dev = static_cast<vyra_device*>(mem);
    dev->pdev = pdev;
    pci_set_drvdata(pdev, dev);

    // 2-4: parameters, device information, the atomic feature bit.
    vyra_params_clone(&dev->params, &vyra_params);
    // Copied by value, so the record has its own device information and the shared table row stays
    // unchanged.
    dev->__info = *matched;
    dev->__runtime.device_id = pdev->device;
    // Atomic is withheld per device: generation 4 without the parameter loses the bit, while
    // generation 5, or generation 4 with the parameter set, keeps it.
    if (!dev->params.nuclear_pageflip && matched->graphics_ver < 5)
        dev->drm.driver_features &= ~DRIVER_ATOMIC;

    // If enabling the PCI device fails, the parameters are the only thing to free, and the jump to
    // out_log skips pci_dev_disable for a device that was never enabled.
    int ret = VYRA_LOAD_STEP(dev, 5, pci_dev_enable_decode(pdev));
    if (ret) {
        vyra_params_release(&dev->params);
        goto out_log;
    }

    // 6: early software set-up.
    intel_device_info_set_subplatform(dev);
    intel_step_setup(dev);
    uncore_mmio_debug_setup(&dev->mmio_debug);
    intel_uncore_bind_device(&dev->uncore, dev);
    // The locks are made ready here, ahead of the hardware steps, since a mutex must be
    // initialised before its first use.
    mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
    mutex_setup(&dev->sb_lock, "&dev_priv->sb_lock", nullptr);
    mutex_setup(&dev->audio.av_mutex, "&dev_priv->av_mutex", nullptr);
    mutex_setup(&dev->wm.wm_mutex, "&dev_priv->wm.wm_mutex", nullptr);
    mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
    vyra_memcpy_setup_early(dev);
    intel_rpm_setup_early(&dev->runtime_pm);

    // 7: one item at a time on each queue.
    dev->wq = load_fault_injected(dev, 7) ? nullptr : workqueue_create("vyra", driver_wq_flags, 1);
    if (dev->wq)
        dev->dp_work_queue = workqueue_create("vyra-dp", driver_wq_flags, 1);
    // The second queue is only created when the first exists, so one null test covers both
    // failures. This relies on dp_work_queue being null in the freshly allocated record.
    if (!dev->dp_work_queue) {
        destroy_workqueues(dev);
        zuv_printk(KERN_ERR "[drm] *ERROR* Failed to allocate workqueues.\n");
        ret = -ENOMEM;
        vyra_params_release(&dev->params);
        goto out_disable;
    }

    ret = VYRA_LOAD_STEP(dev, 8, vlv_suspend_setup(dev));
    if (ret < 0)
        goto out_workqueues;
    // No label stands for a failure of this step, so step 8 is undone by hand before joining the
    // common path.
    ret = VYRA_LOAD_STEP(dev, 9, intel_region_ttm_device_setup(dev));
    if (ret) {
        vlv_suspend_teardown(dev);
        goto out_workqueues;
    }

    // 10: early set-up of memory, the GT, GEM; the PCH before every PCH test.
    intel_wopcm_init_early(dev);
    intel_gt_setup_early(to_gt(dev), dev);
    vyra_gem_init_early(dev);
    intel_pch_probe(dev);
    intel_runtime_pm_state_reset(dev);

    ret = VYRA_LOAD_STEP(dev, 11, intel_power_domains_init(dev));
    if (ret < 0)
        goto out_gem_early;

    // 12: interrupts and the display's hooks.
    intel_irq_setup(dev);
    intel_display_hooks_select(dev);
    intel_pick_clock_gating_hook(dev);

    // 13
    if (is_preproduction(dev)) {
        dev->preproduction = true;
        zuv_printk(KERN_ERR "[drm] *ERROR* This is a pre-production stepping. It may not be fully functional.\n");
    }

    // 14: the runtime-PM asserts are off while the load touches hardware.
    load_wakeref_add(dev);

    intel_vgpu_probe_host(dev);

    // The host bridge is function 0 of device 0 on bus 0. mchbar_setup and its release go through
    // its config space, so the load cannot continue without it.
    dev->host_bridge = load_fault_injected(dev, 16) ? nullptr : pci_dev_get_by_slot(0, 0, pci_devfn(0, 0));
    if (!dev->host_bridge) {
        zuv_printk(KERN_ERR "[drm] *ERROR* bridge device not found\n");
        ret = -EIO;
        goto out_runtime_pm;
    }
    ret = VYRA_LOAD_STEP(dev, 17, intel_uncore_mmio_setup(&dev->uncore));
    if (ret < 0) {
        host_bridge_put(dev);
        goto out_runtime_pm;
    }
    mchbar_setup(dev);
    intel_device_info_finish_runtime(dev);
    // MMIO has to be mapped by step 17 before this. The failure branch releases in the reverse of
    // the order taken: window, mapping, bridge.
    ret = VYRA_LOAD_STEP(dev, 20, intel_gt_setup_mmio(to_gt(dev)));
    if (ret) {
        vyra_mchbar_release(dev);
        intel_uncore_mmio_teardown(&dev->uncore);
        host_bridge_put(dev);
        goto out_runtime_pm;
    }
    // 21: scrub what the firmware left running.
    if (!INTEL_INFO(dev)->gpu_reset_clobbers_display)
        (void)intel_gt_hw_reset_engines(to_gt(dev), ALL_ENGINES);

    ret = VYRA_LOAD_STEP(dev, 22, vgpu_compatibility_check(dev));
    if (ret)
        goto out_mmio;
    intel_edram_probe(dev);
    ret = VYRA_LOAD_STEP(dev, 24, dma_masks_setup(dev));
    if (ret)
        goto out_mmio;
    vyra_perf_unit_setup(dev);

    ret = VYRA_LOAD_STEP(dev, 26, intel_ggtt_detect(dev));
    if (ret)
        goto out_perf;
    // A firmware framebuffer driver may still be using the BARs; it is evicted before the GGTT
    // hardware set-up takes them over.
    ret = VYRA_LOAD_STEP(dev, 27, drm_aperture_evict_pci_bars(pdev));
    if (ret)
        goto out_ggtt_probe;
    ret = VYRA_LOAD_STEP(dev, 28, intel_ggtt_hw_setup(dev));
    if (ret)
        goto out_ggtt_probe;
    // Takes no injected failure. An error jumps past gpu_memory_regions_put_all, so the probe must
    // leave no region behind when it fails.
    ret = gpu_memory_regions_probe(dev);
    if (ret)
        goto out_ggtt;
    intel_gt_attach_ggtt(to_gt(dev), &dev->ggtt);
    ret = VYRA_LOAD_STEP(dev, 29, intel_gt_probe_local_memory(to_gt(dev)));
    if (ret)
        goto out_regions;
    ret = VYRA_LOAD_STEP(dev, 30, intel_ggtt_hw_enable(dev));
    if (ret) {
        zuv_printk(KERN_ERR "[drm] *ERROR* failed to enable GGTT\n");
        goto out_regions;
    }
    // From here the device may start DMA by itself, hence the place after the DMA masks of step 24
    // and the enabled GGTT of step 30.
    pci_dev_enable_bus_master(pdev);
    intel_gt_init_workarounds(dev);
    // 33: message-signalled interrupts are never used.
    if (GRAPHICS_VER(dev) >= 5)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "can't enable MSI\n");

    // 34: an OpRegion that cannot be had leaves the device without one.
    (void)intel_opregion_map_and_parse(dev);
    ret = VYRA_LOAD_STEP(dev, 35, pcode_wait_uncore_init(dev));
    if (ret)
        goto out_regions;
    intel_dram_probe(dev);
    intel_bw_hw_setup(dev);

    ret = VYRA_LOAD_STEP(dev, 37, intel_display_init_noirq(dev));
    if (ret < 0)
        goto out_hw;
    ret = VYRA_LOAD_STEP(dev, 38, intel_irq_attach(dev));
    if (ret)
        goto out_display_irq;
    // Interrupts are already live at this step, so the handler is detached by hand before the
    // display state it could touch is torn down.
    ret = VYRA_LOAD_STEP(dev, 39, intel_display_init_nogem(dev));
    if (ret) {
        intel_irq_detach(dev);
        goto out_display_irq;
    }
    ret = VYRA_LOAD_STEP(dev, 40, vyra_gem_init(dev));
    if (ret)
        goto out_display;
    ret = VYRA_LOAD_STEP(dev, 41, intel_display_init_final(dev));
    if (ret)
        goto out_gem;

    // Runs with the load's wakeref still held, so registration sees a device that counts as awake;
    // the reference is dropped only afterwards.
    registration(dev);
    load_wakeref_sub(dev);
    print_device_info(dev);
    // Set only on the way to success. A failed load has already unwound everything, and
    // vyra_driver_final_release returns early without this flag, so nothing is released twice.
    dev->release_armed = true;
    return 0;

    // Unwinding, each entry falling through to the next.
out_gem:
    vyra_gem_quiesce_for_suspend(dev);
    vyra_gem_driver_detach(dev);
    vyra_gem_driver_final_release(dev);
out_display:
    intel_display_remove_flush(dev);
    intel_irq_detach(dev);
out_display_irq:
    // The no-IRQ set-up (step 37: the VBT, the display's work queues, its
    // global state) goes here as well: a failed interrupt attach or no-GEM
    // set-up that only undid the no-GEM part would leak the work queues.
    intel_display_remove_noirq(dev);
    intel_display_remove_nogem(dev);
out_hw:
    // Perf goes first on this path, so the jump below leads to out_mmio rather than out_perf;
    // going through out_perf would tear it down twice.
    vyra_perf_unit_teardown(dev);
    intel_gt_free_workarounds(dev);
    gpu_memory_regions_put_all(dev);
    intel_ggtt_teardown(dev);
    drain_freed_objects(dev);
    intel_ggtt_late_teardown(dev);
    goto out_mmio;
out_regions:
    // The GT's workaround list of step 32 (empty when the load failed before).
    intel_gt_free_workarounds(dev);
    gpu_memory_regions_put_all(dev);
out_ggtt:
    intel_ggtt_teardown(dev);
    drain_freed_objects(dev);
    intel_ggtt_late_teardown(dev);
    // Jumps over out_ggtt_probe, whose undo is meant for an address space that was never set up,
    // while this one has just been torn down.
    goto out_perf;
out_ggtt_probe:
    // The address space was never set up: only the probe is undone.
    intel_ggtt_release_probe(dev);
    intel_ggtt_late_teardown(dev);
out_perf:
    vyra_perf_unit_teardown(dev);
out_mmio:
    opregion_release(dev);
    vyra_mchbar_release(dev);
    intel_uncore_mmio_teardown(&dev->uncore);
    host_bridge_put(dev);
out_runtime_pm:
    load_wakeref_sub(dev);
    vyra_driver_release_early_state(dev);
    goto out_disable;
out_gem_early:
    vyra_gem_early_teardown(dev);
    intel_gt_final_release(to_gt(dev));
    intel_region_ttm_device_release(dev);
    vlv_suspend_teardown(dev);
out_workqueues:
    destroy_workqueues(dev);
    vyra_params_release(&dev->params);
out_disable:
    pci_dev_disable(pdev);
out_log:
    vyra_dev_log(dev, KERN_ERR, "Device initialization failed (%d)\n", ret);
    return ret;
}

#undef VYRA_LOAD_STEP

// Takes the device away from user space and stops the hardware. The GEM final release, memory
// regions, GGTT, MMIO mapping and early state stay in place for vyra_driver_final_release, so an
// open file that outlives the removal still finds them.
void vyra_driver_unload(vyra_device* dev)
{
    load_wakeref_add(dev);
    unregistration(dev);
    // Waits until readers that began before the unregistration have left their read sections, so
    // none of them still looks at state torn down below.
    rcu_wait_for_readers();
    vyra_gem_quiesce_for_suspend(dev);
    intel_display_remove_flush(dev);
    // The interrupt goes after the display flush and before the display's own state, so no handler
    // runs against freed display data.
    intel_irq_detach(dev);
    intel_display_remove_noirq(dev);
    vyra_gem_driver_detach(dev);
    intel_display_remove_nogem(dev);
    vyra_perf_unit_teardown(dev);
    load_wakeref_sub(dev);
}

namespace {

// The hook (suspend or shutdown) of every encoder that has one, in list
// order, under all modeset locks.
void encoders_run_hook(vyra_device* dev, void (*intel_encoder::*hook)(intel_encoder*))
{
    const list_head* head = &dev->drm.mode_config.encoder_list;
    // A display that was never set up has no encoder list.
    if (!head->next)
        return;
    // The locks are held over the whole walk, so no modeset can change an output between one
    // encoder's hook and the next.
    drm_modeset_lock_everything(&dev->drm);
    for (list_head* p = head->next; p != head; p = p->next) {
        // The list links the DRM encoders, so each node is first turned into its drm_kms_encoder
        // and then into the driver's type. An initialised but empty list points back at its head
        // and the loop body does not run.
        intel_encoder* encoder = to_intel_encoder(container_of(p, &drm_kms_encoder::head));
        if (encoder->*hook)
            (encoder->*hook)(encoder);
    }
    drm_modeset_unlock_everything(&dev->drm);
}

}  // namespace

void vyra_encoders_suspend_all(vyra_device* dev)
{
    if (HAS_DISPLAY(dev))
        encoders_run_hook(dev, &intel_encoder::suspend_output);
}

// Quiets the device for power-off or reboot without freeing the record. Runtime PM and the power
// domains are pinned first, then GEM is idled, outputs are switched off, interrupts stopped and
// encoders shut down, and the power domains are given up last.
void vyra_driver_quiesce_at_shutdown(vyra_device* dev)
{
    load_wakeref_add(dev);
    intel_rpm_disable(&dev->runtime_pm);
    if (HAS_DISPLAY(dev))
        intel_power_domains_hold_init(dev);
    vyra_gem_quiesce_for_suspend(dev);
    if (HAS_DISPLAY(dev)) {
        // Polling stops before the outputs are disabled, so a connector probe does not run in the
        // middle of the switch-off.
        drm_output_poll_disable(&dev->drm);
        // A display whose set-up never gave the mode configuration its
        // hooks has no CRTC to switch off.
        if (dev->drm.mode_config.funcs)
            drm_atomic_helper_disable_all_on_unload(&dev->drm);
    }
    intel_dp_mst_topologies_suspend(dev);
    // Interrupts stop before the hot-plug works are cancelled; the other way round, a late
    // interrupt could queue a work again after the cancel.
    intel_irq_suspend_all(dev);
    intel_hotplug_cancel_works(dev);
    // Each encoder gets its suspend hook before any gets its shutdown hook, as these are two full
    // walks of the list, each taking the modeset locks anew.
    vyra_encoders_suspend_all(dev);
    if (HAS_DISPLAY(dev))
        encoders_run_hook(dev, &intel_encoder::shutdown_output);
    intel_dmc_suspend(dev);
    if (HAS_DISPLAY(dev))
        intel_power_domains_unload(dev);
    load_wakeref_sub(dev);
    // Follows load_wakeref_sub, since this function's own reference would otherwise still be in
    // the count being checked.
    intel_rpm_check_released(&dev->runtime_pm);
}

// Frees what vyra_driver_unload left, in the reverse of the load's order: GEM, regions and GGTT
// while MMIO is still mapped, then the OpRegion, the memory controller window, the mapping and the
// bridge. The early state goes last, after the wakeref count has been checked.
void vyra_driver_final_release(drm_dev* drm)
{
    vyra_device* dev = to_vyra_device(drm);
    if (!dev->release_armed)
        return;
    load_wakeref_add(dev);
    vyra_gem_driver_final_release(dev);
    gpu_memory_regions_put_all(dev);
    intel_ggtt_teardown(dev);
    drain_freed_objects(dev);
    intel_ggtt_late_teardown(dev);
    opregion_release(dev);
    vyra_mchbar_release(dev);
    intel_uncore_mmio_teardown(&dev->uncore);
    host_bridge_put(dev);
    load_wakeref_sub(dev);
    intel_rpm_check_released(&dev->runtime_pm);
    vyra_driver_release_early_state(dev);
}

}  // namespace vmod
