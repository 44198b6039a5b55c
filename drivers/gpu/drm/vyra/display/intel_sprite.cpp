// Sprite planes before display version 9: the DVS family (G4X, IRONLAKE,
// SANDYBRIDGE), the SPR family (IVYBRIDGE, HASWELL, BROADWELL) and the SP
// family (VALLEYVIEW, CHERRYVIEW): creation, checks and control words, CD
// clock needs, programming, read-back, and the set-colour-key request.
#include "drivers/gpu/drm/vyra/display/intel_sprite.h"

#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_sprite_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_blend.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

constexpr int sprite_unscaled = 1 << 16;  // 16.16 scale factor 1:1
// Handed to vyra_dev_warn with the number below as the reported location when
// primary_plane_of_pipe finds a pipe outside the device's mask.
constexpr const char* display_types_label = "drivers/gpu/drm/vyra/display/intel_display_types";
constexpr int sprite_pipe_mask_warn_line = 1779;

// Taking an array of exactly five characters, four plus the terminator, makes a code of the wrong
// length a compile error. That is why the two-letter C8 is padded with two spaces.
constexpr u32 spr_fcc(const char (&s)[5]) { return drm_fourcc_code(s[0], s[1], s[2], s[3]); }

// Picks the register block, the format-bit table and several control bits. Finer differences
// inside a family are tested by platform where they matter.
enum class sprite_family { dvs, spr, sp };

vyra_device* sprite_device(const intel_plane* plane) { return to_vyra_device(plane->base.dev); }

sprite_family family_of(const vyra_device* dev)
{
    // This test has to come first: VALLEYVIEW and CHERRYVIEW report display versions 7 and 8, so
    // the version test below would otherwise put them in the spr family.
    if (IS_VLV_OR_CHV(dev))
        return sprite_family::sp;
    if (DISPLAY_VER(dev) >= 7)
        return sprite_family::spr;
    return sprite_family::dvs;
}

// These two differ from IVYBRIDGE within the spr family: they have no sprite scaler, take no
// linear offset write and use their own stride and clock hooks.
bool is_hsw_bdw(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL);
}

// The register at offset of the plane's block.
sprite_reg sprite_register(const intel_plane* plane, u32 offset)
{
    // The sp block is addressed by pipe and zero-based sprite index, so a pipe can have several
    // sprites. The spr and dvs blocks are addressed by pipe alone, so two sprites on one pipe
    // would write the same registers.
    switch (family_of(sprite_device(plane))) {
    case sprite_family::sp:
        return SP_REG(plane->pipe, plane->id - PLANE_SPRITE0, offset);
    case sprite_family::spr:
        return SPR_REG(plane->pipe, offset);
    case sprite_family::dvs:
        break;
    }
    return DVS_REG(plane->pipe, offset);
}

// ---------------------------------------------------------------------------
// Formats.

constexpr u32 sp_formats[] = {spr_fcc("C8  "), spr_fcc("RG16"), spr_fcc("XR24"), spr_fcc("XB24"),
                              spr_fcc("AR24"), spr_fcc("AB24"), spr_fcc("XB30"), spr_fcc("AB30"),
                              spr_fcc("YUYV"), spr_fcc("YVYU"), spr_fcc("UYVY"), spr_fcc("VYUY")};
// Holds everything in sp_formats plus XR30 and AR30. A format added there belongs here too,
// because vlv_sprite_format_supported tests against this list for both cases.
constexpr u32 chv_pipe_b_sprite_formats[] = {
    spr_fcc("C8  "), spr_fcc("RG16"), spr_fcc("XR24"), spr_fcc("XB24"), spr_fcc("AR24"), spr_fcc("AB24"), spr_fcc("XR30"),
    spr_fcc("XB30"), spr_fcc("AR30"), spr_fcc("AB30"), spr_fcc("YUYV"), spr_fcc("YVYU"), spr_fcc("UYVY"), spr_fcc("VYUY")};
// Serves SANDYBRIDGE and the whole spr family; the remaining dvs platforms get the shorter list
// below.
constexpr u32 snb_sprite_formats[] = {spr_fcc("XR24"), spr_fcc("XB24"), spr_fcc("XR30"), spr_fcc("XB30"),
                                      spr_fcc("XR4H"), spr_fcc("XB4H"), spr_fcc("YUYV"), spr_fcc("YVYU"),
                                      spr_fcc("UYVY"), spr_fcc("VYUY")};
constexpr u32 g4x_sprite_formats[] = {spr_fcc("XR24"), spr_fcc("YUYV"), spr_fcc("YVYU"), spr_fcc("UYVY"),
                                      spr_fcc("VYUY")};
// DRM_FORMAT_MOD_INVALID is the end marker by which the DRM core finds the length of the list, so
// it has to stay last.
constexpr u64 sprite_modifiers[] = {MOD_X_TILED, MOD_LINEAR, DRM_FORMAT_MOD_INVALID};

// The length is deduced from the array, so the lists can grow without a separate count to
// maintain.
template <usize N>
bool sprite_format_listed(u32 format, const u32 (&list)[N])
{
    for (u32 f : list)
        if (f == format)
            return true;
    return false;
}

bool sprite_modifier_ok(u64 modifier) { return modifier == MOD_LINEAR || modifier == MOD_X_TILED; }

bool g4x_sprite_format_supported(drm_kms_plane*, u32 format, u64 modifier)
{
    return sprite_modifier_ok(modifier) && sprite_format_listed(format, g4x_sprite_formats);
}

bool snb_sprite_format_supported(drm_kms_plane*, u32 format, u64 modifier)
{
    return sprite_modifier_ok(modifier) && sprite_format_listed(format, snb_sprite_formats);
}

// Tests the wider pipe B list whichever plane asks. XR30 and AR30 are kept off the other sp planes
// by the format array given at creation, not by this function.
bool vlv_sprite_format_supported(drm_kms_plane*, u32 format, u64 modifier)
{
    return sprite_modifier_ok(modifier) && sprite_format_listed(format, chv_pipe_b_sprite_formats);
}

// These formats are barred from scaling in g4x_sprite_check, which leaves their limits at 1:1.
bool is_half_float(u32 fourcc) { return fourcc == spr_fcc("XR4H") || fourcc == spr_fcc("XB4H"); }

// ---------------------------------------------------------------------------
// Control words.

struct sprite_format_bits {
    u32 fourcc;
    u32 bits;
};
// Must cover g4x_sprite_formats and snb_sprite_formats. A format offered to user space but absent
// here would pass the checks and end up with a control word of 0.
constexpr sprite_format_bits dvs_spr_format_bits[] = {
    {spr_fcc("XB30"), SPRITE_FORMAT_XB30}, {spr_fcc("XR30"), SPRITE_FORMAT_XR30}, {spr_fcc("XB24"), SPRITE_FORMAT_XB24},
    {spr_fcc("XR24"), SPRITE_FORMAT_XR24}, {spr_fcc("XB4H"), SPRITE_FORMAT_XB4H}, {spr_fcc("XR4H"), SPRITE_FORMAT_XR4H},
    {spr_fcc("YUYV"), SPRITE_FORMAT_YUYV}, {spr_fcc("UYVY"), SPRITE_FORMAT_UYVY}, {spr_fcc("YVYU"), SPRITE_FORMAT_YVYU},
    {spr_fcc("VYUY"), SPRITE_FORMAT_VYUY},
};
// The sp counterpart, which has to cover chv_pipe_b_sprite_formats and with it sp_formats.
constexpr sprite_format_bits sp_format_bits[] = {
    {spr_fcc("C8  "), SP_FORMAT_C8},       {spr_fcc("RG16"), SP_FORMAT_RG16},     {spr_fcc("XR24"), SP_FORMAT_XR24},
    {spr_fcc("AR24"), SP_FORMAT_AR24},     {spr_fcc("XB30"), SP_FORMAT_XB30},     {spr_fcc("AB30"), SP_FORMAT_AB30},
    {spr_fcc("XR30"), SP_FORMAT_XR30},     {spr_fcc("AR30"), SP_FORMAT_AR30},     {spr_fcc("XB24"), SP_FORMAT_XB24},
    {spr_fcc("AB24"), SP_FORMAT_AB24},     {spr_fcc("YUYV"), SPRITE_FORMAT_YUYV}, {spr_fcc("UYVY"), SPRITE_FORMAT_UYVY},
    {spr_fcc("YVYU"), SPRITE_FORMAT_YVYU}, {spr_fcc("VYUY"), SPRITE_FORMAT_VYUY},
};

// Writes *bits on a match and leaves it untouched otherwise, so the caller must test the result
// before using the value.
template <usize N>
bool sprite_format_lookup(u32 fourcc, const sprite_format_bits (&table)[N], u32* bits)
{
    for (const sprite_format_bits& f : table)
        if (f.fourcc == fourcc) {
            *bits = f.bits;
            return true;
        }
    return false;
}

void sprite_format_missing(u32 fourcc) { VYRA_MISSING_CASE("fb->format->format", fourcc); }

u32 sprite_ctl_compute(const vyra_device* dev, const plane_state* state)
{
    // Builds the part of the control word that depends on the plane state alone; sprite_update
    // adds the pipe gamma and CSC bits later from the CRTC state. The framebuffer is dereferenced
    // without a test, so the check hooks call this after they have returned early for invisible
    // planes.
    const drm_kms_framebuffer* fb = state->hw.fb;
    sprite_family family = family_of(dev);
    u32 format;
    bool known = family == sprite_family::sp ? sprite_format_lookup(fb->format->fourcc, sp_format_bits, &format)
                                             : sprite_format_lookup(fb->format->fourcc, dvs_spr_format_bits, &format);
    // The 0 returned here lacks SPRITE_ENABLE, so an unmapped format leaves the plane off instead
    // of scanning out with wrong format bits.
    if (!known) {
        sprite_format_missing(fb->format->fourcc);
        return 0;
    }
    u32 ctl = SPRITE_ENABLE | format;
    if ((family == sprite_family::dvs && IS_PLATFORM(dev, INTEL_SANDYBRIDGE)) ||
        (family == sprite_family::spr && IS_PLATFORM(dev, INTEL_IVYBRIDGE)))
        ctl |= SPRITE_TRICKLE_FEED_DISABLE;
    // Plane gamma stays on for 8-byte formats on IVYBRIDGE and HASWELL, the same case for which
    // sprite_gamma_program loads a ramp. The two conditions must change together, or the ramp is
    // either ignored or used without being loaded.
    if (family == sprite_family::spr &&
        !(fb->format->block_bytes[0] == 8 && (IS_PLATFORM(dev, INTEL_IVYBRIDGE) || IS_PLATFORM(dev, INTEL_HASWELL))))
        ctl |= SPR_PLANE_GAMMA_DISABLE;
    // A clear bit selects BT601. The bit follows the property even for RGB formats.
    if (state->hw.color_encoding == DRM_COLOR_YCBCR_BT709)
        ctl |= SPRITE_YUV_BT709;
    // The sp family has no range bit here; sprite_update handles its range through SP_CLRC0 and
    // SP_CLRC1.
    if (state->hw.color_range == DRM_COLOR_YCBCR_FULL_RANGE && family != sprite_family::sp)
        ctl |= family == sprite_family::dvs ? DVS_YUV_FULL_RANGE : SPR_YUV_FULL_RANGE;
    if (fb->modifier == MOD_X_TILED)
        ctl |= SPRITE_TILED;
    if (state->hw.rotation & DRM_MODE_ROTATE_180)
        ctl |= SPRITE_ROTATE_180;
    if (family == sprite_family::sp && (state->hw.rotation & DRM_MODE_REFLECT_X))
        ctl |= SP_MIRROR;
    // Destination keying is tested first and so wins if both flags are set, though the request
    // refuses that combination. On sp a destination flag sets no bit, and the request refuses that
    // as well.
    if (state->color_key.flags & PLANE_COLORKEY_DESTINATION) {
        if (family != sprite_family::sp)
            ctl |= SPRITE_DEST_KEY;
    } else if (state->color_key.flags & PLANE_COLORKEY_SOURCE) {
        ctl |= SPRITE_SOURCE_KEY;
    }
    return ctl;
}

// ---------------------------------------------------------------------------
// Checks.

int g4x_sprite_check(crtc_state* cstate, plane_state* state)
{
    // Check hook of the dvs and spr families. The steps build on each other: clipping and scale
    // limits first, then the surface layout, then source alignment, then the scaler's own limits,
    // which use the resulting rectangles and stride. The control word comes last, so it is stored
    // for a state that passed.
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = sprite_device(plane);
    const drm_kms_framebuffer* fb = state->hw.fb;
    // Equal limits mean no scaling. They stay that way for a missing framebuffer, C8, half-float
    // formats, HASWELL and BROADWELL.
    int min_scale = sprite_unscaled, max_scale = sprite_unscaled;
    if (fb && fb->format->fourcc != DRM_FORMAT_C8 && !is_half_float(fb->format->fourcc)) {
        // Scale is source size over destination size in 16.16. The upper limit 16 << 16 lets the
        // source be 16 times as large as the destination, and the lower limit of 1 leaves
        // enlargement practically unbounded.
        if (DISPLAY_VER(dev) <= 6) {
            min_scale = 1;
            max_scale = 16 << 16;
        } else if (IS_PLATFORM(dev, INTEL_IVYBRIDGE)) {
            min_scale = 1;
            max_scale = 2 << 16;
        }
    }
    int err = intel_plane_clip_and_scale_check(state, cstate, min_scale, max_scale, true);
    if (err)
        return err;
    err = i9xx_plane_surface_check(cstate, state);
    // An invisible plane also leaves here, with err at 0, so it is accepted without a new control
    // word. The code below relies on a framebuffer being present.
    if (err || !state->uapi.visible)
        return err;
    err = intel_plane_src_align_check(state);
    if (err)
        return err;

    const drm_kms_rect* src = &state->uapi.src;
    const drm_kms_rect* dst = &state->uapi.dst;
    // Source coordinates are 16.16 fixed point, destination coordinates are whole pixels; the
    // shifts drop the fraction before the two are compared.
    int src_x = src->x1 >> 16;
    int src_w = drm_rect_width(src) >> 16;
    int src_h = drm_rect_height(src) >> 16;
    // The limits inside apply to scaled planes; at equal sizes the scaler stays off and they are
    // skipped.
    if (src_w != drm_rect_width(dst) || src_h != drm_rect_height(dst)) {
        bool interlaced = cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_INTERLACE;
        // Interlaced modes double the minimum source height from 3 to 6 lines and also require an
        // even height.
        int min_h = interlaced ? 6 : 3;
        if (interlaced && (src_h & 1)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Source height must be even with interlaced modes\n");
            return -EINVAL;
        }
        if (src_w < 3 || src_h < min_h || src_w > 2048 || src_h > 2048) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "Source dimensions (%dx%d) exceed hardware limits (%dx%d - %dx%d)\n", src_w, src_h, 3,
                             min_h, 2048, 2048);
            return -EINVAL;
        }
        u32 cpp = fb->format->block_bytes[0];
        // Counts the bytes before the first pixel back to a 64-byte boundary as well as the pixels
        // themselves. With 4-byte pixels and a width of 1020, src_x 0 gives 4080 and passes, while
        // src_x 10 adds 40, gives 4120 and is refused.
        u32 width_bytes = (static_cast<u32>(src_x) * cpp) % 64 + static_cast<u32>(src_w) * cpp;
        if (width_bytes > 4096) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Fetch width (%d) exceeds hardware max with scaling (%u)\n",
                             static_cast<int>(width_bytes), 4096u);
            return -EINVAL;
        }
        u32 stride = state->view.color_plane[0].stride;
        if (stride > 4096) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Stride (%u) exceeds hardware max with scaling (%u)\n",
                             stride, 4096u);
            return -EINVAL;
        }
    }
    state->plane_ctl = sprite_ctl_compute(dev, state);
    return 0;
}

int vlv_sprite_check(crtc_state* cstate, plane_state* state)
{
    // Check hook of the sp family. Both scale limits are 1:1, so the scaler limits of
    // g4x_sprite_check have no counterpart here. Rotation is checked first because it depends on
    // the plane and the property, not on the clipped rectangles.
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = sprite_device(plane);
    int err = chv_rotation_check(plane, state->hw.rotation);
    if (err)
        return err;
    err = intel_plane_clip_and_scale_check(state, cstate, sprite_unscaled, sprite_unscaled, true);
    if (err)
        return err;
    err = i9xx_plane_surface_check(cstate, state);
    if (err || !state->uapi.visible)
        return err;
    err = intel_plane_src_align_check(state);
    if (err)
        return err;
    state->plane_ctl = sprite_ctl_compute(dev, state);
    return 0;
}

// ---------------------------------------------------------------------------
// Limits and CD clock needs.

u32 sprite_fourcc_cpp(u32 fourcc)
{
    const drm_kms_format_info* info = drm_fourcc_lookup(fourcc);
    // An unknown format is treated as 4 bytes per pixel, so the stride hooks still return a usable
    // limit instead of dereferencing null.
    return info ? info->block_bytes[0] : 4;
}

u32 g4x_sprite_max_stride(intel_plane*, u32 fourcc, u64 modifier, u32)
{
    // Linear surfaces get the flat byte limit. Tiled ones are also limited to 4096 pixels: YUYV at
    // 2 bytes gives 8192, XR24 at 4 bytes gives 16384, and an 8-byte format would give 32768 and
    // is cut to 16384.
    if (modifier != MOD_X_TILED)
        return 16384;
    u32 limit = 4096 * sprite_fourcc_cpp(fourcc);
    return limit < 16384 ? limit : 16384;
}

u32 hsw_sprite_max_stride(intel_plane*, u32 fourcc, u64, u32)
{
    // The pixel limit here is 8192 whatever the modifier, so formats of 2 bytes or more already
    // reach the 16384-byte cap.
    u32 limit = 8192 * sprite_fourcc_cpp(fourcc);
    return limit < 16384 ? limit : 16384;
}

// Factor applied to the pixel rate to get the CD clock a plane needs. Being a fraction, it keeps
// the calculation in integers.
struct rate_ratio {
    u32 num;
    u32 den;
};

// Returns 0 without a framebuffer. No ratio table has an entry for 0, so such a plane falls
// through to 1:1.
u32 state_cpp(const plane_state* state) { return state->hw.fb ? state->hw.fb->format->block_bytes[0] : 0; }

// Visible planes of the pipe other than the cursor.
int visible_planes(const crtc_state* cstate)
{
    // active_planes has one bit per plane id. The cursor's bit is cleared before counting so that
    // showing a cursor does not change the ratio chosen.
    return __builtin_popcount(cstate->active_planes & ~(1u << PLANE_CURSOR));
}

int rate_scaled(const crtc_state* cstate, rate_ratio r)
{
    // Rounds up, because a clock rounded down would fall short of the need. A rate of 148500 at
    // 17/16 is 157781.25 and gives 157782.
    return static_cast<int>((static_cast<u64>(cstate->pixel_rate) * r.num + r.den - 1) / r.den);
}

rate_ratio ivb_plane_ratio(const crtc_state* cstate, const plane_state* state)
{
    u32 cpp = state_cpp(state);
    // Two visible planes raise the need: 4-byte pixels go from 1:1 to 17/16 and 8-byte pixels from
    // 9/8 to 10/8. Smaller pixels stay at 1:1 either way.
    if (visible_planes(cstate) == 2) {
        if (cpp == 4)
            return {17, 16};
        if (cpp == 8)
            return {10, 8};
        return {1, 1};
    }
    return cpp == 8 ? rate_ratio{9, 8} : rate_ratio{1, 1};
}

int ivb_sprite_min_cdclk(const crtc_state* cstate, const plane_state* state)
{
    // The source width is 16.16 and is shifted to whole pixels; the destination width already is
    // whole. Both must be in the same unit for the comparison and the division below.
    u32 src_w = static_cast<u32>(drm_rect_width(&state->uapi.src)) >> 16;
    u32 dst_w = static_cast<u32>(drm_rect_width(&state->uapi.dst));
    rate_ratio r;
    // Horizontal scaling has its own, higher ratios, which do not depend on how many planes are
    // visible. An unscaled sprite uses the same table as ivb_plane_min_cdclk.
    if (src_w != dst_w) {
        switch (state_cpp(state)) {
        case 8: r = {12, 8}; break;
        case 4: r = {19, 16}; break;
        case 2: r = {33, 32}; break;
        default: r = {1, 1}; break;
        }
    } else {
        r = ivb_plane_ratio(cstate, state);
    }
    // Shrinking multiplies the need by source over destination width, while enlarging leaves the
    // factor at 1. For a rate of 100000, 4-byte pixels and 1000 pixels shrunk to 500, the result
    // is 100000 * 19 * 1000 / (16 * 500) = 237500.
    u32 min_w = src_w < dst_w ? src_w : dst_w;
    // The fallback to 1 avoids a division by zero when a width is 0.
    u64 den = static_cast<u64>(r.den) * (min_w ? min_w : 1);
    u64 num = static_cast<u64>(cstate->pixel_rate) * r.num * src_w;
    return static_cast<int>((num + den - 1) / den);
}

int g4x_sprite_min_cdclk(const crtc_state* cstate, const plane_state* state)
{
    // The source width deliberately stays in 16.16 here, so dividing it by the whole destination
    // width gives a 16.16 scale factor directly.
    u32 src_w = static_cast<u32>(drm_rect_width(&state->uapi.src));
    u32 dst_w = static_cast<u32>(drm_rect_width(&state->uapi.dst));
    constexpr u32 one = sprite_unscaled;
    u32 hscale = dst_w ? src_w / dst_w : one;
    // Enlarging costs no less than 1:1. The clamp also keeps hscale >> 16 at 1 or more, which
    // __builtin_clz needs because its result for 0 is undefined.
    if (hscale < one)
        hscale = one;
    // The whole-number part of log2 of the scale. Shrinking 1500 pixels to 500 gives a scale of 3,
    // so decimation is 1, the remaining scale is 1.5 and limit is 8, or 7 for RGB.
    u32 decimation = 31 - static_cast<u32>(__builtin_clz(hscale >> 16));
    hscale >>= decimation;
    u32 limit = 9 - decimation;
    if (state->hw.fb && !state->hw.fb->format->yuv)
        limit--;
    // Evaluates rate * 10 * scale / limit, rounded up, with 65536 cancelling the fixed point. The
    // RGB example with scale 1.5 and limit 7 turns a rate of 100000 into 214286; unscaled RGB has
    // limit 8 and needs 125000.
    u64 num = static_cast<u64>(cstate->pixel_rate) * 10 * hscale;
    u64 den = static_cast<u64>(limit) * 65536;
    return static_cast<int>((num + den - 1) / den);
}

// ---------------------------------------------------------------------------
// Programming.

u32 sprite_xy(int x, int y)
{
    // Packs a vertical value into the upper half and a horizontal one into the lower half. The
    // position, size and tile offset registers share this layout.
    return field_prep(SPRITE_HIGH_HALF, static_cast<u32>(y)) | field_prep(SPRITE_LOW_HALF, static_cast<u32>(x));
}

bool sprite_has_scaler(const vyra_device* dev)
{
    // Must agree with the platforms to which g4x_sprite_check grants a scale range. It also
    // decides whether update and disable touch SPRITE_SCALE.
    sprite_family f = family_of(dev);
    return f == sprite_family::dvs || (f == sprite_family::spr && IS_PLATFORM(dev, INTEL_IVYBRIDGE));
}

// CHERRYVIEW pipe B converts YUV itself.
void chv_sprite_csc_program(vyra_device* dev, const intel_plane* plane, const plane_state* state)
{
    // Rows produce red, green and blue; columns weigh Cr, Y and Cb, with 4096 standing for 1.0.
    // For example, 5743 / 4096 is about 1.402, the BT601 weight of Cr in red.
    static constexpr s16 bt601[9] = {5743, 4096, 0, -2925, 4096, -1410, 0, 4096, 7258};
    static constexpr s16 bt709[9] = {6450, 4096, 0, -1917, 4096, -767, 0, 4096, 7601};
    // Any encoding other than BT709 gets the BT601 matrix.
    const s16* c = state->hw.color_encoding == DRM_COLOR_YCBCR_BT709 ? bt709 : bt601;
    const device_info_record& info = *INTEL_INFO(dev);
    int s = plane->id - PLANE_SPRITE0;
    intel_uncore_unit* u = &dev->uncore;
    for (u32 i = 0; i < 3; i++)
        intel_uncore_write_fw(u, CHV_CSC_REG(info, s, CHV_CSC_OFFSETS + 4 * i), 0);
    // Nine coefficients go two to a register into five registers. In the last round 2 * i + 1 is
    // 9, past the end of the array, so the odd half is written as 0.
    for (u32 i = 0; i < 5; i++) {
        // The cast to 16 bits keeps the sign extension of negative coefficients out of the
        // neighbouring half: -2925 becomes 62611.
        u32 even = field_prep(CHV_CSC_COEF_EVEN, static_cast<u16>(c[2 * i]));
        u32 odd = 2 * i + 1 < 9 ? field_prep(CHV_CSC_COEF_ODD, static_cast<u16>(c[2 * i + 1])) : 0;
        intel_uncore_write_fw(u, CHV_CSC_REG(info, s, CHV_CSC_COEFS + 4 * i), odd | even);
    }
    intel_uncore_write_fw(u, CHV_CSC_REG(info, s, CHV_CSC_IN_CLAMP), CHV_CSC_Y_CLAMP);
    // The luma clamp comes first, followed by one clamp for each of the two chroma channels.
    intel_uncore_write_fw(u, CHV_CSC_REG(info, s, CHV_CSC_IN_CLAMP + 4), CHV_CSC_CBCR_CLAMP);
    intel_uncore_write_fw(u, CHV_CSC_REG(info, s, CHV_CSC_IN_CLAMP + 8), CHV_CSC_CBCR_CLAMP);
    for (u32 i = 0; i < 3; i++)
        intel_uncore_write_fw(u, CHV_CSC_REG(info, s, CHV_CSC_OUT_CLAMP + 4 * i), CHV_CSC_OUT_CLAMP_VALUE);
}

// Repeats one 8-bit level in three channels, so 8 becomes 0x080808. Levels above 255 would spill
// into the next channel.
u32 gamma8(u32 v) { return v << 16 | v << 8 | v; }
// The same with 10 bits per channel: 64 becomes 0x04010040, and 1023 is the largest level that
// fits.
u32 gamma10(u32 v) { return v << 20 | v << 10 | v; }

// The sprite's gamma after the surface: YUV on G4X and SP gets the inner
// points of a curve, YUV on IRONLAKE and SANDYBRIDGE a linear ramp, 8-byte
// formats on IVYBRIDGE and HASWELL a ramp with extended range.
void sprite_gamma_program(vyra_device* dev, const intel_plane* plane, const plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    intel_uncore_unit* u = &dev->uncore;
    sprite_family family = family_of(dev);
    if (fb->format->yuv && (family == sprite_family::sp || (family == sprite_family::dvs && IS_G4X(dev)))) {
        // Multiplied by 8 these give levels 8, 16, 32, 64, 128 and 192.
        static constexpr u32 inner[6] = {1, 2, 4, 8, 16, 24};
        u32 first = family == sprite_family::sp ? SP_GAMC_FIRST : DVS_GAMC_G4X_FIRST;
        // The registers run downwards: the lowest point goes to first and the highest to first -
        // 20.
        for (u32 i = 0; i < 6; i++)
            intel_uncore_write_fw(u, sprite_register(plane, first - 4 * i), gamma8(inner[i] * 8));
        return;
    }
    if (fb->format->yuv && family == sprite_family::dvs) {
        // Sixteen steps of 64 reach 960. The end point 1024 needs 11 bits and does not fit
        // gamma10's packing, so it goes into one register per channel.
        for (u32 i = 0; i < 16; i++)
            intel_uncore_write_fw(u, sprite_register(plane, SPRITE_GAMC_ILK + 4 * i), gamma10(i * 64));
        for (u32 i = 0; i < 3; i++)
            intel_uncore_write_fw(u, sprite_register(plane, SPRITE_GAMC16 + 4 * i), 1024);
        return;
    }
    // Has to match the exception in sprite_ctl_compute that leaves plane gamma on. Formats
    // matching none of the three cases leave the gamma registers as they are.
    if (fb->format->block_bytes[0] == 8 && (IS_PLATFORM(dev, INTEL_IVYBRIDGE) || IS_PLATFORM(dev, INTEL_HASWELL))) {
        // The ramp climbs four times as steeply as the one above: 0, 256, 512 and 768, after which
        // the values are held at 1023, the most a 10-bit field can carry.
        for (u32 i = 0; i < 16; i++)
            intel_uncore_write_fw(u, sprite_register(plane, SPRITE_GAMC_ILK + 4 * i),
                                  gamma10(i * 256 < 1023 ? i * 256 : 1023));
        for (u32 i = 0; i < 3; i++)
            intel_uncore_write_fw(u, sprite_register(plane, SPRITE_GAMC16 + 4 * i), 1024);
        for (u32 i = 0; i < 3; i++)
            intel_uncore_write_fw(u, sprite_register(plane, SPRITE_GAMC17 + 4 * i), 3072);
    }
}

void sprite_update(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    // Programs a state that a check hook has accepted, for all three families. Values are worked
    // out first so that the lock is held for little more than the register writes.
    vyra_device* dev = sprite_device(plane);
    sprite_family family = family_of(dev);
    const drm_kms_framebuffer* fb = state->hw.fb;
    const intel_fb_view_plane* view = &state->view.color_plane[0];
    int src_w = drm_rect_width(&state->uapi.src) >> 16;
    int src_h = drm_rect_height(&state->uapi.src) >> 16;
    int dst_w = drm_rect_width(&state->uapi.dst);
    int dst_h = drm_rect_height(&state->uapi.dst);
    u32 linear_offset = intel_fb_xy_byte_offset(view->x, view->y, state, 0);
    u32 ctl = state->plane_ctl;
    // Pipe gamma and CSC belong to the CRTC state, so they are merged into a local copy here and
    // state->plane_ctl stays unchanged.
    if (cstate->gamma_enable)
        ctl |= SPRITE_PIPE_GAMMA_ENABLE;
    if (family != sprite_family::sp && cstate->csc_enable)
        ctl |= SPRITE_PIPE_CSC_ENABLE;
    // Stays 0 for equal sizes, and that 0 is still written on platforms with a scaler, which
    // clears the scaling of an earlier update. Sizes are stored less one, so 1024 is programmed as
    // 1023.
    u32 scale = 0;
    if (src_w != dst_w || src_h != dst_h)
        scale = SPRITE_SCALE_ENABLE | field_prep(SPRITE_SCALE_SRC_W, static_cast<u32>(src_w - 1)) |
                field_prep(SPRITE_SCALE_SRC_H, static_cast<u32>(src_h - 1));
    // In this case the colour conversion comes from coefficients chosen in chv_sprite_csc_program,
    // not just from control bits.
    bool chv_csc = IS_PLATFORM(dev, INTEL_CHERRYVIEW) && plane->pipe == PIPE_B && fb->format->yuv;

    intel_uncore_unit* u = &dev->uncore;
    // Held with interrupts off until the function returns, so it also covers the CSC and gamma
    // helpers. They use the raw _fw writes, which take no lock themselves, and must be called from
    // inside this scope.
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_STRIDE), view->stride);
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_POS), sprite_xy(state->uapi.dst.x1, state->uapi.dst.y1));
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_SIZE), sprite_xy(dst_w - 1, dst_h - 1));
    if (family == sprite_family::sp)
        intel_uncore_write_fw(u, sprite_register(plane, SP_CONSTALPHA), 0);
    if (sprite_has_scaler(dev))
        intel_uncore_write_fw(u, sprite_register(plane, SPRITE_SCALE), scale);
    if (chv_csc)
        chv_sprite_csc_program(dev, plane, state);
    // Without flags the key registers keep old values. That does no harm, since sprite_ctl_compute
    // then sets neither key bit.
    if (state->color_key.flags) {
        intel_uncore_write_fw(u, sprite_register(plane, SPRITE_KEYVAL), state->color_key.min_value);
        intel_uncore_write_fw(u, sprite_register(plane, SPRITE_KEYMSK), state->color_key.channel_mask);
        intel_uncore_write_fw(u, sprite_register(plane, SPRITE_KEYMAX), state->color_key.max_value);
    }
    if (!is_hsw_bdw(dev))
        intel_uncore_write_fw(u, sprite_register(plane, SPRITE_LINOFF), linear_offset);
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_TILEOFF), sprite_xy(view->x, view->y));
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_CNTR), ctl);
    // The surface arms the update.
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_SURF), intel_plane_ggtt_offset(state) + view->offset);
    if (family == sprite_family::sp) {
        // RGB always takes the neutral values; the range property matters for YUV alone.
        bool yuv_limited = fb->format->yuv && state->hw.color_range != DRM_COLOR_YCBCR_FULL_RANGE;
        intel_uncore_write_fw(u, sprite_register(plane, SP_CLRC0), yuv_limited ? SP_CLRC0_YUV_LIMITED : SP_CLRC0_NEUTRAL);
        intel_uncore_write_fw(u, sprite_register(plane, SP_CLRC1), yuv_limited ? SP_CLRC1_YUV_LIMITED : SP_CLRC1_NEUTRAL);
    }
    sprite_gamma_program(dev, plane, state);
}

void sprite_disable(intel_plane* plane, const crtc_state*)
{
    vyra_device* dev = sprite_device(plane);
    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    // Enable is cleared first and the surface register written last, because that write is what
    // makes the new settings take effect. Stopping before it would leave the plane running.
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_CNTR), 0);
    if (sprite_has_scaler(dev))
        intel_uncore_write_fw(u, sprite_register(plane, SPRITE_SCALE), 0);
    intel_uncore_write_fw(u, sprite_register(plane, SPRITE_SURF), 0);
}

bool sprite_read_hw_state(intel_plane* plane, pipe* out_pipe)
{
    vyra_device* dev = sprite_device(plane);
    // Pipe power domains are consecutive, so the pipe number is the distance from PIPE_A.
    power_domain domain = power_domain_after(power_domain::PIPE_A, plane->pipe);
    // Takes a reference only if the domain is already powered, so reading state back never powers
    // up a pipe. With the power off the plane counts as disabled and *out_pipe is left unset.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return false;
    // Has to happen before the reference is released, since the register may lose power
    // afterwards.
    bool on = intel_de_read(dev, sprite_register(plane, SPRITE_CNTR)) & SPRITE_ENABLE;
    *out_pipe = plane->pipe;
    intel_display_power_release(dev, domain, wakeref);
    return on;
}

// The families' hook entries; the register block is the plane's own.
void vlv_sprite_update(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    sprite_update(plane, cstate, state);
}
void vlv_sprite_disable(intel_plane* plane, const crtc_state* cstate) { sprite_disable(plane, cstate); }
bool vlv_sprite_read_hw_state(intel_plane* plane, pipe* out_pipe) { return sprite_read_hw_state(plane, out_pipe); }

void ivb_sprite_update(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    sprite_update(plane, cstate, state);
}
void ivb_sprite_disable(intel_plane* plane, const crtc_state* cstate) { sprite_disable(plane, cstate); }
bool ivb_sprite_read_hw_state(intel_plane* plane, pipe* out_pipe) { return sprite_read_hw_state(plane, out_pipe); }

void g4x_sprite_update(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    sprite_update(plane, cstate, state);
}
void g4x_sprite_disable(intel_plane* plane, const crtc_state* cstate) { sprite_disable(plane, cstate); }
bool g4x_sprite_read_hw_state(intel_plane* plane, pipe* out_pipe) { return sprite_read_hw_state(plane, out_pipe); }

// ---------------------------------------------------------------------------
// Creation.

constexpr drm_kms_plane_funcs g4x_sprite_funcs = intel_plane_funcs_with(g4x_sprite_format_supported);
constexpr drm_kms_plane_funcs snb_sprite_funcs = intel_plane_funcs_with(snb_sprite_format_supported);
constexpr drm_kms_plane_funcs vlv_sprite_funcs = intel_plane_funcs_with(vlv_sprite_format_supported);

int sprite_add_properties(vyra_device* dev, intel_plane* plane, int sprite)
{
    u32 rotations = DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180;
    // REFLECT_X is offered only here; sprite_ctl_compute turns it into SP_MIRROR.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && plane->pipe == PIPE_B)
        rotations |= DRM_MODE_REFLECT_X;
    int err = drm_plane_add_rotation_prop(&plane->base, DRM_MODE_ROTATE_0, rotations);
    if (err)
        return err;
    // The first two arguments after the plane are masks of supported values, the last two the
    // defaults: BT709 with limited range.
    err = drm_plane_add_color_props(&plane->base, 1u << DRM_COLOR_YCBCR_BT601 | 1u << DRM_COLOR_YCBCR_BT709,
                                    1u << DRM_COLOR_YCBCR_LIMITED_RANGE | 1u << DRM_COLOR_YCBCR_FULL_RANGE,
                                    DRM_COLOR_YCBCR_BT709, DRM_COLOR_YCBCR_LIMITED_RANGE);
    if (err)
        return err;
    // Sprite 0 gets position 1 and sprite 1 position 2, which leaves 0 free beneath them. The
    // stacking order cannot be changed by user space.
    return drm_plane_add_fixed_zpos_prop(&plane->base, static_cast<u32>(sprite + 1));
}

}  // namespace

int vlv_plane_min_cdclk(const crtc_state* cstate, const plane_state* state)
{
    u32 cpp = state_cpp(state);
    int planes = visible_planes(cstate);
    rate_ratio r = {1, 1};
    // Three visible planes means the primary and both sprites. For a rate of 148500 and 4-byte
    // pixels the need is then 18/16, or 167063 after rounding up; with two planes it is 17/16, or
    // 157782.
    if (planes == 3) {
        if (cpp == 8)
            r = {11, 8};
        else if (cpp == 4)
            r = {18, 16};
    } else if (planes == 2) {
        if (cpp == 8)
            r = {10, 8};
        else if (cpp == 4)
            r = {17, 16};
    } else if (cpp == 8) {
        r = {10, 8};
    }
    return rate_scaled(cstate, r);
}

int ivb_plane_min_cdclk(const crtc_state* cstate, const plane_state* state)
{
    // Leaves scaling out of account; sprites use ivb_sprite_min_cdclk, which adds it.
    return rate_scaled(cstate, ivb_plane_ratio(cstate, state));
}

int hsw_plane_min_cdclk(const crtc_state* cstate, const plane_state* state)
{
    // Only 8-byte pixels need more than the pixel rate here: 10/8 with two visible planes,
    // otherwise 9/8.
    if (state_cpp(state) != 8)
        return rate_scaled(cstate, {1, 1});
    return rate_scaled(cstate, visible_planes(cstate) == 2 ? rate_ratio{10, 8} : rate_ratio{9, 8});
}

intel_plane* intel_sprite_plane_new(vyra_device* dev, pipe pipe, int sprite)
{
    // Failures come back as error pointers, so callers must test with IS_ERR and not against null.
    intel_plane* plane = intel_plane_new();
    if (IS_ERR(plane))
        return plane;

    const drm_kms_plane_funcs* funcs;
    const u32* formats;
    u32 count;
    // Each branch sets the six hooks and also funcs, formats and count, which the setup call below
    // reads without further checks. A new family must fill in all of them.
    switch (family_of(dev)) {
    case sprite_family::sp:
        plane->hook_update = vlv_sprite_update;
        plane->hook_disable = vlv_sprite_disable;
        plane->hook_read_hw_state = vlv_sprite_read_hw_state;
        plane->hook_check = vlv_sprite_check;
        plane->hook_max_stride = i965_plane_stride_limit;
        plane->hook_min_cdclk = vlv_plane_min_cdclk;
        funcs = &vlv_sprite_funcs;
        if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && pipe == PIPE_B) {
            formats = chv_pipe_b_sprite_formats;
            count = sizeof(chv_pipe_b_sprite_formats) / sizeof(u32);
        } else {
            formats = sp_formats;
            count = sizeof(sp_formats) / sizeof(u32);
        }
        break;
    case sprite_family::spr:
        plane->hook_update = ivb_sprite_update;
        plane->hook_disable = ivb_sprite_disable;
        plane->hook_read_hw_state = ivb_sprite_read_hw_state;
        plane->hook_check = g4x_sprite_check;
        // IVYBRIDGE shares the stride limit of the dvs family but has a clock hook of its own,
        // because it can scale.
        plane->hook_max_stride = is_hsw_bdw(dev) ? hsw_sprite_max_stride : g4x_sprite_max_stride;
        plane->hook_min_cdclk = is_hsw_bdw(dev) ? hsw_plane_min_cdclk : ivb_sprite_min_cdclk;
        funcs = &snb_sprite_funcs;
        formats = snb_sprite_formats;
        count = sizeof(snb_sprite_formats) / sizeof(u32);
        break;
    case sprite_family::dvs:
    // Sharing the default label guarantees that the hooks and format variables are set on every
    // path through the switch.
    default:
        plane->hook_update = g4x_sprite_update;
        plane->hook_disable = g4x_sprite_disable;
        plane->hook_read_hw_state = g4x_sprite_read_hw_state;
        plane->hook_check = g4x_sprite_check;
        plane->hook_max_stride = g4x_sprite_max_stride;
        plane->hook_min_cdclk = g4x_sprite_min_cdclk;
        if (IS_PLATFORM(dev, INTEL_SANDYBRIDGE)) {
            funcs = &snb_sprite_funcs;
            formats = snb_sprite_formats;
            count = sizeof(snb_sprite_formats) / sizeof(u32);
        } else {
            funcs = &g4x_sprite_funcs;
            formats = g4x_sprite_formats;
            count = sizeof(g4x_sprite_formats) / sizeof(u32);
        }
        break;
    }

    // Set before the properties are added, since sprite_add_properties reads the pipe from the
    // plane.
    plane->pipe = pipe;
    plane->legacy_plane = static_cast<legacy_plane_id>(pipe);
    plane->id = static_cast<plane_id>(PLANE_SPRITE0 + sprite);
    // Gives each pipe eight bits: id 2 on pipe 1 is bit 10. Plane ids must stay below 8 or they
    // run into the next pipe's bits.
    plane->frontbuffer_mask = 1u << (8 * pipe + plane->id);

    int per_pipe = RUNTIME_INFO(dev)->num_sprites[pipe];
    // Letters continue across pipes: with two sprites per pipe, sprite 1 of pipe 1 is 'A' + 3, or
    // "sprite D". This assumes that the earlier pipes have the same number of sprites.
    char letter = static_cast<char>('A' + pipe * per_pipe + sprite);
    int err = drm_plane_setup_universal(&dev->drm, &plane->base, 0, funcs, formats, count, sprite_modifiers,
                                       DRM_PLANE_TYPE_OVERLAY, "sprite %c", letter);
    if (err) {
        intel_plane_release(plane);
        return ERR_PTR<intel_plane>(err);
    }
    err = sprite_add_properties(dev, plane, sprite);
    if (err)
        return ERR_PTR<intel_plane>(err);
    intel_plane_attach_helper_ops(plane);
    return plane;
}

// ---------------------------------------------------------------------------
// The set-colour-key request.

namespace {

void intel_plane_copy_color_key(const vyra_device* dev, plane_state* state, const drm_vyra_sprite_colorkey* req)
{
    // From display version 9 the request calls this for both the sprite and the primary, and the
    // flags decide which of them acts. A destination key stays active on the primary and a source
    // key on the sprite, while the other plane stores the values with flags 0.
    const intel_plane* plane = to_intel_plane(state->uapi.plane);
    state->color_key.plane_id = req->plane_id;
    state->color_key.min_value = req->min_value;
    state->color_key.channel_mask = req->channel_mask;
    state->color_key.max_value = req->max_value;
    state->color_key.flags = req->flags;
    // Keys a plane cannot use are kept without their flags.
    if ((plane->id == PLANE_PRIMARY && (req->flags & PLANE_COLORKEY_SOURCE)) ||
        (DISPLAY_VER(dev) >= 9 && plane->id != PLANE_PRIMARY && (req->flags & PLANE_COLORKEY_DESTINATION)))
        state->color_key.flags = 0;
}

intel_plane* primary_plane_of_pipe(vyra_device* dev, pipe p)
{
    // The warning does not stop the lookup. A pipe without a CRTC yields null, and the request
    // then leaves the primary out.
    if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
        vyra_dev_warn(dev, display_types_label, sprite_pipe_mask_warn_line, "%s\n",
                      "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    intel_crtc* crtc = intel_crtc_for_pipe(dev, p);
    return crtc ? to_intel_plane(crtc->base.primary) : nullptr;
}

int colorkey_add_plane(vyra_device* dev, drm_kms_atomic_state* state, intel_plane* plane,
                       const drm_vyra_sprite_colorkey* req)
{
    // Brings the plane into the transaction. Its error must be passed up unchanged, because the
    // backoff wrapper has to recognise a lock conflict such as -EDEADLK in order to retry.
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, &plane->base);
    if (IS_ERR(ps))
        return static_cast<int>(PTR_ERR(ps));
    intel_plane_copy_color_key(dev, to_plane_state(ps), req);
    return 0;
}

}  // namespace

int intel_sprite_colorkey_ioctl(drm_dev* drm, void* data, drm_file_priv* file)
{
    vyra_device* dev = to_vyra_device(drm);
    auto* req = static_cast<drm_vyra_sprite_colorkey*>(data);

    // "None" is the absence of a key.
    req->flags &= ~PLANE_COLORKEY_NONE;
    // Unknown bits and both key types at once are refused. Flags of 0 pass and are the way to
    // switch a key off.
    constexpr u32 both = PLANE_COLORKEY_DESTINATION | PLANE_COLORKEY_SOURCE;
    if ((req->flags & ~both) || (req->flags & both) == both)
        return -EINVAL;
    // The sp control word has no destination key, so accepting the flag would report success for a
    // key without effect.
    if (IS_VLV_OR_CHV(dev) && (req->flags & PLANE_COLORKEY_DESTINATION))
        return -EINVAL;

    drm_kms_object* obj = drm_mode_object_lookup(drm, file, req->plane_id, DRM_MODE_OBJECT_PLANE);
    if (!obj)
        return -ENOENT;
    intel_plane* plane = to_intel_plane(container_of(obj, &drm_kms_plane::base));
    // Primary and cursor planes are reported as not found, as if the id did not exist.
    if (plane->base.type != DRM_PLANE_TYPE_OVERLAY)
        return -ENOENT;
    // From version 9 a destination key acts through the primary plane, and it is accepted for the
    // first sprite alone.
    if (DISPLAY_VER(dev) >= 9 && plane->id != PLANE_SPRITE0 && (req->flags & PLANE_COLORKEY_DESTINATION))
        return -EINVAL;

    // The body may run again after a lock conflict, so it must build everything from the state it
    // is given. It changes neither req nor anything else outside that state.
    return drm_atomic_run_with_backoff(drm, 0, [&](drm_kms_atomic_state* state) {
        int err = colorkey_add_plane(dev, state, plane, req);
        if (err)
            return err;
        // From display version 9 the key is shared with the pipe's primary.
        if (DISPLAY_VER(dev) >= 9) {
            intel_plane* primary = primary_plane_of_pipe(dev, plane->pipe);
            if (primary) {
                err = colorkey_add_plane(dev, state, primary, req);
                if (err)
                    return err;
            }
        }
        // Both planes sit in one state, so the sprite's and the primary's halves of the key are
        // committed together or not at all.
        return drm_atomic_commit_blocking(state);
    });
}

}  // namespace vmod
