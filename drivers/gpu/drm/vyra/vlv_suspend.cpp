// The VALLEYVIEW and CHERRYVIEW GT power hand-over around the low-power
// state.
#include "drivers/gpu/drm/vyra/vlv_suspend.h"

#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vlv_suspend_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/ktime.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Hands the GT over to its low-power state and takes it back. Suspend waits for the render and
// media wells, forces the graphics clock on, forbids GT wake, saves the registers and releases the
// clock. Resume forces the clock, writes the registers back, allows wake and releases the clock
// again. Both halves share the save area in dev->vlv_s0ix_state and skip the register copy when it
// is null. Suspend stops and undoes its steps on an error, while resume carries on and keeps the
// first error.
constexpr u32 vlv_pw_wait_ms = 3;
constexpr u32 vlv_pw_wait_first_us = 10;
// The wait doubles while it is at most this value: 10, 20, 40 and so on to 640, then 1280, where
// it stays.
constexpr u32 vlv_pw_wait_last_doubling_us = 999;
constexpr u32 vlv_gfx_clock_fast_us = 2;
constexpr u32 vlv_gfx_clock_slow_ms = 20;

void vlv_s0ix_save_regs(vyra_device* dev, vlv_s0ix_save* s)
{
    for (u32 i = 0; i < VLV_S0IX_REG_COUNT; i++)
        s->regs[i] = intel_uncore_read(&dev->uncore, VLV_S0IX_REGS[i]);
}

// Slot i belongs to VLV_S0IX_REGS[i], so the table order must be the same for saving and
// restoring. Three registers cannot take their saved value unchanged.
void vlv_s0ix_restore_regs(vyra_device* dev, const vlv_s0ix_save* s)
{
    intel_uncore_unit* uncore = &dev->uncore;
    for (u32 i = 0; i < VLV_S0IX_REG_COUNT; i++) {
        const vyra_reg reg = VLV_S0IX_REGS[i];
        u32 value = s->regs[i];
        if (reg == ARB_MODE) {
            // The upper half selects which lower bits a write changes, so a saved 0x0010 goes out
            // as 0xffff0010; without the mask bits the write would have no effect.
            value |= ARB_MODE_ALL_MASK_BITS;
        } else if (reg == VLV_GTLC_WAKE_CTRL) {
            // Wake stays as it is now; allow-wake restores it.
            value = (value & ~VLV_GTLC_ALLOWWAKEREQ) |
                    (intel_uncore_read(uncore, reg) & VLV_GTLC_ALLOWWAKEREQ);
        } else if (reg == VLV_GTLC_SURVIVABILITY_REG) {
            // The clock force stays as it is now; releasing it comes later.
            value = (value & ~VLV_GFX_CLK_FORCE_ON_BIT) |
                    (intel_uncore_read(uncore, reg) & VLV_GFX_CLK_FORCE_ON_BIT);
        }
        intel_uncore_write(uncore, reg, value);
    }
}

}  // namespace

int vlv_suspend_setup(vyra_device* dev)
{
    // CHERRYVIEW also returns 0 here but gets no save area, so its hand-over runs without the
    // register copy.
    if (!IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        return 0;
    dev->vlv_s0ix_state = static_cast<vlv_s0ix_save*>(kzalloc(sizeof(vlv_s0ix_save), ALLOC_KERNEL));
    return dev->vlv_s0ix_state ? 0 : -ENOMEM;
}

void vlv_suspend_teardown(vyra_device* dev)
{
    kfree(dev->vlv_s0ix_state);
    dev->vlv_s0ix_state = nullptr;
}

// Polls until the bits under mask equal value, sleeping between reads, so the caller must be able
// to sleep.
int vlv_wait_pw_status(vyra_device* dev, u32 mask, u32 value)
{
    const u64 deadline = zuv_clock_raw_ns() + static_cast<u64>(vlv_pw_wait_ms) * 1'000'000;
    u32 wait_us = vlv_pw_wait_first_us;
    for (;;) {
        // The clock is sampled before the register, so a thread that slept past the deadline still
        // gets one last read before -ETIMEDOUT.
        const bool expired = zuv_clock_raw_ns() > deadline;
        if ((intel_uncore_read(&dev->uncore, VLV_GTLC_PW_STATUS) & mask) == value)
            return 0;
        if (expired)
            return -ETIMEDOUT;
        zuv_delay_us(wait_us, wait_us * 2);
        if (wait_us <= vlv_pw_wait_last_doubling_us)
            wait_us <<= 1;
    }
}

int vlv_gt_wake_allow(vyra_device* dev, bool allow)
{
    intel_uncore_unit* uncore = &dev->uncore;
    u32 val = intel_uncore_read(uncore, VLV_GTLC_WAKE_CTRL) & ~VLV_GTLC_ALLOWWAKEREQ;
    if (allow)
        val |= VLV_GTLC_ALLOWWAKEREQ;
    intel_uncore_write(uncore, VLV_GTLC_WAKE_CTRL, val);
    (void)intel_uncore_read(uncore, VLV_GTLC_WAKE_CTRL);  // posting read

    // The acknowledge bit must follow the request: set after allowing wake, clear after forbidding
    // it.
    const u32 want = allow ? VLV_GTLC_ALLOWWAKEACK : 0;
    int err = vlv_wait_pw_status(dev, VLV_GTLC_ALLOWWAKEACK, want);
    if (err)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timeout disabling GT waking\n");
    return err;
}

int vlv_gfx_clock_force(vyra_device* dev, bool on)
{
    intel_uncore_unit* uncore = &dev->uncore;
    u32 val = intel_uncore_read(uncore, VLV_GTLC_SURVIVABILITY_REG) & ~VLV_GFX_CLK_FORCE_ON_BIT;
    if (on)
        val |= VLV_GFX_CLK_FORCE_ON_BIT;
    intel_uncore_write(uncore, VLV_GTLC_SURVIVABILITY_REG, val);
    // Releasing the clock needs no status wait, so this direction returns 0.
    if (!on)
        return 0;

    int err = intel_uncore_poll_reg(uncore, VLV_GTLC_SURVIVABILITY_REG, VLV_GFX_CLK_STATUS_BIT,
                                    VLV_GFX_CLK_STATUS_BIT, vlv_gfx_clock_fast_us, vlv_gfx_clock_slow_ms, nullptr);
    if (err)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timeout waiting for GFX clock force-on (%08x)\n",
                      intel_uncore_read(uncore, VLV_GTLC_SURVIVABILITY_REG));
    return err;
}

void vlv_gt_access_error_check(vyra_device* dev)
{
    if (!(intel_uncore_read(&dev->uncore, VLV_GTLC_PW_STATUS) & VLV_GTLC_ALLOWWAKEERR))
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "GT register access while GT waking disabled\n");
    intel_uncore_write(&dev->uncore, VLV_GTLC_PW_STATUS, VLV_GTLC_ALLOWWAKEERR);
}

int vlv_s0ix_suspend_finish(vyra_device* dev)
{
    if (!IS_VLV_OR_CHV(dev))
        return 0;

    const u32 wells = VLV_GTLC_PW_RENDER_STATUS_MASK | VLV_GTLC_PW_MEDIA_STATUS_MASK;
    // A timeout here is only logged; the suspend goes on.
    if (vlv_wait_pw_status(dev, wells, 0))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "timeout waiting for GT wells to go %s\n", "off");

    const u32 mask = VLV_GTLC_RENDER_CTX_EXISTS | VLV_GTLC_MEDIA_CTX_EXISTS;
    vyra_warn_on(dev, (intel_uncore_read(&dev->uncore, VLV_GTLC_WAKE_CTRL) & mask) != mask,
                 "drm_WARN_ON((intel_uncore_read(&dev_priv->uncore, ((const vyra_reg_t){ .reg = (0x130090) })) & "
                 "mask) != mask)");

    vlv_gt_access_error_check(dev);

    int err = vlv_gfx_clock_force(dev, true);
    if (err) {
        (void)vlv_gfx_clock_force(dev, false);
        return err;
    }
    err = vlv_gt_wake_allow(dev, false);
    // Undone in reverse order: wake is allowed again while the clock is still forced on.
    if (err) {
        (void)vlv_gt_wake_allow(dev, true);
        (void)vlv_gfx_clock_force(dev, false);
        return err;
    }
    // Saved with wake forbidden and the clock forced, which is why the restore takes those two
    // bits from the live registers.
    if (dev->vlv_s0ix_state)
        vlv_s0ix_save_regs(dev, dev->vlv_s0ix_state);

    err = vlv_gfx_clock_force(dev, false);
    if (err) {
        (void)vlv_gt_wake_allow(dev, true);
        (void)vlv_gfx_clock_force(dev, false);
        return err;
    }
    return 0;
}

int vlv_s0ix_resume_start(vyra_device* dev, bool rpm_resume)
{
    if (!IS_VLV_OR_CHV(dev))
        return 0;

    // Every step runs; the first error is the answer.
    int ret = vlv_gfx_clock_force(dev, true);
    // Runs even if forcing the clock failed, as do the steps below; ret keeps the earliest error.
    if (dev->vlv_s0ix_state)
        vlv_s0ix_restore_regs(dev, dev->vlv_s0ix_state);
    int err = vlv_gt_wake_allow(dev, true);
    if (!ret)
        ret = err;
    err = vlv_gfx_clock_force(dev, false);
    if (!ret)
        ret = err;
    vlv_gt_access_error_check(dev);
    // Only a runtime resume sets up clock gating here, and only if the display code supplies the
    // hook.
    if (rpm_resume && dev->display.setup_clock_gating)
        dev->display.setup_clock_gating(dev);
    return ret;
}

}  // namespace vmod
