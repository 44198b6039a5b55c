// Built-in panels: the native (fixed) mode and a downclock mode from the
// EDID or the VBT, the fixed mode applied to a state, and the two styles
// of panel fitter that scale any other source size onto the panel.
#include "drivers/gpu/drm/vyra/display/intel_panel.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// "[CONNECTOR:%d:%s] <what>" followed by the mode line.
void panel_log_mode(driver_connector* connector, const char* what, const drm_kms_mode* m)
{
    // The text in what runs straight into the quoted mode name, so callers end it with a colon and
    // a space.
    drm_device_debug(connector->base.dev, DRM_DBG_CAT_KMS,
                     "[CONNECTOR:%d:%s] %s\"%s\": %d %d %d %d %d %d %d %d %d %d 0x%x 0x%x\n",
                     connector->base.base.id, connector->base.name, what, m->name, drm_mode_refresh_hz(m), m->clock,
                     m->hdisplay, m->hsync_start, m->hsync_end, m->htotal, m->vdisplay, m->vsync_start, m->vsync_end,
                     m->vtotal, m->type, m->flags);
}

// The scaling mode's value, for the missing-case warning.
int panel_bad_scaling_mode(u32 mode)
{
    // Both fitter functions return this value as their own result, so a scaling mode neither
    // handles leaves the fitter settings in the state unwritten.
    WARN(true, "Missing case (%s == %ld)\n", "conn_state->scaling_mode", static_cast<long>(mode));
    return -EINVAL;
}

// Re-centring of the adjusted mode's CRTC timings to a smaller active area.
void centre_horizontally(drm_kms_mode* m, int width)
{
    // Sync and blank widths are taken before any field is overwritten, because they must survive
    // the move unchanged. Example: 1024 active, blank 1024 to 1344 and sync 1048 to 1184, centred
    // to 800, gives blank 320, sync 136 and sync_pos 92. The border is 112, so blank runs from 912
    // to 1232 and sync from 1004 to 1140. The total stays 1344, which leaves 112 pixels on the
    // other side too.
    const u32 sync = static_cast<u16>(m->crtc_hsync_end - m->crtc_hsync_start);
    const u32 blank = static_cast<u16>(m->crtc_hblank_end - m->crtc_hblank_start);
    const u32 sync_pos = (blank - sync + 1) / 2;
    // This has to read crtc_hdisplay before the new width replaces it. Going from 1366 to 1024
    // gives 343 / 2 = 171, which the next step raises to 172.
    u32 border = static_cast<u32>(m->crtc_hdisplay - width + 1) / 2;
    border += border & 1;  // kept even
    m->crtc_hdisplay = static_cast<u16>(width);
    m->crtc_hblank_start = static_cast<u16>(width + border);
    m->crtc_hblank_end = static_cast<u16>(m->crtc_hblank_start + blank);
    m->crtc_hsync_start = static_cast<u16>(m->crtc_hblank_start + sync_pos);
    m->crtc_hsync_end = static_cast<u16>(m->crtc_hsync_start + sync);
}

// Same scheme as the horizontal case, but the border may stay odd. With 768 lines, blank 768 to
// 806 and sync 771 to 777, centring to 600 gives border 84, blank 684 to 722 and sync 700 to 706,
// while the total remains 806.
void centre_vertically(drm_kms_mode* m, int height)
{
    const u32 sync = static_cast<u16>(m->crtc_vsync_end - m->crtc_vsync_start);
    const u32 blank = static_cast<u16>(m->crtc_vblank_end - m->crtc_vblank_start);
    const u32 sync_pos = (blank - sync + 1) / 2;
    const u32 border = static_cast<u32>(m->crtc_vdisplay - height + 1) / 2;
    m->crtc_vdisplay = static_cast<u16>(height);
    m->crtc_vblank_start = static_cast<u16>(height + border);
    m->crtc_vblank_end = static_cast<u16>(m->crtc_vblank_start + blank);
    m->crtc_vsync_start = static_cast<u16>(m->crtc_vblank_start + sync_pos);
    m->crtc_vsync_end = static_cast<u16>(m->crtc_vsync_start + sync);
}

// Source over target in 12-bit fixed point, rounded down: 600 lines on 768 give 600 * 4096 / 768 =
// 3200. Enlarging keeps the result below 4096, so it fits the 12 bits left above
// PFIT_RATIO_VERT_SHIFT. The target must not be zero.
u32 panel_fitter_ratio(u32 source, u32 target) { return (source * 4096 / target) & 0xfffff; }

// GMCH fitter control bits.
constexpr u32 PFIT_CTL_ENABLE = 1u << 31;
constexpr u32 PFIT_CTL_PIPE_SHIFT = 29;
// The value is zero, so or-ing it in changes no bits; automatic scaling is what the field means
// when neither pillar nor letter is chosen.
constexpr u32 PFIT_CTL_SCALING_AUTO = 0u << 26;
constexpr u32 PFIT_CTL_SCALING_PILLAR = 2u << 26;
constexpr u32 PFIT_CTL_SCALING_LETTER = 3u << 26;
constexpr u32 PFIT_CTL_VERT_INTERP_BILINEAR = 1u << 10;
constexpr u32 PFIT_CTL_VERT_AUTO_SCALE = 1u << 9;
constexpr u32 PFIT_CTL_HORIZ_INTERP_BILINEAR = 1u << 6;
constexpr u32 PFIT_CTL_HORIZ_AUTO_SCALE = 1u << 5;
constexpr u32 PFIT_CTL_PANEL_8TO6_DITHER = 1u << 3;
constexpr u32 PFIT_RATIO_HORIZ_SHIFT = 4;
constexpr u32 PFIT_RATIO_VERT_SHIFT = 20;
constexpr u32 LVDS_BORDER_ENABLE = 0x8000;
constexpr u32 PFIT_CTL_INTERP_BOTH = PFIT_CTL_VERT_INTERP_BILINEAR | PFIT_CTL_HORIZ_INTERP_BILINEAR;
constexpr u32 PFIT_CTL_AUTO_BOTH = PFIT_CTL_VERT_AUTO_SCALE | PFIT_CTL_HORIZ_AUTO_SCALE;

}  // namespace

// The pointers are stored, not copied, so the caller must not free them afterwards. Modes already
// held by the panel are not freed here. A null downclock mode is fine, since release tests each
// pointer.
int intel_panel_set_fixed_modes(driver_connector* connector, drm_kms_mode* fixed_mode, drm_kms_mode* downclock_mode)
{
    intel_backlight_pick_funcs(connector);
    connector->panel->fixed_mode = fixed_mode;
    connector->panel->downclock_mode = downclock_mode;
    return 0;
}

void intel_panel_release_modes(connector_panel* panel)
{
    intel_backlight_mark_absent(panel);
    // Modes are freed with the device that made them; a panel's modes are
    // never on a list, so a plain free serves.
    if (panel->fixed_mode)
        drm_mode_free(nullptr, panel->fixed_mode);
    if (panel->downclock_mode)
        drm_mode_free(nullptr, panel->downclock_mode);
    // Clearing both pointers makes a second call skip the frees, and makes
    // intel_connector_panel_fixed_mode return null instead of a freed mode.
    panel->fixed_mode = nullptr;
    panel->downclock_mode = nullptr;
}

// Returns a borrowed pointer that stays the panel's. Null means either that the connector has no
// panel or that the panel has no fixed mode.
const drm_kms_mode* intel_connector_panel_fixed_mode(drm_kms_connector* connector)
{
    connector_panel* panel = to_driver_connector(connector)->panel;
    return panel ? panel->fixed_mode : nullptr;
}

// The result is a duplicate, so the probed list can be rebuilt without touching the panel's mode.
drm_kms_mode* intel_panel_pick_edid_fixed_mode(driver_connector* connector)
{
    drm_kms_connector* base = &connector->base;
    if (list_empty(&base->probed_modes))
        return nullptr;

    for (list_head* l = base->probed_modes.next; l != &base->probed_modes; l = l->next) {
        drm_kms_mode* pick = list_entry(l, &drm_kms_mode::head);
        if (!(pick->type & DRM_MODE_TYPE_PREFERRED))
            continue;
        // The first preferred mode in list order decides. If duplicating it fails, the function
        // returns null and does not fall back to another mode.
        drm_kms_mode* fixed = drm_mode_duplicate(base->dev, pick);
        if (fixed)
            panel_log_mode(connector, "using preferred mode from EDID: ", fixed);
        return fixed;
    }

    drm_kms_mode* fixed = drm_mode_duplicate(base->dev, list_first_entry(&base->probed_modes, &drm_kms_mode::head));
    if (!fixed)
        return nullptr;
    // Only the duplicate is marked preferred; the entry in the probed list keeps its type.
    fixed->type |= DRM_MODE_TYPE_PREFERRED;
    panel_log_mode(connector, "using first mode from EDID: ", fixed);
    return fixed;
}

// Besides returning a mode, this writes the panel's physical size into the connector's
// display_info. That happens only on success; without a VBT timing or after a failed duplication
// the old size stays.
drm_kms_mode* intel_panel_fixed_mode_from_vbt(driver_connector* connector)
{
    vyra_device* dev = to_vyra_device(connector->base.dev);
    const drm_kms_mode* timing = dev->vbt.lfp_lvds_vbt_mode;
    if (!timing)
        return nullptr;
    drm_kms_mode* fixed = drm_mode_duplicate(&dev->drm, timing);
    if (!fixed)
        return nullptr;
    fixed->type |= DRM_MODE_TYPE_PREFERRED;
    panel_log_mode(connector, "using mode from VBT: ", fixed);
    connector->base.display_info.width_mm = fixed->width_mm;
    connector->base.display_info.height_mm = fixed->height_mm;
    return fixed;
}

// Finds a mode that differs from the fixed mode only by a lower pixel clock, which gives the same
// picture at a lower refresh rate. An empty probed list simply yields null.
drm_kms_mode* intel_panel_pick_downclock_mode(driver_connector* connector, const drm_kms_mode* fixed_mode)
{
    // The clock is deliberately absent from the match flags, since it is the one thing that should
    // differ.
    constexpr u32 same_timings = DRM_MODE_MATCH_TIMINGS | DRM_MODE_MATCH_FLAGS | DRM_MODE_MATCH_3D_FLAGS;
    static_assert(same_timings == 13);
    drm_kms_connector* base = &connector->base;
    int best_clock = fixed_mode->clock;
    const drm_kms_mode* best = nullptr;
    for (list_head* l = base->probed_modes.next; l != &base->probed_modes; l = l->next) {
        const drm_kms_mode* scan = list_entry(l, &drm_kms_mode::head);
        // best_clock starts at the fixed mode's clock and the comparison is strict, so the fixed
        // mode itself never qualifies and the first of two equal clocks wins. With a fixed clock
        // of 138700 and candidates at 110000 and 92470, the second is kept.
        if (drm_mode_equal_by_flags(scan, fixed_mode, same_timings) && scan->clock < best_clock) {
            best_clock = scan->clock;
            best = scan;
        }
    }
    if (!best)
        return nullptr;
    drm_kms_mode* downclock = drm_mode_duplicate(base->dev, best);
    if (downclock)
        panel_log_mode(connector, "using downclock mode from EDID: ", downclock);
    return downclock;
}

// The CRTC timings are derived from the fields just copied, so the copy comes first. Both fitter
// functions read crtc_hdisplay and crtc_vdisplay, so this has to run before them.
void intel_panel_apply_fixed_mode(const drm_kms_mode* fixed_mode, drm_kms_mode* adjusted_mode)
{
    drm_mode_copy_keep_head(adjusted_mode, fixed_mode);
    drm_mode_compute_crtc_timings(adjusted_mode, 0);
}

int intel_panel_pch_pfit_compute(crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    const drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    const int w = cs->pipe_src_w;
    const int h = cs->pipe_src_h;
    const int hd = adjusted->crtc_hdisplay;
    const int vd = adjusted->crtc_vdisplay;
    int x = 0, y = 0, width = 0, height = 0;

    // At native size nothing is written, so pch_pfit keeps whatever the state held. YCbCr 4:2:0
    // output goes through the fitter even at native size; each known scaling mode then yields the
    // full panel window.
    if (hd == w && vd == h && cs->output_format != INTEL_OUTPUT_FORMAT_YCBCR420)
        return 0;

    switch (conn_state->scaling_mode) {
    case DRM_MODE_SCALE_CENTER:
        width = w;
        height = h;
        x = (hd - width + 1) / 2;
        y = (vd - height + 1) / 2;
        break;
    case DRM_MODE_SCALE_ASPECT: {
        // Compare the aspect ratios with one product each side.
        const u32 scaled_width = static_cast<u32>(hd) * static_cast<u32>(h);
        // The panel is wider than the source when hd / w exceeds vd / h, which is the same as hd *
        // h > w * vd. For 800x600 on 1366x768 that is 819600 against 614400, so bars go left and
        // right.
        const u32 scaled_height = static_cast<u32>(w) * static_cast<u32>(vd);
        if (scaled_width > scaled_height) {
            // The branch condition implies h is not zero, so the division is defined. Continuing
            // the example, 614400 / 600 = 1024 wide and x = 343 / 2 = 171, giving a window from
            // 171 to 1195 over all 768 lines. An odd width is rounded up to even.
            width = static_cast<int>(scaled_height / static_cast<u32>(h));
            width += width & 1;
            x = (hd - width + 1) / 2;
            height = vd;
        } else if (scaled_width < scaled_height) {
            // Here the condition implies w is not zero. For 1280x720 on 1024x768 the height is
            // 737280 / 1280 = 576 and y = 193 / 2 = 96.
            height = static_cast<int>(scaled_width / static_cast<u32>(w));
            height += height & 1;
            y = (vd - height + 1) / 2;
            width = hd;
        } else {
            width = hd;
            height = vd;
        }
        break;
    }
    case DRM_MODE_SCALE_NONE:
        // Without scaling the sizes are expected to match already; a mismatch only warns, and the
        // picture is then stretched over the full panel.
        WARN(hd != w, "%s\n", "WARN_ON(adjusted_mode->crtc_hdisplay != crtc_state->pipe_src_w)");
        WARN(vd != h, "%s\n", "WARN_ON(adjusted_mode->crtc_vdisplay != crtc_state->pipe_src_h)");
        [[fallthrough]];
    case DRM_MODE_SCALE_FULLSCREEN:
        width = hd;
        height = vd;
        break;
    default:
        return panel_bad_scaling_mode(conn_state->scaling_mode);
    }

    // The rectangle holds two corners, not a position and a size.
    cs->pch_pfit.dst = {x, y, x + width, y + height};
    cs->pch_pfit.enabled = true;
    return 0;
}

// Unlike the PCH version, this may rewrite the adjusted mode's CRTC timings, because bars made by
// centring are part of the timings here.
int intel_panel_gmch_pfit_compute(crtc_state* cs, const drm_kms_connector_state* conn_state)
{
    vyra_device* dev = crtc_device(crtc_of_state(cs));
    drm_kms_mode* adjusted = &cs->hw.adjusted_mode;
    u32 control = 0, ratios = 0, border = 0;
    const int w = cs->pipe_src_w;
    const int h = cs->pipe_src_h;

    if (adjusted->crtc_hdisplay != w || adjusted->crtc_vdisplay != h) {
        // Kept as copies because the centring helpers overwrite the adjusted mode's active size.
        const u32 hd = adjusted->crtc_hdisplay;
        const u32 vd = adjusted->crtc_vdisplay;
        const u32 scaled_width = hd * static_cast<u32>(h);
        const u32 scaled_height = static_cast<u32>(w) * vd;
        switch (conn_state->scaling_mode) {
        case DRM_MODE_SCALE_CENTER:
            centre_horizontally(adjusted, w);
            centre_vertically(adjusted, h);
            border = LVDS_BORDER_ENABLE;
            break;
        case DRM_MODE_SCALE_ASPECT:
            // From display version 4 the fitter makes the bars itself, so the timings stay native
            // and only the scaling field is picked.
            if (DISPLAY_VER(dev) >= 4) {
                if (scaled_width > scaled_height)
                    control |= PFIT_CTL_ENABLE | PFIT_CTL_SCALING_PILLAR;
                else if (scaled_width < scaled_height)
                    control |= PFIT_CTL_ENABLE | PFIT_CTL_SCALING_LETTER;
                else if (hd != static_cast<u32>(w))
                    control |= PFIT_CTL_ENABLE | PFIT_CTL_SCALING_AUTO;
            } else if (scaled_width > scaled_height) {
                // Older fitters need the active area narrowed to the picture's own width. For
                // 800x600 on 1366x768 it becomes 1024 wide with a border around it.
                centre_horizontally(adjusted, static_cast<int>(scaled_height / static_cast<u32>(h)));
                border = LVDS_BORDER_ENABLE;
                // If the heights already match, the narrowed area shows the source one to one and
                // the fitter stays off. Otherwise a single ratio serves both directions, which
                // keeps the aspect; 600 on 768 gives 3200 in both fields.
                if (static_cast<u32>(h) != vd) {
                    const u32 bits = panel_fitter_ratio(static_cast<u32>(h), vd);
                    ratios |= bits << PFIT_RATIO_HORIZ_SHIFT | bits << PFIT_RATIO_VERT_SHIFT;
                    control |= PFIT_CTL_ENABLE | PFIT_CTL_INTERP_BOTH;
                }
            } else if (scaled_width < scaled_height) {
                centre_vertically(adjusted, static_cast<int>(scaled_width / static_cast<u32>(w)));
                border = LVDS_BORDER_ENABLE;
                if (static_cast<u32>(w) != hd) {
                    const u32 bits = panel_fitter_ratio(static_cast<u32>(w), hd);
                    ratios |= bits << PFIT_RATIO_HORIZ_SHIFT | bits << PFIT_RATIO_VERT_SHIFT;
                    control |= PFIT_CTL_ENABLE | PFIT_CTL_INTERP_BOTH;
                }
            } else {
                // Equal aspect but different size: no bars are needed, so the hardware works out
                // both ratios.
                control |= PFIT_CTL_ENABLE | PFIT_CTL_AUTO_BOTH | PFIT_CTL_INTERP_BOTH;
            }
            break;
        case DRM_MODE_SCALE_FULLSCREEN:
            if (static_cast<u32>(h) != vd || static_cast<u32>(w) != hd) {
                control |= PFIT_CTL_ENABLE;
                if (DISPLAY_VER(dev) >= 4)
                    control |= PFIT_CTL_SCALING_AUTO;
                else
                    control |= PFIT_CTL_AUTO_BOTH | PFIT_CTL_INTERP_BOTH;
            }
            break;
        default:
            return panel_bad_scaling_mode(conn_state->scaling_mode);
        }
        if (DISPLAY_VER(dev) >= 4)
            control |= static_cast<u32>(crtc_of_state(cs)->pipe) << PFIT_CTL_PIPE_SHIFT;
    }

    // Centring leaves the fitter off, yet the pipe number may have been or-ed in above; this drops
    // such leftovers. The border bits are kept, since they apply without the fitter.
    if (!(control & PFIT_CTL_ENABLE)) {
        control = 0;
        ratios = 0;
    }
    // Must follow the clearing above, because dithering for an 18 bpp pipe is wanted even when the
    // fitter is off.
    if (DISPLAY_VER(dev) < 4 && cs->pipe_bpp == 18)
        control |= PFIT_CTL_PANEL_8TO6_DITHER;

    cs->gmch_pfit.control = control;
    cs->gmch_pfit.pgm_ratios = ratios;
    cs->gmch_pfit.lvds_border_bits = border;
    return 0;
}

// No hardware is probed and the force argument is ignored: a built-in panel counts as present
// unless the disable_display parameter is set.
drm_connector_status intel_panel_detect_connected(drm_kms_connector* connector, bool)
{
    vyra_device* dev = to_vyra_device(connector->dev);
    vyra_warn_on(dev, INTEL_INFO(dev)->pipe_mask == 0, "drm_WARN_ON(!((&(vyra)->__info)->pipe_mask != 0))");
    return dev->params.disable_display ? connector_status_disconnected : connector_status_connected;
}

}  // namespace vmod
