// IPS, the intermediate pixel storage of pipe A on HASWELL ULT and
// BROADWELL.
#pragma once

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct intel_crtc;

// The pipe configuration allows IPS.
bool hsw_crtc_state_can_use_ips(const crtc_state* state);
// IPS off, when the state has it on.
void hsw_ips_disable(const crtc_state* state);
// The commit's step for one CRTC before its planes are reprogrammed.
void intel_crtc_pre_plane_update(display_atomic_state* state, intel_crtc* crtc);

}  // namespace vmod
