// Cursor planes: creation, the checks of the I845G/I865G cursor and of
// every later one, programming through a cache of the last written values,
// read-back, and the legacy fast path that moves or re-images the cursor
// without a full atomic commit.
#include "drivers/gpu/drm/vyra/display/intel_cursor.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_cursor_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fb_pin.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_blend.h>
#include <drm/drm_crtc.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/completion.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/scatterlist.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Where the warnings of the cursor code point.
constexpr int i845_stride_warn_line = 237;
constexpr int cursor_mode_warn_line = 379;
constexpr int i9xx_stride_warn_line = 458;

// One format of 4 bytes per pixel; the maximum stride of the later cursors counts on this size.
constexpr u32 cursor_formats[] = {DRM_FORMAT_ARGB8888};
// The list ends at DRM_FORMAT_MOD_INVALID, since plane setup is given no count for it.
constexpr u64 cursor_modifiers[] = {MOD_LINEAR, DRM_FORMAT_MOD_INVALID};
// Passed as both the smallest and the largest scale, so a cursor whose source and destination
// sizes differ is refused.
constexpr int cursor_unscaled = 1 << 16;  // 16.16 scale factor 1:1

vyra_device* cursor_device(const intel_plane* plane) { return to_vyra_device(plane->base.dev); }

// Chooses the set of hooks when the plane is created. These two platforms have a size register and
// their own control layout, and their cursor sits on pipe A.
bool is_i845_cursor(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_I845G) || IS_PLATFORM(dev, INTEL_I865G);
}

// Display version 7 on without GMCH: non-square cursors through CUR_FBC_CTL.
bool cursor_has_fbc_ctl(const vyra_device* dev)
{
    return DISPLAY_VER(dev) >= 7 && !INTEL_INFO(dev)->display.has_gmch;
}

// Repeats the two creation lists as a test on a pair, so a change to either list has to be made
// here too.
bool cursor_format_mod_supported(drm_kms_plane*, u32 format, u64 modifier)
{
    return format == DRM_FORMAT_ARGB8888 && modifier == MOD_LINEAR;
}

// The surface address: the first backing page's physical address where
// the cursor fetches by physical address, else the GGTT address.
u32 cursor_surface_base(const vyra_device* dev, const plane_state* state)
{
    u32 base = intel_plane_ggtt_offset(state);
    // One address is handed over for the whole surface, so the offset added below counts on the
    // backing pages following each other in physical memory.
    if (INTEL_INFO(dev)->display.cursor_needs_physical && state->hw.fb && state->hw.fb->obj[0]) {
        const drm_vyra_gem_object* obj = to_vyra_gem_object(state->hw.fb->obj[0]);
        // The page list may be absent or an error pointer; the GGTT address then stays in place.
        if (!IS_ERR_OR_NULL(obj->mm.pages) && obj->mm.pages->first)
            base = obj->mm.pages->first->dma_address;
    }
    return base + state->view.color_plane[0].offset;
}

// Magnitude and sign per axis.
u32 cursor_position(const plane_state* state)
{
    // The unclipped position, which goes negative when the cursor hangs over the left or top edge.
    // For x = -10 and y = 5 the result has the X sign bit set, 10 in the X field and 5 in the Y
    // field, that is 0x0005800a.
    int x = state->uapi.dst.x1;
    int y = state->uapi.dst.y1;
    u32 pos = 0;
    if (x < 0) {
        pos |= CURSOR_POS_X_SIGN;
        x = -x;
    }
    if (y < 0) {
        pos |= CURSOR_POS_Y_SIGN;
        y = -y;
    }
    return pos | field_prep(CURSOR_POS_X, static_cast<u32>(x)) | field_prep(CURSOR_POS_Y, static_cast<u32>(y));
}

// Both limits come from the mode configuration of the device. The check hooks call this after the
// common check has put the unclipped rectangle back, so a cursor partly off the screen is still
// measured at its full size.
bool cursor_size_ok(const plane_state* state)
{
    const mode_config* config = &state->uapi.plane->dev->mode_config;
    int w = drm_rect_width(&state->uapi.dst);
    int h = drm_rect_height(&state->uapi.dst);
    return w > 0 && w <= static_cast<int>(config->cursor_width) && h > 0 &&
           h <= static_cast<int>(config->cursor_height);
}

// The category is a parameter because the two check hooks report the same refusal under different
// debug categories.
void cursor_dimension_refused(const vyra_device* dev, const plane_state* state, u32 category)
{
    drm_device_debug(&dev->drm, category, "Cursor dimension %dx%d not supported\n",
                     drm_rect_width(&state->uapi.dst), drm_rect_height(&state->uapi.dst));
}

// ---------------------------------------------------------------------------
// Checks.

int intel_cursor_check_common(crtc_state* cstate, plane_state* state)
{
    // The framebuffer may be null when the cursor is being hidden, so the modifier is looked at
    // only when there is one.
    const drm_kms_framebuffer* fb = state->hw.fb;
    vyra_device* dev = to_vyra_device(state->uapi.plane->dev);
    if (fb && fb->modifier != MOD_LINEAR) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "cursor cannot be tiled\n");
        return -EINVAL;
    }

    // The hardware clips the cursor itself: it is programmed with the
    // unclipped rectangles.
    drm_kms_rect src = state->uapi.src;
    drm_kms_rect dst = state->uapi.dst;
    // Called for its scaling test and for the visibility it works out. The clipped rectangles it
    // leaves behind are overwritten by the saved ones below, while uapi.visible stays.
    int err = intel_plane_clip_and_scale_check(state, cstate, cursor_unscaled, cursor_unscaled, true);
    if (err)
        return err;
    state->uapi.src = src;
    state->uapi.dst = dst;

    err = intel_plane_view_compute(state);
    if (err)
        return err;
    // An invisible cursor is accepted here without a surface offset. The calling hook still goes
    // on to its size and stride tests if a framebuffer is set.
    if (!state->uapi.visible)
        return 0;

    // Source coordinates are 16.16 fixed point; the shift leaves whole pixels.
    int x = state->uapi.src.x1 >> 16;
    int y = state->uapi.src.y1 >> 16;
    intel_fb_add_view_offsets(&x, &y, state, 0);
    // Turns the start pixel into an aligned byte offset and leaves in x and y what alignment could
    // not absorb. The cursor has no register for such a remainder, so anything but 0, 0 is refused
    // below.
    u32 offset = intel_plane_aligned_offset(&x, &y, state, 0);
    if (x || y) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Arbitrary cursor panning not supported\n");
        return -EINVAL;
    }
    int w = drm_rect_width(&state->uapi.src);
    int h = drm_rect_height(&state->uapi.src);
    // The start now lives in the offset, so the source rectangle moves to the origin with its size
    // kept, still in 16.16.
    state->uapi.src = {0, 0, w, h};

    // With 180 degrees the GMCH cursor fetches backwards from the last pixel.
    if (INTEL_INFO(dev)->display.has_gmch && (state->hw.rotation & DRM_MODE_ROTATE_180))
        offset += static_cast<u32>((w >> 16) * (h >> 16) - 1) * fb->format->block_bytes[0];

    // cursor_surface_base adds this offset to the surface address when the plane is programmed, so
    // x and y have nothing left to carry.
    state->view.color_plane[0].offset = offset;
    state->view.color_plane[0].x = 0;
    state->view.color_plane[0].y = 0;
    return intel_plane_src_align_check(state);
}

// The stride tests of both hooks look at the framebuffer's pitch, while the view holds its own
// stride. They have to agree for a visible cursor, or the tested value is not the one in the view.
void cursor_stride_warn(const vyra_device* dev, const plane_state* state, int line)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (state->uapi.visible && state->view.color_plane[0].stride != fb->pitches[0])
        vyra_dev_warn(dev, VMOD_FILE_LABEL, line, "%s\n",
                      "drm_WARN_ON(plane_state->uapi.visible && plane_state->view.color_plane[0].stride != "
                      "fb->pitches[0])");
}

// The common check comes first because it settles visibility and the rectangles the size test
// reads. The control word is built here without the gamma bit, which depends on the CRTC state and
// is added on programming.
int i845_cursor_check_hook(crtc_state* cstate, plane_state* state)
{
    vyra_device* dev = to_vyra_device(state->uapi.plane->dev);
    int err = intel_cursor_check_common(cstate, state);
    if (err)
        return err;
    const drm_kms_framebuffer* fb = state->hw.fb;
    // Without a framebuffer plane_ctl keeps its old value; programming does not read it for an
    // invisible plane.
    if (!fb)
        return 0;
    // Widths go in steps of 64, while the height may be any value up to the device's limit: 64x50
    // passes, 100x64 does not.
    if (!cursor_size_ok(state) || drm_rect_width(&state->uapi.dst) % 64) {
        cursor_dimension_refused(dev, state, DRM_DBG_CAT_KMS);
        return -EINVAL;
    }
    cursor_stride_warn(dev, state, i845_stride_warn_line);
    u32 stride_code;
    // The field holds log2(stride) - 8, so four powers of two fit: 512 is 2^9 and gives 1. Any
    // other pitch has no code and is refused.
    switch (fb->pitches[0]) {
    case 256: stride_code = 0; break;
    case 512: stride_code = 1; break;
    case 1024: stride_code = 2; break;
    case 2048: stride_code = 3; break;
    default:
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid cursor stride (%u)\n", fb->pitches[0]);
        return -EINVAL;
    }
    state->plane_ctl = CURSOR_ENABLE_845 | field_prep(CURSOR_FORMAT_845, CURSOR_FORMAT_ARGB_845) |
                       field_prep(CURSOR_STRIDE_845, stride_code);
    return 0;
}

// Later cursors know three widths, since the width is chosen through the mode field. The height is
// free only where CUR_FBC_CTL can carry it: 128x32 then passes unrotated, but turned by 180
// degrees it must be 128x128. A height above the width is refused in either case.
bool i9xx_cursor_size_ok(const vyra_device* dev, const plane_state* state)
{
    int w = drm_rect_width(&state->uapi.dst);
    int h = drm_rect_height(&state->uapi.dst);
    if (!cursor_size_ok(state))
        return false;
    if (w != 64 && w != 128 && w != 256)
        return false;
    // Non-square cursors: display version 7 on without GMCH, unrotated.
    if (cursor_has_fbc_ctl(dev) && state->hw.rotation == DRM_MODE_ROTATE_0)
        return h >= 8 && h <= w;
    return h == w;
}

// Expects a width that i9xx_cursor_size_ok has accepted. Any other width warns and yields 0, a
// control word with the cursor off.
u32 i9xx_cursor_mode(int width)
{
    switch (width) {
    case 64: return CURSOR_MODE_64_ARGB_AX;
    case 128: return CURSOR_MODE_128_ARGB_AX;
    case 256: return CURSOR_MODE_256_ARGB_AX;
    default:
        zuv_warn(VMOD_FILE_LABEL, cursor_mode_warn_line, taint_warn, "Missing case (%s == %ld)\n",
                 "drm_rect_width(&plane_state->uapi.dst)", static_cast<long>(width));
        return 0;
    }
}

// Runs the common check, then the size, stride and platform limits, and stores the control word.
// Bits that depend on the pipe or the CRTC state are left to i9xx_cursor_program.
int i9xx_cursor_check_hook(crtc_state* cstate, plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = cursor_device(plane);
    int err = intel_cursor_check_common(cstate, state);
    if (err)
        return err;
    const drm_kms_framebuffer* fb = state->hw.fb;
    if (!fb)
        return 0;
    if (!i9xx_cursor_size_ok(dev, state)) {
        cursor_dimension_refused(dev, state, DRM_DBG_CAT_DRIVER);
        return -EINVAL;
    }
    cursor_stride_warn(dev, state, i9xx_stride_warn_line);
    int w = drm_rect_width(&state->uapi.dst);
    // There is no stride field on these platforms, so the rows must be packed: a 64 pixel wide
    // cursor at 4 bytes per pixel needs a pitch of exactly 256.
    if (fb->pitches[0] != static_cast<u32>(w) * fb->format->block_bytes[0]) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid cursor stride (%u) (cursor width %d)\n",
                         fb->pitches[0], w);
        return -EINVAL;
    }
    // The unclipped left edge is what counts here. A cursor wholly off the screen is not visible
    // and passes.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && plane->pipe == PIPE_C && state->uapi.visible &&
        state->uapi.dst.x1 < 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "CHV cursor C not allowed to straddle the left screen edge\n");
        return -EINVAL;
    }
    u32 ctl = i9xx_cursor_mode(w);
    // With no mode chosen the word stays 0, so that no option bit is set for a cursor that is off.
    if (ctl) {
        if (IS_PLATFORM(dev, INTEL_SANDYBRIDGE) || IS_PLATFORM(dev, INTEL_IVYBRIDGE))
            ctl |= CURSOR_TRICKLE_FEED_DISABLE;
        if (state->hw.rotation & DRM_MODE_ROTATE_180)
            ctl |= CURSOR_ROTATE_180;
        if (DISPLAY_VER(dev) == 13)
            ctl |= CURSOR_ARB_SLOTS_1;
    }
    state->plane_ctl = ctl;
    return 0;
}

// ---------------------------------------------------------------------------
// Programming.

void i9xx_cursor_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    // Serves both updating and switching off: with a null or invisible state the four values stay
    // 0, and a control word of 0 clears the mode bits and so turns the cursor off.
    vyra_device* dev = cursor_device(plane);
    const device_info_record& info = *INTEL_INFO(dev);
    pipe p = plane->pipe;
    u32 ctl = 0, base = 0, pos = 0, fbc_ctl = 0;
    if (state && state->uapi.visible) {
        ctl = state->plane_ctl;
        // Gamma and CSC belong to the pipe and can change without a new plane check, so they are
        // merged from the CRTC state at this point and not kept in plane_ctl.
        if (DISPLAY_VER(dev) < 11) {
            if (cstate->gamma_enable)
                ctl |= CURSOR_PIPE_GAMMA_ENABLE;
            if (cstate->csc_enable)
                ctl |= CURSOR_PIPE_CSC_ENABLE;
        }
        // These platforms name the pipe in the control register; i9xx_cursor_read_hw_state reads
        // the same field back.
        if (DISPLAY_VER(dev) < 5 && !IS_G4X(dev))
            ctl |= field_prep(CURSOR_PIPE_SELECT, static_cast<u32>(p));
        int w = drm_rect_width(&state->uapi.dst);
        int h = drm_rect_height(&state->uapi.dst);
        // A 128x32 cursor gives the enable bit and 31. A square one leaves 0, which also clears
        // the height of an earlier non-square cursor.
        if (cursor_has_fbc_ctl(dev) && w != h)
            fbc_ctl = CUR_FBC_CTL_EN | field_prep(CUR_FBC_CTL_HEIGHT, static_cast<u32>(h - 1));
        base = cursor_surface_base(dev, state);
        pos = cursor_position(state);
    }

    intel_uncore_unit* u = &dev->uncore;
    // The lock covers the watermark, the selective fetch and the cursor registers as well as the
    // cache, so two updates cannot mix their writes. It has to be held up to the last write
    // because the _fw accessors do not take it themselves.
    irq_lock_guard guard(&u->lock);
    // Done ahead of the cache test, since watermarks can change while control, base and size stay
    // the same.
    if (DISPLAY_VER(dev) >= 9)
        skl_program_cursor_wm(plane, cstate);
    if (!intel_crtc_needs_modeset(cstate))
        intel_psr2_plane_sel_fetch_program(plane, cstate, state, 0);

    // Unchanged control and base: the position alone, then the base that
    // arms it.
    if (plane->cursor_cache.base == base && plane->cursor_cache.control == ctl &&
        plane->cursor_cache.size == fbc_ctl) {
        intel_uncore_write_fw(u, CURPOS(info, p), pos);
        intel_uncore_write_fw(u, CURBASE(info, p), base);
        return;
    }
    // Base goes last here too: it arms the new control, height and position together. Written
    // earlier, it could let the hardware take up a mix of old and new values.
    if (cursor_has_fbc_ctl(dev))
        intel_uncore_write_fw(u, CUR_FBC_CTL(info, p), fbc_ctl);
    intel_uncore_write_fw(u, CURCNTR(info, p), ctl);
    intel_uncore_write_fw(u, CURPOS(info, p), pos);
    intel_uncore_write_fw(u, CURBASE(info, p), base);
    // The cache must follow each full write. The position is not part of it, as it is written on
    // both paths.
    plane->cursor_cache.base = base;
    plane->cursor_cache.control = ctl;
    plane->cursor_cache.size = fbc_ctl;
}

// A null plane state makes the program function write zeros, so the cache also learns that the
// cursor is off.
void i9xx_cursor_switch_off(intel_plane* plane, const crtc_state* cstate) { i9xx_cursor_program(plane, cstate, nullptr); }

// The counterpart of i9xx_cursor_program with a different order of writes: here the control
// register comes last and turns the cursor back on. The registers of pipe A are used throughout.
void i845_cursor_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    vyra_device* dev = cursor_device(plane);
    const device_info_record& info = *INTEL_INFO(dev);
    u32 ctl = 0, base = 0, pos = 0, size = 0;
    if (state && state->uapi.visible) {
        ctl = state->plane_ctl;
        if (cstate->gamma_enable)
            ctl |= CURSOR_PIPE_GAMMA_ENABLE_845;
        // Height in the upper field and width in the lower: 64x64 gives (64 << 12) | 64 = 0x40040.
        size = field_prep(CURSOR_HEIGHT_845, static_cast<u32>(drm_rect_height(&state->uapi.dst))) |
               field_prep(CURSOR_WIDTH_845, static_cast<u32>(drm_rect_width(&state->uapi.dst)));
        base = cursor_surface_base(dev, state);
        pos = cursor_position(state);
    }

    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    // A pure move writes the position alone; unlike on later platforms, no base write follows it.
    if (plane->cursor_cache.base == base && plane->cursor_cache.size == size &&
        plane->cursor_cache.control == ctl) {
        intel_uncore_write_fw(u, CURPOS(info, PIPE_A), pos);
        return;
    }
    // The size and base change only with the cursor off.
    intel_uncore_write_fw(u, CURCNTR(info, PIPE_A), 0);
    intel_uncore_write_fw(u, CURBASE(info, PIPE_A), base);
    intel_uncore_write_fw(u, CURSIZE(info), size);
    intel_uncore_write_fw(u, CURPOS(info, PIPE_A), pos);
    // Re-enables the cursor once base, size and position are in place. For a cursor being hidden
    // ctl is 0 and it stays off.
    intel_uncore_write_fw(u, CURCNTR(info, PIPE_A), ctl);
    plane->cursor_cache.base = base;
    plane->cursor_cache.size = size;
    plane->cursor_cache.control = ctl;
}

void i845_cursor_switch_off(intel_plane* plane, const crtc_state* cstate) { i845_cursor_program(plane, cstate, nullptr); }

// ---------------------------------------------------------------------------
// Read-back.

bool i9xx_cursor_read_hw_state(intel_plane* plane, pipe* out_pipe)
{
    vyra_device* dev = cursor_device(plane);
    power_domain domain = power_domain_after(power_domain::PIPE_A, plane->pipe);
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return false;
    u32 ctl = intel_de_read(dev, CURCNTR(*INTEL_INFO(dev), plane->pipe));
    // The mode values share no single bit for this purpose alone, so any bit of the mask counts:
    // 0x22 for a 128 pixel cursor is on, 0 is off.
    bool on = ctl & CURSOR_MODE_ON_BITS;
    // From display version 5 on, and on G4X, a cursor is tied to its pipe. Earlier ones may have
    // been left on another pipe, so the select field decides.
    if (DISPLAY_VER(dev) >= 5 || IS_G4X(dev))
        *out_pipe = plane->pipe;
    else
        *out_pipe = static_cast<pipe>(field_get(CURSOR_PIPE_SELECT, ctl));
    // The reference taken above has to be returned on this path, whether the cursor is on or not.
    intel_display_power_release(dev, domain, wakeref);
    return on;
}

// Same contract as the later read-back: false with out_pipe unset when pipe A has no power. The
// enable is a single bit here.
bool i845_cursor_read_hw_state(intel_plane* plane, pipe* out_pipe)
{
    vyra_device* dev = cursor_device(plane);
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::PIPE_A);
    if (!wakeref)
        return false;
    bool on = intel_de_read(dev, CURCNTR(*INTEL_INFO(dev), PIPE_A)) & CURSOR_ENABLE_845;
    *out_pipe = PIPE_A;
    intel_display_power_release(dev, power_domain::PIPE_A, wakeref);
    return on;
}

// The largest pitch that i845_cursor_check_hook has a stride code for.
u32 i845_cursor_max_stride(intel_plane*, u32, u64, u32) { return 2048; }

u32 i9xx_cursor_max_stride(intel_plane* plane, u32, u64, u32)
{
    // The widest cursor at 4 bytes per pixel: a limit of 256 pixels gives 1024 bytes.
    return plane->base.dev->mode_config.cursor_width * 4;
}

// ---------------------------------------------------------------------------
// The legacy fast path.

// Whether the update can skip the full commit: the pipe runs unchanged, no
// commit of the plane is still under way, and only the framebuffer and the
// position change.
bool cursor_fast_path_ok(const intel_plane* plane, const intel_crtc* crtc, const crtc_state* cstate,
                         const drm_kms_framebuffer* fb, u32 crtc_w, u32 crtc_h, u32 src_w, u32 src_h)
{
    // Cases in which the CRTC state changes with the update or the cursor concerns more than this
    // one pipe's registers; they need the full commit.
    if (!cstate->hw.active || intel_crtc_needs_modeset(cstate) || cstate->fastset_update || cstate->bigjoiner ||
        cstate->enable_psr2_sel_fetch)
        return false;
    const drm_kms_plane_state* cur = plane->base.state;
    // Polls without sleeping. If the last commit has not finished its hardware writes, the fast
    // path would race with them.
    if (cur->commit && !completion_try_take(&cur->commit->hw_done))
        return false;
    // Sizes must match exactly, and the two negations compare presence alone: swapping one
    // framebuffer for another passes, while showing or hiding the cursor takes the full commit.
    return cur->crtc == &crtc->base && cur->src_w == src_w && cur->src_h == src_h && cur->crtc_w == crtc_w &&
           cur->crtc_h == crtc_h && !cur->fb == !fb;
}

// Plays a small commit by hand: duplicate both states, fill in the request, check, pin, swap the
// plane state, program, then drop what is no longer used. Up to the swap nothing visible has
// changed, so an error just discards the copies.
int intel_cursor_fast_update(drm_kms_plane* base, drm_kms_crtc* base_crtc, drm_kms_framebuffer* fb, int crtc_x,
                             int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                             drm_kms_acquire_ctx* ctx)
{
    intel_plane* plane = to_intel_plane(base);
    intel_crtc* crtc = to_intel_crtc(base_crtc);
    crtc_state* cstate = to_crtc_state(crtc->base.state);
    plane_state* old_state = to_plane_state(plane->base.state);

    if (!cursor_fast_path_ok(plane, crtc, cstate, fb, crtc_w, crtc_h, src_w, src_h))
        return drm_atomic_helper_legacy_update_plane(base, base_crtc, fb, crtc_x, crtc_y, crtc_w, crtc_h, src_x,
                                                     src_y, src_w, src_h, ctx);

    drm_kms_plane_state* new_uapi = intel_plane_state_dup(base);
    if (!new_uapi)
        return -ENOMEM;
    // A scratch copy for the check to write into. It is destroyed at the end on success and
    // failure alike and does not become the CRTC's current state.
    drm_kms_crtc_state* new_cuapi = intel_crtc_state_dup(base_crtc);
    if (!new_cuapi) {
        intel_plane_state_release(base, new_uapi);
        return -ENOMEM;
    }
    plane_state* new_state = to_plane_state(new_uapi);
    crtc_state* new_cstate = to_crtc_state(new_cuapi);

    drm_atomic_plane_state_set_fb(new_uapi, fb);
    new_uapi->src_x = src_x;
    new_uapi->src_y = src_y;
    new_uapi->src_w = src_w;
    new_uapi->src_h = src_h;
    new_uapi->crtc_x = crtc_x;
    new_uapi->crtc_y = crtc_y;
    new_uapi->crtc_w = crtc_w;
    new_uapi->crtc_h = crtc_h;
    // The checks and the programming work on the hw copy, so the request written above has to be
    // carried over first. The same state serves as source and target.
    plane_state_hw_from_uapi(new_state, new_state, crtc);

    int err = intel_plane_check_with_states(cstate, new_cstate, old_state, new_state);
    // Pinning is the last step that can fail and comes before programming, which needs the
    // surface's address.
    if (!err && new_state->hw.fb)
        err = intel_plane_pin_framebuffer(new_state);
    if (!err) {
        const drm_kms_framebuffer* old_fb = old_state->hw.fb;
        // Either tracker may be null, standing for no framebuffer on that side.
        frontbuffer_tracker* new_front = fb ? to_intel_display_fb(fb)->frontbuffer_ref : nullptr;
        frontbuffer_tracker* old_front = old_fb ? to_intel_display_fb(old_fb)->frontbuffer_ref : nullptr;
        if (new_front)
            intel_frontbuffer_flush_bits(new_front, FB_ORIGIN_FLIP, plane->frontbuffer_mask);
        // Hands this plane's frontbuffer bit from the old buffer to the new one, so later drawing
        // is tracked against the buffer now shown.
        intel_frontbuffer_move_bits(old_front, new_front, plane->frontbuffer_mask);

        plane->base.state = new_uapi;
        // The current CRTC state may be in use by a commit running now: only
        // its visible planes follow.
        cstate->active_planes = new_cstate->active_planes;

        // Programs from the current CRTC state, not the scratch copy. The new position may have
        // moved the cursor off the screen, in which case it is switched off although it has a
        // framebuffer.
        if (new_state->uapi.visible)
            intel_plane_program(plane, cstate, new_state);
        else
            intel_plane_switch_off(plane, cstate);
        // Kept until after the register writes, since up to then the hardware is still pointed at
        // the old surface.
        intel_plane_unpin_framebuffer(old_state);
    }

    intel_crtc_state_destroy(base_crtc, new_cuapi);
    // On success the replaced state goes; on failure the new one does, and the plane keeps its old
    // state.
    intel_plane_state_release(base, err ? new_uapi : &old_state->uapi);
    return err;
}

// Filled at compile time; hooks not named stay null. Moves and new images go through the fast
// path, while disabling takes the atomic helper.
constexpr drm_kms_plane_funcs cursor_plane_funcs = [] {
    drm_kms_plane_funcs f{};
    f.update_plane = intel_cursor_fast_update;
    f.disable_plane = drm_atomic_helper_legacy_disable_plane;
    f.destroy = intel_plane_destroy_common;
    f.atomic_duplicate_state = intel_plane_state_dup;
    f.atomic_destroy_state = intel_plane_state_release;
    f.format_mod_supported = cursor_format_mod_supported;
    return f;
}();

int cursor_add_properties(vyra_device* dev, intel_plane* plane)
{
    // Earlier versions get no rotation property; from 4 on the choice is upright or 180 degrees,
    // the two cases the checks handle.
    if (DISPLAY_VER(dev) >= 4) {
        int err = drm_plane_add_rotation_prop(&plane->base, DRM_MODE_ROTATE_0,
                                              DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180);
        if (err)
            return err;
    }
    // Fixed at one above the pipe's sprite count: with 2 sprites the cursor gets 3.
    int err = drm_plane_add_fixed_zpos_prop(&plane->base, RUNTIME_INFO(dev)->num_sprites[plane->pipe] + 1u);
    if (err)
        return err;
    if (DISPLAY_VER(dev) >= 12)
        drm_plane_enable_fb_damage_clips(&plane->base);
    return 0;
}

}  // namespace

// Fills in identity, hooks and cache before registering the plane with DRM, so the plane is usable
// by the time its properties are attached. Failure comes back as an error pointer, not null.
intel_plane* intel_cursor_plane_new(vyra_device* dev, pipe pipe)
{
    intel_plane* plane = intel_plane_new();
    if (IS_ERR(plane))
        return plane;
    plane->pipe = pipe;
    plane->legacy_plane = static_cast<legacy_plane_id>(pipe);
    plane->id = PLANE_CURSOR;
    // Each pipe owns 8 bits of the mask, so the cursor of pipe B takes bit 8 + PLANE_CURSOR.
    plane->frontbuffer_mask = 1u << (pipe * 8 + PLANE_CURSOR);

    if (is_i845_cursor(dev)) {
        plane->hook_max_stride = i845_cursor_max_stride;
        plane->hook_update = i845_cursor_program;
        plane->hook_disable = i845_cursor_switch_off;
        plane->hook_read_hw_state = i845_cursor_read_hw_state;
        plane->hook_check = i845_cursor_check_hook;
    } else {
        plane->hook_max_stride = i9xx_cursor_max_stride;
        plane->hook_update = i9xx_cursor_program;
        plane->hook_disable = i9xx_cursor_switch_off;
        plane->hook_read_hw_state = i9xx_cursor_read_hw_state;
        plane->hook_check = i9xx_cursor_check_hook;
    }
    // Nothing is known to be programmed yet.
    plane->cursor_cache.base = ~0u;
    // No control word built here has all bits set, so the first programming misses the cache and
    // writes every register.
    plane->cursor_cache.control = ~0u;
    // Where there is no size or height register the compared value is 0 on every update, so the
    // cache starts at 0 and this part of the test always matches.
    plane->cursor_cache.size = is_i845_cursor(dev) || cursor_has_fbc_ctl(dev) ? ~0u : 0;

    // The mask 1 << pipe binds the plane to its own CRTC.
    int err = drm_plane_setup_universal(&dev->drm, &plane->base, 1u << pipe, &cursor_plane_funcs, cursor_formats,
                                       sizeof(cursor_formats) / sizeof(u32), cursor_modifiers,
                                       DRM_PLANE_TYPE_CURSOR, "cursor %c", pipe_name(pipe));
    if (err) {
        intel_plane_release(plane);
        return ERR_PTR<intel_plane>(err);
    }
    err = cursor_add_properties(dev, plane);
    if (err)
        return ERR_PTR<intel_plane>(err);
    intel_plane_attach_helper_ops(plane);
    return plane;
}

}  // namespace vmod
