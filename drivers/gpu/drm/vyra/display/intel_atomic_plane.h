// The driver's planes and their states: creation and state life cycle, the
// check every plane of an update goes through, the clipping and scaling
// check the platform checks share, the bookkeeping of plane changes in the
// CRTC state, and the programming of a CRTC's planes in a commit.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_plane.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_plane_helper_ops;

// A zeroed plane with a reset state (no pipe scaler) as its current state,
// or an error pointer (-ENOMEM).
intel_plane* intel_plane_new();
// A creator's failure path: the current state and the plane go.
void intel_plane_release(intel_plane* plane);

// The state slots of every driver plane.
drm_kms_plane_state* intel_plane_state_dup(drm_kms_plane* plane);
void intel_plane_state_release(drm_kms_plane* plane, drm_kms_plane_state* state);

// The plane function table every platform's planes use, with the
// platform's format and modifier test.
constexpr drm_kms_plane_funcs intel_plane_funcs_with(bool (*format_mod)(drm_kms_plane*, u32, u64))
{
    drm_kms_plane_funcs f{};
    f.update_plane = drm_atomic_helper_legacy_update_plane;
    f.disable_plane = drm_atomic_helper_legacy_disable_plane;
    f.destroy = intel_plane_destroy_common;
    f.atomic_duplicate_state = intel_plane_state_dup;
    f.atomic_destroy_state = intel_plane_state_release;
    f.format_mod_supported = format_mod;
    return f;
}

// The hardware copy: cleared (its framebuffer reference dropped), copied
// with its own reference, or taken from a request (from is the plane's own
// new state, or on a big-joiner slave the master's plane of the same id).
void plane_state_hw_clear(plane_state* state);
void plane_state_hw_copy(plane_state* dst, const plane_state* src);
void plane_state_hw_from_uapi(plane_state* state, const plane_state* from, intel_crtc* crtc);
// The plane leaves the CRTC's visible, planar and palette masks with no
// data rate and no CD clock need.
void plane_state_mark_invisible(crtc_state* cstate, plane_state* state);

// The check of one plane of an update.
[[nodiscard]] int intel_plane_check(display_atomic_state* state, intel_plane* plane);
[[nodiscard]] int intel_plane_check_with_states(const crtc_state* old_cstate, crtc_state* new_cstate,
                                                const plane_state* old_state, plane_state* new_state);
// Clips the source and destination to the pipe and checks the scale
// factors (16.16, 0x10000 = 1:1): 0, -ERANGE or -EINVAL.
[[nodiscard]] int intel_plane_clip_and_scale_check(plane_state* state, const crtc_state* cstate, int min_scale,
                                                   int max_scale, bool can_position);
// The source lies on whole (subsampled) pixels: 0 or -EINVAL.
[[nodiscard]] int intel_plane_src_align_check(plane_state* state);
// Raises the plane's CD clock need in the new CRTC state and tells whether
// the commit's CD clock must be recomputed: 0 or the error of getting the
// CD clock state.
[[nodiscard]] int intel_plane_min_cdclk_update(display_atomic_state* state, intel_plane* plane,
                                               bool* need_cdclk_recompute);

// Pixel and byte rates (kHz, bytes per ms); downscaling raises them.
u32 intel_scaled_pixel_rate(const drm_kms_rect* src, const drm_kms_rect* dst, u32 rate);
u32 intel_plane_scaled_pixel_rate(const crtc_state* cstate, const plane_state* state);
u32 intel_plane_bytes_rate(const crtc_state* cstate, const plane_state* state);

// Programming in a commit.
void intel_plane_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state);
void intel_plane_switch_off(intel_plane* plane, const crtc_state* cstate);
// The CRTC's planes of the update, in an order in which no plane's DBUF
// share overlaps another's still programmed one (display version 9 on).
void skl_planes_commit_ordered(display_atomic_state* state, intel_crtc* crtc);
void i9xx_planes_commit(display_atomic_state* state, intel_crtc* crtc);

// Called last by every plane creator.
void intel_plane_attach_helper_ops(intel_plane* plane);
// The integer source size differs from the destination size.
bool plane_state_scaled(const plane_state* state);
extern const drm_kms_plane_helper_ops intel_plane_helper_ops;

}  // namespace vmod
