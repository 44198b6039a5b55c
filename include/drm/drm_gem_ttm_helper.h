// Helpers for drivers whose GEM objects are TTM buffer objects.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_kernel_map;
struct drm_print_sink;
struct zuv_vm_area;

// The object's placement flags (and its bus offset when in I/O memory).
void drm_gem_ttm_describe(drm_print_sink* p, u32 indent, const drm_gem_obj* gem);
// A kernel mapping of the whole object, its reservation taken meanwhile.
[[nodiscard]] int drm_gem_ttm_kernel_map(drm_gem_obj* gem, drm_kernel_map* map);
void drm_gem_ttm_kernel_unmap(drm_gem_obj* gem, drm_kernel_map* map);
// Sets up a user mapping; the mapping then holds a TTM reference in place
// of the caller's GEM one.
[[nodiscard]] int drm_gem_ttm_user_map(drm_gem_obj* gem, zuv_vm_area* area);
// The mmap offset of a handle's object: 0 or -ENOENT.
[[nodiscard]] int drm_gem_ttm_offset_of_handle(drm_file_priv* file, drm_dev* dev, u32 handle, u64* offset);

}  // namespace vmod
