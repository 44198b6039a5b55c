// Sprite planes of the display versions before 9, the set-colour-key
// request, and the CD clock needs the primary planes share with them.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

struct drm_file_priv;

// The pipe's sprite of that index, or an error pointer.
intel_plane* intel_sprite_plane_new(vyra_device* dev, pipe pipe, int sprite);

// The VYRA_SET_SPRITE_COLORKEY request (20 bytes, read and written).
struct drm_vyra_sprite_colorkey {
    u32 plane_id;
    u32 min_value;
    u32 channel_mask;
    u32 max_value;
    u32 flags;  // PLANE_COLORKEY_*
};
static_assert(sizeof(drm_vyra_sprite_colorkey) == 20);
static_assert(__builtin_offsetof(drm_vyra_sprite_colorkey, flags) == 16);

// 0, -EINVAL (flags), -ENOENT (no such sprite), -ENOMEM or the commit's error.
[[nodiscard]] int intel_sprite_colorkey_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

// Minimum CD clock (kHz) of a plane on VALLEYVIEW/CHERRYVIEW, HASWELL/
// BROADWELL and IVYBRIDGE.
int vlv_plane_min_cdclk(const crtc_state* cstate, const plane_state* state);
int hsw_plane_min_cdclk(const crtc_state* cstate, const plane_state* state);
int ivb_plane_min_cdclk(const crtc_state* cstate, const plane_state* state);

}  // namespace vmod
