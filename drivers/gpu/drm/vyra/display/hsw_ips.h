// IPS, the intermediate pixel storage of pipe A on HASWELL ULT and
// BROADWELL.
#pragma once

namespace vmod {

struct crtc_state;

// The pipe configuration allows IPS.
bool hsw_crtc_state_can_use_ips(const crtc_state* state);
// IPS off, when the state has it on.
void hsw_ips_disable(const crtc_state* state);

}  // namespace vmod
