// Temporary stand-ins for the display framebuffer code: the tile geometry,
// surface alignments and offsets the plane checks need, and the plane's
// view of its framebuffer. The view is the normal GTT view only: rotated
// and remapped views need GTT views that are not built yet.
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_display.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_framebuffer.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>

namespace vmod {

// Answers the plane checks' questions about a framebuffer's memory layout and splits a pixel
// position into a surface offset plus a remaining x/y. intel_plane_view_compute has to run first:
// it fills state->view with the stride and start of each color plane, which the offset functions
// below read. Moving an offset down adds the same distance to x/y, so the addressed pixel stays
// put. The record defined here is shared state that maps a bound vma to its GGTT offset.
intel_scanout_stand_in_record intel_scanout_stand_in;

namespace {

const vyra_device* fb_device(const drm_kms_framebuffer* fb) { return to_vyra_device(fb->dev); }

u32 fb_cpp(const drm_kms_framebuffer* fb, int color_plane) { return fb->format->block_bytes[color_plane]; }

bool is_gen12_ccs_modifier(u64 modifier)
{
    // An inclusive range test, so it holds only while the gen12 CCS modifiers are numbered in a
    // row between these two.
    return modifier >= MOD_Y_TILED_GEN12_RC_CCS && modifier <= MOD_Y_TILED_GEN12_RC_CCS_CC;
}

// Moves an offset in whole tiles down, folding the tiles into x/y.
u32 stand_in_tile_offset_rebase(int* x, int* y, u32 tile_w, u32 tile_h, u32 tile_size, u32 pitch_tiles,
                                u32 old_offset, u32 new_offset)
{
    // Linear-like callers without a tile pitch get the new offset back with x/y unchanged, and the
    // divisions below stay clear of zero.
    if (!pitch_tiles || !tile_size)
        return new_offset;
    // The difference is unsigned, so new_offset must not exceed old_offset. From 20480 to 0 with
    // 4096-byte tiles and 4 tiles per row, 5 tiles move: one tile height into y and one tile width
    // into x.
    u32 tiles = (old_offset - new_offset) / tile_size;
    *y += static_cast<int>(tiles / pitch_tiles * tile_h);
    *x += static_cast<int>(tiles % pitch_tiles * tile_w);
    return new_offset;
}

}  // namespace

bool fb_plane_is_ccs(const drm_kms_framebuffer* fb, int color_plane)
{
    // The main surfaces come first and their control surfaces follow in the second half: with four
    // planes, 2 and 3 are CCS.
    return is_ccs_modifier(fb->modifier) && color_plane >= fb->format->plane_count / 2;
}

int fb_main_to_aux_plane(const drm_kms_framebuffer* fb, int main_plane)
{
    // With four planes, main plane 0 pairs with 2 and main plane 1 with 3.
    if (is_ccs_modifier(fb->modifier))
        return fb->format->plane_count / 2 + main_plane;
    if (intel_format_is_semiplanar_yuv(fb->format, fb->modifier) && DISPLAY_VER(fb_device(fb)) < 11)
        return 1;
    // Plane 0 is a main surface itself, so 0 can stand for no auxiliary plane.
    return 0;
}

bool intel_fb_supports_90_270_rotation(const drm_kms_framebuffer* fb)
{
    return fb->modifier == MOD_Y_TILED || fb->modifier == MOD_YF_TILED || fb->modifier == MOD_Y_TILED_CCS ||
           fb->modifier == MOD_YF_TILED_CCS;
}

u32 intel_tile_size(const vyra_device* dev) { return DISPLAY_VER(dev) == 2 ? 2048 : 4096; }

u32 intel_tile_width_bytes(const drm_kms_framebuffer* fb, int color_plane)
{
    const vyra_device* dev = fb_device(fb);
    bool ccs = fb_plane_is_ccs(fb, color_plane);
    switch (fb->modifier) {
    case MOD_LINEAR:
        // A linear surface reports a whole tile as its width, which makes intel_tile_height come
        // out as one row.
        return intel_tile_size(dev);
    case MOD_X_TILED:
        return DISPLAY_VER(dev) == 2 ? 128 : 512;
    case MOD_Y_TILED:
    case MOD_Y_TILED_CCS:
        return 128;
    case MOD_Y_TILED_GEN12_RC_CCS:
    case MOD_Y_TILED_GEN12_MC_CCS:
    case MOD_Y_TILED_GEN12_RC_CCS_CC:
        return ccs ? 64 : 128;
    case MOD_YF_TILED:
    case MOD_YF_TILED_CCS: {
        if (ccs)
            return 128;
        // Yf tiles keep 4096 bytes but change shape with the pixel size: 1 byte gives 64 bytes by
        // 64 rows, 4 bytes 128 by 32, 8 bytes 256 by 16.
        u32 cpp = fb_cpp(fb, color_plane);
        if (cpp == 1)
            return 64;
        if (cpp == 2 || cpp == 4)
            return 128;
        return 256;
    }
    default:
        return intel_tile_size(dev);
    }
}

u32 intel_tile_height(const drm_kms_framebuffer* fb, int color_plane)
{
    // Must come before the division, which would give 4096 / 64 = 64 rows for these control
    // surfaces.
    if (is_gen12_ccs_modifier(fb->modifier) && fb_plane_is_ccs(fb, color_plane))
        return 1;
    return intel_tile_size(fb_device(fb)) / intel_tile_width_bytes(fb, color_plane);
}

u32 intel_fb_surface_alignment(const drm_kms_framebuffer* fb, int color_plane)
{
    const vyra_device* dev = fb_device(fb);
    // Tested first, so from version 13 on the 2 MiB alignment also covers tiled CCS and chroma
    // planes.
    if (DISPLAY_VER(dev) >= 13 && fb->modifier != MOD_LINEAR)
        return 0x200000;
    if (fb_plane_is_ccs(fb, color_plane))
        return 4096;
    if (intel_format_is_semiplanar_yuv(fb->format, fb->modifier) && color_plane == 1) {
        if (DISPLAY_VER(dev) < 12)
            return 4096;
        if (fb->modifier == MOD_LINEAR)
            return 256 * 1024;
        // One full row of tiles: 32 rows at a pitch of 2048 give 65536 bytes.
        return intel_tile_height(fb, 1) * fb->pitches[1];
    }
    switch (fb->modifier) {
    case MOD_LINEAR:
        return DISPLAY_VER(dev) >= 9 ? 256 * 1024 : 4096;
    case MOD_X_TILED:
        // Zero means no alignment, which intel_plane_aligned_offset handles apart because it
        // cannot build a mask from it.
        return DISPLAY_VER(dev) >= 5 ? 256 * 1024 : 0;
    case MOD_Y_TILED_GEN12_RC_CCS:
    case MOD_Y_TILED_GEN12_MC_CCS:
    case MOD_Y_TILED_GEN12_RC_CCS_CC:
        return 16 * 1024;
    default:
        return 1024 * 1024;
    }
}

int intel_plane_view_compute(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    // A plane without a framebuffer is valid and keeps its old view.
    if (!fb)
        return 0;
    if (state->hw.rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270))
        return -EINVAL;
    // The rebase below adds to x/y, so they must start from zero on each call.
    state->view = {};
    for (int i = 0; i < fb->format->plane_count && i < 4; i++) {
        intel_fb_view_plane* cp = &state->view.color_plane[i];
        cp->stride = fb->pitches[i];
        u32 cpp = fb_cpp(fb, i);
        if (fb->modifier == MOD_LINEAR || !cpp) {
            // The byte offset becomes rows and pixels: 8200 at pitch 4096 and 4 bytes per pixel
            // gives y 2, x 2. A zero pitch or pixel size leaves both at 0.
            if (fb->pitches[i] && cpp) {
                cp->y = static_cast<int>(fb->offsets[i] / fb->pitches[i]);
                cp->x = static_cast<int>(fb->offsets[i] % fb->pitches[i] / cpp);
            }
            continue;
        }
        u32 tile_w = intel_tile_width_bytes(fb, i);
        // Rebasing to 0 puts the plane's whole offset into x/y. Y tiling at 4 bytes per pixel,
        // pitch 1024 and offset 36864 is 9 tiles in rows of 8, so y 32 and x 32.
        stand_in_tile_offset_rebase(&cp->x, &cp->y, tile_w / cpp, intel_tile_height(fb, i),
                                    intel_tile_size(fb_device(fb)), fb->pitches[i] / tile_w, fb->offsets[i], 0);
    }
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    // The hook is optional, and the limit is applied to color plane 0 alone.
    if (plane->hook_max_stride) {
        u32 max = plane->hook_max_stride(plane, fb->format->fourcc, fb->modifier, state->hw.rotation);
        if (state->view.color_plane[0].stride > max) {
            drm_device_debug(fb->dev, DRM_DBG_CAT_KMS, "[FB:%d] stride (%d) exceeds [PLANE:%d:%s] max stride (%d)\n",
                             fb->base.id, state->view.color_plane[0].stride, plane->base.base.id,
                             plane->base.name, max);
            return -EINVAL;
        }
    }
    return 0;
}

void intel_fb_add_view_offsets(int* x, int* y, const plane_state* state, int color_plane)
{
    *x += state->view.color_plane[color_plane].x;
    *y += state->view.color_plane[color_plane].y;
}

// Returns the aligned surface offset and leaves in x/y what the alignment cut off; both must be
// non-negative on entry, as they are divided as unsigned.
u32 intel_plane_aligned_offset(int* x, int* y, const plane_state* state, int color_plane)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    u32 pitch = state->view.color_plane[color_plane].stride;
    u32 alignment = intel_fb_surface_alignment(fb, color_plane);
    u32 cpp = fb_cpp(fb, color_plane);
    if (fb->modifier != MOD_LINEAR && !(is_gen12_ccs_modifier(fb->modifier) && fb_plane_is_ccs(fb, color_plane))) {
        u32 tile_size = intel_tile_size(fb_device(fb));
        u32 tile_w_bytes = intel_tile_width_bytes(fb, color_plane);
        u32 tile_w = tile_w_bytes / cpp;
        u32 tile_h = intel_tile_height(fb, color_plane);
        u32 pitch_tiles = pitch / tile_w_bytes;
        u32 tile_rows = static_cast<u32>(*y) / tile_h;
        *y = static_cast<int>(static_cast<u32>(*y) % tile_h);
        u32 tiles = static_cast<u32>(*x) / tile_w;
        *x = static_cast<int>(static_cast<u32>(*x) % tile_w);
        u32 offset = (tile_rows * pitch_tiles + tiles) * tile_size;
        // For a gen12 RC CCS main surface at 4 bytes per pixel and pitch 1024, x 100, y 70 lies in
        // tile 19, offset 77824. Aligned to 16 KiB that is 65536; the 3 tiles left over restore x
        // to 100 and y stays 6.
        u32 aligned = alignment ? offset & ~(alignment - 1) : offset;
        return stand_in_tile_offset_rebase(x, y, tile_w, tile_h, tile_size, pitch_tiles, offset, aligned);
    }
    u32 offset = static_cast<u32>(*y) * pitch + static_cast<u32>(*x) * cpp;
    // The exact offset already holds the whole position, so nothing may remain in x/y.
    if (!alignment) {
        *x = *y = 0;
        return offset;
    }
    u32 aligned = offset & ~(alignment - 1);
    // At pitch 1024, 4 bytes per pixel and 4096 alignment, x 10, y 5 is offset 5160: 4096 is
    // returned and the remaining 1064 bytes become y 1, x 10.
    u32 rest = offset & (alignment - 1);
    *y = static_cast<int>(rest / pitch);
    *x = static_cast<int>((rest - static_cast<u32>(*y) * pitch) / cpp);
    return aligned;
}

u32 intel_plane_offset_rebase(int* x, int* y, const plane_state* state, int color_plane, u32 old_offset,
                              u32 new_offset)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    u32 pitch = state->view.color_plane[color_plane].stride;
    u32 cpp = fb_cpp(fb, color_plane);
    if (fb->modifier != MOD_LINEAR && !(is_gen12_ccs_modifier(fb->modifier) && fb_plane_is_ccs(fb, color_plane))) {
        u32 tile_w_bytes = intel_tile_width_bytes(fb, color_plane);
        return stand_in_tile_offset_rebase(x, y, tile_w_bytes / cpp, intel_tile_height(fb, color_plane),
                                           intel_tile_size(fb_device(fb)), pitch / tile_w_bytes, old_offset,
                                           new_offset);
    }
    // The offset difference and the old x/y are flattened into bytes and split again, so x never
    // reaches past the pitch. As above, new_offset must not be the larger one.
    u32 pos = old_offset - new_offset + static_cast<u32>(*y) * pitch + static_cast<u32>(*x) * cpp;
    *y = static_cast<int>(pos / pitch);
    *x = static_cast<int>(pos % pitch / cpp);
    return new_offset;
}

u32 intel_plane_ggtt_offset(const plane_state* state)
{
    // The first matching entry wins; a vma that is not in the record gives 0, the same as one
    // bound at offset 0.
    for (int i = 0; i < intel_scanout_stand_in.count && i < 8; i++)
        if (intel_scanout_stand_in.vma[i] == state->ggtt_vma)
            return intel_scanout_stand_in.ggtt_offset[i];
    return 0;
}

}  // namespace vmod
