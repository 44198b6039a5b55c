// Panel self-refresh.
#pragma once

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct intel_crtc;

// Before a pipe's registers are written: waits until self-refresh is idle.
void intel_psr_wait_for_idle(const crtc_state* state);
// The PSR2 selective-fetch areas of the CRTC's planes: 0 or the error of
// adding its planes to the commit.
[[nodiscard]] int intel_psr2_sel_fetch_compute(display_atomic_state* state, intel_crtc* crtc);

}  // namespace vmod
