// State checks of the pipe sequences: before each step the hardware must be
// in the state the step needs (a PLL running, an FDI link off, a
// transcoder idle, panel registers writable). A check only reads and
// reports, as a state warning (intel_display.h); it never changes the
// hardware or stops the sequence.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"

#include <vantu/types.h>

namespace vmod {

// "on" or "off".
inline const char* str_on_off(bool on) { return on ? "on" : "off"; }
// "A" ... "D", "EDP", "DSI A", "DSI C"; "<invalid>" otherwise.
const char* transcoder_name(transcoder t);
// The power domain behind a CPU transcoder's registers.
power_domain intel_transcoder_power_domain(transcoder t);

void intel_assert_dpll_state(vyra_device* dev, pipe pipe, bool state);
void intel_assert_dsi_pll_state(vyra_device* dev, bool state);
void intel_assert_fdi_tx_state(vyra_device* dev, pipe pipe, bool state);
void intel_assert_fdi_rx_state(vyra_device* dev, pipe pipe, bool state);
void intel_assert_fdi_rx_pll_state(vyra_device* dev, pipe pipe, bool state);
// Reads the transcoder only while its power domain is already on (never
// powers it up); an unpowered transcoder is off. On I830 the pipes always
// run, so on is expected whatever the caller asks.
void intel_assert_transcoder_state(vyra_device* dev, transcoder cpu_transcoder, bool state);
void intel_assert_pch_transcoder_off(vyra_device* dev, pipe pipe);
void intel_assert_plane_state(intel_plane* plane, bool state);
void intel_assert_planes_off(intel_crtc* crtc);
// A PCH DisplayPort or HDMI/SDVO port must not feed the PCH transcoder; on
// IbexPeak a disabled one must not still select transcoder B.
void intel_assert_pch_dp_off(vyra_device* dev, pipe pch_transcoder, output_port_reg port_reg, port port);
void intel_assert_pch_hdmi_off(vyra_device* dev, pipe pch_transcoder, output_port_reg port_reg, port port);
// Pre-DDI displays: the panel power sequencer's registers of the panel on
// this pipe must be unlocked.
void intel_assert_panel_regs_unlocked(vyra_device* dev, pipe pipe);

// The encoder of the one connector of the update routed to the CRTC; with
// another count a warning, and the last one found (or null) all the same.
intel_encoder* intel_crtc_sole_encoder(display_atomic_state* state, const crtc_state* cstate);

// After a commit: the connectors the update routes to crtc (to no CRTC when
// crtc is null) agree with their hardware and with the encoders' routing.
void intel_check_connector_state(display_atomic_state* state, intel_crtc* crtc);
// After a commit: a shared PLL's software tracking agrees with its hardware
// and, given a CRTC, with that CRTC's new state.
void intel_verify_shared_dpll(vyra_device* dev, intel_shared_dpll* pll, intel_crtc* crtc,
                              const crtc_state* new_cstate);
// After a commit on DG2: the PLL of the PHY behind an active pipe's encoder
// holds the settings the commit computed for it.
void intel_verify_mpllb(display_atomic_state* state, intel_crtc* crtc, const crtc_state* new_cstate);

}  // namespace vmod
