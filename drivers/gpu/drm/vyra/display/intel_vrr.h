// Variable refresh rate: the vblank start lines of the stretched frame and
// the push that ends one early.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;

int intel_vrr_vmin_vblank_start(const crtc_state* state);
int intel_vrr_vmax_vblank_start(const crtc_state* state);
// Ends the stretched frame after a pipe update (only with VRR enabled).
void intel_vrr_push(const crtc_state* state);
// A changed VRR request needs a full modeset of its CRTC.
void intel_vrr_modeset_on_toggle(display_atomic_state* state);

// The output's variable refresh rate around the transcoder enable and
// disable.
void intel_vrr_output_enable(const crtc_state* state);
void intel_vrr_output_disable(const crtc_state* old_state);

}  // namespace vmod
