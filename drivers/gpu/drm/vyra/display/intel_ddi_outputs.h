// DDI outputs: the creation of a DDI port's output with its DP and HDMI
// connectors, the encoder hooks that enable and disable it, and the small
// per-port hooks (output type, compute, hot-plug re-check, readout
// follow-ups, suspend and shutdown).
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>

namespace vmod {

struct drm_kms_encoder_funcs;

// Creates the output of one DDI port from its VBT child; on any refusal or
// failure the port has no output.
void intel_ddi_output_init(vyra_device* dev, port port);
// The encoder operations of every DDI port: they tell a DDI encoder apart.
extern const drm_kms_encoder_funcs intel_ddi_encoder_funcs;

// Enabling, in commit order.
void intel_ddi_tc_update_prepare(display_atomic_state* state, intel_encoder* encoder, intel_crtc* crtc);
void intel_ddi_prepare_pll(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                           const drm_kms_connector_state* conn_state);
// Also called by the MST streams with a null conn_state on the primary port.
void intel_ddi_prepare_enable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                              const drm_kms_connector_state* conn_state);
void intel_ddi_enable_output(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state);
void intel_ddi_tc_update_finish(display_atomic_state* state, intel_encoder* encoder, intel_crtc* crtc);
void intel_ddi_update_active(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cs,
                             const drm_kms_connector_state* conn_state);

// Disabling, in commit order; finish_disable also turns the pipe's
// transcoder off and gives back every reference the enabling took (the MST
// streams call it for the last stream with a null conn_state).
void intel_ddi_prepare_disable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                               const drm_kms_connector_state* old_conn_state);
void intel_ddi_disable_output(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                              const drm_kms_connector_state* old_conn_state);
void intel_ddi_finish_disable(display_atomic_state* state, intel_encoder* encoder, const crtc_state* old_cs,
                              const drm_kms_connector_state* old_conn_state);

// Per-port hooks.
intel_output_type intel_ddi_pick_output_type(intel_encoder* encoder, crtc_state* cs,
                                             drm_kms_connector_state* conn_state);
[[nodiscard]] int intel_ddi_compute_state(intel_encoder* encoder, crtc_state* cs, drm_kms_connector_state* conn_state);
[[nodiscard]] int intel_ddi_compute_state_late(intel_encoder* encoder, crtc_state* cs,
                                               drm_kms_connector_state* conn_state);
intel_hotplug_result intel_ddi_hotplug_recheck(intel_encoder* encoder, driver_connector* connector);
void intel_ddi_grab_power_domains(intel_encoder* encoder, const crtc_state* cs);
void intel_ddi_sync_sw_state(intel_encoder* encoder, const crtc_state* cs);
bool intel_ddi_check_initial_fastset(intel_encoder* encoder, crtc_state* cs);
void intel_ddi_suspend_output(intel_encoder* encoder);
void intel_ddi_shutdown_output(intel_encoder* encoder);

// Live connection of the port's hot-plug line, per family.
bool lpt_ddi_port_connected(intel_encoder* encoder);
bool hsw_ddi_port_connected(intel_encoder* encoder);
bool bdw_ddi_port_connected(intel_encoder* encoder);

// The connectors of a digital port. Each returns false (DP) or leaves the
// port without the connector (HDMI) when the port cannot carry it.
[[nodiscard]] bool intel_dp_connector_create(digital_port* dig_port, driver_connector* connector);
void intel_hdmi_connector_create(digital_port* dig_port, driver_connector* connector);
bool intel_dp_port_wired_as_edp(vyra_device* dev, port port);

// DP connector hooks.
[[nodiscard]] int intel_dp_connector_late_register(drm_kms_connector* connector);
void intel_dp_connector_early_unregister(drm_kms_connector* connector);
[[nodiscard]] int intel_dp_connector_atomic_check(drm_kms_connector* connector, drm_kms_atomic_state* state);
void intel_dp_mso_mode_fixup(driver_connector* connector, drm_kms_mode* mode);

// HDMI connector hooks.
drm_connector_status intel_hdmi_connector_probe(drm_kms_connector* connector, bool force);
void intel_hdmi_connector_force(drm_kms_connector* connector);
int intel_hdmi_connector_get_modes(drm_kms_connector* connector);
drm_mode_status intel_hdmi_connector_mode_valid(drm_kms_connector* connector, drm_kms_mode* mode);
[[nodiscard]] int intel_hdmi_connector_late_register(drm_kms_connector* connector);
void intel_hdmi_connector_early_unregister(drm_kms_connector* connector);
// The GMBUS pin of the port's DDC bus.
u32 intel_hdmi_ddc_pin(vyra_device* dev, port port);

// ---------------------------------------------------------------------------
// What the DP connector installs from the DP mode validation, link
// configuration and detection code.

[[nodiscard]] int intel_dp_compute_output_state(intel_encoder* encoder, crtc_state* cs,
                                                drm_kms_connector_state* conn_state);
drm_mode_status intel_dp_connector_check_mode(drm_kms_connector* connector, drm_kms_mode* mode);
int intel_dp_connector_probe(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, bool force);
int intel_dp_connector_list_modes(drm_kms_connector* connector);
void intel_dp_connector_force(drm_kms_connector* connector);
// The sink's compression capabilities into the DP state.
void intel_dp_read_dsc_caps(intel_dp* dp);
// The sink's decompression switched on or off for the state.
void intel_dp_sink_dsc_switch(intel_dp* dp, const crtc_state* cs, bool enable);
// The sink's capabilities into the DP state; false when it does not answer.
bool intel_dp_read_sink_caps(intel_dp* dp);

// Panel modes: new modes owned by the caller, or null; set_fixed_modes
// hands both to the connector's panel.
drm_kms_mode* intel_panel_pick_edid_fixed_mode(driver_connector* connector);
drm_kms_mode* intel_panel_fixed_mode_from_vbt(driver_connector* connector);
drm_kms_mode* intel_panel_pick_downclock_mode(driver_connector* connector, const drm_kms_mode* fixed_mode);
int intel_panel_set_fixed_modes(driver_connector* connector, drm_kms_mode* fixed_mode, drm_kms_mode* downclock_mode);

// DP-to-HDMI protocol converters on the enable path: the converter's HDMI
// mode and colour conversions, FRL training with TMDS as the fallback (not
// repeated while trained), and its DSC encoder's parameters. Failures are
// logged and the enable goes on.
void intel_dp_pcon_mode_setup(intel_dp* dp, const crtc_state* cs);
void intel_dp_pcon_frl_train(intel_dp* dp, const crtc_state* cs);
void intel_dp_pcon_dsc_setup(intel_dp* dp, const crtc_state* cs);
// The attached sink takes HDMI 2.1 FRL (its FRL bandwidth is not zero).
bool intel_dp_sink_is_hdmi21(intel_dp* dp);

// Hot-plug: a DP port's pulse handler and the default re-detect hook.
int intel_dp_hpd_pulse_handler(digital_port* dig_port, bool long_hpd);
intel_hotplug_result intel_encoder_hotplug_redetect(intel_encoder* encoder, driver_connector* connector);
// The port's live connection (its port_connected hook).
bool intel_dig_port_is_connected(digital_port* dig_port);

}  // namespace vmod
