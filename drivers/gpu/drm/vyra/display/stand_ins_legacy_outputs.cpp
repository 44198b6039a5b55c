// Temporary stand-ins for the legacy and DSI outputs, which are not built
// yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"

namespace vmod {

// No DSI output exists yet, so no command-mode panel waits for a frame.
void icl_dsi_request_frame_update(const crtc_state*) {}

// No LVDS output exists yet.
bool intel_lvds_dual_link_in_use(const vyra_device*) { return false; }

}  // namespace vmod
