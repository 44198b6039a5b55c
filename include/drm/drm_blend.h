// Plane blending: the alpha, rotation, zpos and pixel blend mode
// properties, and the normalised stacking order of the planes on each CRTC
// of an update.
//
// Properties are made while the device is set up; their values live in
// the plane states.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_atomic_state;
struct drm_kms_plane;

inline constexpr u16 DRM_BLEND_ALPHA_OPAQUE = 0xffff;

// Pixel blend modes, the values of "pixel blend mode".
inline constexpr u16 DRM_MODE_BLEND_PREMULTI = 0;
inline constexpr u16 DRM_MODE_BLEND_COVERAGE = 1;
inline constexpr u16 DRM_MODE_BLEND_PIXEL_NONE = 2;

inline constexpr u32 DRM_MODE_REFLECT_MASK = DRM_MODE_REFLECT_X | DRM_MODE_REFLECT_Y;

// Each returns 0, -ENOMEM when the property cannot be made, or -EINVAL
// (with a warning) for arguments the property cannot express.
[[nodiscard]] int drm_plane_add_alpha_prop(drm_kms_plane* plane);
// Warns about a supported set without an angle, or a default that is not
// exactly one angle inside the set, and goes on.
[[nodiscard]] int drm_plane_add_rotation_prop(drm_kms_plane* plane, u32 rotation, u32 supported_rotations);
[[nodiscard]] int drm_plane_add_zpos_prop(drm_kms_plane* plane, u32 zpos, u32 min, u32 max);
[[nodiscard]] int drm_plane_add_fixed_zpos_prop(drm_kms_plane* plane, u32 zpos);
// supported_modes: bit i for blend mode i; pre-multiplied is required.
[[nodiscard]] int drm_plane_add_blend_mode_prop(drm_kms_plane* plane, u32 supported_modes);

// rotation when the plane can do it; otherwise the same picture expressed
// with the other reflection and the angle turned by 180 degrees.
u32 drm_rotation_reduce(u32 rotation, u32 supported_rotations);

// Gives every plane of each CRTC whose planes or their zpos values change
// in the update its position in the stack (0 at the bottom; equal zpos by
// plane id), adding the planes' states under the update's acquire context.
[[nodiscard]] int drm_atomic_zpos_normalise(drm_dev* dev, drm_kms_atomic_state* state);

}  // namespace vmod
