// Refresh-rate switching of eDP panels around an output's enable, fast
// update and disable.
#pragma once

namespace vmod {

struct crtc_state;

void intel_drrs_output_enable(const crtc_state* state);
void intel_drrs_output_update(const crtc_state* state);
void intel_drrs_output_disable(const crtc_state* old_state);

}  // namespace vmod
