// Rows of the core's and the driver's ioctl tables.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

using drm_ioctl_fn = int (*)(drm_dev* dev, void* data, drm_file_priv* file);

// Permission flags of a row.
inline constexpr u32 DRM_AUTH = 0x1;
inline constexpr u32 DRM_MASTER = 0x2;
inline constexpr u32 DRM_ROOT_ONLY = 0x4;
inline constexpr u32 DRM_UNLOCKED = 0x10;
inline constexpr u32 DRM_RENDER_ALLOW = 0x20;

struct drm_ioctl_row {
    u32 cmd;  // nr, type 0x64, argument size in bits 16-29, in (bit 30), out (bit 31)
    u32 flags;
    drm_ioctl_fn func;
    const char* name;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(drm_ioctl_row, 16);
#endif

}  // namespace vmod
