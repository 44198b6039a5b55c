// MIPI DSI outputs of display version 11 and later.
#pragma once

namespace vmod {

struct crtc_state;
struct dsc_pps_payload;
struct intel_encoder;
struct vyra_device;

// The DSI outputs of display version 11 on and of VALLEYVIEW to GEMINILAKE,
// when the VBT lists a panel.
void icl_dsi_output_init(vyra_device* dev);
void vlv_dsi_output_init(vyra_device* dev);

// Asks a command-mode DSI panel for a frame update.
void icl_dsi_request_frame_update(const crtc_state* state);
// Sends the PPS to the panel on each DSI port of the output, then the
// compression-mode command "on".
void intel_dsi_send_pps_and_compression_on(intel_encoder* encoder, const dsc_pps_payload* pps);

}  // namespace vmod
