// Universal planes of display version 9 and later: limits, the platform
// check and its control words, register programming, read-back, the
// firmware's initial framebuffer, and plane creation.
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_blend.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/interrupt.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Where the warnings of the universal-plane code point.
constexpr int skl_max_width_warn_line = 389;
constexpr int glk_max_width_warn_line = 417;
constexpr int format_warn_line = 741;
constexpr int blend_warn_line = 760;
constexpr int color_blend_warn_line = 778;
constexpr int modifier_warn_line = 806;
constexpr int rotate_warn_line = 828;
constexpr int reflect_warn_line = 843;
constexpr int dpt_offset_warn_line = 992;
constexpr int ggtt_offset_warn_line = 995;
constexpr int alignment_warn_line = 1416;
constexpr int main_xy_warn_line_13 = 1506;
constexpr int main_xy_warn_line = 1508;
constexpr int uv_xy_warn_line_13 = 1583;
constexpr int uv_xy_warn_line = 1585;
constexpr int step_warn_line_tgl = 1909;
constexpr int step_warn_line_adlp = 1913;
constexpr int readout_pipe_warn_line = 2207;
constexpr int readout_tiling_warn_line = 2271;

// The parameter is an array of five chars, so a literal must spell exactly four characters plus
// its terminator. Shorter codes are padded with spaces, as in "C8  "; an unpadded one does not
// compile.
constexpr u32 skl_fcc(const char (&s)[5]) { return drm_fourcc_code(s[0], s[1], s[2], s[3]); }

// Source-format field of the control word, by fourcc.
struct skl_format_field {
    // Key of the lookup in skl_plane_format_field; it appears once in the table, so the order of
    // the rows does not matter.
    u32 fourcc;
    // Bits ready to be ORed into the control word: the format itself plus, where needed, the
    // component order.
    u32 field;
};
constexpr u32 skl_rgbx = PLANE_CTL_ORDER_RGBX;
// Formats with and without alpha share their bits (AR24 and XR24, for example), because blending
// is chosen separately by skl_plane_alpha_mode. A format added to one of the plane format lists
// below needs a row here, otherwise its control word is built without format bits and a warning is
// raised. skl_plane_format_to_fourcc does the reverse mapping for read-back and has to follow
// changes made here.
constexpr skl_format_field skl_format_fields[] = {
    {skl_fcc("YUYV"), PLANE_CTL_FORMAT_YUV422},
    {skl_fcc("UYVY"), PLANE_CTL_FORMAT_YUV422 | PLANE_CTL_YUV422_ORDER_UYVY},
    {skl_fcc("YVYU"), PLANE_CTL_FORMAT_YUV422 | PLANE_CTL_YUV422_ORDER_YVYU},
    {skl_fcc("VYUY"), PLANE_CTL_FORMAT_YUV422 | PLANE_CTL_YUV422_ORDER_VYUY},
    {skl_fcc("Y210"), PLANE_CTL_FORMAT_Y210},
    {skl_fcc("NV12"), PLANE_CTL_FORMAT_NV12},
    {skl_fcc("Y212"), PLANE_CTL_FORMAT_Y212},
    {skl_fcc("XR30"), PLANE_CTL_FORMAT_XRGB_2101010},
    {skl_fcc("AR30"), PLANE_CTL_FORMAT_XRGB_2101010},
    {skl_fcc("XB30"), PLANE_CTL_FORMAT_XRGB_2101010 | skl_rgbx},
    {skl_fcc("AB30"), PLANE_CTL_FORMAT_XRGB_2101010 | skl_rgbx},
    {skl_fcc("Y216"), PLANE_CTL_FORMAT_Y216},
    {skl_fcc("P010"), PLANE_CTL_FORMAT_P010},
    {skl_fcc("XV30"), PLANE_CTL_FORMAT_Y410},
    {skl_fcc("XR24"), PLANE_CTL_FORMAT_XRGB_8888},
    {skl_fcc("AR24"), PLANE_CTL_FORMAT_XRGB_8888},
    {skl_fcc("XB24"), PLANE_CTL_FORMAT_XRGB_8888 | skl_rgbx},
    {skl_fcc("AB24"), PLANE_CTL_FORMAT_XRGB_8888 | skl_rgbx},
    {skl_fcc("XV36"), PLANE_CTL_FORMAT_Y412},
    {skl_fcc("P012"), PLANE_CTL_FORMAT_P012},
    {skl_fcc("XV48"), PLANE_CTL_FORMAT_Y416},
    {skl_fcc("XR4H"), PLANE_CTL_FORMAT_XRGB_16161616F},
    {skl_fcc("AR4H"), PLANE_CTL_FORMAT_XRGB_16161616F},
    {skl_fcc("XB4H"), PLANE_CTL_FORMAT_XRGB_16161616F | skl_rgbx},
    {skl_fcc("AB4H"), PLANE_CTL_FORMAT_XRGB_16161616F | skl_rgbx},
    {skl_fcc("P016"), PLANE_CTL_FORMAT_P016},
    {skl_fcc("XYUV"), PLANE_CTL_FORMAT_AYUV},
    {skl_fcc("C8  "), PLANE_CTL_FORMAT_INDEXED},
    {skl_fcc("RG16"), PLANE_CTL_FORMAT_RGB_565},
};

// Reads the first four characters of each name without looking for a terminator, so each name has
// to be padded to four just as for skl_fcc. The list's length comes from the argument's type,
// which is why callers can pass a braced list directly.
template <usize N>
bool skl_fourcc_in(u32 fourcc, const char* const (&names)[N])
{
    for (const char* n : names)
        if (fourcc == drm_fourcc_code(n[0], n[1], n[2], n[3]))
            return true;
    return false;
}

bool skl_is_half_float(u32 fourcc) { return skl_fourcc_in(fourcc, {"XR4H", "XB4H", "AR4H", "AB4H"}); }
bool skl_is_p01x(u32 fourcc) { return skl_fourcc_in(fourcc, {"P010", "P012", "P016"}); }

vyra_device* plane_device(const intel_plane* plane) { return to_vyra_device(plane->base.dev); }

// Used for the width limits of the display version 9 and 10 hooks. A modifier missing from this
// list and neither linear nor X-tiled ends in those hooks' warning and their 2048 pixel fallback.
bool skl_is_y_family(u64 modifier)
{
    return modifier == MOD_Y_TILED || modifier == MOD_YF_TILED || modifier == MOD_Y_TILED_CCS ||
           modifier == MOD_YF_TILED_CCS || modifier == MOD_Y_TILED_GEN12_MC_CCS;
}

// Bytes per block of one colour plane, which must be a plane the format has. For NV12 plane 0
// gives 1 and plane 1 gives 2, so checks made on plane 0 see the luma size alone.
u32 skl_cpp(const drm_kms_framebuffer* fb, int color_plane) { return fb->format->block_bytes[color_plane]; }

// ---------------------------------------------------------------------------
// Limits.

int icl_plane_min_src_width(const drm_kms_framebuffer* fb, int, u32)
{
    // Smallest source width in pixels, by format; skl_check_main_surface refuses anything
    // narrower. A C8 source 17 pixels wide fails with -EINVAL and one of 18 passes. Formats named
    // in none of the tests, such as YUYV or XYUV, may be a single pixel wide.
    u32 f = fb->format->fourcc;
    if (f == skl_fcc("C8  "))
        return 18;
    if (f == skl_fcc("RG16"))
        return 10;
    if (skl_fourcc_in(f, {"XR24", "XB24", "AR24", "AB24", "XR30", "XB30", "AR30", "AB30", "XV30", "Y212", "Y216"}))
        return 6;
    if (f == skl_fcc("NV12"))
        return 20;
    if (skl_is_p01x(f))
        return 12;
    if (skl_fourcc_in(f, {"XR4H", "XB4H", "AR4H", "AB4H", "XV36", "XV48"}))
        return 4;
    return 1;
}

// The width limit depends on tiling and on bytes per pixel: 8-byte formats get less than the
// others. The colour plane matters because the chroma check passes plane 1, whose block size
// differs from luma's. An unknown modifier warns and gets the smallest limit used here, so the
// check stays on the strict side.
int skl_plane_max_src_width(const drm_kms_framebuffer* fb, int color_plane, u32)
{
    u32 cpp = skl_cpp(fb, color_plane);
    if (fb->modifier == MOD_LINEAR || fb->modifier == MOD_X_TILED)
        return cpp == 8 ? 4096 : 5120;
    if (skl_is_y_family(fb->modifier))
        return cpp == 8 ? 2048 : 4096;
    zuv_warn(VMOD_FILE_LABEL, skl_max_width_warn_line, taint_warn, "Missing case (%s == %ld)\n", "fb->modifier",
             static_cast<long>(fb->modifier));
    return 2048;
}

// Differs from the version 9 limit in one case: Y-family tilings below 8 bytes per pixel reach
// 5120 pixels rather than 4096.
int glk_plane_max_src_width(const drm_kms_framebuffer* fb, int color_plane, u32)
{
    u32 cpp = skl_cpp(fb, color_plane);
    if (fb->modifier == MOD_LINEAR || fb->modifier == MOD_X_TILED)
        return cpp == 8 ? 4096 : 5120;
    if (skl_is_y_family(fb->modifier))
        return cpp == 8 ? 2048 : 5120;
    zuv_warn(VMOD_FILE_LABEL, glk_max_width_warn_line, taint_warn, "Missing case (%s == %ld)\n", "fb->modifier",
             static_cast<long>(fb->modifier));
    return 2048;
}

// The limits from here on depend on neither format nor rotation; the unnamed parameters are there
// to fit the plane's hook signature.
int icl_plane_max_src_width(const drm_kms_framebuffer*, int, u32) { return 5120; }
int skl_plane_max_src_height(const drm_kms_framebuffer*, int, u32) { return 4096; }
int icl_plane_max_src_height(const drm_kms_framebuffer*, int, u32) { return 4320; }

// The unit of the result depends on the rotation: pixels for 90 and 270 degrees, bytes otherwise.
// For XR24 (4 bytes) on version 9, the unrotated limit is min(8192 * 4, 32768) = 32768 bytes and
// the rotated one min(8192, 32768 / 4) = 8192 pixels. With 8 bytes per pixel the byte limit wins,
// and the rotated result falls to 4096 pixels.
u32 skl_plane_stride_limit(intel_plane* plane, u32 fourcc, u64, u32 rotation)
{
    const drm_kms_format_info* info = drm_fourcc_lookup(fourcc);
    // An unknown format is treated as 4 bytes per pixel, and a block size of zero becomes 1 so
    // that the division for rotated planes below cannot divide by zero.
    u32 cpp = info ? info->block_bytes[0] : 4;
    if (!cpp)
        cpp = 1;
    u32 max_pixels, max_bytes;
    if (DISPLAY_VER(plane_device(plane)) >= 13) {
        max_bytes = 128 * 1024;
        max_pixels = cpp == 8 ? 16 * 1024 : 64 * 1024;
    } else {
        max_bytes = 32 * 1024;
        max_pixels = 8 * 1024;
    }
    if (rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) {
        u32 by_bytes = max_bytes / cpp;
        return max_pixels < by_bytes ? max_pixels : by_bytes;
    }
    u32 by_pixels = max_pixels * cpp;
    return by_pixels < max_bytes ? by_pixels : max_bytes;
}

// Zero stands for a state without a framebuffer; the clock hooks then miss their 8-byte case and
// use the plain pixel rate.
u32 skl_state_cpp(const plane_state* state)
{
    return state->hw.fb ? skl_cpp(state->hw.fb, 0) : 0;
}

// 8-byte formats need nine eighths of the pixel rate, rounded up: 148500 gives 1336500 / 8,
// returned as 167063. The product is formed in 64 bits because a large rate times nine could
// overflow 32.
int skl_plane_cdclk_need(const crtc_state* cstate, const plane_state* state)
{
    u32 rate = intel_plane_scaled_pixel_rate(cstate, state);
    if (skl_state_cpp(state) == 8)
        return static_cast<int>((static_cast<u64>(rate) * 9 + 7) / 8);
    return static_cast<int>(rate);
}

// The clock may run at half the pixel rate, and 8-byte formats need a quarter more than that,
// hence 10/16. Both round up: a rate of 148500 gives 74250 in the plain case and 92813 with 8
// bytes per pixel.
int glk_plane_cdclk_need(const crtc_state* cstate, const plane_state* state)
{
    u32 rate = intel_plane_scaled_pixel_rate(cstate, state);
    if (skl_state_cpp(state) == 8)
        return static_cast<int>((static_cast<u64>(rate) * 10 + 15) / 16);
    return static_cast<int>((static_cast<u64>(rate) + 1) / 2);
}

int icl_plane_cdclk_need(const crtc_state* cstate, const plane_state* state)
{
    // Half the pixel rate rounded up, with no surcharge for 8-byte formats, unlike the two older
    // hooks. Widening first keeps the added one from wrapping.
    return static_cast<int>((static_cast<u64>(intel_plane_scaled_pixel_rate(cstate, state)) + 1) / 2);
}

// ---------------------------------------------------------------------------
// Control words.

u32 skl_plane_format_field(u32 fourcc)
{
    for (const skl_format_field& f : skl_format_fields)
        if (f.fourcc == fourcc)
            return f.field;
    zuv_warn(VMOD_FILE_LABEL, format_warn_line, taint_warn, "Missing case (%s == %ld)\n", "pixel_format",
             static_cast<long>(fourcc));
    return 0;
}

// Gives tiling and decompression bits together, since one modifier settles both. An unknown
// modifier warns and contributes no bits. skl_read_initial_plane_config decodes the same bits, so
// a new tiling has to be added in both places.
u32 skl_plane_tiling_field(u64 modifier)
{
    switch (modifier) {
    case MOD_LINEAR:
        return PLANE_CTL_TILED_LINEAR;
    case MOD_X_TILED:
        return PLANE_CTL_TILED_X;
    case MOD_Y_TILED:
        return PLANE_CTL_TILED_Y;
    case MOD_YF_TILED:
        return PLANE_CTL_TILED_YF;
    case MOD_Y_TILED_CCS:
        return PLANE_CTL_TILED_Y | PLANE_CTL_RENDER_DECOMPRESSION_ENABLE;
    case MOD_YF_TILED_CCS:
        return PLANE_CTL_TILED_YF | PLANE_CTL_RENDER_DECOMPRESSION_ENABLE;
    // Without a clear colour the feature has to be switched off explicitly. The _CC variant below
    // leaves that bit out, and skl_plane_program then writes the state's clear colour to
    // PLANE_CC_VAL.
    case MOD_Y_TILED_GEN12_RC_CCS:
        return PLANE_CTL_TILED_Y | PLANE_CTL_RENDER_DECOMPRESSION_ENABLE | PLANE_CTL_CLEAR_COLOR_DISABLE;
    case MOD_Y_TILED_GEN12_MC_CCS:
        return PLANE_CTL_TILED_Y | PLANE_CTL_MEDIA_DECOMPRESSION_ENABLE;
    case MOD_Y_TILED_GEN12_RC_CCS_CC:
        return PLANE_CTL_TILED_Y | PLANE_CTL_RENDER_DECOMPRESSION_ENABLE;
    default:
        zuv_warn(VMOD_FILE_LABEL, modifier_warn_line, taint_warn, "Missing case (%s == %ld)\n", "fb_modifier",
                 static_cast<long>(modifier));
        return 0;
    }
}

// The hardware turns clockwise, the property counter-clockwise.
u32 skl_plane_rotation_field(u32 rotation)
{
    switch (rotation & DRM_MODE_ROTATE_MASK) {
    case DRM_MODE_ROTATE_0:
        return 0;
    // One quarter turn counter-clockwise equals three clockwise, so 90 becomes 3 and 270 becomes
    // 1. The rotations table in skl_read_initial_plane_config is the inverse of this switch and
    // must change along with it.
    case DRM_MODE_ROTATE_90:
        return 3;
    case DRM_MODE_ROTATE_180:
        return 2;
    case DRM_MODE_ROTATE_270:
        return 1;
    default:
        zuv_warn(VMOD_FILE_LABEL, rotate_warn_line, taint_warn, "Missing case (%s == %ld)\n", "rotate",
                 static_cast<long>(rotation & DRM_MODE_ROTATE_MASK));
        return 0;
    }
}

// Alpha mode (bits 5-4 of the control or colour control word).
u32 skl_plane_alpha_mode(const plane_state* state, int warn_line)
{
    // A format without an alpha channel ignores the blend property and gets no alpha bits, so XR24
    // is opaque even under premultiplied blending. The caller's warn_line tells the two control
    // words apart in the log.
    if (!state->hw.fb->format->alpha)
        return 0;
    switch (state->hw.pixel_blend_mode) {
    case DRM_MODE_BLEND_PIXEL_NONE:
        return 0;
    case DRM_MODE_BLEND_PREMULTI:
        return 0x20;
    case DRM_MODE_BLEND_COVERAGE:
        return 0x30;
    default:
        zuv_warn(VMOD_FILE_LABEL, warn_line, taint_warn, "Missing case (%s == %ld)\n",
                 "plane_state->hw.pixel_blend_mode", static_cast<long>(state->hw.pixel_blend_mode));
        return 0;
    }
}

// Builds the part of the control word that depends on the plane state alone;
// skl_plane_ctl_for_crtc adds the pipe's bits at commit time. Needs a framebuffer in the state,
// which the check hook ensures by calling it after the visibility test.
u32 skl_plane_ctl_compute(const plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    const drm_kms_framebuffer* fb = state->hw.fb;
    u32 rotation = state->hw.rotation;
    u32 ctl = PLANE_CTL_ENABLE;
    // Alpha, gamma and colour conversion sit in this word up to version 9. From version 10 on
    // skl_plane_color_ctl_compute puts them into a register of their own, so setting them here as
    // well would touch bits the newer layout does not use for this.
    if (DISPLAY_VER(dev) < 10) {
        ctl |= skl_plane_alpha_mode(state, blend_warn_line);
        ctl |= PLANE_CTL_PLANE_GAMMA_DISABLE;
        if (state->hw.color_encoding == DRM_COLOR_YCBCR_BT709)
            ctl |= PLANE_CTL_YUV_TO_RGB_CSC_FORMAT_BT709;
        if (state->hw.color_range == DRM_COLOR_YCBCR_FULL_RANGE)
            ctl |= PLANE_CTL_YUV_RANGE_CORRECTION_DISABLE;
    }
    ctl |= skl_plane_format_field(fb->format->fourcc);
    ctl |= skl_plane_tiling_field(fb->modifier);
    ctl |= field_prep(PLANE_CTL_ROTATE, skl_plane_rotation_field(rotation));
    // Reflection is handled from version 11 on, the same version from which
    // skl_plane_add_properties offers it. The two version tests have to stay in step.
    if (DISPLAY_VER(dev) >= 11) {
        u32 reflect = rotation & DRM_MODE_REFLECT_MASK;
        if (reflect == DRM_MODE_REFLECT_X)
            ctl |= PLANE_CTL_FLIP_HORIZONTAL;
        else if (reflect)
            zuv_warn(VMOD_FILE_LABEL, reflect_warn_line, taint_warn, "Missing case (%s == %ld)\n", "reflect",
                     static_cast<long>(reflect));
    }
    // The hardware field takes one keying mode, so a state with both flags set is keyed on the
    // destination.
    if (state->color_key.flags & PLANE_COLORKEY_DESTINATION)
        ctl |= PLANE_CTL_KEY_ENABLE_DESTINATION;
    else if (state->color_key.flags & PLANE_COLORKEY_SOURCE)
        ctl |= PLANE_CTL_KEY_ENABLE_SOURCE;
    // Slots follow the size of a luma sample or pixel. P010, with 2-byte luma, sets the field to 1
    // while NV12, with 1 byte, leaves it at 0; XR24 sets 1 and XR4H sets 3. The semiplanar test
    // comes first because block size 2 in a packed format such as RG16 gets no slots.
    if (DISPLAY_VER(dev) == 13) {
        u32 cpp = skl_cpp(fb, 0);
        if (intel_format_is_semiplanar_yuv(fb->format, fb->modifier))
            ctl |= cpp == 2 ? field_prep(PLANE_CTL_ARB_SLOTS, 1) : 0;
        else if (cpp == 4)
            ctl |= field_prep(PLANE_CTL_ARB_SLOTS, 1);
        else if (cpp == 8)
            ctl |= field_prep(PLANE_CTL_ARB_SLOTS, 3);
    }
    return ctl;
}

u32 skl_plane_color_ctl_compute(const plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    const drm_kms_framebuffer* fb = state->hw.fb;
    u32 ctl = skl_plane_alpha_mode(state, color_blend_warn_line);
    // Three cases: RGB needs no conversion; YUV on an HDR plane goes through the programmable
    // input CSC, whose matrix skl_plane_program loads; YUV on other planes picks one of the fixed
    // conversion modes. Plane gamma is off in each of them.
    if (!fb->format->yuv) {
        ctl |= PLANE_COLOR_PLANE_GAMMA_DISABLE;
    } else if (icl_plane_is_hdr(dev, plane->id)) {
        ctl |= PLANE_COLOR_INPUT_CSC_ENABLE | PLANE_COLOR_PLANE_GAMMA_DISABLE;
        if (state->hw.color_range == DRM_COLOR_YCBCR_FULL_RANGE)
            ctl |= PLANE_COLOR_YUV_RANGE_CORRECTION_DISABLE;
    } else {
        ctl |= PLANE_COLOR_PLANE_GAMMA_DISABLE;
        if (state->hw.color_encoding == DRM_COLOR_YCBCR_BT709)
            ctl |= field_prep(PLANE_COLOR_CSC_MODE, 2);
        else if (state->hw.color_encoding == DRM_COLOR_YCBCR_BT2020)
            ctl |= field_prep(PLANE_COLOR_CSC_MODE, 3);
        else
            ctl |= field_prep(PLANE_COLOR_CSC_MODE, 1);
        // The range correction expands limited range; full-range YUV already spans the whole range
        // and must skip it.
        if (state->hw.color_range == DRM_COLOR_YCBCR_FULL_RANGE)
            ctl |= PLANE_COLOR_YUV_RANGE_CORRECTION_DISABLE;
    }
    return ctl;
}

// ---------------------------------------------------------------------------
// The check.

int skl_plane_check_fb(const crtc_state* cstate, const plane_state* state)
{
    // Refuses combinations of format, modifier, rotation, mode and colour key that the plane
    // cannot show, with -EINVAL. It runs before clipping and offset work, so it judges the request
    // as made and changes nothing in the state.
    const drm_kms_framebuffer* fb = state->hw.fb;
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    u32 rotation = state->hw.rotation;
    u32 fourcc = fb->format->fourcc;
    drm_dev* drm = &dev->drm;

    // The whole rotation value is compared, reflection bits included, so a compressed surface with
    // ROTATE_0 and REFLECT_X is turned away here too.
    if (is_ccs_modifier(fb->modifier) && rotation != DRM_MODE_ROTATE_0 && rotation != DRM_MODE_ROTATE_180) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "RC support only with 0/180 degree rotation (%x)\n", rotation);
        return -EINVAL;
    }
    if ((rotation & DRM_MODE_REFLECT_X) && fb->modifier == MOD_LINEAR) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "horizontal flip is not supported with linear surface formats\n");
        return -EINVAL;
    }
    if (rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) {
        if (!intel_fb_supports_90_270_rotation(fb)) {
            drm_device_debug(drm, DRM_DBG_CAT_KMS, "Y/Yf tiling required for 90/270!\n");
            return -EINVAL;
        }
        // Formats refused at 90 and 270 degrees even when the tiling would allow it. RG16 is
        // refused up to version 10 and accepted from version 11.
        bool refused = fourcc == skl_fcc("C8  ") || skl_is_half_float(fourcc) ||
                       skl_fourcc_in(fourcc, {"Y210", "Y212", "Y216", "XV36", "XV48"}) ||
                       (fourcc == skl_fcc("RG16") && DISPLAY_VER(dev) < 11);
        if (refused) {
            drm_device_debug(drm, DRM_DBG_CAT_KMS, "Unsupported pixel format %p4cc for 90/270!\n", &fourcc);
            return -EINVAL;
        }
    }
    // The range test relies on the Y and Yf modifiers, compressed ones included, having values in
    // one unbroken run above linear and X tiling. A modifier numbered inside the run would be
    // refused for interlaced modes as well.
    if (cstate->hw.enable && (cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_INTERLACE) &&
        fb->modifier >= MOD_Y_TILED && fb->modifier <= MOD_Y_TILED_GEN12_RC_CCS_CC) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "Y/Yf tiling not supported in IF-ID mode\n");
        return -EINVAL;
    }
    if ((IS_PLATFORM(dev, INTEL_TIGERLAKE) || IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) &&
        (state->color_key.flags & PLANE_COLORKEY_SOURCE) && skl_is_p01x(fourcc)) {
        drm_device_debug(drm, DRM_DBG_CAT_KMS, "Source color keying not supported with P01x formats\n");
        return -EINVAL;
    }
    return 0;
}

bool skl_plane_xy_too_big(vyra_device* dev, int x, int y, int line, int line_13)
{
    if (DISPLAY_VER(dev) >= 13) {
        if (x > 65535 || y > 65535) {
            vyra_dev_warn(dev, VMOD_FILE_LABEL, line_13, "%s\n", "drm_WARN_ON(x > 65535 || y > 65535)");
            return true;
        }
        return false;
    }
    if (x > 8191 || y > 8191) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, line, "%s\n", "drm_WARN_ON(x > 8191 || y > 8191)");
        return true;
    }
    return false;
}

// Each CCS plane's offset and x/y for the source window: the CCS plane
// covers hsub x vsub pixels of its main plane per element, so its x/y
// are kept in main-plane pixels.
void skl_check_ccs_aux_surface(plane_state* state)
{
    // Has to run before skl_check_nv12_aux_surface and skl_check_main_surface: both match their
    // offset against the CCS values staged here, and the main-surface check later replaces the
    // source rectangle read here.
    const drm_kms_framebuffer* fb = state->hw.fb;
    const int src_x = state->uapi.src.x1 >> 16;
    const int src_y = state->uapi.src.y1 >> 16;
    for (int ccs = 0; ccs < fb->format->plane_count; ccs++) {
        // A clear-colour plane is no map over the pixels, so the source position means nothing for
        // it.
        if (!fb_plane_is_ccs(fb, ccs) || fb_plane_is_clear_color(fb, ccs))
            continue;
        int main_hsub, main_vsub, hsub, vsub;
        fb_plane_subsampling(&main_hsub, &main_vsub, fb, fb_ccs_to_main_plane(fb, ccs));
        fb_plane_subsampling(&hsub, &vsub, fb, ccs);
        // Multiplying by the main plane's subsampling expresses the CCS element in luma pixels,
        // the unit of the source rectangle.
        hsub *= main_hsub;
        vsub *= main_vsub;
        int x = src_x / hsub;
        int y = src_y / vsub;
        intel_fb_add_view_offsets(&x, &y, state, ccs);
        u32 offset = intel_plane_aligned_offset(&x, &y, state, ccs);
        state->view.color_plane[ccs].offset = offset;
        // The division lost the position inside one CCS element; the remainder puts it back before
        // scaling to main-plane pixels. With hsub 8 on a chroma plane of main_hsub 2, the step is
        // 16: source x 100 gives x 6 and remainder 4, and if the offset absorbs nothing, (6 * 16 +
        // 4) / 2 = 50, which is 100 in chroma pixels.
        state->view.color_plane[ccs].x = (x * hsub + src_x % hsub) / main_hsub;
        state->view.color_plane[ccs].y = (y * vsub + src_y % vsub) / main_vsub;
    }
}

// The hardware finds a plane's CCS data at the same x/y as the plane's
// pixels: moves the CCS plane's offset down until its x/y are the main
// surface's. True (and the CCS plane's view updated) when they match.
bool skl_ccs_offset_match(plane_state* state, int main_x, int main_y, u32 main_offset, int ccs_plane)
{
    // Works on copies of the CCS plane's offset and position and stores them only on a match. A
    // failed attempt therefore leaves the staged values alone, and the caller can try again from
    // them with a lower main offset.
    const drm_kms_framebuffer* fb = state->hw.fb;
    int hsub, vsub;
    fb_plane_subsampling(&hsub, &vsub, fb, ccs_plane);
    const u32 alignment = intel_fb_surface_alignment(fb, ccs_plane);
    int aux_x = state->view.color_plane[ccs_plane].x;
    int aux_y = state->view.color_plane[ccs_plane].y;
    u32 aux_offset = state->view.color_plane[ccs_plane].offset;
    // Lowering the offset moves the same pixels further from the surface start, so y grows as the
    // loop goes on. Once y has passed the main surface's, or the offset has fallen below the main
    // one, further steps cannot help.
    while (aux_offset >= main_offset && aux_y <= main_y) {
        // An offset smaller than one alignment step must stop the loop, because the unsigned
        // subtraction below would wrap.
        if ((aux_x == main_x && aux_y == main_y) || aux_offset == 0 || aux_offset < alignment)
            break;
        // Rebasing counts in CCS elements, so the position is divided first and the part inside an
        // element is added back afterwards. With hsub 8, x 100 becomes element 12 with remainder
        // 4; if the element stays the same, x is 100 again. Dropping the remainder would make an
        // unaligned source impossible to match.
        int x = aux_x / hsub;
        int y = aux_y / vsub;
        aux_offset = intel_plane_offset_rebase(&x, &y, state, ccs_plane, aux_offset, aux_offset - alignment);
        aux_x = x * hsub + aux_x % hsub;
        aux_y = y * vsub + aux_y % vsub;
    }
    if (aux_x != main_x || aux_y != main_y)
        return false;
    state->view.color_plane[ccs_plane].offset = aux_offset;
    state->view.color_plane[ccs_plane].x = aux_x;
    state->view.color_plane[ccs_plane].y = aux_y;
    return true;
}

// A colour plane of a CCS framebuffer moves its offset down, one alignment
// step at a time, until its CCS plane's x/y can match its own: 0 or
// -EINVAL when none does.
int skl_ccs_surface_match(plane_state* state, int color_plane, int* x, int* y, u32* offset)
{
    // x, y and offset come in as the plane's computed position and leave as the adjusted one; each
    // rebase changes them together so that they still name the same pixel. The view entry of the
    // CCS plane must be staged already, as its offset is the upper bound for this one.
    const drm_kms_framebuffer* fb = state->hw.fb;
    const int ccs_plane = fb_main_to_ccs_plane(fb, color_plane);
    const u32 alignment = intel_fb_surface_alignment(fb, color_plane);
    const u32 ccs_offset = state->view.color_plane[ccs_plane].offset;
    // A chroma plane's alignment is its tile row, no power of two at
    // every pitch: round down by the remainder.
    if (*offset > ccs_offset)
        *offset = intel_plane_offset_rebase(x, y, state, color_plane, *offset,
                                            alignment ? ccs_offset - ccs_offset % alignment : ccs_offset);
    // Tries one main offset after another from the highest possible. The step below it is not
    // taken when the offset is smaller than the alignment, which would wrap, or when the alignment
    // is zero, which would repeat the same offset without end.
    while (!skl_ccs_offset_match(state, *x, *y, *offset, ccs_plane)) {
        if (*offset == 0 || *offset < alignment || !alignment)
            break;
        *offset = intel_plane_offset_rebase(x, y, state, color_plane, *offset, *offset - alignment);
    }
    // The loop ends both on a match and when the offsets run out. After a match the view holds the
    // adjusted CCS position, so comparing with it tells the two endings apart.
    if (*x != state->view.color_plane[ccs_plane].x || *y != state->view.color_plane[ccs_plane].y) {
        drm_device_debug(&to_vyra_device(fb->dev)->drm, DRM_DBG_CAT_KMS,
                         "Unable to find suitable display surface offset due to CCS\n");
        return -EINVAL;
    }
    return 0;
}

// Chroma of a two-plane format, stored in view entry 1. It runs before skl_check_main_surface
// because that function rewrites the source rectangle that this one still needs in its original
// coordinates.
int skl_check_nv12_aux_surface(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    u32 rotation = state->hw.rotation;
    // Shifting by 17 drops the 16 fraction bits and halves the value at once, as chroma has half
    // the resolution in both directions. A source starting at luma pixel 100 is 100 << 16, which
    // gives chroma pixel 50.
    int x = state->uapi.src.x1 >> 17;
    int y = state->uapi.src.y1 >> 17;
    int w = drm_rect_width(&state->uapi.src) >> 17;
    int h = drm_rect_height(&state->uapi.src) >> 17;
    // Without a hook the limit becomes the requested size itself, so the comparison below passes.
    int max_w = plane->hook_max_width ? plane->hook_max_width(fb, 1, rotation) : w;
    int max_h = plane->hook_max_height ? plane->hook_max_height(fb, 1, rotation) : h;
    if (w > max_w || h > max_h) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CbCr source size %dx%d too big (limit %dx%d)\n", w, h, max_w,
                         max_h);
        return -EINVAL;
    }
    intel_fb_add_view_offsets(&x, &y, state, 1);
    u32 offset = intel_plane_aligned_offset(&x, &y, state, 1);
    if (is_ccs_modifier(fb->modifier)) {
        int err = skl_ccs_surface_match(state, 1, &x, &y, &offset);
        if (err)
            return err;
    }
    skl_plane_xy_too_big(dev, x, y, uv_xy_warn_line, uv_xy_warn_line_13);
    state->view.color_plane[1].offset = offset;
    state->view.color_plane[1].x = x;
    state->view.color_plane[1].y = y;
    return 0;
}

}  // namespace

// Turns the source position into an aligned surface offset plus the x/y left over within it. x and
// y go in as source pixels and come out relative to the offset. It changes no state, so a caller
// can store the result or drop it; -EINVAL means that no usable offset exists.
int skl_calc_main_surface_offset(const plane_state* state, int* x, int* y, u32* offset)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    vyra_device* dev = to_vyra_device(fb->dev);
    // Zero means that the main surface has no auxiliary plane, since plane 0 is the main surface
    // itself.
    int aux_plane = fb_main_to_aux_plane(fb, 0);
    u32 aux_offset = state->view.color_plane[aux_plane].offset;
    u32 alignment = intel_fb_surface_alignment(fb, 0);
    int w = drm_rect_width(&state->uapi.src) >> 16;

    intel_fb_add_view_offsets(x, y, state, 0);
    *offset = intel_plane_aligned_offset(x, y, state, 0);
    // The rounding below masks with alignment - 1, which is correct for powers of two alone. Zero
    // passes, as it asks for no alignment.
    if (alignment && (alignment & (alignment - 1))) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, alignment_warn_line, "%s\n",
                      "drm_WARN_ON(alignment && !is_power_of_2(alignment))");
        return -EINVAL;
    }
    // The main surface must not start above its auxiliary plane: skl_plane_program writes the
    // distance as auxiliary minus main offset, unsigned, and a negative distance would wrap.
    if (aux_plane && aux_offset < *offset)
        *offset = intel_plane_offset_rebase(x, y, state, 0, *offset, alignment ? aux_offset & ~(alignment - 1) : aux_offset);

    // An X-tiled source may not run past the end of the stride after x has been made relative to
    // the offset. With 4 bytes per pixel, width 1920 and a stride of 8192, x 200 needs 2120 * 4 =
    // 8480 bytes and fails, while x 128 needs exactly 8192 and fits. Each step down by one
    // alignment yields another x; reaching offset 0 without a fit is an error.
    if (fb->modifier == MOD_X_TILED) {
        u32 cpp = skl_cpp(fb, 0);
        u32 stride = state->view.color_plane[0].stride;
        while (static_cast<u32>(*x + w) * cpp > stride) {
            if (*offset == 0 || !alignment) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                                 "Unable to find suitable display surface offset due to X-tiling\n");
                return -EINVAL;
            }
            *offset = intel_plane_offset_rebase(x, y, state, 0, *offset, *offset - alignment);
        }
    }
    return 0;
}

namespace {

// Comes last of the surface checks. The auxiliary and chroma offsets must be final by then, since
// the main offset is placed relative to them, and its last step moves the source rectangle into
// surface-relative coordinates.
int skl_check_main_surface(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    u32 rotation = state->hw.rotation;
    int x = state->uapi.src.x1 >> 16;
    int y = state->uapi.src.y1 >> 16;
    int w = drm_rect_width(&state->uapi.src) >> 16;
    int h = drm_rect_height(&state->uapi.src) >> 16;
    // Versions 9 and 10 set no minimum-width hook and fall back to 1. A missing maximum falls back
    // to the requested size, which sets no limit.
    int min_w = plane->hook_min_width ? plane->hook_min_width(fb, 0, rotation) : 1;
    int max_w = plane->hook_max_width ? plane->hook_max_width(fb, 0, rotation) : w;
    int max_h = plane->hook_max_height ? plane->hook_max_height(fb, 0, rotation) : h;
    if (w > max_w || w < min_w || h > max_h || h < 1) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "requested Y/RGB source size %dx%d outside limits (min: %dx1 max: %dx%d)\n", w, h, min_w,
                         max_w, max_h);
        return -EINVAL;
    }
    u32 offset = 0;
    int err = skl_calc_main_surface_offset(state, &x, &y, &offset);
    if (!err && is_ccs_modifier(fb->modifier))
        err = skl_ccs_surface_match(state, 0, &x, &y, &offset);
    if (err)
        return err;
    skl_plane_xy_too_big(dev, x, y, main_xy_warn_line, main_xy_warn_line_13);
    state->view.color_plane[0].offset = offset;
    state->view.color_plane[0].x = x;
    state->view.color_plane[0].y = y;
    // From here on the source starts at the x/y within the surface offset. Width and height are
    // kept in full 16.16 precision while the start loses its fraction. Code that still needs the
    // framebuffer position has to run earlier; the later checks and skl_plane_program use the size
    // taken from this rectangle.
    int sw = drm_rect_width(&state->uapi.src);
    int sh = drm_rect_height(&state->uapi.src);
    state->uapi.src = {x << 16, y << 16, (x << 16) + sw, (y << 16) + sh};
    return 0;
}

int skl_plane_check_dst_coordinates(const crtc_state* cstate, const plane_state* state)
{
    // At least four pixels of the plane must lie within the pipe on either side. On a pipe 1920
    // wide the plane may start at 1916 at the latest and must end at 4 or later; a start of 1917
    // returns -ERANGE. The check hook asks for this on version 10 alone.
    vyra_device* dev = plane_device(to_intel_plane(state->uapi.plane));
    int crtc_x = state->uapi.dst.x1;
    int crtc_end = state->uapi.dst.x2;
    int pipe_w = cstate->pipe_src_w;
    if (crtc_end < 4) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "requested plane X %s position %d invalid (valid range %d-%d)\n",
                         "end", crtc_end, 4, pipe_w - 4);
        return -ERANGE;
    }
    if (crtc_x > pipe_w - 4) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "requested plane X %s position %d invalid (valid range %d-%d)\n",
                         "start", crtc_x, 4, pipe_w - 4);
        return -ERANGE;
    }
    return 0;
}

// C8 pixels are palette indices, and a value interpolated between two indices is no meaningful
// colour. Half-float formats can be scaled from version 11 on.
bool skl_format_can_scale(const vyra_device* dev, u32 fourcc)
{
    if (fourcc == skl_fcc("C8  "))
        return false;
    return !(skl_is_half_float(fourcc) && DISPLAY_VER(dev) < 11);
}

// Runs the whole check of one plane: limits, clipping, view, surface offsets and last the control
// words. Each step builds on what the earlier ones left in the state, and the first error ends it.
// The control words are stored in the state, so that programming does not have to decide anything
// about the format.
int skl_plane_check_hook(crtc_state* cstate, plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    const drm_kms_framebuffer* fb = state->hw.fb;
    // 16.16 scale factors: 1:1, and just below 3:1 (2:1) downscaling.
    constexpr int no_scaling = 1 << 16;
    // 1:1 in both directions unless a framebuffer is present, no colour key is set and the format
    // can be scaled.
    int min_scale = no_scaling, max_scale = no_scaling;

    if (fb) {
        int err = skl_plane_check_fb(cstate, state);
        if (err)
            return err;
        bool keyed = state->color_key.flags & (PLANE_COLORKEY_DESTINATION | PLANE_COLORKEY_SOURCE);
        if (!keyed && skl_format_can_scale(dev, fb->format->fourcc)) {
            // The smallest possible 16.16 factor leaves enlargement practically unlimited here.
            // The upper bound for version 9 with two-plane YUV is 131071, just under 2:1, and
            // 196607 in the other cases.
            min_scale = 1;
            max_scale = DISPLAY_VER(dev) < 10 && intel_format_is_semiplanar_yuv(fb->format, fb->modifier)
                            ? (2 << 16) - 1
                            : (3 << 16) - 1;
        }
    }
    int err = intel_plane_clip_and_scale_check(state, cstate, min_scale, max_scale, true);
    if (err)
        return err;
    err = intel_plane_view_compute(state);
    if (err)
        return err;
    // What follows reads the framebuffer, which may be null up to this point, so an invisible
    // plane has to leave here. Its control words keep their previous values.
    if (!state->uapi.visible)
        return 0;

    // The order is fixed: CCS planes, then chroma, then the main surface. Each later surface is
    // placed against the offsets of the earlier ones, and the last one changes the source
    // rectangle.
    if (is_ccs_modifier(fb->modifier))
        skl_check_ccs_aux_surface(state);
    bool semiplanar = intel_format_is_semiplanar_yuv(fb->format, fb->modifier);
    if (semiplanar) {
        err = skl_check_nv12_aux_surface(state);
        if (err)
            return err;
    }
    err = skl_check_main_surface(state);
    if (err)
        return err;
    if (DISPLAY_VER(dev) == 10) {
        err = skl_plane_check_dst_coordinates(cstate, state);
        if (err)
            return err;
    }
    err = intel_plane_src_align_check(state);
    if (err)
        return err;
    u32 rotation = state->hw.rotation;
    // Applies to 270 degrees and to 90 degrees with horizontal reflection. A width of 1922 leaves
    // remainder 2 and is refused, 1920 passes.
    if (semiplanar &&
        ((rotation & DRM_MODE_ROTATE_270) || ((rotation & DRM_MODE_REFLECT_X) && (rotation & DRM_MODE_ROTATE_90))) &&
        ((drm_rect_width(&state->uapi.src) >> 16) % 4)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "src width must be multiple of 4 for rotated planar YUV\n");
        return -EINVAL;
    }
    // Programming uses the upper eight bits of the 16-bit alpha, so anything below 0x100 is fully
    // transparent and the plane is dropped; 0x100 is the first visible value.
    if (!(state->hw.alpha >> 8))
        state->uapi.visible = false;

    state->plane_ctl = skl_plane_ctl_compute(state);
    if (DISPLAY_VER(dev) >= 10)
        state->plane_color_ctl = skl_plane_color_ctl_compute(state);
    // HDR planes enlarge the half-resolution chroma themselves. In the other cases the value is
    // zero, which also clears a setting left by an earlier check of the same state.
    state->chroma_upsampler_ctl =
        semiplanar && icl_plane_is_hdr(dev, plane->id) ? PLANE_CUS_ENABLE | PLANE_CUS_PHASES_420 : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Programming.


bool skl_state_uses_dpt(const plane_state* state)
{
    // From version 13 on, tiled framebuffers are scanned out through a display page table; linear
    // ones are not. The choice decides the unit of the surface offset below.
    const drm_kms_framebuffer* fb = state->hw.fb;
    return DISPLAY_VER(to_vyra_device(fb->dev)) >= 13 && fb->modifier != MOD_LINEAR;
}

u32 skl_plane_surface_offset(const plane_state* state, int color_plane)
{
    vyra_device* dev = to_vyra_device(state->hw.fb->dev);
    u32 offset = state->view.color_plane[color_plane].offset;
    if (skl_state_uses_dpt(state)) {
        // A page-table entry takes 8 bytes and maps a 4096-byte page, so an offset in the
        // framebuffer becomes one in the table by dividing by 512. An offset of 2 MiB (0x200000)
        // turns into 0x1000, one page of entries, which is why anything less aligned would no
        // longer be page-aligned after the shift.
        constexpr u32 dpt_alignment = 2u << 20;
        if (offset & (dpt_alignment - 1))
            vyra_dev_warn(dev, VMOD_FILE_LABEL, dpt_offset_warn_line, "%s\n", "WARN_ON(offset & 0x1fffff)");
        return offset >> 9;
    }
    if (offset & 0xfff)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, ggtt_offset_warn_line, "%s\n", "WARN_ON(offset & 0xfff)");
    return offset;
}

u32 skl_plane_stride_units(const plane_state* state, int color_plane)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    // A plane the format lacks has a stride of 0, so callers can pass an auxiliary plane index
    // without checking it first.
    if (color_plane >= fb->format->plane_count)
        return 0;
    u32 stride = state->view.color_plane[color_plane].stride;
    // The register counts in units: 64 bytes for linear surfaces, whole tiles for the rest. A
    // stride of 7680 bytes is 120 when linear and 15 with X tiles 512 bytes wide. For 90 and 270
    // degrees the tile's height in rows takes the place of its width, as the view is turned on its
    // side.
    if (fb->modifier == MOD_LINEAR)
        return stride / 64;
    if (state->hw.rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270))
        return stride / intel_tile_rows(fb, color_plane);
    return stride / intel_tile_width_in_bytes(fb, color_plane);
}

// The mask keeps the sign bits of a negative x out of the y half: x -10 and y 5 give 0x0005FFF6.
// Casting y before the shift avoids shifting a negative signed value.
u32 skl_xy(int x, int y) { return static_cast<u32>(y) << 16 | (static_cast<u32>(x) & 0xffff); }

// The control word with the pipe's gamma and CSC enables of display version 9.
u32 skl_plane_ctl_for_crtc(const vyra_device* dev, const crtc_state* cstate, const plane_state* state)
{
    // These bits belong to the CRTC and may change while the plane state stays the same, so they
    // are added at commit time and not stored in plane_ctl. On version 10 their counterparts go
    // into the colour control word in skl_plane_program.
    u32 ctl = state->plane_ctl;
    if (DISPLAY_VER(dev) < 10) {
        if (cstate->gamma_enable)
            ctl |= PLANE_CTL_PIPE_GAMMA_ENABLE;
        if (cstate->csc_enable)
            ctl |= PLANE_CTL_PIPE_CSC_ENABLE;
    }
    return ctl;
}

void skl_plane_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    vyra_device* dev = plane_device(plane);
    pipe p = plane->pipe;
    u32 id = static_cast<u32>(plane->id);
    const drm_kms_framebuffer* fb = state->hw.fb;
    // A linked pair shares one planar framebuffer: the plane that is not the slave fetches chroma,
    // colour plane 1, and the slave fetches luma, colour plane 0. An unlinked plane uses plane 0.
    int c = state->planar_linked_plane && !state->planar_slave ? 1 : 0;

    u32 surface = skl_plane_surface_offset(state, c);
    u32 stride = skl_plane_stride_units(state, c);
    int aux_plane = fb_main_to_aux_plane(fb, c);
    u32 aux_dist = 0;
    if (aux_plane) {
        // Before version 12 the register also carries the auxiliary stride in its low bits. That
        // works because both offsets are 4 KiB aligned, which leaves the low 12 bits of their
        // difference clear.
        aux_dist = skl_plane_surface_offset(state, aux_plane) - surface;
        if (DISPLAY_VER(dev) < 12)
            aux_dist |= skl_plane_stride_units(state, aux_plane);
    }
    u32 ctl = skl_plane_ctl_for_crtc(dev, cstate, state);
    u32 color_ctl = state->plane_color_ctl;
    if (DISPLAY_VER(dev) == 10) {
        if (cstate->gamma_enable)
            color_ctl |= PLANE_COLOR_PIPE_GAMMA_ENABLE;
        if (cstate->csc_enable)
            color_ctl |= PLANE_COLOR_PIPE_CSC_ENABLE;
    }
    u32 alpha8 = state->hw.alpha >> 8;
    u32 keymax = (state->color_key.max_value & 0xFFFFFF) | field_prep(PLANE_KEYMAX_ALPHA, alpha8);
    // Constant alpha is enabled when it is below 0xFF; at full opacity the blend stage is left
    // out.
    u32 keymsk = (state->color_key.channel_mask & 0x7FFFFFF) | (alpha8 < 0xFF ? PLANE_KEYMSK_ALPHA_ENABLE : 0);
    // With a scaler (scaler_id of zero or more) the plane itself sits at 0,0, and the scaler's
    // window, set in skl_plane_scaler_program, places the picture on the pipe.
    u32 pos = state->scaler_id >= 0 ? 0 : skl_xy(state->uapi.dst.x1, state->uapi.dst.y1);
    int src_w = drm_rect_width(&state->uapi.src) >> 16;
    int src_h = drm_rect_height(&state->uapi.src) >> 16;
    bool hdr = icl_plane_is_hdr(dev, plane->id);
    intel_uncore_unit* u = &dev->uncore;

    // Everything that can be computed beforehand has been, so the lock covers little more than
    // register writes. The _fw accessors take no lock of their own, and the scaler code called
    // below expects this one to be held.
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, PLANE_STRIDE(p, id), stride);
    intel_uncore_write_fw(u, PLANE_POS(p, id), pos);
    // The register holds size minus one: 1920x1080 is written as 0x0437077F. The read-back in
    // skl_read_initial_plane_config adds the one again.
    intel_uncore_write_fw(u, PLANE_SIZE(p, id), skl_xy(src_w - 1, src_h - 1));
    intel_uncore_write_fw(u, PLANE_AUX_DIST(p, id), aux_dist);
    if (DISPLAY_VER(dev) >= 11 && hdr)
        intel_uncore_write_fw(u, PLANE_CUS_CTL(p, id), state->chroma_upsampler_ctl);
    if (DISPLAY_VER(dev) >= 10)
        intel_uncore_write_fw(u, PLANE_COLOR_CTL(p, id), color_ctl);
    if (DISPLAY_VER(dev) >= 11 && hdr && fb->format->yuv) {
        // An encoding beyond BT.2020 uses the first matrix, which keeps the table index in range.
        u32 enc = state->hw.color_encoding <= DRM_COLOR_YCBCR_BT2020 ? state->hw.color_encoding : 0;
        const u16* m = PLANE_INPUT_CSC_MATRICES[enc];
        // Each matrix row fills two registers, the first with two coefficients and the second with
        // the third one in its high half. Row 1 puts m[3] and m[4] into register 2 and m[5] into
        // register 3.
        for (u32 i = 0; i < 3; i++) {
            intel_uncore_write_fw(u, PLANE_INPUT_CSC_COEFF(p, id, 2 * i),
                                  static_cast<u32>(m[3 * i]) << 16 | m[3 * i + 1]);
            intel_uncore_write_fw(u, PLANE_INPUT_CSC_COEFF(p, id, 2 * i + 1), static_cast<u32>(m[3 * i + 2]) << 16);
        }
        intel_uncore_write_fw(u, PLANE_INPUT_CSC_PREOFF(p, id, 0), PLANE_INPUT_CSC_PREOFF_CHROMA);
        intel_uncore_write_fw(u, PLANE_INPUT_CSC_PREOFF(p, id, 1), 0);
        intel_uncore_write_fw(u, PLANE_INPUT_CSC_PREOFF(p, id, 2), PLANE_INPUT_CSC_PREOFF_CHROMA);
        for (u32 i = 0; i < 3; i++)
            intel_uncore_write_fw(u, PLANE_INPUT_CSC_POSTOFF(p, id, i), 0);
    }
    if (fb->modifier == MOD_Y_TILED_GEN12_RC_CCS_CC) {
        // The 64-bit clear colour is split over two registers, low half first.
        intel_uncore_write_fw(u, PLANE_CC_VAL(p, id, 0), static_cast<u32>(state->clear_color));
        intel_uncore_write_fw(u, PLANE_CC_VAL(p, id, 1), static_cast<u32>(state->clear_color >> 32));
    }
    skl_program_plane_wm(plane, cstate);
    intel_uncore_write_fw(u, PLANE_KEYVAL(p, id), state->color_key.min_value);
    intel_uncore_write_fw(u, PLANE_KEYMSK(p, id), keymsk);
    intel_uncore_write_fw(u, PLANE_KEYMAX(p, id), keymax);
    intel_uncore_write_fw(u, PLANE_OFFSET(p, id),
                          skl_xy(state->view.color_plane[c].x, state->view.color_plane[c].y));
    if (DISPLAY_VER(dev) < 11)
        intel_uncore_write_fw(u, PLANE_AUX_OFFSET(p, id),
                              skl_xy(state->view.color_plane[1].x, state->view.color_plane[1].y));
    // A full modeset leaves the fetch window to the next plain update.
    if (!intel_crtc_needs_modeset(cstate))
        intel_psr2_plane_sel_fetch_program(plane, cstate, state, c);
    if (state->scaler_id >= 0)
        skl_plane_scaler_program(plane, cstate, state);
    // Control and surface are written last and in this order. The plane's registers are
    // double-buffered and the surface write arms them, so a write placed after it could miss this
    // frame and take effect with a later update.
    intel_uncore_write_fw(u, PLANE_CTL(p, id), ctl);
    intel_uncore_write_fw(u, PLANE_SURF(p, id), intel_plane_ggtt_offset(state) + surface);
}

// Mirrors skl_plane_program for a plane that goes dark: watermarks and selective fetch are
// updated, the latter with a null plane state, then the control word is cleared. The surface write
// stays last because it arms the change.
void skl_plane_switch_off(intel_plane* plane, const crtc_state* cstate)
{
    vyra_device* dev = plane_device(plane);
    pipe p = plane->pipe;
    u32 id = static_cast<u32>(plane->id);
    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    if (DISPLAY_VER(dev) >= 11 && icl_plane_is_hdr(dev, plane->id))
        intel_uncore_write_fw(u, PLANE_CUS_CTL(p, id), 0);
    skl_program_plane_wm(plane, cstate);
    intel_psr2_plane_sel_fetch_program(plane, cstate, nullptr, 0);
    intel_uncore_write_fw(u, PLANE_CTL(p, id), 0);
    intel_uncore_write_fw(u, PLANE_SURF(p, id), 0);
}

// Rewrites just the control word and the surface address. Position, size, stride and
// format-dependent registers keep their last values, so the new framebuffer must agree with the
// current one in those respects. It uses colour plane 0 and so does not serve chroma. Without
// async the same two writes go out with the async bit cleared.
void skl_plane_program_async(intel_plane* plane, const crtc_state* cstate, const plane_state* state, bool async)
{
    vyra_device* dev = plane_device(plane);
    pipe p = plane->pipe;
    u32 id = static_cast<u32>(plane->id);
    u32 ctl = skl_plane_ctl_for_crtc(dev, cstate, state);
    if (async)
        ctl |= PLANE_CTL_ASYNC_FLIP;
    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, PLANE_CTL(p, id), ctl);
    intel_uncore_write_fw(u, PLANE_SURF(p, id), intel_plane_ggtt_offset(state) + skl_plane_surface_offset(state, 0));
}

void skl_plane_flip_done_irq_on(intel_plane* plane)
{
    irq_lock_guard section;
    // Each plane has its own flip-done bit, starting at bit 3: plane id 2 uses bit 5. The call
    // takes the bits to change and then their new state, so passing the bit twice enables it,
    // while the counterpart below passes 0 to disable it.
    u32 bit = 1u << (plane->id + 3);
    bdw_pipe_irq_mask_update(plane_device(plane), plane->pipe, bit, bit);
}

void skl_plane_flip_done_irq_off(intel_plane* plane)
{
    irq_lock_guard section;
    bdw_pipe_irq_mask_update(plane_device(plane), plane->pipe, 1u << (plane->id + 3), 0);
}

bool skl_plane_read_hw_state(intel_plane* plane, pipe* out_pipe)
{
    vyra_device* dev = plane_device(plane);
    power_domain domain = power_domain_after(power_domain::PIPE_A, plane->pipe);
    // Registers of an unpowered pipe cannot be read meaningfully, so the domain is taken only if
    // it is already on. If it is off the plane counts as disabled and out_pipe stays untouched;
    // otherwise the reference is dropped again before returning.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return false;
    bool on = intel_de_read(dev, PLANE_CTL(plane->pipe, static_cast<u32>(plane->id))) & PLANE_CTL_ENABLE;
    *out_pipe = plane->pipe;
    intel_display_power_release(dev, domain, wakeref);
    return on;
}

}  // namespace

}  // namespace vmod

namespace vmod {

namespace {

// ---------------------------------------------------------------------------
// Formats and modifiers.

constexpr u32 icl_hdr_plane_formats[] = {
    skl_fcc("C8  "), skl_fcc("RG16"), skl_fcc("XR24"), skl_fcc("XB24"), skl_fcc("AR24"), skl_fcc("AB24"),
    skl_fcc("XR30"), skl_fcc("XB30"), skl_fcc("AR30"), skl_fcc("AB30"), skl_fcc("XR4H"), skl_fcc("XB4H"),
    skl_fcc("AR4H"), skl_fcc("AB4H"), skl_fcc("YUYV"), skl_fcc("YVYU"), skl_fcc("UYVY"), skl_fcc("VYUY"),
    skl_fcc("NV12"), skl_fcc("P010"), skl_fcc("P012"), skl_fcc("P016"), skl_fcc("Y210"), skl_fcc("Y212"),
    skl_fcc("Y216"), skl_fcc("XYUV"), skl_fcc("XV30"), skl_fcc("XV36"), skl_fcc("XV48"),
};
// No NV12 or P01x here: these planes supply the luma part for another plane and do not take a
// two-plane framebuffer themselves. Half-float, XV36 and XV48 are left to the HDR list.
constexpr u32 icl_sdr_y_plane_formats[] = {
    skl_fcc("C8  "), skl_fcc("RG16"), skl_fcc("XR24"), skl_fcc("XB24"), skl_fcc("AR24"), skl_fcc("AB24"),
    skl_fcc("XR30"), skl_fcc("XB30"), skl_fcc("AR30"), skl_fcc("AB30"), skl_fcc("YUYV"), skl_fcc("YVYU"),
    skl_fcc("UYVY"), skl_fcc("VYUY"), skl_fcc("Y210"), skl_fcc("Y212"), skl_fcc("Y216"), skl_fcc("XYUV"),
    skl_fcc("XV30"),
};
// The Y-plane list plus NV12 and the P01x formats.
constexpr u32 icl_sdr_uv_plane_formats[] = {
    skl_fcc("C8  "), skl_fcc("RG16"), skl_fcc("XR24"), skl_fcc("XB24"), skl_fcc("AR24"), skl_fcc("AB24"),
    skl_fcc("XR30"), skl_fcc("XB30"), skl_fcc("AR30"), skl_fcc("AB30"), skl_fcc("YUYV"), skl_fcc("YVYU"),
    skl_fcc("UYVY"), skl_fcc("VYUY"), skl_fcc("NV12"), skl_fcc("P010"), skl_fcc("P012"), skl_fcc("P016"),
    skl_fcc("Y210"), skl_fcc("Y212"), skl_fcc("Y216"), skl_fcc("XYUV"), skl_fcc("XV30"),
};
// Version 10 adds P010, P012 and P016 to what version 9 planes with planar support accept.
constexpr u32 glk_planar_formats[] = {
    skl_fcc("C8  "), skl_fcc("RG16"), skl_fcc("XR24"), skl_fcc("XB24"), skl_fcc("AR24"),
    skl_fcc("AB24"), skl_fcc("XR30"), skl_fcc("XB30"), skl_fcc("XR4H"), skl_fcc("XB4H"),
    skl_fcc("YUYV"), skl_fcc("YVYU"), skl_fcc("UYVY"), skl_fcc("VYUY"), skl_fcc("NV12"),
    skl_fcc("XYUV"), skl_fcc("P010"), skl_fcc("P012"), skl_fcc("P016"),
};
constexpr u32 skl_planar_formats[] = {
    skl_fcc("C8  "), skl_fcc("RG16"), skl_fcc("XR24"), skl_fcc("XB24"), skl_fcc("AR24"), skl_fcc("AB24"),
    skl_fcc("XR30"), skl_fcc("XB30"), skl_fcc("XR4H"), skl_fcc("XB4H"), skl_fcc("YUYV"), skl_fcc("YVYU"),
    skl_fcc("UYVY"), skl_fcc("VYUY"), skl_fcc("NV12"), skl_fcc("XYUV"),
};
// The version 9 planar list without NV12, for planes that skl_plane_has_planar turns down; version
// 10 uses it for such planes too.
constexpr u32 skl_plane_formats[] = {
    skl_fcc("C8  "), skl_fcc("RG16"), skl_fcc("XR24"), skl_fcc("XB24"), skl_fcc("AR24"),
    skl_fcc("AB24"), skl_fcc("XR30"), skl_fcc("XB30"), skl_fcc("XR4H"), skl_fcc("XB4H"),
    skl_fcc("YUYV"), skl_fcc("YVYU"), skl_fcc("UYVY"), skl_fcc("VYUY"), skl_fcc("XYUV"),
};

// The modifier lists carry no count: DRM reads up to DRM_FORMAT_MOD_INVALID, so that entry has to
// stay last. An entry must also be accepted by the matching supports_format_modifier function, or
// no format can be used with it.
constexpr u64 skl_ccs_modifiers[] = {MOD_YF_TILED_CCS, MOD_Y_TILED_CCS, MOD_YF_TILED,        MOD_Y_TILED,
                                     MOD_X_TILED,      MOD_LINEAR,      DRM_FORMAT_MOD_INVALID};
constexpr u64 skl_plain_modifiers[] = {MOD_YF_TILED, MOD_Y_TILED, MOD_X_TILED, MOD_LINEAR, DRM_FORMAT_MOD_INVALID};
constexpr u64 gen12_mc_modifiers[] = {MOD_Y_TILED_GEN12_MC_CCS,    MOD_Y_TILED_GEN12_RC_CCS,
                                      MOD_Y_TILED_GEN12_RC_CCS_CC, MOD_Y_TILED,
                                      MOD_X_TILED,                 MOD_LINEAR,
                                      DRM_FORMAT_MOD_INVALID};
// The media list without MOD_Y_TILED_GEN12_MC_CCS, for planes that cannot decompress media
// surfaces.
constexpr u64 gen12_rc_modifiers[] = {MOD_Y_TILED_GEN12_RC_CCS, MOD_Y_TILED_GEN12_RC_CCS_CC, MOD_Y_TILED,
                                      MOD_X_TILED,              MOD_LINEAR,                  DRM_FORMAT_MOD_INVALID};
// No compressed modifiers at all, in line with gen12_plane_supports_format_modifier, which refuses
// render compression on these early steppings.
constexpr u64 adlp_a_modifiers[] = {MOD_Y_TILED, MOD_X_TILED, MOD_LINEAR, DRM_FORMAT_MOD_INVALID};

bool adlp_before_b0(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_ALDERLAKE_P) && RUNTIME_INFO(dev)->step.display_step < STEP_B0;
}

// Asked for versions below 11 alone; later ones choose their list by the plane's HDR or Y role.
// Where planar formats are possible, they are limited to the planes up to PLANE_SPRITE0.
bool skl_plane_has_planar(const vyra_device* dev, pipe p, plane_id id)
{
    if (IS_PLATFORM(dev, INTEL_SKYLAKE) || IS_PLATFORM(dev, INTEL_BROXTON))
        return false;
    if (DISPLAY_VER(dev) == 9 && p == PIPE_C)
        return false;
    return id <= PLANE_SPRITE0;
}

// Decides both which modifier list a plane registers with before version 12 and whether
// skl_plane_supports_format_modifier lets the CCS modifiers through. Geminilake allows all but the
// cursor on pipes other than C, while the remaining older platforms stop at PLANE_SPRITE0.
bool skl_plane_ccs_capable(const vyra_device* dev, pipe p, plane_id id)
{
    if (id == PLANE_CURSOR)
        return false;
    if (DISPLAY_VER(dev) >= 11)
        return true;
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return p != PIPE_C;
    return p != PIPE_C && id <= PLANE_SPRITE0;
}

// Rocket Lake and DG1 lack media decompression altogether; early Tiger Lake and Alder Lake P
// steppings are excluded as well. Used both to build the modifier list and to test single formats,
// so the two cannot disagree.
bool gen12_plane_has_media_ccs(const vyra_device* dev, plane_id id)
{
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_DG1))
        return false;
    u8 step = RUNTIME_INFO(dev)->step.display_step;
    if (IS_PLATFORM(dev, INTEL_TIGERLAKE)) {
        if (step == STEP_NONE)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, step_warn_line_tgl, "%s\n",
                          "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)");
        if (step < STEP_D0)
            return false;
    }
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P)) {
        if (step == STEP_NONE)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, step_warn_line_adlp, "%s\n",
                          "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)");
        if (step < STEP_B0)
            return false;
    }
    return id < PLANE_SPRITE4;
}

// Narrows down in steps. First the modifier must be known and, if compressed, the plane must be
// capable; then 32-bit 8888 RGB passes with any of them. Compression allows nothing beyond that,
// Yf tiling allows the second list as well, and linear, X and Y tiling also take the last one.
// AR24 passes with MOD_Y_TILED_CCS on a capable plane, for example, while NV12 does not.
bool skl_plane_supports_format_modifier(drm_kms_plane* base, u32 f, u64 modifier)
{
    intel_plane* plane = to_intel_plane(base);
    switch (modifier) {
    case MOD_LINEAR:
    case MOD_X_TILED:
    case MOD_Y_TILED:
    case MOD_YF_TILED:
        break;
    case MOD_Y_TILED_CCS:
    case MOD_YF_TILED_CCS:
        if (!plane->ccs_capable)
            return false;
        break;
    default:
        return false;
    }
    bool ccs = modifier == MOD_Y_TILED_CCS || modifier == MOD_YF_TILED_CCS;
    bool rgb32 = skl_fourcc_in(f, {"XR24", "XB24", "AR24", "AB24"});
    if (rgb32)
        return true;
    if (ccs)
        return false;
    bool yf_ok = skl_fourcc_in(f, {"RG16", "XR30", "XB30", "AR30", "AB30", "YUYV", "YVYU", "UYVY", "VYUY", "NV12",
                                   "XYUV", "P010", "P012", "P016", "XV30"});
    if (yf_ok)
        return true;
    if (modifier == MOD_YF_TILED)
        return false;
    return skl_fourcc_in(f, {"C8  ", "XB4H", "AB4H", "XR4H", "AR4H", "Y210", "Y212", "Y216", "XV36", "XV48"});
}

// The same narrowing for version 12 on: 8888 RGB goes with each accepted modifier, render
// compression allows nothing else, media compression adds the YUV formats listed, and uncompressed
// surfaces take the rest. Yf tiling ends in the default case and is refused.
bool gen12_plane_supports_format_modifier(drm_kms_plane* base, u32 f, u64 modifier)
{
    intel_plane* plane = to_intel_plane(base);
    vyra_device* dev = plane_device(plane);
    switch (modifier) {
    case MOD_Y_TILED_GEN12_MC_CCS:
        if (!gen12_plane_has_media_ccs(dev, plane->id))
            return false;
        break;
    case MOD_Y_TILED_GEN12_RC_CCS:
    case MOD_Y_TILED_GEN12_RC_CCS_CC:
        if (adlp_before_b0(dev))
            return false;
        break;
    case MOD_LINEAR:
    case MOD_X_TILED:
    case MOD_Y_TILED:
        break;
    default:
        return false;
    }
    if (skl_fourcc_in(f, {"XR24", "XB24", "AR24", "AB24"}))
        return true;
    if (modifier == MOD_Y_TILED_GEN12_RC_CCS || modifier == MOD_Y_TILED_GEN12_RC_CCS_CC)
        return false;
    if (skl_fourcc_in(f, {"YUYV", "YVYU", "UYVY", "VYUY", "NV12", "XYUV", "P010", "P012", "P016"}))
        return true;
    if (modifier == MOD_Y_TILED_GEN12_MC_CCS)
        return false;
    return skl_fourcc_in(f, {"RG16", "XR30", "XB30", "AR30", "AB30", "XV30", "C8  ", "XR4H", "XB4H", "AR4H", "AB4H",
                             "Y210", "Y212", "Y216", "XV36", "XV48"});
}

// The two tables differ in the format and modifier test alone; skl_universal_plane_new picks one
// by display version.
constexpr drm_kms_plane_funcs skl_plane_funcs = intel_plane_funcs_with(skl_plane_supports_format_modifier);
constexpr drm_kms_plane_funcs gen12_plane_funcs = intel_plane_funcs_with(gen12_plane_supports_format_modifier);

// Rotation, colour encoding and range, alpha and blending, the fixed zpos
// of the plane id, damage clips and scaling filter.
int skl_plane_add_properties(vyra_device* dev, intel_plane* plane)
{
    const u32 ver = DISPLAY_VER(dev);
    constexpr u32 rotate_all = DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_180 | DRM_MODE_ROTATE_270;
    // Version 11 gains horizontal reflection and version 13 loses 90 and 270 degrees. What is
    // offered here has to match what skl_plane_ctl_compute can encode.
    u32 rotations = ver >= 13   ? DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180 | DRM_MODE_REFLECT_X
                    : ver >= 11 ? rotate_all | DRM_MODE_REFLECT_X
                                : rotate_all;
    drm_kms_plane* base = &plane->base;
    int err = drm_plane_add_rotation_prop(base, DRM_MODE_ROTATE_0, rotations);
    if (err)
        return err;
    u32 encodings = 1u << DRM_COLOR_YCBCR_BT601 | 1u << DRM_COLOR_YCBCR_BT709;
    if (ver >= 10)
        encodings |= 1u << DRM_COLOR_YCBCR_BT2020;
    err = drm_plane_add_color_props(base, encodings, 1u << DRM_COLOR_YCBCR_LIMITED_RANGE | 1u << DRM_COLOR_YCBCR_FULL_RANGE,
                                    DRM_COLOR_YCBCR_BT709, DRM_COLOR_YCBCR_LIMITED_RANGE);
    // From here to the zpos property a failure skips the remaining steps, and the first error is
    // what the caller gets.
    if (!err)
        err = drm_plane_add_alpha_prop(base);
    if (!err)
        err = drm_plane_add_blend_mode_prop(base, 1u << DRM_MODE_BLEND_PIXEL_NONE | 1u << DRM_MODE_BLEND_PREMULTI |
                                                      1u << DRM_MODE_BLEND_COVERAGE);
    if (!err)
        err = drm_plane_add_fixed_zpos_prop(base, static_cast<u32>(plane->id));
    if (err)
        return err;
    if (ver >= 12)
        drm_plane_enable_fb_damage_clips(base);
    if (ver >= 11)
        err = drm_plane_add_scaling_filter_prop(base, 1u << DRM_SCALING_FILTER_DEFAULT |
                                                          1u << DRM_SCALING_FILTER_NEAREST_NEIGHBOR);
    return err;
}

}  // namespace

// Reverse of skl_format_fields for a control word read from hardware. The format bits say nothing
// about alpha, so it comes as an argument. The byte order of packed 4:2:2 is not passed in, and
// the result there is YUYV. Unlisted values are read as 8888 RGB, so the function gives a fourcc
// for any input.
u32 skl_plane_format_to_fourcc(u32 format, bool rgb_order, bool alpha)
{
    switch (format) {
    case PLANE_CTL_FORMAT_NV12:
        return skl_fcc("NV12");
    case PLANE_CTL_FORMAT_P010:
        return skl_fcc("P010");
    case PLANE_CTL_FORMAT_P012:
        return skl_fcc("P012");
    case PLANE_CTL_FORMAT_P016:
        return skl_fcc("P016");
    case PLANE_CTL_FORMAT_Y210:
        return skl_fcc("Y210");
    case PLANE_CTL_FORMAT_Y212:
        return skl_fcc("Y212");
    case PLANE_CTL_FORMAT_Y216:
        return skl_fcc("Y216");
    case PLANE_CTL_FORMAT_Y410:
        return skl_fcc("XV30");
    case PLANE_CTL_FORMAT_Y412:
        return skl_fcc("XV36");
    case PLANE_CTL_FORMAT_Y416:
        return skl_fcc("XV48");
    case PLANE_CTL_FORMAT_YUV422:
        return skl_fcc("YUYV");
    case PLANE_CTL_FORMAT_AYUV:
        return skl_fcc("XYUV");
    case PLANE_CTL_FORMAT_INDEXED:
        return skl_fcc("C8  ");
    case PLANE_CTL_FORMAT_RGB_565:
        return skl_fcc("RG16");
    case PLANE_CTL_FORMAT_XRGB_2101010:
        if (rgb_order)
            return alpha ? skl_fcc("AB30") : skl_fcc("XB30");
        return alpha ? skl_fcc("AR30") : skl_fcc("XR30");
    case PLANE_CTL_FORMAT_XRGB_16161616F:
        if (rgb_order)
            return alpha ? skl_fcc("AB4H") : skl_fcc("XB4H");
        return alpha ? skl_fcc("AR4H") : skl_fcc("XR4H");
    default:
        if (rgb_order)
            return alpha ? skl_fcc("AB24") : skl_fcc("XB24");
        return alpha ? skl_fcc("AR24") : skl_fcc("XR24");
    }
}

// Allocates a plane, fills in its hooks by display version, picks its formats and modifiers, and
// registers it with DRM. Failure comes back as an error pointer, so callers must test with IS_ERR
// and not for null.
intel_plane* skl_universal_plane_new(vyra_device* dev, pipe pipe, plane_id id)
{
    intel_plane* plane = intel_plane_new();
    if (IS_ERR(plane))
        return plane;
    plane->pipe = pipe;
    plane->id = id;
    plane->legacy_plane = static_cast<legacy_plane_id>(pipe);
    // Eight bits per pipe, one for each plane id: pipe 1 with plane id 2 gets bit 10. The FBC mask
    // below collects the same bits.
    plane->frontbuffer_mask = 1u << (pipe * 8 + id);
    plane->fbc_capable = INTEL_INFO(dev)->display.has_fbc && pipe == PIPE_A && id == PLANE_PRIMARY;
    if (plane->fbc_capable)
        dev->fbc.possible_frontbuffer_bits |= plane->frontbuffer_mask;

    int ver = static_cast<int>(DISPLAY_VER(dev));
    if (ver >= 11) {
        plane->hook_min_width = icl_plane_min_src_width;
        plane->hook_max_width = icl_plane_max_src_width;
        plane->hook_max_height = icl_plane_max_src_height;
        plane->hook_min_cdclk = icl_plane_cdclk_need;
    } else if (ver == 10) {
        plane->hook_max_width = glk_plane_max_src_width;
        plane->hook_max_height = skl_plane_max_src_height;
        plane->hook_min_cdclk = glk_plane_cdclk_need;
    } else {
        plane->hook_max_width = skl_plane_max_src_width;
        plane->hook_max_height = skl_plane_max_src_height;
        plane->hook_min_cdclk = skl_plane_cdclk_need;
    }
    plane->hook_max_stride = skl_plane_stride_limit;
    plane->hook_update = skl_plane_program;
    plane->hook_disable = skl_plane_switch_off;
    plane->hook_read_hw_state = skl_plane_read_hw_state;
    plane->hook_check = skl_plane_check_hook;
    // Asynchronous flips and their interrupt are offered for the primary plane alone; on other
    // planes these hooks are not set here.
    if (id == PLANE_PRIMARY) {
        plane->hook_async_flip = skl_plane_program_async;
        plane->hook_flip_done_on = skl_plane_flip_done_irq_on;
        plane->hook_flip_done_off = skl_plane_flip_done_irq_off;
        plane->async_flip_disable_wa = ver == 9 || ver == 10;
    }

    const u32* formats;
    u32 count;
    if (ver >= 11) {
        // HDR planes are tested first, then the luma helpers; what remains gets the list that
        // includes two-plane formats.
        if (icl_plane_is_hdr(dev, id)) {
            formats = icl_hdr_plane_formats;
            count = sizeof(icl_hdr_plane_formats) / sizeof(u32);
        } else if (icl_plane_is_planar_y(dev, id)) {
            formats = icl_sdr_y_plane_formats;
            count = sizeof(icl_sdr_y_plane_formats) / sizeof(u32);
        } else {
            formats = icl_sdr_uv_plane_formats;
            count = sizeof(icl_sdr_uv_plane_formats) / sizeof(u32);
        }
    } else if (skl_plane_has_planar(dev, pipe, id)) {
        formats = ver == 10 ? glk_planar_formats : skl_planar_formats;
        count = ver == 10 ? sizeof(glk_planar_formats) / sizeof(u32) : sizeof(skl_planar_formats) / sizeof(u32);
    } else {
        formats = skl_plane_formats;
        count = sizeof(skl_plane_formats) / sizeof(u32);
    }
    plane->ccs_capable = skl_plane_ccs_capable(dev, pipe, id);
    const u64* modifiers;
    if (ver >= 12) {
        if (adlp_before_b0(dev))
            modifiers = adlp_a_modifiers;
        else
            modifiers = gen12_plane_has_media_ccs(dev, id) ? gen12_mc_modifiers : gen12_rc_modifiers;
    } else {
        modifiers = plane->ccs_capable ? skl_ccs_modifiers : skl_plain_modifiers;
    }

    const drm_kms_plane_funcs* funcs = ver >= 12 ? &gen12_plane_funcs : &skl_plane_funcs;
    drm_plane_type type = id == PLANE_PRIMARY ? DRM_PLANE_TYPE_PRIMARY : DRM_PLANE_TYPE_OVERLAY;
    int err = drm_plane_setup_universal(&dev->drm, &plane->base, 1u << pipe, funcs, formats, count, modifiers, type,
                                       "plane %d%c", id + 1, static_cast<char>('A' + pipe));
    // Registration failed, so DRM does not know the plane and it has to be released here.
    if (err) {
        intel_plane_release(plane);
        return ERR_PTR<intel_plane>(err);
    }
    // Registered: the mode configuration's teardown frees the plane.
    err = skl_plane_add_properties(dev, plane);
    if (err)
        return ERR_PTR<intel_plane>(err);
    // Attached after the properties have succeeded, so a plane that is returned as an error does
    // not get its helper operations.
    intel_plane_attach_helper_ops(plane);
    return plane;
}

// Rebuilds a framebuffer description from the registers the firmware left behind. config->fb is
// set at the very end, so it stays as the caller left it on each early return; other config fields
// may have been filled in by then and mean nothing without it.
void skl_read_initial_plane_config(intel_crtc* crtc, initial_plane_config* config)
{
    vyra_device* dev = crtc_device(crtc);
    intel_plane* plane = to_intel_plane(crtc->base.primary);
    pipe p = INVALID_PIPE;
    if (!plane->hook_read_hw_state(plane, &p))
        return;
    if (p != crtc->pipe)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, readout_pipe_warn_line, "%s\n", "drm_WARN_ON(pipe != crtc->pipe)");
    const crtc_state* cstate = to_crtc_state(crtc->base.state);
    if (cstate->bigjoiner) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unsupported bigjoiner configuration for initial FB\n");
        return;
    }
    // The driver framebuffer record: the takeover builds on it in place.
    auto* fb = static_cast<drm_kms_framebuffer*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    if (!fb) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "failed to alloc fb\n");
        return;
    }
    fb->dev = &dev->drm;
    u32 id = static_cast<u32>(plane->id);
    pipe pp = plane->pipe;
    int ver = static_cast<int>(DISPLAY_VER(dev));

    u32 ctl = intel_de_read(dev, PLANE_CTL(pp, id));
    u32 format = ver >= 11 ? ctl & PLANE_CTL_FORMAT_ICL.mask : ctl & PLANE_CTL_FORMAT_SKL.mask;
    // The alpha mode moved to the colour control register in version 10, matching where the check
    // puts it. Any non-zero mode selects the fourcc with alpha.
    u32 alpha = ver >= 10 ? field_get(PLANE_COLOR_ALPHA, intel_de_read(dev, PLANE_COLOR_CTL(pp, id)))
                          : field_get(PLANE_CTL_ALPHA, ctl);
    u32 fourcc = skl_plane_format_to_fourcc(format, ctl & PLANE_CTL_ORDER_RGBX, alpha != 0);
    fb->format = drm_fourcc_lookup(fourcc);

    u32 tiling = ctl & PLANE_CTL_TILED.mask;
    switch (tiling) {
    case PLANE_CTL_TILED_LINEAR:
        fb->modifier = MOD_LINEAR;
        break;
    case PLANE_CTL_TILED_X:
        config->tiling = 1;
        fb->modifier = MOD_X_TILED;
        break;
    case PLANE_CTL_TILED_Y:
        config->tiling = 2;
        // The same hardware bit means a different compression layout by version, so version 12 and
        // later map it to the GEN12 modifier. Media decompression is looked at when the render bit
        // is clear.
        if (ctl & PLANE_CTL_RENDER_DECOMPRESSION_ENABLE)
            fb->modifier = ver >= 12 ? MOD_Y_TILED_GEN12_RC_CCS : MOD_Y_TILED_CCS;
        else if (ctl & PLANE_CTL_MEDIA_DECOMPRESSION_ENABLE)
            fb->modifier = MOD_Y_TILED_GEN12_MC_CCS;
        else
            fb->modifier = MOD_Y_TILED;
        break;
    case PLANE_CTL_TILED_YF:
        fb->modifier = ctl & PLANE_CTL_RENDER_DECOMPRESSION_ENABLE ? MOD_YF_TILED_CCS : MOD_YF_TILED;
        break;
    default:
        zuv_warn(VMOD_FILE_LABEL, readout_tiling_warn_line, taint_warn, "Missing case (%s == %ld)\n", "tiling",
                 static_cast<long>(tiling));
        kfree(fb);
        return;
    }

    static constexpr u32 rotations[4] = {DRM_MODE_ROTATE_0, DRM_MODE_ROTATE_270, DRM_MODE_ROTATE_180,
                                         DRM_MODE_ROTATE_90};
    // The field holds clockwise quarter turns, so value 1 reads back as 270 degrees and 3 as 90,
    // undoing skl_plane_rotation_field.
    config->rotation = rotations[field_get(PLANE_CTL_ROTATE, ctl)];
    if (ver >= 11 && (ctl & PLANE_CTL_FLIP_HORIZONTAL))
        config->rotation |= DRM_MODE_REFLECT_X;
    // A plane turned by a quarter is not taken over; the record has not been handed out yet and is
    // freed here.
    if (config->rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) {
        kfree(fb);
        return;
    }

    // The surface address is page-aligned, so the low 12 bits are no part of it and are masked
    // off.
    config->base = intel_de_read(dev, PLANE_SURF(pp, id)) & ~0xfffu;
    u32 size = intel_de_read(dev, PLANE_SIZE(pp, id));
    fb->height = field_get(PLANE_HIGH_HALF, size) + 1;
    fb->width = field_get(PLANE_LOW_HALF, size) + 1;
    u32 stride_reg = intel_de_read(dev, PLANE_STRIDE(pp, id));
    u32 units = ver >= 13 ? field_get(PLANE_STRIDE_MASK_XELPD, stride_reg) : field_get(PLANE_STRIDE_MASK_SKL, stride_reg);
    // Defaults for a linear surface: stride in 64-byte units and single rows. They also hold when
    // the format lookup failed, as the tile helpers need a format.
    u32 unit_bytes = 64;
    u32 tile_h = 1;
    if (fb->modifier != MOD_LINEAR && fb->format) {
        unit_bytes = intel_tile_width_in_bytes(fb, 0);
        tile_h = intel_tile_rows(fb, 0);
    }
    fb->pitches[0] = units * unit_bytes;
    // The last row of tiles occupies memory in full, so the height is rounded up to whole tiles. A
    // Y-tiled 1080-line picture with 32-row tiles counts as 1088 lines; at a pitch of 7680 bytes
    // that makes 8355840 bytes.
    u32 aligned_h = (fb->height + tile_h - 1) / tile_h * tile_h;
    config->size = fb->pitches[0] * aligned_h;

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s/%s with fb: size=%dx%d@%d, offset=%x, pitch %d, size 0x%x\n",
                     crtc->base.name, plane->base.name, fb->width, fb->height,
                     fb->format ? fb->format->block_bytes[0] * 8 : 0, config->base, fb->pitches[0], config->size);
    // Ownership of the record passes to the config here; the error paths above free it themselves
    // or have not allocated it.
    config->fb = fb;
}

// The planes of display version 11 and later: HDR planes, and the planes
// that fetch the Y part of a planar format for an HDR plane.
bool icl_plane_is_hdr(const vyra_device* dev, plane_id id) { return DISPLAY_VER(dev) >= 11 && id <= PLANE_SPRITE1; }

bool icl_plane_is_planar_y(const vyra_device* dev, plane_id id)
{
    if (DISPLAY_VER(dev) < 11)
        return false;
    // The pair of luma planes depends on the platform: sprites 2 and 3 here, sprites 4 and 5 on
    // the other version 11 and 12 devices. The result also picks the format list, so a plane named
    // here is registered without NV12 and P01x.
    if (DISPLAY_VER(dev) >= 13 || IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return id == PLANE_SPRITE2 || id == PLANE_SPRITE3;
    return id == PLANE_SPRITE4 || id == PLANE_SPRITE5;
}

}  // namespace vmod
