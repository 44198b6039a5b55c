// Display framebuffers: the format modifiers the display engine scans out,
// the colour-plane predicates every plane check uses, the framebuffer view
// a plane scans out through, and the plane helper operations that bind a
// framebuffer for scan-out around a commit.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_ggtt_view.h"

#include <drm/drm_fourcc.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_plane;
struct drm_kms_plane_state;

// The tiled layouts carry vendor 0x01 in bits 63:56 and their code below.
constexpr u64 intel_fourcc_mod(u64 code) { return 0x01ull << 56 | code; }

inline constexpr u64 MOD_LINEAR = DRM_FORMAT_MOD_LINEAR;
inline constexpr u64 MOD_X_TILED = intel_fourcc_mod(1);
inline constexpr u64 MOD_Y_TILED = intel_fourcc_mod(2);
inline constexpr u64 MOD_YF_TILED = intel_fourcc_mod(3);
inline constexpr u64 MOD_Y_TILED_CCS = intel_fourcc_mod(4);
inline constexpr u64 MOD_YF_TILED_CCS = intel_fourcc_mod(5);
inline constexpr u64 MOD_Y_TILED_GEN12_RC_CCS = intel_fourcc_mod(6);
inline constexpr u64 MOD_Y_TILED_GEN12_MC_CCS = intel_fourcc_mod(7);
inline constexpr u64 MOD_Y_TILED_GEN12_RC_CCS_CC = intel_fourcc_mod(8);

// A CCS modifier doubles the planes of the pixel format: a CCS plane per
// main plane.
constexpr bool is_ccs_modifier(u64 modifier)
{
    return modifier >= MOD_Y_TILED_CCS && modifier <= MOD_Y_TILED_GEN12_RC_CCS_CC;
}

// A YUV format whose chroma sits in a plane of its own: two planes, or four
// with a CCS modifier.
inline bool intel_format_is_semiplanar_yuv(const drm_kms_format_info* info, u64 modifier)
{
    if (!info || !info->yuv)
        return false;
    return info->plane_count == (is_ccs_modifier(modifier) ? 4 : 2);
}

// A colour plane as the view presents it.
struct intel_fb_view_plane {
    u32 offset;  // bytes from the start of the view
    int x;       // pixels
    int y;
    u32 stride;  // bytes per line; pixels in a rotated view
};

// What a plane scans out through: the GTT view and its colour planes.
struct intel_fb_view {
    vyra_ggtt_view gtt;
    intel_fb_view_plane color_plane[4];
};

// The plane helper operations around a commit: bind the new state's
// framebuffer for scan-out, and release the old state's binding.
[[nodiscard]] int intel_plane_prepare_framebuffer(drm_kms_plane* plane, drm_kms_plane_state* new_state);
void intel_plane_cleanup_framebuffer(drm_kms_plane* plane, drm_kms_plane_state* old_state);

struct vyra_device;

// The largest stride in bytes that the primary plane of the first CRTC
// scans out for the format and modifier unrotated; 0 without a CRTC.
u32 intel_fb_stride_limit(vyra_device* dev, u32 fourcc, u64 modifier);
// The same, 0 on a device without display.
u32 intel_fb_stride_limit_checked(vyra_device* dev, u32 fourcc, u64 modifier);


struct drm_kms_framebuffer;
struct plane_state;

// Colour-plane geometry of a framebuffer.
bool fb_plane_is_ccs(const drm_kms_framebuffer* fb, int color_plane);
// The CCS plane of a main plane, 1 for a semi-planar YUV format below
// display version 11, else 0.
int fb_main_to_aux_plane(const drm_kms_framebuffer* fb, int main_plane);
bool intel_fb_supports_90_270_rotation(const drm_kms_framebuffer* fb);
u32 intel_tile_size(const vyra_device* dev);
u32 intel_tile_width_bytes(const drm_kms_framebuffer* fb, int color_plane);
u32 intel_tile_height(const drm_kms_framebuffer* fb, int color_plane);
// The alignment of a colour plane's surface in bytes (0: none).
u32 intel_fb_surface_alignment(const drm_kms_framebuffer* fb, int color_plane);

// The plane state's view of its framebuffer, with the source rectangle in
// the view and the stride checked: 0 or -EINVAL.
[[nodiscard]] int intel_plane_view_compute(plane_state* state);
// x, y += the view's x/y of the colour plane.
void intel_fb_add_view_offsets(int* x, int* y, const plane_state* state, int color_plane);
// The surface offset aligned down to the colour plane's surface alignment;
// x/y keep the rest.
u32 intel_plane_aligned_offset(int* x, int* y, const plane_state* state, int color_plane);
// Moves a surface offset down to new_offset, folding the distance into x/y.
u32 intel_plane_offset_rebase(int* x, int* y, const plane_state* state, int color_plane, u32 old_offset,
                              u32 new_offset);
// The GGTT address of the plane state's scan-out binding.
u32 intel_plane_ggtt_offset(const plane_state* state);

}  // namespace vmod
