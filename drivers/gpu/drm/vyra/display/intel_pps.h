// The panel power sequencer of eDP ports: panel power, forced VDD, the
// backlight-enable line and the waits of the eDP power sequence. Every
// access runs under the PPS lock (a DISPLAY_CORE power reference, then
// pps_mutex).
#pragma once

#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct driver_connector;
struct intel_dp;
struct intel_encoder;
struct vyra_device;

intel_wakeref_t intel_pps_lock_acquire(intel_dp* dp);
void intel_pps_lock_release(intel_dp* dp, intel_wakeref_t wakeref);

// Display initialisation: the register base, the unlock of the write
// protection (non-DDI platforms; also at resume and after a reset).
void intel_pps_select_mmio_base(vyra_device* dev);
void intel_pps_unlock_all_regs(vyra_device* dev);
// Once per eDP connector; then the boot state is taken over.
void intel_pps_setup_for_encoder(intel_dp* dp);
void intel_pps_sync_boot_state(intel_dp* dp);
// VALLEYVIEW/CHERRYVIEW display power off, BROXTON/GEMINILAKE DC9 entry.
void intel_pps_forget_all_states(vyra_device* dev);

// Locked: forces VDD on; true when this call made the request.
bool intel_pps_vdd_request_on(intel_dp* dp);
// Locked: drops the request; VDD goes off now (sync) or 5 power cycles
// later.
void intel_pps_vdd_release(intel_dp* dp, bool sync);
void intel_pps_edp_vdd_on(intel_dp* dp);
void intel_pps_vdd_off_sync_now(intel_dp* dp);

void intel_pps_panel_power_on(intel_dp* dp);   // locked
void intel_pps_panel_power_off(intel_dp* dp);  // locked
void intel_pps_edp_panel_on(intel_dp* dp);
void intel_pps_edp_panel_off(intel_dp* dp);
void intel_pps_backlight_power_on(intel_dp* dp);
void intel_pps_backlight_power_off(intel_dp* dp);
void intel_pps_backlight_power_hook(driver_connector* connector, bool enable);

// Locked: warns when an eDP panel has neither power nor VDD.
void intel_pps_check_power_for_aux(intel_dp* dp);
// Panel power or VDD on.
bool intel_pps_panel_powered(intel_dp* dp);
void intel_pps_wait_cycle_locked(intel_dp* dp);
// Locked, VALLEYVIEW/CHERRYVIEW: before a DP or eDP port is enabled on the
// state's pipe, the pipe's sequencer moves to the port (an eDP port's is
// programmed for its panel).
void vlv_pps_bind_to_pipe(intel_encoder* encoder, const crtc_state* cstate);

}  // namespace vmod
