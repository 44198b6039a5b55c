// Panel self-refresh.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct intel_crtc;
struct intel_dp;
struct intel_plane;
struct plane_state;
struct vyra_device;

// Before a pipe's registers are written: waits until self-refresh is idle.
void intel_psr_wait_for_idle(const crtc_state* state);
// The PSR2 selective-fetch areas of the CRTC's planes: 0 or the error of
// adding its planes to the commit.
[[nodiscard]] int intel_psr2_sel_fetch_compute(display_atomic_state* state, intel_crtc* crtc);
// Pauses self-refresh of a DP output that supports it, and resumes it;
// nothing for an output without.
void intel_psr_hold(intel_dp* dp);
void intel_psr_unhold(intel_dp* dp);

// The DP encoders whose sink and source both support self-refresh, in
// encoder order: the n-th, or null past the last.
intel_dp* intel_psr_dp_at(vyra_device* dev, int n);
// The transcoder whose self-refresh registers the encoder uses.
transcoder intel_psr_dp_transcoder(const intel_dp* intel_dp);
// The entry, exit and error interrupts of the encoder's self-refresh, with
// the PSR IIR value (interrupt context).
void intel_psr_irq_handler(intel_dp* intel_dp, u32 psr_iir);
// Before the planes of a commit: the pipe's PSR2 manual tracking word.
void intel_psr2_program_man_track(const crtc_state* state);
// A plane's PSR2 selective-fetch registers (state null: the plane is off);
// nothing unless the pipe uses selective fetch.
void intel_psr2_plane_sel_fetch_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state,
                                        int color_plane);

// PSR of a DP output: enabled after the link is up, updated on a fast
// update, disabled before the output goes down.
void intel_psr_output_enable(intel_dp* dp, const crtc_state* state);
void intel_psr_output_update(intel_dp* dp, const crtc_state* state);
void intel_psr_output_disable(intel_dp* dp, const crtc_state* old_state);
// The port's PSR state at connector creation.
void intel_psr_port_init(intel_dp* dp);
// The sink's PSR capabilities into the DP state.
void intel_psr_read_sink_caps(intel_dp* dp);
// Self-refresh is on for the output.
bool intel_psr_is_enabled(intel_dp* dp);
// A short hot-plug pulse of the sink: its PSR errors handled.
void intel_psr_hpd_short_pulse(intel_dp* dp);

}  // namespace vmod
