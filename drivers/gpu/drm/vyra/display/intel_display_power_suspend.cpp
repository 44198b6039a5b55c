// Display power around system and runtime suspend: the INIT references
// dropped and retaken, the display core uninitialised and initialised
// again, DC9 entered and left; the HASWELL/BROADWELL LC PLL check of
// initialisation.
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

bool pwr_susp_is_bxt_glk(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE);
}

bool pwr_susp_has_south_display(const vyra_device* dev)
{
    return dev->pch_type >= PCH_IBEXPEAK && dev->pch_type < PCH_DG1;
}

// Drops one INIT reference kept in *wakeref.
void pwr_susp_drop_init(vyra_device* dev, intel_wakeref_t* wakeref)
{
    *wakeref = 0;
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

}  // namespace

void intel_power_domains_suspend(vyra_device* dev, int suspend_mode)
{
    power_domains* pd = &dev->power_domains;
    pwr_susp_drop_init(dev, &pd->init_wakeref);

    // Suspend-to-idle without DC9: the DMC keeps the display context while
    // the wells stay as they are.
    if (!(dev->dmc.allowed_dc_mask & DC_STATE_EN_DC9) && suspend_mode == 0 && intel_dmc_has_payload(dev)) {
        intel_display_power_flush_deferred(dev);
        return;
    }
    if (!dev->params.disable_power_well)
        pwr_susp_drop_init(dev, &pd->disable_wakeref);
    intel_display_power_flush_deferred(dev);

    if (HAS_DISPLAY(dev)) {
        if (DISPLAY_VER(dev) >= 11)
            icl_display_core_uninit(dev);
        else if (pwr_susp_is_bxt_glk(dev))
            bxt_display_core_uninit(dev);
        else if (DISPLAY_VER(dev) == 9)
            skl_display_core_uninit(dev);
    }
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
    vyra_warn_on(dev, pd->init_wakeref, "drm_WARN_ON(power_domains->init_wakeref)");
    pd->init_wakeref = intel_display_power_acquire(dev, power_domain::INIT);
}

void intel_display_power_suspend_late(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 11 || pwr_susp_is_bxt_glk(dev))
        bxt_enable_dc9(dev);
    if (pwr_susp_has_south_display(dev))
        pwr_susp_set_south_refclk_run(dev, true);
}

void intel_display_power_resume_early(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 11 || pwr_susp_is_bxt_glk(dev)) {
        if (HAS_DISPLAY(dev)) {
            u32 mask = DISPLAY_VER(dev) >= 12   ? DC_STATE_EN_FIELD_DISPLAY_12
                       : DISPLAY_VER(dev) == 11 ? DC_STATE_EN_FIELD_DISPLAY_11
                                                : DC_STATE_EN_FIELD_BXT;
            u32 now = intel_de_read(dev, DC_STATE_EN) & mask;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Resetting DC state tracking from %02x to %02x\n",
                             dev->dmc.current_dc_state, now);
            dev->dmc.current_dc_state = now;
        }
        bxt_disable_dc9(dev);
    }
    if (pwr_susp_has_south_display(dev))
        pwr_susp_set_south_refclk_run(dev, false);
}

void intel_display_power_suspend(vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 11) {
        if (HAS_DISPLAY(dev))
            icl_display_core_uninit(dev);
        bxt_enable_dc9(dev);
    } else if (pwr_susp_is_bxt_glk(dev)) {
        if (HAS_DISPLAY(dev))
            bxt_display_core_uninit(dev);
        bxt_enable_dc9(dev);
    }
}

void intel_display_power_resume(vyra_device* dev)
{
    u32 allowed = dev->dmc.allowed_dc_mask;
    if (DISPLAY_VER(dev) >= 11) {
        bxt_disable_dc9(dev);
        icl_display_core_init(dev, true);
        if (intel_dmc_has_payload(dev)) {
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
    }
}

void hsw_assert_cdclk(vyra_device* dev)
{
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
