// Cursor planes.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

// The pipe's cursor plane, or an error pointer.
intel_plane* intel_cursor_plane_new(vyra_device* dev, pipe pipe);

}  // namespace vmod
