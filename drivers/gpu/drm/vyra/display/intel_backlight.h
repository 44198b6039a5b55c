// The panel backlight of each connector: its set-up from the VBT and the
// hardware, the three layers of values (user level, backlight level in
// [min, max], PWM duty in [pwm_level_min, pwm_level_max]), the output
// paths' enable and disable, firmware requests and the host's backlight
// device. The PWM families are in intel_backlight_pwm.cpp.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct connector_panel;
struct crtc_state;
struct display_atomic_state;
struct driver_connector;
struct drm_kms_connector_state;
struct intel_encoder;
struct panel_backlight_funcs;

// Panel initialisation: chooses the PWM table and the backlight functions.
void intel_backlight_pick_funcs(driver_connector* connector);
// After the connector is created: 0 (also when the VBT says no backlight)
// or the set-up's error.
[[nodiscard]] int intel_backlight_connector_setup(driver_connector* connector, pipe pipe);
// Teardown.
void intel_backlight_mark_absent(connector_panel* panel);

// The backlight on at its level (outputs' enable paths), and off (their
// disable paths).
void intel_backlight_turn_on(const crtc_state* cstate, const drm_kms_connector_state* conn_state);
void intel_backlight_turn_off(const drm_kms_connector_state* old_conn_state);
// The update hook of panel encoders: turns on a backlight not on yet.
void intel_backlight_fastset_update(display_atomic_state* state, intel_encoder* encoder, const crtc_state* cstate,
                                    const drm_kms_connector_state* conn_state);

// Sets a connector's backlight from a firmware request: level on a scale of
// 0 to max.
void intel_backlight_set_from_firmware(drm_kms_connector_state* conn_state, u32 level, u32 max);

// Conversions between backlight levels and duty values.
u32 intel_backlight_level_as_pwm(driver_connector* connector, u32 level);
u32 intel_backlight_pwm_as_level(driver_connector* connector, u32 duty);
u32 intel_backlight_apply_polarity(driver_connector* connector, u32 value);
u32 intel_backlight_scale_range(u32 value, u32 source_min, u32 source_max, u32 target_min, u32 target_max);
void intel_backlight_write_level(const drm_kms_connector_state* conn_state, u32 level);
void intel_backlight_write_pwm(const drm_kms_connector_state* conn_state, u32 duty);

// The connector's late-register and early-unregister steps.
[[nodiscard]] int intel_backlight_device_register(driver_connector* connector);
void intel_backlight_device_unregister(driver_connector* connector);

// What every PWM family's set-up takes from the VBT.
u32 intel_backlight_vbt_pwm_freq(driver_connector* connector);
u32 intel_backlight_max_from_vbt(driver_connector* connector);
u32 intel_backlight_min_from_vbt(driver_connector* connector);

// The PWM tables.
extern const panel_backlight_funcs i9xx_pwm_table;
extern const panel_backlight_funcs i965_pwm_table;
extern const panel_backlight_funcs vlv_pwm_table;
extern const panel_backlight_funcs ext_pwm_table;
extern const panel_backlight_funcs pch_pwm_table;
extern const panel_backlight_funcs spt_pwm_table;
extern const panel_backlight_funcs lpt_pwm_table;
extern const panel_backlight_funcs cnp_pwm_table;
extern const panel_backlight_funcs bxt_pwm_table;
// The backlight functions of PWM panels.
extern const panel_backlight_funcs pwm_level_table;

// The backlight over DPCD of eDP panels: 0 when it installed its
// functions, -ENODEV when the PWM stays in charge.
[[nodiscard]] int intel_dp_aux_backlight_detect(driver_connector* connector);
extern const panel_backlight_funcs vesa_aux_bl_table;
extern const panel_backlight_funcs hdr_aux_bl_table;

}  // namespace vmod
