// The GuC core: registers and interrupt hooks per generation, bring-up and
// boot, the MMIO request channel, the host message bits, suspend and its
// GGTT buffers.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ads.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_rc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_wait.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

// Takes the GuC through its life: choosing registers and interrupt hooks, building its buffers and
// boot parameters, loading the firmware, exchanging requests through scratch registers, and
// putting it back to loadable for suspend. Early set-up has to run first, as it fills in the send
// registers, doorbell and hooks used everywhere else, and the send registers' forcewake domains
// must be known before the first MMIO request. Bring-up computes the boot parameters from the
// buffers it allocated; a separate call writes them to the hardware. The firmware status links the
// stages, since teardown, suspend and the readiness checks all depend on it.
constexpr const char* guc_label = "drivers/gpu/drm/vyra/gt/uc/intel_guc";
constexpr int guc_line_gen9_enable = 94;
constexpr int guc_line_gen11_enable = 130;

// A boot that never reports ready is given up after 100,000 us, which is 100 ms.
constexpr u32 guc_boot_wait_us = 100'000;
// MMIO requests: the first reply, a busy GuC, and the whole request with
// its retries.
constexpr u32 mmio_reply_fast_us = 10;
constexpr u32 mmio_reply_slow_ms = 10;
// Bounds the wait within one attempt while the GuC keeps answering busy.
constexpr u64 mmio_busy_us = 1'000'000;
// Checked only after a retry reply, so it stops further attempts but does not cut short one in
// progress; a request can last longer than this one second.
constexpr u64 mmio_request_limit_ns = 1'000'000'000;

// The GuC's boot registers take the GT domain.
constexpr u32 guc_boot_fw_domain = FORCEWAKE_BLITTER;

// The host message bits that flush the log.
constexpr u32 guc_msg_log_bits = 1u << 1 | 1u << 3;

vyra_device* guc_device(vyra_guc* guc) { return guc_to_gt(guc)->device; }
intel_uncore_unit* guc_uncore(vyra_guc* guc) { return guc_to_gt(guc)->uncore; }

// The send registers are consecutive dwords: i = 3 lies 12 bytes after the first.
guc_reg guc_send_reg(vyra_guc* guc, u32 i) { return hw_reg_at(guc->mmio_send.first_reg, i, 4); }

// ---------------------------------------------------------------------------
// Interrupt hooks.

void gen11_guc_reset(vyra_guc* guc)
{
    // The enable and disable hooks write their registers under this same lock, so the three cannot
    // interleave.
    irq_lock_guard locked;
    (void)gen11_gt_reset_one_iir(guc_to_gt(guc), 0, GEN11_GUC_INTR_BIT);
}

// Clears a stale identity bit, then enables the source and unmasks it last. A bit found still set
// is reported once for the whole driver, because the flag is static and not kept per GuC.
void gen11_guc_enable(vyra_guc* guc)
{
    static bool warned;
    vyra_gt* gt = guc_to_gt(guc);
    irq_lock_guard locked;
    if (gen11_gt_reset_one_iir(gt, 0, GEN11_GUC_INTR_BIT) && !warned) {
        warned = true;
        zuv_warn(guc_label, guc_line_gen11_enable, taint_warn, "%s\n",
                 "WARN_ON_ONCE(gen11_gt_reset_one_iir(gt, 0, (25)))");
    }
    intel_uncore_write(gt->uncore, GEN11_GUC_SG_INTR_ENABLE, GEN11_GUC_SG_INTR_GUC2HOST);
    // A 0 bit in the mask register lets an interrupt through, hence the complement here and the
    // all-ones value when disabling.
    intel_uncore_write(gt->uncore, GEN11_GUC_SG_INTR_MASK, ~GEN11_GUC_SG_INTR_GUC2HOST);
}

// Shuts the source off, waits for running handlers, then clears what was latched meanwhile. The
// inner scope matters: the lock must be dropped before the wait, since a handler needing it could
// not finish, and gen11_guc_reset takes it again.
void gen11_guc_disable(vyra_guc* guc)
{
    vyra_gt* gt = guc_to_gt(guc);
    {
        irq_lock_guard locked;
        intel_uncore_write(gt->uncore, GEN11_GUC_SG_INTR_MASK, ~0u);
        intel_uncore_write(gt->uncore, GEN11_GUC_SG_INTR_ENABLE, 0);
    }
    intel_irq_sync(gt->device);
    gen11_guc_reset(guc);
}

void gen9_guc_reset(vyra_guc* guc)
{
    vyra_gt* gt = guc_to_gt(guc);
    irq_lock_guard locked;
    gt_pm_irq_clear_identity(gt, gt->pm_guc_events);
}

void gen9_guc_enable(vyra_guc* guc)
{
    static bool warned;
    vyra_gt* gt = guc_to_gt(guc);
    irq_lock_guard locked;
    // This check only looks at the identity bits and does not clear them, so the reset hook has to
    // run beforehand for the enable to start without old events.
    if ((intel_uncore_read(gt->uncore, GEN8_GT_IIR_PM) & gt->pm_guc_events) && !warned) {
        warned = true;
        zuv_warn(guc_label, guc_line_gen9_enable, taint_warn, "%s\n",
                 "WARN_ON_ONCE(intel_uncore_read(gt->uncore, ((const vyra_reg_t){ .reg = (0x44308 + (0x10 * "
                 "(2))) })) & gt->pm_guc_events)");
    }
    gt_pm_irq_enable(gt, gt->pm_guc_events);
}

// Keeps the order of the gen11 hook: disable under the lock, wait with the lock released, clear
// the leftovers last.
void gen9_guc_disable(vyra_guc* guc)
{
    vyra_gt* gt = guc_to_gt(guc);
    {
        irq_lock_guard locked;
        gt_pm_irq_disable(gt, gt->pm_guc_events);
    }
    intel_irq_sync(gt->device);
    gen9_guc_reset(guc);
}

// Filled by position, so the functions must follow the field order of vyra_guc_irq_hooks.
constexpr vyra_guc_irq_hooks gen11_guc_irq_hooks = {gen11_guc_reset, gen11_guc_enable, gen11_guc_disable};
constexpr vyra_guc_irq_hooks gen9_guc_irq_hooks = {gen9_guc_reset, gen9_guc_enable, gen9_guc_disable};

// The per-generation registers and hooks, chosen once.
struct guc_generation {
    // The lowest graphics version the entry serves.
    u32 first_ver;
    guc_reg send0;
    guc_reg doorbell;
    const vyra_guc_irq_hooks* hooks;
};
// The first entry whose version is not above the device's wins, so entries must run from newest to
// oldest. Version 12 takes the first; version 9 skips it because 9 < 11 and takes the entry for 0,
// which matches whatever is left.
constexpr guc_generation guc_generations[] = {
    {11, GEN11_SOFT_SCRATCH(0), GEN11_GUC_HOST_INTERRUPT, &gen11_guc_irq_hooks},
    {0, SOFT_SCRATCH(0), GUC_SEND_INTERRUPT, &gen9_guc_irq_hooks},
};

// Fills the array in memory only; intel_guc_write_boot_params copies it to the registers. The log
// and the ADS buffer must already have their GGTT offsets.
void guc_compute_boot_params(vyra_guc* guc)
{
    u32* p = guc->boot_params;
    // The feature word below is built with OR, so bits from an earlier bring-up would survive
    // without this clearing.
    for (u32 i = 0; i < GUC_BOOT_PARAMS; i++)
        p[i] = 0;
    // Offset and flags share one dword; the mask keeps offset bits outside the address field from
    // mixing with the flags.
    p[GUC_CTL_LOG_PARAMS] = (intel_guc_log_ggtt_offset(&guc->log) & GUC_LOG_ADDR_MASK) | GUC_LOG_PARAM_FLAGS;
    // The two feature bits have opposite senses: one is set when submission is not used, the other
    // when SLPC is. As SLPC requires submission, they are never both set.
    if (!intel_guc_submission_is_used(guc))
        p[GUC_CTL_FEATURE] |= GUC_CTL_DISABLE_SCHEDULER;
    if (intel_guc_slpc_is_used(guc))
        p[GUC_CTL_FEATURE] |= GUC_CTL_ENABLE_SLPC;
    // Levels up to 1 give the disabled value; above that the value is the level minus 2, so level
    // 2 gives 0 and level 5 gives 3.
    p[GUC_CTL_DEBUG] = guc->log.level > 1 ? static_cast<u32>(guc->log.level - 2) : GUC_LOG_DISABLED;
    // The address is passed as a page number: with 4 KiB pages, offset 0x205000 becomes 0x205
    // before it is shifted into its field. Without a buffer the word stays 0.
    if (guc->ads_binding)
        p[GUC_CTL_ADS] = (intel_guc_ggtt_offset(guc, guc->ads_binding) >> PAGE_SHIFT) << GUC_ADS_ADDR_SHIFT;
    for (u32 i = 0; i < GUC_BOOT_PARAMS; i++)
        drm_debug_print(DRM_DBG_CAT_DRIVER, "param[%2d] = %#x\n", i, p[i]);
}

}  // namespace

// The GuC is embedded in vyra_uc and that in vyra_gt, so stepping outwards twice finds the GT
// without a stored pointer. It must not be called on a vyra_guc that lives anywhere else.
vyra_gt* guc_to_gt(vyra_guc* guc)
{
    return container_of(container_of(guc, &vyra_uc::guc), &vyra_gt::microcontrollers);
}

// ---------------------------------------------------------------------------
// Set-up.

void intel_guc_setup_early(vyra_guc* guc)
{
    // Static, because the key's address identifies the mutex to the lock checker and must stay
    // valid as long as the mutex; every GuC shares it.
    static const char send_key = 0;
    vyra_gt* gt = guc_to_gt(guc);
    intel_uc_fw_choose_blob(&guc->fw, UC_FW_TYPE_GUC);
    intel_guc_ct_setup_early(&guc->ct);
    intel_guc_log_setup_early(&guc->log);
    intel_guc_submission_setup_early(guc);
    intel_guc_slpc_setup_early(&guc->slpc);
    intel_guc_rc_setup_early(guc);
    mutex_setup(&guc->send_mutex, "&guc->send_mutex", &send_key);

    u32 ver = GRAPHICS_VER(gt->device);
    for (const guc_generation& g : guc_generations) {
        if (ver < g.first_ver)
            continue;
        guc->doorbell_reg = g.doorbell;
        guc->mmio_send.first_reg = g.send0;
        guc->irq_hooks = g.hooks;
        break;
    }
    guc->mmio_send.reg_count = GUC_MMIO_SEND_REGS;
    // Events already chosen for this GT are kept.
    if (!gt->pm_guc_events)
        gt->pm_guc_events = GUC_INTR_GUC2HOST;
}

// Collects the union of the domains needed to read and write each send register.
// intel_guc_mmio_request holds that union for the whole exchange, which lets the code beneath it
// use the raw _fw accessors.
void intel_guc_setup_send_regs(vyra_guc* guc)
{
    intel_uncore_unit* uncore = guc_uncore(guc);
    u32 domains = 0;
    for (u32 i = 0; i < guc->mmio_send.reg_count; i++)
        domains |= intel_uncore_fw_domains_for_reg(uncore, guc_send_reg(guc, i), FW_REG_READ | FW_REG_WRITE);
    guc->mmio_send.fw_domains = domains;
}

void intel_guc_setup_late(vyra_guc* guc) { intel_guc_ads_capture_default_images(guc); }

// Each failure jumps to the label that undoes the finished steps, latest first: a failed ADS
// creation lands on err_log, which destroys the log and unpins the firmware. A new step needs its
// own label here and a matching release in intel_guc_tear_down.
int intel_guc_bring_up(vyra_guc* guc)
{
    vyra_gt* gt = guc_to_gt(guc);
    int err = intel_uc_fw_pin(&guc->fw);
    if (err)
        goto out;
    err = intel_guc_log_create(&guc->log);
    if (err)
        goto err_fw;
    err = intel_guc_ads_create(guc);
    if (err)
        goto err_log;
    err = intel_guc_ct_alloc_buffers(&guc->ct);
    if (err)
        goto err_ads;
    if (intel_guc_submission_is_used(guc)) {
        err = intel_guc_submission_bring_up(guc);
        if (err)
            goto err_ct;
        if (guc->slpc.wants_run) {
            err = intel_guc_slpc_bring_up(&guc->slpc);
            if (err)
                goto err_submission;
        }
    }
    guc_compute_boot_params(guc);
    intel_ggtt_use_guc_invalidate(gt->ggtt);
    // Set last, because teardown takes this status to mean that all the steps above succeeded.
    guc->fw.status = UC_FW_LOADABLE;
    return 0;

err_submission:
    intel_guc_submission_tear_down(guc);
err_ct:
    intel_guc_ct_release(&guc->ct);
err_ads:
    intel_guc_ads_destroy(guc);
err_log:
    intel_guc_log_destroy(&guc->log);
err_fw:
    intel_uc_fw_unpin(&guc->fw);
out:
    vyra_dev_log(gt->device, KERN_ERR, "failed with %d\n", err);
    return err;
}

void intel_guc_tear_down(vyra_guc* guc)
{
    // A failed bring-up has already released its own parts, so this check keeps them from being
    // released twice.
    if (!intel_uc_fw_is_loadable(&guc->fw))
        return;
    // The GGTT stops invalidating through the GuC before the channel and buffers go away.
    intel_ggtt_drop_guc_invalidate(guc_to_gt(guc)->ggtt);
    if (intel_guc_submission_is_used(guc)) {
        if (guc->slpc.wants_run)
            intel_guc_slpc_tear_down(&guc->slpc);
        intel_guc_submission_tear_down(guc);
    }
    intel_guc_ct_release(&guc->ct);
    intel_guc_ads_destroy(guc);
    intel_guc_log_destroy(&guc->log);
    intel_uc_fw_unpin(&guc->fw);
}

// ---------------------------------------------------------------------------
// Boot.

void intel_guc_write_boot_params(vyra_guc* guc)
{
    intel_uncore_unit* uncore = guc_uncore(guc);
    // Held across the loop so that the domain stays awake for the whole series of writes.
    intel_uncore_fw_get(uncore, guc_boot_fw_domain);
    intel_uncore_write(uncore, SOFT_SCRATCH(0), 0);
    // Scratch 0 is not a parameter slot, so parameter i goes to scratch i + 1.
    for (u32 i = 0; i < GUC_BOOT_PARAMS; i++)
        intel_uncore_write(uncore, SOFT_SCRATCH(i + 1), guc->boot_params[i]);
    intel_uncore_fw_put(uncore, guc_boot_fw_domain);
}

// LAPIC-done counts as booted only together with the MIA core state bit; without that bit the boot
// wait goes on.
bool intel_guc_status_ready(u32 status)
{
    u32 uk = field_get(GS_UKERNEL, status);
    return uk == GS_UKERNEL_READY || (uk == GS_UKERNEL_LAPIC_DONE && (status & GS_MIA_CORE_STATE));
}

namespace {

// Has to finish before the DMA upload, because the boot ROM checks the firmware against the
// signature placed in the scratch registers here.
void guc_prepare_load(vyra_guc* guc)
{
    vyra_device* dev = guc_device(guc);
    intel_uncore_unit* uncore = guc_uncore(guc);
    intel_uncore_write(uncore, GUC_SHIM_CONTROL, GUC_SHIM_CONTROL_VALUE);
    // Only low-power version 9 devices use the other PM config register; later versions take the
    // GEN9 one as well.
    bool gen9_lp = GRAPHICS_VER(dev) == 9 && INTEL_INFO(dev)->is_lp;
    intel_uncore_write(uncore, gen9_lp ? GEN9LP_GT_PM_CONFIG : GEN9_GT_PM_CONFIG, GT_DOORBELL_ENABLE);
    if (GRAPHICS_VER(dev) == 9) {
        if (!(intel_uncore_read(uncore, GUC_MISCCPCTL) & GEN8_DOP_CLOCK_GATE_GUC_ENABLE))
            intel_uncore_rmw(uncore, GUC_MISCCPCTL, 0, GEN8_DOP_CLOCK_GATE_GUC_ENABLE);
        intel_uncore_write(uncore, GUC_ARAT_C6DIS, GUC_ARAT_C6DIS_VALUE);
    }
    u32 rsa[UC_RSA_BYTES / 4] = {};
    (void)intel_uc_fw_read_rsa(&guc->fw, rsa, sizeof(rsa));
    for (u32 i = 0; i < UC_RSA_BYTES / 4; i++)
        intel_uncore_write(uncore, UOS_RSA_SCRATCH(i), rsa[i]);
}

// The status at the end of a failed boot, decoded to the error it means.
int guc_boot_failure(vyra_guc* guc, u32 status)
{
    drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC load failed: status = 0x%08X\n", status);
    drm_debug_print(DRM_DBG_CAT_DRIVER,
                    "GuC load failed: status: Reset = %d, BootROM = 0x%02X, UKernel = 0x%02X, MIA = 0x%02X, Auth = "
                    "0x%02X\n",
                    status & GS_MIA_IN_RESET, field_get(GS_BOOTROM, status), field_get(GS_UKERNEL, status),
                    field_get(GS_MIA, status), field_get(GS_AUTH, status));
    // A timeout is the default and the causes below replace it. The exception is tested last, so
    // it wins if a signature failure is reported too.
    int err = -ETIMEDOUT;
    if (field_get(GS_BOOTROM, status) == GS_BOOTROM_RSA_FAILED) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC firmware signature verification failed\n");
        err = -ENOEXEC;
    }
    if (field_get(GS_UKERNEL, status) == GS_UKERNEL_EXCEPTION) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GuC firmware exception. EIP: %#x\n",
                        intel_uncore_read(guc_uncore(guc), GUC_EXCEPTION_EIP));
        err = -ENXIO;
    }
    return err;
}

}  // namespace

// Every return leaves the firmware status updated: running on success, load failure otherwise.
// When the wait fails, its error is replaced by the one guc_boot_failure decodes from the last
// status read.
int intel_guc_load_firmware(vyra_guc* guc)
{
    intel_uncore_unit* uncore = guc_uncore(guc);
    guc_prepare_load(guc);
    int err = intel_uc_fw_dma_upload(&guc->fw, GUC_WOPCM_IMAGE_OFFSET, UC_DMA_GUC_IMAGE);
    if (err) {
        guc->fw.status = UC_FW_LOAD_FAIL;
        return err;
    }
    // Declared outside the lambda so that the last value read is still there to decode after a
    // timeout.
    u32 status = 0;
    err = intel_uc_wait_for(
        [&] {
            status = intel_uncore_read(uncore, GUC_STATUS);
            return intel_guc_status_ready(status);
        },
        0, guc_boot_wait_us);
    if (!err) {
        guc->fw.status = UC_FW_RUNNING;
        return 0;
    }
    guc->fw.status = UC_FW_LOAD_FAIL;
    return guc_boot_failure(guc, status);
}

// ---------------------------------------------------------------------------
// The MMIO request channel.

namespace {

// Writes the request, rings the doorbell and polls send register 0, where the reply replaces the
// request's first dword and carries the GuC's origin bit. A busy reply starts a second, longer
// wait. The caller must hold send_mutex and the forcewake domains, as the _fw accessors take none
// themselves. The returned header is a valid reply only when err is 0 and the origin bit is set.
u32 mmio_send_and_wait(vyra_guc* guc, const u32* request, u32 len, int* err)
{
    intel_uncore_unit* uncore = guc_uncore(guc);
    for (u32 i = 0; i < len; i++)
        intel_uncore_write_fw(uncore, guc_send_reg(guc, i), request[i]);
    (void)intel_uncore_read_fw(uncore, guc_send_reg(guc, len ? len - 1 : 0));
    // The read just before pushes the request writes out to the device, so the GuC finds the whole
    // request when the doorbell rings.
    intel_uncore_write_fw(uncore, guc->doorbell_reg, GUC_SEND_TRIGGER);
    u32 header = 0;
    *err = intel_uncore_poll_reg_fw(uncore, guc_send_reg(guc, 0), GUC_HXG_ORIGIN_GUC, GUC_HXG_ORIGIN_GUC,
                                    mmio_reply_fast_us, mmio_reply_slow_ms, &header);
    if (*err || guc_hxg_type(header) != GUC_HXG_TYPE_NO_RESPONSE_BUSY)
        return header;
    *err = intel_uc_wait_for(
        [&] {
            header = intel_uncore_read_fw(uncore, guc_send_reg(guc, 0));
            // A vanished origin bit also ends the wait; mmio_exchange then turns it into -EPROTO.
            return !(header & GUC_HXG_ORIGIN_GUC) || guc_hxg_type(header) != GUC_HXG_TYPE_NO_RESPONSE_BUSY;
        },
        mmio_reply_fast_us, mmio_busy_us);
    return header;
}

int mmio_reply(vyra_guc* guc, u32 header, u32* reply, u32 reply_size)
{
    if (!reply)
        return static_cast<int>(header & GUC_HXG_DATA_MASK);
    // Limited by both the buffer and the registers: a 2-dword buffer gets 2 dwords even if there
    // are more registers, and the rest is dropped without an error.
    u32 count = reply_size < guc->mmio_send.reg_count ? reply_size : guc->mmio_send.reg_count;
    if (!count)
        return 0;
    reply[0] = header;
    for (u32 i = 1; i < count; i++)
        reply[i] = intel_uncore_read_fw(guc_uncore(guc), guc_send_reg(guc, i));
    return static_cast<int>(count);
}

// Each pass writes the whole request again, because the previous reply has overwritten at least
// send register 0. Only a retry reply continues the loop; any other outcome returns.
int mmio_exchange(vyra_guc* guc, const u32* request, u32 len, u32* reply, u32 reply_size)
{
    // A GuC that keeps asking for a retry is asked less often and given up
    // on after the limit.
    u64 start = zuv_clock_raw_ns();
    u32 backoff_us = UC_WAIT_FIRST_SLEEP_US;
    for (;;) {
        int err;
        u32 header = mmio_send_and_wait(guc, request, len, &err);
        if (!err && !(header & GUC_HXG_ORIGIN_GUC))
            err = -EPROTO;
        // Comes before the type checks because after a timeout the header need not be a reply at
        // all.
        if (err == -ETIMEDOUT || (!err && guc_hxg_type(header) == GUC_HXG_TYPE_NO_RESPONSE_BUSY)) {
            intel_guc_err(guc, "mmio request %#x: no reply %x\n", request[0], header);
            return -ETIMEDOUT;
        }
        u32 type = guc_hxg_type(header);
        if (!err && type == GUC_HXG_TYPE_NO_RESPONSE_RETRY) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "mmio request %#x: retrying, reason %u\n", request[0],
                            header & GUC_HXG_DATA_MASK);
            if (zuv_clock_raw_ns() - start > mmio_request_limit_ns) {
                intel_guc_err(guc, "mmio request %#x: no reply %x\n", request[0], header);
                return -ETIMEDOUT;
            }
            zuv_delay_us(backoff_us, backoff_us * 2);
            // Doubling stops once the limit is reached, so the last value can exceed it: starting
            // from 10 with a limit of 1000, the delay would grow to 640, then 1280, and stay
            // there.
            if (backoff_us < UC_WAIT_LAST_DOUBLING_US)
                backoff_us <<= 1;
            continue;
        }
        if (!err && type == GUC_HXG_TYPE_RESPONSE_FAILURE) {
            intel_guc_err(guc, "mmio request %#x: failure %x/%u\n", request[0], header & GUC_HXG_ERROR_MASK,
                            header >> GUC_HXG_HINT_SHIFT & GUC_HXG_HINT_MASK);
            return -ENXIO;
        }
        if (err || type != GUC_HXG_TYPE_RESPONSE_SUCCESS) {
            intel_guc_err(guc, "mmio request %#x: unexpected reply %#x\n", request[0], header);
            return -EPROTO;
        }
        return mmio_reply(guc, header, reply, reply_size);
    }
}

}  // namespace

int intel_guc_mmio_request(vyra_guc* guc, const u32* request, u32 len, u32* reply, u32 reply_size)
{
    // An empty request gets the same error as one that is too long; the code below relies on
    // request[0] being present.
    if (!len || len > guc->mmio_send.reg_count)
        return -EMSGSIZE;
    intel_uncore_unit* uncore = guc_uncore(guc);
    // Request and reply share the same registers, so a second sender would overwrite the first
    // one's exchange. Taking a mutex also means that callers must be able to sleep.
    mutex_guard serial(&guc->send_mutex);
    intel_uncore_fw_get(uncore, guc->mmio_send.fw_domains);
    int ret = mmio_exchange(guc, request, len, reply, reply_size);
    intel_uncore_fw_put(uncore, guc->mmio_send.fw_domains);
    return ret;
}

void intel_guc_kick(vyra_guc* guc) { intel_uncore_write(guc_uncore(guc), guc->doorbell_reg, GUC_SEND_TRIGGER); }

int intel_guc_process_mmio_msg(vyra_guc* guc, const u32* msg, u32 len)
{
    if (!len)
        return -EPROTO;
    // A bit counts only if the GuC set it, the mask enables it and it is a log bit: message 0xa
    // with mask 0x8 leaves 0x8, bit 3, and flushes. Both bits together still flush once, and other
    // bits are ignored with a result of 0.
    if (msg[0] & guc->mmio_msg_mask & guc_msg_log_bits)
        intel_guc_log_flush_event(&guc->log);
    return 0;
}

int intel_guc_auth_huc_request(vyra_guc* guc, u32 rsa_offset)
{
    u32 action[] = {GUC_ACTION_HOST2GUC_AUTHENTICATE_HUC, rsa_offset};
    // This goes through the command transport and not the MMIO registers, so the transport has to
    // be running.
    return intel_guc_ct_send(&guc->ct, action, 2, nullptr, 0, 0);
}

// ---------------------------------------------------------------------------
// Suspend and resume.

void intel_guc_sanitize(vyra_guc* guc)
{
    // States up to and including a failed load are kept, so a GuC that could not be loaded does
    // not start to look loadable.
    if (guc->fw.status > UC_FW_LOAD_FAIL)
        guc->fw.status = UC_FW_LOADABLE;
    // The disable hook waits for running handlers, so none of them can leave a new message after
    // the pending ones are cleared below.
    guc->irq_hooks->disable(guc);
    guc->pending_mmio_msg = 0;
    guc->ct.is_enabled = false;
}

int intel_guc_suspend_fw(vyra_guc* guc)
{
    if (!intel_guc_is_ready(guc))
        return 0;
    if (guc->wants_submit) {
        u32 action = GUC_ACTION_HOST2GUC_RESET_CLIENT;
        int err = intel_guc_mmio_request(guc, &action, 1, nullptr, 0);
        // A failed request is only logged: the GuC is still marked as not running and the suspend
        // goes on with 0.
        if (err < 0)
            vyra_dev_log(guc_device(guc), KERN_ERR, "GuC suspend: RESET_CLIENT action failed with error %d!\n", err);
    }
    intel_guc_sanitize(guc);
    return 0;
}

int intel_guc_resume_fw(vyra_guc*) { return 0; }

// ---------------------------------------------------------------------------
// GGTT memory.

vyra_vma* intel_guc_alloc_ggtt_buffer(vyra_guc* guc, u32 size)
{
    vyra_gt* gt = guc_to_gt(guc);
    drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(gt->device, size);
    if (IS_ERR(obj))
        return reinterpret_cast<vyra_vma*>(obj);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &gt->ggtt->vm, nullptr);
    // One error path serves both steps: a failed lookup supplies its own error and skips the pin.
    int err = IS_ERR(vma) ? static_cast<int>(PTR_ERR(vma))
                          : vyra_vma_pin_global(vma, nullptr, 0, gt->ggtt->pin_bias | PIN_OFFSET_BIAS);
    if (err) {
        vyra_gem_object_put(obj);
        return static_cast<vyra_vma*>(ERR_PTR(err));
    }
    // The GuC accesses this memory on its own, so its pages must not be reclaimed while it is in
    // use.
    vyra_vma_exclude_from_shrinker(vma);
    return vma;
}

int intel_guc_alloc_mapped_buffer(vyra_guc* guc, u32 size, vyra_vma** out, void** vaddr)
{
    vyra_vma* vma = intel_guc_alloc_ggtt_buffer(guc, size);
    if (IS_ERR(vma))
        return static_cast<int>(PTR_ERR(vma));
    // Local memory is mapped write-combined, system memory write-back.
    u32 type = intel_guc_buffer_in_lmem(vma) ? MAP_WC : MAP_WB;
    void* map = vyra_gem_object_lock_and_map(vma->obj, type);
    if (IS_ERR(map)) {
        // On failure the buffer is released and both outputs stay untouched, so the caller has
        // nothing to undo.
        vyra_vma_unpin_and_drop(&vma, 0);
        return static_cast<int>(PTR_ERR(map));
    }
    *out = vma;
    *vaddr = map;
    return 0;
}

// The cast keeps the low 32 bits, so it relies on GGTT offsets lying below 4 GiB.
u32 intel_guc_ggtt_offset(vyra_guc*, vyra_vma* vma) { return static_cast<u32>(vyra_vma_offset(vma)); }

bool intel_guc_buffer_in_lmem(vyra_vma* vma)
{
    const gpu_memory_region* region = vma->obj->mm.region;
    // An object without a region counts as not local.
    return region && region->type == INTEL_MEMORY_LOCAL;
}

void intel_guc_err(vyra_guc* guc, const char* fmt, ...)
{
    // Text beyond 255 characters is cut, as vsnprintf reserves the last byte for the terminator.
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    dev_print_err(&guc_device(guc)->pdev->dev, "[drm] *ERROR* %s", text);
}

// ---------------------------------------------------------------------------
// Dump.

void intel_guc_print_load_status(vyra_uc_firmware* fw, drm_print_sink* p)
{
    if (!intel_uc_fw_is_supported(fw)) {
        drm_printer_printf(p, "GuC not supported\n");
        return;
    }
    if (fw->status <= UC_FW_DISABLED) {
        drm_printer_printf(p, "GuC disabled\n");
        return;
    }
    intel_uc_fw_print_info(fw, p);
    vyra_gt* gt = intel_uc_fw_gt(fw);
    // The registers need the device awake, so the runtime PM reference covers all the reads in
    // this block.
    with_intel_rpm(&gt->device->runtime_pm)
    {
        // Read once, so that the fields printed below all come from the same moment.
        u32 status = intel_uncore_read(gt->uncore, GUC_STATUS);
        drm_printer_printf(p, "\nGuC status 0x%08x:\n", status);
        drm_printer_printf(p, "\tBootrom status = 0x%x\n", field_get(GS_BOOTROM, status));
        drm_printer_printf(p, "\tuKernel status = 0x%x\n", field_get(GS_UKERNEL, status));
        drm_printer_printf(p, "\tMIA Core status = 0x%x\n", field_get(GS_MIA, status));
        drm_printer_printf(p, "\nScratch registers:\n");
        for (u32 i = 0; i < SOFT_SCRATCH_COUNT; i++)
            drm_printer_printf(p, "\t%2d: \t0x%x\n", i, intel_uncore_read(gt->uncore, SOFT_SCRATCH(i)));
    }
}

}  // namespace vmod
