// Frame-buffer compression.
#pragma once

namespace vmod {

struct display_atomic_state;
struct intel_crtc;
struct vyra_device;

// Picks the CRTC of the commit that may compress its primary plane.
void intel_fbc_choose_crtc(vyra_device* dev, display_atomic_state* state);
// The CRTC goes off: compression on it stops.
void intel_fbc_disable(intel_crtc* crtc);
// A CRTC of the commit is updated: compression follows its new state.
void intel_fbc_enable(display_atomic_state* state, intel_crtc* crtc);

}  // namespace vmod
