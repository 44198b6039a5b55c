// Stand-ins for output polling until the probe helpers have it.
#include <drm/drm_device.h>

namespace vmod {

void drm_output_poll_enable(drm_dev*) {}
void drm_output_poll_disable(drm_dev*) {}

}  // namespace vmod
