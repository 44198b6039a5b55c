// Temporary stand-ins for the legacy and DSI outputs, which are not built
// yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_crt.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

// The legacy and DSI outputs are not created yet: each creator finds
// nothing and leaves the platform without that output.
void intel_crt_output_init(vyra_device*) {}
void intel_lvds_output_init(vyra_device*) {}
void intel_dvo_output_init(vyra_device*) {}
void intel_tv_output_init(vyra_device*) {}
bool intel_sdvo_output_init(vyra_device*, output_port_reg, port) { return false; }
void vlv_dsi_output_init(vyra_device*) {}
void icl_dsi_output_init(vyra_device*) {}

// No DSI output exists yet, so no command-mode panel waits for a frame.
void icl_dsi_request_frame_update(const crtc_state*) {}
void intel_dsi_send_pps_and_compression_on(intel_encoder*, const dsc_pps_payload*) {}

// No analog output exists yet, so none has hot-plug settings to restore.
void intel_crt_adpa_reset(intel_encoder*) {}

// No LVDS output exists yet.
bool intel_lvds_dual_link_in_use(const vyra_device*) { return false; }

// The analog and LVDS ports as their registers show them: the enable bit
// and the pipe (transcoder) select.
namespace {

bool stand_in_legacy_port(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    u32 val = intel_de_read(dev, port_reg);
    if (dev->pch_type == PCH_COUGARPOINT)
        *pipe = static_cast<vmod::pipe>(field_get(PORT_TRANS_SEL_CPT, val));
    else
        *pipe = (val & PORT_TRANS_B_SEL_IBX) ? PIPE_B : PIPE_A;
    return val & PORT_ENABLE;
}

}  // namespace

bool intel_crt_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    return stand_in_legacy_port(dev, port_reg, pipe);
}

bool intel_lvds_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe)
{
    return stand_in_legacy_port(dev, port_reg, pipe);
}

}  // namespace vmod
