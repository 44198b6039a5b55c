// DisplayPort outputs: what other display areas ask of a DP port.
#pragma once

namespace vmod {

struct crtc_state;
struct digital_port;
struct drm_kms_connector_state;
struct drm_kms_encoder;
struct intel_dp;
struct mutex;
struct vyra_device;

// The port a DP state belongs to, and its device.
digital_port* dp_to_dig_port(intel_dp* dp);
vyra_device* dp_to_device(intel_dp* dp);
// Whether the port drives an eDP panel.
bool intel_dp_is_edp(intel_dp* dp);

// The DP state of an encoder that drives DisplayPort (a DP or eDP encoder,
// or a DDI encoder whose DP part has an output register); null for any
// other encoder.
intel_dp* intel_encoder_dp_output(drm_kms_encoder* encoder);
// The lock that serialises the hardware of the port's AUX channel.
mutex* intel_dp_aux_hw_mutex(intel_dp* dp);

// The pipe sends its colorimetry in a VSC SDP (4:2:0 output, or a
// colorspace the MSA cannot name).
bool intel_dp_needs_vsc_colorimetry(const crtc_state* cstate, const drm_kms_connector_state* conn_state);

}  // namespace vmod
