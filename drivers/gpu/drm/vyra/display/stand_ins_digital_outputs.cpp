// Temporary stand-ins for the digital outputs, which are not built yet:
// the older ports' accessors, the DSI DCS backlight, the compression
// engine and protocol converters. Each is replaced by its real
// implementation.
//
// The older ports' enable and transcoder select are read from their
// registers.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/display/intel_vdsc.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_panel.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_digital_outputs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <vantu/errno.h>

namespace vmod {

int intel_dsi_dcs_init_backlight_funcs(driver_connector*) { return -ENODEV; }

// The ports' registers as the hardware has them: the enable bit, and the
// transcoder select (CougarPoint's DisplayPort ports are selected by the
// transcoder's DisplayPort control instead).
namespace {

bool stand_in_port_pipe(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    u32 val = intel_de_read(dev, port_reg);
    if (dev->pch_type == PCH_COUGARPOINT)
        *pipe = static_cast<vmod::pipe>(field_get(PORT_TRANS_SEL_CPT, val));
    else
        *pipe = (val & PORT_TRANS_B_SEL_IBX) ? PIPE_B : PIPE_A;
    return val & PORT_ENABLE;
}

}  // namespace

bool intel_sdvo_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    return stand_in_port_pipe(dev, port_reg, pipe);
}


}  // namespace vmod
