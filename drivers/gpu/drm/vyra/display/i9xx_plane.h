// Primary planes of display versions 2 to 8.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

struct initial_plane_config;

// The plane (a universal plane from display version 9), or an error
// pointer.
intel_plane* i9xx_primary_plane_new(vyra_device* dev, pipe pipe);
// What the firmware left on the pipe's primary plane.
void i9xx_read_initial_plane_config(intel_crtc* crtc, initial_plane_config* config);

// Shared with the sprites of these platforms: the stride limit of display
// version 4 and later GMCH planes, the surface offsets of an unscaled or
// scaled plane (0 or -EINVAL), and CHERRYVIEW's refusal of 180 degrees with
// reflect-X (0 or -EINVAL).
u32 i965_plane_stride_limit(intel_plane* plane, u32 fourcc, u64 modifier, u32 rotation);
[[nodiscard]] int i9xx_plane_surface_check(crtc_state* cstate, plane_state* state);
[[nodiscard]] int chv_rotation_check(const intel_plane* plane, u32 rotation);

}  // namespace vmod
