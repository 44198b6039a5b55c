// Pipe scalers: the staging and assignment of the check, and the register
// programming of the commit.
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Where the warnings of the scaler code point.
constexpr int phase_warn_line = 65;
constexpr int no_scaler_warn_line = 320;
constexpr int plane_pipe_warn_line = 536;
constexpr int filter_warn_line = 649;
constexpr int pipe_scaler_warn_line = 679;

// Size limits of a scaler, in pixels.
constexpr u32 scaler_min_size = 8;
constexpr u32 scaler_min_planar_size = 16;
struct scaler_limits {
    u32 max_src_w, max_src_h, max_dst_w, max_dst_h;
};
constexpr scaler_limits scaler_limits_9 = {4096, 4096, 4096, 4096};
// Only the width limits grow over version 9; heights stay at 4096.
constexpr scaler_limits scaler_limits_11 = {5120, 4096, 5120, 4096};

// Scale factors (16.16) a scaler takes.
constexpr int scale_one = 1 << 16;
// The smallest nonzero factor. A factor is source over destination, so enlarging gives values
// below scale_one and this bound hardly restricts it.
constexpr int scale_min = 1;
// Just under 3.0 (196607): a source of 3000 pixels onto 1000 is already refused.
constexpr int scale_max = 3 * scale_one - 1;
constexpr int scale_max_planar_9 = 2 * scale_one - 1;
// Exactly 1.0, so enlarging and 1:1 pass but no vertical shrinking does.
constexpr int scale_max_vertical_14 = scale_one;
// For the commit, which wants the plain factor without a range error.
constexpr int scale_unlimited = 0x7fffffff;

// Initial phases in 16.16: the hardware takes -0.5 to 1.5.
constexpr int phase_half = 1 << 15;
constexpr int phase_one = 1 << 16;

// Formats a plane may scale.
constexpr u32 scaled_formats[] = {
    drm_fourcc_code('R', 'G', '1', '6'), drm_fourcc_code('X', 'B', '2', '4'), drm_fourcc_code('X', 'R', '2', '4'),
    drm_fourcc_code('A', 'B', '2', '4'), drm_fourcc_code('A', 'R', '2', '4'), drm_fourcc_code('X', 'R', '3', '0'),
    drm_fourcc_code('X', 'B', '3', '0'), drm_fourcc_code('A', 'R', '3', '0'), drm_fourcc_code('A', 'B', '3', '0'),
    drm_fourcc_code('Y', 'U', 'Y', 'V'), drm_fourcc_code('Y', 'V', 'Y', 'U'), drm_fourcc_code('U', 'Y', 'V', 'Y'),
    drm_fourcc_code('V', 'Y', 'U', 'Y'), drm_fourcc_code('N', 'V', '1', '2'), drm_fourcc_code('X', 'Y', 'U', 'V'),
    drm_fourcc_code('P', '0', '1', '0'), drm_fourcc_code('P', '0', '1', '2'), drm_fourcc_code('P', '0', '1', '6'),
    drm_fourcc_code('Y', '2', '1', '0'), drm_fourcc_code('Y', '2', '1', '2'), drm_fourcc_code('Y', '2', '1', '6'),
    drm_fourcc_code('X', 'V', '3', '0'), drm_fourcc_code('X', 'V', '3', '6'), drm_fourcc_code('X', 'V', '4', '8'),
};
// The half-float formats, from display version 11.
constexpr u32 scaled_half_float_formats[] = {
    drm_fourcc_code('X', 'R', '4', 'H'), drm_fourcc_code('X', 'B', '4', 'H'), drm_fourcc_code('A', 'R', '4', 'H'),
    drm_fourcc_code('A', 'B', '4', 'H'),
};

template <usize N>
bool scaler_format_listed(const u32 (&formats)[N], u32 fourcc)
{
    for (u32 f : formats)
        if (f == fourcc)
            return true;
    return false;
}

bool scaler_format_ok(const vyra_device* dev, u32 fourcc)
{
    return scaler_format_listed(scaled_formats, fourcc) ||
           (DISPLAY_VER(dev) >= 11 && scaler_format_listed(scaled_half_float_formats, fourcc));
}

// Bounds loops over the scalers array: a CRTC that reports more scalers than the state has room
// for uses only the first two.
int scaler_count(const intel_crtc* crtc)
{
    constexpr int slots = 2;  // the state's room
    return crtc->num_scalers < slots ? crtc->num_scalers : slots;
}

// A user without a scaler takes the first free one.
int scaler_take_free(vyra_device* dev, intel_crtc* crtc, scaler_state* ss, int* scaler_id, const char* name,
                     int id)
{
    // A negative id means no scaler. A user that already holds one skips the search and keeps it
    // across updates.
    if (*scaler_id < 0) {
        for (int j = 0; j < scaler_count(crtc); j++) {
            if (ss->scalers[j].in_use)
                continue;
            // Marked at once, so the next user of the same assignment pass moves on to the
            // following slot.
            ss->scalers[j].in_use = 1;
            *scaler_id = j;
            break;
        }
    }
    // Still negative means that each slot the state has room for was taken, although the
    // assignment has already compared the users with the CRTC's scalers.
    if (*scaler_id < 0) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, no_scaler_warn_line, "Cannot find scaler for %s:%d\n", name, id);
        return -EINVAL;
    }
    return 0;
}

// The mode of a user's scaler; a single user of a version-9 pipe moves to
// scaler 0, which alone has the high-quality filter.
u32 scaler_mode(vyra_device* dev, intel_crtc* crtc, scaler_state* ss, const plane_state* pstate, int* scaler_id,
                int num_users)
{
    // The pipe's own request comes with a null plane state and so falls through to the modes for
    // non-planar sources.
    const drm_kms_framebuffer* fb = pstate ? pstate->hw.fb : nullptr;
    if (fb && fb->format->yuv && fb->format->plane_count > 1) {
        intel_plane* plane = to_intel_plane(pstate->uapi.plane);
        if (DISPLAY_VER(dev) == 9)
            return PS_SCALER_MODE_NV12;
        // An HDR plane needs no scaler for its planar format (see skl_plane_scaler_request), so
        // here it is only being resized and takes the normal mode.
        if (icl_plane_is_hdr(dev, plane->id))
            return PS_SCALER_MODE_NORMAL;
        u32 mode = PS_SCALER_MODE_PLANAR;
        // The selector counts planes from one, like PS_PLANE_SEL in skl_plane_scaler_program:
        // linked plane id 5 is stored as 6.
        if (pstate->planar_linked_plane)
            mode |= field_prep(PS_PLANE_Y_SEL, static_cast<u32>(pstate->planar_linked_plane->id) + 1);
        return mode;
    }
    if (DISPLAY_VER(dev) >= 10)
        return PS_SCALER_MODE_NORMAL;
    if (num_users == 1 && crtc->num_scalers > 1) {
        // Clear first, then set: when the user already sits on scaler 0 both writes hit the same
        // slot, and the reverse order would leave it marked free. Moving is possible because there
        // is no other user to hold scaler 0.
        ss->scalers[*scaler_id].in_use = 0;
        *scaler_id = 0;
        ss->scalers[0].in_use = 1;
        return PS_SCALER_MODE_HQ;
    }
    return PS_SCALER_MODE_DYN;
}

// Needs the final scaler id, since the vertical limit depends on it. It therefore runs after
// scaler_take_free and scaler_mode, either of which can change the id.
int scaler_check_plane_scaling(vyra_device* dev, const plane_state* pstate, int scaler_id)
{
    const drm_kms_framebuffer* fb = pstate->hw.fb;
    int max_h = scale_max;
    int max_v = scale_max;
    if (DISPLAY_VER(dev) == 9 && intel_format_is_semiplanar_yuv(fb->format, fb->modifier))
        max_h = max_v = scale_max_planar_9;
    // From version 14 only scaler 0 may shrink vertically. An RGB plane going from 2160 to 1080
    // lines has factor 131072: within scale_max on scaler 0, above 65536 and refused on scaler 1.
    if (DISPLAY_VER(dev) >= 14 && scaler_id != 0)
        max_v = scale_max_vertical_14;
    int hscale = drm_rect_hscale_checked(&pstate->uapi.src, &pstate->uapi.dst, scale_min, max_h);
    int vscale = drm_rect_vscale_checked(&pstate->uapi.src, &pstate->uapi.dst, scale_min, max_v);
    // The checked helpers return a negative value for a factor outside the given range, so both
    // signs must be tested.
    if (hscale >= 0 && vscale >= 0)
        return 0;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Scaler %d doesn't support required plane scaling\n", scaler_id);
    drm_rect_log("src: ", &pstate->uapi.src, true);
    drm_rect_log("dst: ", &pstate->uapi.dst, false);
    return -EINVAL;
}

// One user's scaler, mode and scale check.
int scaler_setup_user(vyra_device* dev, intel_crtc* crtc, crtc_state* cstate, const plane_state* pstate,
                      int* scaler_id, const char* name, int id, int num_users)
{
    scaler_state* ss = &cstate->scaler_state;
    int err = scaler_take_free(dev, crtc, ss, scaler_id, name, id);
    if (err)
        return err;
    u32 mode = scaler_mode(dev, crtc, ss, pstate, scaler_id, num_users);
    // The CRTC has no plane state and skips this check; its sizes were only held against the pixel
    // limits in skl_scaler_request.
    if (pstate && pstate->hw.fb) {
        err = scaler_check_plane_scaling(dev, pstate, *scaler_id);
        if (err)
            return err;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Attached scaler id %u.%u to %s:%d\n",
                     static_cast<u32>(crtc->pipe), static_cast<u32>(*scaler_id), name, id);
    // Stored last and through the pointer, because scaler_mode may have moved the user to scaler
    // 0. The commit ORs this value straight into the control register.
    ss->scalers[*scaler_id].mode = mode;
    return 0;
}

// The filter select bit of the control register.
u32 scaler_filter_select(u32 filter) { return filter == DRM_SCALING_FILTER_NEAREST_NEIGHBOR ? PS_FILTER_PROGRAMMED : 0; }

// Tap 3 of every seven carries the pixel (1.0), the others nothing (zero
// in the coefficients' sign-magnitude form).
constexpr u16 coefficient_one = 1u << 11;
constexpr u16 coefficient_zero = 3u << 12;
// Taps 3, 10, 17 and so on get 1.0. With a single nonzero tap in each seven, an output pixel
// copies one source pixel instead of blending neighbours.
u16 nearest_coefficient(int tap) { return tap % 7 == 3 ? coefficient_one : coefficient_zero; }

// Loads the filter table through an index and data register pair. The raw writes take no lock
// here; skl_pipe_scaler_enable holds the uncore lock around this call.
void scaler_write_nearest_coefficients(vyra_device* dev, pipe p, int id)
{
    // Seventeen sets of seven make 119; the extra tap fills the high half of the last pair and, as
    // 119 % 7 is 0, is a zero coefficient.
    constexpr int taps = 120;
    // Starts at index 0 and lets the hardware advance, so the loop writes 60 data words without
    // setting the index again.
    intel_uncore_write_fw(&dev->uncore, SKL_PS_COEF_INDEX(p, id), PS_COEF_INDEX_AUTO_INC);
    for (int i = 0; i < taps; i += 2) {
        // Two taps share a word. At i = 2 the low half is zero and the high half (tap 3) is 1.0;
        // at i = 10 the low half is 1.0.
        u32 data = field_prep(PS_COEF_LOW, nearest_coefficient(i)) | field_prep(PS_COEF_HIGH, nearest_coefficient(i + 1));
        intel_uncore_write_fw(&dev->uncore, SKL_PS_COEF_DATA(p, id), data);
    }
    // Rewinds the index and turns auto-increment off again.
    intel_uncore_write_fw(&dev->uncore, SKL_PS_COEF_INDEX(p, id), 0);
}

u32 scaler_phases(u32 y_phase, u32 uv_rgb_phase)
{
    return field_prep(PS_Y_PHASE, y_phase) | field_prep(PS_UV_RGB_PHASE, uv_rgb_phase);
}

}  // namespace

// ---------------------------------------------------------------------------
// The check.

int skl_scaler_request(crtc_state* cstate, bool force_detach, u32 user, int* scaler_id, u32 src_w, u32 src_h,
                       u32 dst_w, u32 dst_h, const drm_kms_format_info* format, u64 modifier, bool need_scaler)
{
    // Stages or withdraws one user's claim without touching hardware. A new claim only sets the
    // user's bit; which scaler it gets is left to skl_scalers_assign, because the choice and the
    // mode depend on how many users there are in the end.
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    scaler_state* ss = &cstate->scaler_state;
    u32 pipe_index = static_cast<u32>(crtc->pipe);

    // Differing sizes always need a scaler. The caller's flag matters at equal sizes, for a planar
    // format or an enabled panel fitter.
    if (src_w != dst_w || src_h != dst_h)
        need_scaler = true;

    if (cstate->hw.enable && need_scaler && (cstate->hw.adjusted_mode.flags & DRM_MODE_FLAG_INTERLACE)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Pipe/Plane scaling not supported with IF-ID mode\n");
        return -EINVAL;
    }

    // The registers are cleared later, by the detach of unused scalers or
    // the output's disable sequence.
    if (force_detach || !need_scaler) {
        // The slot index must be used before it is reset to -1. Clearing in_use is what later
        // makes skl_unused_scalers_detach zero the registers, and clearing the user bit keeps the
        // assignment from handing out a scaler again.
        if (*scaler_id >= 0) {
            ss->scaler_users &= ~(1u << user);
            ss->scalers[*scaler_id].in_use = 0;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "scaler_user index %u.%u: Staged freeing scaler id %d scaler_users = 0x%x\n", pipe_index,
                             user, *scaler_id, ss->scaler_users);
            *scaler_id = -1;
        }
        return 0;
    }

    // Only the source has this stricter minimum: a 12x12 semiplanar source passes the general
    // limit of 8 but is refused here, while a 12x12 destination is fine.
    if (format && intel_format_is_semiplanar_yuv(format, modifier) &&
        (src_w < scaler_min_planar_size || src_h < scaler_min_planar_size)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Planar YUV: src dimensions not met\n");
        return -EINVAL;
    }

    const scaler_limits& lim = DISPLAY_VER(dev) >= 11 ? scaler_limits_11 : scaler_limits_9;
    // Both ends of the range are inclusive: 8 and the maximum itself pass. An empty rectangle is
    // refused as well, as 0 is below the minimum.
    if (src_w < scaler_min_size || src_h < scaler_min_size || dst_w < scaler_min_size || dst_h < scaler_min_size ||
        src_w > lim.max_src_w || src_h > lim.max_src_h || dst_w > lim.max_dst_w || dst_h > lim.max_dst_h) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "scaler_user index %u.%u: src %ux%u dst %ux%u size is out of scaler range\n", pipe_index,
                         user, src_w, src_h, dst_w, dst_h);
        return -EINVAL;
    }

    // Setting the bit again for a user that is already staged changes nothing, so the request can
    // be repeated on each check.
    ss->scaler_users |= 1u << user;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                     "scaler_user index %u.%u: staged scaling request for %ux%u->%ux%u scaler_users = 0x%x\n",
                     pipe_index, user, src_w, src_h, dst_w, dst_h, ss->scaler_users);
    return 0;
}

// Turns a plane's rectangles into a scaler request, then applies the rules only planes have: no
// colour key and a scalable format. Those come after the request because a plane that ends up
// without a claim need not meet them.
int skl_plane_scaler_request(crtc_state* cstate, plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = to_vyra_device(plane->base.dev);
    const drm_kms_framebuffer* fb = state->hw.fb;
    // Without a framebuffer or when hidden, the plane gives its scaler back, whatever its
    // rectangles say.
    bool force_detach = !fb || !state->uapi.visible;
    // Planes other than HDR ones need the scaler for semiplanar YUV even at 1:1, so need_scaler
    // can be true with equal source and destination sizes.
    bool need_scaler =
        fb && intel_format_is_semiplanar_yuv(fb->format, fb->modifier) && !icl_plane_is_hdr(dev, plane->id);

    // The plane's index is its bit in scaler_users; skl_scalers_assign turns the bit back into a
    // plane with drm_plane_find_by_index.
    const u32 user = drm_plane_index(&plane->base);
    // Source rectangles are in 16.16 and destinations in whole pixels, hence the shift on the
    // source only. It drops the fraction: a width of 1920.5 counts as 1920.
    int err = skl_scaler_request(cstate, force_detach, user, &state->scaler_id,
                                 static_cast<u32>(drm_rect_width(&state->uapi.src)) >> 16,
                                 static_cast<u32>(drm_rect_height(&state->uapi.src)) >> 16,
                                 static_cast<u32>(drm_rect_width(&state->uapi.dst)),
                                 static_cast<u32>(drm_rect_height(&state->uapi.dst)), fb ? fb->format : nullptr,
                                 fb ? fb->modifier : 0, need_scaler);
    // A plane staged for a scaler here gets one only at assignment: its
    // request, not its current scaler, decides.
    if (err || !(cstate->scaler_state.scaler_users & (1u << user)))
        return err;

    if (state->color_key.flags) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[PLANE:%d:%s] scaling with color key not allowed",
                         static_cast<int>(plane->base.base.id), plane->base.name);
        return -EINVAL;
    }
    if (!scaler_format_ok(dev, fb->format->fourcc)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[PLANE:%d:%s] FB:%d unsupported scaling format 0x%x\n",
                         static_cast<int>(plane->base.base.id), plane->base.name, static_cast<int>(fb->base.id),
                         fb->format->fourcc);
        return -EINVAL;
    }
    return 0;
}

// The pipe is one more scaler user, under the bit SKL_CRTC_INDEX. It scales the pipe source to the
// mode's active size, or to the fitter's window when the panel fitter is on.
int skl_pipe_scaler_request(crtc_state* cstate)
{
    const drm_kms_mode* pipe_mode = &cstate->hw.pipe_mode;
    u32 width = pipe_mode->crtc_hdisplay;
    u32 height = pipe_mode->crtc_vdisplay;
    if (cstate->pch_pfit.enabled) {
        width = static_cast<u32>(drm_rect_width(&cstate->pch_pfit.dst));
        height = static_cast<u32>(drm_rect_height(&cstate->pch_pfit.dst));
    }
    // An inactive CRTC gives its scaler back. No format is passed, which skips the planar minimum,
    // and an enabled fitter claims a scaler even when the sizes match.
    return skl_scaler_request(cstate, !cstate->hw.active, SKL_CRTC_INDEX, &cstate->scaler_state.scaler_id,
                              static_cast<u32>(cstate->pipe_src_w), static_cast<u32>(cstate->pipe_src_h), width,
                              height, nullptr, 0, cstate->pch_pfit.enabled);
}

// Runs after the plane and pipe requests have set their bits, and gives each user found in
// scaler_users a scaler, a mode and, for planes, a scale check.
int skl_scalers_assign(vyra_device* dev, intel_crtc* crtc, crtc_state* cstate)
{
    scaler_state* ss = &cstate->scaler_state;
    display_atomic_state* state = to_display_atomic_state(cstate->uapi.owner_state);
    int num_users = static_cast<int>(__arch_hweight32(ss->scaler_users));
    // Two scaled planes plus a fitted pipe are three users; on a CRTC with two scalers the state
    // is refused before any slot is handed out.
    if (num_users > crtc->num_scalers) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Too many scaling requests %d > %d\n", num_users,
                         crtc->num_scalers);
        return -EINVAL;
    }

    // Ascending bit order means that, among users without a scaler, the lower index gets the lower
    // free slot.
    for (u32 i = 0; i < 32; i++) {
        if (!(ss->scaler_users & (1u << i)))
            continue;
        if (i == SKL_CRTC_INDEX) {
            int err = scaler_setup_user(dev, crtc, cstate, nullptr, &ss->scaler_id, "CRTC",
                                        static_cast<int>(crtc->base.base.id), num_users);
            if (err)
                return err;
            continue;
        }
        drm_kms_plane* p = drm_plane_find_by_index(&dev->drm, i);
        if (!p)
            continue;
        intel_plane* plane = to_intel_plane(p);
        plane_state* pstate = intel_atomic_new_plane_state(state, plane);
        if (!pstate) {
            // Later displays keep a plane outside the update on its scaler.
            if (DISPLAY_VER(dev) >= 10)
                continue;
            // Before version 10 the mode depends on the number of users: one that was alone in
            // high-quality mode has to change when a second arrives. A plane outside the update is
            // therefore pulled in so that its mode is worked out again.
            drm_kms_plane_state* added = drm_atomic_fetch_plane_state(&state->base, p);
            if (IS_ERR(added)) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to add [PLANE:%d] to drm_state\n",
                                 static_cast<int>(p->base.id));
                // Passed on unchanged, so that the caller sees the real reason, such as a lock
                // conflict that asks for a retry of the atomic check.
                return static_cast<int>(PTR_ERR(added));
            }
            pstate = to_plane_state(added);
        }
        // A plane of another pipe is skipped with a warning and gets no scaler here; the remaining
        // users are still served.
        if (plane->pipe != crtc->pipe) {
            vyra_dev_warn(dev, VMOD_FILE_LABEL, plane_pipe_warn_line, "%s\n",
                          "drm_WARN_ON(intel_plane->pipe != intel_crtc->pipe)");
            continue;
        }
        int err = scaler_setup_user(dev, crtc, cstate, pstate, &pstate->scaler_id, "PLANE",
                                    static_cast<int>(p->base.id), num_users);
        if (err)
            return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The commit.

u16 skl_scaler_phase(int sub, unsigned int scale, bool chroma_cosited)
{
    // Works in 16.16 from the centre of the first source pixel, hence the start at -0.5. For sub 1
    // the result is scale / 2 - 0.5: 1:1 gives 0, shrinking by two gives 0.5 and enlarging by two
    // gives -0.25.
    int phase = -phase_half;
    u16 trip = 0;
    if (chroma_cosited)
        phase += (sub - 1) * phase_half / sub;
    // Dividing by sub accounts for subsampled chroma. With sub 2 at 1:1, co-sited chroma starts at
    // -0.25 and ends at 0, centred chroma ends at -0.25. For sub 1 the upper limit of 1.5 is
    // passed only beyond a factor of 4.0, more than the check lets a plane have.
    phase += static_cast<int>(scale / (2 * static_cast<unsigned int>(sub)));
    // Hardware initial phase limited to [-0.5:1.5]: a larger value means
    // the source is scaled more than the hardware can.
    if (phase < -phase_half || phase > 3 * phase_half)
        zuv_warn(VMOD_FILE_LABEL, phase_warn_line, taint_warn, "%s\n", "WARN_ON(phase < -0x8000 || phase > 0x18000)");
    // The field takes no sign. A negative phase is stored one higher with the trip bit clear, so
    // -0.25 becomes 0.75; zero and above are stored as they are with the trip bit set.
    if (phase < 0)
        phase = phase_one + phase;
    else
        trip = PS_PHASE_TRIP;
    // Dropping two bits leaves 14 fractional ones: 0.5 goes from 0x8000 to 0x2000 before the mask
    // is applied.
    return static_cast<u16>(((static_cast<u32>(phase) >> 2) & PS_PHASE_MASK) | trip);
}

void skl_scaler_filter_setup(vyra_device* dev, pipe p, int scaler_id, u32 filter)
{
    switch (filter) {
    // The built-in filter needs no coefficients, and scaler_filter_select returns 0 for it.
    case DRM_SCALING_FILTER_DEFAULT:
        break;
    case DRM_SCALING_FILTER_NEAREST_NEIGHBOR:
        scaler_write_nearest_coefficients(dev, p, scaler_id);
        break;
    default:
        zuv_warn(VMOD_FILE_LABEL, filter_warn_line, taint_warn, "Missing case (%s == %ld)\n", "filter",
                 static_cast<long>(filter));
        break;
    }
}

// Programs the scaler that the check stored in the plane state, so scaler_id must not be negative
// here. It takes no lock itself, unlike skl_pipe_scaler_enable; any locking these raw writes need
// is up to the caller.
void skl_plane_scaler_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    vyra_device* dev = to_vyra_device(plane->base.dev);
    const drm_kms_framebuffer* fb = state->hw.fb;
    pipe p = plane->pipe;
    int id = state->scaler_id;
    const drm_kms_rect* src = &state->uapi.src;
    const drm_kms_rect* dst = &state->uapi.dst;
    // The check has already enforced the real limits; the open range here just yields the factors
    // for the phase calculation.
    u32 hscale = static_cast<u32>(drm_rect_hscale_checked(src, dst, 0, scale_unlimited));
    u32 vscale = static_cast<u32>(drm_rect_vscale_checked(src, dst, 0, scale_unlimited));

    u16 y_hphase, y_vphase, uv_rgb_hphase, uv_rgb_vphase;
    // Same condition as need_scaler in skl_plane_scaler_request: here the scaler handles luma and
    // chroma separately, so each gets its own phase.
    if (intel_format_is_semiplanar_yuv(fb->format, fb->modifier) && !icl_plane_is_hdr(dev, plane->id)) {
        y_hphase = skl_scaler_phase(1, hscale, false);
        y_vphase = skl_scaler_phase(1, vscale, false);
        // MPEG-2 chroma siting: co-sited horizontally, centred vertically.
        uv_rgb_hphase = skl_scaler_phase(2, hscale, true);
        uv_rgb_vphase = skl_scaler_phase(2, vscale, false);
    } else {
        // A single set of phases is enough for RGB and for HDR planes; it goes in the shared
        // UV/RGB field and the luma field stays zero.
        y_hphase = y_vphase = 0;
        uv_rgb_hphase = skl_scaler_phase(1, hscale, false);
        uv_rgb_vphase = skl_scaler_phase(1, vscale, false);
    }

    // Plane ids start at 0 for the primary, so one is added; a select of 0 is what the pipe scaler
    // leaves in its control value.
    u32 ctrl = PS_SCALER_EN | field_prep(PS_PLANE_SEL, static_cast<u32>(plane->id) + 1) |
               cstate->scaler_state.scalers[id].mode | scaler_filter_select(state->hw.scaling_filter);
    // Coefficients are loaded before the control register selects the programmed filter, so an
    // enabled scaler does not start on a stale table.
    skl_scaler_filter_setup(dev, p, id, state->hw.scaling_filter);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_CTRL(p, id), ctrl);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_VPHASE(p, id), scaler_phases(y_vphase, uv_rgb_vphase));
    intel_uncore_write_fw(&dev->uncore, SKL_PS_HPHASE(p, id), scaler_phases(y_hphase, uv_rgb_hphase));
    intel_uncore_write_fw(&dev->uncore, SKL_PS_WIN_POS(p, id),
                          field_prep(PS_WIN_XPOS, static_cast<u32>(dst->x1)) |
                              field_prep(PS_WIN_YPOS, static_cast<u32>(dst->y1)));
    // The window size is the last write here, in skl_pipe_scaler_enable and in skl_scaler_detach;
    // keep that order when adding registers.
    intel_uncore_write_fw(&dev->uncore, SKL_PS_WIN_SZ(p, id),
                          field_prep(PS_WIN_XSIZE, static_cast<u32>(drm_rect_width(dst))) |
                              field_prep(PS_WIN_YSIZE, static_cast<u32>(drm_rect_height(dst))));
}

// Programs the scaler of the panel fitter and does nothing while the fitter is off.
// skl_pipe_scaler_request and skl_scalers_assign must have run on this state, as they provide the
// scaler id and mode.
void skl_pipe_scaler_enable(const crtc_state* cstate)
{
    if (!cstate->pch_pfit.enabled)
        return;
    intel_crtc* crtc = crtc_of_state(cstate);
    vyra_device* dev = crtc_device(crtc);
    int id = cstate->scaler_state.scaler_id;
    if (id < 0) {
        vyra_dev_warn(dev, VMOD_FILE_LABEL, pipe_scaler_warn_line, "%s\n",
                      "drm_WARN_ON(crtc_state->scaler_state.scaler_id < 0)");
        return;
    }
    const drm_kms_rect* dst = &cstate->pch_pfit.dst;
    // Shifted to 16.16 because the scale helpers expect a fractional source. A source 1920 wide
    // onto 2560 gives 0xc000, or 0.75, and an initial phase of -0.125.
    drm_kms_rect src = {0, 0, cstate->pipe_src_w << 16, cstate->pipe_src_h << 16};
    u32 hscale = static_cast<u32>(drm_rect_hscale_checked(&src, dst, 0, scale_unlimited));
    u32 vscale = static_cast<u32>(drm_rect_vscale_checked(&src, dst, 0, scale_unlimited));
    u16 uv_rgb_hphase = skl_scaler_phase(1, hscale, false);
    u16 uv_rgb_vphase = skl_scaler_phase(1, vscale, false);
    // No plane select is set, which leaves that field 0 and makes the scaler work on the pipe's
    // output.
    u32 ctrl = PS_SCALER_EN | cstate->scaler_state.scalers[id].mode | scaler_filter_select(cstate->hw.scaling_filter);
    pipe p = crtc->pipe;

    // Held to the end of the function, so the coefficient table's index and data writes and the
    // scaler setup form one sequence under the uncore lock.
    irq_lock_guard guard(&dev->uncore.lock);
    skl_scaler_filter_setup(dev, p, id, cstate->hw.scaling_filter);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_CTRL(p, id), ctrl);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_VPHASE(p, id), scaler_phases(0, uv_rgb_vphase));
    intel_uncore_write_fw(&dev->uncore, SKL_PS_HPHASE(p, id), scaler_phases(0, uv_rgb_hphase));
    intel_uncore_write_fw(&dev->uncore, SKL_PS_WIN_POS(p, id),
                          field_prep(PS_WIN_XPOS, static_cast<u32>(dst->x1)) |
                              field_prep(PS_WIN_YPOS, static_cast<u32>(dst->y1)));
    intel_uncore_write_fw(&dev->uncore, SKL_PS_WIN_SZ(p, id),
                          field_prep(PS_WIN_XSIZE, static_cast<u32>(drm_rect_width(dst))) |
                              field_prep(PS_WIN_YSIZE, static_cast<u32>(drm_rect_height(dst))));
}

// Turns the scaler off first, then clears its window. It takes the uncore lock itself, so callers
// must not hold it.
void skl_scaler_detach(intel_crtc* crtc, int scaler_id)
{
    vyra_device* dev = crtc_device(crtc);
    pipe p = crtc->pipe;
    irq_lock_guard guard(&dev->uncore.lock);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_CTRL(p, scaler_id), 0);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_WIN_POS(p, scaler_id), 0);
    intel_uncore_write_fw(&dev->uncore, SKL_PS_WIN_SZ(p, scaler_id), 0);
}

// Completes at commit what skl_scaler_request staged: slots whose in_use was cleared, and slots
// nobody claimed, have their registers zeroed.
void skl_unused_scalers_detach(const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    for (int i = 0; i < scaler_count(crtc); i++)
        if (!cstate->scaler_state.scalers[i].in_use)
            skl_scaler_detach(crtc, i);
}

// Ignores in_use and clears the scalers that still have users too, unlike
// skl_unused_scalers_detach. The state's bookkeeping is left untouched.
void skl_pipe_scalers_detach_all(const crtc_state* cstate)
{
    intel_crtc* crtc = crtc_of_state(cstate);
    for (int i = 0; i < scaler_count(crtc); i++)
        skl_scaler_detach(crtc, i);
}

}  // namespace vmod
