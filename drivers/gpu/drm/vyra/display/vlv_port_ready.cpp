// VALLEYVIEW/CHERRYVIEW: the clock unit's clocks over the sideband, and the
// wait for a digital port's lanes to report ready.
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/printk.h>

namespace vmod {

// Reads clock rates from the clock unit and waits for port lanes to come up. vlv_cck_clock is the
// complete path: it takes the sideband, fills the device's cached HPLL rate on first use and
// divides it. The two helpers before it take no lock, so their callers must hold the CCK sideband.
// The port wait stands apart and only warns on a timeout.
u32 vlv_hpll_vco_khz(vyra_device* dev)
{
    static constexpr u32 mhz[4] = {800, 1600, 2000, 2400};
    return mhz[vlv_cck_reg_read(dev, CCK_FUSE_REG) & CCK_FUSE_HPLL_FREQ_MASK] * 1000;
}

u32 vlv_cck_divided_clock(vyra_device* dev, const char* name, u32 reg, u32 ref_khz)
{
    u32 val = vlv_cck_reg_read(dev, reg);
    u32 divider = val & CCK_FREQUENCY_VALUES;
    // The requested divider is what the clock settles at.
    if ((val & CCK_FREQUENCY_STATUS) != divider << CCK_FREQUENCY_STATUS_SHIFT)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s change in progress\n", name);
    // Twice the reference over divider + 1, rounded to nearest: 1600000 kHz with divider 7 gives
    // 400000 kHz.
    return (2 * ref_khz + (divider + 1) / 2) / (divider + 1);
}

u32 vlv_cck_clock(vyra_device* dev, const char* name, u32 reg)
{
    u32 units = 1u << VLV_IOSF_SB_CCK;
    vlv_iosf_sb_acquire(dev, units);
    if (!dev->cdclk.hpll_vco_khz)
        dev->cdclk.hpll_vco_khz = vlv_hpll_vco_khz(dev);
    u32 khz = vlv_cck_divided_clock(dev, name, reg, dev->cdclk.hpll_vco_khz);
    vlv_iosf_sb_release(dev, units);
    return khz;
}

void vlv_port_ready_wait(vyra_device* dev, digital_port* dig_port, u32 expected_mask)
{
    constexpr u32 fast_us = 2;
    constexpr u32 timeout_ms = 1000;
    vyra_reg reg = DPLL(*INTEL_INFO(dev), PIPE_A);
    u32 mask;
    switch (dig_port->encoder.port) {
    case PORT_B:
        mask = DPLL_PORTB_READY.mask;
        break;
    case PORT_C:
        mask = DPLL_PORTC_READY.mask;
        // Callers pass lane bits counted from 0; of the three ports only C needs them moved up to
        // its field.
        expected_mask <<= DPLL_PORTC_READY.shift();
        break;
    case PORT_D:
        reg = DPIO_PHY_STATUS;
        mask = DPLL_PORTD_READY.mask;
        break;
    default:
        zuv_bug(VMOD_FILE_LABEL, __LINE__);
    }
    u32 val = 0;
    if (intel_uncore_poll_reg(&dev->uncore, reg, mask, expected_mask, fast_us, timeout_ms, &val))
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                      "timed out waiting for [ENCODER:%d:%s] port ready: got 0x%x, expected 0x%x\n",
                      dig_port->encoder.base.base.id, dig_port->encoder.base.name, val & mask, expected_mask);
}

}  // namespace vmod
