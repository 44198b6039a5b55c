// The common steps of the CRTC enable and disable sequences and of the
// commit tail: the transcoder on and off with the checks and waits the
// hardware needs, the scan-line wait, the encoder hooks of every output on
// a CRTC, a CRTC's planes off, the whole disable of a CRTC in a commit and
// its power domains kept in step with its state.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/types.h>

namespace vmod {

// The transcoder of the state (PIPECONF enable) on or off. Enabling an
// enabled transcoder warns (but on I830, whose pipes always run) and
// changes nothing; disabling waits for the pipe to stop. Time-outs are
// reported and the caller goes on.
void intel_enable_pipe_transcoder(const crtc_state* new_state);
void intel_disable_pipe_transcoder(const crtc_state* old_state);

// Waits up to 100 ms for the scan line to move (or to stand still).
void intel_pipe_scanline_wait(intel_crtc* crtc, bool moving);
// The same for a pipe that may have no CRTC yet.
void intel_pipe_scanline_wait_on(vyra_device* dev, pipe p, bool moving);

// LynxPoint's PCH transcoder off.
void lpt_pch_transcoder_off(vyra_device* dev);
// The PCH transcoder of a CRTC: A on LynxPoint, else the CRTC's pipe.
pipe intel_crtc_pch_transcoder_of(const intel_crtc* crtc);

// The GMCH panel fitter from the state (nothing when it has no control
// word).
void intel_gmch_pfit_enable(const crtc_state* state);

// Enables a CRTC of the commit that needs a modeset: latches its timings
// and calls the platform's enable sequence.
void intel_crtc_enable_step(display_atomic_state* state, intel_crtc* crtc);
// The whole disable of a CRTC in a commit.
void intel_crtc_disable_old_state(display_atomic_state* state, const crtc_state* old_state,
                                  const crtc_state* new_state, intel_crtc* crtc);
// Every plane of the update on the CRTC's pipe that the new state updates
// goes off; the visible ones are reported as flipped.
void intel_crtc_planes_off(display_atomic_state* state, intel_crtc* crtc);

// The encoder hooks of every output of the update on the CRTC (new
// connector states for the enable side, old for the disable side), in
// connector order; encoders without the hook are skipped. The firmware is
// told after each output enable and before each output disable.
void intel_encoders_prepare_pll(display_atomic_state* state, intel_crtc* crtc);
void intel_encoders_prepare_enable(display_atomic_state* state, intel_crtc* crtc);
void intel_encoders_enable_output(display_atomic_state* state, intel_crtc* crtc);
void intel_encoders_prepare_disable(display_atomic_state* state, intel_crtc* crtc);
void intel_encoders_disable_output(display_atomic_state* state, intel_crtc* crtc);
void intel_encoders_finish_disable(display_atomic_state* state, intel_crtc* crtc);
void intel_encoders_finish_pll_disable(display_atomic_state* state, intel_crtc* crtc);

// Takes the domains the state needs that the CRTC does not hold yet; the
// mask of held domains it no longer needs, which the caller releases once
// the hardware is reprogrammed.
u64 intel_crtc_power_domains_update(const crtc_state* state);

// Waits for a vblank of the pipe's CRTC (a warning for a pipe the device
// lacks, then nothing).
void intel_pipe_wait_for_vblank(vyra_device* dev, pipe pipe);

}  // namespace vmod
