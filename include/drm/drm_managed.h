// Resources tied to a DRM device's lifetime rather than its parent's:
// memory and release actions that run when the device's last reference
// goes, newest first, after the driver's release hook.
#pragma once

#include <vantu/slab.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;

using drm_managed_release_fn = void (*)(drm_dev* dev, void* data);

// 0, or -ENOMEM (with a managed-category debug line).
[[nodiscard]] int drm_managed_add_action(drm_dev* dev, drm_managed_release_fn action, void* data, const char* name);
// The same, but when adding fails the action runs at once.
[[nodiscard]] int drm_managed_add_action_or_run(drm_dev* dev, drm_managed_release_fn action, void* data,
                                                const char* name);

// Memory released with the device (zeroed when the flags ask), or null.
[[nodiscard]] void* drm_managed_alloc(drm_dev* dev, usize size, alloc_flags flags);
inline void* drm_managed_zalloc(drm_dev* dev, usize size, alloc_flags flags)
{
    return drm_managed_alloc(dev, size, flags | ALLOC_ZERO);
}
// A managed copy of s; null for a null string or without memory.
[[nodiscard]] char* drm_managed_strdup(drm_dev* dev, const char* s, alloc_flags flags);
// Releases one managed allocation early; null passes, anything else that
// is not one only warns.
void drm_managed_free(drm_dev* dev, const void* p);

// The allocation that holds the device record, freed after every resource.
void drm_managed_set_final_free(drm_dev* dev, void* container);
// Runs and frees every resource, newest first. Actions added meanwhile run
// too, before the older ones.
void drm_managed_release_all(drm_dev* dev);

}  // namespace vmod
