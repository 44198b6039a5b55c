// The commit's pipe enables and per-pipe updates: the two fillers of the
// hook table's commit_pipe_enables slot are declared in intel_display.h;
// here the update of one CRTC they both run.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

// The update of one active CRTC in a commit: its pipe registers (when it
// keeps running), watermarks and planes under vblank evasion.
void intel_crtc_update_in_commit(display_atomic_state* state, intel_crtc* crtc);

// Switches the pipe's FIFO underrun reporting on (and its PCH
// transcoder's, when the state drives a PCH encoder); version 2 keeps it
// off while no plane is active.
void intel_crtc_underrun_arm(intel_crtc* crtc, const crtc_state* new_state);

}  // namespace vmod
