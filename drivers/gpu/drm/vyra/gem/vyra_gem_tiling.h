// Tiling of buffer objects: the mode and fence stride an object carries,
// and the fence geometry a tiled binding in the global GTT needs.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"

namespace vmod {

struct vyra_device;

inline constexpr u32 VYRA_TILING_NONE = 0;
inline constexpr u32 VYRA_TILING_X = 1;
inline constexpr u32 VYRA_TILING_Y = 2;
// tiling_stride: the mode in the low bits, the stride (a multiple of 128)
// above them.
inline constexpr u32 VYRA_TILING_MODE_MASK = 0x7f;

inline u32 vyra_gem_object_get_tiling(const drm_vyra_gem_object* obj) { return obj->tiling_stride & VYRA_TILING_MODE_MASK; }
inline u32 vyra_gem_object_get_stride(const drm_vyra_gem_object* obj) { return obj->tiling_stride & ~VYRA_TILING_MODE_MASK; }

// Bytes a fence register must cover for size bytes of the tiling, and the
// alignment it needs.
u32 vyra_gem_fence_size(const vyra_device* dev, u32 size, u32 tiling, u32 stride);
u32 vyra_gem_fence_alignment(const vyra_device* dev, u32 size, u32 tiling, u32 stride);

// Changes the object's tiling and fence stride, keeping its global-GTT
// bindings and fences consistent: 0, -EBUSY (a framebuffer), or an unbind's
// error.
[[nodiscard]] int vyra_gem_object_set_tiling(drm_vyra_gem_object* obj, u32 tiling, u32 stride);

// VYRA_GEM_SET_TILING (index 33).
struct vyra_gem_set_tiling_args {
    u32 handle;
    u32 tiling_mode;   // in/out
    u32 stride;        // in/out
    u32 swizzle_mode;  // out
};
VMOD_CHECK_SIZE(vyra_gem_set_tiling_args, 16);

// VYRA_GEM_GET_TILING (index 34).
struct vyra_gem_get_tiling_args {
    u32 handle;
    u32 tiling_mode;
    u32 swizzle_mode;
    u32 phys_swizzle_mode;
};
VMOD_CHECK_SIZE(vyra_gem_get_tiling_args, 16);

struct drm_dev;
struct drm_file_priv;
int vyra_gem_set_tiling_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_get_tiling_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
