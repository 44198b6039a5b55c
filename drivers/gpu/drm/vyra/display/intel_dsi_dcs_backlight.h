// A DSI panel's backlight set by MIPI DCS commands instead of a PWM pin.
#pragma once

namespace vmod {

struct driver_connector;
struct panel_backlight_funcs;

extern const panel_backlight_funcs intel_dsi_dcs_backlight_funcs;

// Installs the DCS functions as the connector's backlight: 0; -ENODEV when
// the VBT's backlight is not DCS controlled; -EINVAL, with a warning, when
// the connector's encoder is not a DSI output.
int intel_dsi_dcs_backlight_install(driver_connector* connector);

}  // namespace vmod
