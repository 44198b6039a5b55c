// The driver's CRTCs: creation with their planes, the operation tables per
// display family, the CRTC states' allocation, vblank handling around pipe
// enabling, the timing constants of a running pipe, and the vblank
// evasion that brackets every register update of a pipe in a commit.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;

// The pipe's CRTC with its primary plane, sprites and cursor: 0, -ENOMEM,
// or the plane creators' or the core's error.
[[nodiscard]] int intel_crtc_create(vyra_device* dev, pipe pipe);
// The destroy slot: core teardown, then free.
void intel_crtc_destroy(drm_kms_crtc* crtc);
// The late-register slot: nothing to do.
int intel_crtc_late_register_noop(drm_kms_crtc* crtc);

// The CRTC of a pipe.
intel_crtc* intel_crtc_for_pipe(const vyra_device* dev, pipe pipe);

// A zeroed state reset to the defaults, or null without memory.
crtc_state* crtc_state_new(intel_crtc* crtc);
// Zeroes the whole record, resets the core part, and marks the
// transcoders, the workaround pipe and the pipe scaler as none.
void crtc_state_clear_to_defaults(crtc_state* state, intel_crtc* crtc);

// Taking a vblank reference must fail while the pipe's vblank handling is
// off; a success is reported as a state warning.
void intel_crtc_assert_vblank_off(intel_crtc* crtc);
// Around pipe enabling and disabling.
void intel_crtc_vblank_enable(const crtc_state* state);
void intel_crtc_vblank_disable(const crtc_state* state);

// The frame count: 0 when the pipe is off, the core's software count
// without a hardware counter, else the hardware counter.
u32 intel_crtc_frame_count(intel_crtc* crtc);
// The largest value the pipe's hardware frame counter reaches (0: none).
u32 intel_crtc_hw_frame_counter_max(const crtc_state* state);

// The timings the pipe runs at: the core's timestamping constants, the
// CRTC's mode flags and its scan-line offset. Before each pipe enable and
// at readout.
void intel_crtc_latch_timings(const crtc_state* state);

// Scan lines the mode takes for us microseconds, rounded up (1 without a
// horizontal total).
int intel_mode_us_to_lines(const drm_kms_mode* mode, int us);

// Around every register update of one CRTC in a commit: the start waits
// until the pipe is outside the 100 us before vertical blank start and
// returns with interrupts disabled; the end enables them again, arms the
// page-flip event and reports a missed vblank.
void intel_pipe_evade_begin(crtc_state* new_state);
void intel_pipe_evade_end(crtc_state* new_state);

// Boosts the GPU frequency at the next vblank for a request the flip waits
// on that has not started by then.
void intel_crtc_boost_after_vblank(intel_crtc* crtc, dma_fence_base* fence);

}  // namespace vmod
