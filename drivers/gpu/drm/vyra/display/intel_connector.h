// The driver's connectors: the record's life, the callbacks every output
// shares, the EDID-to-modes helpers and the common connector properties.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <drm/drm_connector.h>
#include <drm/drm_probe_helper.h>
#include <vantu/types.h>

namespace vmod {

struct driver_connector;
struct drm_edid;
struct drm_kms_connector;
struct drm_kms_encoder;
struct drm_kms_mode;
struct i2c_bus_adapter;
struct intel_encoder;

// The ACPI device id of a connector, as the firmware's display lists name
// it.
u32 intel_connector_acpi_device_id(const drm_kms_connector* connector);

// The fixed mode of the connector's panel; none for outputs without one.
const drm_kms_mode* intel_connector_panel_fixed_mode(drm_kms_connector* connector);

// A zeroed connector record with its zeroed digital connector state
// attached and the default hardware-state hook; null without memory
// (nothing is left allocated).
driver_connector* intel_connector_create();
// Frees a connector that never reached the KMS core's registration, with
// its state.
void intel_connector_discard(driver_connector* connector);
// The destroy callback of every driver connector.
void intel_connector_teardown(drm_kms_connector* connector);

// The late-register and early-unregister callbacks: the panel's backlight
// device.
[[nodiscard]] int intel_connector_late_register(drm_kms_connector* connector);
void intel_connector_early_unregister(drm_kms_connector* connector);

// Binds the connector to its encoder (once) and lists the encoder as a
// possible one of the KMS connector; 0 or the core's error.
[[nodiscard]] int intel_connector_bind_encoder(driver_connector* connector, intel_encoder* encoder);
// The encoder the connector is bound to; none warns.
intel_encoder* intel_connector_own_encoder(const driver_connector* connector);
// The default hardware-state hook: whether the bound encoder is on (off
// without one).
bool intel_connector_read_hw_state(driver_connector* connector);
// The pipe of the CRTC of the connector's current state, or -1; with the
// connection mutex held.
int intel_connector_current_pipe(driver_connector* connector);

// The EDID becomes the connector's EDID property and its modes the
// connector's probed modes; the number added.
int intel_connector_apply_edid(driver_connector* connector, const drm_edid* edid);
// A fixed panel's EDID read at set-up (or null): with modes it becomes the
// connector's own EDID, else it is freed and the connector keeps an error
// marker (-EINVAL: no modes, -ENOENT: none read).
void intel_connector_keep_panel_edid(driver_connector* connector, drm_edid* edid);
// The same from an EDID read over the adapter; 0 when none is read.
int intel_ddc_read_modes(driver_connector* connector, i2c_bus_adapter* adapter);

// The device-wide "audio" and "Broadcast RGB" properties (made on first
// use), the aspect-ratio property and the HDMI or DP "Colorspace"
// property, attached with value 0; a property that cannot be made is left
// out.
void intel_connector_add_audio_property(driver_connector* connector);
void intel_connector_add_broadcast_rgb_property(driver_connector* connector);
void intel_connector_add_aspect_ratio_property(driver_connector* connector);
void intel_connector_add_hdmi_colorspace_property(driver_connector* connector);
void intel_connector_add_dp_colorspace_property(driver_connector* connector);

// The destroy callback of the simple outputs' encoders (CRT, LVDS, TV,
// DVO, DSI), whose record starts with the driver encoder.
void intel_encoder_teardown(drm_kms_encoder* encoder);

// The connector operations outputs start from: the probe helper's modes,
// the backlight device's registration, the driver's teardown and the
// digital connector state.
constexpr drm_kms_connector_funcs intel_connector_default_funcs()
{
    drm_kms_connector_funcs f{};
    f.fill_modes = drm_connector_probe_modes;
    f.late_register = intel_connector_late_register;
    f.early_unregister = intel_connector_early_unregister;
    f.destroy = intel_connector_teardown;
    f.atomic_duplicate_state = intel_digital_connector_dup_state;
    f.atomic_destroy_state = intel_digital_connector_destroy_state;
    return f;
}

}  // namespace vmod
