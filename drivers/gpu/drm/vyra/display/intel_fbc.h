// Frame-buffer compression.
#pragma once

namespace vmod {

struct display_atomic_state;
struct vyra_device;

// Picks the CRTC of the commit that may compress its primary plane.
void intel_fbc_choose_crtc(vyra_device* dev, display_atomic_state* state);

}  // namespace vmod
