// MIPI DSI outputs of display version 11 and later.
#pragma once

namespace vmod {

struct crtc_state;

// Asks a command-mode DSI panel for a frame update.
void icl_dsi_request_frame_update(const crtc_state* state);

}  // namespace vmod
