// Universal planes of display version 9 and later.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

struct initial_plane_config;
struct plane_state;

// The plane, or an error pointer.
intel_plane* skl_universal_plane_new(vyra_device* dev, pipe pipe, plane_id id);
// What the firmware left on the pipe's primary plane.
void skl_read_initial_plane_config(intel_crtc* crtc, initial_plane_config* config);

// The main surface's offset and x/y inside it for the plane state's source:
// 0 or -EINVAL.
[[nodiscard]] int skl_calc_main_surface_offset(const plane_state* state, int* x, int* y, u32* offset);
// The fourcc of a control word's source format, RGB order and alpha mode.
u32 skl_plane_format_to_fourcc(u32 format, bool rgb_order, bool alpha);

// From display version 11: the planes with an HDR pipeline, and the planes
// that can scan out the Y part of a planar YUV pair.
bool icl_plane_is_hdr(const vyra_device* dev, plane_id id);
bool icl_plane_is_planar_y(const vyra_device* dev, plane_id id);

}  // namespace vmod
