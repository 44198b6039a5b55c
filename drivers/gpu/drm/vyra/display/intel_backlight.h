// The panel backlight of each connector.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_connector_state;

// Sets a connector's backlight from a firmware request: level on a scale of
// 0 to max.
void intel_backlight_set_from_firmware(drm_kms_connector_state* conn_state, u32 level, u32 max);

}  // namespace vmod
