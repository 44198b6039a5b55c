// Temporary stand-ins for services of the driver core that are not built
// yet. Each is replaced by its real implementation.
#include <drivers/gpu/drm/vyra/vyra_drv.h>
#include <drivers/gpu/drm/vyra/vyra_module.h>
#include <vyra515/zuv_glue.h>

namespace vmod {

// No PCI driver is registered yet, so no device is probed.
int vyra_module_init() { return 0; }

vyra_probe_summary vyra_device_probe_summary(drm_dev*) { return {}; }

// Nothing detects a hypervisor yet: the flag stays as probe left it.
bool vyra_running_as_vgpu(const vyra_device* dev) { return dev->vgpu_active; }

}  // namespace vmod
