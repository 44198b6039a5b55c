// Dumb buffers: plain linear buffers for scan-out. The core checks the
// geometry; the driver's hooks make the object, its handle, pitch and size,
// and give its mmap offset.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

struct drm_dumb_create_args {
    u32 height;  // in
    u32 width;   // in
    u32 bpp;     // in
    u32 flags;   // in, not examined by the core
    u32 handle;  // out
    u32 pitch;   // out
    u64 size;    // out
};
VMOD_CHECK_OFFSET(drm_dumb_create_args, handle, 16);
VMOD_CHECK_OFFSET(drm_dumb_create_args, size, 24);
VMOD_CHECK_SIZE(drm_dumb_create_args, 32);

struct drm_dumb_map_args {
    u32 handle;  // in
    u32 pad;
    u64 offset;  // out
};
VMOD_CHECK_OFFSET(drm_dumb_map_args, offset, 8);
VMOD_CHECK_SIZE(drm_dumb_map_args, 16);

struct drm_dumb_destroy_args {
    u32 handle;
};
VMOD_CHECK_SIZE(drm_dumb_destroy_args, 4);

// -ENOSYS without the driver's create hook; -EINVAL for a geometry whose
// page-rounded size does not fit 32 bits; else the hook's result.
[[nodiscard]] int drm_dumb_buffer_create(drm_dev* dev, drm_dumb_create_args* args, drm_file_priv* file);
[[nodiscard]] int drm_dumb_buffer_destroy(drm_dev* dev, u32 handle, drm_file_priv* file);

// The ioctl handlers, with their records as data.
int drm_mode_create_dumb_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_mode_map_dumb_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int drm_mode_destroy_dumb_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
