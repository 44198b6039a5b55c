// Display power around system and runtime suspend: the INIT references
// dropped and retaken, the display core uninitialised and initialised
// again, DC9 entered and left; the HASWELL/BROADWELL LC PLL check of
// initialisation.
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pch_refclk.h"
#include "drivers/gpu/drm/vyra/display/intel_pps_regs.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Takes the display's power down for suspend and brings it back in reverse order. For system
// suspend, one step drops the INIT references and shuts the display core down, and a late step
// enters DC9 or, on HASWELL and BROADWELL, package C8; resume leaves that state early and restores
// core and references afterwards. core_suspended links the two halves: it tells resume whether the
// core needs a full initialisation or just its INIT reference. A second pair of functions does
// core and DC9 or C8 in a single call each. Hardware timeouts on the C8 path are logged and the
// sequence carries on.
bool pwr_susp_is_bxt_glk(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE);
}

bool pwr_susp_is_hsw_bdw(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL);
}

// CANNONLAKE PCHs and later: the reference clock run of south chicken 1.
bool pwr_susp_pch_refclk_run(const vyra_device* dev)
{
    return dev->pch_type >= PCH_CANNONLAKE && dev->pch_type < PCH_DG1;
}

// Drops one INIT reference kept in *wakeref.
void pwr_susp_drop_init(vyra_device* dev, intel_wakeref_t* wakeref)
{
    *wakeref = 0;
    // The domain goes first, because switching wells needs register access, which the runtime PM
    // reference keeps possible. Nothing checks that a reference was held, so the caller must own
    // one.
    intel_display_power_drop_ref(dev, power_domain::INIT);
    intel_rpm_put_ref(&dev->runtime_pm);
}

void pwr_susp_set_south_refclk_run(vyra_device* dev, bool disable)
{
    u32 old = intel_de_read(dev, SOUTH_CHICKEN1);
    u32 val = disable ? old | SBCLK_RUN_REFCLK_DIS : old & ~SBCLK_RUN_REFCLK_DIS;
    if (val != old)
        intel_de_write(dev, SOUTH_CHICKEN1, val);
}

constexpr u32 pc8_fclk_switch_us = 1;
constexpr u32 pc8_lcpll_off_ms = 1;
constexpr u32 pc8_lcpll_lock_ms = 5;
constexpr u64 pc8_rcomp_wait_ns = 1'000'000;
constexpr u32 pc8_d_comp_pcode_us = 500;

bool pc8_lpt_lp(const vyra_device* dev) { return intel_pch_id_is_lpt_lp(dev->pch_id); }

void pc8_error(vyra_device* dev, const char* text) { dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s\n", text); }

u32 hsw_read_dcomp(vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_HASWELL) ? intel_de_read(dev, D_COMP_HSW) : intel_de_read(dev, D_COMP_BDW);
}

void hsw_write_dcomp(vyra_device* dev, u32 val)
{
    // HASWELL writes go through a pcode mailbox, although reads use the register. A failed write
    // is only logged at debug level, so callers can't tell. BROADWELL writes directly and reads
    // back to flush.
    if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        if (pcode_mbox_write_timed(dev, GEN6_PCODE_WRITE_D_COMP, val, pc8_d_comp_pcode_us, 0))
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to write to D_COMP\n");
    } else {
        intel_de_write(dev, D_COMP_BDW, val);
        intel_de_posting_read(dev, D_COMP_BDW);
    }
}

// What must be off before the LC PLL goes.
void hsw_assert_can_disable_lcpll(vyra_device* dev)
{
    // These checks only warn. The function returns nothing, and the PLL is switched off afterwards
    // even if one of them fires.
    for (intel_crtc* crtc : dev->display_core.pipe_to_crtc)
        if (crtc)
            INTEL_STATE_WARN(dev, crtc->active, "CRTC for pipe %c enabled\n", static_cast<char>('A' + crtc->pipe));
    // Tests the whole register, so a request or state bit of any well in the main set triggers the
    // warning.
    INTEL_STATE_WARN(dev, intel_de_read(dev, HSW_PWR_WELL_CTL_DRIVER), "Display power well on\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, SPLL_CTL) & SPLL_PLL_ENABLE, "SPLL enabled\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, WRPLL_CTL(0)) & WRPLL_PLL_ENABLE, "WRPLL1 enabled\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, WRPLL_CTL(1)) & WRPLL_PLL_ENABLE, "WRPLL2 enabled\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, PP_STATUS(PCH_PPS_BASE)) & PP_ON, "Panel power on\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, BLC_PWM_CPU_CTL2) & BLM_PWM_ENABLE, "CPU PWM1 enabled\n");
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        INTEL_STATE_WARN(dev, intel_de_read(dev, BLC_PWM2_CPU_CTL2) & BLM_PWM_ENABLE, "CPU PWM2 enabled\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, BLC_PWM_PCH_CTL1) & BLM_PCH_PWM_ENABLE, "PCH PWM1 enabled\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, UTIL_PIN_CTL) & UTIL_PIN_ENABLE, "Utility pin enabled\n");
    INTEL_STATE_WARN(dev, intel_de_read(dev, PCH_GTC_CTL) & PCH_GTC_ENABLE, "PCH GTC enabled\n");
    INTEL_STATE_WARN(dev, intel_irqs_enabled(dev), "IRQs enabled\n");
}

void hsw_disable_lcpll(vyra_device* dev)
{
    hsw_assert_can_disable_lcpll(dev);

    // The CD clock has to move to FCLK before the PLL stops, or it would lose its source. The
    // third argument of the rmw clears bits, the fourth sets them.
    intel_de_rmw(dev, LCPLL_CTL, 0, LCPLL_CD_SOURCE_FCLK);
    if (intel_uncore_poll_reg(&dev->uncore, LCPLL_CTL, LCPLL_CD_SOURCE_FCLK_DONE, LCPLL_CD_SOURCE_FCLK_DONE,
                              pc8_fclk_switch_us, 0, nullptr))
        pc8_error(dev, "Switching to FCLK failed");

    intel_de_rmw(dev, LCPLL_CTL, 0, LCPLL_PLL_DISABLE);
    intel_de_posting_read(dev, LCPLL_CTL);
    if (intel_de_wait_for_clear(dev, LCPLL_CTL, LCPLL_PLL_LOCK_HSW, pc8_lcpll_off_ms))
        pc8_error(dev, "LCPLL still locked");

    hsw_write_dcomp(dev, hsw_read_dcomp(dev) | D_COMP_COMP_DISABLE);
    ndelay_ns(100);
    // Polls for up to 1 ms with growing sleeps of at least 10, 20, 40, 80, 160 and 320 us, 630 us
    // together; a seventh of 640 us passes the deadline. The register is read again before the
    // deadline is tested, so completion during the last sleep still counts.
    u64 deadline = zuv_clock_raw_ns() + pc8_rcomp_wait_ns;
    u32 wait_us = 10;
    while (hsw_read_dcomp(dev) & D_COMP_RCOMP_IN_PROGRESS) {
        if (zuv_clock_raw_ns() > deadline) {
            pc8_error(dev, "D_COMP RCOMP still in progress");
            break;
        }
        zuv_delay_us(wait_us, 2 * wait_us);
        if (wait_us < 1000)
            wait_us *= 2;
    }

    // Comes last: power-down is allowed only after the PLL and the compensation have been dealt
    // with.
    intel_de_rmw(dev, LCPLL_CTL, 0, LCPLL_POWER_DOWN_ALLOW);
    intel_de_posting_read(dev, LCPLL_CTL);
}

void hsw_restore_lcpll(vyra_device* dev)
{
    constexpr u32 state_bits = LCPLL_PLL_DISABLE | LCPLL_PLL_LOCK_HSW | LCPLL_POWER_DOWN_ALLOW | LCPLL_CD_SOURCE_FCLK;
    u32 val = intel_de_read(dev, LCPLL_CTL);
    // Locked, with no disable, power-down or FCLK bit set, means the PLL already runs normally.
    // Returning before forcewake is taken keeps get and put balanced.
    if ((val & state_bits) == LCPLL_PLL_LOCK_HSW)
        return;

    // Held until the clock source is back on the PLL, so the hardware can't drop into a low-power
    // state halfway through the restart.
    intel_uncore_fw_get(&dev->uncore, FORCEWAKE_ALL);
    if (val & LCPLL_POWER_DOWN_ALLOW) {
        intel_de_write(dev, LCPLL_CTL, val & ~LCPLL_POWER_DOWN_ALLOW);
        intel_de_posting_read(dev, LCPLL_CTL);
    }
    hsw_write_dcomp(dev, (hsw_read_dcomp(dev) | D_COMP_COMP_FORCE) & ~D_COMP_COMP_DISABLE);

    // Read afresh because the power-down bit may just have been cleared. This value also decides
    // below whether the CD clock must be moved back from FCLK, which has to wait for the PLL lock.
    val = intel_de_read(dev, LCPLL_CTL);
    intel_de_write(dev, LCPLL_CTL, val & ~LCPLL_PLL_DISABLE);
    if (intel_de_wait_for_set(dev, LCPLL_CTL, LCPLL_PLL_LOCK_HSW, pc8_lcpll_lock_ms))
        pc8_error(dev, "LCPLL not locked yet");
    if (val & LCPLL_CD_SOURCE_FCLK) {
        intel_de_rmw(dev, LCPLL_CTL, LCPLL_CD_SOURCE_FCLK, 0);
        if (intel_uncore_poll_reg(&dev->uncore, LCPLL_CTL, LCPLL_CD_SOURCE_FCLK_DONE, 0, pc8_fclk_switch_us, 0,
                                  nullptr))
            pc8_error(dev, "Switching back to LCPLL failed");
    }
    intel_uncore_fw_put(&dev->uncore, FORCEWAKE_ALL);

    // The recorded CD clock state may be stale after the source changes, so it is read back from
    // the hardware.
    intel_cdclk_read_hw(dev);
    intel_cdclk_dump(dev, &dev->cdclk.hw, "Current CDCLK");
}

}  // namespace

void hsw_enable_pc8(vyra_device* dev)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Enabling package C8+\n");
    if (pc8_lpt_lp(dev))
        intel_de_rmw(dev, SOUTH_DSPCLK_GATE_D, PCH_LP_PARTITION_LEVEL_DISABLE, 0);
    lpt_clkout_dp_disable(dev);
    hsw_disable_lcpll(dev);
}

void hsw_disable_pc8(vyra_device* dev)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabling package C8+\n");
    // Undoes hsw_enable_pc8 from the end: PLL first, then the PCH reference clocks, then the
    // partition bit that was cleared on entry.
    hsw_restore_lcpll(dev);
    intel_pch_reference_clock_setup(dev);
    if (pc8_lpt_lp(dev))
        intel_de_rmw(dev, SOUTH_DSPCLK_GATE_D, 0, PCH_LP_PARTITION_LEVEL_DISABLE);
}

void intel_power_domains_suspend(vyra_device* dev, int suspend_mode)
{
    power_domains* pd = &dev->power_domains;
    pwr_susp_drop_init(dev, &pd->init_wakeref);

    // Suspend-to-idle without DC9: the DMC keeps the display context while
    // the wells stay as they are.
    if (!(dev->dmc.allowed_dc_mask & DC_STATE_EN_DC9) && suspend_mode == 0 && intel_dmc_has_payload(dev)) {
        // This path leaves core_suspended false and keeps the disable_wakeref reference, so resume
        // only has to take INIT again.
        intel_display_power_flush_deferred(dev);
        return;
    }
    if (!dev->params.disable_power_well)
        pwr_susp_drop_init(dev, &pd->disable_wakeref);
    // Deferred releases must be finished before the core is shut down, or they would switch wells
    // underneath it.
    intel_display_power_flush_deferred(dev);

    if (HAS_DISPLAY(dev)) {
        if (DISPLAY_VER(dev) >= 11)
            icl_display_core_uninit(dev);
        else if (pwr_susp_is_bxt_glk(dev))
            bxt_display_core_uninit(dev);
        else if (DISPLAY_VER(dev) == 9)
            skl_display_core_uninit(dev);
    }
    // Set even where no uninit function ran, such as on versions below 9, so resume runs the full
    // hardware initialisation there too.
    pd->core_suspended = true;
}

void intel_power_domains_resume(vyra_device* dev)
{
    power_domains* pd = &dev->power_domains;
    if (pd->core_suspended) {
        intel_power_domains_init_hw(dev, true);
        pd->core_suspended = false;
        return;
    }
    // Suspend zeroed this handle. A nonzero value would mean a reference is about to be
    // overwritten and could no longer be released.
    vyra_warn_on(dev, pd->init_wakeref, "drm_WARN_ON(power_domains->init_wakeref)");
    pd->init_wakeref = intel_display_power_acquire(dev, power_domain::INIT);
}

void intel_display_power_suspend_late(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 11 || pwr_susp_is_bxt_glk(dev))
        bxt_enable_dc9(dev);
    else if (pwr_susp_is_hsw_bdw(dev))
        hsw_enable_pc8(dev);
    if (pwr_susp_pch_refclk_run(dev))
        pwr_susp_set_south_refclk_run(dev, true);
}

void intel_display_power_resume_early(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 11 || pwr_susp_is_bxt_glk(dev)) {
        if (HAS_DISPLAY(dev)) {
            // Picks the bits that count as DC state. For version 12 on, 0x4000000b is DC3CO (bit
            // 30), DC9 (3), DC6 (1) and DC5 (0). The tracked state is replaced by what the
            // register holds before DC9 is left, since it may have changed during suspend.
            u32 mask = DISPLAY_VER(dev) >= 12   ? DC_STATE_EN_FIELD_DISPLAY_12
                       : DISPLAY_VER(dev) == 11 ? DC_STATE_EN_FIELD_DISPLAY_11
                                                : DC_STATE_EN_FIELD_BXT;
            u32 now = intel_de_read(dev, DC_STATE_EN) & mask;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Resetting DC state tracking from %02x to %02x\n",
                             dev->dmc.current_dc_state, now);
            dev->dmc.current_dc_state = now;
        }
        bxt_disable_dc9(dev);
    } else if (pwr_susp_is_hsw_bdw(dev)) {
        hsw_disable_pc8(dev);
    }
    if (pwr_susp_pch_refclk_run(dev))
        pwr_susp_set_south_refclk_run(dev, false);
}

void intel_display_power_suspend(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 11) {
        if (HAS_DISPLAY(dev))
            icl_display_core_uninit(dev);
        // Follows the core shutdown and runs even without a display.
        bxt_enable_dc9(dev);
    } else if (pwr_susp_is_bxt_glk(dev)) {
        if (HAS_DISPLAY(dev))
            bxt_display_core_uninit(dev);
        bxt_enable_dc9(dev);
    } else if (pwr_susp_is_hsw_bdw(dev)) {
        hsw_enable_pc8(dev);
    }
}

void intel_display_power_resume(vyra_device* dev)
{
    u32 allowed = dev->dmc.allowed_dc_mask;
    if (DISPLAY_VER(dev) >= 11) {
        bxt_disable_dc9(dev);
        icl_display_core_init(dev, true);
        if (intel_dmc_has_payload(dev)) {
            // DC6 wins when both are allowed: mask 3 enables DC6, mask 1 only DC5. Without a DMC
            // payload neither is enabled.
            if (allowed & DC_STATE_EN_UPTO_DC6)
                skl_enable_dc6(dev);
            else if (allowed & DC_STATE_EN_UPTO_DC5)
                gen9_enable_dc5(dev);
        }
    } else if (pwr_susp_is_bxt_glk(dev)) {
        bxt_disable_dc9(dev);
        bxt_display_core_init(dev, true);
        if (intel_dmc_has_payload(dev) && (allowed & DC_STATE_EN_UPTO_DC5))
            gen9_enable_dc5(dev);
    } else if (pwr_susp_is_hsw_bdw(dev)) {
        hsw_disable_pc8(dev);
    }
}

void hsw_assert_cdclk(vyra_device* dev)
{
    // One read serves three independent checks, so several errors can be logged at once. Nothing
    // is corrected here; only the PCH reset handshake is set, off for PCH_NOP.
    u32 val = intel_de_read(dev, LCPLL_CTL);
    if (val & LCPLL_CD_SOURCE_FCLK)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* CDCLK source is not LCPLL\n");
    if (val & LCPLL_PLL_DISABLE)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* LCPLL is disabled\n");
    if (val & LCPLL_REF_MASK.mask)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* LCPLL not using non-SSC reference\n");
    intel_pch_reset_handshake(dev, dev->pch_type != PCH_NOP);
}

}  // namespace vmod
