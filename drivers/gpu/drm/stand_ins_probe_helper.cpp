// Temporary stand-in for the probe helpers until they exist: the hot-plug
// notification sends the device's change event only.
#include <drm/drm_probe_helper.h>
#include <drm/drm_sysfs.h>

namespace vmod {

void drm_output_hotplug_notify(drm_dev* dev) { drm_sysfs_send_hotplug(dev); }

}  // namespace vmod
