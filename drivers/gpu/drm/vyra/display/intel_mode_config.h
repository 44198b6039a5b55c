// The driver's answers to the mode-setting core beside the atomic check and
// commit: device-wide mode validation and the output poll notification.
#pragma once

#include <drm/drm_modes.h>

namespace vmod {

struct drm_dev;
struct drm_kms_config_funcs;

// The driver's mode-configuration operations, installed at display
// initialisation.
extern const drm_kms_config_funcs intel_mode_config_funcs;

// The transcoder limits of the device's display version and the blanking
// minimums; flags the display engine never produces are refused.
drm_mode_status intel_mode_config_mode_check(drm_dev* drm, const drm_kms_mode* mode);
// Nothing to do: outputs are polled by the probe helper alone.
void intel_output_poll_changed(drm_dev* drm);

}  // namespace vmod
