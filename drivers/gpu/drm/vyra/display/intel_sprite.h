// Sprite planes of the display versions before 9.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

// The pipe's sprite of that index, or an error pointer.
intel_plane* intel_sprite_plane_new(vyra_device* dev, pipe pipe, int sprite);

}  // namespace vmod
