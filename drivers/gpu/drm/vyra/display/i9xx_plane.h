// Primary planes of display versions 2 to 8.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

struct initial_plane_config;

// The plane, or an error pointer.
intel_plane* i9xx_primary_plane_new(vyra_device* dev, pipe pipe);
// What the firmware left on the pipe's primary plane.
void i9xx_read_initial_plane_config(intel_crtc* crtc, initial_plane_config* config);

}  // namespace vmod
