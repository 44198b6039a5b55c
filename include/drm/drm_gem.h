// Buffer objects of the graphics core, as device set-up and client files
// see them.
//
// Only the set-up and the per-file handle table are here so far; objects
// and handles join them with the GEM code.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// Run by device set-up when the GEM feature is on.
[[nodiscard]] int drm_gem_setup(drm_dev* dev);
// The file's handle table (ids from 1), at file creation and destruction.
void drm_gem_file_handles_init(drm_dev* dev, drm_file_priv* file);
void drm_gem_file_handles_release(drm_dev* dev, drm_file_priv* file);

}  // namespace vmod
