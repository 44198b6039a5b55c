// Output probing and polling helpers.
//
// So far only the hot-plug notification that outputs send when a status
// changed; probing and polling join it with the probe helpers.
#pragma once

namespace vmod {

struct drm_dev;

// Tells the device's clients that outputs changed.
void drm_output_hotplug_notify(drm_dev* dev);

}  // namespace vmod
