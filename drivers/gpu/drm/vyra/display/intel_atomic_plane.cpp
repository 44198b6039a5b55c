// The driver's planes and their states, the plane check of an update and
// the programming of a CRTC's planes in a commit.
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/math64.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Where the warnings of the plane code point.
constexpr const char* display_types_label = "drivers/gpu/drm/vyra/display/intel_display_types";
constexpr int pipe_mask_warn_line = 1779;
constexpr const char* display_label = "drivers/gpu/drm/vyra/display/intel_display";
constexpr int was_visible_warn_line = 6792;
constexpr int ggtt_vma_warn_line = 130;
constexpr int dpt_vma_warn_line = 131;
constexpr int no_plane_order_warn_line = 465;

vyra_device* plane_device(const intel_plane* plane) { return to_vyra_device(plane->base.dev); }

// Masks in the CRTC state are eight bits wide, so an id must be below 8 or its bit is lost in the
// cast; id 3 gives 0x08.
u8 plane_bit(const intel_plane* plane) { return static_cast<u8>(1u << plane->id); }

// True from display version 5 on and on G4X. plane_track_changes negates it, so the update-before
// and update-after watermark flags are set just on the older platforms.
bool plane_needs_no_legacy_wm(const vyra_device* dev) { return DISPLAY_VER(dev) >= 5 || IS_G4X(dev); }

bool plane_rotated_90_270(u32 rotation) { return rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }

// Whether the watermarks follow a change between the two states.
bool plane_wm_need_update(const plane_state* cur, const plane_state* next)
{
    // Visibility is compared first because it settles the answer without touching a framebuffer,
    // and either state may lack one.
    if (cur->uapi.visible != next->uapi.visible)
        return true;
    // Visibility is equal here. Without a framebuffer on both sides there is nothing to compare,
    // and the modifier test below would dereference null.
    if (!cur->hw.fb || !next->hw.fb)
        return false;
    // Sizes count but positions do not: a plane that just moves keeps its watermarks. Source sizes
    // are compared in 16.16, so even a change of a fraction of a pixel counts.
    return cur->hw.fb->modifier != next->hw.fb->modifier || cur->hw.rotation != next->hw.rotation ||
           drm_rect_width(&cur->uapi.src) != drm_rect_width(&next->uapi.src) ||
           drm_rect_height(&cur->uapi.src) != drm_rect_height(&next->uapi.src) ||
           drm_rect_width(&cur->uapi.dst) != drm_rect_width(&next->uapi.dst) ||
           drm_rect_height(&cur->uapi.dst) != drm_rect_height(&next->uapi.dst);
}


// The plane of the same id on another pipe.
intel_plane* plane_with_id_on(vyra_device* dev, pipe p, plane_id id)
{
    // A linear walk over every plane of the device. Null means that the pipe has no plane of this
    // id, and intel_plane_check then stays with the plane's own request.
    drm_dev* drm = &dev->drm;
    for (drm_kms_plane* other : drm_list_entries(&drm->mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(other);
        if (plane->pipe == p && plane->id == id)
            return plane;
    }
    return nullptr;
}

// Bookkeeping of a visibility change in the CRTC state.
void plane_track_changes(crtc_state* new_cstate, const plane_state* old_state, const plane_state* new_state,
                         bool was_visible, bool visible)
{
    intel_plane* plane = to_intel_plane(new_state->uapi.plane);
    intel_crtc* crtc = crtc_of_state(new_cstate);
    vyra_device* dev = plane_device(plane);
    bool modeset = intel_crtc_needs_modeset(new_cstate);
    // A modeset takes a visible plane through both transitions: visible before and after with a
    // modeset gives turn_off and turn_on both true. Without one, a plane that stays visible gives
    // neither.
    bool turn_off = was_visible && (!visible || modeset);
    bool turn_on = visible && (!was_visible || modeset);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_ATOMIC,
                     "[CRTC:%d:%s] with [PLANE:%d:%s] visible %i -> %i, off %i, on %i, ms %i\n",
                     static_cast<int>(crtc->base.base.id), crtc->base.name, static_cast<int>(plane->base.base.id),
                     plane->base.name, was_visible, visible, turn_off, turn_on, modeset);

    bool legacy_wm = !plane_needs_no_legacy_wm(dev);
    // The order of the branches matters. When a modeset makes both flags true, this one wins and
    // the plane is handled as turning on, so wm_update_before is set and wm_update_after is not.
    if (turn_on) {
        if (legacy_wm)
            new_cstate->wm_update_before = true;
        if (plane->id != PLANE_CURSOR)
            new_cstate->cxsr_off = true;
    } else if (turn_off) {
        if (legacy_wm)
            new_cstate->wm_update_after = true;
        if (plane->id != PLANE_CURSOR)
            new_cstate->cxsr_off = true;
    } else if (plane_wm_need_update(old_state, new_state) && legacy_wm) {
        // The plane stays on but changes its size, tiling or rotation, so the old and the new
        // configuration may each need the larger watermarks; both sides of the update are
        // therefore covered.
        new_cstate->wm_update_before = true;
        new_cstate->wm_update_after = true;
    }

    if (visible || was_visible)
        new_cstate->flip_frontbuffer_bits |= plane->frontbuffer_mask;

    bool ilk_family = IS_PLATFORM(dev, INTEL_IRONLAKE) || IS_PLATFORM(dev, INTEL_SANDYBRIDGE) ||
                      IS_PLATFORM(dev, INTEL_IVYBRIDGE);
    // A plane that was already scaled and stays on does not set the flag; turning on or going from
    // unscaled to scaled does. The cursor is left out.
    if (ilk_family && plane->id != PLANE_CURSOR &&
        (turn_on || (!plane_state_scaled(old_state) && plane_state_scaled(new_state))))
        new_cstate->lp_wm_off = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Planes and their states.

intel_plane* intel_plane_new()
{
    // Both allocations are tried before either is tested. kfree accepts null, so one failure path
    // covers every combination.
    auto* plane = static_cast<intel_plane*>(kzalloc(sizeof(intel_plane), ALLOC_KERNEL));
    auto* state = static_cast<plane_state*>(kzalloc(sizeof(plane_state), ALLOC_KERNEL));
    if (!plane || !state) {
        kfree(state);
        kfree(plane);
        return ERR_PTR<intel_plane>(-ENOMEM);
    }
    drm_atomic_helper_plane_state_attach(&plane->base, &state->uapi);
    // The zeroed allocation would leave 0 here, which reads as a scaler index; -1 stands for no
    // scaler.
    state->scaler_id = -1;
    return plane;
}

void intel_plane_release(intel_plane* plane)
{
    // The state goes before the plane because intel_plane_state_release still reads the device
    // through the plane.
    if (plane->base.state)
        intel_plane_state_release(&plane->base, plane->base.state);
    kfree(plane);
}

// The byte copy brings over the whole driver state, including pointers whose references belong to
// the current state. The steps after it give the duplicate its own references or clear what it
// must not share.
drm_kms_plane_state* intel_plane_state_dup(drm_kms_plane* plane)
{
    const plane_state* current = to_plane_state(plane->state);
    auto* state = static_cast<plane_state*>(kmalloc_memdup(current, sizeof(*current), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    drm_atomic_helper_plane_state_copy(plane, &state->uapi);
    // Bindings belong to the state that made them.
    state->ggtt_vma = nullptr;
    // Were the pointers kept, two states would claim one binding, and releasing the duplicate
    // would trigger the warnings in intel_plane_state_release.
    state->dpt_vma = nullptr;
    state->flags = 0;
    // The hardware copy holds a framebuffer reference separate from the uapi part's.
    // intel_plane_state_release drops it, so the duplicate must take one of its own or the count
    // would fall too far.
    if (state->hw.fb)
        drm_framebuffer_ref(state->hw.fb);
    return &state->uapi;
}

void intel_plane_state_release(drm_kms_plane* plane, drm_kms_plane_state* uapi)
{
    vyra_device* dev = to_vyra_device(plane->dev);
    plane_state* state = to_plane_state(uapi);
    // The framebuffer clean-up drops the bindings before the state goes.
    if (state->ggtt_vma)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, ggtt_vma_warn_line, "%s\n", "drm_WARN_ON(plane_state->ggtt_vma)");
    if (state->dpt_vma)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, dpt_vma_warn_line, "%s\n", "drm_WARN_ON(plane_state->dpt_vma)");
    drm_atomic_helper_plane_state_teardown(&state->uapi);
    // This is the hardware copy's own reference, distinct from what the teardown of the uapi part
    // handles.
    if (state->hw.fb)
        drm_framebuffer_unref(state->hw.fb);
    kfree(state);
}

// Afterwards the framebuffer pointer is null, so calling this again on the same state drops
// nothing twice.
void plane_state_hw_clear(plane_state* state)
{
    if (state->hw.fb)
        drm_framebuffer_unref(state->hw.fb);
    memset(&state->hw, 0, sizeof(state->hw));
}

// dst and src must be different states: dst is cleared first, which would wipe the source as well.
// If both hold the same framebuffer, src's reference keeps it alive between the drop and the new
// reference.
void plane_state_hw_copy(plane_state* dst, const plane_state* src)
{
    plane_state_hw_clear(dst);
    dst->hw = src->hw;
    if (dst->hw.fb)
        drm_framebuffer_ref(dst->hw.fb);
}

// Just the uapi part of from is read and the clearing touches just the hardware part, so from may
// be the state itself. The source and destination rectangles are written to state, never to from.
void plane_state_hw_from_uapi(plane_state* state, const plane_state* from, intel_crtc* crtc)
{
    plane_state_hw_clear(state);
    const drm_kms_plane_state* req = &from->uapi;
    // The request serves only to tell whether a CRTC is set. The pointer stored is the plane's own
    // CRTC, because on a big-joiner slave the request names the master's.
    state->hw.crtc = req->crtc ? &crtc->base : nullptr;
    state->hw.fb = req->fb;
    if (state->hw.fb)
        drm_framebuffer_ref(state->hw.fb);
    state->hw.alpha = req->alpha;
    state->hw.pixel_blend_mode = req->pixel_blend_mode;
    state->hw.rotation = req->rotation;
    state->hw.color_encoding = req->yuv_encoding;
    state->hw.color_range = req->yuv_range;
    state->hw.scaling_filter = req->scaling_filter_value;

    // The 16.16 source and the destination as requested; the checks clip
    // them.
    state->uapi.src = {static_cast<int>(req->src_x), static_cast<int>(req->src_y),
                       static_cast<int>(req->src_x + req->src_w), static_cast<int>(req->src_y + req->src_h)};
    // The destination is in whole pixels, unlike the 16.16 source. It may start off screen: crtc_x
    // -10 with crtc_w 100 gives -10 to 90.
    state->uapi.dst = {req->crtc_x, req->crtc_y, req->crtc_x + static_cast<int>(req->crtc_w),
                       req->crtc_y + static_cast<int>(req->crtc_h)};
}

// enabled_planes and commit_planes are left alone. A plane hidden by this update must keep its
// commit bit, or the commit would not switch it off.
void plane_state_mark_invisible(crtc_state* cstate, plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    u8 bit = plane_bit(plane);
    // For id 2 the bit is 0x04, so an active mask of 0x07 becomes 0x03.
    cstate->active_planes &= static_cast<u8>(~bit);
    cstate->yuv_planar_planes &= static_cast<u8>(~bit);
    cstate->palette_planes &= static_cast<u8>(~bit);
    cstate->data_rate[plane->id] = 0;
    cstate->min_cdclk[plane->id] = 0;
    state->uapi.visible = false;
}

// ---------------------------------------------------------------------------
// The plane check.

int intel_plane_check(display_atomic_state* state, intel_plane* plane)
{
    vyra_device* dev = plane_device(plane);
    if (!(INTEL_INFO(dev)->pipe_mask & (1u << plane->pipe)))
        vyra_dev_warn(dev, display_types_label, pipe_mask_warn_line, "%s\n",
                      "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    intel_crtc* crtc = intel_crtc_for_pipe(dev, plane->pipe);
    plane_state* new_state = intel_atomic_new_plane_state(state, plane);
    const plane_state* old_state = intel_atomic_old_plane_state(state, plane);
    // Both CRTC states stay null when the pipe has no CRTC; new_cstate is also tested below before
    // the full check runs.
    crtc_state* new_cstate = crtc ? intel_atomic_new_crtc_state(state, crtc) : nullptr;
    const crtc_state* old_cstate = crtc ? intel_atomic_old_crtc_state(state, crtc) : nullptr;

    // A big-joiner slave shows what its master's plane of the same id is
    // asked to show.
    const plane_state* from = new_state;
    if (new_cstate && new_cstate->bigjoiner_slave && new_cstate->bigjoiner_linked_crtc) {
        intel_plane* master = plane_with_id_on(dev, new_cstate->bigjoiner_linked_crtc->pipe, plane->id);
        // The master's plane may have no state in this update. The slave then falls back to its
        // own request.
        const plane_state* master_state = master ? intel_atomic_new_plane_state(state, master) : nullptr;
        if (master_state)
            from = master_state;
    }
    plane_state_hw_from_uapi(new_state, from, crtc);
    // Visibility has to be earned again in each check: it stays false unless the platform's check
    // hook sets it.
    new_state->uapi.visible = false;

    if (!new_cstate)
        return 0;
    return intel_plane_check_with_states(old_cstate, new_cstate, old_state, new_state);
}

// Rebuilds all that the new CRTC state records about this plane. The hook decides visibility
// first, since the masks, the data rate, the scaler request and the change tracking all depend on
// it.
int intel_plane_check_with_states(const crtc_state* old_cstate, crtc_state* new_cstate, const plane_state* old_state,
                                  plane_state* new_state)
{
    intel_plane* plane = to_intel_plane(new_state->uapi.plane);
    vyra_device* dev = plane_device(plane);
    const drm_kms_framebuffer* fb = new_state->hw.fb;
    u8 bit = plane_bit(plane);

    // Clearing first makes the check repeatable: bits and rates left from the duplicated state or
    // an earlier pass cannot survive if the plane is now hidden.
    plane_state_mark_invisible(new_cstate, new_state);
    new_cstate->enabled_planes &= static_cast<u8>(~bit);

    // Off before and off after: the bits are already cleared, so there is nothing to validate or
    // commit.
    if (!new_state->hw.crtc && !old_state->hw.crtc)
        return 0;

    if (plane->hook_check) {
        int err = plane->hook_check(new_cstate, new_state);
        if (err)
            return err;
    }

    bool visible = new_state->uapi.visible;
    // Enabled follows the framebuffer, active follows visibility. A plane positioned wholly off
    // screen is therefore enabled but not active.
    if (fb)
        new_cstate->enabled_planes |= bit;
    if (visible)
        new_cstate->active_planes |= bit;
    // fb is dereferenced on the strength of visible alone, so a check hook must leave the plane
    // invisible when it has no framebuffer, as intel_plane_clip_and_scale_check does.
    if (visible && intel_format_is_semiplanar_yuv(fb->format, fb->modifier))
        new_cstate->yuv_planar_planes |= bit;
    if (visible && fb->format->fourcc == DRM_FORMAT_C8)
        new_cstate->palette_planes |= bit;
    // The old visibility counts too, so that a plane that disappears is still visited by the
    // commit, where plane_commit_one switches it off.
    if (visible || old_state->uapi.visible)
        new_cstate->commit_planes |= bit;

    // Must follow the hook, because the rate is computed from the clipped rectangles and is 0 for
    // an invisible plane.
    new_cstate->data_rate[plane->id] = intel_plane_bytes_rate(new_cstate, new_state);

    if (DISPLAY_VER(dev) >= 9 && plane->id != PLANE_CURSOR) {
        int err = skl_plane_scaler_request(new_cstate, new_state);
        if (err)
            return err;
    }

    bool was_visible = old_state->uapi.visible;
    // A plane cannot have been shown by an inactive pipe. After the warning it is treated as
    // hidden, so no turn-off is recorded for it.
    if (!old_cstate->hw.active && was_visible) {
        vyra_dev_warn(dev, display_label, was_visible_warn_line, "%s\n", "drm_WARN_ON(was_visible)");
        was_visible = false;
    }
    // The configuration has been validated even though the pipe is inactive, but nothing will be
    // scanned out. The visible masks and rates are dropped again, while the enabled bit stays.
    if (!new_cstate->hw.active) {
        plane_state_mark_invisible(new_cstate, new_state);
        visible = false;
    }
    if (!was_visible && !visible)
        return 0;

    plane_track_changes(new_cstate, old_state, new_state, was_visible, visible);
    return 0;
}

// Works on local copies and stores them only once the scale factors pass, so -ERANGE leaves the
// rectangles untouched. The -EINVAL for a plane that does not cover the pipe comes after the
// clipped values are stored.
int intel_plane_clip_and_scale_check(plane_state* state, const crtc_state* cstate, int min_scale, int max_scale,
                                     bool can_position)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (!fb) {
        state->uapi.visible = false;
        return 0;
    }
    vyra_device* dev = to_vyra_device(fb->dev);
    drm_kms_rect src = state->uapi.src;
    drm_kms_rect dst = state->uapi.dst;
    int fb_w = static_cast<int>(fb->width << 16);
    int fb_h = static_cast<int>(fb->height << 16);
    u32 rotation = state->hw.rotation;

    // The source is turned into the destination's orientation first, so that width is compared
    // with width in the scale factors and in the clipping.
    drm_rect_apply_rotation(&src, fb_w, fb_h, rotation);
    // The factor is source over destination, taken before clipping. A 1920 pixel source on a 960
    // pixel destination gives 0x20000, which a max_scale of 0x10000 refuses.
    int hscale = drm_rect_hscale_checked(&src, &dst, min_scale, max_scale);
    int vscale = drm_rect_vscale_checked(&src, &dst, min_scale, max_scale);
    if (hscale < 0 || vscale < 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid scaling of plane\n");
        drm_rect_log("src: ", &src, true);
        drm_rect_log("dst: ", &dst, false);
        return -ERANGE;
    }

    // With the CRTC disabled the clip stays empty, so nothing of the plane remains and it ends up
    // invisible without an error.
    drm_kms_rect clip = {};
    if (cstate->hw.enable)
        clip = {0, 0, cstate->pipe_src_w, cstate->pipe_src_h};
    // A slave scans out the right half of its master's picture.
    if (cstate->bigjoiner_slave) {
        // With pipe_src_w 1920, a picture from 0 to 3840 moves to -1920 to 1920, and clipping to 0
        // to 1920 leaves its right half.
        dst.x1 -= cstate->pipe_src_w;
        dst.x2 -= cstate->pipe_src_w;
    }
    // Cutting the destination trims the source in proportion, so the visible part keeps its scale.
    bool visible = drm_rect_clip_src_dst(&src, &dst, &clip);
    // The stored source must be in framebuffer coordinates again, as it was on entry.
    drm_rect_undo_rotation(&src, fb_w, fb_h, rotation);
    state->uapi.src = src;
    state->uapi.dst = dst;
    state->uapi.visible = visible;

    // Planes that cannot be positioned must fill the pipe exactly. An invisible plane passes,
    // since it leaves no uncovered part to scan out.
    if (!can_position && visible &&
        (dst.x1 != clip.x1 || dst.y1 != clip.y1 || dst.x2 != clip.x2 || dst.y2 != clip.y2)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Plane must cover entire CRTC\n");
        drm_rect_log("dst: ", &dst, false);
        drm_rect_log("clip: ", &clip, false);
        return -EINVAL;
    }
    return 0;
}

int intel_plane_src_align_check(plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (!fb || fb->modifier == MOD_Y_TILED_CCS || fb->modifier == MOD_YF_TILED_CCS)
        return 0;
    vyra_device* dev = to_vyra_device(fb->dev);
    const drm_kms_rect* src = &state->uapi.src;
    // The shift drops the fraction, so the test sees whole pixels: a start of 10.5 is checked as
    // 10.
    u32 x = static_cast<u32>(src->x1) >> 16;
    u32 y = static_cast<u32>(src->y1) >> 16;
    u32 w = static_cast<u32>(drm_rect_width(src)) >> 16;
    u32 h = static_cast<u32>(drm_rect_height(src)) >> 16;
    bool rotated = plane_rotated_90_270(state->hw.rotation);

    // A format that gives no subsampling counts as 1, which also keeps the remainders below from
    // dividing by zero.
    u32 hsub = fb->format->h_subsample ? fb->format->h_subsample : 1;
    u32 vsub = fb->format->v_subsample ? fb->format->v_subsample : 1;
    // RGB565 has no subsampled chroma, yet when rotated by 90 or 270 degrees it has to start and
    // end on even pixels in both directions.
    if (rotated && fb->format->fourcc == DRM_FORMAT_RGB565)
        hsub = vsub = 2;
    // Rotation swaps the axes, so the stricter factor applies to both: subsampling of 2 by 1
    // becomes 2 by 2.
    if (rotated)
        hsub = vsub = hsub > vsub ? hsub : vsub;

    const char* rotated_text = rotated ? "yes" : "no";
    // With a factor of 2, x = 3 leaves a remainder of 1 and is refused; x = 4 with w = 101 is
    // refused for its width.
    if (x % hsub || w % hsub) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "src x/w (%u, %u) must be a multiple of %u (rotated: %s)\n", x,
                         w, hsub, rotated_text);
        return -EINVAL;
    }
    if (y % vsub || h % vsub) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "src y/h (%u, %u) must be a multiple of %u (rotated: %s)\n", y,
                         h, vsub, rotated_text);
        return -EINVAL;
    }
    return 0;
}

// need_cdclk_recompute is only ever set to true here. The caller must initialise it, and one call
// per plane can then gather the result for the whole update.
int intel_plane_min_cdclk_update(display_atomic_state* state, intel_plane* plane, bool* need_cdclk_recompute)
{
    vyra_device* dev = plane_device(plane);
    const plane_state* pstate = intel_atomic_new_plane_state(state, plane);
    if (!pstate || !pstate->uapi.visible || !plane->hook_min_cdclk)
        return 0;
    intel_crtc* crtc = intel_crtc_for_pipe(dev, plane->pipe);
    crtc_state* new_cstate = intel_atomic_new_crtc_state(state, crtc);
    const crtc_state* old_cstate = intel_atomic_old_crtc_state(state, crtc);
    if (!new_cstate)
        return 0;

    int need = plane->hook_min_cdclk(new_cstate, pstate);
    // Stored even when the need falls, so that later sums over the CRTC state use the current
    // value.
    new_cstate->min_cdclk[plane->id] = need;
    // Only a rise over what the pipe had can lift the CD clock.
    if (need <= old_cstate->min_cdclk[plane->id])
        return 0;
    // Fetched only after a rise is certain, since bringing the CD clock state into the update can
    // itself fail.
    intel_cdclk_global_state* cdclk = intel_atomic_cdclk_state_get(state);
    if (IS_ERR(cdclk))
        return static_cast<int>(PTR_ERR(cdclk));
    // The pipe may already ask for more than this plane. A plane going from 300000 to 400000 kHz
    // changes nothing while the pipe's minimum is 450000.
    if (need <= cdclk->min_cdclk[crtc->pipe])
        return 0;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[PLANE:%d:%s] min cdclk (%d kHz) > [CRTC:%d:%s] min cdclk (%d kHz)\n",
                     static_cast<int>(plane->base.base.id), plane->base.name, need,
                     static_cast<int>(crtc->base.base.id), crtc->base.name, cdclk->min_cdclk[crtc->pipe]);
    *need_cdclk_recompute = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Rates.

u32 intel_scaled_pixel_rate(const drm_kms_rect* src, const drm_kms_rect* dst, u32 rate)
{
    // The source is 16.16 and the destination whole pixels, so only the source is shifted.
    u64 src_w = static_cast<u32>(drm_rect_width(src)) >> 16;
    u64 src_h = static_cast<u32>(drm_rect_height(src)) >> 16;
    u64 dst_w = static_cast<u32>(drm_rect_width(dst));
    u64 dst_h = static_cast<u32>(drm_rect_height(dst));
    // Upscaling never lowers the rate below the pipe's.
    u64 div = (src_w < dst_w ? src_w : dst_w) * (src_h < dst_h ? src_h : dst_h);
    // An empty rectangle, or a source below one whole pixel, would divide by zero; the plain rate
    // is returned instead.
    if (!div)
        return rate;
    // Adding div - 1 rounds up, so the need is not understated. At 300000 kHz, 3840x2160 shown at
    // 1920x1080 gives 1200000; shown at twice its size it stays at 300000. The product needs 64
    // bits.
    return static_cast<u32>(u64_div(static_cast<u64>(rate) * src_w * src_h + div - 1, div));
}

u32 intel_plane_scaled_pixel_rate(const crtc_state* cstate, const plane_state* state)
{
    return intel_scaled_pixel_rate(&state->uapi.src, &state->uapi.dst, static_cast<u32>(cstate->pixel_rate));
}

u32 intel_plane_bytes_rate(const crtc_state* cstate, const plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (!state->uapi.visible || !fb)
        return 0;
    // Bytes per pixel come from the first colour plane. With one luma byte, the planar case below
    // counts 4 bytes per pixel, so 300000 kHz unscaled gives 1200000 bytes per ms.
    u32 cpp = fb->format->block_bytes[0];
    // Planar YUV fetches its chroma plane as well.
    if (fb->format->yuv && fb->format->plane_count > 1)
        cpp *= 4;
    return intel_plane_scaled_pixel_rate(cstate, state) * cpp;
}

// ---------------------------------------------------------------------------
// Programming.

void intel_plane_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    // An async flip needs both the request on the CRTC and a hook on the plane. Otherwise the full
    // update runs, so hook_update must be set on every plane that gets here.
    if (cstate->uapi.flip_async && plane->hook_async_flip)
        plane->hook_async_flip(plane, cstate, state, true);
    else
        plane->hook_update(plane, cstate, state);
}

void intel_plane_switch_off(intel_plane* plane, const crtc_state* cstate) { plane->hook_disable(plane, cstate); }

namespace {

void plane_commit_one(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    // A planar slave is programmed though it is not visible itself; switching it off would take
    // away the part it plays for its linked plane.
    if (state->uapi.visible || state->planar_slave)
        intel_plane_program(plane, cstate, state);
    else
        intel_plane_switch_off(plane, cstate);
}

}  // namespace

// Repeatedly picks a plane whose new share is free, programs it and starts the search over,
// because each programmed plane may release space that another one waits for.
void skl_planes_commit_ordered(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* old_cstate = intel_atomic_old_crtc_state(state, crtc);
    const crtc_state* new_cstate = intel_atomic_new_crtc_state(state, crtc);
    intel_ddb_range entries_y[VYRA_MAX_PLANE_IDS];
    intel_ddb_range entries_uv[VYRA_MAX_PLANE_IDS];
    // The local arrays hold what the hardware uses at each moment: the old shares at first, then
    // each plane's new share once it is programmed.
    memcpy(entries_y, old_cstate->wm.skl.plane_ddb_y, sizeof(entries_y));
    memcpy(entries_uv, old_cstate->wm.skl.plane_ddb_uv, sizeof(entries_uv));

    // A plane may only take its new DBUF share once no other plane still
    // scans out of it.
    u8 mask = new_cstate->commit_planes;
    while (mask) {
        intel_plane* next = nullptr;
        for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
            intel_plane* plane = to_intel_plane(e->ptr);
            plane_id id = plane->id;
            if (plane->pipe != crtc->pipe || !(mask & plane_bit(plane)))
                continue;
            // The plane's own entry is excluded by its id, since it may overlap its own old share.
            // If plane 0 shrinks from 0-512 to 0-256 and plane 1 grows from 512-1024 to 256-1024,
            // plane 1 is passed over until plane 0 is done.
            if (skl_ddb_allocation_overlaps(&new_cstate->wm.skl.plane_ddb_y[id], entries_y, VYRA_MAX_PLANE_IDS,
                                            id) ||
                skl_ddb_allocation_overlaps(&new_cstate->wm.skl.plane_ddb_uv[id], entries_uv, VYRA_MAX_PLANE_IDS,
                                            id))
                continue;
            next = plane;
            break;
        }
        // No remaining plane can go next, for instance when two swap their shares. Stopping avoids
        // an endless loop, and the planes still in the mask are left unprogrammed.
        if (!next) {
            vyra_dev_warn(dev, VMOD_FILE_LABEL, no_plane_order_warn_line, "%s\n", "drm_WARN_ON(1)");
            return;
        }
        plane_id id = next->id;
        // One bit leaves the mask per round, so the loop runs at most once for each plane to
        // commit.
        mask &= static_cast<u8>(~plane_bit(next));
        // Recorded so that the next search tests against the new share and sees the old one as
        // free.
        entries_y[id] = new_cstate->wm.skl.plane_ddb_y[id];
        entries_uv[id] = new_cstate->wm.skl.plane_ddb_uv[id];
        plane_commit_one(next, new_cstate, intel_atomic_new_plane_state(state, next));
    }
}

// No DBUF shares are compared here, so the planes are programmed simply in the order of the
// update's entries.
void i9xx_planes_commit(display_atomic_state* state, intel_crtc* crtc)
{
    const crtc_state* new_cstate = intel_atomic_new_crtc_state(state, crtc);
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        if (plane->pipe != crtc->pipe || !(new_cstate->commit_planes & plane_bit(plane)))
            continue;
        plane_commit_one(plane, new_cstate, to_plane_state(e->new_state));
    }
}

// The driver checks and programs its planes itself; the helpers only bind
// and release the framebuffers.
const drm_kms_plane_helper_ops intel_plane_helper_ops = [] {
    drm_kms_plane_helper_ops ops{};
    ops.prepare_fb = intel_plane_prepare_framebuffer;
    ops.cleanup_fb = intel_plane_cleanup_framebuffer;
    return ops;
}();

void intel_plane_attach_helper_ops(intel_plane* plane) { plane->base.helper_private = &intel_plane_helper_ops; }

bool plane_state_scaled(const plane_state* state)
{
    // The source's fraction is dropped before comparing: 100.5 pixels shown on 100 count as
    // unscaled, 101 on 100 as scaled.
    return (drm_rect_width(&state->uapi.src) >> 16) != drm_rect_width(&state->uapi.dst) ||
           (drm_rect_height(&state->uapi.src) >> 16) != drm_rect_height(&state->uapi.dst);
}

}  // namespace vmod
