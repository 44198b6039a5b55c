// Universal-plane watermarks (display version 9 on): the levels of every
// plane, the DBUF state and DDB shares, the SAGV mask and the register
// writes of the commit.
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_shared.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/math64.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Marks a level that cannot be used, stored as its minimum DDB demand. Pipe shares are differences
// of 16-bit offsets with the cursor's part taken off, so a plane carrying this demand never fits
// when skl_crtc_plane_shares_compute adds up a level.
constexpr u16 wm_impossible = 0xffff;
// 1.0 in 16.16: the upper 16 bits hold the whole part, so 0x18000 stands for 1.5.
constexpr u32 wm_fixed16_one = 1u << 16;

// ---------------------------------------------------------------------------
// 16.16 fixed point with 64-bit intermediates; an overflow warns and
// truncates.

u32 wm_fixed16_clamp(u64 v, const char* text)
{
    WARN(v > 0xffffffffull, "%s\n", text);
    return static_cast<u32>(v);
}

// Whole numbers beyond 0xffff warn, and the shift then drops their upper bits.
u32 wm_u32_to_fixed16(u32 v)
{
    WARN(v > 0xffffu, "%s\n", "WARN_ON(val > ((u16)~0U))");
    return v << 16;
}

// Divides two whole numbers into a 16.16 result, rounding up in the last fraction bit so that a
// demand is not understated: 5 / 4 gives 0x14000, and 1 / 3 gives 21846 rather than 21845. The
// divisor must not be zero.
u32 wm_div_fixed16(u64 val, u32 d)
{
    u64 tmp = u64_div(val * 0x10000ull + d - 1, d);
    return wm_fixed16_clamp(tmp, "WARN_ON(tmp > ((u32)~0U))");
}

// A whole number times a 16.16 value is again 16.16, so no shift follows the product.
u32 wm_mul_u32_fixed16(u32 a, u32 b) { return wm_fixed16_clamp(static_cast<u64>(a) * b, "WARN_ON(val > ((u32)~0U))"); }

u32 wm_add_fixed16(u32 a, u32 b) { return wm_fixed16_clamp(static_cast<u64>(a) + b, "WARN_ON(val > ((u32)~0U))"); }

// 0x14000 (1.25) becomes 2 and 0x20000 stays 2. The sum is taken in 64 bits because a value near
// 0xffffffff would otherwise wrap to a tiny result.
u32 wm_fixed16_round_up(u32 v) { return static_cast<u32>((static_cast<u64>(v) + 0xffff) >> 16); }

bool wm_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

vyra_device* wm_state_device(const display_atomic_state* state) { return to_vyra_device(state->base.dev); }

// The mask is 8 bits wide, so plane ids must stay below 8; a higher one would give an empty mask.
u8 wm_plane_bit(plane_id id) { return static_cast<u8>(1u << id); }

// Y-tiled family: codes 2 to 8; render-compressed: 4 to 8.
bool wm_mod_y_tiled(u64 m) { return m >= MOD_Y_TILED && m <= MOD_Y_TILED_GEN12_RC_CCS_CC; }
bool wm_mod_rc(u64 m) { return m >= MOD_Y_TILED_CCS && m <= MOD_Y_TILED_GEN12_RC_CCS_CC; }

bool wm_plane_visible(const crtc_state* cstate, const plane_state* pstate)
{
    if (!cstate->hw.active)
        return false;
    // A cursor counts as soon as it has a framebuffer, whatever its visible flag says, so moving
    // it off the screen and back does not change its watermarks.
    if (to_intel_plane(pstate->uapi.plane)->id == PLANE_CURSOR)
        return pstate->hw.fb != nullptr;
    return pstate->uapi.visible;
}

}  // namespace

// ---------------------------------------------------------------------------
// Levels.

int skl_wm_params_compute(const vyra_device* dev, const crtc_state* cstate, u32 width,
                          const drm_kms_format_info* format, u64 modifier, u32 rotation, u32 plane_pixel_rate,
                          skl_wm_params* wp, int colour_plane)
{
    // A second colour plane exists only for semiplanar YUV. This error leaves wp as the caller
    // passed it, since the reset comes after the check.
    if (colour_plane == 1 && !intel_format_is_semiplanar_yuv(format, modifier)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Non planar format have single plane\n");
        return -EINVAL;
    }
    *wp = {};
    wp->y_tiled = wm_mod_y_tiled(modifier);
    wp->x_tiled = modifier == MOD_X_TILED;
    wp->rc_surface = wm_mod_rc(modifier);
    wp->is_planar = intel_format_is_semiplanar_yuv(format, modifier);
    wp->width = width;
    // The chroma plane has half as many samples across, each holding a Cb/Cr pair. For NV12 at
    // 1920 pixels that is 960 samples of 2 bytes, so a chroma line is as long in bytes as a luma
    // line.
    if (colour_plane == 1 && wp->is_planar)
        wp->width /= 2;
    // Without a format the pixel size is 0, which makes bytes_per_line 0 and, for a plane turned
    // by 90 or 270 degrees, ends in the -EINVAL below.
    wp->cpp = format ? format->block_bytes[colour_plane] : 0;
    wp->pixel_rate = plane_pixel_rate;

    // The block size is the unit of the blocks-per-line and method 1 divisions. It is 256 bytes
    // for one-byte pixels in the MOD_YF_TILED layout from version 11, and 512 otherwise.
    wp->block_size = (DISPLAY_VER(dev) >= 11 && modifier == MOD_YF_TILED && wp->cpp == 1) ? 256 : 512;

    // Turned by 90 or 270 degrees, the minimum number of lines depends on the pixel size so that
    // cpp times lines is 16 in the three accepted cases. Other sizes, such as 8 bytes, are
    // refused.
    if (rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) {
        switch (wp->cpp) {
        case 1:
            wp->min_scanlines = 16;
            break;
        case 2:
            wp->min_scanlines = 8;
            break;
        case 4:
            wp->min_scanlines = 4;
            break;
        default:
            VYRA_MISSING_CASE("wp->cpp", wp->cpp);
            return -EINVAL;
        }
    } else {
        wp->min_scanlines = 4;
    }
    // Version 9 doubles the minimum: 8 lines unrotated, up to 32 for rotated one-byte pixels.
    if (DISPLAY_VER(dev) == 9)
        wp->min_scanlines *= 2;

    // Example for the branches below: 1920 pixels of 4 bytes are 7680 bytes per line, or 15 blocks
    // of 512.
    wp->bytes_per_line = wp->width * wp->cpp;
    if (wp->y_tiled) {
        // Y-tiled surfaces are counted over a group of min_scanlines lines and then averaged,
        // which is why the result has a fraction. With 7680 bytes and 4 lines from version 10 on:
        // 30720 / 512 = 60, plus 1 is 61, and 61 / 4 gives 15.25 blocks per line.
        u32 n = wm_div_round_up(wp->bytes_per_line * wp->min_scanlines, wp->block_size);
        if (DISPLAY_VER(dev) >= 10)
            n++;
        wp->blocks_per_line = wm_div_fixed16(n, wp->min_scanlines);
    } else {
        // Linear and X-tiled lines take whole blocks. One more is added except for X-tiled on
        // version 9, so 7680 bytes count as 16 blocks, or 15 in that one case.
        u32 n = wm_div_round_up(wp->bytes_per_line, wp->block_size);
        if (!wp->x_tiled || DISPLAY_VER(dev) >= 10)
            n++;
        wp->blocks_per_line = wm_u32_to_fixed16(n);
    }
    // The blocks of one group of min_scanlines lines, 61 in the example above. The level code
    // reads it for Y-tiled surfaces as their lower bound.
    wp->y_tile_min = wm_mul_u32_fixed16(wp->min_scanlines, wp->blocks_per_line);

    // The line time is in microseconds and rounded up: a total of 2200 pixels at a rate of 148500
    // kHz gives 14.8, stored as 15. For an inactive pipe it stays 0 from the reset above, and a
    // zero rate warns instead of dividing.
    if (cstate->hw.active) {
        u32 rate = static_cast<u32>(cstate->pixel_rate);
        if (vyra_warn_on(dev, rate == 0, "drm_WARN_ON(pixel_rate == 0)"))
            wp->line_time_us = 0;
        else
            wp->line_time_us = wm_div_round_up(cstate->hw.pipe_mode.crtc_htotal * 1000u, rate);
    }
    return 0;
}

namespace {

// Method 1 counts the bytes fetched during the latency, in blocks as 16.16. With 10 us, 148500 kHz
// and 4 bytes: 5940000 / 512000 is about 11.6, and version 10 and later add one block for 12.6.
// The product is formed in 32 bits, so latency, rate and pixel size together must stay below 2^32.
u32 skl_wm_method1(const vyra_device* dev, u32 pixel_rate, u8 cpp, u32 latency, u32 block_size)
{
    u32 val = latency * pixel_rate * cpp;
    u32 ret = wm_div_fixed16(val, 1000 * block_size);
    if (DISPLAY_VER(dev) >= 10)
        ret = wm_add_fixed16(ret, wm_fixed16_one);
    return ret;
}

// Method 2 counts whole lines scanned out during the latency and charges full lines of blocks.
// With 30 us at 148500 kHz and a total of 2200 pixels: 4455000 / 2200000 rounds up to 3 lines, so
// 48 blocks at 16 per line.
u32 skl_wm_method2(u32 pixel_rate, u32 htotal, u32 latency, u32 blocks_per_line)
{
    // A mode without a horizontal total yields 0 blocks rather than a division by zero.
    if (!htotal)
        return 0;
    u32 lines = wm_div_round_up(latency * pixel_rate, htotal * 1000);
    return wm_mul_u32_fixed16(lines, blocks_per_line);
}

// Fills one level from its latency. The caller must hand in a zeroed out: the two early returns
// write nothing but min_ddb_alloc and rely on enable already being false. The prev level is read
// just on version 9 for levels 1 to 7.
void skl_wm_level_compute(const vyra_device* dev, const crtc_state* cstate, int level, u32 latency,
                          const skl_wm_params* wp, const skl_plane_wm_level* prev, skl_plane_wm_level* out)
{
    // A latency of 0 means the level is not available, so it gets a demand that no share can meet.
    if (latency == 0) {
        out->min_ddb_alloc = wm_impossible;
        return;
    }
    // Both latency additions come before the two methods, so they raise the block and line counts
    // as well as the latency that is compared with the SAGV block time at the end.
    if ((wm_is(dev, INTEL_KABYLAKE) || wm_is(dev, INTEL_COFFEELAKE) || wm_is(dev, INTEL_COMETLAKE)) && dev->ipc_on)
        latency += 4;
    if (DISPLAY_VER(dev) == 9 && wp->x_tiled)
        latency += 15;

    u32 htotal = cstate->hw.pipe_mode.crtc_htotal;
    u32 method1 = skl_wm_method1(dev, wp->pixel_rate, wp->cpp, latency, wp->block_size);
    u32 method2 = skl_wm_method2(wp->pixel_rate, htotal, latency, wp->blocks_per_line);

    u32 selected;
    // Y-tiled planes need at least one whole group of lines. Otherwise a line smaller than one
    // block uses method 2, and a latency shorter than one line uses method 1. For longer latencies
    // version 9 takes the smaller result and later versions take method 2. With a 15 us line and
    // 10 us latency, the 12.6 blocks of method 1 are chosen.
    if (wp->y_tiled) {
        selected = wm_max(method2, wp->y_tile_min);
    } else if ((htotal * wp->cpp / wp->block_size) < 1 && (wp->bytes_per_line / wp->block_size) < 1) {
        selected = method2;
    } else if (wp->line_time_us > latency) {
        selected = method1;
    } else if (DISPLAY_VER(dev) == 9) {
        selected = wm_min(method1, method2);
    } else {
        selected = method2;
    }

    // One block is added on top of the rounding: 12.6 becomes 13 and then 14.
    u32 blocks = wm_fixed16_round_up(selected) + 1;
    // Lines come from the selected value before the extra block: 12.6 over 16 blocks per line is 1
    // line. The test avoids dividing by zero for a plane of no width.
    u32 lines = wp->blocks_per_line ? wm_div_round_up64(static_cast<u64>(selected), wp->blocks_per_line) : 0;

    if (DISPLAY_VER(dev) == 9) {
        // Version 9 corrections: render-compressed surfaces pay a further group of lines at level
        // 0. From level 1 on, Y-tiled planes pay that group in both blocks and lines, while the
        // others pay one block.
        if (level == 0 && wp->rc_surface)
            blocks += wm_fixed16_round_up(wp->y_tile_min);
        if (level >= 1 && level <= 7) {
            if (wp->y_tiled) {
                blocks += wm_fixed16_round_up(wp->y_tile_min);
                lines += wp->min_scanlines;
            } else {
                blocks++;
            }
            // Keeps block counts from falling as the level rises, which is why
            // skl_wm_levels_compute goes upwards. A previous level that was rejected still holds 0
            // blocks and has no effect here.
            blocks = wm_max(blocks, prev->blocks);
        }
    }

    u32 min_ddb = 0;
    if (DISPLAY_VER(dev) >= 11) {
        // From version 11 the DDB demand is larger than the watermark. Y-tiled planes round the
        // lines up to a whole group and add another group: with groups of 4, 5 lines become 12 and
        // 8 lines also become 12, so 12 x 15.25 = 183 blocks.
        if (wp->y_tiled) {
            u32 extra = (lines % wp->min_scanlines == 0) ? wp->min_scanlines
                                                         : wp->min_scanlines * 2 - lines % wp->min_scanlines;
            min_ddb = wm_fixed16_round_up(wm_mul_u32_fixed16(lines + extra, wp->blocks_per_line));
        } else {
            // The other layouts get a tenth more, rounded up: 14 blocks ask for 16.
            min_ddb = blocks + wm_div_round_up(blocks, 10);
        }
    }

    // A level that needs more lines than this limit is unusable and stays disabled. Level 0 on
    // version 9 is exempt because its line count is stored as 0.
    u32 max_lines = DISPLAY_VER(dev) >= 13 ? 255 : 31;
    if (DISPLAY_VER(dev) == 9 && level == 0) {
        lines = 0;
    } else if (lines > max_lines) {
        out->min_ddb_alloc = wm_impossible;
        return;
    }

    out->blocks = static_cast<u16>(blocks);
    out->lines = static_cast<u8>(lines);
    // The demand is one block more than the larger of the two counts, 17 in the running example of
    // 14 blocks. It is capped so that an oversized demand turns into the impossible mark instead
    // of wrapping to a small number.
    u32 need = wm_max(min_ddb, blocks) + 1;
    out->min_ddb_alloc = static_cast<u16>(need > wm_impossible ? wm_impossible : need);
    out->enable = true;
    // Up to version 11 a level tolerates SAGV when its latency, additions included, covers the
    // block time. Later versions use the separate sagv_wm0 instead.
    if (DISPLAY_VER(dev) <= 11 && dev->sagv_block_us)
        out->can_sagv = latency >= dev->sagv_block_us;
}

// Derives the transition watermark from a finished level 0, so it must run after that level is
// computed. Without IPC or on version 9 it leaves trans untouched, which is a disabled entry when
// the caller zeroed it.
void skl_transition_wm_compute(const vyra_device* dev, const skl_wm_params* wp, const skl_plane_wm_level* wm0,
                               skl_plane_wm_level* trans)
{
    if (!dev->ipc_on || DISPLAY_VER(dev) == 9)
        return;
    // Takes back the block that the level computation added after rounding. With 14 blocks and a
    // linear surface: 13 + 14 = 27, stored as 28 blocks with a demand of at least 29.
    u16 base = static_cast<u16>(wm0->blocks - 1);
    u32 b = base;
    // Y-tiled surfaces start from no less than two groups of lines, 122 blocks when one group is
    // 61.
    if (wp->y_tiled)
        b = wm_max(b, wm_fixed16_round_up(wm_mul_u32_fixed16(2, wp->y_tile_min)));
    u32 blocks = b + 14;
    trans->blocks = static_cast<u16>(blocks + 1);
    trans->min_ddb_alloc = static_cast<u16>(wm_max(wm0->min_ddb_alloc, blocks + 2));
    trans->enable = true;
    trans->lines = 0;
}

}  // namespace

// Computes the levels upwards from 0, because version 9 compares a level's blocks with those of
// the level below. The array must be zeroed beforehand.
void skl_wm_levels_compute(const vyra_device* dev, const crtc_state* cstate, const skl_wm_params* wp,
                           skl_plane_wm_level* levels)
{
    int max_level = intel_wm_max_level(dev);
    for (int level = 0; level <= max_level; level++) {
        // Level 0 has no predecessor and is handed itself, which does no harm as prev is not read
        // at that level.
        const skl_plane_wm_level* prev = level ? &levels[level - 1] : &levels[0];
        skl_wm_level_compute(dev, cstate, level, dev->plane_latency[level], wp, prev, &levels[level]);
    }
}

namespace {

// Builds the watermarks of one colour plane into raw.planes[id]. The id is passed separately
// because the Y half of a linked pair is stored under another plane than the one whose state
// describes it. The entry must have been reset by the caller.
int skl_plane_wm_build(const vyra_device* dev, crtc_state* cstate, const plane_state* pstate, plane_id id,
                       int colour_plane)
{
    skl_plane_wm_set* wm = &cstate->wm.skl.raw.planes[id];
    const drm_kms_framebuffer* fb = pstate->hw.fb;
    skl_wm_params wp;
    // Source coordinates are 16.16, so the shift leaves whole pixels.
    u32 width = static_cast<u32>((pstate->uapi.src.x2 - pstate->uapi.src.x1) >> 16);
    int err = skl_wm_params_compute(dev, cstate, width, fb ? fb->format : nullptr, fb ? fb->modifier : 0,
                                    pstate->hw.rotation, intel_plane_scaled_pixel_rate(cstate, pstate), &wp,
                                    colour_plane);
    if (err)
        return err;
    skl_plane_wm_level* levels = colour_plane == 0 ? wm->wm : wm->uv_wm;
    skl_wm_levels_compute(dev, cstate, &wp, levels);
    // The transition and SAGV watermarks exist once per plane and are derived from the first
    // colour plane alone.
    if (colour_plane == 1)
        return 0;
    skl_transition_wm_compute(dev, &wp, &wm->wm[0], &wm->trans_wm);
    if (DISPLAY_VER(dev) >= 12) {
        // The SAGV variant of level 0 must cover the block time on top of the normal latency: 20
        // us and 5 us give 25. A block time of 0 passes latency 0, which leaves sagv_wm0 disabled
        // and makes skl_crtc_can_sagv refuse a pipe with an enabled plane.
        u32 latency = dev->sagv_block_us ? dev->sagv_block_us + dev->plane_latency[0] : 0;
        skl_wm_level_compute(dev, cstate, 0, latency, &wp, &wm->sagv_wm0, &wm->sagv_wm0);
        skl_transition_wm_compute(dev, &wp, &wm->sagv_wm0, &wm->sagv_trans_wm);
    }
    return 0;
}

// Recomputes the planes of this pipe that are part of the commit. Entries of other planes in raw
// stay as they are, and the whole of raw is then copied to optimal, which later steps may trim.
int skl_crtc_plane_wms_build(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cstate = intel_atomic_new_crtc_state(state, crtc);
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        if (plane->pipe != crtc->pipe || !e->new_state)
            continue;
        const plane_state* ps = to_plane_state(e->new_state);
        plane_id id = plane->id;
        if (DISPLAY_VER(dev) >= 11) {
            // The Y plane of a linked pair is handled when the loop meets its partner. It is
            // skipped before the reset below, since otherwise a Y plane visited second would wipe
            // the watermarks its partner had just stored.
            if (ps->planar_slave)
                continue;
            cstate->wm.skl.raw.planes[id] = {};
            if (ps->planar_linked_plane) {
                const drm_kms_framebuffer* fb = ps->hw.fb;
                // A linked pair makes sense only for a visible plane with a multi-plane YUV
                // framebuffer; anything else is reported.
                vyra_warn_on(dev, !wm_plane_visible(cstate, ps),
                             "drm_WARN_ON(!intel_wm_plane_visible(crtc_state, plane_state))");
                vyra_warn_on(dev, !fb || !fb->format->yuv || fb->format->plane_count == 1,
                             "drm_WARN_ON(!fb->format->is_yuv || fb->format->num_planes == 1)");
                // The Y half is computed from this plane's state, which carries the framebuffer,
                // but stored under the linked plane's id.
                plane_id y_id = ps->planar_linked_plane->id;
                cstate->wm.skl.raw.planes[y_id] = {};
                if (int err = skl_plane_wm_build(dev, cstate, ps, y_id, 0))
                    return err;
                if (int err = skl_plane_wm_build(dev, cstate, ps, id, 1))
                    return err;
            } else if (wm_plane_visible(cstate, ps)) {
                if (int err = skl_plane_wm_build(dev, cstate, ps, id, 0))
                    return err;
            }
        } else {
            cstate->wm.skl.raw.planes[id] = {};
            // Invisible planes keep the zeroed entry, so they demand no blocks in the DDB
            // computation.
            if (!wm_plane_visible(cstate, ps))
                continue;
            if (int err = skl_plane_wm_build(dev, cstate, ps, id, 0))
                return err;
            const drm_kms_framebuffer* fb = ps->hw.fb;
            if (fb && fb->format->yuv && fb->format->plane_count > 1) {
                // Before version 11 one plane scans out both halves. The flag tells
                // skl_program_plane_wm to swap the two buffer registers.
                cstate->wm.skl.raw.planes[id].is_planar = true;
                if (int err = skl_plane_wm_build(dev, cstate, ps, id, 1))
                    return err;
            }
        }
    }
    // The DDB step clears levels in optimal that do not fit. Keeping raw untrimmed lets those
    // levels come back in a later commit that has more room.
    cstate->wm.skl.optimal = cstate->wm.skl.raw;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// DBUF slices.

u32 skl_dbuf_slice_size(const vyra_device* dev)
{
    // Slices are equal parts of the buffer. An empty mask gives size 0, which skl_ddb_range_slices
    // checks before it divides.
    u32 n = popcount16(INTEL_INFO(dev)->dbuf.slice_mask);
    return n ? INTEL_INFO(dev)->dbuf.size / n : 0;
}

// Covers everything from the lowest to the highest slice in the mask, gaps included. With slices
// of 1024 blocks, 0xc gives 2048 to 4096, while 0x5 gives 0 to 3072. The end is exclusive, and an
// empty mask gives an empty range at 0.
intel_ddb_range skl_slices_ddb_range(const vyra_device* dev, u8 slice_mask)
{
    intel_ddb_range r = {0, 0};
    if (!slice_mask)
        return r;
    u32 size = skl_dbuf_slice_size(dev);
    u32 lo = static_cast<u32>(__builtin_ctz(slice_mask));
    u32 hi = 31u - static_cast<u32>(__builtin_clz(slice_mask));
    r.start = static_cast<u16>(lo * size);
    r.end = static_cast<u16>((hi + 1) * size);
    vyra_warn_on(dev, r.start >= r.end, "WARN_ON(ddb->start >= ddb->end)");
    vyra_warn_on(dev, r.end > INTEL_INFO(dev)->dbuf.size,
                 "WARN_ON(ddb->end > (&(dev_priv)->__info)->dbuf.size)");
    return r;
}

// The reverse of skl_slices_ddb_range: the slices a range touches, even partly. With 1024 blocks
// per slice, 2048 to 4096 gives 0xc.
u8 skl_ddb_range_slices(const vyra_device* dev, const intel_ddb_range* range)
{
    if (range->end <= range->start)
        return 0;
    u32 size = skl_dbuf_slice_size(dev);
    if (!size)
        return 0;
    u32 first = range->start / size;
    // The end is exclusive, so one is taken off; a range ending exactly at a slice border would
    // otherwise claim the next slice too.
    u32 last = (range->end - 1u) / size;
    u8 mask = 0;
    for (u32 s = first; s <= last && s < 8; s++)
        mask |= static_cast<u8>(1u << s);
    return mask;
}

namespace {

// A row: active pipes, the slices of pipes A to D, joined.
struct dbuf_slice_row {
    // Compared for equality with the running pipes, so a table needs one row for each combination
    // it supports.
    u8 active_pipes;
    u8 slices[VYRA_MAX_PIPES];
    bool joined;
};

// The bit of a pipe is 1 shifted by its index, the same form as the active pipe masks.
constexpr u8 dbuf_pa = 1, dbuf_pb = 2, dbuf_pc = 4, dbuf_pd = 8;

// The order matters: skl_dbuf_state_compute takes the joined flag from the first row that matches
// the active pipes, so the joined rows for pipe A or B alone must stay ahead of their unjoined
// twins. Those two rows give the single pipe all four slices.
constexpr dbuf_slice_row adlp_dbuf_rows[] = {
    {dbuf_pa, {0xf, 0, 0, 0}, true},
    {dbuf_pb, {0, 0xf, 0, 0}, true},
    {dbuf_pa, {0x3, 0, 0, 0}, false},
    {dbuf_pb, {0, 0xc, 0, 0}, false},
    {dbuf_pa | dbuf_pb, {0x3, 0xc, 0, 0}, false},
    {dbuf_pc, {0, 0, 0xc, 0}, false},
    {dbuf_pa | dbuf_pc, {0x3, 0, 0xc, 0}, false},
    {dbuf_pb | dbuf_pc, {0, 0xc, 0xc, 0}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc, {0x3, 0xc, 0xc, 0}, false},
    {dbuf_pd, {0, 0, 0, 0x3}, false},
    {dbuf_pa | dbuf_pd, {0x3, 0, 0, 0x3}, false},
    {dbuf_pb | dbuf_pd, {0, 0xc, 0, 0x3}, false},
    {dbuf_pa | dbuf_pb | dbuf_pd, {0x3, 0xc, 0, 0x3}, false},
    {dbuf_pc | dbuf_pd, {0, 0, 0xc, 0x3}, false},
    {dbuf_pa | dbuf_pc | dbuf_pd, {0x3, 0, 0xc, 0x3}, false},
    {dbuf_pb | dbuf_pc | dbuf_pd, {0, 0xc, 0xc, 0x3}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc | dbuf_pd, {0x3, 0xc, 0xc, 0x3}, false},
};

// Pipes A and B draw on the lower two slices, C and D on the upper two. A pipe has both slices of
// its half until its neighbour runs, when they get one each, so no row shares a slice between
// pipes.
constexpr dbuf_slice_row dg2_dbuf_rows[] = {
    {dbuf_pa, {0x3, 0, 0, 0}, false},
    {dbuf_pb, {0, 0x3, 0, 0}, false},
    {dbuf_pa | dbuf_pb, {0x1, 0x2, 0, 0}, false},
    {dbuf_pc, {0, 0, 0xc, 0}, false},
    {dbuf_pa | dbuf_pc, {0x3, 0, 0xc, 0}, false},
    {dbuf_pb | dbuf_pc, {0, 0x3, 0xc, 0}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc, {0x1, 0x2, 0xc, 0}, false},
    {dbuf_pd, {0, 0, 0, 0xc}, false},
    {dbuf_pa | dbuf_pd, {0x3, 0, 0, 0xc}, false},
    {dbuf_pb | dbuf_pd, {0, 0x3, 0, 0xc}, false},
    {dbuf_pa | dbuf_pb | dbuf_pd, {0x1, 0x2, 0, 0xc}, false},
    {dbuf_pc | dbuf_pd, {0, 0, 0x4, 0x8}, false},
    {dbuf_pa | dbuf_pc | dbuf_pd, {0x3, 0, 0x4, 0x8}, false},
    {dbuf_pb | dbuf_pc | dbuf_pd, {0, 0x3, 0x4, 0x8}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc | dbuf_pd, {0x1, 0x2, 0x4, 0x8}, false},
};

// Two slices serve up to four pipes, so some rows give pipes the same slice, and
// skl_pipe_shares_compute then divides it by width. Pipe A sits on the second slice when just A
// and B run, but on the first in the other rows with several pipes.
constexpr dbuf_slice_row tgl_dbuf_rows[] = {
    {dbuf_pa, {0x3, 0, 0, 0}, false},
    {dbuf_pb, {0, 0x3, 0, 0}, false},
    {dbuf_pa | dbuf_pb, {0x2, 0x1, 0, 0}, false},
    {dbuf_pc, {0, 0, 0x3, 0}, false},
    {dbuf_pa | dbuf_pc, {0x1, 0, 0x2, 0}, false},
    {dbuf_pb | dbuf_pc, {0, 0x1, 0x2, 0}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc, {0x1, 0x1, 0x2, 0}, false},
    {dbuf_pd, {0, 0, 0, 0x3}, false},
    {dbuf_pa | dbuf_pd, {0x1, 0, 0, 0x2}, false},
    {dbuf_pb | dbuf_pd, {0, 0x1, 0, 0x2}, false},
    {dbuf_pa | dbuf_pb | dbuf_pd, {0x1, 0x1, 0, 0x2}, false},
    {dbuf_pc | dbuf_pd, {0, 0, 0x1, 0x2}, false},
    {dbuf_pa | dbuf_pc | dbuf_pd, {0x1, 0, 0x2, 0x2}, false},
    {dbuf_pb | dbuf_pc | dbuf_pd, {0, 0x1, 0x2, 0x2}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc | dbuf_pd, {0x1, 0x1, 0x2, 0x2}, false},
};

// A pipe gets one slice in each row, even when it runs alone. There are no rows with pipe D, so a
// mask containing it finds no slices.
constexpr dbuf_slice_row icl_dbuf_rows[] = {
    {dbuf_pa, {0x1, 0, 0, 0}, false},
    {dbuf_pb, {0, 0x1, 0, 0}, false},
    {dbuf_pa | dbuf_pb, {0x1, 0x2, 0, 0}, false},
    {dbuf_pc, {0, 0, 0x2, 0}, false},
    {dbuf_pa | dbuf_pc, {0x1, 0, 0x2, 0}, false},
    {dbuf_pb | dbuf_pc, {0, 0x1, 0x2, 0}, false},
    {dbuf_pa | dbuf_pb | dbuf_pc, {0x1, 0x1, 0x2, 0}, false},
};

// Needs an exact match of both the pipe mask and the joined flag. No match gives 0, which includes
// the case of no active pipe. The pipe index must have been checked by the caller.
template <usize N>
u8 dbuf_rows_lookup(const dbuf_slice_row (&rows)[N], pipe p, u8 active_pipes, bool joined)
{
    for (const dbuf_slice_row& r : rows)
        if (r.active_pipes == active_pipes && r.joined == joined)
            return r.slices[p];
    return 0;
}

// The MBUS region of a pipe's slices: slices 1 and 2 start at 0, slices 3
// and 4 at the start of slice 3.
u16 dbuf_mbus_offset(const vyra_device* dev, u8 slices)
{
    if (slices & 0x3)
        return 0;
    // The start of the third slice is taken from the range helper: 2048 when a slice has 1024
    // blocks.
    if (slices & 0xc)
        return skl_slices_ddb_range(dev, 0x4).start;
    return 0;
}

}  // namespace

// Picks the table by platform first and by display version after that. Outside these tables an
// active pipe gets the first slice. Joined rows exist only in the Alder Lake-P table, so asking
// another table for a joined configuration yields 0.
u8 skl_pipe_dbuf_slices(const vyra_device* dev, pipe p, u8 active_pipes, bool joined_mbus)
{
    if (p < 0 || p >= VYRA_MAX_PIPES)
        return 0;
    if (wm_is(dev, INTEL_DG2))
        return dbuf_rows_lookup(dg2_dbuf_rows, p, active_pipes, joined_mbus);
    if (wm_is(dev, INTEL_ALDERLAKE_P))
        return dbuf_rows_lookup(adlp_dbuf_rows, p, active_pipes, joined_mbus);
    if (DISPLAY_VER(dev) == 12)
        return dbuf_rows_lookup(tgl_dbuf_rows, p, active_pipes, joined_mbus);
    if (DISPLAY_VER(dev) == 11)
        return dbuf_rows_lookup(icl_dbuf_rows, p, active_pipes, joined_mbus);
    return (active_pipes & (1u << p)) ? 0x1 : 0;
}

// ---------------------------------------------------------------------------
// The DBUF global state.

namespace {

// The copy takes over the values of pipes that are not in the commit, so the check has to update
// only what changed.
intel_global_state_head* intel_dbuf_state_dup(intel_global_object* obj)
{
    auto* copy = static_cast<intel_dbuf_global_state*>(
        kmalloc_memdup(obj->state, sizeof(intel_dbuf_global_state), ALLOC_KERNEL));
    return copy ? &copy->base : nullptr;
}

void intel_dbuf_state_free(intel_global_object*, intel_global_state_head* state)
{
    // The state was allocated as the enclosing struct, so its start must be recovered from the
    // embedded head before it is freed.
    kfree(container_of(state, &intel_dbuf_global_state::base));
}

constexpr intel_global_object_funcs dbuf_state_funcs = {intel_dbuf_state_dup, intel_dbuf_state_free};

// Keeps null as null; without the test the offset of the embedded head could turn it into a bogus
// pointer.
intel_dbuf_global_state* dbuf_from_head(intel_global_state_head* head)
{
    return head ? container_of(head, &intel_dbuf_global_state::base) : nullptr;
}

}  // namespace

// Installs a zeroed first state, which skl_wm_readout later fills with what the hardware is
// running.
int intel_dbuf_state_register(vyra_device* dev)
{
    auto* state = static_cast<intel_dbuf_global_state*>(kzalloc(sizeof(intel_dbuf_global_state), ALLOC_KERNEL));
    if (!state)
        return -ENOMEM;
    intel_global_obj_register(dev, &dev->dbuf.obj, &state->base, &dbuf_state_funcs);
    return 0;
}

intel_dbuf_global_state* intel_dbuf_state_get(display_atomic_state* state)
{
    intel_global_state_head* head = intel_global_state_get_for_commit(state, &wm_state_device(state)->dbuf.obj);
    // An error pointer is passed on unchanged, so callers must use IS_ERR and not a null test.
    // Running it through container_of could shift the encoded error value.
    if (IS_ERR(head))
        return static_cast<intel_dbuf_global_state*>(static_cast<void*>(head));
    return dbuf_from_head(head);
}

intel_dbuf_global_state* intel_dbuf_old_state(const display_atomic_state* state)
{
    return dbuf_from_head(intel_global_state_old_in_commit(state, &wm_state_device(state)->dbuf.obj));
}

intel_dbuf_global_state* intel_dbuf_new_state(const display_atomic_state* state)
{
    return dbuf_from_head(intel_global_state_new_in_commit(state, &wm_state_device(state)->dbuf.obj));
}

// Prefers the state of this commit and falls back to the device's current one when the commit does
// not touch the DBUF.
bool intel_dbuf_mbus_joined(const display_atomic_state* state)
{
    const intel_dbuf_global_state* s = intel_dbuf_new_state(state);
    if (!s)
        s = dbuf_from_head(wm_state_device(state)->dbuf.obj.state);
    return s && s->joined_mbus;
}

// Ranges are half open, so 0 to 1024 and 1024 to 2048 do not overlap, and an entry of {0, 0} never
// does. The ignore index lets a caller test a range against an array that contains the range
// itself.
bool skl_ddb_allocation_overlaps(const intel_ddb_range* ddb, const intel_ddb_range* entries, int count, int ignore)
{
    for (int i = 0; i < count; i++)
        if (i != ignore && ddb->start < entries[i].end && entries[i].start < ddb->end)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Data rates.

u64 skl_plane_data_rate(const crtc_state* cstate, const plane_state* pstate, int colour_plane)
{
    // Returns bytes per frame, weighted by downscaling. The refresh rate is left out because
    // skl_crtc_plane_shares_compute uses only the ratios between planes of one pipe. The cursor
    // gives 0 since its share is set aside separately.
    const intel_plane* plane = to_intel_plane(pstate->uapi.plane);
    if (!pstate->uapi.visible || plane->id == PLANE_CURSOR)
        return 0;
    const drm_kms_framebuffer* fb = pstate->hw.fb;
    if (!fb)
        return 0;
    if (colour_plane == 1 && !intel_format_is_semiplanar_yuv(fb->format, fb->modifier))
        return 0;
    if (WARN(!cstate->hw.active, "%s\n", "WARN_ON(!crtc_state->hw.active)"))
        return 0;
    u32 w = static_cast<u32>((pstate->uapi.src.x2 - pstate->uapi.src.x1) >> 16);
    u32 h = static_cast<u32>((pstate->uapi.src.y2 - pstate->uapi.src.y1) >> 16);
    // Chroma is halved in both directions, so it has a quarter of the luma samples.
    if (colour_plane == 1) {
        w /= 2;
        h /= 2;
    }
    u32 src_w = static_cast<u32>(pstate->uapi.src.x2 - pstate->uapi.src.x1);
    u32 src_h = static_cast<u32>(pstate->uapi.src.y2 - pstate->uapi.src.y1);
    u32 dst_w = static_cast<u32>(pstate->uapi.dst.x2 - pstate->uapi.dst.x1);
    u32 dst_h = static_cast<u32>(pstate->uapi.dst.y2 - pstate->uapi.dst.y1);
    // A factor is source over destination but at least 1.0: scaling 3840 down to 1920 doubles the
    // rate, while scaling up does not lower it. An empty destination keeps 1.0 and avoids dividing
    // by zero.
    u32 hscale = wm_fixed16_one, vscale = wm_fixed16_one;
    if (dst_w)
        hscale = wm_max(wm_fixed16_one, wm_div_fixed16(src_w >> 16, dst_w) );
    if (dst_h)
        vscale = wm_max(wm_fixed16_one, wm_div_fixed16(src_h >> 16, dst_h));
    // width x height x hscale x vscale rounded up once: the 32.32 product
    // of the factors is split in halves so that nothing overflows 64 bits.
    u64 pixels = static_cast<u64>(w) * h;
    u64 factor = static_cast<u64>(hscale) * vscale;
    // With 3 pixels, hscale 1.5 and vscale 1.0 the factor is 0x180000000: the upper half gives 3,
    // the lower half gives 1.5 rounded up to 2, so the result is 5.
    u64 scaled = pixels * (factor >> 32) + ((pixels * (factor & 0xffffffffu) + 0xffffffffu) >> 32);
    return scaled * fb->format->block_bytes[colour_plane];
}

// ---------------------------------------------------------------------------
// The DDB allocation.

namespace {

int dbuf_lock(intel_dbuf_global_state* s) { return intel_global_state_lock_all_pipes(&s->base); }

// Works out the global DBUF state in dependency order: active pipes decide MBUS joining, both
// decide the slices of each pipe, and those give the enabled slices. The weights follow for
// skl_pipe_shares_compute. Changes that concern other pipes take the global lock and can fail, and
// the error ends the check.
int skl_dbuf_state_compute(display_atomic_state* state, intel_dbuf_global_state* new_dbuf,
                           const intel_dbuf_global_state* old_dbuf)
{
    vyra_device* dev = wm_state_device(state);

    // Starts from the old mask, so pipes outside this commit keep their bit.
    new_dbuf->active_pipes = intel_atomic_active_pipe_mask(state, old_dbuf->active_pipes);
    if (new_dbuf->active_pipes != old_dbuf->active_pipes)
        if (int err = dbuf_lock(new_dbuf))
            return err;

    if (wm_is(dev, INTEL_ALDERLAKE_P)) {
        // Stays false when no row matches, for example with no active pipe.
        bool joined = false;
        for (const dbuf_slice_row& r : adlp_dbuf_rows)
            if (r.active_pipes == new_dbuf->active_pipes) {
                joined = r.joined;
                break;
            }
        new_dbuf->joined_mbus = joined;
    }

    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        u8 slices = skl_pipe_dbuf_slices(dev, static_cast<pipe>(p), new_dbuf->active_pipes, new_dbuf->joined_mbus);
        // Unchanged pipes skip the lock, so commits that leave the slices alone are not tied to
        // the other pipes here.
        if (new_dbuf->slices[p] == slices)
            continue;
        new_dbuf->slices[p] = slices;
        if (int err = dbuf_lock(new_dbuf))
            return err;
    }

    // The first slice stays enabled even when no pipe is active.
    u8 enabled = 0x1;
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (INTEL_INFO(dev)->pipe_mask & (1u << p))
            enabled |= new_dbuf->slices[p];
    new_dbuf->enabled_slices = enabled;

    // Slices and MBUS joining are shared by the pipes, so a change must be ordered against commits
    // on the others. A change of joining also needs a modeset on them.
    if (old_dbuf->enabled_slices != new_dbuf->enabled_slices || old_dbuf->joined_mbus != new_dbuf->joined_mbus) {
        if (int err = intel_global_state_serialize_all_pipes(&new_dbuf->base))
            return err;
        if (old_dbuf->joined_mbus != new_dbuf->joined_mbus)
            if (int err = intel_atomic_force_modeset_all_pipes(state))
                return err;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "Enabled dbuf slices 0x%x -> 0x%x (total dbuf slices 0x%x), mbus joined? %s->%s\n",
                         old_dbuf->enabled_slices, new_dbuf->enabled_slices, INTEL_INFO(dev)->dbuf.slice_mask,
                         old_dbuf->joined_mbus ? "yes" : "no", new_dbuf->joined_mbus ? "yes" : "no");
    }

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        pipe p = to_intel_crtc(e->ptr)->pipe;
        const crtc_state* cs = to_crtc_state(e->new_state);
        // The weight is the active width of the mode and 0 for a pipe that is off, which then gets
        // no blocks.
        u32 weight = cs->hw.active ? cs->hw.pipe_mode.crtc_hdisplay : 0;
        if (new_dbuf->weight[p] == weight)
            continue;
        new_dbuf->weight[p] = weight;
        if (int err = dbuf_lock(new_dbuf))
            return err;
    }
    return 0;
}

// Divides a set of slices among the pipes that use the same set, in proportion to their width.
// With 1024 blocks and widths 1920 and 3840, the first pipe gets 0 to 341 and the second 341 to
// 1024. Needs the slices and weights from skl_dbuf_state_compute.
int skl_pipe_shares_compute(display_atomic_state* state, intel_dbuf_global_state* new_dbuf,
                            const intel_dbuf_global_state* old_dbuf)
{
    vyra_device* dev = wm_state_device(state);
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        // The DBUF state keeps ranges relative to the pipe's MBUS region, while the crtc state
        // keeps them absolute. For slices 0xc of 1024 blocks the offset is 2048, so a pipe owning
        // both has 0 to 2048 here and 2048 to 4096 in its crtc state.
        u16 offset = 0;
        intel_ddb_range ddb = {0, 0};
        if (new_dbuf->weight[p]) {
            intel_ddb_range r = skl_slices_ddb_range(dev, new_dbuf->slices[p]);
            offset = dbuf_mbus_offset(dev, new_dbuf->slices[p]);
            u32 total = 0, before = 0;
            for (int q = 0; q < VYRA_MAX_PIPES; q++) {
                if (!(INTEL_INFO(dev)->pipe_mask & (1u << q)) || new_dbuf->slices[q] != new_dbuf->slices[p])
                    continue;
                // The sum includes the pipe's own nonzero weight, so the divisions below cannot
                // divide by zero.
                total += new_dbuf->weight[q];
                if (q < p)
                    before += new_dbuf->weight[q];
            }
            // Start and end come from running sums with the same rounding, so one pipe's end
            // equals the next one's start and no block is lost or given twice.
            u32 through = before + new_dbuf->weight[p];
            u32 size = static_cast<u32>(r.end - r.start);
            ddb.start = static_cast<u16>(r.start - offset + static_cast<u32>(u64_div(u64(size) * before, total)));
            ddb.end = static_cast<u16>(r.start - offset + static_cast<u32>(u64_div(u64(size) * through, total)));
        }
        bool slices_same = old_dbuf->slices[p] == new_dbuf->slices[p];
        const intel_ddb_range* old_ddb = &old_dbuf->ddb[p];
        new_dbuf->ddb[p] = ddb;
        // A pipe whose range and slices stay the same is not pulled into the commit.
        if (slices_same && old_ddb->start == ddb.start && old_ddb->end == ddb.end)
            continue;
        if (int err = dbuf_lock(new_dbuf))
            return err;
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(p));
        if (!crtc)
            continue;
        // The pipe may be outside the commit so far. Fetching its state here is what lets
        // skl_ddb_compute redo its plane shares afterwards.
        crtc_state* cs = intel_atomic_crtc_state_get(state, crtc);
        if (IS_ERR(cs))
            return static_cast<int>(PTR_ERR(cs));
        cs->wm.skl.ddb = {static_cast<u16>(ddb.start + offset), static_cast<u16>(ddb.end + offset)};
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "[CRTC:%d:%s] dbuf slices 0x%x -> 0x%x, ddb (%d - %d) -> (%d - %d), active pipes 0x%x -> 0x%x\n",
                         crtc->base.base.id, crtc->base.name, old_dbuf->slices[p], new_dbuf->slices[p],
                         old_ddb->start, old_ddb->end, ddb.start, ddb.end, old_dbuf->active_pipes,
                         new_dbuf->active_pipes);
    }
    return 0;
}

// Sizes the cursor share for an assumed 256-pixel-wide linear ARGB8888 cursor at the pipe's full
// rate, not for the current one, so changing the cursor image does not move the other planes'
// shares.
u16 skl_cursor_min_alloc(const vyra_device* dev, const crtc_state* cs)
{
    skl_wm_params wp;
    int err = skl_wm_params_compute(dev, cs, 256, drm_fourcc_lookup(DRM_FORMAT_ARGB8888), MOD_LINEAR,
                                    DRM_MODE_ROTATE_0, static_cast<u32>(cs->pixel_rate), &wp, 0);
    vyra_warn_on(dev, err != 0, "drm_WARN_ON(ret)");
    u16 c = 0;
    int max_level = intel_wm_max_level(dev);
    skl_plane_wm_level prev = {};
    for (int level = 0; level <= max_level; level++) {
        skl_plane_wm_level wm = {};
        skl_wm_level_compute(dev, cs, level, dev->plane_latency[level], &wp, level ? &prev : &wm, &wm);
        // Stops at the first unusable level, so the result is the demand of the highest level
        // reached, or 0 if level 0 already fails.
        if (wm.min_ddb_alloc == wm_impossible)
            break;
        c = wm.min_ddb_alloc;
        prev = wm;
    }
    return c;
}

// Both colour planes go together because a level is only usable when each half has its blocks.
void skl_plane_wm_clear_level(skl_plane_wm_set* wm, int level)
{
    wm->wm[level] = {};
    wm->uv_wm[level] = {};
}

// Splits the pipe's range among its planes. The cursor gets a fixed part at the end, then the
// highest level is found at which the minimum demands fit, and the remaining blocks go by data
// rate. Levels that do not fit are cleared in optimal. In the end, level is the highest one that
// fits for the whole pipe, or -1 for none.
int skl_crtc_plane_shares_compute(display_atomic_state* state, intel_crtc* crtc,
                                  const intel_dbuf_global_state* new_dbuf)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    const crtc_state* old_cs = intel_atomic_old_crtc_state(state, crtc);
    pipe p = crtc->pipe;

    memset(cs->wm.skl.plane_ddb_y, 0, sizeof(cs->wm.skl.plane_ddb_y));
    memset(cs->wm.skl.plane_ddb_uv, 0, sizeof(cs->wm.skl.plane_ddb_uv));

    int max_level = intel_wm_max_level(dev);
    int level = max_level;
    u32 y_total[VYRA_MAX_PLANE_IDS] = {};
    u32 uv_total[VYRA_MAX_PLANE_IDS] = {};

    if (cs->hw.active) {
        // Step 2: data rates of the planes in the state.
        for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
            intel_plane* plane = to_intel_plane(e->ptr);
            if (plane->pipe != p || !e->new_state)
                continue;
            // Only planes in the commit get a new rate; the others keep the one already in the
            // crtc state and still count in the total below.
            const plane_state* ps = to_plane_state(e->new_state);
            plane_id id = plane->id;
            if (DISPLAY_VER(dev) >= 11) {
                if (ps->planar_slave)
                    continue;
                if (ps->planar_linked_plane) {
                    // The Y rate goes under the linked plane's id, in line with where the
                    // watermarks of the Y half were stored.
                    cs->plane_rate64[ps->planar_linked_plane->id] = skl_plane_data_rate(cs, ps, 0);
                    cs->plane_rate64[id] = skl_plane_data_rate(cs, ps, 1);
                } else {
                    cs->plane_rate64[id] = skl_plane_data_rate(cs, ps, 0);
                }
            } else {
                // Before version 11 the two halves share one plane id, so the chroma rate has an
                // array of its own.
                cs->plane_rate64[id] = skl_plane_data_rate(cs, ps, 0);
                cs->plane_uv_rate64[id] = skl_plane_data_rate(cs, ps, 1);
            }
        }
        u64 total_rate = 0;
        for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++)
            if (crtc->plane_ids_mask & (1u << id))
                total_rate += cs->plane_rate64[id] + cs->plane_uv_rate64[id];

        const intel_ddb_range* pipe_ddb = &new_dbuf->ddb[p];
        // The range is the one relative to the MBUS region, so the plane ranges derived from it
        // are relative as well.
        u32 alloc = static_cast<u32>(pipe_ddb->end - pipe_ddb->start);
        if (alloc) {
            // Step 4: the cursor share.
            u32 share = skl_cursor_min_alloc(dev, cs);
            // A lone pipe can spare 32 blocks for the cursor, while several pipes get at least 8
            // each. The share is cut to the pipe's range if that is smaller.
            u32 floor = popcount16(new_dbuf->active_pipes) == 1 ? 32 : 8;
            share = wm_max(share, floor);
            if (share > alloc)
                share = alloc;
            // The cursor sits at the end of the range: with 1024 blocks and a share of 32 it has
            // 992 to 1024, and the other planes are placed from the start.
            cs->wm.skl.plane_ddb_y[PLANE_CURSOR] = {static_cast<u16>(pipe_ddb->end - share), pipe_ddb->end};
            y_total[PLANE_CURSOR] = share;
            u32 s = alloc - share;

            if (total_rate) {
                // Step 6: the highest level whose minimum fits.
                u32 blocks = 0;
                // Searches downwards and stops at the first level that fits. With 992 blocks left
                // and two planes asking 600 + 500 at level 3 and 400 + 300 at level 2, level 2 is
                // taken and 292 blocks remain. The loop relies on PLANE_CURSOR coming after the
                // other plane ids.
                for (level = max_level; level >= 0; level--) {
                    blocks = 0;
                    for (int id = 0; id < PLANE_CURSOR; id++) {
                        const skl_plane_wm_set* w = &cs->wm.skl.optimal.planes[id];
                        blocks += w->wm[level].min_ddb_alloc + w->uv_wm[level].min_ddb_alloc;
                    }
                    const skl_plane_wm_level* cur = &cs->wm.skl.optimal.planes[PLANE_CURSOR].wm[level];
                    // The cursor has its own share, so it is tested apart from the sum. Its share
                    // was sized for the largest expected demand, hence the warning for any excess
                    // other than the impossible mark.
                    if (cur->min_ddb_alloc > share) {
                        vyra_warn_on(dev, cur->min_ddb_alloc != wm_impossible,
                                     "drm_WARN_ON(wm->wm[level].min_ddb_alloc != ((u16)~0U))");
                        blocks = 0xffffffffu;
                        continue;
                    }
                    if (blocks <= s)
                        break;
                }
                // Not even level 0 fits, so the configuration is refused at check time.
                if (level < 0) {
                    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                                     "Requested display configuration exceeds system DDB limitations\n");
                    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "minimum required %d/%d\n",
                                     static_cast<int>(blocks), static_cast<int>(s));
                    return -EINVAL;
                }

                // Step 7: what is left goes by data rate.
                s -= blocks;
                // Both the blocks and the rate shrink as planes are served, so rounding up never
                // hands out too much: 100 blocks for three equal rates go as 34, 33 and 33. The
                // last plane with a rate has rate equal to remaining and takes everything left.
                u64 remaining = total_rate;
                for (int id = 0; id < PLANE_CURSOR; id++) {
                    if (!remaining)
                        break;
                    const skl_plane_wm_set* w = &cs->wm.skl.optimal.planes[id];
                    u64 rate = cs->plane_rate64[id];
                    u32 extra = static_cast<u32>(wm_min(s, static_cast<u32>(wm_div_round_up64(u64(s) * rate, remaining))));
                    s -= extra;
                    y_total[id] = w->wm[level].min_ddb_alloc + extra;
                    remaining -= rate;
                    // Ends the loop once the rate is used up, since the next division would be by
                    // zero.
                    if (!remaining)
                        break;
                    rate = cs->plane_uv_rate64[id];
                    extra = static_cast<u32>(wm_min(s, static_cast<u32>(wm_div_round_up64(u64(s) * rate, remaining))));
                    s -= extra;
                    uv_total[id] = w->uv_wm[level].min_ddb_alloc + extra;
                    remaining -= rate;
                }
                // Both must reach 0: the cursor adds no rate to the total, so the planes in this
                // loop account for it completely.
                vyra_warn_on(dev, s != 0 || remaining != 0,
                             "drm_WARN_ON(alloc_size != 0 || total_data_rate != 0)");

                // Step 8: place the shares.
                u16 start = pipe_ddb->start;
                // Ranges follow each other in id order, chroma directly after its luma. In the
                // example above, two planes of equal rate get 0 to 546 and 546 to 992. A plane
                // without blocks keeps {0, 0}.
                for (int id = 0; id < PLANE_CURSOR; id++) {
                    if (y_total[id]) {
                        cs->wm.skl.plane_ddb_y[id] = {start, static_cast<u16>(start + y_total[id])};
                        start = static_cast<u16>(start + y_total[id]);
                    }
                    vyra_warn_on(dev, DISPLAY_VER(dev) >= 11 && uv_total[id],
                                 "drm_WARN_ON(((&(dev_priv)->__info)->display.ver) >= 11 && uv_total[plane_id])");
                    if (uv_total[id]) {
                        cs->wm.skl.plane_ddb_uv[id] = {start, static_cast<u16>(start + uv_total[id])};
                        start = static_cast<u16>(start + uv_total[id]);
                    }
                }
            } else {
                // With no data rate only the cursor holds blocks. A level of -1 makes the step
                // below look at each level, and those that fit the cursor's share survive.
                level = -1;
            }
        } else {
            level = -1;
        }
    } else {
        level = -1;
    }

    // Step 9: disable what does not fit.
    if (level < max_level) {
        for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
            if (!(crtc->plane_ids_mask & (1u << id)))
                continue;
            skl_plane_wm_set* w = &cs->wm.skl.optimal.planes[id];
            for (int l = level + 1; l <= max_level; l++) {
                // A level above the common one is tested against the plane's own share, so a plane
                // that received many extra blocks may keep more levels than its neighbours.
                if (w->wm[l].min_ddb_alloc > y_total[id] || w->uv_wm[l].min_ddb_alloc > uv_total[id])
                    skl_plane_wm_clear_level(w, l);
                // On version 11 level 1 takes over the numbers of level 0 when it lies above the
                // common level. Its enable flag is not copied, so a cleared level stays disabled
                // but its register does not hold zeros.
                if (DISPLAY_VER(dev) == 11 && l == 1 && w->wm[0].enable) {
                    w->wm[1].blocks = w->wm[0].blocks;
                    w->wm[1].lines = w->wm[0].lines;
                    w->wm[1].ignore_lines = w->wm[0].ignore_lines;
                }
            }
        }
    }
    // These watermarks have demands of their own and are dropped one by one. Losing sagv_wm0 here
    // is what later makes skl_crtc_can_sagv refuse the pipe, so the SAGV step must come after this
    // one.
    for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
        if (!(crtc->plane_ids_mask & (1u << id)))
            continue;
        skl_plane_wm_set* w = &cs->wm.skl.optimal.planes[id];
        if (w->trans_wm.min_ddb_alloc > y_total[id])
            w->trans_wm = {};
        if (w->sagv_wm0.min_ddb_alloc > y_total[id])
            w->sagv_wm0 = {};
        if (w->sagv_trans_wm.min_ddb_alloc > y_total[id])
            w->sagv_trans_wm = {};
    }

    // Step 10: planes whose share moved go into the commit.
    for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
        if (!(crtc->plane_ids_mask & (1u << id)) || !old_cs)
            continue;
        const intel_ddb_range* a = &old_cs->wm.skl.plane_ddb_y[id];
        const intel_ddb_range* b = &cs->wm.skl.plane_ddb_y[id];
        const intel_ddb_range* c = &old_cs->wm.skl.plane_ddb_uv[id];
        const intel_ddb_range* d = &cs->wm.skl.plane_ddb_uv[id];
        // A plane nobody asked to change still has to be reprogrammed when its range moves,
        // because a neighbour may now own its old blocks.
        if (a->start == b->start && a->end == b->end && c->start == d->start && c->end == d->end)
            continue;
        if (int err = intel_state_add_planes_by_id(state, crtc, wm_plane_bit(static_cast<plane_id>(id))))
            return err;
        cs->commit_planes |= wm_plane_bit(static_cast<plane_id>(id));
    }
    return 0;
}

int skl_ddb_compute(display_atomic_state* state)
{
    bool any = false;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base))
        if (e->new_state)
            any = true;
    // Without a crtc in the commit there is nothing to divide, and the global state is not taken.
    if (!any)
        return 0;

    intel_dbuf_global_state* new_dbuf = intel_dbuf_state_get(state);
    if (IS_ERR(new_dbuf))
        return static_cast<int>(PTR_ERR(new_dbuf));
    const intel_dbuf_global_state* old_dbuf = intel_dbuf_old_state(state);

    if (int err = skl_dbuf_state_compute(state, new_dbuf, old_dbuf))
        return err;
    if (int err = skl_pipe_shares_compute(state, new_dbuf, old_dbuf))
        return err;
    // Comes after the pipe shares, which may have added crtcs whose planes must be fitted into
    // their new range.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        if (int err = skl_crtc_plane_shares_compute(state, to_intel_crtc(e->ptr), new_dbuf))
            return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// SAGV mask.

bool skl_crtc_can_sagv(const vyra_device* dev, const crtc_state* cs)
{
    const intel_crtc* crtc = crtc_of_state(cs);
    const skl_pipe_wm* pw = &cs->wm.skl.optimal;
    // From version 12 a pipe tolerates SAGV when each plane with an enabled level 0 also kept its
    // sagv_wm0 through the DDB step. A pipe that is off does not object.
    if (DISPLAY_VER(dev) >= 12) {
        if (!cs->hw.active)
            return true;
        for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++)
            if ((crtc->plane_ids_mask & (1u << id)) && pw->planes[id].wm[0].enable && !pw->planes[id].sagv_wm0.enable)
                return false;
        return true;
    }
    if (INTEL_INFO(dev)->is_lp || dev->sagv_state == SAGV_STATE_NOT_CONTROLLED)
        return false;
    if (!cs->hw.active)
        return true;
    if (cs->hw.pipe_mode.flags & DRM_MODE_FLAG_INTERLACE)
        return false;
    // Finds the highest level that the enabled planes have in common: tops of 5 and 3 give level
    // 3. The pipe passes only if that level tolerates SAGV on each of them.
    int max_level = 0x7fffffff;
    bool any = false;
    for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
        if (!(crtc->plane_ids_mask & (1u << id)) || !pw->planes[id].wm[0].enable)
            continue;
        // Stops at 0 at the latest, which is known to be enabled from the test above.
        int l = intel_wm_max_level(dev);
        while (l > 0 && !pw->planes[id].wm[l].enable)
            l--;
        if (l < max_level)
            max_level = l;
        any = true;
    }
    if (!any)
        return true;
    for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
        if (!(crtc->plane_ids_mask & (1u << id)) || !pw->planes[id].wm[0].enable)
            continue;
        if (!pw->planes[id].wm[max_level].can_sagv)
            return false;
    }
    return true;
}

// Updates one reject bit per pipe in the bandwidth state, then decides per crtc whether the SAGV
// watermarks are used. Bits of pipes outside the commit keep their value. Must run after
// skl_ddb_compute, which may have cleared sagv_wm0.
int skl_sagv_mask_compute(display_atomic_state* state)
{
    vyra_device* dev = wm_state_device(state);
    intel_bw_global_state* new_bw = intel_atomic_bw_state_get(state);
    if (IS_ERR(new_bw))
        return static_cast<int>(PTR_ERR(new_bw));
    const intel_bw_global_state* old_bw = intel_bw_old_state(state);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        pipe p = to_intel_crtc(e->ptr)->pipe;
        if (skl_crtc_can_sagv(dev, to_crtc_state(e->new_state)))
            new_bw->pipe_sagv_reject &= static_cast<u8>(~(1u << p));
        else
            new_bw->pipe_sagv_reject |= static_cast<u8>(1u << p);
    }

    new_bw->active_pipes = intel_atomic_active_pipe_mask(state, old_bw->active_pipes);
    if (new_bw->active_pipes != old_bw->active_pipes)
        if (int err = intel_global_state_lock_all_pipes(&new_bw->base))
            return err;

    // SAGV is a device-wide setting, so a change of the overall answer is serialised against the
    // other pipes. From version 11 a mask going from 0x1 to 0 does that, while 0x1 to 0x3 leaves
    // the answer at no and just takes the lock.
    bool serialize;
    if (DISPLAY_VER(dev) >= 11)
        serialize = (new_bw->pipe_sagv_reject == 0) != (old_bw->pipe_sagv_reject == 0);
    else
        serialize = intel_sagv_allowed(dev, new_bw) != intel_sagv_allowed(dev, old_bw);
    if (serialize) {
        if (int err = intel_global_state_serialize_all_pipes(&new_bw->base))
            return err;
    } else if (new_bw->pipe_sagv_reject != old_bw->pipe_sagv_reject) {
        if (int err = intel_global_state_lock_all_pipes(&new_bw->base))
            return err;
    }

    // A second pass is needed because the choice depends on the finished mask of all pipes.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        crtc_state* cs = to_crtc_state(e->new_state);
        bool use = false;
        // Version 12 and discrete later ones swap the SAGV values into the normal level 0 and
        // transition registers. Integrated version 13 and later have separate registers for them,
        // so the flag stays false there.
        if (DISPLAY_VER(dev) == 12)
            use = new_bw->pipe_sagv_reject == 0;
        else if (DISPLAY_VER(dev) >= 13)
            use = INTEL_INFO(dev)->is_dgfx && new_bw->pipe_sagv_reject == 0;
        cs->wm.skl.optimal.use_sagv_wm = use;
    }
    return 0;
}

// Compares what would be written to the registers. Going through the select helpers makes a
// flipped use_sagv_wm count as a change even when the stored watermarks are the same.
bool skl_plane_wm_equals(const vyra_device* dev, const skl_pipe_wm* a, const skl_pipe_wm* b, plane_id id)
{
    int max_level = intel_wm_max_level(dev);
    for (int l = 0; l <= max_level; l++)
        if (!skl_wm_level_same(skl_wm_level_select(a, id, l), skl_wm_level_select(b, id, l)))
            return false;
    // These devices have the SAGV registers in addition, so a difference there also calls for a
    // write.
    if (DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx) {
        if (!skl_wm_level_same(&a->planes[id].sagv_wm0, &b->planes[id].sagv_wm0) ||
            !skl_wm_level_same(&a->planes[id].sagv_trans_wm, &b->planes[id].sagv_trans_wm))
            return false;
    }
    return skl_wm_level_same(skl_trans_wm_select(a, id), skl_trans_wm_select(b, id));
}

int skl_affected_planes_add(display_atomic_state* state)
{
    vyra_device* dev = wm_state_device(state);
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state || !e->old_state)
            continue;
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        crtc_state* cs = to_crtc_state(e->new_state);
        const crtc_state* old_cs = to_crtc_state(e->old_state);
        for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
            if (!(crtc->plane_ids_mask & (1u << id)))
                continue;
            // A modeset takes in each plane of the pipe, even if its watermarks are unchanged.
            if (!intel_crtc_needs_modeset(cs) &&
                skl_plane_wm_equals(dev, &old_cs->wm.skl.optimal, &cs->wm.skl.optimal, static_cast<plane_id>(id)))
                continue;
            if (int err = intel_state_add_planes_by_id(state, crtc, wm_plane_bit(static_cast<plane_id>(id))))
                return err;
            cs->commit_planes |= wm_plane_bit(static_cast<plane_id>(id));
        }
    }
    return 0;
}

// The levels a change-log line lists, in order: 0 to 7, the transition
// watermark, SAGV level 0 and the SAGV transition watermark.
constexpr int wm_log_columns = VYRA_MAX_WM_LEVELS + 3;

// Stores pointers into w, so w must outlive the array, which needs room for wm_log_columns
// entries. The log's format strings spell out eleven columns by hand and must be changed together
// with the number of levels.
void skl_wm_set_columns(const skl_plane_wm_set* w, const skl_plane_wm_level** out)
{
    for (int l = 0; l < VYRA_MAX_WM_LEVELS; l++)
        out[l] = &w->wm[l];
    out[VYRA_MAX_WM_LEVELS] = &w->trans_wm;
    out[VYRA_MAX_WM_LEVELS + 1] = &w->sagv_wm0;
    out[VYRA_MAX_WM_LEVELS + 2] = &w->sagv_trans_wm;
}

// Differences only in min_ddb_alloc do not count, because skl_wm_level_same ignores it; the log
// prints that row when something else changed.
bool skl_wm_set_same(const skl_plane_wm_set* a, const skl_plane_wm_set* b)
{
    const skl_plane_wm_level* ca[wm_log_columns];
    const skl_plane_wm_level* cb[wm_log_columns];
    skl_wm_set_columns(a, ca);
    skl_wm_set_columns(b, cb);
    for (int i = 0; i < wm_log_columns; i++)
        if (!skl_wm_level_same(ca[i], cb[i]))
            return false;
    return true;
}

char wm_log_enabled(const skl_plane_wm_level* l) { return l->enable ? '*' : ' '; }
char wm_log_ignore(const skl_plane_wm_level* l) { return l->ignore_lines ? '*' : ' '; }

// Four lines: enables, lines, blocks and the minimum DDB, old then new.
void skl_wm_set_change_log(vyra_device* dev, const intel_plane* plane, const skl_plane_wm_set* ow,
                           const skl_plane_wm_set* nw)
{
    const skl_plane_wm_level* o[wm_log_columns];
    const skl_plane_wm_level* n[wm_log_columns];
    skl_wm_set_columns(ow, o);
    skl_wm_set_columns(nw, n);
    int id = plane->base.base.id;
    const char* name = plane->base.name;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[PLANE:%d:%s]   level %cwm0,%cwm1,%cwm2,%cwm3,%cwm4,%cwm5,%cwm6,%cwm7,%ctwm,%cswm,%cstwm"
                     " -> %cwm0,%cwm1,%cwm2,%cwm3,%cwm4,%cwm5,%cwm6,%cwm7,%ctwm,%cswm,%cstwm\n",
                     id, name, wm_log_enabled(o[0]), wm_log_enabled(o[1]), wm_log_enabled(o[2]),
                     wm_log_enabled(o[3]), wm_log_enabled(o[4]), wm_log_enabled(o[5]), wm_log_enabled(o[6]),
                     wm_log_enabled(o[7]), wm_log_enabled(o[8]), wm_log_enabled(o[9]), wm_log_enabled(o[10]),
                     wm_log_enabled(n[0]), wm_log_enabled(n[1]), wm_log_enabled(n[2]), wm_log_enabled(n[3]),
                     wm_log_enabled(n[4]), wm_log_enabled(n[5]), wm_log_enabled(n[6]), wm_log_enabled(n[7]),
                     wm_log_enabled(n[8]), wm_log_enabled(n[9]), wm_log_enabled(n[10]));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[PLANE:%d:%s]   lines %c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%4d"
                     " -> %c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%3d,%c%4d\n",
                     id, name, wm_log_ignore(o[0]), o[0]->lines, wm_log_ignore(o[1]), o[1]->lines,
                     wm_log_ignore(o[2]), o[2]->lines, wm_log_ignore(o[3]), o[3]->lines, wm_log_ignore(o[4]),
                     o[4]->lines, wm_log_ignore(o[5]), o[5]->lines, wm_log_ignore(o[6]), o[6]->lines,
                     wm_log_ignore(o[7]), o[7]->lines, wm_log_ignore(o[8]), o[8]->lines, wm_log_ignore(o[9]),
                     o[9]->lines, wm_log_ignore(o[10]), o[10]->lines, wm_log_ignore(n[0]), n[0]->lines,
                     wm_log_ignore(n[1]), n[1]->lines, wm_log_ignore(n[2]), n[2]->lines, wm_log_ignore(n[3]),
                     n[3]->lines, wm_log_ignore(n[4]), n[4]->lines, wm_log_ignore(n[5]), n[5]->lines,
                     wm_log_ignore(n[6]), n[6]->lines, wm_log_ignore(n[7]), n[7]->lines, wm_log_ignore(n[8]),
                     n[8]->lines, wm_log_ignore(n[9]), n[9]->lines, wm_log_ignore(n[10]), n[10]->lines);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[PLANE:%d:%s]  blocks %4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%5d"
                     " -> %4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%5d\n",
                     id, name, o[0]->blocks, o[1]->blocks, o[2]->blocks, o[3]->blocks, o[4]->blocks,
                     o[5]->blocks, o[6]->blocks, o[7]->blocks, o[8]->blocks, o[9]->blocks, o[10]->blocks,
                     n[0]->blocks, n[1]->blocks, n[2]->blocks, n[3]->blocks, n[4]->blocks, n[5]->blocks,
                     n[6]->blocks, n[7]->blocks, n[8]->blocks, n[9]->blocks, n[10]->blocks);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "[PLANE:%d:%s] min_ddb %4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%5d"
                     " -> %4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%4d,%5d\n",
                     id, name, o[0]->min_ddb_alloc, o[1]->min_ddb_alloc, o[2]->min_ddb_alloc,
                     o[3]->min_ddb_alloc, o[4]->min_ddb_alloc, o[5]->min_ddb_alloc, o[6]->min_ddb_alloc,
                     o[7]->min_ddb_alloc, o[8]->min_ddb_alloc, o[9]->min_ddb_alloc, o[10]->min_ddb_alloc,
                     n[0]->min_ddb_alloc, n[1]->min_ddb_alloc, n[2]->min_ddb_alloc, n[3]->min_ddb_alloc,
                     n[4]->min_ddb_alloc, n[5]->min_ddb_alloc, n[6]->min_ddb_alloc, n[7]->min_ddb_alloc,
                     n[8]->min_ddb_alloc, n[9]->min_ddb_alloc, n[10]->min_ddb_alloc);
}

void skl_wm_changes_log(display_atomic_state* state)
{
    vyra_device* dev = wm_state_device(state);
    // Leaves early so that the plane walk and the comparisons cost nothing while the debug
    // category is off.
    if (!drm_debug_enabled(DRM_DBG_CAT_KMS))
        return;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        intel_crtc* crtc = intel_crtc_for_pipe(dev, plane->pipe);
        if (!crtc)
            continue;
        const crtc_state* o = intel_atomic_old_crtc_state(state, crtc);
        const crtc_state* n = intel_atomic_new_crtc_state(state, crtc);
        if (!o || !n)
            continue;
        plane_id id = plane->id;
        const intel_ddb_range* a = &o->wm.skl.plane_ddb_y[id];
        const intel_ddb_range* b = &n->wm.skl.plane_ddb_y[id];
        if (a->start != b->start || a->end != b->end)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[PLANE:%d:%s] ddb (%4d - %4d) -> (%4d - %4d), size %4d -> %4d\n",
                             plane->base.base.id, plane->base.name, a->start, a->end, b->start, b->end,
                             a->end - a->start, b->end - b->start);
        const skl_plane_wm_set* ow = &o->wm.skl.optimal.planes[id];
        const skl_plane_wm_set* nw = &n->wm.skl.optimal.planes[id];
        if (!skl_wm_set_same(ow, nw))
            skl_wm_set_change_log(dev, plane, ow, nw);
    }
}

}  // namespace

// Runs the whole check, and the order is fixed: the DDB step needs the level demands, the SAGV
// step needs to know which watermarks survived the DDB step, and the plane comparison needs the
// final values including use_sagv_wm. The first error ends it.
int skl_wm_global_check(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        if (int err = skl_crtc_plane_wms_build(state, to_intel_crtc(e->ptr)))
            return err;
    }
    if (int err = skl_ddb_compute(state))
        return err;
    if (int err = skl_sagv_mask_compute(state))
        return err;
    if (int err = skl_affected_planes_add(state))
        return err;
    skl_wm_changes_log(state);
    return 0;
}

// ---------------------------------------------------------------------------
// Selection and comparison.

const skl_plane_wm_level* skl_wm_level_select(const skl_pipe_wm* pipe_wm, plane_id id, int level)
{
    // Only level 0 has a SAGV variant; the higher levels are the same either way. The pointer
    // refers into pipe_wm and is valid as long as that is.
    const skl_plane_wm_set* w = &pipe_wm->planes[id];
    if (level == 0 && pipe_wm->use_sagv_wm)
        return &w->sagv_wm0;
    return &w->wm[level];
}

const skl_plane_wm_level* skl_trans_wm_select(const skl_pipe_wm* pipe_wm, plane_id id)
{
    const skl_plane_wm_set* w = &pipe_wm->planes[id];
    return pipe_wm->use_sagv_wm ? &w->sagv_trans_wm : &w->trans_wm;
}

bool skl_wm_level_same(const skl_plane_wm_level* a, const skl_plane_wm_level* b)
{
    // Covers just the fields that skl_wm_level_encode puts in a register. The DDB demand and
    // can_sagv serve the check alone, so a change in them needs no write.
    return a->enable == b->enable && a->ignore_lines == b->ignore_lines && a->lines == b->lines &&
           a->blocks == b->blocks;
}

// ---------------------------------------------------------------------------
// Register writes (raw stores inside the commit's register section).

namespace {

// Example: an enabled level of 1 line and 14 blocks is 0x400e plus the enable bit. Lines and
// blocks are written for disabled levels too, which version 11 makes use of at level 1.
u32 skl_wm_level_encode(const skl_plane_wm_level* l)
{
    u32 v = 0;
    if (l->enable)
        v |= PLANE_WM_EN;
    if (l->ignore_lines)
        v |= PLANE_WM_IGNORE_LINES;
    v |= static_cast<u32>(l->lines) << 14;
    v |= l->blocks;
    return v;
}

// The register holds the last block instead of the exclusive end: 0 to 992 becomes 991 << 16, or
// 0x03df0000. An empty range is written as 0, which skl_ddb_entry_decode reads back as empty.
u32 skl_ddb_encode(const intel_ddb_range* r)
{
    if (r->end <= r->start)
        return 0;
    return static_cast<u32>(r->end - 1u) << 16 | r->start;
}

void skl_wm_raw_write(vyra_device* dev, vyra_reg reg, u32 v) { intel_uncore_write_fw(&dev->uncore, reg, v); }

}  // namespace

// Writes the watermarks and buffer ranges that the check left in the crtc state. The select
// helpers choose between normal and SAGV values, so this must see the final use_sagv_wm.
void skl_program_plane_wm(intel_plane* plane, const crtc_state* cstate)
{
    vyra_device* dev = to_vyra_device(plane->base.dev);
    pipe p = plane->pipe;
    u32 id = static_cast<u32>(plane->id);
    const skl_pipe_wm* pw = &cstate->wm.skl.optimal;
    const skl_plane_wm_set* w = &pw->planes[id];
    int max_level = intel_wm_max_level(dev);
    for (int l = 0; l <= max_level; l++)
        skl_wm_raw_write(dev, PLANE_WM(p, id, static_cast<u32>(l)),
                         skl_wm_level_encode(skl_wm_level_select(pw, plane->id, l)));
    skl_wm_raw_write(dev, PLANE_WM_TRANS(p, id), skl_wm_level_encode(skl_trans_wm_select(pw, plane->id)));
    // The SAGV pair goes to its own registers here, next to the normal level 0.
    if (DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx) {
        skl_wm_raw_write(dev, PLANE_WM_SAGV(p, id), skl_wm_level_encode(&w->sagv_wm0));
        skl_wm_raw_write(dev, PLANE_WM_SAGV_TRANS(p, id), skl_wm_level_encode(&w->sagv_trans_wm));
    }
    const intel_ddb_range* y = &cstate->wm.skl.plane_ddb_y[id];
    const intel_ddb_range* uv = &cstate->wm.skl.plane_ddb_uv[id];
    // From version 11 a plane has a single buffer range, as the halves of a planar format sit on
    // two linked planes.
    if (DISPLAY_VER(dev) >= 11) {
        skl_wm_raw_write(dev, PLANE_BUF_CFG(p, id), skl_ddb_encode(y));
        return;
    }
    // For planar formats PLANE_BUF_CFG takes the chroma range and PLANE_NV12_BUF_CFG the luma
    // range, the opposite of other formats. skl_plane_ddb_readout undoes the same swap.
    if (w->is_planar) {
        const intel_ddb_range* t = y;
        y = uv;
        uv = t;
    }
    skl_wm_raw_write(dev, PLANE_BUF_CFG(p, id), skl_ddb_encode(y));
    skl_wm_raw_write(dev, PLANE_NV12_BUF_CFG(p, id), skl_ddb_encode(uv));
}

void skl_program_cursor_wm(intel_plane* plane, const crtc_state* cstate)
{
    vyra_device* dev = to_vyra_device(plane->base.dev);
    pipe p = plane->pipe;
    const skl_pipe_wm* pw = &cstate->wm.skl.optimal;
    const skl_plane_wm_set* w = &pw->planes[PLANE_CURSOR];
    int max_level = intel_wm_max_level(dev);
    for (int l = 0; l <= max_level; l++)
        skl_wm_raw_write(dev, CUR_WM(p, static_cast<u32>(l)), skl_wm_level_encode(skl_wm_level_select(pw, PLANE_CURSOR, l)));
    skl_wm_raw_write(dev, CUR_WM_TRANS(p), skl_wm_level_encode(skl_trans_wm_select(pw, PLANE_CURSOR)));
    if (DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx) {
        skl_wm_raw_write(dev, CUR_WM_SAGV(p), skl_wm_level_encode(&w->sagv_wm0));
        skl_wm_raw_write(dev, CUR_WM_SAGV_TRANS(p), skl_wm_level_encode(&w->sagv_trans_wm));
    }
    // The cursor has one buffer range, kept in the luma array.
    skl_wm_raw_write(dev, CUR_BUF_CFG(p), skl_ddb_encode(&cstate->wm.skl.plane_ddb_y[PLANE_CURSOR]));
}

// ---------------------------------------------------------------------------
// Slices and MBUS around the plane updates.

namespace {

// Used both before and after the plane updates, so the two halves of a change agree on whether
// there is anything to do. A commit without a DBUF state needs nothing.
bool dbuf_update_needed(const intel_dbuf_global_state* o, const intel_dbuf_global_state* n)
{
    return n && o && (o->enabled_slices != n->enabled_slices || o->joined_mbus != n->joined_mbus);
}

// Skips the write when the register already has the wanted bits. Bits outside clear and set are
// preserved.
void dbuf_rmw_if_changed(vyra_device* dev, vyra_reg reg, u32 clear, u32 set)
{
    u32 old = intel_de_read(dev, reg);
    u32 v = (old & ~clear) | set;
    if (v != old)
        intel_de_write(dev, reg, v);
}

void adlp_mbus_set(vyra_device* dev, bool joined)
{
    // The pipe selection is set to none in both modes. Joining adds two bits, and because the
    // clear mask below holds them as well, leaving the joined mode removes them.
    u32 set = field_prep(MBUS_JOIN_PIPE_SELECT, MBUS_JOIN_PIPE_NONE);
    if (joined)
        set |= MBUS_JOIN | MBUS_HASHING_MODE_1x4;
    dbuf_rmw_if_changed(dev, MBUS_CTL, MBUS_JOIN | MBUS_HASHING_MODE_1x4 | MBUS_JOIN_PIPE_SELECT.mask, set);
    u8 slices = INTEL_INFO(dev)->dbuf.slice_mask;
    // Touches only the trackers of slices this device has.
    for (u32 s = 0; s < 4; s++)
        if (slices & (1u << s))
            dbuf_rmw_if_changed(dev, DBUF_CTL_TRACKER(s), DBUF_TRACKER_SERVICE.mask,
                                field_prep(DBUF_TRACKER_SERVICE, joined ? 3u : 1u));
}

}  // namespace

// Powers up the union of old and new slices, since planes may still fetch from the old ones while
// others already use the new. Going from 0x3 to 0xc runs with 0xf in between. MBUS joining is set
// here, before any plane gets its new range.
void intel_dbuf_before_plane_update(display_atomic_state* state)
{
    vyra_device* dev = wm_state_device(state);
    const intel_dbuf_global_state* n = intel_dbuf_new_state(state);
    const intel_dbuf_global_state* o = intel_dbuf_old_state(state);
    if (!dbuf_update_needed(o, n))
        return;
    vyra_warn_on(dev, !n->base.changed, "WARN_ON(!new_dbuf_state->base.changed)");
    if (wm_is(dev, INTEL_ALDERLAKE_P))
        adlp_mbus_set(dev, n->joined_mbus);
    gen9_dbuf_slices_update(dev, static_cast<u8>(o->enabled_slices | n->enabled_slices));
}

void intel_dbuf_after_plane_update(display_atomic_state* state)
{
    vyra_device* dev = wm_state_device(state);
    const intel_dbuf_global_state* n = intel_dbuf_new_state(state);
    const intel_dbuf_global_state* o = intel_dbuf_old_state(state);
    if (!dbuf_update_needed(o, n))
        return;
    vyra_warn_on(dev, !n->base.changed, "WARN_ON(!new_dbuf_state->base.changed)");
    // The planes are on their new ranges now, so slices that only the old state used can be turned
    // off: 0xf becomes 0xc in the same example.
    gen9_dbuf_slices_update(dev, n->enabled_slices);
}

// ---------------------------------------------------------------------------
// Readout at load and for the state verification.

namespace {

// The reverse of skl_wm_level_encode. The DDB demand and can_sagv are not in the register and keep
// whatever l held.
void skl_wm_level_decode(u32 v, skl_plane_wm_level* l)
{
    l->enable = v & PLANE_WM_EN;
    l->ignore_lines = v & PLANE_WM_IGNORE_LINES;
    l->blocks = static_cast<u16>(field_get(PLANE_WM_BLOCKS, v));
    l->lines = static_cast<u8>((v >> 14) & 0xff);
}

void skl_ddb_entry_decode(u32 v, intel_ddb_range* r)
{
    r->start = static_cast<u16>(field_get(DDB_ENTRY_START, v));
    u32 end = field_get(DDB_ENTRY_END, v);
    // The register stores the last block, so one is added to get the exclusive end. A zero end
    // field means an empty range and must not become 1.
    r->end = static_cast<u16>(end ? end + 1 : 0);
}

}  // namespace

// Reads back what skl_program_plane_wm and skl_program_cursor_wm write, for the planes this pipe
// has. The hardware must be readable; skl_wm_readout calls it for active pipes only.
void skl_pipe_wm_readout(intel_crtc* crtc, skl_pipe_wm* out)
{
    vyra_device* dev = crtc_device(crtc);
    pipe p = crtc->pipe;
    int max_level = intel_wm_max_level(dev);
    for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
        if (!(crtc->plane_ids_mask & (1u << id)))
            continue;
        skl_plane_wm_set* w = &out->planes[id];
        bool cursor = id == PLANE_CURSOR;
        u32 uid = static_cast<u32>(id);
        for (int l = 0; l <= max_level; l++) {
            vyra_reg reg = cursor ? CUR_WM(p, static_cast<u32>(l)) : PLANE_WM(p, uid, static_cast<u32>(l));
            skl_wm_level_decode(intel_de_read(dev, reg), &w->wm[l]);
        }
        skl_wm_level_decode(intel_de_read(dev, cursor ? CUR_WM_TRANS(p) : PLANE_WM_TRANS(p, uid)), &w->trans_wm);
        if (DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx) {
            skl_wm_level_decode(intel_de_read(dev, cursor ? CUR_WM_SAGV(p) : PLANE_WM_SAGV(p, uid)), &w->sagv_wm0);
            skl_wm_level_decode(intel_de_read(dev, cursor ? CUR_WM_SAGV_TRANS(p) : PLANE_WM_SAGV_TRANS(p, uid)),
                                &w->sagv_trans_wm);
        } else if (DISPLAY_VER(dev) >= 12) {
            // These devices have no separate SAGV registers, so it cannot be told which set was
            // loaded; both get the same values.
            w->sagv_wm0 = w->wm[0];
            w->sagv_trans_wm = w->trans_wm;
        }
    }
}

// Both ranges are emptied first, so a disabled plane reports no blocks even if its buffer register
// still has an old value.
void skl_plane_ddb_readout(vyra_device* dev, pipe p, plane_id id, intel_ddb_range* y, intel_ddb_range* uv)
{
    *y = {0, 0};
    *uv = {0, 0};
    if (id == PLANE_CURSOR) {
        skl_ddb_entry_decode(intel_de_read(dev, CUR_BUF_CFG(p)), y);
        return;
    }
    u32 uid = static_cast<u32>(id);
    u32 ctl = intel_de_read(dev, PLANE_CTL(p, uid));
    if (!(ctl & PLANE_CTL_ENABLE))
        return;
    u32 v = intel_de_read(dev, PLANE_BUF_CFG(p, uid));
    if (DISPLAY_VER(dev) >= 11) {
        skl_ddb_entry_decode(v, y);
        return;
    }
    // Before version 11 the meaning of the two buffer registers depends on the pixel format, so
    // that is read from the plane control register first.
    u32 fourcc = skl_plane_format_to_fourcc(ctl & PLANE_CTL_FORMAT_SKL.mask, ctl & PLANE_CTL_ORDER_RGBX,
                                            field_get(PLANE_CTL_ALPHA, ctl) != 0);
    const drm_kms_format_info* info = drm_fourcc_lookup(fourcc);
    u32 v2 = intel_de_read(dev, PLANE_NV12_BUF_CFG(p, uid));
    if (intel_format_is_semiplanar_yuv(info, MOD_LINEAR)) {
        skl_ddb_entry_decode(v, uv);
        skl_ddb_entry_decode(v2, y);
    } else {
        skl_ddb_entry_decode(v, y);
        skl_ddb_entry_decode(v2, uv);
    }
}

// Reads only while the pipe's power domain is on. When it is off, y and uv are left alone, so
// callers must clear them beforehand. The reference taken is released after the reads.
void skl_pipe_ddb_readout(intel_crtc* crtc, intel_ddb_range* y, intel_ddb_range* uv)
{
    vyra_device* dev = crtc_device(crtc);
    power_domain domain = power_domain_after(power_domain::PIPE_A, crtc->pipe);
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return;
    for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++)
        if (crtc->plane_ids_mask & (1u << id))
            skl_plane_ddb_readout(dev, crtc->pipe, static_cast<plane_id>(id), &y[id], &uv[id]);
    intel_display_power_release(dev, domain, wakeref);
}

namespace {

// Grows acc to the smallest range covering both, including any gap: 100 to 200 with 300 to 400
// gives 100 to 400. Empty ranges are skipped, since {0, 0} would pull the start down to 0.
void ddb_union(intel_ddb_range* acc, const intel_ddb_range* r)
{
    if (r->end <= r->start)
        return;
    if (acc->end <= acc->start) {
        *acc = *r;
        return;
    }
    if (r->start < acc->start)
        acc->start = r->start;
    if (r->end > acc->end)
        acc->end = r->end;
}

intel_dbuf_global_state* dbuf_current(vyra_device* dev) { return dbuf_from_head(dev->dbuf.obj.state); }

}  // namespace

// Fills the software state from what the hardware runs, writing straight into the current DBUF
// state instead of a commit's copy. The crtc states must already say which pipes are active.
void skl_wm_readout(vyra_device* dev)
{
    intel_dbuf_global_state* dbuf = dbuf_current(dev);
    if (!dbuf)
        return;
    if (wm_is(dev, INTEL_ALDERLAKE_P))
        dbuf->joined_mbus = intel_de_read(dev, MBUS_CTL) & MBUS_JOIN;
    // The pipes the readout found running.
    u8 active = 0;
    // Collected in a pass of its own because the slice tables need the full set of active pipes
    // before the first pipe is looked up.
    for (int pi = 0; pi < VYRA_MAX_PIPES; pi++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(pi));
        if (crtc && crtc->current_state && crtc->current_state->hw.active)
            active |= static_cast<u8>(1u << pi);
    }
    dbuf->active_pipes = active;

    for (int pi = 0; pi < VYRA_MAX_PIPES; pi++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(pi));
        if (!crtc || !crtc->current_state)
            continue;
        crtc_state* cs = crtc->current_state;
        pipe p = crtc->pipe;
        cs->wm.skl.optimal = {};
        if (cs->hw.active)
            skl_pipe_wm_readout(crtc, &cs->wm.skl.optimal);
        // The registers do not show which levels were left out for lack of space, so raw starts as
        // a copy of what is programmed.
        cs->wm.skl.raw = cs->wm.skl.optimal;

        intel_ddb_range all = {0, 0};
        memset(cs->wm.skl.plane_ddb_y, 0, sizeof(cs->wm.skl.plane_ddb_y));
        memset(cs->wm.skl.plane_ddb_uv, 0, sizeof(cs->wm.skl.plane_ddb_uv));
        if (cs->hw.active) {
            skl_pipe_ddb_readout(crtc, cs->wm.skl.plane_ddb_y, cs->wm.skl.plane_ddb_uv);
            for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
                ddb_union(&all, &cs->wm.skl.plane_ddb_y[id]);
                ddb_union(&all, &cs->wm.skl.plane_ddb_uv[id]);
            }
        }
        dbuf->weight[p] = cs->hw.active ? cs->hw.pipe_mode.crtc_hdisplay : 0;
        // The table lookup serves only to find the MBUS region. The slices recorded further down
        // come from the blocks the planes really occupy, and skl_dbuf_sanitize compares the two.
        u8 slices = skl_pipe_dbuf_slices(dev, p, dbuf->active_pipes, dbuf->joined_mbus);
        u16 offset = dbuf_mbus_offset(dev, slices);
        // The plane registers hold offsets relative to the region, so the region's start is added
        // for the absolute range. An empty range stays {0, 0}, so it is not mistaken for an
        // allocation.
        cs->wm.skl.ddb = {static_cast<u16>(all.start + (all.end > all.start ? offset : 0)),
                          static_cast<u16>(all.end + (all.end > all.start ? offset : 0))};
        dbuf->ddb[p] = all;
        dbuf->slices[p] = skl_ddb_range_slices(dev, &cs->wm.skl.ddb);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "[CRTC:%d:%s] dbuf slices 0x%x, ddb (%d - %d), active pipes 0x%x, mbus joined: %s\n",
                         crtc->base.base.id, crtc->base.name, dbuf->slices[p], dbuf->ddb[p].start, dbuf->ddb[p].end,
                         dbuf->active_pipes, dbuf->joined_mbus ? "yes" : "no");
    }
    // Taken from what is powered rather than from the pipes, so that the next commit sees a
    // difference if more slices are on than needed.
    dbuf->enabled_slices = dev->powered_dbuf_slices;
}

// Checks the layout found at load against the slice tables and turns the visible primary planes
// off if it does not hold. Needs the state that skl_wm_readout filled.
void skl_dbuf_sanitize(vyra_device* dev)
{
    intel_dbuf_global_state* dbuf = dbuf_current(dev);
    if (!dbuf)
        return;
    // Absolute ranges are used here, because ranges relative to different MBUS regions may look
    // alike without overlapping.
    intel_ddb_range ranges[VYRA_MAX_PIPES] = {};
    for (int pi = 0; pi < VYRA_MAX_PIPES; pi++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(pi));
        if (crtc && crtc->current_state)
            ranges[pi] = crtc->current_state->wm.skl.ddb;
    }
    bool bad = false;
    for (int pi = 0; pi < VYRA_MAX_PIPES && !bad; pi++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(pi));
        if (!crtc || !crtc->current_state)
            continue;
        u8 want = skl_pipe_dbuf_slices(dev, crtc->pipe, dbuf->active_pipes, dbuf->joined_mbus);
        // Using fewer slices than the table allows is accepted; one slice outside it, or blocks
        // shared with another pipe, is not.
        if ((dbuf->slices[pi] & ~want) ||
            skl_ddb_allocation_overlaps(&ranges[pi], ranges, VYRA_MAX_PIPES, pi))
            bad = true;
    }
    if (!bad)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "BIOS has misprogrammed the DBUF, disabling all planes\n");
    for (int pi = 0; pi < VYRA_MAX_PIPES; pi++) {
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(pi));
        if (!crtc || !crtc->current_state)
            continue;
        crtc_state* cs = crtc->current_state;
        for (drm_kms_plane* pl : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
            intel_plane* plane = to_intel_plane(pl);
            if (plane->pipe != crtc->pipe || plane->id != PLANE_PRIMARY || !pl->state)
                continue;
            if (to_plane_state(pl->state)->uapi.visible)
                intel_plane_force_off(crtc, plane);
        }
        // Only primary planes are turned off above, so a plane of another kind still active at
        // this point is reported.
        vyra_warn_on(dev, cs->active_planes != 0, "drm_WARN_ON(crtc_state->active_planes != 0)");
        // The pipe no longer holds any blocks once its planes are off.
        cs->wm.skl.ddb = {0, 0};
    }
}

}  // namespace vmod
