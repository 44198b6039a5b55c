// IPS, the intermediate pixel storage of pipe A on HASWELL ULT and
// BROADWELL.
#pragma once

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct intel_crtc;

// The pipe configuration allows IPS.
bool hsw_crtc_state_can_use_ips(const crtc_state* state);
// IPS on or off, when the state has it on. Switching off waits a vblank
// so that planes may go off afterwards.
void hsw_ips_enable(const crtc_state* state);
void hsw_ips_disable(const crtc_state* state);
// The commit's step for one CRTC before its planes are reprogrammed.
void intel_crtc_pre_plane_update(display_atomic_state* state, intel_crtc* crtc);

}  // namespace vmod
