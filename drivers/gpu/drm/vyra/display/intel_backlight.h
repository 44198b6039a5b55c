// The panel backlight of each connector.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct driver_connector;
struct crtc_state;
struct drm_kms_connector_state;

// The backlight on at its level (outputs' enable paths), and off (their
// disable paths).
void intel_backlight_turn_on(const crtc_state* cs, const drm_kms_connector_state* conn_state);
void intel_backlight_turn_off(const drm_kms_connector_state* old_conn_state);

// Sets a connector's backlight from a firmware request: level on a scale of
// 0 to max.
void intel_backlight_set_from_firmware(drm_kms_connector_state* conn_state, u32 level, u32 max);

// The backlight device of a panel connector: registered once the connector
// is (0, or the error; nothing to do without a backlight), and gone again
// before the connector is unregistered.
[[nodiscard]] int intel_backlight_device_register(driver_connector* connector);
void intel_backlight_device_unregister(driver_connector* connector);

}  // namespace vmod
