// Display stream compression and the big joiner: whether a pipe can
// compress, the rate-control part of the stream configuration, and the
// compression engines' and joiner's registers.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"

namespace vmod {

struct crtc_state;
struct intel_crtc;
struct intel_encoder;

// Whether the state's pipe has a compression engine it may use.
bool intel_vdsc_usable_on_crtc(const crtc_state* state);
// Fills the rate-control values of state->dsc.config from the slice
// geometry, the compressed bpp and the pipe bpp the output chose: 0,
// -ENOMEM or -EINVAL (no rate-control values for that bpp and bpc).
[[nodiscard]] int intel_vdsc_compute_rc_params(intel_encoder* encoder, crtc_state* state);

// The compression engine and the joiner of a big-joiner pipe on (a slave
// has no encoder); the joiner alone where nothing is compressed.
void intel_vdsc_program_and_enable(intel_encoder* encoder, const crtc_state* state);
void intel_vdsc_joiner_without_dsc_enable(const crtc_state* state);
// Compression and joiner off, from the old state.
void intel_vdsc_turn_off(const crtc_state* old_state);
// The power domain the state's compression engine sits in.
power_domain intel_vdsc_needed_power_domain(const crtc_state* state);

// Hardware readout of compression and of the joiner without compression.
void intel_vdsc_read_dsc_state(crtc_state* state);
void intel_vdsc_read_joiner_state(crtc_state* state);

// The CRTC of the next pipe, which a big-joiner master drives as its
// slave; null when there is none.
intel_crtc* intel_vdsc_bigjoiner_next_crtc(const intel_crtc* crtc);

// Compression off for a pipe going down.
void intel_vdsc_turn_off(const crtc_state* old_state);

}  // namespace vmod
