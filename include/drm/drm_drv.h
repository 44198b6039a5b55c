// The DRM core's device and driver registration.
#pragma once

namespace vmod {

struct drm_dev;

// The DRM core's init call.
int drm_subsystem_init();
// The name of the driver bound to a DRM device.
const char* zuv_drm_driver_name(const drm_dev* dev);

}  // namespace vmod
