// What the driver's descriptor hooks reach in the rest of the system.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_module.h"

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_gem_obj;
struct drm_kernel_map;

// The physical pages behind a framebuffer object (the desktop's window).
int vyra_fb_pages(drm_gem_obj* obj, u32* pages, u32 count, u32* attributes);
// A kernel mapping of a whole buffer object: the driver's own mapping for
// its objects, the object functions' for any other.
[[nodiscard]] int zuv_gem_kernel_map(drm_gem_obj* obj, drm_kernel_map* map);
void zuv_gem_kernel_unmap(drm_gem_obj* obj, drm_kernel_map* map);
// Panel mode overrides, the driver's request hooks and the hardware cursor.
void panel_modes_override_install(drm_dev* dev);
void vyra_install_request_hooks();
void kc_install_modeset_hook();

}  // namespace vmod
