// The device's power-management operations.
#include "drivers/gpu/drm/vyra/vyra_pm.h"

#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vlv_suspend.h"
#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Takes the device's hardware down and brings it back for system sleep, hibernation, the
// switcheroo and runtime power saving. The system-sleep slots look up the device, pass over one
// that is switched off, and share four bodies: suspend, late suspend, early resume and resume.
// Early resume must run before resume, because it makes the PCI device usable again. The runtime
// pair has its own, shorter sequences. Each body brackets its register work with a wake reference,
// and system_suspended and runtime_pm.suspended record which kind of sleep the device is in.
constexpr u32 pm_switch_power_off = 1;
// The PCI states serve two callees: the power state recorded for the PCI device and the adapter
// state told to the opregion.
constexpr u32 pm_pci_d0 = 0;
constexpr u32 pm_pci_d1 = 1;
constexpr u32 pm_pci_d3hot = 3;
constexpr u32 pm_opregion_d3cold = 4;
// Modes of intel_power_domains_suspend: plain late suspend and the switcheroo pass the first,
// freeze_late and poweroff_late the second.
constexpr int pm_domains_suspend_s2idle = 1;
constexpr int pm_domains_suspend_s3_s4 = 2;

vyra_device* pm_device(zuv_device* kdev) { return static_cast<vyra_device*>(device_get_drvdata(kdev)); }

bool pm_switched_off(const vyra_device* dev) { return dev->drm.switch_power_state == pm_switch_power_off; }

// Every sequence that touches the hardware holds a wakelock and a raw
// reference for its whole length, without the checks of a real get.
void pm_wakeref_hold(vyra_device* dev)
{
    // Interrupts stay off so that no handler on this CPU runs in the middle of the update.
    irq_lock_guard irq_off;
    dev->runtime_pm.wakeref_count += rpm_wakelock_and_raw;
}

// Must take off exactly what the hold added, on every way out, including the early error returns
// taken after a hold.
void pm_wakeref_drop(vyra_device* dev)
{
    irq_lock_guard irq_off;
    dev->runtime_pm.wakeref_count -= rpm_wakelock_and_raw;
}

// The driver's references must all be gone, unless a user holds forcewake.
void pm_check_released(vyra_device* dev)
{
    if (!dev->uncore.user_fw_count)
        intel_rpm_check_released(&dev->runtime_pm);
}

// Answers for the first stages (prepare, suspend, freeze) when there is no driver data; the late
// and resume stages return 0 instead.
int pm_drm_missing(zuv_device* kdev)
{
    dev_print_err(kdev, "DRM not initialized, aborting suspend.\n");
    return -ENODEV;
}

// First half of every system sleep. The results of saving the PCI state and suspending the CRTCs
// are dropped, so the sequence runs to its end and returns 0.
int pm_suspend_common(vyra_device* dev)
{
    pm_wakeref_hold(dev);
    intel_power_domains_hold_init(dev);
    // Polling stops first, so that no connector probe runs while the outputs go down; resume
    // restarts it near its end.
    if (HAS_DISPLAY(dev))
        drm_output_poll_disable(&dev->drm);
    (void)pci_dev_save_state(dev->pdev);
    (void)intel_display_suspend_crtcs(dev);
    intel_dp_mst_topologies_suspend(dev);
    intel_irq_suspend_all(dev);
    // Follows the interrupt shutdown, so that no hotplug interrupt can queue new work behind the
    // cancel.
    intel_hotplug_cancel_works(dev);
    vyra_encoders_suspend_all(dev);
    intel_pch_clock_gating_suspend(dev);
    intel_ggtt_suspend_unbind(&dev->ggtt);
    vyra_display_regs_save(dev);
    intel_opregion_on_suspend(dev, pm_opregion_d3cold);
    dev->suspend_count++;
    intel_dmc_suspend(dev);
    // Set once the whole sequence is through; pm_resume_common clears it as its first step.
    dev->system_suspended = true;
    pm_wakeref_drop(dev);
    return 0;
}

// Second half, run after pm_suspend_common; `hibernation` selects the power-domain mode and the D3
// exception for old parts.
int pm_suspend_late_common(vyra_device* dev, bool hibernation)
{
    pm_wakeref_hold(dev);
    vyra_gem_suspend_late(dev);
    intel_uncore_save_fw_for_suspend(&dev->uncore);
    intel_power_domains_suspend(dev, hibernation ? pm_domains_suspend_s3_s4 : pm_domains_suspend_s2idle);
    intel_display_power_suspend_late(dev);
    int ret = vlv_s0ix_suspend_finish(dev);
    if (ret) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Suspend complete failed: %d\n", ret);
        // Only the power domains are brought back here: the PCI device has not been disabled yet,
        // and the error goes to the caller.
        intel_power_domains_resume(dev);
    } else {
        // Comes after the subsystems are put away. Hibernating a version 5 part leaves the power
        // state unrecorded; a version 6 part, or a version 5 part in plain suspend, gets D3hot.
        pci_dev_disable(dev->pdev);
        // Hibernation images of the oldest parts do not resume from D3.
        if (!(hibernation && GRAPHICS_VER(dev) < 6))
            (void)pci_dev_record_power_state(dev->pdev, pm_pci_d3hot);
    }
    pm_wakeref_drop(dev);
    // Has to follow the drop, since the reference held by this function would itself count as
    // unreleased.
    pm_check_released(dev);
    return ret;
}

// First half of waking: D0, then enabling the device, then bus mastering, and only then register
// access. The failures before the hold return directly, as there is nothing to drop yet.
int pm_resume_early_common(vyra_device* dev)
{
    int ret = pci_dev_record_power_state(dev->pdev, pm_pci_d0);
    if (ret) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* failed to set PCI D0 power state (%d)\n", ret);
        return ret;
    }
    if (pci_dev_enable(dev->pdev))
        return -EIO;
    pci_dev_enable_bus_master(dev->pdev);

    pm_wakeref_hold(dev);
    ret = vlv_s0ix_resume_start(dev, false);
    // A failure is logged and the remaining steps still run, but `ret` keeps the error and is
    // returned at the end.
    if (ret)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Resume prepare failed: %d, continuing anyway\n", ret);
    intel_uncore_resume_restore(&dev->uncore);
    intel_gt_check_and_clear_faults(dev);
    intel_display_power_resume_early(dev);
    intel_power_domains_resume(dev);
    pm_wakeref_drop(dev);
    return ret;
}

// Second half of waking. Only the pcode wait can make it fail; later trouble is logged or ignored
// and the result is 0.
int pm_resume_common(vyra_device* dev)
{
    dev->system_suspended = false;
    pm_wakeref_hold(dev);
    // Checked before anything is restored; on failure the reference is dropped and the rest of the
    // resume is skipped.
    int ret = pcode_wait_uncore_init(dev);
    if (ret) {
        pm_wakeref_drop(dev);
        return ret;
    }
    // Where a GPU reset also disturbs the display, the engines are left as they are.
    if (!INTEL_INFO(dev)->gpu_reset_clobbers_display)
        intel_gt_reset_all_engines(dev);
    if (intel_ggtt_hw_enable(dev))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* failed to re-enable GGTT\n");
    // Rebinding follows the GGTT enable above, even when that enable reported an error.
    intel_ggtt_resume_rebind(&dev->ggtt);
    intel_dmc_resume(dev);
    vyra_display_regs_restore(dev);
    intel_pps_unlock_all_regs(dev);
    intel_pch_reference_clock_setup(dev);
    // Interrupts return ahead of the GEM and display steps below.
    intel_irq_resume_all(dev);
    if (HAS_DISPLAY(dev))
        drm_mode_config_reset_all(&dev->drm);
    vyra_gem_resume(dev);
    intel_display_hw_init_if_present(dev);
    // The hook is optional; a null one means there is nothing to set up.
    if (dev->display.setup_clock_gating)
        dev->display.setup_clock_gating(dev);
    intel_hpd_reset_stats_and_irqs(dev);
    intel_dp_mst_topologies_resume(dev);
    intel_display_restore_after_resume(dev);
    intel_hpd_stop_polling(dev);
    // Connector polling restarts only after the display state has been restored.
    if (HAS_DISPLAY(dev))
        drm_output_poll_enable(&dev->drm);
    intel_opregion_activate(dev);
    intel_power_domains_enable(dev);
    pm_wakeref_drop(dev);
    return 0;
}

// `warned` is the caller's static flag, so runtime suspend and runtime resume each warn once,
// whichever device triggers it.
bool pm_runtime_supported(vyra_device* dev, bool* warned)
{
    if (INTEL_INFO(dev)->has_runtime_pm)
        return true;
    if (!*warned) {
        *warned = true;
        vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(!((&(dev_priv)->__info)->has_runtime_pm))");
    }
    return false;
}

}  // namespace

int vyra_pm_prepare(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev)
        return pm_drm_missing(kdev);
    if (pm_switched_off(dev))
        return 0;
    vyra_gem_quiesce_for_suspend(dev);
    return 0;
}

// Fills the poweroff slot as well and is the first step of vyra_switcheroo_suspend.
int vyra_pm_suspend(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev)
        return pm_drm_missing(kdev);
    if (pm_switched_off(dev))
        return 0;
    return pm_suspend_common(dev);
}

// A missing device counts as success here, since vyra_pm_suspend has already answered -ENODEV for
// it.
int vyra_pm_suspend_late(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev || pm_switched_off(dev))
        return 0;
    return pm_suspend_late_common(dev, false);
}

int vyra_pm_poweroff_late(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev || pm_switched_off(dev))
        return 0;
    return pm_suspend_late_common(dev, true);
}

int vyra_pm_resume_early(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev || pm_switched_off(dev))
        return 0;
    return pm_resume_early_common(dev);
}

int vyra_pm_resume(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev || pm_switched_off(dev))
        return 0;
    return pm_resume_common(dev);
}

// GEM is frozen even when the device is switched off, because its objects still live in the memory
// being imaged.
int vyra_pm_freeze(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev)
        return pm_drm_missing(kdev);
    if (!pm_switched_off(dev)) {
        int ret = pm_suspend_common(dev);
        if (ret)
            return ret;
    }
    vyra_gem_freeze(dev);
    return 0;
}

int vyra_pm_freeze_late(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    if (!dev)
        return 0;
    if (!pm_switched_off(dev)) {
        int ret = pm_suspend_late_common(dev, true);
        if (ret)
            return ret;
    }
    vyra_gem_shrink_and_drain(dev);
    (void)zuv_wbinvd_all();
    // Runs after the caches of all CPUs have been written back, so memory already holds the
    // objects' contents when they change domain.
    vyra_gem_shrink_list_to_cpu_domain(dev);
    return 0;
}

// Quiets GEM and the GT first, then interrupts, forcewake state and display power. An error leaves
// rpm->suspended unset.
int vyra_runtime_suspend(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    static bool warned;
    if (!pm_runtime_supported(dev, &warned))
        return -ENODEV;
    runtime_pm_record* rpm = &dev->runtime_pm;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Suspending device\n");

    pm_wakeref_hold(dev);
    vyra_gem_runtime_suspend(dev);
    intel_gt_suspend_runtime(dev);
    intel_irq_suspend_all(dev);
    intel_uncore_save_fw_for_suspend(&dev->uncore);
    intel_display_power_suspend(dev);
    int ret = vlv_s0ix_suspend_finish(dev);
    if (ret) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Runtime suspend failed, disabling it (%d)\n", ret);
        // Interrupts and the GT come back in the reverse of the order they went down, still under
        // the hold.
        intel_irq_resume_all(dev);
        intel_gt_resume_after_runtime_suspend(dev);
        pm_wakeref_drop(dev);
        return ret;
    }
    pm_wakeref_drop(dev);
    // Unlike the late system suspends, user forcewake excuses nothing here.
    intel_rpm_check_released(rpm);
    if (intel_uncore_check_unclaimed_now(&dev->uncore))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unclaimed access detected prior to suspending\n");
    // Set only when nothing further can fail the suspend; vyra_runtime_resume clears it.
    rpm->suspended = true;
    (void)intel_opregion_adapter_power_notify(dev, IS_PLATFORM(dev, INTEL_BROADWELL) ? pm_pci_d3hot : pm_pci_d1);
    (void)intel_uncore_oneshot_unclaimed_check(&dev->uncore);
    // The same platform test guards the stop in vyra_runtime_resume, so the two conditions must
    // stay alike.
    if (!IS_VLV_OR_CHV(dev))
        intel_hpd_start_polling(dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Device suspended\n");
    return 0;
}

int vyra_runtime_resume(zuv_device* kdev)
{
    vyra_device* dev = pm_device(kdev);
    static bool warned, warned_held;
    if (!pm_runtime_supported(dev, &warned))
        return -ENODEV;
    runtime_pm_record* rpm = &dev->runtime_pm;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Resuming device\n");
    // Tested before the hold below, which would make the count non-zero by itself; a stray
    // reference is reported once and the resume goes on.
    if (rpm->wakeref_count && !warned_held) {
        warned_held = true;
        vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(atomic_read(&rpm->wakeref_count))");
    }
    pm_wakeref_hold(dev);
    (void)intel_opregion_adapter_power_notify(dev, pm_pci_d0);
    rpm->suspended = false;
    if (intel_uncore_check_unclaimed_now(&dev->uncore))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Unclaimed access during suspend, bios?\n");
    intel_display_power_resume(dev);
    // The result is kept until the end: interrupts, GT and hotplug are brought back even after a
    // failure, and then the error is returned.
    int ret = vlv_s0ix_resume_start(dev, true);
    intel_irq_resume_all(dev);
    intel_gt_resume_after_runtime_suspend(dev);
    if (!IS_VLV_OR_CHV(dev)) {
        intel_hpd_reset_stats_and_irqs(dev);
        intel_hpd_stop_polling(dev);
    }
    intel_ipc_program(dev);
    pm_wakeref_drop(dev);
    if (ret) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Runtime resume failed, disabling it (%d)\n", ret);
        return ret;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Device resumed\n");
    return 0;
}

// Runs both suspend stages in one call. Events 0x0002 and 0x0001 are treated alike; any other,
// such as 3, gives -EINVAL.
int vyra_switcheroo_suspend(vyra_device* dev, int event)
{
    static bool warned;
    if (event != VYRA_PM_EVENT_SUSPEND && event != VYRA_PM_EVENT_FREEZE) {
        if (!warned) {
            warned = true;
            vyra_warn_on(dev, true, "drm_WARN_ON_ONCE(state.event != 0x0002 && state.event != 0x0001)");
        }
        return -EINVAL;
    }
    if (pm_switched_off(dev))
        return 0;
    int ret = vyra_pm_suspend(&dev->pdev->dev);
    if (ret)
        return ret;
    // False even for the freeze event, so D3hot is recorded on every graphics version.
    return pm_suspend_late_common(dev, false);
}

// The switch state must have left off before this call, otherwise it returns 0 with nothing
// resumed.
int vyra_switcheroo_resume(vyra_device* dev)
{
    if (pm_switched_off(dev))
        return 0;
    int ret = pm_resume_early_common(dev);
    if (ret)
        return ret;
    return pm_resume_common(dev);
}

// Thaw and restore share the resume functions, and poweroff shares suspend. Only the late stage
// tells hibernation apart, hence separate suspend_late and poweroff_late entries.
const vyra_pm_slots vyra_power_ops = {
    .prepare = vyra_pm_prepare,
    .complete = nullptr,
    .suspend = vyra_pm_suspend,
    .resume = vyra_pm_resume,
    .freeze = vyra_pm_freeze,
    .thaw = vyra_pm_resume,
    .poweroff = vyra_pm_suspend,
    .restore = vyra_pm_resume,
    .suspend_late = vyra_pm_suspend_late,
    .resume_early = vyra_pm_resume_early,
    .freeze_late = vyra_pm_freeze_late,
    .thaw_early = vyra_pm_resume_early,
    .poweroff_late = vyra_pm_poweroff_late,
    .restore_early = vyra_pm_resume_early,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = vyra_runtime_suspend,
    .runtime_resume = vyra_runtime_resume,
    .runtime_idle = nullptr,
};

}  // namespace vmod
