// Display framebuffers: the format modifiers the display engine scans out,
// the colour-plane predicates every plane check uses, the framebuffer view
// a plane scans out through, and the plane helper operations that bind a
// framebuffer for scan-out around a commit.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_ggtt_view.h"

#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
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

struct drm_kms_fb_cmd;
struct drm_kms_framebuffer;
struct drm_vyra_gem_object;
struct frontbuffer_tracker;
struct gpu_address_space;
struct plane_state;
struct vyra_device;

// A display framebuffer: a core framebuffer over one buffer object whose
// layout the display engine scans out.
struct intel_display_fb {
    drm_kms_framebuffer base;
    frontbuffer_tracker* frontbuffer_ref;  // one reference
    intel_fb_view view_normal;
    // Rotated view with 90/270 rotation support, else the power-of-two
    // remapped view where the platform needs it, else unused.
    intel_fb_view view_alt;
    gpu_address_space* dpt_space;  // the display page table of a tiled framebuffer, display version 13+
};

inline intel_display_fb* to_intel_display_fb(drm_kms_framebuffer* fb)
{
    return reinterpret_cast<intel_display_fb*>(fb);
}
inline const intel_display_fb* to_intel_display_fb(const drm_kms_framebuffer* fb)
{
    return reinterpret_cast<const intel_display_fb*>(fb);
}

// Fills a zeroed display framebuffer over obj from the request (flags bit
// 1: modifiers given) and registers it: 0, -EINVAL, -ERANGE or -ENOMEM,
// with nothing left taken on failure.
[[nodiscard]] int intel_display_fb_init(intel_display_fb* fb, drm_vyra_gem_object* obj, drm_kms_fb_cmd* cmd);
// A new display framebuffer over obj (which keeps the caller's reference)
// from the request: the framebuffer or an error value (-ENOMEM, or the
// checks' -EINVAL, -ERANGE).
drm_kms_framebuffer* intel_display_fb_create(drm_vyra_gem_object* obj, drm_kms_fb_cmd* cmd);
struct drm_dev;
struct drm_file_priv;
// The mode-configuration slot: a framebuffer over the object of the
// client's first handle; -ENOENT when the client has no such object,
// -EREMOTE when a device with local memory cannot move it there.
drm_kms_framebuffer* intel_fb_create_from_request(drm_dev* drm, drm_file_priv* file, const drm_kms_fb_cmd* cmd);
// Computes the framebuffer's views and checks the object size: 0, -EINVAL
// or -ERANGE.
[[nodiscard]] int intel_fb_layout_fill(vyra_device* dev, intel_display_fb* fb);
// The view a plane with the rotation uses when no remapping is needed.
void intel_fb_view_pick(const intel_display_fb* fb, u32 rotation, intel_fb_view* view);
bool intel_fb_needs_pot_stride_remap(const intel_display_fb* fb);
bool intel_fb_uses_dpt(const drm_kms_framebuffer* fb);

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


// Colour-plane geometry of a framebuffer.
bool fb_plane_is_gen12_ccs(const drm_kms_framebuffer* fb, int color_plane);
bool fb_plane_is_clear_color(const drm_kms_framebuffer* fb, int color_plane);
bool fb_plane_is_linear(const drm_kms_framebuffer* fb, int color_plane);
int fb_main_to_ccs_plane(const drm_kms_framebuffer* fb, int main_plane);
int fb_ccs_to_main_plane(const drm_kms_framebuffer* fb, int ccs_plane);
void fb_plane_subsampling(int* hsub, int* vsub, const drm_kms_framebuffer* fb, int color_plane);
// Tile rows of the colour plane: height rounded up to the tile height.
u32 intel_fb_tile_aligned_height(const drm_kms_framebuffer* fb, int color_plane, u32 height);
// The surface alignment of a cursor.
u32 intel_cursor_surface_alignment(const vyra_device* dev);
// Whether a visible plane may scan its framebuffer out through a remapped
// view; and its view stride against the plane's limit: 0 or -EINVAL.
bool intel_plane_remap_possible(const plane_state* state);
[[nodiscard]] int intel_plane_stride_check(plane_state* state);
// Tiled or linear offset arithmetic of a colour plane.
u32 intel_aligned_offset(const vyra_device* dev, int* x, int* y, const drm_kms_framebuffer* fb, int color_plane,
                         u32 pitch, u32 rotation, u32 alignment);
u32 intel_offset_rebase(int* x, int* y, const drm_kms_framebuffer* fb, int color_plane, u32 rotation, u32 pitch,
                        u32 old_offset, u32 new_offset);
u32 intel_tile_offset_rebase(int* x, int* y, u32 tile_width, u32 tile_height, u32 tile_size, u32 pitch_tiles,
                             u32 old_offset, u32 new_offset);
bool fb_plane_is_ccs(const drm_kms_framebuffer* fb, int color_plane);
// The CCS plane of a main plane, 1 for a semi-planar YUV format below
// display version 11, else 0.
int fb_main_to_aux_plane(const drm_kms_framebuffer* fb, int main_plane);
bool intel_fb_supports_90_270_rotation(const drm_kms_framebuffer* fb);
u32 intel_tile_bytes(const vyra_device* dev);
u32 intel_tile_width_in_bytes(const drm_kms_framebuffer* fb, int color_plane);
u32 intel_tile_rows(const drm_kms_framebuffer* fb, int color_plane);
// The alignment of a colour plane's surface in bytes (0: none).
u32 intel_fb_surface_alignment(const drm_kms_framebuffer* fb, int color_plane);

// The plane state's view of its framebuffer, with the source rectangle in
// the view and the stride checked: 0 or -EINVAL.
[[nodiscard]] int intel_plane_view_compute(plane_state* state);
// x, y += the view's x/y of the colour plane.
void intel_fb_add_view_offsets(int* x, int* y, const plane_state* state, int color_plane);
// The byte offset of pixel (x, y) of the colour plane in its view: y lines
// of the view's stride and x pixels.
u32 intel_fb_xy_byte_offset(int x, int y, const plane_state* state, int color_plane);
// The lines that colour plane 0's view offset spans: what is left in y
// after rebasing that offset down to 0 (where FBC places its fence).
int intel_plane_fence_relative_y(const plane_state* state);
// The surface offset aligned down to the colour plane's surface alignment;
// x/y keep the rest.
u32 intel_plane_aligned_offset(int* x, int* y, const plane_state* state, int color_plane);
// Moves a surface offset down to new_offset, folding the distance into x/y.
u32 intel_plane_offset_rebase(int* x, int* y, const plane_state* state, int color_plane, u32 old_offset,
                              u32 new_offset);
// The GGTT address of the plane state's scan-out binding.
u32 intel_plane_ggtt_offset(const plane_state* state);

}  // namespace vmod
