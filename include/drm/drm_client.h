// In-kernel clients of a DRM device, as the device's life sees them.
//
// Only what device unregistration and the last close call is here so far;
// the clients themselves join it with the client code.
#pragma once

namespace vmod {

struct drm_dev;

// Unlinks every in-kernel client and runs its unregister hook, or tears it
// down and frees it (mode-setting devices only).
void drm_device_clients_release(drm_dev* dev);
// Asks every in-kernel client to restore its display (mode-setting devices
// only); the last step of the last close.
void drm_kms_clients_restore(drm_dev* dev);
// Calls the hotplug hook of every in-kernel client that has one
// (mode-setting devices only).
void drm_device_clients_hotplug(drm_dev* dev);

}  // namespace vmod
