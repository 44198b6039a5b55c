// Display framebuffers: the creation checks per modifier, the tile
// geometry every plane uses, the framebuffer's normal, rotated and remapped
// views, and the view each plane scans out through.
#include "drivers/gpu/drm/vyra/display/intel_fb.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb_pin.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_domain.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Warnings pass one of these two labels with a fixed line number. intel_fb_surface_alignment
// reports under the second, the rest of the code under the first.
constexpr const char* intel_fb_source_label = "drivers/gpu/drm/vyra/display/intel_fb";
constexpr const char* intel_display_source_label = "drivers/gpu/drm/vyra/display/intel_display";

constexpr u32 fb_kib = 1024;
constexpr u32 fb_mib = 1024 * 1024;

void fb_warn(const vyra_device* dev, int line, const char* text)
{
    vyra_dev_warn(dev, intel_fb_source_label, line, "%s\n", text);
}

vyra_device* fb_device(const drm_kms_framebuffer* fb) { return to_vyra_device(fb->dev); }

u32 fb_cpp(const drm_kms_framebuffer* fb, int color_plane) { return fb->format->block_bytes[color_plane]; }

bool is_gen12_ccs_modifier(u64 modifier)
{
    return modifier == MOD_Y_TILED_GEN12_RC_CCS || modifier == MOD_Y_TILED_GEN12_MC_CCS ||
           modifier == MOD_Y_TILED_GEN12_RC_CCS_CC;
}

bool fb_plane_is_semiplanar_uv(const drm_kms_framebuffer* fb, int color_plane)
{
    return intel_format_is_semiplanar_yuv(fb->format, fb->modifier) && color_plane == 1;
}

bool is_rotated_90_270(u32 rotation) { return rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }

// The tiling a modifier implies for the object.
u32 modifier_tiling(u64 modifier)
{
    if (modifier == MOD_X_TILED)
        return VYRA_TILING_X;
    if (modifier == MOD_Y_TILED || modifier == MOD_Y_TILED_CCS || is_gen12_ccs_modifier(modifier))
        return VYRA_TILING_Y;
    // MOD_YF_TILED lands here with linear, so an object that has X or Y tiling set can't back a Yf
    // framebuffer: intel_display_fb_init compares this result with the object's tiling and refuses
    // a mismatch.
    return VYRA_TILING_NONE;
}

// Tile size as the image sees it. For a 90/270 view the callers swap the two fields before doing
// offset arithmetic, because a turned tile is as wide as it was high.
struct tile_dims {
    u32 width;   // pixels
    u32 height;  // rows
};

tile_dims intel_tile_dimensions(const drm_kms_framebuffer* fb, int color_plane)
{
    u32 width_bytes = intel_tile_width_in_bytes(fb, color_plane);
    u32 cpp = fb_cpp(fb, color_plane);
    // An X tile of 512 bytes at 4 bytes per pixel is 128 pixels wide and 4096 / 512 = 8 rows high.
    // A zero cpp falls back to the byte width instead of dividing by zero.
    return {cpp ? width_bytes / cpp : width_bytes, intel_tile_rows(fb, color_plane)};
}

bool fb_is_tiled_plane(const drm_kms_framebuffer* fb, int color_plane) { return !fb_plane_is_linear(fb, color_plane); }

// A zero divisor gives 0, so callers need no test of their own. The sum is 32-bit, so n must stay
// below 2^32 - d + 1.
u32 div_round_up(u32 n, u32 d) { return d ? (n + d - 1) / d : 0; }

// ---------------------------------------------------------------------------
// Views.

u32 plane_view_src_stride_tiles(const drm_kms_framebuffer* fb, int color_plane, tile_dims dims)
{
    return div_round_up(fb->pitches[color_plane], dims.width * fb_cpp(fb, color_plane));
}

// Counted from the left edge of the tile that holds x, not from x itself: x 100 and width 1920
// with 128-pixel tiles reach pixel 2020 and take 16 tiles, although the width alone would fit in
// 15.
u32 plane_view_width_tiles(u32 x, u32 width, tile_dims dims) { return div_round_up(x + width, dims.width); }

u32 plane_view_height_tiles(u32 y, u32 height, tile_dims dims) { return div_round_up(y + height, dims.height); }

u32 plane_view_dst_stride_tiles(const drm_kms_framebuffer* fb, u32 pitch_tiles)
{
    if (!intel_fb_needs_pot_stride_remap(to_intel_display_fb(fb)))
        return pitch_tiles;
    // The stride is raised to at least 8 tiles and then to the next power of two: 5 becomes 8, 8
    // stays 8 and 15 becomes 16. The padding tiles exist in the view and not in the object.
    u32 n = pitch_tiles < 8 ? 8 : pitch_tiles;
    u32 pot = 1;
    while (pot < n)
        pot <<= 1;
    return pot;
}

// In pixels of the colour plane itself, after subsampling. x and y are what intel_aligned_offset
// left over, so they count from the tile at the object offset passed beside the rectangle.
struct plane_rect {
    u32 x, y, width, height;
};

// Fills colour plane `color_plane` of a rotated or remapped view; the size
// it takes in the view, in tiles.
u32 fb_plane_remap_info_fill(const drm_kms_framebuffer* fb, int color_plane, plane_rect r, tile_dims dims,
                             u32 obj_offset, u32 gtt_offset, intel_fb_view* view)
{
    vyra_device* dev = fb_device(fb);
    // The mask keeps the index within the two plane slots of the view; a plane number of 2 or more
    // is also warned about below. The type of the view must be set before this call, since it
    // selects the layout.
    vyra_remapped_plane_info* info = view->gtt.type == VYRA_GGTT_VIEW_ROTATED
                                         ? &view->gtt.rotated.plane[color_plane & 1]
                                         : &view->gtt.remapped.plane[color_plane & 1];
    intel_fb_view_plane* cp = &view->color_plane[color_plane];
    u32 src_stride = plane_view_src_stride_tiles(fb, color_plane, dims);
    u32 width = plane_view_width_tiles(r.x, r.width, dims);
    u32 height = plane_view_height_tiles(r.y, r.height, dims);
    // The tile counts are stored in 16 bits. A larger value is reported and then cut by the casts,
    // so the view would map the wrong tiles.
    if (src_stride > 0xffff)
        fb_warn(dev, 662, "drm_WARN_ON(src_stride_tiles > 0xffff)");
    if (width > 0xffff)
        fb_warn(dev, 663, "drm_WARN_ON(width_tiles > 0xffff)");
    if (height > 0xffff)
        fb_warn(dev, 664, "drm_WARN_ON(height_tiles > 0xffff)");
    info->offset = obj_offset;
    info->src_stride = static_cast<u16>(src_stride);
    info->width = static_cast<u16>(width);
    info->height = static_cast<u16>(height);

    u32 size;
    int x = static_cast<int>(r.x);
    int y = static_cast<int>(r.y);
    if (view->gtt.type == VYRA_GGTT_VIEW_ROTATED) {
        if (color_plane >= 2)
            fb_warn(dev, 667, "drm_WARN_ON(color_plane >= ARRAY_SIZE(view->gtt.rotated.plane))");
        u32 dst_stride = plane_view_dst_stride_tiles(fb, height);
        if (dst_stride > 0xffff)
            fb_warn(dev, 670, "drm_WARN_ON(dst_stride > 0xffff)");
        info->dst_stride = static_cast<u16>(dst_stride);
        drm_kms_rect rect = {x, y, x + static_cast<int>(r.width), y + static_cast<int>(r.height)};
        // The rectangle turns inside the tile-aligned area, not inside the image, so padding
        // counts. An image of 1080 rows in 32-row tiles fills 34 tiles or 1088 rows, and the 8
        // spare rows shift where the turned image begins.
        drm_rect_apply_rotation(&rect, static_cast<int>(width * dims.width), static_cast<int>(height * dims.height),
                                DRM_MODE_ROTATE_270);
        cp->x = rect.x1;
        cp->y = rect.y1;
        // A rotated stride is counted in source rows, not bytes: 34 tiles of 32 rows give 1088.
        // intel_offset_rebase and intel_aligned_offset rely on this when they divide a rotated
        // pitch by the tile height alone.
        cp->stride = dst_stride * dims.height;
        // A column of source tiles becomes a row of the rotated view, so the size is the padded
        // column height times the number of columns: 34 * 60 = 2040 tiles.
        size = dst_stride * width;
        // The rebase below works in the turned view, where tile width and height have changed
        // places.
        dims = {dims.height, dims.width};
    } else {
        if (view->gtt.type != VYRA_GGTT_VIEW_REMAPPED)
            fb_warn(dev, 689, "drm_WARN_ON(view->gtt.type != VYRA_GGTT_VIEW_REMAPPED)");
        if (color_plane >= 2)
            fb_warn(dev, 691, "drm_WARN_ON(color_plane >= ARRAY_SIZE(view->gtt.remapped.plane))");
        u32 dst_stride = plane_view_dst_stride_tiles(fb, width);
        if (dst_stride > 0xffff)
            fb_warn(dev, 694, "drm_WARN_ON(dst_stride > 0xffff)");
        info->dst_stride = static_cast<u16>(dst_stride);
        cp->x = x;
        cp->y = y;
        cp->stride = dst_stride * dims.width * fb_cpp(fb, color_plane);
        size = dst_stride * height;
    }
    u32 tile_size = intel_tile_bytes(dev);
    // Folds the plane's start within the view into its x and y, so that both planes are addressed
    // from the start of the view. A second plane behind 2040 tiles, with a stride of 34 tiles of
    // 32 rows, moves down by 60 * 32 = 1920 rows.
    intel_tile_offset_rebase(&cp->x, &cp->y, dims.width, dims.height, tile_size, info->dst_stride,
                             gtt_offset * tile_size, 0);
    return size;
}

// The offset of a colour plane must be aligned for its kind; -EINVAL or
// -ERANGE otherwise, else x/y of its first pixel.
int fb_plane_offset_to_xy(vyra_device* dev, const drm_kms_framebuffer* fb, int color_plane, u32 height, int* x,
                          int* y)
{
    // The first matching case wins. A display version 12 chroma plane has to start on a whole tile
    // row, for instance 32 rows * 2048 bytes = 65536, and such a row need not be a power of two,
    // hence the remainder test instead of a mask. Linear planes have no rule here.
    u32 offset = fb->offsets[color_plane];
    u32 alignment;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P) && is_ccs_modifier(fb->modifier))
        alignment = 2 * fb_mib;
    else if (DISPLAY_VER(dev) >= 12 && fb_plane_is_semiplanar_uv(fb, color_plane))
        alignment = intel_tile_rows(fb, color_plane) * fb->pitches[color_plane];
    else if (fb->modifier != MOD_LINEAR)
        alignment = intel_tile_bytes(dev);
    else
        alignment = 0;
    if (alignment && offset % alignment) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Misaligned offset 0x%08x for color plane %d\n", offset,
                         color_plane);
        return -EINVAL;
    }
    // The end is worked out in 64 bits over whole tile rows, so a large pitch can't wrap past the
    // check. An end of exactly 4 GiB is refused too, since later offset arithmetic is 32-bit.
    u64 end = u64{intel_fb_tile_aligned_height(fb, color_plane, height)} * fb->pitches[color_plane] + offset;
    if (end >> 32) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Bad offset 0x%08x or pitch %d for color plane %d\n", offset,
                         fb->pitches[color_plane], color_plane);
        return -ERANGE;
    }
    *x = *y = 0;
    // Rebasing to 0 turns the whole offset into a position counted from the start of the object.
    // For a linear plane with pitch 8192 and offset 8192 * 1080 this gives x 0, y 1080.
    intel_offset_rebase(x, y, fb, color_plane, DRM_MODE_ROTATE_0, fb->pitches[color_plane], offset, 0);
    return 0;
}

// The CCS plane's x/y must sit at the same place inside its tile as the
// main plane's.
int fb_check_ccs_xy(vyra_device* dev, const intel_display_fb* ifb, int ccs_plane, int x, int y)
{
    const drm_kms_framebuffer* fb = &ifb->base;
    int main_plane = fb_ccs_to_main_plane(fb, ccs_plane);
    tile_dims dims = intel_tile_dimensions(fb, ccs_plane);
    int hsub, vsub;
    fb_plane_subsampling(&hsub, &vsub, fb, ccs_plane);
    // Both positions are compared in pixels of the main plane, so the CCS tile size and the CCS
    // x/y are scaled up by the subsampling first. Only the place within the tile matters; whole
    // tiles of difference are allowed.
    int tile_w = static_cast<int>(dims.width) * hsub;
    int tile_h = static_cast<int>(dims.height) * vsub;
    int ccs_x = (x * hsub) % tile_w;
    int ccs_y = (y * vsub) % tile_h;
    // Reads the main plane's entry of view_normal, which must already be filled.
    // intel_fb_layout_fill ensures that by walking the planes upwards, as a main plane has a lower
    // number than its CCS plane.
    int main_x = ifb->view_normal.color_plane[main_plane].x % tile_w;
    int main_y = ifb->view_normal.color_plane[main_plane].y % tile_h;
    if (main_x != ccs_x || main_y != ccs_y) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Bad CCS x/y (main %d,%d ccs %d,%d) full (main %d,%d ccs %d,%d)\n",
                         main_x, main_y, ccs_x, ccs_y, ifb->view_normal.color_plane[main_plane].x,
                         ifb->view_normal.color_plane[main_plane].y, x, y);
        return -EINVAL;
    }
    return 0;
}

void fb_plane_dims(const drm_kms_framebuffer* fb, int color_plane, u32* width, u32* height)
{
    // The factors of a CCS plane are relative to its own main plane, so the two are multiplied.
    // With 4:2:0 and 1080 rows, the chroma plane has 540, the luma CCS plane 1080 / 32 rounded up
    // to 34, and the chroma CCS plane 1080 / (2 * 32) rounded up to 17.
    int main_plane = fb_plane_is_ccs(fb, color_plane) ? fb_ccs_to_main_plane(fb, color_plane) : 0;
    int main_hsub, main_vsub, hsub, vsub;
    fb_plane_subsampling(&main_hsub, &main_vsub, fb, main_plane);
    fb_plane_subsampling(&hsub, &vsub, fb, color_plane);
    *width = div_round_up(fb->width, static_cast<u32>(main_hsub * hsub));
    *height = div_round_up(fb->height, static_cast<u32>(main_vsub * vsub));
}

// ---------------------------------------------------------------------------
// The framebuffer's operations.

void intel_fb_destroy(drm_kms_framebuffer* fb)
{
    intel_display_fb* ifb = to_intel_display_fb(fb);
    drm_framebuffer_unlink(fb);
    // Set by intel_display_fb_init just for the framebuffers intel_fb_uses_dpt accepts. The record
    // is freed last because this step and the next still read from it.
    if (ifb->dpt_space)
        display_page_table_destroy(ifb->dpt_space);
    intel_frontbuffer_release_ref(ifb->frontbuffer_ref);
    kfree(ifb);
}

int intel_fb_create_handle(drm_kms_framebuffer* fb, drm_file_priv* file, u32* handle)
{
    // One handle is enough for all colour planes, since intel_display_fb_init refuses a
    // framebuffer whose planes name different objects.
    return drm_gem_handle_new(file, fb->obj[0], handle);
}

// The clip rectangles are ignored and the whole object is flushed. The scanout flush comes first
// so that the frontbuffer flush, which announces the new content, follows the data.
int intel_fb_dirty(drm_kms_framebuffer* fb, drm_file_priv*, u32, u32, drm_clip_rect*, u32)
{
    drm_vyra_gem_object* obj = to_vyra_gem_object(fb->obj[0]);
    (void)vyra_gem_object_flush_scanout(obj);
    vyra_gem_object_frontbuffer_flush(obj, FB_ORIGIN_DIRTY);
    return 0;
}

const drm_kms_framebuffer_funcs intel_fb_funcs = {intel_fb_destroy, intel_fb_create_handle, intel_fb_dirty};

// Stride alignment of colour plane i.
u32 fb_stride_alignment(vyra_device* dev, const drm_kms_framebuffer* fb, int color_plane)
{
    if (fb_plane_is_linear(fb, color_plane)) {
        u32 max_stride = intel_fb_stride_limit(dev, fb->format->fourcc, fb->modifier);
        // A linear pitch above the plane limit can be scanned out just through a remapped view,
        // which moves whole pages, so it must be a multiple of the tile size; see
        // intel_plane_remap_possible. CCS framebuffers are never remapped and keep the 64-byte
        // rule.
        if (!is_ccs_modifier(fb->modifier) && fb->pitches[color_plane] > max_stride)
            return intel_tile_bytes(dev);
        return 64;
    }
    u32 align = intel_tile_width_in_bytes(fb, color_plane);
    // From version 12 the main pitch comes in groups of four tiles, 4 * 128 = 512 bytes, which
    // matches the 64 CCS bytes per 512 main bytes that intel_display_fb_init demands. The older
    // rule concerns just the main plane of framebuffers wider than 3840 pixels.
    if (is_ccs_modifier(fb->modifier)) {
        if (DISPLAY_VER(dev) >= 12)
            align *= 4;
        else if (color_plane == 0 && fb->width > 3840 &&
                 (DISPLAY_VER(dev) == 9 || IS_PLATFORM(dev, INTEL_GEMINILAKE)))
            align *= 4;
    }
    return align;
}

}  // namespace

// ---------------------------------------------------------------------------
// Colour planes.

bool fb_plane_is_ccs(const drm_kms_framebuffer* fb, int color_plane)
{
    // Main planes fill the first half of the plane list and CCS planes the second: of four planes,
    // 2 and 3 are CCS. With three planes 3 / 2 = 1, so the clear colour plane 2 also counts as CCS
    // here, and callers that care test for it separately.
    return is_ccs_modifier(fb->modifier) && color_plane >= fb->format->plane_count / 2;
}

bool fb_plane_is_gen12_ccs(const drm_kms_framebuffer* fb, int color_plane)
{
    return is_gen12_ccs_modifier(fb->modifier) && fb_plane_is_ccs(fb, color_plane);
}

bool fb_plane_is_clear_color(const drm_kms_framebuffer* fb, int color_plane)
{
    return fb->modifier == MOD_Y_TILED_GEN12_RC_CCS_CC && color_plane == 2;
}

bool fb_plane_is_linear(const drm_kms_framebuffer* fb, int color_plane)
{
    // The CCS planes of version 12 modifiers are laid out linearly although the framebuffer's
    // modifier is a tiled one, so tiling has to be asked per plane and not per framebuffer.
    return fb->modifier == MOD_LINEAR || fb_plane_is_gen12_ccs(fb, color_plane);
}

int fb_main_to_ccs_plane(const drm_kms_framebuffer* fb, int main_plane)
{
    // A wrong plane is reported, yet the sum is still returned. With four planes, main plane 0
    // maps to 2 and 1 maps to 3.
    if (!is_ccs_modifier(fb->modifier) || main_plane >= fb->format->plane_count / 2)
        fb_warn(fb_device(fb), 48, "drm_WARN_ON(!is_ccs_modifier(fb->modifier) || (main_plane && main_plane >= fb->format->num_planes / 2))");
    return fb->format->plane_count / 2 + main_plane;
}

int fb_ccs_to_main_plane(const drm_kms_framebuffer* fb, int ccs_plane)
{
    if (!is_ccs_modifier(fb->modifier) || ccs_plane < fb->format->plane_count / 2)
        fb_warn(fb_device(fb), 56, "drm_WARN_ON(!is_ccs_modifier(fb->modifier) || ccs_plane < fb->format->num_planes / 2)");
    // Without this case the clear colour plane would give 2 - 1 = 1, which is the CCS plane and
    // not a main plane.
    if (fb_plane_is_clear_color(fb, ccs_plane))
        return 0;
    return ccs_plane - fb->format->plane_count / 2;
}

int fb_main_to_aux_plane(const drm_kms_framebuffer* fb, int main_plane)
{
    // The auxiliary plane is the CCS plane if there is one, else the chroma plane of a semiplanar
    // format before version 11. A result of 0 means there is none, as plane 0 is never auxiliary.
    if (is_ccs_modifier(fb->modifier))
        return fb_main_to_ccs_plane(fb, main_plane);
    if (DISPLAY_VER(fb_device(fb)) < 11 && intel_format_is_semiplanar_yuv(fb->format, fb->modifier))
        return 1;
    return 0;
}

void fb_plane_subsampling(int* hsub, int* vsub, const drm_kms_framebuffer* fb, int color_plane)
{
    if (color_plane == 0) {
        *hsub = *vsub = 1;
        return;
    }
    const drm_kms_format_info* f = fb->format;
    // A format that leaves its subsampling at zero is treated as not subsampled, so callers may
    // divide by the results.
    if (!fb_plane_is_gen12_ccs(fb, color_plane)) {
        *hsub = f->h_subsample ? f->h_subsample : 1;
        *vsub = f->v_subsample ? f->v_subsample : 1;
        return;
    }
    // Horizontally the factor is the ratio of the two block widths, relative to this CCS plane's
    // own main plane. If the format gave widths 4 and 1 and a subsampling of 2, the luma CCS plane
    // would get 4 * 2 = 8 and the chroma one 4. Vertically one CCS row covers 32 main rows, the
    // height of a Y tile. A quotient of zero is raised to 1.
    int main_plane = fb_ccs_to_main_plane(fb, color_plane);
    u32 ccs_w = drm_format_block_width(f, color_plane);
    u32 main_w = drm_format_block_width(f, main_plane);
    *hsub = static_cast<int>(main_w ? ccs_w / main_w : 1);
    // The CCS plane of the first main plane has the format's subsampling
    // taken out of its block width (the core applies it to every plane
    // after the first): put it back.
    if (main_plane == 0 && f->h_subsample)
        *hsub *= f->h_subsample;
    if (!*hsub)
        *hsub = 1;
    *vsub = 32;
}

bool intel_fb_supports_90_270_rotation(const drm_kms_framebuffer* fb)
{
    // This decides whether intel_fb_layout_fill prepares a rotated view. Compressed modifiers are
    // left out even where the main surface is Y or Yf tiled.
    return DISPLAY_VER(fb_device(fb)) < 13 && (fb->modifier == MOD_Y_TILED || fb->modifier == MOD_YF_TILED);
}

bool intel_fb_needs_pot_stride_remap(const intel_display_fb* fb)
{
    u64 modifier = fb->base.modifier;
    // CCS framebuffers are excluded because they can't be remapped; intel_display_fb_init requires
    // their pitches to be powers of two from the start.
    return IS_PLATFORM(fb_device(&fb->base), INTEL_ALDERLAKE_P) && modifier != MOD_LINEAR && !is_ccs_modifier(modifier);
}

bool intel_fb_uses_dpt(const drm_kms_framebuffer* fb)
{
    // A null framebuffer is allowed and answers false; the test must stay first, since the device
    // is found through the framebuffer.
    return fb && DISPLAY_VER(fb_device(fb)) >= 13 && fb->modifier != MOD_LINEAR;
}

// ---------------------------------------------------------------------------
// Tile geometry.

u32 intel_tile_bytes(const vyra_device* dev) { return DISPLAY_VER(dev) == 2 ? 2048 : 4096; }

u32 intel_tile_width_in_bytes(const drm_kms_framebuffer* fb, int color_plane)
{
    const vyra_device* dev = fb_device(fb);
    const bool ccs = fb_plane_is_ccs(fb, color_plane);
    const u32 y_width = IS_PLATFORM(dev, INTEL_VYRAG) || IS_PLATFORM(dev, INTEL_VYRAGM) ? 512 : 128;
    switch (fb->modifier) {
    case MOD_LINEAR:
        // A linear plane is treated as having tiles one row high: the width equals the tile size,
        // so intel_tile_rows returns 4096 / 4096 = 1.
        return intel_tile_bytes(dev);
    case MOD_X_TILED:
        return DISPLAY_VER(dev) == 2 ? 128 : 512;
    case MOD_Y_TILED_CCS:
        if (ccs)
            return 128;
        return y_width;
    case MOD_Y_TILED_GEN12_RC_CCS:
    case MOD_Y_TILED_GEN12_MC_CCS:
    case MOD_Y_TILED_GEN12_RC_CCS_CC:
        if (ccs)
            return 64;
        return y_width;
    case MOD_Y_TILED:
        return y_width;
    case MOD_YF_TILED_CCS:
        if (ccs)
            return 128;
        [[fallthrough]];
    case MOD_YF_TILED: {
        // Yf tiles change shape with the pixel size while holding 4096 bytes: 64 bytes by 64 rows
        // at 1 byte per pixel, 128 by 32 at 4, and 256 by 16 at 8. An unlisted size is reported
        // and treated as a tile one pixel wide.
        u32 cpp = fb_cpp(fb, color_plane);
        switch (cpp) {
        case 1:
            return 64;
        case 2:
        case 4:
            return 128;
        case 8:
        case 16:
            return 256;
        default:
            VYRA_MISSING_CASE("cpp", cpp);
            return cpp;
        }
    }
    default:
        VYRA_MISSING_CASE("fb->modifier", fb->modifier);
        return fb_cpp(fb, color_plane);
    }
}

u32 intel_tile_rows(const drm_kms_framebuffer* fb, int color_plane)
{
    // Must come before the division, which would give 4096 / 64 = 64 rows for a CCS plane that is
    // really handled row by row.
    if (fb_plane_is_gen12_ccs(fb, color_plane))
        return 1;
    u32 width = intel_tile_width_in_bytes(fb, color_plane);
    return width ? intel_tile_bytes(fb_device(fb)) / width : 1;
}

u32 intel_fb_tile_aligned_height(const drm_kms_framebuffer* fb, int color_plane, u32 height)
{
    u32 tile_h = intel_tile_rows(fb, color_plane);
    // 1080 rows of 32-row tiles become 34 * 32 = 1088.
    return div_round_up(height, tile_h) * tile_h;
}

u32 intel_cursor_surface_alignment(const vyra_device* dev)
{
    // The cursor's rule depends on the platform alone, not on format or modifier, so
    // intel_plane_aligned_offset uses it in place of intel_fb_surface_alignment.
    if (IS_PLATFORM(dev, INTEL_I830))
        return 16 * fb_kib;
    if (IS_PLATFORM(dev, INTEL_I85X))
        return 256;
    if (IS_PLATFORM(dev, INTEL_I845G) || IS_PLATFORM(dev, INTEL_I865G))
        return 32;
    return 4 * fb_kib;
}

u32 intel_fb_surface_alignment(const drm_kms_framebuffer* fb, int color_plane)
{
    const vyra_device* dev = fb_device(fb);
    // The order of the tests matters: this one covers all planes of a tiled framebuffer from
    // version 13 on, and the CCS and chroma rules below apply just to what is left.
    if (DISPLAY_VER(dev) >= 13 && fb->modifier != MOD_LINEAR)
        return 2 * fb_mib;
    if (fb_plane_is_ccs(fb, color_plane))
        return 4 * fb_kib;
    if (fb_plane_is_semiplanar_uv(fb, color_plane)) {
        if (DISPLAY_VER(dev) < 12)
            return 4 * fb_kib;
        if (fb->modifier == MOD_LINEAR)
            return 256 * fb_kib;
        // A whole tile row, which is often not a power of two, so users of the result must take
        // remainders and can't mask.
        return intel_tile_rows(fb, color_plane) * fb->pitches[color_plane];
    }
    if (color_plane != 0)
        vyra_dev_warn(dev, intel_display_source_label, 1011, "%s\n", "drm_WARN_ON(color_plane != 0)");
    switch (fb->modifier) {
    case MOD_LINEAR:
        if (DISPLAY_VER(dev) >= 9)
            return 256 * fb_kib;
        if (IS_PLATFORM(dev, INTEL_I965G) || IS_PLATFORM(dev, INTEL_I965GM) || IS_PLATFORM(dev, INTEL_VALLEYVIEW) ||
            IS_PLATFORM(dev, INTEL_CHERRYVIEW))
            return 128 * fb_kib;
        if (DISPLAY_VER(dev) >= 4)
            return 4 * fb_kib;
        // Zero means no alignment rule. intel_aligned_offset then returns the exact byte offset
        // for a linear plane and the offset of the containing tile for a tiled one.
        return 0;
    case MOD_X_TILED:
        return DISPLAY_VER(dev) >= 5 ? 256 * fb_kib : 0;
    case MOD_Y_TILED_GEN12_RC_CCS:
    case MOD_Y_TILED_GEN12_MC_CCS:
    case MOD_Y_TILED_GEN12_RC_CCS_CC:
        return 16 * fb_kib;
    case MOD_Y_TILED:
    case MOD_YF_TILED:
    case MOD_Y_TILED_CCS:
    case MOD_YF_TILED_CCS:
        return 1 * fb_mib;
    default:
        zuv_warn(intel_display_source_label, 1030, 9, "Missing case (%s == %ld)\n", "fb->modifier",
                 static_cast<long>(fb->modifier));
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Offsets.

u32 intel_tile_offset_rebase(int* x, int* y, u32 tile_width, u32 tile_height, u32 tile_size, u32 pitch_tiles,
                             u32 old_offset, u32 new_offset)
{
    if (tile_size && old_offset % tile_size)
        zuv_warn(intel_fb_source_label, 191, 9, "%s\n", "drm_WARN_ON(old_offset & (tile_size - 1))");
    if (tile_size && new_offset % tile_size)
        zuv_warn(intel_fb_source_label, 192, 9, "%s\n", "drm_WARN_ON(new_offset & (tile_size - 1))");
    if (new_offset > old_offset)
        zuv_warn(intel_fb_source_label, 193, 9, "%s\n", "drm_WARN_ON(new_offset > old_offset)");
    if (!tile_size || !pitch_tiles || new_offset > old_offset)
        return new_offset;
    // Moves the surface start back and adds the skipped tiles to x and y, so that the same pixel
    // is still addressed. With 128x8 tiles and 15 tiles per row, going back 32 tiles adds 32 / 15
    // = 2 tile rows (16 lines) and 2 tiles (256 pixels).
    u32 tiles = (old_offset - new_offset) / tile_size;
    *y += static_cast<int>(tiles / pitch_tiles * tile_height);
    *x += static_cast<int>(tiles % pitch_tiles * tile_width);
    // The caller's x plus the added tiles may pass the end of the row. The excess wraps into
    // further tile rows: x 1800 + 256 = 2056 in a 1920-pixel pitch becomes x 136, one tile row of
    // 8 lines lower.
    u32 pitch_pixels = pitch_tiles * tile_width;
    if (pitch_pixels) {
        *y += static_cast<int>(static_cast<u32>(*x) / pitch_pixels * tile_height);
        *x = static_cast<int>(static_cast<u32>(*x) % pitch_pixels);
    }
    return new_offset;
}

u32 intel_offset_rebase(int* x, int* y, const drm_kms_framebuffer* fb, int color_plane, u32 rotation, u32 pitch,
                        u32 old_offset, u32 new_offset)
{
    if (new_offset > old_offset) {
        zuv_warn(intel_fb_source_label, 217, 9, "%s\n", "drm_WARN_ON(new_offset > old_offset)");
        return new_offset;
    }
    const u32 cpp = fb_cpp(fb, color_plane);
    if (fb_is_tiled_plane(fb, color_plane)) {
        tile_dims dims = intel_tile_dimensions(fb, color_plane);
        u32 pitch_tiles;
        // A rotated pitch counts rows, so it is divided by the tile height with no bytes per
        // pixel. The dimensions are swapped only after that, since the division needs the
        // unrotated height.
        if (is_rotated_90_270(rotation)) {
            pitch_tiles = dims.height ? pitch / dims.height : 0;
            dims = {dims.height, dims.width};
        } else {
            pitch_tiles = dims.width && cpp ? pitch / (dims.width * cpp) : 0;
        }
        return intel_tile_offset_rebase(x, y, dims.width, dims.height, intel_tile_bytes(fb_device(fb)), pitch_tiles,
                                        old_offset, new_offset);
    }
    if (!pitch || !cpp)
        return new_offset;
    // Linear planes fold x and y into one byte position and split it again from the new start.
    // With pitch 8192, cpp 4, old offset 4096, x 10 and y 2 the position is 20520, which from 0 is
    // y 2, x 1034.
    old_offset += static_cast<u32>(*y) * pitch + static_cast<u32>(*x) * cpp;
    *y = static_cast<int>((old_offset - new_offset) / pitch);
    *x = static_cast<int>((old_offset - new_offset) % pitch / cpp);
    return new_offset;
}

u32 intel_aligned_offset(const vyra_device* dev, int* x, int* y, const drm_kms_framebuffer* fb, int color_plane,
                         u32 pitch, u32 rotation, u32 alignment)
{
    const u32 cpp = fb_cpp(fb, color_plane);
    if (fb_is_tiled_plane(fb, color_plane)) {
        const u32 tile_size = intel_tile_bytes(dev);
        tile_dims dims = intel_tile_dimensions(fb, color_plane);
        u32 pitch_tiles;
        if (is_rotated_90_270(rotation)) {
            pitch_tiles = dims.height ? pitch / dims.height : 0;
            dims = {dims.height, dims.width};
        } else {
            pitch_tiles = dims.width && cpp ? pitch / (dims.width * cpp) : 0;
        }
        // x and y must not be negative, as they are divided as unsigned values. They are split
        // into whole tiles, which go into the offset, and the rest within the tile.
        u32 tile_rows = static_cast<u32>(*y) / dims.height;
        *y = static_cast<int>(static_cast<u32>(*y) % dims.height);
        u32 tiles = static_cast<u32>(*x) / dims.width;
        *x = static_cast<int>(static_cast<u32>(*x) % dims.width);
        // With 128x8 tiles, 15 per row, x 300 and y 20 are tile row 2 and tile 2, so the offset is
        // 32 * 4096 = 131072 with x 44, y 4 left. A 256 KiB alignment lowers the offset to 0, and
        // the rebase below puts the 32 tiles back, giving x 300, y 20 again.
        u32 offset = (tile_rows * pitch_tiles + tiles) * tile_size;
        // A chroma plane's tile row need not be a power of two.
        u32 aligned = alignment ? offset - offset % alignment : offset;
        intel_tile_offset_rebase(x, y, dims.width, dims.height, tile_size, pitch_tiles, offset, aligned);
        return aligned;
    }
    u32 offset = static_cast<u32>(*y) * pitch + static_cast<u32>(*x) * cpp;
    // With no alignment rule the offset alone names the pixel, so nothing is left for x and y.
    if (!alignment) {
        *x = *y = 0;
        return offset;
    }
    // The bytes lost by rounding down return as x and y. With pitch 8192, cpp 4, x 10, y 100 and a
    // 256 KiB alignment, 819240 is rounded to 786432, and the remaining 32808 bytes are y 4, x 10.
    u32 rest = offset % alignment;
    u32 aligned = offset - rest;
    *y = pitch ? static_cast<int>(rest / pitch) : 0;
    *x = cpp ? static_cast<int>((rest - static_cast<u32>(*y) * pitch) / cpp) : 0;
    return aligned;
}

u32 intel_plane_aligned_offset(int* x, int* y, const plane_state* state, int color_plane)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    const intel_plane* plane = to_intel_plane(state->uapi.plane);
    const vyra_device* dev = fb_device(fb);
    // The stride used below comes from the state's view, so intel_plane_view_compute must have run
    // for this state first.
    u32 alignment = plane->id == PLANE_CURSOR ? intel_cursor_surface_alignment(dev)
                                              : intel_fb_surface_alignment(fb, color_plane);
    return intel_aligned_offset(dev, x, y, fb, color_plane, state->view.color_plane[color_plane].stride,
                                state->hw.rotation, alignment);
}

u32 intel_plane_offset_rebase(int* x, int* y, const plane_state* state, int color_plane, u32 old_offset,
                              u32 new_offset)
{
    return intel_offset_rebase(x, y, state->hw.fb, color_plane, state->hw.rotation,
                               state->view.color_plane[color_plane].stride, old_offset, new_offset);
}

void intel_fb_add_view_offsets(int* x, int* y, const plane_state* state, int color_plane)
{
    *x += state->view.color_plane[color_plane].x;
    *y += state->view.color_plane[color_plane].y;
}

u32 intel_fb_xy_byte_offset(int x, int y, const plane_state* state, int color_plane)
{
    // The stride has to be in bytes here, which holds for normal and remapped views but not for a
    // rotated one, whose stride counts rows.
    return static_cast<u32>(y) * state->view.color_plane[color_plane].stride +
           static_cast<u32>(x) * state->hw.fb->format->block_bytes[color_plane];
}

int intel_plane_fence_relative_y(const plane_state* state)
{
    // Starting from 0,0, the rebase turns the surface offset of plane 0 into the row it lies on,
    // counted from the start of the view. An offset of 131072 with 15 tiles of 128x8 per row gives
    // 16; the x part is dropped.
    int x = 0, y = 0;
    intel_plane_offset_rebase(&x, &y, state, 0, state->view.color_plane[0].offset, 0);
    return y;
}

// ---------------------------------------------------------------------------
// Layout and views.

int intel_fb_layout_fill(vyra_device* dev, intel_display_fb* ifb)
{
    // Needs the format, pitches, offsets and obj[0] of the framebuffer in place. It builds both
    // views plane by plane and then checks that the object is large enough for the plane reaching
    // furthest.
    drm_kms_framebuffer* fb = &ifb->base;
    const drm_vyra_gem_object* obj = to_vyra_gem_object(fb->obj[0]);
    const u32 tile_size = intel_tile_bytes(dev);
    const bool rotated = intel_fb_supports_90_270_rotation(fb);
    const bool pot_remap = intel_fb_needs_pot_stride_remap(ifb);

    memset(&ifb->view_normal, 0, sizeof(ifb->view_normal));
    ifb->view_normal.gtt.type = VYRA_GGTT_VIEW_NORMAL;
    // A zeroed view_alt stands for no alternative view; the loop below recognises it by its type
    // being VYRA_GGTT_VIEW_NORMAL and skips the remap step.
    memset(&ifb->view_alt, 0, sizeof(ifb->view_alt));
    if (rotated && pot_remap)
        fb_warn(dev, 777,
                "drm_WARN_ON(intel_fb_supports_90_270_rotation(fb) && intel_fb_needs_pot_stride_remap(fb))");
    if (rotated)
        ifb->view_alt.gtt.type = VYRA_GGTT_VIEW_ROTATED;
    else if (pot_remap)
        ifb->view_alt.gtt.type = VYRA_GGTT_VIEW_REMAPPED;

    u64 max_tiles = 0;
    u32 gtt_offset_alt = 0;
    const int planes = fb->format->plane_count;
    for (int i = 0; i < planes && i < 4; i++) {
        // The clear colour is not an image plane: it needs a 64-byte aligned offset but gets no
        // x/y and no place in the views.
        if (fb_plane_is_clear_color(fb, i)) {
            if (fb->offsets[i] % 64)
                return -EINVAL;
            continue;
        }
        u32 width, height;
        fb_plane_dims(fb, i, &width, &height);
        int x, y;
        int err = fb_plane_offset_to_xy(dev, fb, i, height, &x, &y);
        if (err) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "bad fb plane %d offset: 0x%x\n", i, fb->offsets[i]);
            return err;
        }
        if (fb_plane_is_ccs(fb, i) && fb_check_ccs_xy(dev, ifb, i, x, y))
            return -EINVAL;
        const u32 cpp = fb_cpp(fb, i);
        // For a tiled object the first plane's rows must fit in the pitch, counted from x, because
        // a row that wrapped round would not agree with the object's own tiled layout.
        if (i == 0 && vyra_gem_object_get_tiling(obj) != VYRA_TILING_NONE &&
            u64{static_cast<u32>(x) + width} * cpp > fb->pitches[i]) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "bad fb plane %d offset: 0x%x\n", i, fb->offsets[i]);
            return -EINVAL;
        }
        // Stored before the next call changes x and y: the normal view maps the object from its
        // start, so it keeps the full position with offset 0, while the alternative view uses the
        // tile offset and the remainder.
        ifb->view_normal.color_plane[i] = {0, x, y, fb->pitches[i]};

        u32 aligned_offset =
            intel_aligned_offset(dev, &x, &y, fb, i, fb->pitches[i], DRM_MODE_ROTATE_0, tile_size) / tile_size;
        tile_dims dims = intel_tile_dimensions(fb, i);
        if (ifb->view_alt.gtt.type != VYRA_GGTT_VIEW_NORMAL)
            gtt_offset_alt += fb_plane_remap_info_fill(fb, i, {static_cast<u32>(x), static_cast<u32>(y), width, height},
                                                       dims, aligned_offset, gtt_offset_alt, &ifb->view_alt);

        u64 size;
        if (fb_plane_is_linear(fb, i)) {
            size = (u64{static_cast<u32>(y) + height} * fb->pitches[i] + u64{static_cast<u32>(x)} * cpp +
                    tile_size - 1) /
                   tile_size;
        } else {
            // Whole tile rows are counted. A 1080-row plane with pitch 7680 in 512-byte, 8-row
            // tiles takes 15 * 135 = 2025 tiles. If it starts partway into a tile, its rows spill
            // over the end by one more, giving 2026.
            size = u64{plane_view_src_stride_tiles(fb, i, dims)} *
                   plane_view_height_tiles(static_cast<u32>(y), height, dims);
            if (x)
                size++;
        }
        if (aligned_offset + size > max_tiles)
            max_tiles = aligned_offset + size;
    }
    // The furthest end is used and not the sum of the sizes, since planes may lie in any order in
    // the object. The product is 64-bit, so a huge layout can't wrap and pass.
    if (max_tiles * tile_size > obj->base.size) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "fb too big for bo (need %llu bytes, have %zu bytes)\n",
                         static_cast<unsigned long long>(max_tiles * tile_size), static_cast<usize>(obj->base.size));
        return -EINVAL;
    }
    return 0;
}

void intel_fb_view_pick(const intel_display_fb* fb, u32 rotation, intel_fb_view* view)
{
    // Rotation by 0 or 180 keeps the normal view unless the stride must be padded. If the
    // framebuffer supports no 90/270 rotation, view_alt is still zeroed for such a request, so
    // that has to be refused elsewhere.
    if (is_rotated_90_270(rotation) || intel_fb_needs_pot_stride_remap(fb))
        *view = fb->view_alt;
    else
        *view = fb->view_normal;
}

bool intel_plane_remap_possible(const plane_state* state)
{
    const intel_plane* plane = to_intel_plane(state->uapi.plane);
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (plane->id == PLANE_CURSOR || DISPLAY_VER(fb_device(fb)) < 4 || is_ccs_modifier(fb->modifier))
        return false;
    // Remapping rearranges whole pages, so a linear row has to start on a page boundary in each
    // colour plane.
    if (fb->modifier == MOD_LINEAR)
        for (int i = 0; i < fb->format->plane_count && i < 4; i++)
            if (fb->pitches[i] % 4096)
                return false;
    return true;
}

namespace {

bool plane_needs_remap(const plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (!state->uapi.visible || !intel_plane_remap_possible(state))
        return false;
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    const intel_display_fb* ifb = to_intel_display_fb(fb);
    // Compares the stride of the view that intel_fb_view_pick would choose, so a framebuffer whose
    // rotated or padded view exceeds the limit is caught too.
    u32 stride = is_rotated_90_270(state->hw.rotation) || intel_fb_needs_pot_stride_remap(ifb)
                     ? ifb->view_alt.color_plane[0].stride
                     : fb->pitches[0];
    u32 max = plane->hook_max_stride ? plane->hook_max_stride(plane, fb->format->fourcc, fb->modifier,
                                                              state->hw.rotation)
                                     : 0;
    return stride > max;
}

void plane_view_remap(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    vyra_device* dev = fb_device(fb);
    const intel_display_fb* ifb = to_intel_display_fb(fb);
    const bool rotated = is_rotated_90_270(state->hw.rotation);
    const u32 tile_size = intel_tile_bytes(dev);

    memset(&state->view, 0, sizeof(state->view));
    state->view.gtt.type = rotated ? VYRA_GGTT_VIEW_ROTATED : VYRA_GGTT_VIEW_REMAPPED;
    vyra_warn_on(dev, is_ccs_modifier(fb->modifier), "drm_WARN_ON(is_ccs_modifier(fb->modifier))");

    drm_kms_rect* src = &state->uapi.src;
    // The source is in 16.16 fixed point. Its whole pixels move into the view's position and just
    // the fraction stays: x1 of 100.5 gives src_x 100 and leaves 0.5. Leaving the whole part in
    // would count it twice once the view offsets are added.
    u32 src_x = static_cast<u32>(src->x1) >> 16;
    u32 src_y = static_cast<u32>(src->y1) >> 16;
    u32 src_w = static_cast<u32>(drm_rect_width(src)) >> 16;
    u32 src_h = static_cast<u32>(drm_rect_height(src)) >> 16;
    src->x1 -= static_cast<int>(src_x << 16);
    src->x2 -= static_cast<int>(src_x << 16);
    src->y1 -= static_cast<int>(src_y << 16);
    src->y2 -= static_cast<int>(src_y << 16);
    // Must follow the shift to the origin, because the rectangle is turned inside an area just as
    // large as the visible source.
    if (rotated)
        drm_rect_apply_rotation(src, static_cast<int>(src_w << 16), static_cast<int>(src_h << 16),
                                DRM_MODE_ROTATE_270);

    u32 gtt_offset = 0;
    for (int i = 0; i < fb->format->plane_count && i < 2; i++) {
        int hsub = 1, vsub = 1;
        if (i) {
            hsub = fb->format->h_subsample ? fb->format->h_subsample : 1;
            vsub = fb->format->v_subsample ? fb->format->v_subsample : 1;
        }
        int x = static_cast<int>(src_x) / hsub + ifb->view_normal.color_plane[i].x;
        int y = static_cast<int>(src_y) / vsub + ifb->view_normal.color_plane[i].y;
        u32 width = src_w / static_cast<u32>(hsub);
        u32 height = src_h / static_cast<u32>(vsub);
        // The view maps just the tiles the source touches. With 128x8 tiles and a 64-tile pitch,
        // 1920x1080 at 1000,500 starts at tile 62 * 64 + 7 = 3975 with x 104, y 4 left. It takes
        // 16 by 136 tiles, so an unpadded, unrotated stride drops from 32768 to 8192 bytes.
        u32 offset =
            intel_aligned_offset(dev, &x, &y, fb, i, fb->pitches[i], DRM_MODE_ROTATE_0, tile_size) / tile_size;
        // gtt_offset grows by the size of plane 0, which places plane 1 directly behind it in the
        // view.
        gtt_offset += fb_plane_remap_info_fill(fb, i, {static_cast<u32>(x), static_cast<u32>(y), width, height},
                                               intel_tile_dimensions(fb, i), offset, gtt_offset, &state->view);
    }
}

}  // namespace

int intel_plane_stride_check(plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    const drm_kms_framebuffer* fb = state->hw.fb;
    // An invisible plane is not remapped by plane_needs_remap, so its view may still have the long
    // stride. That is accepted if a remap could shorten it once the plane is shown.
    if (!state->uapi.visible && intel_plane_remap_possible(state))
        return 0;
    if (!plane->hook_max_stride)
        return 0;
    u32 max = plane->hook_max_stride(plane, fb->format->fourcc, fb->modifier, state->hw.rotation);
    u32 stride = state->view.color_plane[0].stride;
    if (stride > max) {
        drm_device_debug(fb->dev, DRM_DBG_CAT_KMS, "[FB:%d] stride (%d) exceeds [PLANE:%d:%s] max stride (%d)\n",
                         fb->base.id, stride, plane->base.base.id, plane->base.name, max);
        return -EINVAL;
    }
    return 0;
}

int intel_plane_view_compute(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (!fb)
        return 0;
    // Each path turns uapi.src itself for 90/270, plane_view_remap within the visible area and the
    // lines below within the whole framebuffer. The function must therefore start from an
    // unrotated source and not run twice on the same one.
    if (plane_needs_remap(state)) {
        plane_view_remap(state);
        return intel_plane_stride_check(state);
    }
    intel_fb_view_pick(to_intel_display_fb(fb), state->hw.rotation, &state->view);
    if (is_rotated_90_270(state->hw.rotation))
        drm_rect_apply_rotation(&state->uapi.src, static_cast<int>(fb->width << 16),
                                static_cast<int>(fb->height << 16), DRM_MODE_ROTATE_270);
    return intel_plane_stride_check(state);
}

// ---------------------------------------------------------------------------
// Stride limits.

u32 intel_fb_stride_limit(vyra_device* dev, u32 fourcc, u64 modifier)
{
    // The primary plane of the first CRTC stands in for the device. Without one the limit is 0,
    // which makes intel_display_fb_init refuse any pitch wherever it uses this limit. The plane
    // actually used is checked later by intel_plane_stride_check.
    drm_kms_crtc* crtc = list_first_entry_or_null(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head);
    if (!crtc || !crtc->primary)
        return 0;
    intel_plane* primary = to_intel_plane(crtc->primary);
    if (!primary->hook_max_stride)
        return 0;
    return primary->hook_max_stride(primary, fourcc, modifier, DRM_MODE_ROTATE_0);
}

u32 intel_fb_stride_limit_checked(vyra_device* dev, u32 fourcc, u64 modifier)
{
    // Returns before the CRTC list is touched on a device without display.
    if (!HAS_DISPLAY(dev))
        return 0;
    return intel_fb_stride_limit(dev, fourcc, modifier);
}

// ---------------------------------------------------------------------------
// Creation.

int intel_display_fb_init(intel_display_fb* ifb, drm_vyra_gem_object* obj, drm_kms_fb_cmd* cmd)
{
    vyra_device* dev = to_vyra_device(obj->base.dev);
    drm_kms_framebuffer* fb = &ifb->base;
    const drm_dev* ddev = &dev->drm;

    // Taken before any check, so each later failure has to leave through the err label, which
    // drops it again.
    ifb->frontbuffer_ref = intel_frontbuffer_get_ref(obj);
    if (!ifb->frontbuffer_ref)
        return -ENOMEM;

    int err = -EINVAL;
    // Tiling and stride are read under one lock so that they belong together; the checks below
    // then work on these copies.
    u32 tiling, stride;
    (void)vyra_gem_object_lock(obj, nullptr);
    tiling = vyra_gem_object_get_tiling(obj);
    stride = vyra_gem_object_get_stride(obj);
    vyra_gem_object_unlock(obj);

    if (cmd->flags & DRM_MODE_FB_MODIFIERS) {
        // An untiled object accepts any modifier here; one with X or Y tiling must have the
        // matching modifier.
        if (tiling != VYRA_TILING_NONE && tiling != modifier_tiling(cmd->modifier[0])) {
            drm_device_debug(ddev, DRM_DBG_CAT_KMS, "tiling_mode doesn't match fb modifier\n");
            goto err;
        }
    } else if (tiling == VYRA_TILING_X) {
        // The request itself is completed with the modifier, so the checks below and the
        // framebuffer filled from it see the same value as if the caller had given it.
        cmd->modifier[0] = MOD_X_TILED;
    } else if (tiling == VYRA_TILING_Y) {
        drm_device_debug(ddev, DRM_DBG_CAT_KMS, "No Y tiling for legacy addfb\n");
        goto err;
    }

    if (!drm_any_plane_supports_format(&dev->drm, cmd->pixel_format, cmd->modifier[0])) {
        drm_device_debug(ddev, DRM_DBG_CAT_KMS, "unsupported pixel format %p4cc / modifier 0x%llx\n",
                         &cmd->pixel_format, static_cast<unsigned long long>(cmd->modifier[0]));
        goto err;
    }

    // Stricter than the check above: on these versions an untiled object can't be used with an X
    // or Y modifier either.
    if (DISPLAY_VER(dev) < 4 && tiling != modifier_tiling(cmd->modifier[0])) {
        drm_device_debug(ddev, DRM_DBG_CAT_KMS, "tiling_mode must match fb modifier exactly on gen2/3\n");
        goto err;
    }

    {
        u32 max_stride;
        // Where the framebuffer can't be remapped for a shorter stride, or has its own display
        // page table, the plane's limit applies at once. The others may have up to 128 or 256 KiB,
        // since intel_plane_view_compute can give the plane a remapped view later.
        if (DISPLAY_VER(dev) < 4 || is_ccs_modifier(cmd->modifier[0]) ||
            (DISPLAY_VER(dev) >= 13 && cmd->modifier[0] != MOD_LINEAR))
            max_stride = intel_fb_stride_limit_checked(dev, cmd->pixel_format, cmd->modifier[0]);
        else
            max_stride = DISPLAY_VER(dev) >= 7 ? 256 * fb_kib : 128 * fb_kib;
        if (cmd->pitches[0] > max_stride) {
            drm_device_debug(ddev, DRM_DBG_CAT_KMS, "%s pitch (%u) must be at most %d\n",
                             cmd->modifier[0] != MOD_LINEAR ? "tiled" : "linear", cmd->pitches[0],
                             static_cast<int>(max_stride));
            goto err;
        }
    }

    if (tiling != VYRA_TILING_NONE && cmd->pitches[0] != stride) {
        drm_device_debug(ddev, DRM_DBG_CAT_KMS, "pitch (%d) must match tiling stride (%d)\n", cmd->pitches[0], stride);
        goto err;
    }

    if (cmd->offsets[0] != 0) {
        drm_device_debug(ddev, DRM_DBG_CAT_KMS, "plane 0 offset (0x%08x) must be 0\n", cmd->offsets[0]);
        goto err;
    }

    // From here on the checks read the framebuffer, not the request. An unknown format leaves
    // fb->format null, and everything after this depends on it.
    drm_framebuffer_fill_from_request(&dev->drm, fb, cmd);
    if (!fb->format) {
        err = -EINVAL;
        goto err;
    }

    for (int i = 0; i < fb->format->plane_count && i < 4; i++) {
        if (i && cmd->handles[i] != cmd->handles[0]) {
            drm_device_debug(ddev, DRM_DBG_CAT_KMS, "bad plane %d handle\n", i);
            goto err;
        }
        u32 align = fb_stride_alignment(dev, fb, i);
        if (align && fb->pitches[i] % align) {
            drm_device_debug(ddev, DRM_DBG_CAT_KMS, "plane %d pitch (%d) must be at least %u byte aligned\n", i,
                             fb->pitches[i], align);
            goto err;
        }
        if (fb_plane_is_gen12_ccs(fb, i) && !fb_plane_is_clear_color(fb, i)) {
            // 64 bytes of CCS per 512 bytes of its own main plane's row.
            int ccs_aux_stride =
                static_cast<int>(div_round_up(fb->pitches[fb_ccs_to_main_plane(fb, i)], 512) * 64);
            // The pitch must match exactly, not just reach the minimum: a main pitch of 7680 is 15
            // units of 512 bytes and so needs 15 * 64 = 960. The clear colour plane has no rows
            // and is exempt.
            if (fb->pitches[i] != static_cast<u32>(ccs_aux_stride)) {
                drm_device_debug(ddev, DRM_DBG_CAT_KMS, "ccs aux plane %d pitch (%d) must be %d\n", i, fb->pitches[i],
                                 ccs_aux_stride);
                goto err;
            }
        }
        // In practice this meets the CCS framebuffers, as other tiled ones get a padded view.
        // Clearing the lowest set bit leaves zero just for a power of two: 8192 passes and 7680 is
        // refused.
        if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P) && fb->modifier != MOD_LINEAR &&
            !intel_fb_needs_pot_stride_remap(ifb) && (fb->pitches[i] & (fb->pitches[i] - 1))) {
            drm_device_debug(ddev, DRM_DBG_CAT_KMS, "plane %d pitch (%d) must be power of two for tiled buffers\n", i,
                             fb->pitches[i]);
            goto err;
        }
        // Must be set before intel_fb_layout_fill, which reads obj[0] for the tiling and size.
        fb->obj[i] = &obj->base;
    }

    err = intel_fb_layout_fill(dev, ifb);
    if (err)
        goto err;

    if (intel_fb_uses_dpt(fb)) {
        gpu_address_space* vm = display_page_table_create(ifb);
        // On failure the error pointer is not stored in dpt_space, so nothing later takes it for a
        // page table.
        if (IS_ERR(vm)) {
            err = static_cast<int>(PTR_ERR(vm));
            goto err;
        }
        ifb->dpt_space = vm;
    }

    // Comes last because it registers the framebuffer, after which others can look it up; views
    // and page table have to be complete by then.
    err = drm_framebuffer_setup(&dev->drm, fb, &intel_fb_funcs);
    if (err) {
        drm_error_print("framebuffer init failed %d\n", err);
        goto err_dpt;
    }
    return 0;

// Undoes the steps in reverse and clears both pointers, so none is left dangling in the record.
// The record itself is not freed here and stays with the caller.
err_dpt:
    if (ifb->dpt_space)
        display_page_table_destroy(ifb->dpt_space);
    ifb->dpt_space = nullptr;
err:
    intel_frontbuffer_release_ref(ifb->frontbuffer_ref);
    ifb->frontbuffer_ref = nullptr;
    return err;
}

// ---------------------------------------------------------------------------
// Scan-out addresses.

u32 intel_plane_ggtt_offset(const plane_state* state)
{
    // Without a mapping the address is 0. The offset is cut to 32 bits, so the mapping must lie in
    // the low 4 GiB.
    return state->ggtt_vma ? static_cast<u32>(vyra_vma_offset(state->ggtt_vma)) : 0;
}

}  // namespace vmod
