// Temporary stand-ins for the DSI outputs, which are not built yet.
// Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

// The DSI outputs are not created yet: each creator finds
// nothing and leaves the platform without that output.
void vlv_dsi_output_init(vyra_device*) {}
void icl_dsi_output_init(vyra_device*) {}

// No DSI output exists yet, so no command-mode panel waits for a frame.
void icl_dsi_request_frame_update(const crtc_state*) {}
void intel_dsi_send_pps_and_compression_on(intel_encoder*, const dsc_pps_payload*) {}

// No VALLEYVIEW-generation DSI host sends yet, so its FIFOs are always empty.
void vlv_dsi_wait_dpi_fifos_empty(intel_dsi*, int) {}

}  // namespace vmod
