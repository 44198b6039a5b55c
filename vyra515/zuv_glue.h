// What the driver's descriptor hooks reach in the rest of the system.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_gem_obj;
struct drm_kernel_map;

// What the post-probe hook prints of the probed device.
struct vyra_probe_summary {
    u32 platform;
    s32 graphics_ver;
    s32 pch_type;
    bool has_opregion;
};
vyra_probe_summary vyra_device_probe_summary(drm_dev* dev);

// The physical pages behind a framebuffer object (the desktop's window).
int vyra_fb_pages(drm_gem_obj* obj, u32* pages, u32 count, u32* attributes);
// A kernel mapping of a whole buffer object: the driver's own mapping for
// its objects, the object functions' for any other.
[[nodiscard]] int zuv_gem_kernel_map(drm_gem_obj* obj, drm_kernel_map* map);
void zuv_gem_kernel_unmap(drm_gem_obj* obj, drm_kernel_map* map);
// Panel mode overrides, the driver's request hooks and the hardware cursor.
void panel_modes_override_install(drm_dev* dev);
void vyra_install_request_hooks();
void kc_cursor_setup(drm_dev* dev);

}  // namespace vmod
