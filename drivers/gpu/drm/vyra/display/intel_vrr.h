// Variable refresh rate (graphics version 12 and later): whether a
// DisplayPort sink can take it, the stretched vertical blank of a CRTC
// state, the transcoder's VRR registers and the push that ends a frame
// early.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct drm_kms_connector;
struct drm_kms_connector_state;
struct intel_crtc;
struct intel_encoder;

// A DisplayPort or eDP sink that ignores the MSA timings and reports a
// refresh range wider than 10 Hz.
bool intel_vrr_capable(drm_kms_connector* connector);
// A changed VRR request needs a full modeset of its CRTC.
void intel_vrr_modeset_on_toggle(display_atomic_state* state);
// The state's VRR timings when user space asks for them and the sink and
// mode allow them.
void intel_vrr_compute(crtc_state* state, drm_kms_connector_state* conn_state);

// The transcoder's VRR on (with the output) and off (old state).
void intel_vrr_enable(intel_encoder* encoder, const crtc_state* state);
void intel_vrr_disable(const crtc_state* old_state);
// Ends the stretched frame after a pipe update (only with VRR enabled).
void intel_vrr_push(const crtc_state* state);
void intel_vrr_read_config(intel_crtc* crtc, crtc_state* state);

// The vblank start lines of the shortest and the longest frame.
int intel_vrr_vmin_vblank_start(const crtc_state* state);
int intel_vrr_vmax_vblank_start(const crtc_state* state);

}  // namespace vmod
