// DisplayPort outputs: what other display areas ask of a DP port.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct digital_port;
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

// Link parameters of the port state.
// The LINK_BW_SET code of a rate (0 with a sink rate table) and the
// LINK_RATE_SET index (0 without one).
void intel_dp_link_rate_codes(intel_dp* dp, int rate, u8* link_bw, u8* rate_select);
// The source's highest rate reaches 540000 / 810000 kHz.
bool intel_dp_source_reaches_hbr2(intel_dp* dp);
bool intel_dp_source_reaches_hbr3(intel_dp* dp);

}  // namespace vmod
