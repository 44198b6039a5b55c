// Small DP sink and port steps of the enable, disable, suspend and teardown
// sequences: the sink's power state, the source OUI and the wait after it,
// the eDP backlight switched in order with the panel power sequencer.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct drm_kms_connector_state;
struct intel_dp;
struct intel_encoder;

// DPCD SET_POWER values.
inline constexpr u8 DP_SET_POWER_D0 = 0x1;
inline constexpr u8 DP_SET_POWER_D3 = 0x2;

void intel_dp_sink_power_state_write(intel_dp* dp, u8 mode);
// Writes the source OUI into the sink (after reading it when compare is
// set, and only when it differs).
void intel_dp_source_oui_write(intel_dp* dp, bool compare);
// Sleeps until the sink had 30 ms to take the OUI.
void intel_dp_oui_settle_wait(intel_dp* dp);
void intel_dp_edp_backlight_on(const crtc_state* cs, const drm_kms_connector_state* conn_state);
void intel_dp_edp_backlight_off(const drm_kms_connector_state* old_conn_state);
void intel_dp_output_suspend(intel_encoder* encoder);
void intel_dp_output_shutdown(intel_encoder* encoder);
void intel_dp_encoder_release_work(intel_encoder* encoder);

}  // namespace vmod
