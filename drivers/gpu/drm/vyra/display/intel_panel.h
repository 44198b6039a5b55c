// The fixed-mode panels of eDP, LVDS and DSI outputs: their native and
// downclock modes, and the panel fitters that show any other mode on them.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"

#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_probe_helper.h>

namespace vmod {

struct connector_panel;
struct crtc_state;
struct driver_connector;
struct drm_kms_connector_state;
struct drm_kms_mode;

// Chooses the backlight functions and keeps both modes (the panel owns
// them from here on); 0.
int intel_panel_set_fixed_modes(driver_connector* connector, drm_kms_mode* fixed_mode, drm_kms_mode* downclock_mode);
// The panel's part of a connector's teardown: its backlight is marked
// absent and its fixed and downclock modes are freed.
void intel_panel_release_modes(connector_panel* panel);

// New modes (owned by the caller), or null: the EDID's preferred (else
// first) probed mode, the VBT's panel timing, and the probed mode with the
// fixed mode's timings at the lowest clock.
drm_kms_mode* intel_panel_pick_edid_fixed_mode(driver_connector* connector);
drm_kms_mode* intel_panel_fixed_mode_from_vbt(driver_connector* connector);
drm_kms_mode* intel_panel_pick_downclock_mode(driver_connector* connector, const drm_kms_mode* fixed_mode);

// The fixed mode into the adjusted mode, with its CRTC timings.
void intel_panel_apply_fixed_mode(const drm_kms_mode* fixed_mode, drm_kms_mode* adjusted_mode);

// Panel fitter settings for the state's source size and scaling mode:
// 0, or -EINVAL for an unknown scaling mode.
[[nodiscard]] int intel_panel_pch_pfit_compute(crtc_state* cs, const drm_kms_connector_state* conn_state);
[[nodiscard]] int intel_panel_gmch_pfit_compute(crtc_state* cs, const drm_kms_connector_state* conn_state);

// The detect hook of the LVDS and DSI connectors.
drm_connector_status intel_panel_detect_connected(drm_kms_connector* connector, bool force);

// The connector operations of the LVDS and DSI connectors: the panel's
// detection, the probe helper's modes and the driver's connector defaults.
constexpr drm_kms_connector_funcs intel_panel_connector_funcs()
{
    drm_kms_connector_funcs f = intel_connector_default_funcs();
    f.detect = intel_panel_detect_connected;
    f.atomic_get_property = intel_digital_connector_get_property;
    f.atomic_set_property = intel_digital_connector_set_property;
    return f;
}

}  // namespace vmod
