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
// A pipe's FIFO ran empty: compression backs off.
void intel_fbc_handle_underrun(vyra_device* dev);
// Around a commit's plane updates of the CRTC; the first answers whether
// a vblank must pass before the planes change.
bool intel_fbc_pre_update(display_atomic_state* state, intel_crtc* crtc);
void intel_fbc_post_update(display_atomic_state* state, intel_crtc* crtc);
// Whether compression runs on any pipe.
bool intel_fbc_is_active(const vyra_device* dev);
// Before suspend and at unload: compression stops on whatever CRTC has it.
void intel_fbc_global_disable(vyra_device* dev);

}  // namespace vmod
