// Buffer objects that clients ask for: the creation requests, dumb buffers
// and the one creation path they share. Each ends with a handle in the
// caller's file and the object's real size in the caller's record.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_vyra_gem_object;
struct gpu_memory_region;
struct vyra_device;

// An object of size bytes rounded up to the largest smallest-page of the
// placements, made by the first placement's region, holding one reference;
// or an error value: -EINVAL for a rounded size of 0, -E2BIG for 4 GiB or
// more, -ENOMEM, or the region's error. With one placement the object
// points at the device's slot of that region; with more it owns a copy of
// the list.
drm_vyra_gem_object* vyra_gem_object_create_user(vyra_device* dev, u64 size, gpu_memory_region* const* placements,
                                                 u32 n_placements);

// A handle for the object in the file; the caller's reference is used up
// whatever happens. On success the object's size and the handle are
// written; on failure nothing is.
[[nodiscard]] int vyra_gem_publish(drm_vyra_gem_object* obj, drm_file_priv* file, u64* size, u32* handle);

// VYRA_GEM_CREATE and VYRA_GEM_CREATE_EXT.
int vyra_gem_create_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_create_ext_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
