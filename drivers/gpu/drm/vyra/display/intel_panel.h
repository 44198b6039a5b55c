// The fixed-mode panels of eDP, LVDS and DSI outputs.
#pragma once

namespace vmod {

struct connector_panel;

// The panel's part of a connector's teardown: its backlight is marked
// absent and its fixed and downclock modes are freed.
void intel_panel_release_modes(connector_panel* panel);

}  // namespace vmod
