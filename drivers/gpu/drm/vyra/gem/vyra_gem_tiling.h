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

}  // namespace vmod
