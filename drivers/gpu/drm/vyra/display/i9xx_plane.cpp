// Primary planes of display versions 2 to 8: formats and limits, the plane
// check with its surface offsets, register programming, asynchronous flips,
// read-back, the firmware's initial framebuffer, and creation.
#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_plane_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_sprite.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_blend.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Where the warnings of the primary-plane code point.
constexpr int i9xx_format_warn_line = 211;
constexpr int hsw_src_warn_line = 309;
constexpr int xtiled_src_warn_line = 312;
constexpr int readout_pipe_warn_line = 976;

// The pipe-status bit of a VALLEYVIEW/CHERRYVIEW plane's flip done.
constexpr u32 vlv_flip_done_status = 0x400;
// The pipe interrupt mask bit of a BROADWELL primary flip done.
constexpr u32 bdw_primary_flip_done = 1u << 4;

constexpr int i9xx_unscaled = 1 << 16;  // 16.16 scale factor 1:1

// The array reference takes exactly four characters and the terminator, so a short code has to be
// padded: "C8  " compiles, "C8" does not.
constexpr u32 fcc(const char (&s)[5]) { return drm_fourcc_code(s[0], s[1], s[2], s[3]); }

// One pixel format and its bits in the control word. The pairs are searched both ways: by fourcc
// when a plane is checked, by field when the firmware's setup is read back.
struct i9xx_format_field {
    u32 fourcc;
    u32 field;
};
// The searches rely on field values that are nonzero and distinct. i9xx_format_field_of returns 0
// for an unknown format, and i9xx_read_initial_plane_config keeps the last match, so a shared
// value would read back as the later entry.
constexpr i9xx_format_field i9xx_format_fields[] = {
    {fcc("C8  "), DISP_FORMAT_8BPP},       {fcc("AR15"), DISP_FORMAT_BGRA555},
    {fcc("XR15"), DISP_FORMAT_BGRX555},    {fcc("RG16"), DISP_FORMAT_BGRX565},
    {fcc("XR24"), DISP_FORMAT_BGRX888},    {fcc("AR24"), DISP_FORMAT_BGRA888},
    {fcc("XB30"), DISP_FORMAT_RGBX101010}, {fcc("AB30"), DISP_FORMAT_RGBA101010},
    {fcc("XR30"), DISP_FORMAT_BGRX101010}, {fcc("AR30"), DISP_FORMAT_BGRA101010},
    {fcc("XB4H"), DISP_FORMAT_RGBX161616}, {fcc("XB24"), DISP_FORMAT_RGBX888},
    {fcc("AB24"), DISP_FORMAT_RGBA888},
};

// Compared with the list for the other version 4 and later parts, this one adds the four formats
// with alpha: AR24, AB24, AR30 and AB30.
constexpr u32 vlv_primary_formats[] = {fcc("C8  "), fcc("RG16"), fcc("XR24"), fcc("XB24"), fcc("AR24"), fcc("AB24"),
                                       fcc("XR30"), fcc("XB30"), fcc("AR30"), fcc("AB30"), fcc("XB4H")};
// IVYBRIDGE takes all but the last.
constexpr u32 i965_primary_formats[] = {fcc("C8  "), fcc("RG16"), fcc("XR24"), fcc("XB24"),
                                        fcc("XR30"), fcc("XB30"), fcc("XB4H")};
constexpr u32 i8xx_primary_formats[] = {fcc("C8  "), fcc("XR15"), fcc("RG16"), fcc("XR24")};
// DRM_FORMAT_MOD_INVALID ends the list, as the plane setup gets no count for it.
constexpr u64 i9xx_primary_modifiers[] = {MOD_X_TILED, MOD_LINEAR, DRM_FORMAT_MOD_INVALID};

template <usize N>
bool fourcc_listed(u32 fourcc, const u32 (&list)[N])
{
    for (u32 f : list)
        if (f == fourcc)
            return true;
    return false;
}

// Has to accept each format in i8xx_primary_formats; one that is listed there but refused here
// would be left without a usable layout.
bool i8xx_format_mod_supported(drm_kms_plane*, u32 format, u64 modifier)
{
    static constexpr u32 ok[] = {fcc("C8  "), fcc("XR24"), fcc("XR15"), fcc("RG16")};
    return (modifier == MOD_LINEAR || modifier == MOD_X_TILED) && fourcc_listed(format, ok);
}

// Serves all the version 4 and later planes created here, so it accepts the union of their
// formats. The list passed at creation makes the narrower choice: IVYBRIDGE is not given XB4H,
// although this test would accept it.
bool i965_format_mod_supported(drm_kms_plane*, u32 format, u64 modifier)
{
    static constexpr u32 ok[] = {fcc("C8  "), fcc("RG16"), fcc("XR24"), fcc("XB24"), fcc("AR24"), fcc("AB24"),
                                 fcc("XR30"), fcc("XB30"), fcc("AR30"), fcc("AB30"), fcc("XB4H")};
    return (modifier == MOD_LINEAR || modifier == MOD_X_TILED) && fourcc_listed(format, ok);
}

vyra_device* i9xx_plane_device(const intel_plane* plane) { return to_vyra_device(plane->base.dev); }

bool is_hsw_or_bdw(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL);
}

bool is_chv_plane_b(const vyra_device* dev, const intel_plane* plane)
{
    return IS_PLATFORM(dev, INTEL_CHERRYVIEW) && plane->legacy_plane == LEGACY_PLANE_B;
}

// The plane has its own window: it may sit anywhere on the pipe.
bool i9xx_plane_has_windowgen(const vyra_device* dev, const intel_plane* plane)
{
    // CHERRYVIEW has to come first: it also meets the version 5 test below, which would deny plane
    // B its window.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return plane->legacy_plane == LEGACY_PLANE_B;
    if (DISPLAY_VER(dev) >= 5 || IS_G4X(dev))
        return false;
    if (DISPLAY_VER(dev) == 4)
        return plane->legacy_plane == LEGACY_PLANE_C;
    return plane->legacy_plane == LEGACY_PLANE_B || plane->legacy_plane == LEGACY_PLANE_C;
}

// Limit in bytes for display versions 2 and 3, since i9xx_primary_set_hooks gives later parts
// other hooks. Version 3 halves it for X-tiling; version 2 ignores the tiling and halves it for
// plane C.
u32 i9xx_plane_stride_limit(intel_plane* plane, u32, u64 modifier, u32)
{
    vyra_device* dev = i9xx_plane_device(plane);
    if (DISPLAY_VER(dev) >= 3)
        return modifier == MOD_X_TILED ? 8192 : 16384;
    return plane->legacy_plane == LEGACY_PLANE_C ? 4096 : 8192;
}

u32 fourcc_cpp(u32 fourcc)
{
    // A format missing from the table counts as 4 bytes a pixel, so the stride limits built on
    // this stay nonzero.
    const drm_kms_format_info* info = drm_fourcc_lookup(fourcc);
    return info ? info->block_bytes[0] : 4;
}

u32 ilk_primary_stride_limit(intel_plane*, u32 fourcc, u64 modifier, u32)
{
    if (modifier == MOD_X_TILED) {
        // A tiled row is also held to 4096 pixels: 2 bytes a pixel give 8192 bytes, 4 give 16384,
        // and 8 just reach the 32768 ceiling.
        u32 limit = 4096 * fourcc_cpp(fourcc);
        return limit < 32768 ? limit : 32768;
    }
    return 32768;
}

u32 hsw_primary_stride_limit(intel_plane*, u32 fourcc, u64, u32)
{
    // Linear and tiled rows alike stop at 8192 pixels or 32768 bytes, whichever is less: 2 bytes a
    // pixel give 16384, 4 meet the ceiling, and 8 are cut from 65536 to it.
    u32 limit = 8192 * fourcc_cpp(fourcc);
    return limit < 32768 ? limit : 32768;
}

// The clock needed is the pixel rate times num/den, rounded up. 8-byte formats cost 10/8, others
// and a plane without a framebuffer 1/1, and double-wide doubles the divisor. A rate of 148500 at
// 8 bytes needs 185625; double-wide divides by 16 instead, and 92812.5 becomes 92813. The product
// is formed in 64 bits because ten times the rate may not fit in 32.
int i9xx_plane_cdclk_need(const crtc_state* cstate, const plane_state* state)
{
    u32 num = state->hw.fb && state->hw.fb->format->block_bytes[0] == 8 ? 10 : 1;
    u32 den = num == 10 ? 8 : 1;
    if (cstate->double_wide)
        den *= 2;
    return static_cast<int>((static_cast<u64>(cstate->pixel_rate) * num + den - 1) / den);
}

u32 i9xx_format_field_of(u32 fourcc)
{
    for (const i9xx_format_field& f : i9xx_format_fields)
        if (f.fourcc == fourcc)
            return f.field;
    return 0;
}

// Builds the part of the control word that depends on the framebuffer and rotation. The check
// stores it in plane_ctl, and the pipe's bits from i9xx_plane_ctl_crtc are joined to it only when
// the registers are written.
u32 i9xx_plane_ctl(const vyra_device* dev, const plane_state* state)
{
    const drm_kms_framebuffer* fb = state->hw.fb;
    u32 format = i9xx_format_field_of(fb->format->fourcc);
    if (!format) {
        zuv_warn(VMOD_FILE_LABEL, i9xx_format_warn_line, taint_warn, "Missing case (%s == %ld)\n",
                 "fb->format->format", static_cast<long>(fb->format->fourcc));
        // Zero also leaves DISP_ENABLE clear, so a format without a field does not switch the
        // plane on.
        return 0;
    }
    u32 ctl = DISP_ENABLE | format;
    if (IS_G4X(dev) || IS_PLATFORM(dev, INTEL_IRONLAKE) || IS_PLATFORM(dev, INTEL_SANDYBRIDGE) ||
        IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        ctl |= DISP_TRICKLE_FEED_DISABLE;
    // Below version 4 the tiled bit stays clear even for an X-tiled framebuffer.
    if (DISPLAY_VER(dev) >= 4 && fb->modifier == MOD_X_TILED)
        ctl |= DISP_TILED;
    if (state->hw.rotation & DRM_MODE_ROTATE_180)
        ctl |= DISP_ROTATE_180;
    if (state->hw.rotation & DRM_MODE_REFLECT_X)
        ctl |= DISP_MIRROR;
    return ctl;
}

// The order matters: clipping settles whether the plane is visible, which the later steps read,
// and the surface check rewrites the source rectangle that the alignment check then judges. An
// invisible plane succeeds with plane_ctl left as it was, so that field is only meaningful for a
// visible plane.
int i9xx_plane_check_hook(crtc_state* cstate, plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = i9xx_plane_device(plane);
    int err = chv_rotation_check(plane, state->hw.rotation);
    if (err)
        return err;
    // The same 1:1 factor as minimum and maximum rules out scaling; the last argument tells
    // whether the plane may cover just part of the pipe.
    err = intel_plane_clip_and_scale_check(state, cstate, i9xx_unscaled, i9xx_unscaled,
                                           i9xx_plane_has_windowgen(dev, plane));
    if (err)
        return err;
    err = i9xx_plane_surface_check(cstate, state);
    if (err)
        return err;
    if (!state->uapi.visible)
        return 0;
    err = intel_plane_src_align_check(state);
    if (err)
        return err;
    state->plane_ctl = i9xx_plane_ctl(dev, state);
    return 0;
}

// The pipe's bits of the control word: they also act on the pipe's bottom
// colour, so they stay when the plane is off.
u32 i9xx_plane_ctl_crtc(const vyra_device* dev, const intel_plane* plane, const crtc_state* cstate)
{
    u32 ctl = 0;
    if (cstate->gamma_enable)
        ctl |= DISP_PIPE_GAMMA_ENABLE;
    if (DISPLAY_VER(dev) >= 5) {
        if (cstate->csc_enable)
            ctl |= DISP_PIPE_CSC_ENABLE;
    } else {
        // Before version 5 a plane is not tied to one pipe, so the control word names it.
        // i9xx_plane_read_hw_state reads the pipe back from the same field.
        ctl |= field_prep(DISP_PIPE_SEL, static_cast<u32>(plane->pipe));
    }
    return ctl;
}

u32 i9xx_xy(int x, int y) { return field_prep(DISP_POS_Y, static_cast<u32>(y)) | field_prep(DISP_POS_X, static_cast<u32>(x)); }

// Needs a visible state that has passed i9xx_plane_check_hook: offset, x and y come from the
// surface check and plane_ctl from the control word step. The uncore lock is held over the whole
// sequence, so no other holder's writes can fall between the geometry and the write that arms it.
void i9xx_plane_program(intel_plane* plane, const crtc_state* cstate, const plane_state* state)
{
    vyra_device* dev = i9xx_plane_device(plane);
    const device_info_record& info = *INTEL_INFO(dev);
    u32 lp = plane->legacy_plane;
    const intel_fb_view_plane* view = &state->view.color_plane[0];
    int x = view->x, y = view->y;
    u32 linear_offset = intel_fb_xy_byte_offset(x, y, state, 0);
    u32 ctl = state->plane_ctl | i9xx_plane_ctl_crtc(dev, plane, cstate);
    u32 ggtt = intel_plane_ggtt_offset(state);
    int w = drm_rect_width(&state->uapi.dst);
    int h = drm_rect_height(&state->uapi.dst);

    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, DSPSTRIDE(info, lp), view->stride);
    if (DISPLAY_VER(dev) < 4) {
        intel_uncore_write_fw(u, DSPPOS(info, lp), i9xx_xy(state->uapi.dst.x1, state->uapi.dst.y1));
        // Sizes are written as the last index: a 1920x1080 plane gives 1919 and 1079. An empty
        // rectangle would wrap, which is why only visible planes may come here.
        intel_uncore_write_fw(u, DSPSIZE(info, lp), i9xx_xy(w - 1, h - 1));
    } else if (is_chv_plane_b(dev, plane)) {
        intel_uncore_write_fw(u, CHV_PRIMPOS(info), i9xx_xy(state->uapi.dst.x1, state->uapi.dst.y1));
        intel_uncore_write_fw(u, CHV_PRIMSIZE(info), i9xx_xy(w - 1, h - 1));
        intel_uncore_write_fw(u, CHV_PRIMCNSTALPHA(info), 0);
    }
    if (is_hsw_or_bdw(dev)) {
        intel_uncore_write_fw(u, DSPTILEOFF(info, lp), i9xx_xy(x, y));
    } else if (DISPLAY_VER(dev) >= 4) {
        // Both forms of the offset are written, the linear byte offset and the x/y pair, so the
        // code need not choose by tiling.
        intel_uncore_write_fw(u, DSPLINOFF(info, lp), linear_offset);
        intel_uncore_write_fw(u, DSPTILEOFF(info, lp), i9xx_xy(x, y));
    }
    // The control word, then the surface that arms the update.
    intel_uncore_write_fw(u, DSPCNTR(info, lp), ctl);
    // From version 4 the surface register takes only the aligned base, as the rest of the panning
    // is already in the offset registers. Older parts have no such registers here, so the panning
    // is added to the address itself.
    if (DISPLAY_VER(dev) >= 4)
        intel_uncore_write_fw(u, DSPSURF(info, lp), ggtt + view->offset);
    else
        intel_uncore_write_fw(u, DSPADDR(info, lp), ggtt + linear_offset);
}

// Keeps the pipe's bits but drops DISP_ENABLE along with all that plane_ctl holds. The zero
// written to the surface or address register comes last because that write arms the change, as it
// does in i9xx_plane_program.
void i9xx_plane_switch_off(intel_plane* plane, const crtc_state* cstate)
{
    vyra_device* dev = i9xx_plane_device(plane);
    const device_info_record& info = *INTEL_INFO(dev);
    u32 lp = plane->legacy_plane;
    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, DSPCNTR(info, lp), i9xx_plane_ctl_crtc(dev, plane, cstate));
    if (DISPLAY_VER(dev) >= 4)
        intel_uncore_write_fw(u, DSPSURF(info, lp), 0);
    else
        intel_uncore_write_fw(u, DSPADDR(info, lp), 0);
}

// Rewrites only the control word and the surface. Stride, size and x/y offsets stay as the last
// full update left them, so the new framebuffer has to agree with them. With async false the same
// path writes the control word without DISP_ASYNC_FLIP.
void i9xx_primary_program_async(intel_plane* plane, const crtc_state* cstate, const plane_state* state, bool async)
{
    vyra_device* dev = i9xx_plane_device(plane);
    const device_info_record& info = *INTEL_INFO(dev);
    u32 lp = plane->legacy_plane;
    u32 ctl = state->plane_ctl | i9xx_plane_ctl_crtc(dev, plane, cstate);
    if (async)
        ctl |= DISP_ASYNC_FLIP;
    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, DSPCNTR(info, lp), ctl);
    intel_uncore_write_fw(u, DSPSURF(info, lp), intel_plane_ggtt_offset(state) + state->view.color_plane[0].offset);
}

// A single write to a separate address register performs the flip. The control word is not
// touched, so neither the CRTC state nor the async flag plays a part.
void vlv_primary_program_async(intel_plane* plane, const crtc_state*, const plane_state* state, bool)
{
    vyra_device* dev = i9xx_plane_device(plane);
    intel_uncore_unit* u = &dev->uncore;
    irq_lock_guard guard(&u->lock);
    intel_uncore_write_fw(u, DSPADDR_VLV(*INTEL_INFO(dev), plane->legacy_plane),
                          intel_plane_ggtt_offset(state) + state->view.color_plane[0].offset);
}

// Flip done is reported here through the pipe's status bits, so the pipe selects the register; the
// ilk variant below goes by the legacy plane instead.
void vlv_primary_flip_done_on(intel_plane* plane)
{
    irq_lock_guard section;
    vyra_pipestat_set_bits(i9xx_plane_device(plane), plane->pipe, vlv_flip_done_status);
}

void vlv_primary_flip_done_off(intel_plane* plane)
{
    irq_lock_guard section;
    vyra_pipestat_clear_bits(i9xx_plane_device(plane), plane->pipe, vlv_flip_done_status);
}

// The first value picks the bits to change and the second gives their enabled state: the same bit
// twice turns the interrupt on, and the zero in bdw_primary_flip_done_off turns it off.
void bdw_primary_flip_done_on(intel_plane* plane)
{
    irq_lock_guard section;
    bdw_pipe_irq_mask_update(i9xx_plane_device(plane), plane->pipe, bdw_primary_flip_done, bdw_primary_flip_done);
}

void bdw_primary_flip_done_off(intel_plane* plane)
{
    irq_lock_guard section;
    bdw_pipe_irq_mask_update(i9xx_plane_device(plane), plane->pipe, bdw_primary_flip_done, 0);
}

// The bit follows the legacy plane, not the pipe. Version 7 starts at bit 3 and steps by five,
// giving 3, 8 and 13 for planes A, B and C. Versions 5 and 6 use neighbouring bits, 26 for A and
// 27 for B.
u32 ilk_primary_flip_done_bit(const intel_plane* plane)
{
    u32 lp = plane->legacy_plane;
    return DISPLAY_VER(i9xx_plane_device(plane)) == 7 ? 1u << (5 * lp + 3) : 1u << (lp + 26);
}

void ilk_primary_flip_done_on(intel_plane* plane)
{
    irq_lock_guard section;
    u32 bit = ilk_primary_flip_done_bit(plane);
    ilk_display_irq_mask_update(i9xx_plane_device(plane), bit, bit);
}

void ilk_primary_flip_done_off(intel_plane* plane)
{
    irq_lock_guard section;
    ilk_display_irq_mask_update(i9xx_plane_device(plane), ilk_primary_flip_done_bit(plane), 0);
}

bool i9xx_plane_read_hw_state(intel_plane* plane, pipe* out_pipe)
{
    vyra_device* dev = i9xx_plane_device(plane);
    power_domain domain = power_domain_after(power_domain::PIPE_A, plane->pipe);
    // The power domain is taken only if it is already on, so a readout does not wake the hardware.
    // If it is off, the plane counts as disabled and *out_pipe keeps the caller's value.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
    if (!wakeref)
        return false;
    u32 ctl = intel_de_read(dev, DSPCNTR(*INTEL_INFO(dev), plane->legacy_plane));
    bool on = ctl & DISP_ENABLE;
    // From version 5 the plane belongs to its own pipe. Earlier the register decides, and its
    // answer may differ from plane->pipe. The pipe is filled in even when the plane turns out to
    // be off.
    if (DISPLAY_VER(dev) >= 5)
        *out_pipe = plane->pipe;
    else
        *out_pipe = static_cast<pipe>(field_get(DISP_PIPE_SEL, ctl));
    intel_display_power_release(dev, domain, wakeref);
    return on;
}

constexpr drm_kms_plane_funcs i965_primary_funcs = intel_plane_funcs_with(i965_format_mod_supported);
constexpr drm_kms_plane_funcs i8xx_primary_funcs = intel_plane_funcs_with(i8xx_format_mod_supported);

void i9xx_primary_set_hooks(vyra_device* dev, intel_plane* plane)
{
    // VALLEYVIEW and CHERRYVIEW count as GMCH parts and pass the version 4 test, so they take the
    // i965 limit.
    if (INTEL_INFO(dev)->display.has_gmch)
        plane->hook_max_stride = DISPLAY_VER(dev) >= 4 ? i965_plane_stride_limit : i9xx_plane_stride_limit;
    else
        plane->hook_max_stride = is_hsw_or_bdw(dev) ? hsw_primary_stride_limit : ilk_primary_stride_limit;

    if (IS_VLV_OR_CHV(dev))
        plane->hook_min_cdclk = vlv_plane_min_cdclk;
    else if (is_hsw_or_bdw(dev))
        plane->hook_min_cdclk = hsw_plane_min_cdclk;
    else if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        plane->hook_min_cdclk = ivb_plane_min_cdclk;
    else
        plane->hook_min_cdclk = i9xx_plane_cdclk_need;

    plane->hook_update = i9xx_plane_program;
    plane->hook_disable = i9xx_plane_switch_off;
    plane->hook_read_hw_state = i9xx_plane_read_hw_state;
    plane->hook_check = i9xx_plane_check_hook;

    // The tests run from the particular to the general: VALLEYVIEW, CHERRYVIEW and BROADWELL also
    // meet the version 5 test, and would get the wrong flip hooks if it came first. Parts below
    // version 5 are given no flip hooks here.
    if (IS_VLV_OR_CHV(dev)) {
        plane->hook_async_flip = vlv_primary_program_async;
        plane->hook_flip_done_on = vlv_primary_flip_done_on;
        plane->hook_flip_done_off = vlv_primary_flip_done_off;
    } else if (IS_PLATFORM(dev, INTEL_BROADWELL)) {
        plane->hook_async_flip = i9xx_primary_program_async;
        plane->hook_flip_done_on = bdw_primary_flip_done_on;
        plane->hook_flip_done_off = bdw_primary_flip_done_off;
        plane->async_flip_disable_wa = true;
    } else if (DISPLAY_VER(dev) >= 5) {
        plane->hook_async_flip = i9xx_primary_program_async;
        plane->hook_flip_done_on = ilk_primary_flip_done_on;
        plane->hook_flip_done_off = ilk_primary_flip_done_off;
    }
}

// Goes by the legacy plane rather than the pipe, so it must be called after i9xx_primary_plane_new
// has settled any swap. HASWELL, BROADWELL and IVYBRIDGE are tested before the version 4 rule
// because they would meet it too: the first two allow plane A alone, IVYBRIDGE any plane.
bool i9xx_plane_fbc_capable(const vyra_device* dev, legacy_plane_id lp)
{
    if (!INTEL_INFO(dev)->display.has_fbc)
        return false;
    if (is_hsw_or_bdw(dev))
        return lp == LEGACY_PLANE_A;
    if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
        return true;
    if (DISPLAY_VER(dev) >= 4)
        return lp == LEGACY_PLANE_A || lp == LEGACY_PLANE_B;
    return lp == LEGACY_PLANE_A;
}

int i9xx_primary_add_properties(vyra_device* dev, intel_plane* plane)
{
    if (DISPLAY_VER(dev) >= 4) {
        u32 supported = DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180;
        // Offering both flags lets userspace ask for them together; chv_rotation_check turns that
        // combination down when the state is checked.
        if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && plane->pipe == PIPE_B)
            supported |= DRM_MODE_REFLECT_X;
        int err = drm_plane_add_rotation_prop(&plane->base, DRM_MODE_ROTATE_0, supported);
        if (err)
            return err;
    }
    // A fixed position of 0 puts the primary plane at the bottom of the stack.
    return drm_plane_add_fixed_zpos_prop(&plane->base, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the sprites.

u32 i965_plane_stride_limit(intel_plane*, u32 fourcc, u64 modifier, u32)
{
    // A tiled row is held to 4096 pixels, which also bounds the x remainder checked in
    // i9xx_plane_surface_check: 2 bytes a pixel give 8192 bytes and 4 give 16384. At 8 bytes the
    // ceiling cuts 32768 to 16384, or 2048 pixels.
    if (modifier == MOD_X_TILED) {
        u32 limit = 4096 * fourcc_cpp(fourcc);
        return limit < 16384 ? limit : 16384;
    }
    return 32768;
}

// Splits the position of the clipped source into a base offset and an x/y remainder, and stores
// them in color_plane[0] for the program functions. From version 4 the aligned part goes into the
// offset; before that the offset stays 0 and x and y carry everything. An invisible plane leaves
// before this split.
int i9xx_plane_surface_check(crtc_state*, plane_state* state)
{
    intel_plane* plane = to_intel_plane(state->uapi.plane);
    vyra_device* dev = i9xx_plane_device(plane);
    int err = intel_plane_view_compute(state);
    if (err)
        return err;
    if (!state->uapi.visible)
        return 0;
    const drm_kms_framebuffer* fb = state->hw.fb;
    u32 cpp = fb->format->block_bytes[0];
    // Source coordinates are 16.16 fixed point, so the shift drops any fraction: 125829120 becomes
    // 1920.
    int src_w = drm_rect_width(&state->uapi.src) >> 16;
    int src_h = drm_rect_height(&state->uapi.src) >> 16;
    // GMCH parts take 8-byte formats up to 2048 pixels wide: 2048 passes, 2049 is refused.
    if (INTEL_INFO(dev)->display.has_gmch && cpp == 8 && src_w > 2048)
        return -EINVAL;

    int x = state->uapi.src.x1 >> 16;
    int y = state->uapi.src.y1 >> 16;
    intel_fb_add_view_offsets(&x, &y, state, 0);
    u32 offset = DISPLAY_VER(dev) >= 4 ? intel_plane_aligned_offset(&x, &y, state, 0) : 0;
    if (DISPLAY_VER(dev) >= 4 && fb->modifier == MOD_X_TILED) {
        u32 alignment = intel_fb_surface_alignment(fb, 0);
        u32 stride = state->view.color_plane[0].stride;
        // The hardware cannot scan a tiled row past the stride: move the
        // surface down until the row fits.
        while (static_cast<u32>(x + src_w) * cpp > stride) {
            // Each round hands one alignment step of the offset back to x and y. With 4 bytes a
            // pixel and a stride of 8192, a 1920-wide source fits up to x = 128, as (128 + 1920) *
            // 4 = 8192; at x = 129 it needs 8196 and a step is taken. At offset 0 nothing is left
            // to hand back, and a zero alignment would never make progress, so both end the
            // search.
            if (!offset || !alignment) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                                 "Unable to find suitable display surface offset due to X-tiling\n");
                return -EINVAL;
            }
            offset = intel_plane_offset_rebase(&x, &y, state, 0, offset, offset - alignment);
        }
    }
    // The source becomes relative to the new base, in whole pixels and with its size unchanged.
    // This has to precede the rotation step, because later checks expect the top left corner and
    // not the one where the scan starts.
    state->uapi.src = {x << 16, y << 16, (x << 16) + (src_w << 16), (y << 16) + (src_h << 16)};

    // HASWELL and BROADWELL find the last pixel themselves.
    if (!is_hsw_or_bdw(dev)) {
        // These parts are given the corner where the scan begins: a 1920x1080 source at 0,0
        // rotated by 180 degrees yields x 1919 and y 1079, while reflection alone moves only x.
        if (state->hw.rotation & DRM_MODE_ROTATE_180) {
            x += src_w - 1;
            y += src_h - 1;
        } else if (state->hw.rotation & DRM_MODE_REFLECT_X) {
            x += src_w - 1;
        }
    }
    if (is_hsw_or_bdw(dev)) {
        // The x bound matches hsw_primary_stride_limit, which allows no more than 8192 pixels a
        // row. Exceeding a bound warns without failing the check.
        if (x > 8191 || y > 4095)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, hsw_src_warn_line, "%s\n", "drm_WARN_ON(src_x > 8191 || src_y > 4095)");
    } else if (DISPLAY_VER(dev) >= 4 && fb->modifier == MOD_X_TILED) {
        if (x > 4095 || y > 4095)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, xtiled_src_warn_line, "%s\n",
                          "drm_WARN_ON(src_x > 4095 || src_y > 4095)");
    }
    state->view.color_plane[0].offset = offset;
    state->view.color_plane[0].x = x;
    state->view.color_plane[0].y = y;
    return 0;
}

// Either flag alone passes, and platforms other than CHERRYVIEW pass with both.
int chv_rotation_check(const intel_plane* plane, u32 rotation)
{
    vyra_device* dev = i9xx_plane_device(plane);
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && (rotation & DRM_MODE_ROTATE_180) && (rotation & DRM_MODE_REFLECT_X)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Cannot rotate and reflect at the same time\n");
        return -EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Creation and the firmware's framebuffer.

intel_plane* i9xx_primary_plane_new(vyra_device* dev, pipe pipe)
{
    // Failures come back as an ERR_PTR from either path, so a caller tests the result with IS_ERR
    // and not against null.
    if (DISPLAY_VER(dev) >= 9)
        return skl_universal_plane_new(dev, pipe, PLANE_PRIMARY);
    intel_plane* plane = intel_plane_new();
    if (IS_ERR(plane))
        return plane;
    plane->pipe = pipe;
    // With FBC on a two-pipe version 2/3 part, plane A (the one FBC serves)
    // is given to pipe B.
    plane->legacy_plane = static_cast<legacy_plane_id>(pipe);
    // The swap has to be done before fbc_capable is worked out: below version 4 only plane A
    // qualifies, so it is pipe B's primary that ends up capable.
    if (DISPLAY_VER(dev) < 4 && INTEL_INFO(dev)->display.has_fbc && __builtin_popcount(INTEL_INFO(dev)->pipe_mask) == 2)
        plane->legacy_plane = pipe == PIPE_A ? LEGACY_PLANE_B : LEGACY_PLANE_A;
    plane->id = PLANE_PRIMARY;
    // Pipes are eight bits apart, so the primaries of A, B and C get 0x1, 0x100 and 0x10000.
    plane->frontbuffer_mask = 1u << (pipe * 8);
    plane->fbc_capable = i9xx_plane_fbc_capable(dev, plane->legacy_plane);
    if (plane->fbc_capable)
        dev->fbc.possible_frontbuffer_bits |= plane->frontbuffer_mask;
    i9xx_primary_set_hooks(dev, plane);

    const u32* formats;
    u32 count;
    const drm_kms_plane_funcs* funcs = &i965_primary_funcs;
    if (IS_VLV_OR_CHV(dev)) {
        formats = vlv_primary_formats;
        count = sizeof(vlv_primary_formats) / sizeof(u32);
    } else if (DISPLAY_VER(dev) >= 4) {
        formats = i965_primary_formats;
        count = sizeof(i965_primary_formats) / sizeof(u32);
        // Shortening the count drops XB4H, which therefore has to stay last in the array.
        if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
            count--;
    } else {
        formats = i8xx_primary_formats;
        count = sizeof(i8xx_primary_formats) / sizeof(u32);
        funcs = &i8xx_primary_funcs;
    }

    int err;
    // The name follows the pipe on G4X and from version 5, but the legacy plane on older parts, so
    // after the swap pipe A's primary is called "plane B".
    if (DISPLAY_VER(dev) >= 5 || IS_G4X(dev))
        err = drm_plane_setup_universal(&dev->drm, &plane->base, 1u << pipe, funcs, formats, count,
                                        i9xx_primary_modifiers, DRM_PLANE_TYPE_PRIMARY, "primary %c", pipe_name(pipe));
    else
        err = drm_plane_setup_universal(&dev->drm, &plane->base, 1u << pipe, funcs, formats, count,
                                        i9xx_primary_modifiers, DRM_PLANE_TYPE_PRIMARY, "plane %c",
                                        static_cast<char>('A' + plane->legacy_plane));
    if (err) {
        intel_plane_release(plane);
        return ERR_PTR<intel_plane>(err);
    }
    err = i9xx_primary_add_properties(dev, plane);
    if (err)
        return ERR_PTR<intel_plane>(err);
    intel_plane_attach_helper_ops(plane);
    return plane;
}

// Rebuilds a description of the framebuffer the firmware is showing from register reads alone.
// config->fb is set as the last step, so a plane that is off or a failed allocation leaves it
// untouched; once set, it refers to the record allocated here.
void i9xx_read_initial_plane_config(intel_crtc* crtc, initial_plane_config* config)
{
    vyra_device* dev = crtc_device(crtc);
    const device_info_record& info = *INTEL_INFO(dev);
    intel_plane* plane = to_intel_plane(crtc->base.primary);
    pipe p = INVALID_PIPE;
    if (!plane->hook_read_hw_state(plane, &p))
        return;
    // A plane found on another pipe only warns, and the readout goes on with the size of
    // crtc->pipe.
    if (p != crtc->pipe)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, readout_pipe_warn_line, "%s\n", "drm_WARN_ON(pipe != crtc->pipe)");
    // The driver framebuffer record: the takeover builds on it in place.
    auto* fb = static_cast<drm_kms_framebuffer*>(kzalloc(sizeof(intel_display_fb), ALLOC_KERNEL));
    if (!fb) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "failed to alloc fb\n");
        return;
    }
    fb->dev = &dev->drm;
    u32 lp = plane->legacy_plane;
    u32 ctl = intel_de_read(dev, DSPCNTR(info, lp));
    fb->modifier = MOD_LINEAR;
    // Always one angle: the plane's rotation property takes nothing less.
    config->rotation = DRM_MODE_ROTATE_0;
    if (DISPLAY_VER(dev) >= 4) {
        if (ctl & DISP_TILED) {
            config->tiling = 1;
            fb->modifier = MOD_X_TILED;
        }
        if (ctl & DISP_ROTATE_180)
            config->rotation = DRM_MODE_ROTATE_180;
    }
    // Reflection is added to the angle already chosen and does not replace it.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW) && p == PIPE_B && (ctl & DISP_MIRROR))
        config->rotation |= DRM_MODE_REFLECT_X;

    u32 fourcc = fcc("XR24");
    // A field that matches no entry keeps the XR24 chosen above.
    for (const i9xx_format_field& f : i9xx_format_fields)
        if (f.field == (ctl & DISP_FORMAT.mask))
            fourcc = f.fourcc;
    fb->format = drm_fourcc_lookup(fourcc);

    // The low 12 bits of the surface register are masked off, leaving a base on a 4096-byte
    // boundary. The older address register is taken whole and may include panning, as
    // i9xx_plane_program folds it in there.
    config->base = DISPLAY_VER(dev) >= 4 ? intel_de_read(dev, DSPSURF(info, lp)) & ~0xfffu
                                         : intel_de_read(dev, DSPADDR(info, lp));
    u32 src = intel_de_read(dev, PIPESRC(info, crtc->pipe));
    // The register holds each size less one, so 1919 reads back as a width of 1920.
    fb->width = field_get(PIPESRC_WIDTH, src) + 1;
    fb->height = field_get(PIPESRC_HEIGHT, src) + 1;
    fb->pitches[0] = intel_de_read(dev, DSPSTRIDE(info, lp)) & ~0x3fu;
    u32 tile_h = fb->modifier == MOD_LINEAR ? 1 : intel_tile_rows(fb, 0);
    // The height is rounded up to whole tile rows, since a partly used row still takes up memory:
    // with 8 lines a tile, 1050 lines count as 1056, and a pitch of 8192 gives 8650752 bytes.
    // Linear uses 1 and keeps the height.
    config->size = fb->pitches[0] * ((fb->height + tile_h - 1) / tile_h * tile_h);

    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s/%s with fb: size=%dx%d@%d, offset=%x, pitch %d, size 0x%x\n",
                     crtc->base.name, plane->base.name, fb->width, fb->height,
                     fb->format ? fb->format->block_bytes[0] * 8 : 0, config->base, fb->pitches[0], config->size);
    config->fb = fb;
}

}  // namespace vmod
