// The driver's answers to the mode-setting core: the mode-configuration
// operations (framebuffers from requests, CCS format information, the
// atomic check and commit, the driver's atomic state), device-wide mode
// validation and the output poll notification.
#pragma once

#include <drm/drm_modes.h>

namespace vmod {

struct drm_dev;
struct drm_kms_config_funcs;
struct drm_kms_fb_cmd;
struct drm_kms_format_info;

// Installed as the device's mode-configuration operations at display init.
extern const drm_kms_config_funcs intel_mode_config_funcs;

// The layout of the request's format under an Intel CCS modifier (a CCS
// plane beside each main plane); null for any other modifier or format,
// so that the core's own format information applies.
const drm_kms_format_info* intel_fb_format_info(const drm_kms_fb_cmd* cmd);

// The transcoder limits of the device's display version and the blanking
// minimums; flags the display engine never produces are refused.
drm_mode_status intel_mode_config_mode_check(drm_dev* drm, const drm_kms_mode* mode);
// Nothing to do: outputs are polled by the probe helper alone.
void intel_output_poll_changed(drm_dev* drm);

}  // namespace vmod
