// Temporary stand-ins for the SDVO, TV and DSI outputs, which are not
// built yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

// The SDVO, TV and DSI outputs are not created yet: each creator finds
// nothing and leaves the platform without that output.
void intel_tv_output_init(vyra_device*) {}
bool intel_sdvo_output_init(vyra_device*, output_port_reg, port) { return false; }
void vlv_dsi_output_init(vyra_device*) {}
void icl_dsi_output_init(vyra_device*) {}

// No DSI output exists yet, so no command-mode panel waits for a frame.
void icl_dsi_request_frame_update(const crtc_state*) {}
void intel_dsi_send_pps_and_compression_on(intel_encoder*, const dsc_pps_payload*) {}

}  // namespace vmod
