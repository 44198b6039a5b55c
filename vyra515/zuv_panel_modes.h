// Panel mode overrides. A built-in panel (eDP, LVDS, DSI) offers its one
// fixed mode; host programs want smaller desktop sizes too. An overridden
// connector lists the standard sizes that fit inside its fixed mode, each
// with the fixed mode's timing, and validates any mode that fits as the
// fixed mode itself. Connectors sharing a helper table share one copy of
// it; three copies at most.
#pragma once

#include <drm/drm_modes.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_connector;

// The fixed mode of the connector's panel, or none.
using panel_fixed_mode_fn = const drm_kms_mode* (*)(drm_kms_connector* connector);

// With the driver's panels (the post-probe hook).
void panel_modes_override_install(drm_dev* dev);
// With the panels the lookup gives.
void panel_modes_override_install_with(drm_dev* dev, panel_fixed_mode_fn fixed_mode);

// The get-modes and mode-valid operations of an overridden table.
int panel_add_standard_modes(drm_kms_connector* connector);
drm_mode_status panel_mode_valid_fixed(drm_kms_connector* connector, drm_kms_mode* mode);

}  // namespace vmod
