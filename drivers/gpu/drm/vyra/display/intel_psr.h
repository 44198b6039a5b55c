// Panel self-refresh.
#pragma once

namespace vmod {

struct crtc_state;

// Before a pipe's registers are written: waits until self-refresh is idle.
void intel_psr_wait_for_idle(const crtc_state* state);

}  // namespace vmod
