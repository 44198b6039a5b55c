// PSR2 selective fetch: the lines of a pipe that a commit changes, turned
// into the planes' fetch windows and the transcoder's manual tracking word.
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_psr_regs.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_damage_helper.h>
#include <drm/drm_modes.h>
#include <drm/drm_rect.h>
#include <vantu/device.h>

namespace vmod {

namespace {

// A range of pipe lines [y1, y2); y1 -1 is empty.
struct line_range {
    int y1 = -1;
    int y2 = -1;
};

// Grows the range to the smallest one that holds both, lines between them included: [100, 200)
// plus [400, 500) gives [100, 500). The hardware takes one region per frame, so separate changes
// cannot stay separate.
void range_add(line_range* r, int y1, int y2)
{
    if (r->y1 < 0) {
        r->y1 = y1;
        r->y2 = y2;
        return;
    }
    if (y1 < r->y1)
        r->y1 = y1;
    if (y2 > r->y2)
        r->y2 = y2;
}

// Stores the word that sends whole frames. Callers return right after it, since compute_track_ctl
// would overwrite the word with a partial region.
void full_frame_update(vyra_device* dev, crtc_state* cs)
{
    cs->psr2_track_ctl = IS_PLATFORM(dev, INTEL_ALDERLAKE_P)
                             ? PSR2_MAN_TRK_CTL_ENABLE | ADLP_PSR2_MAN_TRK_CTL_SF_CONTINUOUS_FULL_FRAME
                             : PSR2_MAN_TRK_CTL_ENABLE | PSR2_MAN_TRK_CTL_SF_CONTINUOUS_FULL_FRAME;
}

// Encodes the range as the platform wants it. ALDERLAKE_P takes the lines unchanged; elsewhere the
// fields count blocks of 4 lines from 1, so [100, 200) becomes start 26 and end 51. An empty range
// leaves just the enable bit, with no region.
void compute_track_ctl(vyra_device* dev, crtc_state* cs, const line_range& r)
{
    u32 val = PSR2_MAN_TRK_CTL_ENABLE;
    if (r.y1 < 0) {
        cs->psr2_track_ctl = val;
        return;
    }
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P)) {
        val |= field_prep(ADLP_PSR2_MAN_TRK_CTL_REGION_START, static_cast<u32>(r.y1)) |
               field_prep(ADLP_PSR2_MAN_TRK_CTL_REGION_END, static_cast<u32>(r.y2));
    } else {
        // The divisions by 4 drop the remainder: an end of 202 would give the same field as 200
        // and lose two lines. The caller rounds the range outwards first.
        vyra_warn_on(dev, r.y1 % 4 || r.y2 % 4, "drm_WARN_ON(clip->y1 % 4 || clip->y2 % 4)");
        val |= PSR2_MAN_TRK_CTL_PARTIAL_FRAME_UPDATE |
               field_prep(PSR2_MAN_TRK_CTL_REGION_START, static_cast<u32>(r.y1 / 4 + 1)) |
               field_prep(PSR2_MAN_TRK_CTL_REGION_END, static_cast<u32>(r.y2 / 4 + 1));
    }
    cs->psr2_track_ctl = val;
}

// A plane the fetch window cannot describe: off-screen origin, a plane
// scaler or a rotation.
bool plane_needs_full_frame(const plane_state* ps)
{
    // Scaler ids count from 0, so a negative scaler_id means that the plane has none.
    return ps->uapi.dst.y1 < 0 || ps->uapi.dst.x1 < 0 || ps->scaler_id >= 0 ||
           (ps->uapi.rotation & DRM_MODE_ROTATE_MASK) != DRM_MODE_ROTATE_0;
}

bool same_rect(const drm_kms_rect& a, const drm_kms_rect& b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

}  // namespace

// Works in two passes. The first unites the lines changed by the planes already in the commit; the
// second cuts that range against each visible plane of the pipe and stores the plane's window. One
// plane that a window cannot describe turns the whole pipe to full frames. Returns 0, or the error
// of adding the planes.
int intel_psr2_sel_fetch_compute(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    if (!cs || !cs->enable_psr2_sel_fetch)
        return 0;
    if (cs->scaler_state.scaler_id >= 0) {
        full_frame_update(dev, cs);
        return 0;
    }

    line_range r;
    for (const drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        const plane_state* old_ps = to_plane_state(e->old_state);
        const plane_state* new_ps = to_plane_state(e->new_state);
        if (new_ps->uapi.crtc != &crtc->base || (!old_ps->uapi.visible && !new_ps->uapi.visible))
            continue;
        if (plane_needs_full_frame(new_ps)) {
            full_frame_update(dev, cs);
            return 0;
        }
        const bool cursor = to_intel_plane(e->ptr)->id == PLANE_CURSOR;
        // A plane that appears, vanishes, moves or changes size dirties two places: the lines it
        // leaves, where what lies beneath shows again, and the lines it now covers.
        if (new_ps->uapi.visible != old_ps->uapi.visible || !same_rect(new_ps->uapi.dst, old_ps->uapi.dst)) {
            if (old_ps->uapi.visible)
                range_add(&r, old_ps->uapi.dst.y1, old_ps->uapi.dst.y2);
            if (new_ps->uapi.visible)
                range_add(&r, new_ps->uapi.dst.y1, new_ps->uapi.dst.y2);
            if (cursor) {
                // The cursor moves faster than a frame: half its height more
                // above where it shows now.
                const drm_kms_rect& at = new_ps->uapi.visible ? new_ps->uapi.dst : old_ps->uapi.dst;
                // At y1 100 with a height of 64 the range starts at 68. The clamp to 0 below keeps
                // a cursor near the top from producing a negative start, which would read as an
                // empty range.
                int y = at.y1 - drm_rect_height(&new_ps->uapi.dst) / 2;
                range_add(&r, y < 0 ? 0 : y, at.y2);
            }
            continue;
        }
        // Alpha changes the blending of every pixel, so the plane's full height counts whatever
        // damage was reported.
        if (new_ps->uapi.alpha != old_ps->uapi.alpha) {
            range_add(&r, new_ps->uapi.dst.y1, new_ps->uapi.dst.y2);
            continue;
        }
        drm_kms_rect src;
        // Source coordinates are 16.16 fixed point, while damage clips are whole framebuffer
        // pixels; the shift brings both to the same unit.
        src.x1 = new_ps->uapi.src.x1 >> 16;
        src.y1 = new_ps->uapi.src.y1 >> 16;
        src.x2 = new_ps->uapi.src.x2 >> 16;
        src.y2 = new_ps->uapi.src.y2 >> 16;
        drm_damage_iter iter;
        drm_kms_rect clip;
        int y1 = -1, y2 = -1;
        drm_damage_iter_setup(&iter, e->old_state, e->new_state);
        while (drm_damage_iter_next_rect(&iter, &clip)) {
            if (!drm_rect_intersect_with(&clip, &src))
                continue;
            y1 = y1 < 0 || clip.y1 < y1 ? clip.y1 : y1;
            y2 = clip.y2 > y2 ? clip.y2 : y2;
        }
        if (y1 < 0)
            continue;
        // Moves damage from framebuffer lines to pipe lines. With src.y1 100 and dst.y1 300 the
        // shift is 200, so damage on 120 to 140 lands on 320 to 340. An offset is enough because
        // scaled planes have already left through the full-frame path.
        const int shift = new_ps->uapi.dst.y1 - src.y1;
        range_add(&r, y1 + shift, y2 + shift);
    }

    // Unchanged planes that cross the range must be fetched there as well, so they join the commit
    // before the second pass walks its entries.
    int err = intel_atomic_add_affected_planes(state, crtc);
    if (err)
        return err;

    // Rounds outwards to the granularity, so no changed line is lost: with 4, [101, 198) becomes
    // [100, 200).
    if (r.y1 >= 0) {
        const int g = cs->su_y_granularity ? cs->su_y_granularity : 4;
        r.y1 -= r.y1 % g;
        if (r.y2 % g)
            r.y2 += g - r.y2 % g;
        if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P) && cs->dsc.compression_enable)
            dev_print_warn(&dev->pdev->dev, "[drm] Missing PSR2 sel fetch alignment with DSC\n");
    }

    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        plane_state* new_ps = to_plane_state(e->new_state);
        if (new_ps->uapi.crtc != &crtc->base || !new_ps->uapi.visible)
            continue;
        // The band spans the full width, so the intersection trims lines and never columns.
        drm_kms_rect band = {0, r.y1, 0x7fffffff, r.y2};
        drm_kms_rect inter = new_ps->uapi.dst;
        if (r.y1 < 0 || !drm_rect_intersect_with(&inter, &band))
            continue;
        // Checked again because planes just added to the commit did not pass through the first
        // loop.
        if (plane_needs_full_frame(new_ps)) {
            full_frame_update(dev, cs);
            return 0;
        }
        new_ps->sel_fetch_area.y1 = inter.y1 - new_ps->uapi.dst.y1;
        new_ps->sel_fetch_area.y2 = inter.y2 - new_ps->uapi.dst.y1;
        cs->commit_planes |= static_cast<u8>(1u << to_intel_plane(e->ptr)->id);
    }
    compute_track_ctl(dev, cs, r);
    return 0;
}

void intel_psr2_program_man_track(const crtc_state* cs)
{
    if (!cs->uapi.crtc)
        return;
    vyra_device* dev = to_vyra_device(cs->uapi.crtc->dev);
    if (GRAPHICS_VER(dev) < 12 || !cs->enable_psr2_sel_fetch)
        return;
    intel_de_write(dev, PSR2_MAN_TRK_CTL(dev->__info, cs->cpu_transcoder), cs->psr2_track_ctl);
}

// Writes the window that intel_psr2_sel_fetch_compute stored. A null state gives a control word of
// 0, which switches the window off and ends the work; a cursor needs only the control word, copied
// whole from its plane_ctl.
void intel_psr2_plane_sel_fetch_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state,
                                        int color_plane)
{
    if (!cstate->enable_psr2_sel_fetch)
        return;
    vyra_device* dev = to_vyra_device(plane->base.dev);
    intel_uncore_unit* u = &dev->uncore;
    const pipe p = plane->pipe;
    const u32 id = static_cast<u32>(plane->id);
    const bool cursor = plane->id == PLANE_CURSOR;
    u32 ctl = 0;
    if (state)
        ctl = cursor ? state->plane_ctl : state->plane_ctl & PLANE_SEL_FETCH_CTL_ENABLE;
    intel_uncore_write_fw(u, PLANE_SEL_FETCH_CTL(p, id), ctl);
    if (!ctl || cursor)
        return;

    const drm_kms_rect& area = state->sel_fetch_area;
    // Position, offset and size must all start from area.y1: the first fetched line moves down on
    // the pipe and inside the surface by the same amount.
    const int dst_y = state->uapi.dst.y1 + area.y1;
    intel_uncore_write_fw(u, PLANE_SEL_FETCH_POS(p, id),
                          static_cast<u32>(dst_y) << 16 | static_cast<u32>(state->uapi.dst.x1 & 0xffff));

    int x = state->uapi.src.x1 >> 16;
    int y = (state->uapi.src.y1 >> 16) + area.y1;
    u32 offset = 0;
    (void)color_plane;
    if (int err = skl_calc_main_surface_offset(state, &x, &y, &offset)) {
        static bool warned;
        if (!warned) {
            warned = true;
            dev_print_warn(&dev->pdev->dev, "[drm] skl_calc_main_surface_offset() returned %i\n", err);
        }
    }
    intel_uncore_write_fw(u, PLANE_SEL_FETCH_OFFSET(p, id), static_cast<u32>(y) << 16 | static_cast<u32>(x & 0xffff));

    // Both size fields hold the value minus one: 1920 pixels by 20 lines is written as 1919 and
    // 19.
    const int w = drm_rect_width(&state->uapi.src) >> 16;
    intel_uncore_write_fw(u, PLANE_SEL_FETCH_SIZE(p, id),
                          static_cast<u32>(area.y2 - area.y1 - 1) << 16 | static_cast<u32>((w - 1) & 0xffff));
}

}  // namespace vmod
