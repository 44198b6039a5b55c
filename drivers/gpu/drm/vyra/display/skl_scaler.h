// Pipe scalers of display version 9 and later: the check stages each
// user's request (planes by their DRM plane index, the pipe as user 31) and
// assigns the pipe's scalers with their modes; the commit programs,
// detaches and disables them.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

#include <vantu/types.h>

namespace vmod {

// The scaler user that stands for the pipe (its panel fitter).
inline constexpr u32 SKL_CRTC_INDEX = 31;

// Stages (or frees, with force_detach or no need) one user's scaler:
// 0 or -EINVAL for sizes or modes a scaler cannot take.
[[nodiscard]] int skl_scaler_request(crtc_state* cstate, bool force_detach, u32 user, int* scaler_id, u32 src_w,
                                     u32 src_h, u32 dst_w, u32 dst_h, const drm_kms_format_info* format,
                                     u64 modifier, bool need_scaler);
[[nodiscard]] int skl_plane_scaler_request(crtc_state* cstate, plane_state* state);
[[nodiscard]] int skl_pipe_scaler_request(crtc_state* cstate);
// Once the CRTC's requests are staged: each user gets a scaler and a mode.
[[nodiscard]] int skl_scalers_assign(vyra_device* dev, intel_crtc* crtc, crtc_state* cstate);

// The commit's programming; the plane scaler's under the register lock the
// plane update holds.
void skl_plane_scaler_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state);
void skl_pipe_scaler_enable(const crtc_state* cstate);
void skl_scaler_detach(intel_crtc* crtc, int scaler_id);
void skl_unused_scalers_detach(const crtc_state* cstate);
void skl_pipe_scalers_detach_all(const crtc_state* cstate);

// The initial phase of a scaler for a subsampling and a 16.16 scale.
u16 skl_scaler_phase(int sub, unsigned int scale, bool chroma_cosited);
// The coefficients of a scaling filter (DRM_SCALING_FILTER_*).
void skl_scaler_filter_setup(vyra_device* dev, pipe pipe, int scaler_id, u32 filter);

}  // namespace vmod
