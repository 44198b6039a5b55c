// The microcontroller layer: the choice from enable_guc, the two operation
// tables, the hardware load with its retries, communication with the GuC,
// and the reset and power steps.
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ads.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Runs the GuC and the HuC as one unit for the GT. Early set-up settles enable_guc and picks an
// operation table; callers then go through its slots and skip a null one. The hardware step resets
// the GuC, fixes its WOPCM region, uploads the images, opens the CT channel, requests the HuC's
// verification and starts submission and SLPC, and a failure on the way ends in another reset. The
// firmware states carry the progress between these steps, and the reset and power paths consult
// them before talking to the GuC.
constexpr const char* uc_label = "drivers/gpu/drm/vyra/gt/uc/intel_uc";
constexpr int uc_line_mia_not_in_reset = 68;

// Load tries after the first: graphics version 9 needs a few.
constexpr u32 uc_gen9_load_retries = 2;
// Runtime suspend waits this long for GuC submission's replies.
constexpr s32 uc_suspend_g2h_timeout = 20;

constexpr u32 enable_guc_submission = 1u << 0;
constexpr u32 enable_guc_huc = 1u << 1;
constexpr u32 enable_guc_known = enable_guc_submission | enable_guc_huc;

vyra_gt* uc_to_gt(vyra_uc* uc) { return container_of(uc, &vyra_gt::microcontrollers); }
vyra_device* uc_device(vyra_uc* uc) { return uc_to_gt(uc)->device; }
zuv_device* uc_dev(vyra_uc* uc) { return &uc_device(uc)->pdev->dev; }
const char* yesno(bool v) { return v ? "yes" : "no"; }

// enable_guc -1: what the platform gets.
struct uc_default_row {
    intel_platform platform;
    s32 enable_guc;
};
// Consulted only after the version test in uc_default_enable_guc. These are the exceptions among
// newer platforms; one without a row gets both features.
constexpr uc_default_row uc_default_rows[] = {
    {INTEL_TIGERLAKE, 0},
    {INTEL_ROCKETLAKE, 0},
    {INTEL_DG1, enable_guc_huc},
    {INTEL_ALDERLAKE_S, enable_guc_huc},
};

// Gives a bit mask for enable_guc: version 11 gets 0, INTEL_DG1 gets 2 (HuC only), and an unlisted
// platform of version 12 gets 3.
s32 uc_default_enable_guc(const vyra_device* dev)
{
    if (GRAPHICS_VER(dev) <= 11)
        return 0;
    for (const uc_default_row& row : uc_default_rows)
        if (IS_PLATFORM(dev, row.platform))
            return row.enable_guc;
    return enable_guc_known;
}

// Only reports: the option is left as it is and several lines may be printed. With enable_guc=6,
// the HuC test applies because bit 1 is set, and the leftover 4 is reported as undocumented.
void uc_report_incompatible(vyra_uc* uc)
{
    s32 enable = uc_device(uc)->params.enable_guc;
    if (!enable)
        return;
    auto incompatible = [&](const char* why) {
        dev_print_info(uc_dev(uc), "[drm] Incompatible option enable_guc=%d - %s\n", enable, why);
    };
    if (!intel_guc_is_supported(&uc->guc))
        incompatible("GuC is not supported!");
    if ((enable & enable_guc_huc) && !intel_uc_fw_is_supported(&uc->huc.fw))
        incompatible("HuC is not supported!");
    if ((enable & enable_guc_submission) && !uc->guc.can_submit)
        incompatible("GuC submission is N/A");
    if (enable & ~enable_guc_known)
        incompatible("undocumented flag");
}

// Why a GuC that cannot be loaded stops the hardware initialisation.
int uc_state_error(s32 status)
{
    // The separate codes serve the log. intel_uc_hw_bring_up prints the one it gets and then
    // returns -EIO for any that is not 0.
    switch (status) {
    case UC_FW_NOT_SUPPORTED:
        return -ENODEV;
    case UC_FW_UNINITIALIZED:
        return -EACCES;
    case UC_FW_DISABLED:
        return -EPERM;
    case UC_FW_SELECTED:
        return -ESTALE;
    case UC_FW_MISSING:
        return -ENOENT;
    case UC_FW_ERROR:
        return -ENOEXEC;
    case UC_FW_INIT_FAIL:
    case UC_FW_LOAD_FAIL:
        return -EIO;
    // 0 makes the caller log a notice and carry on without the GuC.
    case UC_FW_AVAILABLE:
    case UC_FW_LOADABLE:
    case UC_FW_TRANSFERRED:
    case UC_FW_RUNNING:
        return 0;
    default:
        return -EINVAL;
    }
}

// The GuC's WOPCM region into its two registers, which lock with their
// first write; a read-back is compared on the bits the hardware keeps.
int uc_init_wopcm(vyra_uc* uc)
{
    vyra_device* dev = uc_device(uc);
    intel_uncore_unit* uncore = uc_to_gt(uc)->uncore;
    u32 base = dev->wopcm.guc_base;
    u32 size = dev->wopcm.guc_size;
    // A zero base or size means no region was carved out for the GuC. Stop before writing, since
    // the first write would lock the bad value in.
    if (!base || !size) {
        vyra_dev_log(dev, KERN_ERR, "Unsuccessful WOPCM partitioning\n");
        return -E2BIG;
    }
    // The agent bit goes in only with a HuC image at hand. It joins both the written value and the
    // compared mask, so a register locked without it fails the check.
    u32 agent = intel_uc_fw_is_available(&uc->huc.fw) ? GUC_WOPCM_OFFSET_HUC_AGENT : 0;
    intel_uncore_write(uncore, GUC_WOPCM_SIZE, size);
    // Comparing what reads back, rather than trusting the write, covers registers that were locked
    // earlier: the same values pass, and different ones end in -EINVAL.
    bool size_ok = (intel_uncore_read(uncore, GUC_WOPCM_SIZE) & GUC_WOPCM_SIZE_CHECK_MASK) ==
                   (size | GUC_WOPCM_SIZE_LOCKED);
    intel_uncore_write(uncore, DMA_GUC_WOPCM_OFFSET, base | agent);
    bool offset_ok = (intel_uncore_read(uncore, DMA_GUC_WOPCM_OFFSET) & (GUC_WOPCM_OFFSET_CHECK_MASK | agent)) ==
                     (base | agent | GUC_WOPCM_OFFSET_VALID);
    // Judged only after both registers were tried, so that the log shows the two values side by
    // side.
    if (size_ok && offset_ok)
        return 0;
    vyra_dev_log(dev, KERN_ERR, "Failed to init uC WOPCM registers!\n");
    vyra_dev_log(dev, KERN_ERR, "%s(%#x)=%#x\n", "DMA_GUC_WOPCM_OFFSET", DMA_GUC_WOPCM_OFFSET.offset,
                 intel_uncore_read(uncore, DMA_GUC_WOPCM_OFFSET));
    vyra_dev_log(dev, KERN_ERR, "%s(%#x)=%#x\n", "GUC_WOPCM_SIZE", GUC_WOPCM_SIZE.offset,
                 intel_uncore_read(uncore, GUC_WOPCM_SIZE));
    return -EINVAL;
}

void uc_print_fw(vyra_uc* uc, const vyra_uc_firmware* fw, const char* what, bool on)
{
    // The wording follows the type: a HuC line ends in "authenticated:yes" or "no", a GuC line in
    // "submission:enabled" or "disabled".
    dev_print_info(uc_dev(uc), "[drm] %s firmware %s version %u.%u %s:%s\n", intel_uc_fw_type_name(fw->type),
                   fw->path, fw->major_found, fw->minor_found, what, on ? (fw->type == UC_FW_TYPE_HUC ? "yes" : "enabled")
                                                                        : (fw->type == UC_FW_TYPE_HUC ? "no" : "disabled"));
}

// The load of the GuC (and the HuC through it), tried again on graphics
// version 9.
int uc_load(vyra_uc* uc)
{
    vyra_guc* guc = &uc->guc;
    u32 retries = GRAPHICS_VER(uc_device(uc)) == 9 ? uc_gen9_load_retries : 0;
    for (;;) {
        // Every try starts with a reset and repeats the uploads, the ADS and the boot parameters,
        // so nothing of a failed try is relied on. The HuC upload's result is dropped on purpose:
        // a HuC that did not load is caught in intel_huc_authenticate and does not stop the GuC.
        int err = intel_uc_sanitize_hw(uc);
        if (err)
            return err;
        (void)intel_huc_load_firmware(&uc->huc);
        intel_guc_ads_rewrite(guc);
        intel_guc_write_boot_params(guc);
        err = intel_guc_load_firmware(guc);
        if (!err)
            return 0;
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC fw load failed: %d; will reset and retry %d more time(s)\n", err,
                        retries);
        // Tested before it is decremented: a start of 2 gives three tries in all, and a start of 0
        // returns after the first failure. The wrap below zero is never seen, as the function
        // returns at once.
        if (!retries--)
            return err;
    }
}

void uc_keep_failed_load_log(vyra_uc* uc)
{
    vyra_vma* log = uc->guc.log.buffer_binding;
    // Only the first failure's log is kept; later ones leave it in place.
    if (!log || uc->failed_load_log)
        return;
    uc->failed_load_log = log->obj;
    // This extra reference keeps the log object alive after the GuC's own buffer is torn down.
    // intel_uc_remove drops it.
    vyra_gem_object_get(log->obj);
}

// The order matters: old message bits are cleared, the interrupts and the channel are shut, and
// the last fetch collects what the GuC posted in between. Those bits stay in pending_mmio_msg
// until intel_guc_start_communication handles them.
void uc_stop_communication(vyra_guc* guc)
{
    intel_uncore_write(guc_to_gt(guc)->uncore, GUC_HOST_MESSAGE, 0);
    guc->irq_hooks->disable(guc);
    intel_guc_ct_stop(&guc->ct);
    intel_guc_fetch_mmio_msg(guc);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC communication disabled\n");
}

int intel_uc_resume_common(vyra_uc* uc, bool restart_communication)
{
    vyra_guc* guc = &uc->guc;
    // With no running GuC there is nothing to wake, which counts as success.
    if (!intel_guc_is_running(guc))
        return 0;
    // Runtime suspend closes the channel, so its resume must reopen it before the GuC is told to
    // resume. System suspend does not close it here, and that path passes false.
    if (restart_communication) {
        (void)intel_guc_start_communication(guc);
        if (intel_guc_slpc_is_used(guc))
            intel_guc_slpc_unmask_pm_interrupt(guc_to_gt(guc));
    }
    int err = intel_guc_resume_fw(guc);
    if (err)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to resume GuC, err=%d", err);
    return err;
}

// ---------------------------------------------------------------------------
// The slots.

void intel_uc_fetch_all_firmware(vyra_uc* uc)
{
    int err = intel_uc_fw_fetch_file(&uc->guc.fw);
    if (err) {
        if (intel_uc_fw_is_wanted(&uc->huc.fw)) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to fetch GuC: %d disabling HuC\n", err);
            // The HuC can be verified only by the GuC, so without the GuC's file its own is not
            // even fetched. The error state keeps later steps from waiting for it.
            uc->huc.fw.status = UC_FW_ERROR;
        }
        return;
    }
    if (intel_uc_fw_is_wanted(&uc->huc.fw))
        (void)intel_uc_fw_fetch_file(&uc->huc.fw);
}

void intel_uc_release_all_firmware(vyra_uc* uc)
{
    intel_uc_fw_drop_copy(&uc->huc.fw);
    intel_uc_fw_drop_copy(&uc->guc.fw);
}

int intel_uc_bring_up(vyra_uc* uc)
{
    if (!intel_guc_is_used(&uc->guc))
        return 0;
    int err = intel_guc_bring_up(&uc->guc);
    if (err)
        return err;
    // The HuC's part comes second because its signature page is allocated through the GuC. If it
    // fails, the GuC's part is undone too, so the caller holds either everything or nothing.
    if (intel_uc_fw_is_available(&uc->huc.fw)) {
        err = intel_huc_bring_up(&uc->huc);
        if (err)
            intel_guc_tear_down(&uc->guc);
    }
    return err;
}

void intel_uc_tear_down(vyra_uc* uc)
{
    // Reverse order of bring-up. This may run without a HuC: intel_huc_tear_down returns early
    // unless its image is loadable.
    intel_huc_tear_down(&uc->huc);
    intel_guc_tear_down(&uc->guc);
}

void intel_uc_hw_tear_down(vyra_uc* uc)
{
    vyra_guc* guc = &uc->guc;
    if (!intel_guc_is_running(guc))
        return;
    // Submission has to stop while the GuC still runs; the reset that follows takes the GuC away
    // and puts the firmware states back to loadable.
    if (guc->wants_submit)
        intel_guc_submission_stop(guc);
    (void)intel_uc_sanitize_hw(uc);
}

constexpr vyra_uc_ops uc_ops_active = {
    .scrub = intel_uc_sanitize_hw,
    .fetch_fw = intel_uc_fetch_all_firmware,
    .release_fw = intel_uc_release_all_firmware,
    .setup = intel_uc_bring_up,
    .teardown = intel_uc_tear_down,
    .hw_setup = intel_uc_hw_bring_up,
    .hw_teardown = intel_uc_hw_tear_down,
};

// With no GuC wanted, the one step left is to check that its WOPCM registers are not locked.
// Callers skip the null slots.
constexpr vyra_uc_ops uc_ops_inactive = {
    .scrub = nullptr,
    .fetch_fw = nullptr,
    .release_fw = nullptr,
    .setup = nullptr,
    .teardown = nullptr,
    .hw_setup = intel_uc_check_hw_unused,
    .hw_teardown = nullptr,
};

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and removal.

void intel_uc_setup_early(vyra_uc* uc)
{
    vyra_device* dev = uc_device(uc);
    // The settled value replaces -1 in the device's parameters, so later readers, such as
    // uc_report_incompatible, see real bits. Left at -1, every feature bit would look set.
    if (dev->params.enable_guc == -1)
        dev->params.enable_guc = uc_default_enable_guc(dev);
    intel_guc_setup_early(&uc->guc);
    intel_huc_setup_early(&uc->huc);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "enable_guc=%d (guc:%s submission:%s huc:%s slpc:%s)\n",
                    dev->params.enable_guc, yesno(intel_guc_is_wanted(&uc->guc)), yesno(uc->guc.wants_submit),
                    yesno(intel_uc_fw_is_wanted(&uc->huc.fw)), yesno(uc->guc.slpc.wants_run));
    // Must follow the two early set-ups, as it reads the firmware states and can_submit.
    uc_report_incompatible(uc);
    uc->ops = intel_guc_is_wanted(&uc->guc) ? &uc_ops_active : &uc_ops_inactive;
}

void intel_uc_setup_mmio(vyra_uc* uc) { intel_guc_setup_send_regs(&uc->guc); }

void intel_uc_setup_late(vyra_uc* uc) { intel_guc_setup_late(&uc->guc); }

void intel_uc_remove(vyra_uc* uc)
{
    // Hardware first, then memory: the GuC must be stopped before the buffers it uses are
    // released. The ops pointer may still be null if early set-up never ran.
    if (uc->ops && uc->ops->hw_teardown)
        uc->ops->hw_teardown(uc);
    if (uc->ops && uc->ops->teardown)
        uc->ops->teardown(uc);
    if (uc->failed_load_log) {
        vyra_gem_object_put(uc->failed_load_log);
        uc->failed_load_log = nullptr;
    }
}

void intel_uc_release_late(vyra_uc*) {}

// ---------------------------------------------------------------------------
// Hardware.

bool intel_uc_wopcm_locked(vyra_uc* uc)
{
    // Either register is enough: each one locks on its own, so a set-up that stopped halfway also
    // counts as locked.
    intel_uncore_unit* uncore = uc_to_gt(uc)->uncore;
    return (intel_uncore_read(uncore, GUC_WOPCM_SIZE) & GUC_WOPCM_SIZE_LOCKED) ||
           (intel_uncore_read(uncore, DMA_GUC_WOPCM_OFFSET) & GUC_WOPCM_OFFSET_VALID);
}

int intel_uc_check_hw_unused(vyra_uc* uc)
{
    if (!intel_guc_is_supported(&uc->guc))
        return 0;
    // Locked registers mean a GuC region has already been set up although this driver is not going
    // to use the GuC, and the hardware set-up is refused.
    return intel_uc_wopcm_locked(uc) ? -EIO : 0;
}

int intel_uc_sanitize_hw(vyra_uc* uc)
{
    vyra_uc_firmware* images[] = {&uc->huc.fw, &uc->guc.fw};
    // Images that were transferred or running go back to loadable, since the reset below wipes
    // them from the hardware; UC_FW_LOAD_FAIL and the states before it are kept. This is done
    // before the reset, so the states fall back even when the reset fails.
    for (vyra_uc_firmware* fw : images)
        if (fw->status > UC_FW_LOAD_FAIL)
            fw->status = UC_FW_LOADABLE;
    intel_guc_sanitize(&uc->guc);

    vyra_gt* gt = uc_to_gt(uc);
    int err = intel_gt_reset_guc_domain(gt);
    if (err) {
        vyra_dev_log(gt->device, KERN_ERR, "Failed to reset GuC, ret = %d\n", err);
        return err;
    }
    u32 status = intel_uncore_read(gt->uncore, GUC_STATUS);
    // Only a warning: the reset itself reported success, so the caller still gets 0.
    if (!(status & GS_MIA_IN_RESET))
        zuv_warn(uc_label, uc_line_mia_not_in_reset, taint_warn, "GuC status: 0x%x, MIA core expected to be in reset\n",
                 status);
    return 0;
}

int intel_uc_hw_bring_up(vyra_uc* uc)
{
    vyra_guc* guc = &uc->guc;
    vyra_device* dev = uc_device(uc);
    int err = 0;

    // A missing GuC is fatal only if the WOPCM registers are already locked, the user named a
    // firmware path, or submission depends on it. For example, UC_FW_MISSING with wants_submit
    // gives -ENOENT in the log and -EIO to the caller; with none of the three, err stays 0 and
    // set-up succeeds without the GuC.
    if (!intel_uc_fw_is_loadable(&guc->fw)) {
        // Without the GuC the system runs on, unless something needs it.
        if ((intel_guc_is_supported(guc) && intel_uc_wopcm_locked(uc)) || guc->fw.path_from_user ||
            guc->wants_submit)
            err = uc_state_error(guc->fw.status);
        goto err_out;
    }
    // Has to precede the load, because the images are uploaded into the region these registers
    // define.
    err = uc_init_wopcm(uc);
    if (err)
        goto err_out;
    guc->irq_hooks->reset(guc);
    err = uc_load(uc);
    if (err)
        goto err_log_capture;
    // The channel must be open before the HuC's authentication, which is a request to the GuC. A
    // HuC that fails it does not fail the bring-up; it only shows as "authenticated:no" in the
    // summary below.
    err = intel_guc_start_communication(guc);
    if (err)
        goto err_log_capture;
    (void)intel_huc_authenticate(&uc->huc);
    if (intel_guc_submission_is_used(guc))
        intel_guc_submission_start(guc);
    if (intel_guc_slpc_is_used(guc)) {
        err = intel_guc_slpc_start(&guc->slpc);
        if (err) {
            // Submission was already started above, so it is stopped before the shared error path
            // resets the GuC under it.
            intel_guc_submission_stop(guc);
            goto err_log_capture;
        }
    }

    uc_print_fw(uc, &guc->fw, "submission", intel_guc_submission_is_used(guc));
    dev_print_info(uc_dev(uc), "[drm] GuC SLPC: %s\n", intel_guc_slpc_is_used(guc) ? "enabled" : "disabled");
    if (intel_uc_fw_is_available(&uc->huc.fw))
        uc_print_fw(uc, &uc->huc.fw, "authenticated", intel_uc_fw_is_running(&uc->huc.fw));
    return 0;

err_log_capture:
    uc_keep_failed_load_log(uc);
err_out:
    (void)intel_uc_sanitize_hw(uc);
    // err is still 0 only when the GuC was not loadable and nothing needed it; the system then
    // runs on without it.
    if (!err) {
        dev_print_notice(uc_dev(uc), "[drm] GuC is uninitialized\n");
        return 0;
    }
    vyra_dev_log(dev, KERN_ERR, "GuC initialization failed %d\n", err);
    return -EIO;
}

// ---------------------------------------------------------------------------
// Communication.

int intel_guc_start_communication(vyra_guc* guc)
{
    int err = intel_guc_ct_start(&guc->ct);
    if (err)
        return err;
    // Picks up messages posted while the interrupts were off, together with those saved by the
    // last stop.
    intel_guc_fetch_mmio_msg(guc);
    {
        irq_lock_guard locked;
        if (guc->pending_mmio_msg) {
            (void)intel_guc_process_mmio_msg(guc, &guc->pending_mmio_msg, 1);
            guc->pending_mmio_msg = 0;
        }
    }
    guc->irq_hooks->enable(guc);
    {
        // A CT message that came in before the interrupts were enabled may have raised none, so
        // the channel is looked at once by hand. Without this it could sit unread until the next
        // message.
        irq_lock_guard locked;
        intel_guc_ct_handle_event(&guc->ct);
    }
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC communication enabled\n");
    return 0;
}

void intel_guc_fetch_mmio_msg(vyra_guc* guc)
{
    intel_uncore_unit* uncore = guc_to_gt(guc)->uncore;
    irq_lock_guard locked;
    u32 msg = intel_uncore_read(uncore, GUC_HOST_MESSAGE);
    // Bits are added to those already waiting, so an unhandled message is not lost. With a mask of
    // 0x6 and 0x5 in the register, 0x4 is added; the write below clears the whole register,
    // dropping the 0x1 as well.
    guc->pending_mmio_msg |= msg & guc->mmio_msg_mask;
    intel_uncore_write(uncore, GUC_HOST_MESSAGE, 0);
}

// ---------------------------------------------------------------------------
// Reset.

void intel_uc_prepare_reset(vyra_uc* uc)
{
    // Set even without GuC support, and cleared likewise in intel_uc_finish_reset, so the flag
    // brackets every reset.
    uc->in_reset = true;
    if (!intel_guc_is_supported(&uc->guc))
        return;
    // Submission is prepared while the GuC is still up, before the sanitize below resets it. The
    // sanitize runs even if the GuC was not ready.
    if (intel_guc_is_ready(&uc->guc) && uc->guc.wants_submit)
        intel_guc_submission_prepare_reset(&uc->guc);
    (void)intel_uc_sanitize_hw(uc);
}

void intel_uc_reset_submission(vyra_uc* uc, bool stalled)
{
    if (intel_guc_submission_is_used(&uc->guc))
        intel_guc_submission_rewind(&uc->guc, stalled);
}

void intel_uc_finish_reset(vyra_uc* uc)
{
    uc->in_reset = false;
    // The GuC must have come back: if its reload failed during the reset, it is not running and
    // submission is left alone.
    if (intel_guc_is_running(&uc->guc) && uc->guc.wants_submit)
        intel_guc_submission_finish_reset(&uc->guc);
}

void intel_uc_cancel_all_requests(vyra_uc* uc)
{
    if (intel_guc_submission_is_used(&uc->guc))
        intel_guc_submission_cancel_all(&uc->guc);
}

// ---------------------------------------------------------------------------
// Power.

void intel_uc_suspend_system(vyra_uc* uc)
{
    if (!intel_guc_is_ready(&uc->guc))
        return;
    // The suspend request has to reach the hardware, so the device is kept awake for it. A failure
    // is only logged, and the system suspend goes on.
    with_intel_rpm(&uc_device(uc)->runtime_pm)
    {
        int err = intel_guc_suspend_fw(&uc->guc);
        if (err)
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Failed to suspend GuC, err=%d", err);
    }
}

void intel_uc_suspend_runtime(vyra_uc* uc)
{
    vyra_guc* guc = &uc->guc;
    // The channel is closed only after the owed replies had their chance to arrive, since they
    // come through it. The wait is limited and its result ignored, so a GuC that stays silent
    // delays the suspend but does not block it.
    if (!intel_guc_is_ready(guc))
        return;
    (void)intel_guc_wait_outstanding_g2h(guc, &guc->owed_replies, false, uc_suspend_g2h_timeout);
    uc_stop_communication(guc);
}

int intel_uc_resume_system(vyra_uc* uc) { return intel_uc_resume_common(uc, false); }

int intel_uc_resume_runtime(vyra_uc* uc) { return intel_uc_resume_common(uc, true); }

int intel_uc_wait_for_idle(vyra_uc* uc, s32 timeout)
{
    return intel_guc_wait_idle(&uc->guc, timeout);
}

bool intel_uc_uses_guc_submission(vyra_uc* uc) { return intel_guc_submission_is_used(&uc->guc); }

// ---------------------------------------------------------------------------
// What the GT's firmware stages ask.

void intel_uc_fetch_firmwares(vyra_gt* gt)
{
    vyra_uc* uc = &gt->microcontrollers;
    // Two cases skip the call: no table chosen yet, and the inactive table with its null slot.
    if (uc->ops && uc->ops->fetch_fw)
        uc->ops->fetch_fw(uc);
}

void intel_uc_cleanup_firmwares(vyra_gt* gt)
{
    vyra_uc* uc = &gt->microcontrollers;
    if (uc->ops && uc->ops->release_fw)
        uc->ops->release_fw(uc);
}

u32 intel_gt_guc_fw_upload_size(vyra_gt* gt) { return intel_uc_fw_upload_size(&gt->microcontrollers.guc.fw); }

u32 intel_gt_huc_fw_upload_size(vyra_gt* gt) { return intel_uc_fw_upload_size(&gt->microcontrollers.huc.fw); }

// Answers from intel_guc_is_used, the same test that decides whether intel_uc_bring_up does
// anything.
bool intel_gt_guc_fw_available(vyra_gt* gt) { return intel_guc_is_used(&gt->microcontrollers.guc); }

// A GT whose early set-up has not run yet has no device and no GuC part.
u32 intel_gt_wopcm_guc_size(vyra_gt* gt) { return gt->device ? gt->device->wopcm.guc_size : 0; }

}  // namespace vmod
