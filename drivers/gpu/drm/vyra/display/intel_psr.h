// Panel self-refresh (PSR1 and PSR2) of eDP outputs and PSR2 selective
// fetch. The frontbuffer notifications it reacts to are declared with the
// other consumers in intel_frontbuffer.h.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct display_atomic_state;
struct drm_kms_connector_state;
struct intel_crtc;
struct intel_dp;
struct intel_encoder;
struct intel_plane;
struct plane_state;
struct vyra_device;

// The port's PSR state at connector creation (source support, defaults,
// works, lock), and the sink's PSR capabilities at the eDP probe.
void intel_psr_init(intel_dp* dp);
void intel_psr_read_sink_caps(intel_dp* dp);
// The PSR1 and PSR2 rules of the mode: has_psr, has_psr2, selective fetch,
// the VSC packet's bit.
void intel_psr_compute_config(intel_dp* dp, crtc_state* state);
// The PSR fields of a state read back from the hardware.
void intel_psr_read_config(intel_encoder* encoder, crtc_state* state);
// The debug mode (bits 3:0) and interrupt bit (4); a changed mode takes
// effect through a modeset of the eDP pipes. 0, -EINVAL or the commit's
// error.
[[nodiscard]] int intel_psr_set_debug(intel_dp* dp, u64 value);

// After the link is up, on a fast update, before the output goes down.
void intel_psr_enable(intel_dp* dp, const crtc_state* state, const drm_kms_connector_state* conn_state);
void intel_psr_update(intel_dp* dp, const crtc_state* state, const drm_kms_connector_state* conn_state);
void intel_psr_disable(intel_dp* dp, const crtc_state* old_state);
// Holds PSR inactive and releases it; nothing for an output without PSR.
void intel_psr_pause(intel_dp* dp);
void intel_psr_resume(intel_dp* dp);
// PSR is enabled on the output.
bool intel_psr_enabled(intel_dp* dp);
// Before a pipe's registers are written: waits until PSR1 is idle.
void intel_psr_wait_for_idle(const crtc_state* state);
// A short hot-plug pulse of the sink: its PSR errors handled.
void intel_psr_short_pulse(intel_dp* dp);

// The DP outputs with PSR support, in encoder order: the n-th, or null past
// the last.
intel_dp* intel_psr_dp_at(vyra_device* dev, int n);
// The transcoder whose PSR registers the output uses.
transcoder intel_psr_dp_transcoder(const intel_dp* intel_dp);
// The entry, exit and error interrupts of the output, with the PSR IIR
// value (interrupt context).
void intel_psr_irq_handler(intel_dp* intel_dp, u32 psr_iir);

// PSR2 selective fetch: the damaged lines of the CRTC's planes (0 or the
// error of adding its planes to the commit), the pipe's manual tracking word
// before the planes of a commit, and a plane's fetch window (state null:
// the plane is off).
[[nodiscard]] int intel_psr2_sel_fetch_compute(display_atomic_state* state, intel_crtc* crtc);
void intel_psr2_program_man_track(const crtc_state* state);
void intel_psr2_plane_sel_fetch_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state,
                                        int color_plane);

}  // namespace vmod
