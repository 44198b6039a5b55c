// Temporary stand-ins for services of the display core that are not built
// yet. Each is replaced by its real implementation.
//
// The clock unit's clocks of VALLEYVIEW and CHERRYVIEW do what the display
// core will do, since the CD clock builds on them.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_display_driver.h"
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_quirks.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_mode_config.h>

namespace vmod {

// VALLEYVIEW/CHERRYVIEW: the port-ready bits are not waited for yet.
void vlv_port_ready_wait(vyra_device*, digital_port*, u32) {}

// Nothing computes a connector's ACPI device id: it keeps the zero it was
// created with.
u32 intel_connector_acpi_device_id(const drm_kms_connector*) { return 0; }

// The clock unit's clocks.
u32 vlv_hpll_vco_khz(vyra_device* dev)
{
    static constexpr u32 mhz[4] = {800, 1600, 2000, 2400};
    return mhz[vlv_cck_reg_read(dev, CCK_FUSE_REG) & CCK_FUSE_HPLL_FREQ_MASK] * 1000;
}

u32 vlv_cck_divided_clock(vyra_device* dev, const char* name, u32 reg, u32 ref_khz)
{
    u32 val = vlv_cck_reg_read(dev, reg);
    u32 divider = val & CCK_FREQUENCY_VALUES;
    if ((val & CCK_FREQUENCY_STATUS) != divider << CCK_FREQUENCY_STATUS_SHIFT)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s change in progress\n", name);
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


}  // namespace vmod
