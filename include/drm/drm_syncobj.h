// Sync objects, as client files see them.
//
// Only the per-file table is here so far; the objects join it with the
// sync-object code.
#pragma once

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// The file's sync-object table (ids from 1): set up at open, released at
// destruction.
void drm_syncobj_table_setup(drm_file_priv* file);
void drm_syncobj_table_teardown(drm_file_priv* file);

// Request handlers (device, argument, file).
int drm_ioctl_syncobj_create(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_destroy(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_handle_to_fd(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_fd_to_handle(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_wait(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_reset(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_signal(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_timeline_wait(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_query(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_transfer(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_syncobj_timeline_signal(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
