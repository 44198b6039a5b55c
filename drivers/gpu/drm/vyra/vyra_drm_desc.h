// The driver as the DRM core sees it: its description record and the
// per-client and release hooks the record names.
#pragma once

#include <drm/drm_drv.h>

namespace vmod {

struct dma_buf_obj;
struct drm_dumb_create_args;
struct drm_file_priv;
struct drm_gem_obj;

extern const drm_driver_desc vyra_drm_driver_desc;

// The driver's per-client record; -ENOMEM, or the context set-up's error.
int vyra_client_open(drm_dev* dev, drm_file_priv* file);
void vyra_client_close(drm_dev* dev, drm_file_priv* file);
// Does nothing.
void vyra_last_client_closed(drm_dev* dev);
// The first step of the device's final release.
void vyra_driver_final_release(drm_dev* dev);

// Dumb buffers: 8, 16 or 32 bits per pixel; the pitch is rounded up to 64
// bytes, and to 4096 when it is beyond what a plane can scan out.
int vyra_gem_dumb_create(drm_file_priv* file, drm_dev* dev, drm_dumb_create_args* args);
int vyra_gem_dumb_mmap_offset(drm_file_priv* file, drm_dev* dev, u32 handle, u64* offset);
// The free and handle-close slots of the driver's object functions.
void vyra_gem_object_free_deferred(drm_gem_obj* obj);
void vyra_gem_object_close(drm_gem_obj* obj, drm_file_priv* file);
// Shared buffers: the export slot of the object functions and the import
// hook of the description. A buffer this device exported imports as its
// own object.
dma_buf_obj* vyra_gem_prime_export(drm_gem_obj* obj, s32 flags);
drm_gem_obj* vyra_gem_prime_import(drm_dev* dev, dma_buf_obj* buf);

// The driver's ioctl table, indexed by number - 0x40.
inline constexpr u32 vyra_ioctl_count = 61;
extern const drm_ioctl_row vyra_ioctls[vyra_ioctl_count];

}  // namespace vmod
