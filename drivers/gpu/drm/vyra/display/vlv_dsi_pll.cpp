// The DSI PLL of the BROXTON/GEMINILAKE DSI outputs: whether it runs.
#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>

namespace vmod {

bool bxt_dsi_pll_running(vyra_device* dev)
{
    constexpr u32 on = BXT_DSI_PLL_DO_ENABLE | BXT_DSI_PLL_LOCKED;
    if ((intel_de_read(dev, BXT_DSI_PLL_ENABLE) & on) != on)
        return false;
    u32 ctl = intel_de_read(dev, BXT_DSI_PLL_CTL);
    bool selects = field_get(BXT_DSIA_16X, ctl) != 0;
    if (IS_PLATFORM(dev, INTEL_BROXTON))
        selects = selects && field_get(BXT_DSIC_16X, ctl) != 0;
    if (!selects)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Invalid PLL divider (%08x)\n", ctl);
    return selects;
}

}  // namespace vmod
