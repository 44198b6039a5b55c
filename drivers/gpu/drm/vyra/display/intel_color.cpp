// Colour management of the CRTCs: the LUT and matrix checks per platform,
// the gamma and CSC modes, the CTM conversion into the pipe CSC's
// coefficient format, the mode and CSC registers, and the LUT loads and
// readouts of every palette layout.
#include "drivers/gpu/drm/vyra/display/intel_color.h"

#include "drivers/gpu/drm/vyra/display/intel_color_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dsb.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_crtc.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/string.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Turns the colour properties of a CRTC state (degamma LUT, matrix, gamma LUT) into register
// values, writes them to the pipe and reads gamma tables back. intel_color_init picks the hooks by
// platform. The check hook validates the blobs and stores the modes and enables in the state; the
// commit and load hooks choose matrix and table layout from those fields, so the check has to come
// first. The read hooks replace the state's gamma blob, and intel_color_lut_equal compares two
// blobs within the precision that intel_color_gamma_bit_precision reports.
vyra_device* color_dev(const crtc_state* cs) { return crtc_device(crtc_of_state(cs)); }
pipe color_pipe_of(const crtc_state* cs) { return crtc_of_state(cs)->pipe; }

u32 lut_entries(const drm_kms_blob* blob) { return blob ? drm_color_lut_size(blob) : 0; }
// Dereferences the blob, unlike lut_entries, so callers have to rule out null first.
const drm_color_lut* lut_data(const drm_kms_blob* blob) { return static_cast<const drm_color_lut*>(blob->data); }

// ---------------------------------------------------------------------------
// Entry formats.

u32 lut_round(u32 x, int bits)
{
    // Adding half of the last kept step before the shift rounds to nearest: at 8 bits 0x1280
    // becomes 0x1300 >> 8 = 0x13. The shift counts are valid only for 1 to 15 bits.
    u32 v = (x + (1u << (15 - bits))) >> (16 - bits);
    u32 max = (1u << bits) - 1;
    // Rounding can carry past the top: 0xffff at 8 bits gives 0x1007f >> 8 = 0x100, which without
    // the clamp would spill into the neighbouring colour field.
    return v > max ? max : v;
}

u32 lut_8bit(const drm_color_lut* e)
{
    return lut_round(e->red, 8) << 16 | lut_round(e->green, 8) << 8 | lut_round(e->blue, 8);
}

u32 lut_10bit(const drm_color_lut* e)
{
    return lut_round(e->red, 10) << 20 | lut_round(e->green, 10) << 10 | lut_round(e->blue, 10);
}

// Widens by shifting alone, so the low byte comes back as zero: 0xff reads as 0xff00, not 0xffff.
// The tolerance in intel_color_lut_equal allows for this gap.
void lut_from_8bit(u32 v, drm_color_lut* e)
{
    e->red = static_cast<u16>(((v >> 16) & 0xff) << 8);
    e->green = static_cast<u16>(((v >> 8) & 0xff) << 8);
    e->blue = static_cast<u16>((v & 0xff) << 8);
}

// Full scale 0x3ff returns as 0xffc0, which is 0x3f short of 0xffff and exactly the tolerance for
// a precision of 10 bits.
void lut_from_10bit(u32 v, drm_color_lut* e)
{
    e->red = static_cast<u16>(((v >> 20) & 0x3ff) << 6);
    e->green = static_cast<u16>(((v >> 10) & 0x3ff) << 6);
    e->blue = static_cast<u16>((v & 0x3ff) << 6);
}

// 10.6: the low bytes, then the high bytes.
u32 lut_10p6_ldw(const drm_color_lut* e) { return (e->red & 0xffu) << 16 | (e->green & 0xffu) << 8 | (e->blue & 0xffu); }
// With lut_10p6_ldw this keeps all 16 bits, so nothing is rounded: red 0x1234 puts 0x12 in bits 16
// to 23 here and 0x34 at the same place in the low word.
u32 lut_10p6_udw(const drm_color_lut* e) { return (e->red >> 8u) << 16 | (e->green >> 8u) << 8 | (e->blue >> 8u); }

void lut_from_10p6(u32 ldw, u32 udw, drm_color_lut* e)
{
    e->red = static_cast<u16>(((udw >> 16) & 0xff) << 8 | ((ldw >> 16) & 0xff));
    e->green = static_cast<u16>(((udw >> 8) & 0xff) << 8 | ((ldw >> 8) & 0xff));
    e->blue = static_cast<u16>((udw & 0xff) << 8 | (ldw & 0xff));
}

// 12.4 pairs of the multi-segmented gamma.
u32 lut_12p4_ldw(const drm_color_lut* e)
{
    return (e->red & 0x3fu) << 24 | (e->green & 0x3fu) << 14 | (e->blue & 0x3fu) << 4;
}
// Holds the upper ten bits of each colour, while lut_12p4_ldw holds the lower six at other field
// positions: red 0xffff becomes 0x3ff at bit 20 here and 0x3f at bit 24 there.
u32 lut_12p4_udw(const drm_color_lut* e) { return (e->red >> 6u) << 20 | (e->green >> 6u) << 10 | (e->blue >> 6u); }

// Joins the two halves without loss, which is why the multi-segmented mode can be compared at a
// precision of 16 bits.
void lut_from_12p4(u32 ldw, u32 udw, drm_color_lut* e)
{
    e->red = static_cast<u16>(((udw >> 20) & 0x3ff) << 6 | ((ldw >> 24) & 0x3f));
    e->green = static_cast<u16>(((udw >> 10) & 0x3ff) << 6 | ((ldw >> 14) & 0x3f));
    e->blue = static_cast<u16>((udw & 0x3ff) << 6 | ((ldw >> 4) & 0x3f));
}

// A blob of n entries for a readout, or null when it cannot be made.
drm_kms_blob* lut_blob_new(vyra_device* dev, u32 n)
{
    // A platform whose table size is zero gets null here instead of requesting an empty blob.
    if (!n)
        return nullptr;
    drm_kms_blob* blob = drm_property_blob_new(&dev->drm, n * sizeof(drm_color_lut), nullptr);
    // The error pointer becomes null so that callers need one test only. On success the caller
    // owns the reference, which set_read_lut later takes over.
    return IS_ERR(blob) ? nullptr : blob;
}

// ---------------------------------------------------------------------------
// Checks.

bool is_legacy_gamma(const crtc_state* cs)
{
    // A degamma LUT or a matrix rules the legacy palette out even when the gamma LUT has 256
    // entries, because the 8-bit path programs neither of them.
    return !cs->hw.degamma_lut && !cs->hw.ctm && cs->hw.gamma_lut && lut_entries(cs->hw.gamma_lut) == 256;
}

int color_check_luts(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    // Legacy tables leave before the size checks, since 256 entries need not match the platform's
    // gamma_lut_size.
    if (is_legacy_gamma(cs))
        return 0;
    // C8 planes look their colours up in the legacy palette, so every other LUT setup is refused
    // while one is in use, including a state with no gamma LUT at all.
    if (cs->palette_planes) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "C8 pixelformat requires the legacy LUT\n");
        return -EINVAL;
    }
    const auto& c = dev->__info.color;
    if (cs->hw.degamma_lut && lut_entries(cs->hw.degamma_lut) != c.degamma_lut_size) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid LUT size; got %d, expected %d\n",
                         static_cast<int>(lut_entries(cs->hw.degamma_lut)), static_cast<int>(c.degamma_lut_size));
        return -EINVAL;
    }
    if (cs->hw.gamma_lut && lut_entries(cs->hw.gamma_lut) != c.gamma_lut_size) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid LUT size; got %d, expected %d\n",
                         static_cast<int>(lut_entries(cs->hw.gamma_lut)), static_cast<int>(c.gamma_lut_size));
        return -EINVAL;
    }
    if (drm_color_lut_validate(cs->hw.degamma_lut, c.degamma_lut_checks) ||
        drm_color_lut_validate(cs->hw.gamma_lut, c.gamma_lut_checks))
        return -EINVAL;
    return 0;
}

const crtc_state* color_old_state(const crtc_state* cs)
{
    // Null comes back when the state belongs to no atomic commit. The callers then have nothing to
    // compare with: color_add_affected_planes adds no planes and color_set_luts_early answers
    // false.
    drm_kms_atomic_state* state = cs->uapi.owner_state;
    if (!state)
        return nullptr;
    drm_kms_crtc_state* old = drm_atomic_get_old_crtc_state(state, cs->uapi.crtc);
    return old ? to_crtc_state(old) : nullptr;
}

// A change of the gamma or CSC enable reprograms the pipe's planes, which
// carry those enables on these platforms.
int color_add_affected_planes(crtc_state* cs)
{
    const crtc_state* old = color_old_state(cs);
    if (!old || !cs->hw.active || drm_crtc_state_needs_modeset(&cs->uapi))
        return 0;
    if (cs->gamma_enable == old->gamma_enable && cs->csc_enable == old->csc_enable)
        return 0;
    vyra_device* dev = color_dev(cs);
    intel_crtc* crtc = crtc_of_state(cs);
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        if (plane->pipe != crtc->pipe)
            continue;
        // Before display version 9 the primary plane is taken even when it is inactive, as its
        // control register carries the enables for the pipe. From version 9 skl_color_commit sets
        // them for the background through SKL_BOTTOM_COLOR.
        bool wanted = (cs->active_planes & (1u << plane->id)) || (DISPLAY_VER(dev) < 9 && plane->id == PLANE_PRIMARY);
        if (!wanted)
            continue;
        drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(cs->uapi.owner_state, p);
        // The error is passed on unchanged, because the atomic core has to recognise a lock
        // conflict in order to back off and retry.
        if (IS_ERR(ps))
            return PTR_ERR(ps);
        cs->commit_planes |= 1u << plane->id;
    }
    return 0;
}

void color_set_luts_early(crtc_state* cs)
{
    // The flag is true only if the old state leaves the LUT hardware idle, so that tables written
    // ahead of the switch do not alter the picture being shown.
    const crtc_state* old = color_old_state(cs);
    vyra_device* dev = color_dev(cs);
    if (!old) {
        cs->luts_early = false;
        return;
    }
    // Geminilake is tested through csc_enable because its degamma table runs whenever the CSC
    // does, with or without a degamma blob. On Cherryview chv_load_luts also writes CGM_PIPE_MODE,
    // so the old and the new mode both have to be zero.
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
        cs->luts_early = !old->hw.gamma_lut && !old->csc_enable;
    else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        cs->luts_early = !old->cgm_mode && !cs->cgm_mode && !old->hw.gamma_lut;
    else
        cs->luts_early = !old->hw.gamma_lut && !old->hw.degamma_lut;
}

// Tells whether the pipe CSC itself has to compress full range to limited range. From display
// version 11 the output CSC does this in icl_load_csc_matrix, and the false returned here keeps
// ilk_ctm_to_csc_coeffs from scaling the matrix a second time.
bool csc_limited_range(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    bool fits = IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL) ||
                DISPLAY_VER(dev) == 9 || DISPLAY_VER(dev) == 10;
    return cs->limited_color_range && fits;
}

bool output_is_rgb(const crtc_state* cs) { return cs->output_format == INTEL_OUTPUT_FORMAT_RGB; }

int i9xx_color_check(crtc_state* cs)
{
    if (int err = color_check_luts(cs))
        return err;
    // With C8 planes the table serves as their colour map, so gamma stays off for the pipe. The
    // load hook still writes the table, as it does not look at gamma_enable.
    cs->gamma_enable = cs->hw.gamma_lut && !cs->palette_planes;
    cs->gamma_mode = (!cs->gamma_enable || is_legacy_gamma(cs)) ? 0 : 1;
    if (int err = color_add_affected_planes(cs))
        return err;
    color_set_luts_early(cs);
    return 0;
}

int chv_color_check(crtc_state* cs)
{
    if (int err = color_check_luts(cs))
        return err;
    // Cherryview has two gamma paths, and this check uses one at a time: a legacy LUT goes through
    // the pipe palette with cgm_mode at zero, while everything else goes through the CGM block
    // with gamma_enable off.
    bool legacy = is_legacy_gamma(cs);
    cs->gamma_enable = legacy && !cs->palette_planes;
    cs->gamma_mode = 0;
    cs->cgm_mode = 0;
    if (!legacy) {
        if (cs->hw.degamma_lut)
            cs->cgm_mode |= CGM_PIPE_MODE_DEGAMMA;
        if (cs->hw.ctm)
            cs->cgm_mode |= CGM_PIPE_MODE_CSC;
        if (cs->hw.gamma_lut)
            cs->cgm_mode |= CGM_PIPE_MODE_GAMMA;
    }
    if (int err = color_add_affected_planes(cs))
        return err;
    color_set_luts_early(cs);
    return 0;
}

int ilk_color_check(crtc_state* cs)
{
    if (int err = color_check_luts(cs))
        return err;
    cs->gamma_enable = cs->hw.gamma_lut && !cs->palette_planes;
    cs->csc_enable = !output_is_rgb(cs);
    cs->gamma_mode = (!cs->gamma_enable || is_legacy_gamma(cs)) ? 0 : 1;
    // For YCbCr output the position bit stays clear, which puts the matrix after the palette.
    // ilk_read_luts tests the same bit before it treats the palette as a gamma table.
    cs->csc_mode = !output_is_rgb(cs) ? CSC_BLACK_SCREEN_OFFSET : (CSC_POSITION_BEFORE_GAMMA | CSC_MODE_YUV_TO_RGB);
    if (int err = color_add_affected_planes(cs))
        return err;
    color_set_luts_early(cs);
    return 0;
}

// These platforms have a single pipe CSC and ilk_load_csc_matrix writes one matrix, so with both
// requested the CTM would win and the conversion to YCbCr would be lost. icl_color_check does not
// call this, because the output CSC does the conversion there.
int reject_ycbcr_ctm(const crtc_state* cs)
{
    if (!output_is_rgb(cs) && cs->hw.ctm) {
        drm_device_debug(&color_dev(cs)->drm, DRM_DBG_CAT_KMS, "YCBCR and CTM together are not possible\n");
        return -EINVAL;
    }
    return 0;
}

int ivb_color_check(crtc_state* cs)
{
    if (int err = color_check_luts(cs))
        return err;
    if (int err = reject_ycbcr_ctm(cs))
        return err;
    bool limited = csc_limited_range(cs);
    cs->gamma_enable = (cs->hw.gamma_lut || cs->hw.degamma_lut) && !cs->palette_planes;
    cs->csc_enable = !output_is_rgb(cs) || cs->hw.ctm || limited;
    // Split mode is chosen only when both LUTs exist and have to share the table. A single LUT of
    // either kind gets the full 10-bit table, and the csc_mode set below decides whether it acts
    // as gamma or as degamma.
    if (!cs->gamma_enable || is_legacy_gamma(cs))
        cs->gamma_mode = GAMMA_MODE_MODE_8BIT;
    else if (cs->hw.gamma_lut && cs->hw.degamma_lut)
        cs->gamma_mode = GAMMA_MODE_MODE_SPLIT;
    else
        cs->gamma_mode = GAMMA_MODE_MODE_10BIT;
    // Zero puts the matrix after the palette. That is needed for degamma, which has to act before
    // the matrix, and for YCbCr conversion and range compression, which have to work on
    // gamma-corrected values.
    cs->csc_mode = (cs->hw.degamma_lut || !output_is_rgb(cs) || limited) ? 0 : CSC_POSITION_BEFORE_GAMMA;
    if (int err = color_add_affected_planes(cs))
        return err;
    color_set_luts_early(cs);
    return 0;
}

int glk_color_check(crtc_state* cs)
{
    if (int err = color_check_luts(cs))
        return err;
    if (int err = reject_ycbcr_ctm(cs))
        return err;
    cs->gamma_enable = cs->hw.gamma_lut && !cs->palette_planes;
    // The degamma table is switched by csc_enable here, so a degamma LUT alone has to turn the CSC
    // on; ilk_load_csc_matrix then supplies an identity matrix.
    cs->csc_enable = cs->hw.degamma_lut || !output_is_rgb(cs) || cs->hw.ctm || cs->limited_color_range;
    cs->gamma_mode = (!cs->gamma_enable || is_legacy_gamma(cs)) ? GAMMA_MODE_MODE_8BIT : GAMMA_MODE_MODE_10BIT;
    cs->csc_mode = 0;
    if (int err = color_add_affected_planes(cs))
        return err;
    color_set_luts_early(cs);
    return 0;
}

int icl_color_check(crtc_state* cs)
{
    if (int err = color_check_luts(cs))
        return err;
    // The enables live in gamma_mode and csc_mode, which are pipe registers, so gamma_enable and
    // csc_enable are not set and no planes are added when they change. With C8 planes the legacy
    // LUT keeps the 8-bit layout, but the post-CSC enable stays off.
    u32 mode = 0;
    if (cs->hw.degamma_lut)
        mode |= PRE_CSC_GAMMA_ENABLE;
    if (cs->hw.gamma_lut && !cs->palette_planes)
        mode |= POST_CSC_GAMMA_ENABLE;
    if (cs->hw.gamma_lut && !is_legacy_gamma(cs))
        mode |= GAMMA_MODE_MODE_12BIT_MULTI_SEGMENTED;
    cs->gamma_mode = mode;
    cs->csc_mode = 0;
    if (cs->hw.ctm)
        cs->csc_mode |= ICL_CSC_ENABLE;
    if (!output_is_rgb(cs) || cs->limited_color_range)
        cs->csc_mode |= ICL_OUTPUT_CSC_ENABLE;
    color_set_luts_early(cs);
    return 0;
}

// ---------------------------------------------------------------------------
// CSC.

constexpr u64 CTM_SIGN = 1ull << 63;
// DRM passes matrix coefficients as sign and magnitude with 32 fraction bits, not as two's
// complement: -1.0 is 0x8000000100000000. This mask therefore yields the absolute value directly.
constexpr u64 CTM_MAGNITUDE = CTM_SIGN - 1;
constexpr u64 ctm_one = 1ull << 32;

// Clamped just below 4.0.
u64 ctm_clamp_below_4(u64 magnitude) { return magnitude >= 4 * ctm_one ? 4 * ctm_one - 1 : magnitude; }

// One magnitude in the pipe CSC format (sign left to the caller).
u16 csc_encode_magnitude(u64 abs)
{
    abs = ctm_clamp_below_4(abs);
    u32 exponent;
    int frac_bits;
    // Smaller magnitudes get more fraction bits, so each range makes use of the nine mantissa
    // bits. The exponent code falls from 3 to 0 as the value nears 1.0, then continues with 7 and
    // 6 for the two ranges above.
    if (abs < ctm_one / 8) {
        exponent = 3;
        frac_bits = 12;
    } else if (abs < ctm_one / 4) {
        exponent = 2;
        frac_bits = 11;
    } else if (abs < ctm_one / 2) {
        exponent = 1;
        frac_bits = 10;
    } else if (abs < ctm_one) {
        exponent = 0;
        frac_bits = 9;
    } else if (abs < 2 * ctm_one) {
        exponent = 7;
        frac_bits = 8;
    } else {
        exponent = 6;
        frac_bits = 7;
    }
    // Adding 4 rounds at bit 3, the lowest bit kept. For 1.0 the exponent is 7 with 8 fraction
    // bits: 1 << 32 shifted right by 21 is 0x800, 0x804 masks back to 0x800, and the result is
    // 0x7800. For 0.5 the shift is 20 and the result 0x0800.
    u64 mantissa = (abs >> (32 - frac_bits - 3)) + 4;
    // Just below 2.0 the shift gives 0xfff and rounding makes it 0x1003, which would run into the
    // exponent field. Saturating keeps the exponent and ends at 0xff8.
    if (mantissa > 0xfff)
        mantissa = 0xfff;
    mantissa &= 0xff8;
    return static_cast<u16>(exponent << 12 | static_cast<u32>(mantissa));
}

void csc_write_matrix(const crtc_state* cs, const u16 coeff[9], const u16 preoff[3], const u16 postoff[3],
                      bool output_csc)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    // Each matrix row fills two registers: the first two coefficients share one, the first in the
    // upper half, and the third sits alone in the upper half of the next.
    u32 words[6] = {
        static_cast<u32>(coeff[0]) << 16 | coeff[1], static_cast<u32>(coeff[2]) << 16,
        static_cast<u32>(coeff[3]) << 16 | coeff[4], static_cast<u32>(coeff[5]) << 16,
        static_cast<u32>(coeff[6]) << 16 | coeff[7], static_cast<u32>(coeff[8]) << 16,
    };
    if (output_csc) {
        for (int i = 0; i < 3; i++)
            intel_de_write(dev, OUTPUT_CSC_PREOFF(p, i), preoff[i]);
        for (int i = 0; i < 6; i++)
            intel_de_write(dev, OUTPUT_CSC_COEFF(p, i), words[i]);
        for (int i = 0; i < 3; i++)
            intel_de_write(dev, OUTPUT_CSC_POSTOFF(p, i), postoff[i]);
        return;
    }
    for (int i = 0; i < 3; i++)
        intel_de_write(dev, PIPE_CSC_PREOFF(p, i), preoff[i]);
    for (int i = 0; i < 6; i++)
        intel_de_write(dev, PIPE_CSC_COEFF(p, i), words[i]);
    // Below display version 7 the caller's postoff has no effect.
    if (DISPLAY_VER(dev) >= 7)
        for (int i = 0; i < 3; i++)
            intel_de_write(dev, PIPE_CSC_POSTOFF(p, i), postoff[i]);
}

void ilk_load_csc_matrix(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    bool limited = csc_limited_range(cs);
    // Only one matrix can be loaded, and a CTM comes first. Its coefficients already contain the
    // limited range scaling from ilk_ctm_to_csc_coeffs, so only the matching post-offset remains
    // to be chosen here.
    if (cs->hw.ctm) {
        u16 coeff[9];
        ilk_ctm_to_csc_coeffs(cs, coeff);
        csc_write_matrix(cs, coeff, csc_zero_offsets, limited ? csc_limited_range_postoff : csc_zero_offsets, false);
    } else if (!output_is_rgb(cs)) {
        csc_write_matrix(cs, csc_rgb_to_ycbcr, csc_zero_offsets, csc_rgb_to_ycbcr_postoff, false);
    } else if (limited) {
        csc_write_matrix(cs, csc_limited_range_coeffs, csc_zero_offsets, csc_limited_range_postoff, false);
    } else if (cs->csc_enable) {
        // Reached when the CSC is on although no conversion is wanted, which glk_color_check
        // causes for a lone degamma LUT.
        vyra_warn_on(dev, !IS_PLATFORM(dev, INTEL_GEMINILAKE), "drm_WARN_ON(!IS_PLATFORM(dev_priv, INTEL_GEMINILAKE))");
        csc_write_matrix(cs, csc_identity, csc_zero_offsets, csc_zero_offsets, false);
    }
    intel_de_write(dev, PIPE_CSC_MODE(color_pipe_of(cs)), cs->csc_mode);
}

void icl_load_csc_matrix(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    // The CTM goes to the pipe CSC and the YCbCr or limited range conversion to the separate
    // output CSC, so both can be active together. A matrix that is not needed keeps its old
    // contents, as icl_color_check leaves its enable bit in csc_mode clear.
    if (cs->hw.ctm) {
        u16 coeff[9];
        ilk_ctm_to_csc_coeffs(cs, coeff);
        csc_write_matrix(cs, coeff, csc_zero_offsets, csc_zero_offsets, false);
    }
    if (!output_is_rgb(cs))
        csc_write_matrix(cs, csc_rgb_to_ycbcr, csc_zero_offsets, csc_rgb_to_ycbcr_postoff, true);
    else if (cs->limited_color_range)
        csc_write_matrix(cs, csc_limited_range_coeffs, csc_zero_offsets, csc_limited_range_postoff, true);
    intel_de_write(dev, PIPE_CSC_MODE(color_pipe_of(cs)), cs->csc_mode);
}

// ---------------------------------------------------------------------------
// Commit hooks.

void i9xx_color_commit(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    // PIPECONF holds other pipe settings too, so only the gamma mode field is replaced.
    intel_de_rmw(dev, PIPECONF(dev->__info, color_pipe_of(cs)), PIPECONF_GAMMA_MODE_MASK_I9XX,
                 (cs->gamma_mode << PIPECONF_GAMMA_MODE_SHIFT) & PIPECONF_GAMMA_MODE_MASK_I9XX);
}

void ilk_color_commit(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    intel_de_rmw(dev, PIPECONF(dev->__info, color_pipe_of(cs)), PIPECONF_GAMMA_MODE_MASK_ILK,
                 (cs->gamma_mode << PIPECONF_GAMMA_MODE_SHIFT) & PIPECONF_GAMMA_MODE_MASK_ILK);
    ilk_load_csc_matrix(cs);
}

void hsw_color_commit(const crtc_state* cs)
{
    intel_de_write(color_dev(cs), GAMMA_MODE(color_pipe_of(cs)), cs->gamma_mode);
    ilk_load_csc_matrix(cs);
}

void skl_color_commit(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    // The background shown where no plane covers the pipe has its own enables, and they follow the
    // state so that it gets the same colour treatment as the planes.
    u32 bottom = 0;
    if (cs->gamma_enable)
        bottom |= SKL_BOTTOM_COLOR_GAMMA_ENABLE;
    if (cs->csc_enable)
        bottom |= SKL_BOTTOM_COLOR_CSC_ENABLE;
    intel_de_write(dev, SKL_BOTTOM_COLOR(dev->__info, p), bottom);
    intel_de_write(dev, GAMMA_MODE(p), cs->gamma_mode);
    if (DISPLAY_VER(dev) >= 11)
        icl_load_csc_matrix(cs);
    else
        ilk_load_csc_matrix(cs);
}

// ---------------------------------------------------------------------------
// Loads.

void load_lut_8bit(const crtc_state* cs, const drm_kms_blob* blob, bool gmch)
{
    if (!blob)
        return;
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    const drm_color_lut* lut = lut_data(blob);
    // Limits the load to the 256 palette registers. A shorter blob leaves the remaining registers
    // as they were.
    u32 n = lut_entries(blob) < 256 ? lut_entries(blob) : 256;
    for (u32 i = 0; i < n; i++) {
        color_reg reg = gmch ? PALETTE(dev->__info, p, static_cast<int>(i)) : LGC_PALETTE(p, static_cast<int>(i));
        intel_de_write(dev, reg, lut_8bit(&lut[i]));
    }
}

// Display version 7 (indexed) and 8 on (auto-increment) 10-bit loads.
void load_lut_10bit(const crtc_state* cs, const drm_kms_blob* blob, u32 prec_index, bool auto_increment)
{
    if (!blob)
        return;
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    const drm_color_lut* lut = lut_data(blob);
    u32 n = lut_entries(blob);
    // In split mode each LUT owns half of the table, so one call fills 512 slots.
    u32 hw = (prec_index & PAL_PREC_SPLIT_MODE) ? 512 : 1024;
    // With auto-increment the index is set once and each data write moves it on. Without it the
    // loop has to write the index before every entry, or all entries would land in the same slot.
    if (auto_increment)
        intel_de_write(dev, PREC_PAL_INDEX(p), prec_index | PAL_PREC_AUTO_INCREMENT);
    for (u32 i = 0; i < hw; i++) {
        // Spreads the blob over the slots so that the first and last entries always line up: with
        // 1024 entries and 512 slots, slot 1 takes entry 1023 / 511 = 2 and slot 511 takes entry
        // 1023. Equal sizes map one to one.
        const drm_color_lut* e = &lut[static_cast<u64>(i) * (n - 1) / (hw - 1)];
        if (!auto_increment)
            intel_de_write(dev, PREC_PAL_INDEX(p), prec_index + i);
        intel_de_write(dev, PREC_PAL_DATA(p), lut_10bit(e));
    }
    // Also ends auto-increment mode, so that a later access does not continue from the position
    // left by this load.
    intel_de_write(dev, PREC_PAL_INDEX(p), 0);
}

void load_ext_gc_max(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    // 1 << 16 stands for 1.0, one step above the largest 16-bit LUT value. These registers give
    // the end point for inputs beyond the normal range.
    for (int i = 0; i < 3; i++)
        dsb_queue_write(cs, PREC_PAL_EXT_GC_MAX(p, i), 1u << 16);
    if (DISPLAY_VER(dev) >= 10)
        for (int i = 0; i < 3; i++)
            dsb_queue_write(cs, PREC_PAL_EXT2_GC_MAX(p, i), 1u << 16);
}

void load_degamma(const crtc_state* cs, bool linear_ramp)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    u32 size = dev->__info.color.degamma_lut_size;
    // Writing zero first turns auto-increment off and rewinds the index, so the data writes below
    // start at entry 0.
    intel_de_write(dev, PRE_CSC_GAMC_INDEX(p), 0);
    intel_de_write(dev, PRE_CSC_GAMC_INDEX(p), PRE_CSC_GAMC_AUTO_INCREMENT);
    const drm_color_lut* lut = cs->hw.degamma_lut ? lut_data(cs->hw.degamma_lut) : nullptr;
    for (u32 i = 0; i < size; i++) {
        // One value serves all three colours, and a blob supplies it from its green channel. With
        // 33 entries the ramp rises by 65536 / 32 = 2048 per step and ends at 65536, which is 1.0.
        // Without linear_ramp the state has to hold a degamma LUT.
        u32 v = linear_ramp ? static_cast<u32>(static_cast<u64>(i) * 65536 / (size - 1)) : lut[i].green;
        intel_de_write(dev, PRE_CSC_GAMC_DATA(p), v);
    }
    // The slots after the table hold the values for inputs above 1.0, here held at 1.0. A table of
    // 33 entries leaves two of them to fill.
    for (u32 i = size; i < 35; i++)
        intel_de_write(dev, PRE_CSC_GAMC_DATA(p), 1u << 16);
    intel_de_write(dev, PRE_CSC_GAMC_INDEX(p), 0);
}

void i9xx_load_luts(const crtc_state* cs)
{
    // The palette needs the pipe's clock, so the PLL has to be running before the load.
    intel_assert_dpll_state(color_dev(cs), color_pipe_of(cs), true);
    load_lut_8bit(cs, cs->hw.gamma_lut, true);
}

void i965_load_gamma(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    const drm_kms_blob* blob = cs->hw.gamma_lut;
    if (cs->gamma_mode == 0) {
        load_lut_8bit(cs, blob, true);
        return;
    }
    if (!blob)
        return;
    const drm_color_lut* lut = lut_data(blob);
    u32 n = lut_entries(blob);
    // Each entry takes a low and a high word, except the last, which goes to the three PIPEGCMAX
    // registers: a LUT of 129 entries fills 256 palette registers plus the maximums.
    for (u32 i = 0; i + 1 < n; i++) {
        intel_de_write(dev, PALETTE(dev->__info, p, static_cast<int>(2 * i)), lut_10p6_ldw(&lut[i]));
        intel_de_write(dev, PALETTE(dev->__info, p, static_cast<int>(2 * i + 1)), lut_10p6_udw(&lut[i]));
    }
    intel_de_write(dev, PIPEGCMAX(dev->__info, p, 0), lut[n - 1].red);
    intel_de_write(dev, PIPEGCMAX(dev->__info, p, 1), lut[n - 1].green);
    intel_de_write(dev, PIPEGCMAX(dev->__info, p, 2), lut[n - 1].blue);
}

void i965_load_luts(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    // A DSI output is clocked from its own PLL, so the pipe's DPLL may be off.
    if (cs->output_types & (1u << INTEL_OUTPUT_DSI))
        intel_assert_dsi_pll_state(dev, true);
    else
        intel_assert_dpll_state(dev, color_pipe_of(cs), true);
    i965_load_gamma(cs);
}

// CGM CSC: S3.12 after rounding at bit 19, clamped below 8.0.
u32 cgm_csc_coeff(u64 v)
{
    u64 abs = (v & CTM_MAGNITUDE) + (1ull << 19);
    if (abs >= 8 * ctm_one)
        abs = 8 * ctm_one - 1;
    u32 c = static_cast<u32>((abs >> 32) & 0x7) << 12 | static_cast<u32>((abs >> 20) & 0xfff);
    // The format is sign and magnitude like the input, so the sign is only moved: 1.0 gives 0x1000
    // and -0.5 gives 0x8800.
    if (v & CTM_SIGN)
        c |= 1u << 15;
    return c;
}

void chv_load_luts(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    if ((cs->cgm_mode & CGM_PIPE_MODE_CSC) && cs->hw.ctm) {
        const u64* m = static_cast<const drm_color_ctm*>(cs->hw.ctm->data)->matrix;
        // Nine coefficients fill five registers, two to each with the even index in the lower
        // half, and the ninth is alone in the last.
        for (int i = 0; i < 4; i++)
            intel_de_write(dev, CGM_PIPE_CSC_COEFF(p, i), cgm_csc_coeff(m[2 * i + 1]) << 16 | cgm_csc_coeff(m[2 * i]));
        intel_de_write(dev, CGM_PIPE_CSC_COEFF(p, 4), cgm_csc_coeff(m[8]));
    }
    if ((cs->cgm_mode & CGM_PIPE_MODE_DEGAMMA) && cs->hw.degamma_lut) {
        const drm_color_lut* lut = lut_data(cs->hw.degamma_lut);
        for (u32 i = 0; i < lut_entries(cs->hw.degamma_lut); i++) {
            int idx = static_cast<int>(i);
            intel_de_write(dev, CGM_PIPE_DEGAMMA(p, idx, 0), lut_round(lut[i].green, 14) << 16 | lut_round(lut[i].blue, 14));
            intel_de_write(dev, CGM_PIPE_DEGAMMA(p, idx, 1), lut_round(lut[i].red, 14));
        }
    }
    // CGM gamma takes the place of the pipe palette. Otherwise the palette path runs, and with no
    // gamma blob it only asserts the PLL state, because chv_color_check keeps gamma_mode at 0.
    if ((cs->cgm_mode & CGM_PIPE_MODE_GAMMA) && cs->hw.gamma_lut) {
        const drm_color_lut* lut = lut_data(cs->hw.gamma_lut);
        for (u32 i = 0; i < lut_entries(cs->hw.gamma_lut); i++) {
            int idx = static_cast<int>(i);
            intel_de_write(dev, CGM_PIPE_GAMMA(p, idx, 0), lut_round(lut[i].green, 10) << 16 | lut_round(lut[i].blue, 10));
            intel_de_write(dev, CGM_PIPE_GAMMA(p, idx, 1), lut_round(lut[i].red, 10));
        }
    } else {
        i965_load_luts(cs);
    }
    // Comes after the matrix and the tables, so a stage is switched on only once its contents are
    // in place.
    intel_de_write(dev, CGM_PIPE_MODE(p), cs->cgm_mode);
}

void ilk_load_luts(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    switch (cs->gamma_mode) {
    case 0:
        load_lut_8bit(cs, cs->hw.gamma_lut, false);
        break;
    case 1:
        if (const drm_kms_blob* blob = cs->hw.gamma_lut) {
            const drm_color_lut* lut = lut_data(blob);
            for (u32 i = 0; i < lut_entries(blob); i++)
                intel_de_write(dev, PREC_PALETTE(p, static_cast<int>(i)), lut_10bit(&lut[i]));
        }
        break;
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
}

void ivb_bdw_load_luts(const crtc_state* cs, bool auto_increment)
{
    // The 10-bit table may hold a lone degamma LUT, so whichever blob exists is loaded. Split mode
    // ignores this choice and loads both.
    const drm_kms_blob* blob = cs->hw.gamma_lut ? cs->hw.gamma_lut : cs->hw.degamma_lut;
    switch (cs->gamma_mode) {
    case GAMMA_MODE_MODE_8BIT:
        load_lut_8bit(cs, blob, false);
        break;
    case GAMMA_MODE_MODE_10BIT:
        load_lut_10bit(cs, blob, 0, auto_increment);
        load_ext_gc_max(cs);
        break;
    case GAMMA_MODE_MODE_SPLIT:
        // Degamma fills slots 0 to 511, and the gamma load below fills 512 to 1023.
        load_lut_10bit(cs, cs->hw.degamma_lut, PAL_PREC_SPLIT_MODE | 0, auto_increment);
        load_ext_gc_max(cs);
        load_lut_10bit(cs, cs->hw.gamma_lut, PAL_PREC_SPLIT_MODE | 512, auto_increment);
        break;
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
}

void ivb_load_luts(const crtc_state* cs) { ivb_bdw_load_luts(cs, false); }
void bdw_load_luts(const crtc_state* cs) { ivb_bdw_load_luts(cs, true); }

void glk_load_luts(const crtc_state* cs)
{
    // Programmed even without a blob: the degamma stage runs whenever csc_enable is set, for
    // example for a CTM, and a table left from an earlier state would distort the colours. The
    // linear ramp passes them through.
    load_degamma(cs, !cs->hw.degamma_lut);
    switch (cs->gamma_mode) {
    case GAMMA_MODE_MODE_8BIT:
        load_lut_8bit(cs, cs->hw.gamma_lut, false);
        break;
    case GAMMA_MODE_MODE_10BIT:
        load_lut_10bit(cs, cs->hw.gamma_lut, 0, true);
        load_ext_gc_max(cs);
        break;
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
}

void icl_load_multi_segment(const crtc_state* cs)
{
    const drm_kms_blob* blob = cs->hw.gamma_lut;
    // The highest entry used below is 262144, which is 8 * 128 * 256, so the blob needs at least
    // one more entry than that.
    if (!blob || lut_entries(blob) < 262145)
        return;
    pipe p = color_pipe_of(cs);
    const drm_color_lut* lut = lut_data(blob);
    dsb_queue_write(cs, PREC_PAL_MULTI_SEG_INDEX(p), PAL_PREC_AUTO_INCREMENT);
    // The finest segment near black takes entries 0 to 8 one by one.
    for (u32 i = 0; i < 9; i++) {
        dsb_queue_indexed_write(cs, PREC_PAL_MULTI_SEG_DATA(p), lut_12p4_ldw(&lut[i]));
        dsb_queue_indexed_write(cs, PREC_PAL_MULTI_SEG_DATA(p), lut_12p4_udw(&lut[i]));
    }
    dsb_queue_write(cs, PREC_PAL_INDEX(p), PAL_PREC_AUTO_INCREMENT);
    // The second segment takes every eighth entry, from 8 up to 2048. It begins at 1 because entry
    // 0 has already gone out with the finest segment.
    for (u32 i = 1; i <= 256; i++) {
        dsb_queue_indexed_write(cs, PREC_PAL_DATA(p), lut_12p4_ldw(&lut[8 * i]));
        dsb_queue_indexed_write(cs, PREC_PAL_DATA(p), lut_12p4_udw(&lut[8 * i]));
    }
    // The third segment spans the whole range in steps of 1024, up to entry 261120. It continues
    // at the index where the second one stopped, so these two loops have to keep their order and
    // lengths.
    for (u32 i = 0; i < 256; i++) {
        dsb_queue_indexed_write(cs, PREC_PAL_DATA(p), lut_12p4_ldw(&lut[1024 * i]));
        dsb_queue_indexed_write(cs, PREC_PAL_DATA(p), lut_12p4_udw(&lut[1024 * i]));
    }
    // The final entry has no slot in the table and is written as the maximum for each colour.
    const drm_color_lut* last = &lut[262144];
    dsb_queue_write(cs, PREC_PAL_GC_MAX(p, 0), last->red);
    dsb_queue_write(cs, PREC_PAL_GC_MAX(p, 1), last->green);
    dsb_queue_write(cs, PREC_PAL_GC_MAX(p, 2), last->blue);
    load_ext_gc_max(cs);
}

void icl_load_luts(const crtc_state* cs)
{
    // No linear ramp is needed here, because icl_color_check sets PRE_CSC_GAMMA_ENABLE only
    // together with a degamma LUT.
    if (cs->hw.degamma_lut)
        load_degamma(cs, false);
    switch (cs->gamma_mode & GAMMA_MODE_MODE_MASK) {
    case GAMMA_MODE_MODE_8BIT:
        load_lut_8bit(cs, cs->hw.gamma_lut, false);
        break;
    case GAMMA_MODE_MODE_10BIT:
        load_lut_10bit(cs, cs->hw.gamma_lut, 0, true);
        load_ext_gc_max(cs);
        break;
    case GAMMA_MODE_MODE_12BIT_MULTI_SEGMENTED:
        icl_load_multi_segment(cs);
        break;
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
    // Submits what icl_load_multi_segment and load_ext_gc_max queued, so it has to follow the
    // switch. The degamma, 8-bit and 10-bit entry loads write their registers directly.
    dsb_execute(cs);
}

// ---------------------------------------------------------------------------
// Readouts.

void set_read_lut(crtc_state* cs, drm_kms_blob* blob)
{
    // The state takes over the new blob's reference and drops the one it held. A null blob, from a
    // failed allocation, leaves the state without a gamma LUT.
    if (cs->hw.gamma_lut)
        drm_property_blob_unref(cs->hw.gamma_lut);
    cs->hw.gamma_lut = blob;
}

drm_kms_blob* read_lut_8bit(const crtc_state* cs, bool gmch)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    drm_kms_blob* blob = lut_blob_new(dev, 256);
    if (!blob)
        return nullptr;
    auto* lut = static_cast<drm_color_lut*>(blob->data);
    for (int i = 0; i < 256; i++) {
        color_reg reg = gmch ? PALETTE(dev->__info, p, i) : LGC_PALETTE(p, i);
        lut_from_8bit(intel_de_read(dev, reg), &lut[i]);
    }
    return blob;
}

drm_kms_blob* read_lut_10bit(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    u32 n = dev->__info.color.gamma_lut_size;
    vyra_warn_on(dev, n != 1024, "drm_WARN_ON(lut_size != hw_lut_size)");
    drm_kms_blob* blob = lut_blob_new(dev, n);
    if (!blob)
        return nullptr;
    auto* lut = static_cast<drm_color_lut*>(blob->data);
    // Starts at slot 0 and lets each data read advance the index, so the entries have to be read
    // in order and exactly once.
    intel_de_write(dev, PREC_PAL_INDEX(p), PAL_PREC_AUTO_INCREMENT);
    for (u32 i = 0; i < n; i++)
        lut_from_10bit(intel_de_read(dev, PREC_PAL_DATA(p)), &lut[i]);
    intel_de_write(dev, PREC_PAL_INDEX(p), 0);
    return blob;
}

void i9xx_read_luts(crtc_state* cs)
{
    if (cs->gamma_enable)
        set_read_lut(cs, read_lut_8bit(cs, true));
}

drm_kms_blob* i965_read_gamma(const crtc_state* cs)
{
    if (cs->gamma_mode == 0)
        return read_lut_8bit(cs, true);
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    u32 n = dev->__info.color.gamma_lut_size;
    drm_kms_blob* blob = lut_blob_new(dev, n);
    if (!blob)
        return nullptr;
    auto* lut = static_cast<drm_color_lut*>(blob->data);
    for (u32 i = 0; i + 1 < n; i++)
        lut_from_10p6(intel_de_read(dev, PALETTE(dev->__info, p, static_cast<int>(2 * i))),
                      intel_de_read(dev, PALETTE(dev->__info, p, static_cast<int>(2 * i + 1))), &lut[i]);
    u32 max[3];
    for (int c = 0; c < 3; c++) {
        max[c] = intel_de_read(dev, PIPEGCMAX(dev->__info, p, c));
        // The register can hold 0x10000 for 1.0, and the cast to u16 below would turn that into 0.
        // Clamping keeps it at full scale.
        if (max[c] > 0xffff)
            max[c] = 0xffff;
    }
    lut[n - 1] = {static_cast<u16>(max[0]), static_cast<u16>(max[1]), static_cast<u16>(max[2]), 0};
    return blob;
}

void i965_read_luts(crtc_state* cs)
{
    if (cs->gamma_enable)
        set_read_lut(cs, i965_read_gamma(cs));
}

void chv_read_luts(crtc_state* cs)
{
    // With the CGM gamma stage off, any table in use is the pipe palette, which the older readout
    // covers.
    if (!(cs->cgm_mode & CGM_PIPE_MODE_GAMMA)) {
        i965_read_luts(cs);
        return;
    }
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    u32 n = dev->__info.color.gamma_lut_size;
    drm_kms_blob* blob = lut_blob_new(dev, n);
    if (blob) {
        auto* lut = static_cast<drm_color_lut*>(blob->data);
        for (u32 i = 0; i < n; i++) {
            // Mirrors chv_load_luts: word 0 holds green above blue, word 1 holds red. The ten bits
            // return in the upper part of each 16-bit value.
            u32 w0 = intel_de_read(dev, CGM_PIPE_GAMMA(p, static_cast<int>(i), 0));
            u32 w1 = intel_de_read(dev, CGM_PIPE_GAMMA(p, static_cast<int>(i), 1));
            lut[i] = {static_cast<u16>((w1 & 0x3ff) << 6), static_cast<u16>(((w0 >> 16) & 0x3ff) << 6),
                      static_cast<u16>((w0 & 0x3ff) << 6), 0};
        }
    }
    set_read_lut(cs, blob);
}

void ilk_read_luts(crtc_state* cs)
{
    // The palette counts as a gamma table only if the matrix comes before it. In other cases the
    // state's LUT is left untouched.
    if (!cs->gamma_enable || !(cs->csc_mode & CSC_POSITION_BEFORE_GAMMA))
        return;
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    switch (cs->gamma_mode) {
    case 0:
        set_read_lut(cs, read_lut_8bit(cs, false));
        break;
    case 1: {
        u32 n = dev->__info.color.gamma_lut_size;
        drm_kms_blob* blob = lut_blob_new(dev, n);
        if (blob) {
            auto* lut = static_cast<drm_color_lut*>(blob->data);
            for (u32 i = 0; i < n; i++)
                lut_from_10bit(intel_de_read(dev, PREC_PALETTE(p, static_cast<int>(i))), &lut[i]);
        }
        set_read_lut(cs, blob);
        break;
    }
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
}

void glk_read_luts(crtc_state* cs)
{
    if (!cs->gamma_enable)
        return;
    switch (cs->gamma_mode) {
    case GAMMA_MODE_MODE_8BIT:
        set_read_lut(cs, read_lut_8bit(cs, false));
        break;
    case GAMMA_MODE_MODE_10BIT:
        set_read_lut(cs, read_lut_10bit(cs));
        break;
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
}

void icl_read_luts(crtc_state* cs)
{
    if (!(cs->gamma_mode & POST_CSC_GAMMA_ENABLE))
        return;
    vyra_device* dev = color_dev(cs);
    pipe p = color_pipe_of(cs);
    switch (cs->gamma_mode & GAMMA_MODE_MODE_MASK) {
    case GAMMA_MODE_MODE_8BIT:
        set_read_lut(cs, read_lut_8bit(cs, false));
        break;
    case GAMMA_MODE_MODE_10BIT:
        set_read_lut(cs, read_lut_10bit(cs));
        break;
    case GAMMA_MODE_MODE_12BIT_MULTI_SEGMENTED: {
        drm_kms_blob* blob = lut_blob_new(dev, dev->__info.color.gamma_lut_size);
        if (blob) {
            auto* lut = static_cast<drm_color_lut*>(blob->data);
            // Only the nine entries of the finest segment are read back and the rest stay zero.
            // intel_color_lut_equal compares just those nine in this mode, so the two counts have
            // to change together.
            memset(lut, 0, blob->length);
            intel_de_write(dev, PREC_PAL_MULTI_SEG_INDEX(p), PAL_PREC_AUTO_INCREMENT);
            for (int i = 0; i < 9; i++) {
                u32 ldw = intel_de_read(dev, PREC_PAL_MULTI_SEG_DATA(p));
                u32 udw = intel_de_read(dev, PREC_PAL_MULTI_SEG_DATA(p));
                lut_from_12p4(ldw, udw, &lut[i]);
            }
            intel_de_write(dev, PREC_PAL_MULTI_SEG_INDEX(p), 0);
        }
        set_read_lut(cs, blob);
        break;
    }
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        break;
    }
}

}  // namespace

void ilk_ctm_to_csc_coeffs(const crtc_state* cs, u16 coeffs[9])
{
    // Needs a state with a CTM set; there is no null check.
    const u64* m = static_cast<const drm_color_ctm*>(cs->hw.ctm->data)->matrix;
    bool limited = csc_limited_range(cs);
    for (int i = 0; i < 9; i++) {
        u64 abs = m[i] & CTM_MAGNITUDE;
        if (limited) {
            // Scales by 219 / 255, the part of the 8-bit range that limited range RGB uses.
            // 0xdbdbdbdb is that ratio with 32 fraction bits. Dividing by 4 first keeps the
            // product within 64 bits, and shifting by 30 instead of 32 undoes it, so 1.0 becomes
            // about 0.859.
            abs = ctm_clamp_below_4(abs) >> 2;
            abs = (abs * 0xdbdbdbdbull) >> 30;
        }
        u16 c = csc_encode_magnitude(abs);
        // The encoded exponent and mantissa end at bit 14, which leaves bit 15 free for the sign.
        if (m[i] & CTM_SIGN)
            c |= 1u << 15;
        coeffs[i] = c;
    }
}

void intel_color_init(intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    // The hook table belongs to the device, not the CRTC. The choice below depends on device data
    // alone, so calls for several CRTCs store the same hooks.
    intel_display_hook_table* h = &dev->display;
    const auto& c = dev->__info.color;
    if (drm_crtc_set_gamma_size(&crtc->base, 256))
        return;
    // Has to be tested before the display versions: Valleyview and Cherryview have versions 7 and
    // 8 and would otherwise get the Ivybridge or Broadwell hooks.
    if (dev->__info.display.has_gmch) {
        if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
            h->colour_check = chv_color_check;
            h->colour_load_luts = chv_load_luts;
            h->colour_read_luts = chv_read_luts;
        } else if (DISPLAY_VER(dev) >= 4) {
            h->colour_check = i9xx_color_check;
            h->colour_load_luts = i965_load_luts;
            h->colour_read_luts = i965_read_luts;
        } else {
            h->colour_check = i9xx_color_check;
            h->colour_load_luts = i9xx_load_luts;
            h->colour_read_luts = i9xx_read_luts;
        }
        h->colour_commit = i9xx_color_commit;
    } else if (DISPLAY_VER(dev) >= 11) {
        h->colour_check = icl_color_check;
        h->colour_commit = skl_color_commit;
        h->colour_load_luts = icl_load_luts;
        h->colour_read_luts = icl_read_luts;
    } else if (DISPLAY_VER(dev) == 10) {
        h->colour_check = glk_color_check;
        h->colour_commit = skl_color_commit;
        h->colour_load_luts = glk_load_luts;
        h->colour_read_luts = glk_read_luts;
    } else if (DISPLAY_VER(dev) == 9 || DISPLAY_VER(dev) == 8 || DISPLAY_VER(dev) == 7) {
        h->colour_check = ivb_color_check;
        // Ivybridge keeps its gamma mode in PIPECONF and so shares the Ironlake commit, while
        // Haswell and Broadwell write the GAMMA_MODE register.
        h->colour_commit = DISPLAY_VER(dev) == 9 ? skl_color_commit
                           : IS_PLATFORM(dev, INTEL_IVYBRIDGE) ? ilk_color_commit
                                                                 : hsw_color_commit;
        h->colour_load_luts = DISPLAY_VER(dev) == 7 ? ivb_load_luts : bdw_load_luts;
        // No readout exists for these versions, so users of the hook have to test for null.
        // intel_color_gamma_bit_precision returns 0 for them as well.
        h->colour_read_luts = nullptr;
    } else {
        h->colour_check = ilk_color_check;
        h->colour_commit = ilk_color_commit;
        h->colour_load_luts = ilk_load_luts;
        h->colour_read_luts = ilk_read_luts;
    }
    // The matrix property is offered only where the platform has a degamma table.
    drm_crtc_add_color_mgmt_props(&crtc->base, c.degamma_lut_size, c.degamma_lut_size != 0, c.gamma_lut_size);
}

int intel_color_gamma_bit_precision(const crtc_state* cs)
{
    vyra_device* dev = color_dev(cs);
    if (dev->__info.display.has_gmch) {
        // Tested before gamma_enable, which chv_color_check leaves off whenever the CGM block does
        // the gamma.
        if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && (cs->cgm_mode & CGM_PIPE_MODE_GAMMA))
            return 10;
        if (!cs->gamma_enable)
            return 0;
        switch (cs->gamma_mode) {
        case 0:
            return 8;
        case 1:
            // The 10.6 layout stores all 16 bits of each entry, so the comparison can be exact.
            return 16;
        default:
            VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
            return 0;
        }
    }
    if (DISPLAY_VER(dev) >= 11) {
        if (!(cs->gamma_mode & POST_CSC_GAMMA_ENABLE))
            return 0;
        switch (cs->gamma_mode & GAMMA_MODE_MODE_MASK) {
        case 0:
            return 8;
        case 1:
            return 10;
        case 3:
            return 16;
        default:
            VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
            return 0;
        }
    }
    // Limited to the platforms and states whose readout yields a gamma table; the Ironlake
    // condition matches the early return in ilk_read_luts. The others report 0.
    bool compared = (DISPLAY_VER(dev) == 10 && cs->gamma_enable) ||
                    (IS_PLATFORM(dev, INTEL_IRONLAKE) && cs->gamma_enable && (cs->csc_mode & CSC_POSITION_BEFORE_GAMMA));
    if (!compared)
        return 0;
    switch (cs->gamma_mode) {
    case 0:
        return 8;
    case 1:
        return 10;
    default:
        VYRA_MISSING_CASE("crtc_state->gamma_mode", cs->gamma_mode);
        return 0;
    }
}

bool intel_color_lut_equal(const drm_kms_blob* blob1, const drm_kms_blob* blob2, u32 gamma_mode, u32 bit_precision)
{
    // Two missing LUTs count as equal, a missing one against a present one does not.
    if (!blob1 || !blob2)
        return !blob1 && !blob2;
    u32 n = lut_entries(blob1);
    if (n != lut_entries(blob2))
        return false;
    // Allows for the bits lost in the hardware format: 8 bits gives 0xff, 10 bits gives 0x3f, and
    // 16 bits demands an exact match.
    u32 tolerance = 0xffffu >> bit_precision;
    u32 compared;
    switch (gamma_mode & GAMMA_MODE_MODE_MASK) {
    case 0:
    case 1:
        compared = n;
        break;
    case 3:
        // icl_read_luts fills only the first nine entries in this mode, so comparing more would
        // report a mismatch against its zeroes.
        compared = n < 9 ? n : 9;
        break;
    default:
        VYRA_MISSING_CASE("gamma_mode", gamma_mode);
        return false;
    }
    const drm_color_lut* a = lut_data(blob1);
    const drm_color_lut* b = lut_data(blob2);
    // The u16 operands are promoted to int, so the difference cannot wrap.
    auto close = [tolerance](u16 x, u16 y) { return (x > y ? x - y : y - x) <= static_cast<int>(tolerance); };
    for (u32 i = 0; i < compared; i++)
        if (!close(a[i].red, b[i].red) || !close(a[i].green, b[i].green) || !close(a[i].blue, b[i].blue))
            return false;
    return true;
}

}  // namespace vmod
