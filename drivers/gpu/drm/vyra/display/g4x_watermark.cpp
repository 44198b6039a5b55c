// Watermarks of VALLEYVIEW/CHERRYVIEW and G4X: raw watermarks per level
// and plane in the atomic check, the pipe's state from them, and in the
// commit the merge of all pipes into the DSPFW register image.
#include "drivers/gpu/drm/vyra/display/g4x_watermark.h"

#include "drivers/gpu/drm/vyra/display/ilk_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_shared.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Marks a level a plane cannot use. It is stored in the same fields as real watermarks and
// compared as a plain number, so it has to stay above every FIFO size here for the fit checks to
// reject it.
constexpr u16 gw_none = G4X_WM_IMPOSSIBLE;
// The order matters: vlv_fifo_compute hands out leftover entries in this sequence. The cursor is
// in the list, so loops that concern only the shared FIFO skip it themselves.
constexpr plane_id gw_plane_ids[] = {PLANE_PRIMARY, PLANE_SPRITE0, PLANE_SPRITE1, PLANE_CURSOR};
// The planes a G4X pipe has.
constexpr plane_id g4x_plane_ids[] = {PLANE_PRIMARY, PLANE_SPRITE0, PLANE_CURSOR};
// Entries the primary and the two sprites of one pipe share. The split must add up to exactly this
// number, which vlv_fifo_split_program checks before it writes the start offsets.
constexpr u32 vlv_fifo_size = 511;
// The cursor has its own FIFO outside the shared 511 entries, so its size never takes part in the
// split.
constexpr u16 vlv_cursor_fifo = 63;

// The result is a u8, so a plane id has to be below 8; a larger one would lose its bit in the cast
// and drop out of the dirty and active masks.
u8 gw_bit(plane_id id) { return static_cast<u8>(1u << id); }
// The comparison runs in 32 bits and the smaller operand is then narrowed, so that operand must
// fit in 16 bits. The callers pass u16 fields.
u16 gw_min16(u32 a, u32 b) { return static_cast<u16>(a < b ? a : b); }
u16 gw_max16(u32 a, u32 b) { return static_cast<u16>(a > b ? a : b); }

bool gw_pipe_wm_equal(const g4x_pipe_wm& a, const g4x_pipe_wm& b)
{
    for (int i = 0; i < 8; i++)
        if (a.plane[i] != b.plane[i])
            return false;
    return a.fbc == b.fbc;
}

// Compares fbc as well, although the VALLEYVIEW/CHERRYVIEW register writes take just the plane and
// cursor parts of this struct.
bool gw_sr_equal(const g4x_sr_wm& a, const g4x_sr_wm& b)
{
    return a.plane == b.plane && a.cursor == b.cursor && a.fbc == b.fbc;
}

// Compares the levels past num_levels too. That is why unused levels are filled with a fixed
// marker by vlv_levels_invalidate: leftovers there would make two equal states look different and
// cause a second programming after vblank.
bool vlv_state_equal(const vlv_wm_state* a, const vlv_wm_state* b)
{
    for (int level = 0; level < G4X_WM_LEVELS; level++)
        if (!gw_pipe_wm_equal(a->wm[level], b->wm[level]) || !gw_sr_equal(a->sr[level], b->sr[level]))
            return false;
    return a->num_levels == b->num_levels && a->cxsr == b->cxsr;
}

// Decides whether the intermediate state already equals the optimal one; the enable flags count as
// much as the numbers, since a modeset clears cxsr and hpll_en in the intermediate copy alone.
bool g4x_state_equal(const g4x_wm_state* a, const g4x_wm_state* b)
{
    return gw_pipe_wm_equal(a->wm, b->wm) && gw_sr_equal(a->sr, b->sr) && gw_sr_equal(a->hpll, b->hpll) &&
           a->cxsr == b->cxsr && a->hpll_en == b->hpll_en && a->fbc_en == b->fbc_en;
}

// Tells whether a plane needs FIFO space in this state. An inactive CRTC or a missing plane state
// means no, which makes the raw watermarks zero and not impossible.
bool gw_plane_visible(const crtc_state* cs, const plane_state* ps)
{
    if (!cs->hw.active || !ps)
        return false;
    // A cursor counts as soon as it has a framebuffer, whatever uapi.visible says, so moving it
    // off the screen and back does not by itself turn its watermark on and off.
    if (to_intel_plane(ps->uapi.plane)->id == PLANE_CURSOR)
        return ps->hw.fb != nullptr;
    return ps->uapi.visible;
}

// The planes of the update on the CRTC: a bit per plane id whose raw
// watermarks changed.
template <typename F>
u8 gw_raw_compute(display_atomic_state* state, intel_crtc* crtc, F&& plane_raw)
{
    // The callback runs for each matching plane even after a change was found, because it also
    // stores the new raw values. Planes that are not part of the update keep the raw values
    // already in the CRTC state.
    u8 dirty = 0;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(&state->base)) {
        intel_plane* plane = to_intel_plane(e->ptr);
        // Planes of other pipes can be in the same atomic update; their raw values belong to
        // another CRTC state and must not be written through this one.
        if (plane->pipe != crtc->pipe || !e->new_state)
            continue;
        if (plane_raw(plane, to_plane_state(e->new_state)))
            dirty |= gw_bit(plane->id);
    }
    return dirty;
}

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW.

u16 vlv_invert(u32 wm, u32 fifo_size) { return wm > fifo_size ? gw_none : static_cast<u16>(fifo_size - wm); }

// Recomputes one plane's column of the raw table and returns whether any level changed. The old
// column is saved first, since the new one is written in place. One level counter runs through the
// steps: it stops at the first level that cannot be met, and the last loop marks that level and
// the deeper ones impossible.
bool vlv_raw_plane(vyra_device* dev, crtc_state* cs, intel_plane* plane, const plane_state* ps)
{
    g4x_pipe_wm* raw = cs->wm.vlv.raw;
    plane_id id = plane->id;
    u16 before[G4X_WM_LEVELS];
    for (int level = 0; level < G4X_WM_LEVELS; level++)
        before[level] = raw[level].plane[id];

    int num_levels = dev->vlv_g4x_max_level + 1;
    int level = 0;
    // A hidden plane asks for zero entries at the levels the platform has, so it never keeps the
    // pipe out of one of them. Levels beyond vlv_g4x_max_level still become gw_none below.
    if (!gw_plane_visible(cs, ps)) {
        for (level = 0; level < num_levels; level++)
            raw[level].plane[id] = 0;
    } else {
        for (; level < num_levels; level++) {
            u32 latency = dev->primary_latency[level];
            // A zero latency means the level has no usable figure, so the walk ends here and the
            // deeper levels are given up with it.
            if (!latency)
                break;
            // The cursor always asks for its whole private FIFO; no latency calculation is made
            // for it.
            u32 wm = vlv_cursor_fifo;
            // The byte demand from method 2 is rounded up to 64-byte FIFO entries, for example
            // 2970 bytes to 47 entries. Clamping to gw_none keeps an enormous result comparable
            // with the limit below.
            if (id != PLANE_CURSOR)
                wm = wm_min(wm_div_round_up(intel_wm_method2(static_cast<u32>(cs->pixel_rate),
                                                             cs->hw.pipe_mode.crtc_htotal,
                                                             static_cast<u32>(cs->pipe_src_w), wm_plane_cpp(ps),
                                                             latency * 10),
                                            64),
                            gw_none);
            // Tested before the store, so the narrowing cast below sees at most 511. The limit is
            // the full shared FIFO; whether the planes fit together is settled later by
            // vlv_fifo_compute and vlv_raw_level_fits.
            if (wm > (id == PLANE_CURSOR ? vlv_cursor_fifo : vlv_fifo_size))
                break;
            raw[level].plane[id] = static_cast<u16>(wm);
        }
    }
    for (; level < G4X_WM_LEVELS; level++)
        raw[level].plane[id] = gw_none;

    // Comparing with the saved column, not just noting a recomputation, lets an update that leaves
    // the demand unchanged skip the FIFO split and the level calculation.
    bool dirty = false;
    for (int l = 0; l < G4X_WM_LEVELS; l++)
        dirty |= before[l] != raw[l].plane[id];
    if (dirty)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s watermarks: PM2=%d, PM5=%d, DDR DVFS=%d\n",
                         plane->base.name, raw[VLV_WM_LEVEL_PM2].plane[id], raw[VLV_WM_LEVEL_PM5].plane[id],
                         raw[VLV_WM_LEVEL_DDR_DVFS].plane[id]);
    return dirty;
}

// Checks a level against the split in fifo_state, so the split has to be computed first. The
// marker gw_none is larger than any share and therefore fails here without a test of its own.
bool vlv_raw_level_fits(const crtc_state* cs, int level)
{
    const g4x_pipe_wm* raw = &cs->wm.vlv.raw[level];
    for (plane_id id : gw_plane_ids)
        if (raw->plane[id] > cs->wm.vlv.fifo_state[id])
            return false;
    return true;
}

// Fills the levels from the given index to the end of the arrays. With from equal to G4X_WM_LEVELS
// it does nothing.
void vlv_levels_invalidate(vlv_wm_state* wm_state, int from)
{
    for (int level = from; level < G4X_WM_LEVELS; level++) {
        for (plane_id id : gw_plane_ids)
            wm_state->wm[level].plane[id] = gw_none;
        wm_state->sr[level] = {gw_none, gw_none, gw_none};
    }
}

// The cursor is masked out because it does not use the shared FIFO; primary plus cursor still
// counts as one plane, while primary plus a sprite does not.
bool vlv_single_plane(u8 active_planes) { return popcount16(active_planes & ~gw_bit(PLANE_CURSOR)) == 1; }

// Builds the device-wide values from each CRTC's active_wm, not from an atomic state. The first
// pass over the CRTCs settles level and cxsr, the second copies the watermarks of that level, so
// the passes cannot be joined.
void vlv_wm_merge(vyra_device* dev, vlv_wm_values* wm)
{
    int level = dev->vlv_g4x_max_level;
    int num_active = 0;
    *wm = {};
    // Starts true and is cleared by the first active pipe that forbids self-refresh, or below when
    // the number of active pipes is not one.
    wm->cxsr = true;
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        const vlv_wm_state* active = &crtc->active_wm.vlv;
        if (!crtc->active)
            continue;
        if (!active->cxsr)
            wm->cxsr = false;
        num_active++;
        // Takes the deepest level that each active pipe supports. With a platform maximum of 2 and
        // a pipe that has num_levels 2, the result is level 1.
        level = level < active->num_levels - 1 ? level : active->num_levels - 1;
    }
    // Self-refresh depends on exactly one active pipe. With none active the flag is cleared as
    // well, while level stays at the platform maximum.
    if (num_active != 1)
        wm->cxsr = false;
    // Several active pipes are held to the first level. The test for a negative level covers an
    // active pipe with num_levels 0, which would otherwise index the arrays below with -1.
    if (num_active > 1 || level < 0)
        level = VLV_WM_LEVEL_PM2;
    wm->level = static_cast<u8>(level);
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        // The value arrays have three pipe slots, so a higher pipe number must not reach the
        // assignments below.
        if (crtc->pipe >= 3)
            continue;
        const vlv_wm_state* active = &crtc->active_wm.vlv;
        wm->pipe[crtc->pipe] = active->wm[level];
        // cxsr implies a single active pipe, so at most one CRTC supplies the self-refresh values.
        // Without cxsr they stay zero from the reset above.
        if (crtc->active && wm->cxsr)
            wm->sr = active->sr[level];
        for (u8& ddl : wm->ddl[crtc->pipe])
            ddl = DDL_PRECISION_HIGH_2;
    }
}

// Includes level although it is not a DSPFW field: a change of level alone must still get
// vlv_wm_program past its early return, so that CHERRYVIEW's memory states are switched.
bool vlv_values_equal(const vlv_wm_values* a, const vlv_wm_values* b)
{
    for (int p = 0; p < 3; p++) {
        if (!gw_pipe_wm_equal(a->pipe[p], b->pipe[p]))
            return false;
        for (int i = 0; i < 8; i++)
            if (a->ddl[p][i] != b->ddl[p][i])
                return false;
    }
    return gw_sr_equal(a->sr, b->sr) && a->level == b->level && a->cxsr == b->cxsr;
}

// Plane watermarks have nine bits, split over two registers: eight low bits in a DSPFW register
// and the ninth in DSPFW_HI. 300 is 0x12c, so vlv_lo gives 0x2c and vlv_hi gives 1.
// vlv_plane_value puts them together again.
u32 vlv_lo(u32 v) { return v & 0xff; }
u32 vlv_hi(u32 v) { return (v >> 8) & 1; }

// Writes the merged values in a fixed order: high bits to zero, then the low parts, then the real
// high bits. In between, the hardware may see a value without its ninth bit, which is smaller than
// the final one, but never an old high bit joined to a new low part.
void vlv_wm_values_write(vyra_device* dev, const vlv_wm_values* wm)
{
    const device_info_record& info = *INTEL_INFO(dev);
    bool chv = IS_PLATFORM(dev, INTEL_CHERRYVIEW);
    for (u32 p = 0; p < 3; p++) {
        // DDL registers exist per pipe, so absent pipes are skipped here. The DSPFW registers
        // below are shared by the pipes and are written whole, with zeros for a pipe that
        // contributed nothing.
        if (!(info.pipe_mask & (1u << p)))
            continue;
        const u8* d = wm->ddl[p];
        intel_de_write(dev, DDL_PIPE(p),
                       u32{d[PLANE_CURSOR]} << 24 | u32{d[PLANE_SPRITE1]} << 16 | u32{d[PLANE_SPRITE0]} << 8 |
                           d[PLANE_PRIMARY]);
    }
    // Zero the high bits and the unused watermark registers first, so
    // that no stale value combines with the new low bits.
    intel_de_write(dev, DSPFW_HI, 0);
    for (dspfw_reg r : VLV_DSPFW_ZERO)
        intel_de_write(dev, r, 0);

    const g4x_pipe_wm& a = wm->pipe[0];
    const g4x_pipe_wm& b = wm->pipe[1];
    const g4x_pipe_wm& c = wm->pipe[2];
    intel_de_write(dev, DSPFW1(info),
                   field_prep(DSPFW_SR, wm->sr.plane) | field_prep(DSPFW_CURSORB, b.plane[PLANE_CURSOR]) |
                       field_prep(DSPFW_PLANEB, vlv_lo(b.plane[PLANE_PRIMARY])) |
                       field_prep(DSPFW_PLANEA, vlv_lo(a.plane[PLANE_PRIMARY])));
    // On this platform SPRITEA and SPRITEB are the two sprites of the first pipe. The G4X layout
    // uses the same letters for one sprite on each of two pipes, so the two writers cannot share
    // this code.
    intel_de_write(dev, DSPFW2(info),
                   field_prep(DSPFW_SPRITEB_VLV, vlv_lo(a.plane[PLANE_SPRITE1])) |
                       field_prep(DSPFW_CURSORA, a.plane[PLANE_CURSOR]) |
                       field_prep(DSPFW_SPRITEA_VLV, vlv_lo(a.plane[PLANE_SPRITE0])));
    intel_de_write(dev, DSPFW3(info), field_prep(DSPFW_CURSOR_SR, wm->sr.cursor));
    // The self-refresh value needs more than nine bits: 1535 is stored as 511 in DSPFW_SR and 2 in
    // DSPFW_HI_SR. The shifts for the single plane bits must stay in step with those in
    // vlv_wm_values_read.
    u32 hi = field_prep(DSPFW_HI_SR, wm->sr.plane >> 9) | vlv_hi(b.plane[PLANE_SPRITE1]) << 20 |
             vlv_hi(b.plane[PLANE_SPRITE0]) << 16 | vlv_hi(b.plane[PLANE_PRIMARY]) << 12 |
             vlv_hi(a.plane[PLANE_SPRITE1]) << 8 | vlv_hi(a.plane[PLANE_SPRITE0]) << 4 |
             vlv_hi(a.plane[PLANE_PRIMARY]);
    u32 pipe_b_sprites =
        field_prep(DSPFW_SPRITE1_HI, vlv_lo(b.plane[PLANE_SPRITE1])) | field_prep(DSPFW_SPRITE0_LO, vlv_lo(b.plane[PLANE_SPRITE0]));
    // The second pipe's sprites have the same field layout on both platforms but sit in a
    // different register; the registers for the third pipe are written on CHERRYVIEW alone.
    if (chv) {
        intel_de_write(dev, CHV_DSPFW7, pipe_b_sprites);
        intel_de_write(dev, CHV_DSPFW8,
                       field_prep(DSPFW_SPRITE1_HI, vlv_lo(c.plane[PLANE_SPRITE1])) |
                           field_prep(DSPFW_SPRITE0_LO, vlv_lo(c.plane[PLANE_SPRITE0])));
        intel_de_write(dev, CHV_DSPFW9,
                       field_prep(DSPFW9_PLANEC, vlv_lo(c.plane[PLANE_PRIMARY])) |
                           field_prep(DSPFW9_CURSORC, c.plane[PLANE_CURSOR]));
        hi |= vlv_hi(c.plane[PLANE_SPRITE1]) << 23 | vlv_hi(c.plane[PLANE_SPRITE0]) << 22 |
              vlv_hi(c.plane[PLANE_PRIMARY]) << 21;
    } else {
        intel_de_write(dev, VLV_DSPFW7, pipe_b_sprites);
    }
    // Has to come after the low parts, because it is this write that completes the nine-bit
    // values.
    intel_de_write(dev, DSPFW_HI, hi);
    // Reading a register back pushes the posted writes out to the device before the caller goes
    // on, for instance to turn self-refresh on.
    intel_de_posting_read(dev, DSPFW1(info));
}

// CHERRYVIEW: the Punit acknowledges a DDR DVFS request by clearing bit 8.
bool chv_dvfs_ack_wait(vyra_device* dev)
{
    ktime_t end = ktime_now() + 3 * 1000 * 1000;
    u32 wait_us = 10;
    for (;;) {
        // The time is sampled before the register is read. If the task was scheduled out past the
        // deadline, the register is still read once more, so an acknowledge that came in the
        // meantime is not reported as a timeout.
        bool expired = ktime_now() > end;
        if (!(vlv_punit_reg_read(dev, PUNIT_REG_DDR_SETUP2) & FORCE_DDR_FREQ_REQ_ACK))
            return true;
        if (expired)
            return false;
        zuv_delay_us(wait_us, 2 * wait_us);
        if (wait_us < 1000)
            wait_us *= 2;
    }
}

// ---------------------------------------------------------------------------
// G4X.

u32 g4x_tlb_miss_allowance(u32 fifo_size, u32 width, u32 cpp)
{
    u64 fifo_bytes = static_cast<u64>(fifo_size) * 64;
    u64 line_bytes = static_cast<u64>(width) * cpp * 8;
    return fifo_bytes > line_bytes ? static_cast<u32>(fifo_bytes - line_bytes) : 0;
}

// G4X counterpart of vlv_raw_plane, with a separate FIFO limit per plane and level and with FBC
// watermarks kept alongside the primary. It returns whether anything in the table changed, so a
// new FBC value alone also marks the plane dirty.
bool g4x_raw_plane(vyra_device* dev, crtc_state* cs, intel_plane* plane, const plane_state* ps)
{
    g4x_pipe_wm* raw = cs->wm.g4x.raw;
    plane_id id = plane->id;
    g4x_pipe_wm before[G4X_WM_LEVELS];
    for (int level = 0; level < G4X_WM_LEVELS; level++)
        before[level] = raw[level];

    int num_levels = dev->vlv_g4x_max_level + 1;
    int level = 0;
    if (!gw_plane_visible(cs, ps)) {
        for (level = 0; level < num_levels; level++)
            raw[level].plane[id] = 0;
        // FBC values belong to the primary plane. They are cleared with it and are not touched
        // when a sprite or the cursor is computed.
        if (id == PLANE_PRIMARY)
            raw[G4X_WM_LEVEL_SR].fbc = raw[G4X_WM_LEVEL_HPLL].fbc = 0;
    } else {
        u32 cpp = wm_plane_cpp(ps);
        u32 width = wm_plane_dst_width(ps);
        for (; level < num_levels; level++) {
            u16 wm = g4x_plane_wm_compute(dev, id, level, static_cast<u32>(cs->pixel_rate),
                                          cs->hw.pipe_mode.crtc_htotal, width, cpp);
            // Stops at the first level whose demand exceeds this plane's own FIFO. A visible
            // sprite always stops at the self-refresh level, since its FIFO size there is 0 and a
            // computed watermark is at least 2.
            if (wm > g4x_plane_fifo_size(dev, id, level))
                break;
            raw[level].plane[id] = wm;
            // The normal level has no FBC watermark, and g4x_fbc_fifo_size would report a missing
            // case for it.
            if (id != PLANE_PRIMARY || level == G4X_WM_LEVEL_NORMAL)
                continue;
            u32 fbc = ilk_fbc_wm_compute(dev, wm, width, cpp);
            // Unlike the plane check above, an FBC value that is too large does not end the loop:
            // the level stays usable and g4x_wm_state_compute later switches off just the FBC
            // watermarks.
            raw[level].fbc = fbc > g4x_fbc_fifo_size(dev, level) ? gw_none : static_cast<u16>(fbc);
        }
    }
    for (int l = level; l < G4X_WM_LEVELS; l++)
        raw[l].plane[id] = gw_none;
    // Starts at level 1 at the earliest, even when the normal level itself failed, because the fbc
    // field of level 0 is not used.
    if (id == PLANE_PRIMARY)
        for (int l = level > 1 ? level : 1; l < G4X_WM_LEVELS; l++)
            raw[l].fbc = gw_none;

    bool dirty = false;
    for (int l = 0; l < G4X_WM_LEVELS; l++)
        dirty |= !gw_pipe_wm_equal(before[l], raw[l]);
    if (dirty) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s watermarks: normal=%d, SR=%d, HPLL=%d\n",
                         plane->base.name, raw[G4X_WM_LEVEL_NORMAL].plane[id], raw[G4X_WM_LEVEL_SR].plane[id],
                         raw[G4X_WM_LEVEL_HPLL].plane[id]);
        if (id == PLANE_PRIMARY)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "FBC watermarks: SR=%d, HPLL=%d\n",
                             raw[G4X_WM_LEVEL_SR].fbc, raw[G4X_WM_LEVEL_HPLL].fbc);
    }
    return dirty;
}

// Tests the planes only. The FBC value is left out on purpose, as it limits the FBC watermarks and
// not the level.
bool g4x_raw_level_fits(vyra_device* dev, const g4x_pipe_wm* raw, int level)
{
    if (level > dev->vlv_g4x_max_level)
        return false;
    for (plane_id id : g4x_plane_ids)
        if (raw[level].plane[id] > g4x_plane_fifo_size(dev, id, level))
            return false;
    return true;
}

// Merges as on VALLEYVIEW in two passes, the flags first and the values after them, but there is
// no common level: self-refresh, HPLL and FBC each have their own flag, and an active pipe without
// one clears it for the device.
void g4x_wm_merge(vyra_device* dev, g4x_wm_values* wm)
{
    int num_active = 0;
    *wm = {};
    wm->cxsr = wm->hpll_en = wm->fbc_en = true;
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        const g4x_wm_state* active = &crtc->active_wm.g4x;
        if (!crtc->active)
            continue;
        wm->cxsr &= active->cxsr;
        wm->hpll_en &= active->hpll_en;
        wm->fbc_en &= active->fbc_en;
        num_active++;
    }
    // The low-power watermark fields exist once for the device, so they can describe one pipe
    // only. With two active pipes, or none, the three flags go off and sr and hpll stay zero.
    if (num_active != 1)
        wm->cxsr = wm->hpll_en = wm->fbc_en = false;
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        if (crtc->pipe >= 2)
            continue;
        const g4x_wm_state* active = &crtc->active_wm.g4x;
        wm->pipe[crtc->pipe] = active->wm;
        if (crtc->active && wm->cxsr)
            wm->sr = active->sr;
        if (crtc->active && wm->hpll_en)
            wm->hpll = active->hpll;
    }
}

bool g4x_values_equal(const g4x_wm_values* a, const g4x_wm_values* b)
{
    return gw_pipe_wm_equal(a->pipe[0], b->pipe[0]) && gw_pipe_wm_equal(a->pipe[1], b->pipe[1]) &&
           gw_sr_equal(a->sr, b->sr) && gw_sr_equal(a->hpll, b->hpll) && a->cxsr == b->cxsr &&
           a->hpll_en == b->hpll_en && a->fbc_en == b->fbc_en;
}

// These plane watermarks fit in a single field each, so no high bits have to be cleared and
// rewritten as in vlv_wm_values_write. The FBC and HPLL enable bits share registers with the
// watermarks and change in the same write.
void g4x_wm_values_write(vyra_device* dev, const g4x_wm_values* wm)
{
    const device_info_record& info = *INTEL_INFO(dev);
    const g4x_pipe_wm& a = wm->pipe[0];
    const g4x_pipe_wm& b = wm->pipe[1];
    intel_de_write(dev, DSPFW1(info),
                   field_prep(DSPFW_SR, wm->sr.plane) | field_prep(DSPFW_CURSORB, b.plane[PLANE_CURSOR]) |
                       field_prep(DSPFW_PLANEB_G4X, b.plane[PLANE_PRIMARY]) |
                       field_prep(DSPFW_PLANEA_G4X, a.plane[PLANE_PRIMARY]));
    intel_de_write(dev, DSPFW2(info),
                   (wm->fbc_en ? DSPFW_FBC_SR_EN : 0) | field_prep(DSPFW_FBC_SR, wm->sr.fbc) |
                       field_prep(DSPFW_FBC_HPLL_SR, wm->hpll.fbc) |
                       field_prep(DSPFW_SPRITEB_G4X, b.plane[PLANE_SPRITE0]) |
                       field_prep(DSPFW_CURSORA, a.plane[PLANE_CURSOR]) |
                       field_prep(DSPFW_SPRITEA_G4X, a.plane[PLANE_SPRITE0]));
    intel_de_write(dev, DSPFW3(info),
                   (wm->hpll_en ? DSPFW_HPLL_SR_EN : 0) | field_prep(DSPFW_CURSOR_SR, wm->sr.cursor) |
                       field_prep(DSPFW_HPLL_CURSOR, wm->hpll.cursor) | field_prep(DSPFW_HPLL_SR, wm->hpll.plane));
    intel_de_posting_read(dev, DSPFW1(info));
}

// from is the first unusable level. Losing self-refresh also loses HPLL, because both conditions
// then hold; with from past HPLL nothing is touched. The normal level is not handled, since its
// failure already ends g4x_wm_state_compute with an error.
void g4x_levels_invalidate(g4x_wm_state* wm_state, int from)
{
    if (from <= G4X_WM_LEVEL_SR) {
        wm_state->cxsr = false;
        wm_state->sr = {gw_none, gw_none, gw_none};
    }
    if (from <= G4X_WM_LEVEL_HPLL) {
        wm_state->hpll_en = false;
        wm_state->hpll = {gw_none, gw_none, gw_none};
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW.

int vlv_fifo_compute(vyra_device* dev, u8 active_planes, const g4x_pipe_wm* raw, u16* fifo_state)
{
    // The cursor has its own FIFO, so it must not count in num_active, which divides the remaining
    // entries.
    active_planes &= static_cast<u8>(~gw_bit(PLANE_CURSOR));
    u32 num_active = popcount16(active_planes);
    // Sprite 1 without sprite 0: sprite 0 still needs one entry.
    u32 extra = (active_planes & (gw_bit(PLANE_SPRITE0) | gw_bit(PLANE_SPRITE1))) == gw_bit(PLANE_SPRITE1) ? 1 : 0;
    // Summed in 32 bits, because three raw values of gw_none would not fit in 16; an impossible
    // plane thus ends in the error below.
    u32 total = u32{raw->plane[PLANE_PRIMARY]} + raw->plane[PLANE_SPRITE0] + raw->plane[PLANE_SPRITE1] + extra;
    if (total > vlv_fifo_size)
        return -EINVAL;
    // Active planes may have no demand at all. The divisor of 1 then gives each a share of 0, and
    // the whole FIFO is spread by the second loop.
    if (total == 0)
        total = 1;

    u32 left = vlv_fifo_size;
    for (plane_id id : gw_plane_ids) {
        fifo_state[id] = 0;
        if (id == PLANE_CURSOR || !(active_planes & gw_bit(id)))
            continue;
        // The division rounds down and total includes extra, so the shares together with extra
        // cannot exceed 511 and left does not wrap below zero.
        fifo_state[id] = static_cast<u16>(vlv_fifo_size * raw->plane[id] / total);
        left -= fifo_state[id];
    }
    fifo_state[PLANE_SPRITE0] = static_cast<u16>(fifo_state[PLANE_SPRITE0] + extra);
    left -= extra;
    fifo_state[PLANE_CURSOR] = vlv_cursor_fifo;

    // The rest in equal parts, in plane order.
    u32 group = num_active ? wm_div_round_up(left, num_active) : 0;
    for (plane_id id : gw_plane_ids) {
        if (!left)
            break;
        if (id == PLANE_CURSOR || !(active_planes & gw_bit(id)))
            continue;
        u32 part = wm_min(group, left);
        fifo_state[id] = static_cast<u16>(fifo_state[id] + part);
        left -= part;
    }
    vyra_warn_on(dev, active_planes != 0 && left != 0, "drm_WARN_ON(active_planes != 0 && fifo_left != 0)");
    // Without an active plane the loops assigned nothing, so the primary takes all 511 entries and
    // the split still adds up to the FIFO size.
    if (!active_planes) {
        vyra_warn_on(dev, left != vlv_fifo_size, "drm_WARN_ON(fifo_left != fifo_size)");
        fifo_state[PLANE_PRIMARY] = static_cast<u16>(left);
    }
    return 0;
}

// Runs in the atomic check: raw values for the changed planes, then the FIFO split, then the
// inverted watermarks for each level that fits it. Each step reads what the one before stored in
// the new CRTC state. An error rejects the update.
int vlv_wm_pipe_compute(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    const crtc_state* old_cs = intel_atomic_old_crtc_state(state, crtc);
    u8 dirty = gw_raw_compute(state, crtc, [&](intel_plane* plane, const plane_state* ps) {
        return vlv_raw_plane(dev, cs, plane, ps);
    });
    bool modeset = intel_crtc_needs_modeset(cs);
    // Set before the early return, so a modeset has its split written in the commit even when no
    // raw watermark changed.
    if (modeset)
        cs->fifo_split_changed = true;
    if (!dirty)
        return 0;

    u16* fifo_state = cs->wm.vlv.fifo_state;
    // The cursor does not take part in the split, so a change of the cursor alone keeps the
    // fifo_state already in the CRTC state.
    if (dirty & ~gw_bit(PLANE_CURSOR)) {
        // The split is sized by the PM2 demands, the level that must work. Deeper levels do not
        // influence it; they have to fit the shares that result, or they are dropped below.
        int err = vlv_fifo_compute(dev, cs->active_planes, &cs->wm.vlv.raw[VLV_WM_LEVEL_PM2], fifo_state);
        if (err)
            return err;
        bool moved = false;
        for (plane_id id : gw_plane_ids)
            moved |= fifo_state[id] != old_cs->wm.vlv.fifo_state[id];
        // An unchanged split is not written again, unless a modeset requires it.
        if (modeset || moved)
            cs->fifo_split_changed = true;
    }

    vlv_wm_state* wm_state = &cs->wm.vlv.optimal;
    int num_levels = dev->vlv_g4x_max_level + 1;
    // No self-refresh with several planes, nor ever on pipe C.
    wm_state->cxsr = vlv_single_plane(cs->active_planes) && crtc->pipe != PIPE_C;
    // In self-refresh the single plane may use the FIFOs of the whole device: 1023 entries with
    // two pipes, 1535 with three.
    u32 sr_fifo_size = popcount16(INTEL_INFO(dev)->pipe_mask) * 512u - 1;
    int level = 0;
    for (; level < num_levels; level++) {
        const g4x_pipe_wm* raw = &cs->wm.vlv.raw[level];
        // Levels are used from the first one without gaps, so the walk ends at the first misfit,
        // and level then equals the number of usable levels.
        if (!vlv_raw_level_fits(cs, level))
            break;
        for (plane_id id : gw_plane_ids)
            wm_state->wm[level].plane[id] = vlv_invert(raw->plane[id], fifo_state[id]);
        // Self-refresh requires a single plane, so the largest of the three demands is that
        // plane's. A demand of 100 with two pipes is stored as 1023 - 100 = 923.
        u32 biggest = wm_max(wm_max(raw->plane[PLANE_PRIMARY], raw->plane[PLANE_SPRITE0]), raw->plane[PLANE_SPRITE1]);
        wm_state->sr[level].plane = vlv_invert(biggest, sr_fifo_size);
        wm_state->sr[level].cursor = vlv_invert(raw->plane[PLANE_CURSOR], vlv_cursor_fifo);
    }
    // If not even PM2 fits, there is no setting the pipe could run with, and the atomic check has
    // to fail.
    if (level == 0)
        return -EINVAL;
    wm_state->num_levels = static_cast<u8>(level);
    vlv_levels_invalidate(wm_state, level);
    return 0;
}

// Prepares the values used between the commit of the new planes and the next vblank, when old and
// new planes may both still be fetching. Needs the optimal state from vlv_wm_pipe_compute and
// never fails.
int vlv_wm_intermediate_compute(display_atomic_state* state, intel_crtc* crtc)
{
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    vlv_wm_state* inter = &cs->wm.vlv.intermediate;
    const vlv_wm_state* optimal = &cs->wm.vlv.optimal;
    // After a modeset or on an inactive pipe there is no old configuration to bridge, so the
    // optimal values go in at once, though with self-refresh held off until the later optimal
    // update.
    if (!cs->hw.active || intel_crtc_needs_modeset(cs)) {
        *inter = *optimal;
        inter->cxsr = false;
    } else {
        // Inverted values: the smaller of old and new is the safe one.
        const vlv_wm_state* old = &intel_atomic_old_crtc_state(state, crtc)->wm.vlv.optimal;
        // Only levels that both states support have values to combine; the others are invalidated
        // below.
        inter->num_levels = optimal->num_levels < old->num_levels ? optimal->num_levels : old->num_levels;
        // Self-refresh has to be allowed before and after the change, and cxsr_off in the new
        // state can also forbid it for the transition.
        inter->cxsr = optimal->cxsr && old->cxsr && !cs->cxsr_off;
        int level = 0;
        for (; level < inter->num_levels; level++) {
            for (plane_id id : gw_plane_ids)
                inter->wm[level].plane[id] = gw_min16(optimal->wm[level].plane[id], old->wm[level].plane[id]);
            inter->sr[level].plane = gw_min16(optimal->sr[level].plane, old->sr[level].plane);
            inter->sr[level].cursor = gw_min16(optimal->sr[level].cursor, old->sr[level].cursor);
        }
        vlv_levels_invalidate(inter, level);
    }
    // Asks for the second programming. Without this flag vlv_wm_optimize_program does nothing, and
    // the pipe would stay on the intermediate values.
    if (!vlv_state_equal(inter, optimal))
        cs->wm.post_vblank_update = true;
    return 0;
}

// Merges the pipes and compares the result with vlv_hw, the copy of what was last written. That
// copy is the sole basis for skipping writes and for choosing the transitions, so it must follow
// the hardware; vlv_wm_readout fills it at load.
void vlv_wm_program(vyra_device* dev)
{
    vlv_wm_values now;
    vlv_wm_merge(dev, &now);
    vlv_wm_values* old = &dev->wm.vlv_hw;
    if (vlv_values_equal(old, &now))
        return;
    bool chv = IS_PLATFORM(dev, INTEL_CHERRYVIEW);
    // The memory leaves the deeper states before the watermarks that
    // allowed them go, and enters them after the new ones are in.
    if (chv && old->level >= VLV_WM_LEVEL_DDR_DVFS && now.level < VLV_WM_LEVEL_DDR_DVFS)
        chv_memory_dvfs_set(dev, false);
    if (chv && old->level >= VLV_WM_LEVEL_PM5 && now.level < VLV_WM_LEVEL_PM5)
        chv_memory_pm5_set(dev, false);
    // Self-refresh follows the same rule as the memory states: off while the old watermarks are
    // still in place, on once the new ones have been written. The order of leaving is DVFS, PM5,
    // self-refresh, and entering runs the other way round.
    if (old->cxsr && !now.cxsr)
        (void)intel_self_refresh_write(dev, false);
    vlv_wm_values_write(dev, &now);
    if (!old->cxsr && now.cxsr)
        (void)intel_self_refresh_write(dev, true);
    if (chv && old->level < VLV_WM_LEVEL_PM5 && now.level >= VLV_WM_LEVEL_PM5)
        chv_memory_pm5_set(dev, true);
    if (chv && old->level < VLV_WM_LEVEL_DDR_DVFS && now.level >= VLV_WM_LEVEL_DDR_DVFS)
        chv_memory_dvfs_set(dev, true);
    *old = now;
}

// First of two programming steps: installs the intermediate values. wm_state_apply gets the pipe's
// active_wm, the state to put there and the function that programs the device from it.
void vlv_wm_initial_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    wm_state_apply(dev, &crtc->active_wm.vlv, cs->wm.vlv.intermediate, vlv_wm_program);
}

// Second step, replacing the intermediate values by the optimal ones. It has work only when the
// atomic check found the two to differ.
void vlv_wm_optimize_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    if (cs->wm.post_vblank_update)
        wm_state_apply(dev, &crtc->active_wm.vlv, cs->wm.vlv.optimal, vlv_wm_program);
}

// Turns the shares into start offsets: the primary begins at 0, sprite 0 where the primary ends,
// sprite 1 where sprite 0 ends. Shares of 340, 1 and 170 give the starts 340 and 341 and the end
// 511.
void vlv_fifo_split_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    if (!cs->fifo_split_changed)
        return;
    const u16* fifo = cs->wm.vlv.fifo_state;
    u32 sprite0_start = fifo[PLANE_PRIMARY];
    u32 sprite1_start = sprite0_start + fifo[PLANE_SPRITE0];
    u32 fifo_size = sprite1_start + fifo[PLANE_SPRITE1];
    vyra_warn_on(dev, fifo[PLANE_CURSOR] != 63, "drm_WARN_ON(fifo_state->plane[PLANE_CURSOR] != 63)");
    // The third share is not written anywhere, since the hardware is given only the two start
    // offsets; a wrong sum would therefore go unnoticed without this check.
    vyra_warn_on(dev, fifo_size != 511, "drm_WARN_ON(fifo_size != 511)");

    const device_info_record& info = *INTEL_INFO(dev);
    intel_uncore_unit* uncore = &dev->uncore;
    // Each pipe owns its start bytes and their two high bits.
    u32 lo_shift = 0, hi_shift = 0;
    dspfw_reg lo_reg = FIFO_SPLIT(info);
    switch (crtc->pipe) {
    case PIPE_A:
        break;
    case PIPE_B:
        lo_shift = 16;
        hi_shift = 8;
        break;
    case PIPE_C:
        lo_reg = FIFO_SPLIT_C;
        hi_shift = 16;
        break;
    default:
        return;
    }
    // The read, change and write of the registers, which also hold fields of other pipes, run with
    // interrupts off, so no local interrupt can come between them.
    irq_lock_guard irq_off;
    u32 lo = intel_uncore_read_fw(uncore, lo_reg);
    u32 hi = intel_uncore_read_fw(uncore, FIFO_SPLIT_HI);
    lo &= ~(0xffffu << lo_shift);
    // Each start has eight bits here and its ninth in FIFO_SPLIT_HI. For the second pipe, 340
    // (0x154) puts 0x54 at bit 16 and 341 puts 0x55 at bit 24, with their high bits at 8 and 12.
    lo |= (sprite0_start & 0xff) << lo_shift | (sprite1_start & 0xff) << (lo_shift + 8);
    // The mask 0x11 covers the two high bits of this pipe, four positions apart; the bits of the
    // other pipes are written back as read.
    hi &= ~(0x11u << hi_shift);
    hi |= ((sprite0_start >> 8) & 1) << hi_shift | ((sprite1_start >> 8) & 1) << (hi_shift + 4);
    intel_uncore_write_fw(uncore, lo_reg, lo);
    intel_uncore_write_fw(uncore, FIFO_SPLIT_HI, hi);
    (void)intel_uncore_read_fw(uncore, FIFO_SPLIT(info));
}

// Changes one bit of a Punit register by read and write back, with the sideband held across both
// accesses. No acknowledge is awaited, unlike for DDR DVFS.
void chv_memory_pm5_set(vyra_device* dev, bool enable)
{
    vlv_iosf_sb_acquire(dev, 1u << IOSF_PORT_PUNIT);
    u32 v = vlv_punit_reg_read(dev, PUNIT_REG_DSPSSPM);
    v = enable ? v | DSP_MAXFIFO_PM5_ENABLE : v & ~DSP_MAXFIFO_PM5_ENABLE;
    vlv_punit_reg_write(dev, PUNIT_REG_DSPSSPM, v);
    vlv_iosf_sb_release(dev, 1u << IOSF_PORT_PUNIT);
}

// Allows DVFS by dropping both forced frequencies, or forbids it by forcing the low one. The
// request bit is set in the same write and the Punit clears it when done. A timeout is logged but
// not returned, so vlv_wm_program carries on and records the new level.
void chv_memory_dvfs_set(vyra_device* dev, bool enable)
{
    vlv_iosf_sb_acquire(dev, 1u << IOSF_PORT_PUNIT);
    u32 v = vlv_punit_reg_read(dev, PUNIT_REG_DDR_SETUP2);
    v &= ~FORCE_DDR_HIGH_FREQ;
    v = enable ? v & ~FORCE_DDR_LOW_FREQ : v | FORCE_DDR_LOW_FREQ;
    vlv_punit_reg_write(dev, PUNIT_REG_DDR_SETUP2, v | FORCE_DDR_FREQ_REQ_ACK);
    if (!chv_dvfs_ack_wait(dev))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timed out waiting for Punit DDR DVFS request\n");
    vlv_iosf_sb_release(dev, 1u << IOSF_PORT_PUNIT);
}

// ---------------------------------------------------------------------------
// G4X.

u16 g4x_plane_fifo_size(vyra_device* dev, int id, int level)
{
    switch (id) {
    case PLANE_CURSOR:
        return 63;
    case PLANE_PRIMARY:
        return level == G4X_WM_LEVEL_NORMAL ? 127 : 511;
    case PLANE_SPRITE0:
        return level == G4X_WM_LEVEL_NORMAL ? 127 : 0;
    default:
        VYRA_MISSING_CASE("plane_id", id);
        (void)dev;
        return 0;
    }
}

// Valid for the self-refresh and HPLL levels alone; any other level is reported as a missing case
// and yields 0.
u16 g4x_fbc_fifo_size(vyra_device* dev, int level)
{
    switch (level) {
    case G4X_WM_LEVEL_SR:
        return 7;
    case G4X_WM_LEVEL_HPLL:
        return 15;
    default:
        VYRA_MISSING_CASE("level", level);
        (void)dev;
        return 0;
    }
}

// Computes a watermark in entries. For a 1920 wide primary at the normal level, pixel rate 148500,
// 4 bytes a pixel and a latency entry of 5, method 1 gives 148500 * 4 * 50 / 10000 = 2970 bytes;
// no TLB allowance is added, and rounding to 47 entries plus 2 gives 49.
u16 g4x_plane_wm_compute(vyra_device* dev, int id, int level, u32 pixel_rate, u32 htotal, u32 width, u32 cpp)
{
    u32 latency = dev->primary_latency[level] * 10u;
    // A level without a latency is unusable; left at zero, it would produce a tiny watermark that
    // passes the FIFO check.
    if (!latency)
        return gw_none;
    // GM45 fetches the primary at least 4 bytes a pixel in self-refresh.
    if (IS_PLATFORM(dev, INTEL_GM45) && id == PLANE_PRIMARY && level != G4X_WM_LEVEL_NORMAL && cpp < 4)
        cpp = 4;
    // The product is formed in 64 bits, as rate, bytes and latency can pass 32 bits together:
    // 600000 * 8 * 1000 is 4.8 billion.
    u64 method1 = wm_div_round_up64(static_cast<u64>(pixel_rate) * cpp * latency, 10000);
    u64 method2 = intel_wm_method2(pixel_rate, htotal, width, cpp, latency);
    u64 wm;
    // The cursor always uses method 2 and the primary at the normal level always method 1. The
    // other combinations take the smaller of the two results.
    if (id == PLANE_CURSOR)
        wm = method2;
    else if (id == PLANE_PRIMARY && level == G4X_WM_LEVEL_NORMAL)
        wm = method1;
    else
        wm = method1 < method2 ? method1 : method2;
    wm += g4x_tlb_miss_allowance(g4x_plane_fifo_size(dev, id, level), width, cpp);
    wm = wm_div_round_up64(wm, 64) + 2;
    // The clamp comes before the narrowing; without it an oversized value could wrap to a small
    // number and look valid.
    return wm > gw_none ? gw_none : static_cast<u16>(wm);
}

// Builds the optimal state from the raw table. The normal level is mandatory and fails with
// -EINVAL; self-refresh and HPLL are optional, and HPLL is tried only if self-refresh fits.
int g4x_wm_state_compute(vyra_device* dev, const g4x_pipe_wm* raw, u8 active_planes, g4x_wm_state* wm_state)
{
    int level = G4X_WM_LEVEL_NORMAL;
    if (!g4x_raw_level_fits(dev, raw, level))
        return -EINVAL;
    for (plane_id id : g4x_plane_ids)
        wm_state->wm.plane[id] = raw[level].plane[id];

    level = G4X_WM_LEVEL_SR;
    if (g4x_raw_level_fits(dev, raw, level)) {
        wm_state->sr = {raw[level].plane[PLANE_PRIMARY], raw[level].plane[PLANE_CURSOR], raw[level].fbc};
        // A level can fit its FIFO and still stay disabled: with several planes the values are
        // stored but cxsr is false, and hpll_en follows it.
        wm_state->cxsr = popcount16(active_planes & ~gw_bit(PLANE_CURSOR)) == 1;
        level = G4X_WM_LEVEL_HPLL;
        if (g4x_raw_level_fits(dev, raw, level)) {
            wm_state->hpll = {raw[level].plane[PLANE_PRIMARY], raw[level].plane[PLANE_CURSOR], raw[level].fbc};
            wm_state->hpll_en = wm_state->cxsr;
            level++;
        }
    }
    g4x_levels_invalidate(wm_state, level);

    // level counts the usable levels. An FBC value out of range turns the
    // FBC watermarks off, not the level.
    wm_state->fbc_en = false;
    // The limits are checked just for usable levels. FBC must be within range at each of them, so
    // a bad HPLL value also turns it off for plain self-refresh.
    if (level > G4X_WM_LEVEL_SR) {
        wm_state->fbc_en = wm_state->sr.fbc <= g4x_fbc_fifo_size(dev, G4X_WM_LEVEL_SR);
        if (level > G4X_WM_LEVEL_HPLL)
            wm_state->fbc_en &= wm_state->hpll.fbc <= g4x_fbc_fifo_size(dev, G4X_WM_LEVEL_HPLL);
    }
    return 0;
}

// Atomic check entry for G4X. The FIFOs are fixed, so there is no split to compute, and without a
// changed raw value the optimal state already in the CRTC state is kept.
int g4x_wm_pipe_compute(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    u8 dirty = gw_raw_compute(state, crtc, [&](intel_plane* plane, const plane_state* ps) {
        return g4x_raw_plane(dev, cs, plane, ps);
    });
    if (!dirty)
        return 0;
    return g4x_wm_state_compute(dev, cs->wm.g4x.raw, cs->active_planes, &cs->wm.g4x.optimal);
}

// Same role as vlv_wm_intermediate_compute, but these watermarks are not inverted, so the larger
// of old and new covers both configurations: with 49 and 60 the pipe runs at 60 until the update
// is through.
int g4x_wm_intermediate_compute(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    g4x_wm_state* inter = &cs->wm.g4x.intermediate;
    const g4x_wm_state* optimal = &cs->wm.g4x.optimal;
    // Self-refresh and HPLL stay off in the first step after a modeset; clearing them makes the
    // states differ when the optimal one has them on, which requests the later update.
    if (!cs->hw.active || intel_crtc_needs_modeset(cs)) {
        *inter = *optimal;
        inter->cxsr = false;
        inter->hpll_en = false;
    } else {
        // Safe for the old and the new planes while the update lands.
        const g4x_wm_state* old = &intel_atomic_old_crtc_state(state, crtc)->wm.g4x.optimal;
        inter->cxsr = optimal->cxsr && old->cxsr && !cs->cxsr_off;
        inter->hpll_en = optimal->hpll_en && old->hpll_en && !cs->cxsr_off;
        inter->fbc_en = optimal->fbc_en && old->fbc_en;
        for (plane_id id : g4x_plane_ids) {
            inter->wm.plane[id] = gw_max16(optimal->wm.plane[id], old->wm.plane[id]);
            vyra_warn_on(dev, inter->wm.plane[id] > g4x_plane_fifo_size(dev, id, G4X_WM_LEVEL_NORMAL),
                         "drm_WARN_ON(intermediate->wm.plane[plane_id] > g4x_plane_fifo_size(plane_id, "
                         "G4X_WM_LEVEL_NORMAL))");
        }
        // If either side is gw_none, so is the maximum. Its level was then disabled on that side,
        // which makes the combined flag false, and for this reason the checks below test the flag
        // along with the value.
        inter->sr = {gw_max16(optimal->sr.plane, old->sr.plane), gw_max16(optimal->sr.cursor, old->sr.cursor),
                     gw_max16(optimal->sr.fbc, old->sr.fbc)};
        inter->hpll = {gw_max16(optimal->hpll.plane, old->hpll.plane),
                       gw_max16(optimal->hpll.cursor, old->hpll.cursor), gw_max16(optimal->hpll.fbc, old->hpll.fbc)};
        vyra_warn_on(dev,
                     (inter->sr.plane > g4x_plane_fifo_size(dev, PLANE_PRIMARY, G4X_WM_LEVEL_SR) ||
                      inter->sr.cursor > g4x_plane_fifo_size(dev, PLANE_CURSOR, G4X_WM_LEVEL_SR)) &&
                         inter->cxsr,
                     "drm_WARN_ON((intermediate->sr.plane > g4x_plane_fifo_size(PLANE_PRIMARY, G4X_WM_LEVEL_SR) "
                     "|| intermediate->sr.cursor > g4x_plane_fifo_size(PLANE_CURSOR, G4X_WM_LEVEL_SR)) && "
                     "intermediate->cxsr)");
        vyra_warn_on(dev,
                     (inter->hpll.plane > g4x_plane_fifo_size(dev, PLANE_PRIMARY, G4X_WM_LEVEL_HPLL) ||
                      inter->hpll.cursor > g4x_plane_fifo_size(dev, PLANE_CURSOR, G4X_WM_LEVEL_HPLL)) &&
                         inter->hpll_en,
                     "drm_WARN_ON((intermediate->hpll.plane > g4x_plane_fifo_size(PLANE_PRIMARY, "
                     "G4X_WM_LEVEL_HPLL) || intermediate->hpll.cursor > g4x_plane_fifo_size(PLANE_CURSOR, "
                     "G4X_WM_LEVEL_HPLL)) && intermediate->hpll_en)");
        vyra_warn_on(dev,
                     inter->sr.fbc > g4x_fbc_fifo_size(dev, G4X_WM_LEVEL_SR) && inter->fbc_en && inter->cxsr,
                     "drm_WARN_ON(intermediate->sr.fbc > g4x_fbc_fifo_size(1) && intermediate->fbc_en && "
                     "intermediate->cxsr)");
        vyra_warn_on(dev,
                     inter->hpll.fbc > g4x_fbc_fifo_size(dev, G4X_WM_LEVEL_HPLL) && inter->fbc_en &&
                         inter->hpll_en,
                     "drm_WARN_ON(intermediate->hpll.fbc > g4x_fbc_fifo_size(2) && intermediate->fbc_en && "
                     "intermediate->hpll_en)");
    }
    if (!g4x_state_equal(inter, optimal))
        cs->wm.post_vblank_update = true;
    return 0;
}

// Merges, compares with g4x_hw and writes only on a difference. Self-refresh is switched off
// before the new watermarks and on after them; HPLL needs no step of its own, as its enable bit is
// part of the DSPFW3 write.
void g4x_wm_program(vyra_device* dev)
{
    g4x_wm_values now;
    g4x_wm_merge(dev, &now);
    g4x_wm_values* old = &dev->wm.g4x_hw;
    if (g4x_values_equal(old, &now))
        return;
    if (old->cxsr && !now.cxsr)
        (void)intel_self_refresh_write(dev, false);
    g4x_wm_values_write(dev, &now);
    if (!old->cxsr && now.cxsr)
        (void)intel_self_refresh_write(dev, true);
    *old = now;
}

// Installs the intermediate values in the pipe's active_wm and programs the device through
// g4x_wm_program.
void g4x_wm_initial_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    wm_state_apply(dev, &crtc->active_wm.g4x, cs->wm.g4x.intermediate, g4x_wm_program);
}

// Replaces the intermediate by the optimal values after the update, if the check requested it.
void g4x_wm_optimize_program(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    if (cs->wm.post_vblank_update)
        wm_state_apply(dev, &crtc->active_wm.g4x, cs->wm.g4x.optimal, g4x_wm_program);
}

// ---------------------------------------------------------------------------
// Readout and sanitising at load.

namespace {

// Only meant for log lines; pipe numbers count from 0, so 0 gives A and 1 gives B.
char gw_pipe_name(pipe p) { return static_cast<char>('A' + p); }

// The CRTC of a plane, with a warning when its pipe does not exist.
intel_crtc* gw_plane_crtc(vyra_device* dev, const intel_plane* plane)
{
    vyra_warn_on(dev, !(INTEL_INFO(dev)->pipe_mask & (1u << plane->pipe)),
                 "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    return intel_crtc_for_pipe(dev, plane->pipe);
}

// The inverse of g4x_wm_values_write, field by field; a change to the layout of one must be made
// in the other. cxsr is not among these registers and is read by the caller.
void g4x_wm_values_read(vyra_device* dev, g4x_wm_values* wm)
{
    const device_info_record& info = *INTEL_INFO(dev);
    u32 v = intel_de_read(dev, DSPFW1(info));
    wm->sr.plane = static_cast<u16>(field_get(DSPFW_SR, v));
    wm->pipe[1].plane[PLANE_CURSOR] = static_cast<u16>(field_get(DSPFW_CURSORB, v));
    wm->pipe[1].plane[PLANE_PRIMARY] = static_cast<u16>(field_get(DSPFW_PLANEB_G4X, v));
    wm->pipe[0].plane[PLANE_PRIMARY] = static_cast<u16>(field_get(DSPFW_PLANEA_G4X, v));
    v = intel_de_read(dev, DSPFW2(info));
    wm->fbc_en = v & DSPFW_FBC_SR_EN;
    wm->sr.fbc = static_cast<u16>(field_get(DSPFW_FBC_SR, v));
    wm->hpll.fbc = static_cast<u16>(field_get(DSPFW_FBC_HPLL_SR, v));
    wm->pipe[1].plane[PLANE_SPRITE0] = static_cast<u16>(field_get(DSPFW_SPRITEB_G4X, v));
    wm->pipe[0].plane[PLANE_CURSOR] = static_cast<u16>(field_get(DSPFW_CURSORA, v));
    wm->pipe[0].plane[PLANE_SPRITE0] = static_cast<u16>(field_get(DSPFW_SPRITEA_G4X, v));
    v = intel_de_read(dev, DSPFW3(info));
    wm->hpll_en = v & DSPFW_HPLL_SR_EN;
    wm->sr.cursor = static_cast<u16>(field_get(DSPFW_CURSOR_SR, v));
    wm->hpll.cursor = static_cast<u16>(field_get(DSPFW_HPLL_CURSOR, v));
    wm->hpll.plane = static_cast<u16>(field_get(DSPFW_HPLL_SR, v));
}

// Joins the low byte and the ninth bit. Only bit 0 of hi counts, so callers just shift the wanted
// bit down: 0x2c and 1 give 300.
u16 vlv_plane_value(u32 lo, u32 hi) { return static_cast<u16>((lo & 0xff) | (hi & 1) << 8); }

// The inverse of vlv_wm_values_write, with the same bit positions in DSPFW_HI. The values stay
// inverted as the hardware holds them, and DDL entries of absent pipes keep what the caller put
// there.
void vlv_wm_values_read(vyra_device* dev, vlv_wm_values* wm)
{
    const device_info_record& info = *INTEL_INFO(dev);
    for (u32 p = 0; p < 3; p++) {
        if (!(info.pipe_mask & (1u << p)))
            continue;
        u32 ddl = intel_de_read(dev, DDL_PIPE(p));
        wm->ddl[p][PLANE_PRIMARY] = static_cast<u8>(ddl);
        wm->ddl[p][PLANE_SPRITE0] = static_cast<u8>(ddl >> 8);
        wm->ddl[p][PLANE_SPRITE1] = static_cast<u8>(ddl >> 16);
        wm->ddl[p][PLANE_CURSOR] = static_cast<u8>(ddl >> 24);
    }
    u32 hi = intel_de_read(dev, DSPFW_HI);
    g4x_pipe_wm& a = wm->pipe[0];
    g4x_pipe_wm& b = wm->pipe[1];
    g4x_pipe_wm& c = wm->pipe[2];
    u32 v = intel_de_read(dev, DSPFW1(info));
    wm->sr.plane = static_cast<u16>(field_get(DSPFW_SR, v) | field_get(DSPFW_HI_SR, hi) << 9);
    b.plane[PLANE_CURSOR] = static_cast<u16>(field_get(DSPFW_CURSORB, v));
    b.plane[PLANE_PRIMARY] = vlv_plane_value(field_get(DSPFW_PLANEB, v), hi >> 12);
    a.plane[PLANE_PRIMARY] = vlv_plane_value(field_get(DSPFW_PLANEA, v), hi);
    v = intel_de_read(dev, DSPFW2(info));
    a.plane[PLANE_SPRITE1] = vlv_plane_value(field_get(DSPFW_SPRITEB_VLV, v), hi >> 8);
    a.plane[PLANE_CURSOR] = static_cast<u16>(field_get(DSPFW_CURSORA, v));
    a.plane[PLANE_SPRITE0] = vlv_plane_value(field_get(DSPFW_SPRITEA_VLV, v), hi >> 4);
    wm->sr.cursor = static_cast<u16>(field_get(DSPFW_CURSOR_SR, intel_de_read(dev, DSPFW3(info))));
    bool chv = IS_PLATFORM(dev, INTEL_CHERRYVIEW);
    v = intel_de_read(dev, chv ? CHV_DSPFW7 : VLV_DSPFW7);
    b.plane[PLANE_SPRITE1] = vlv_plane_value(field_get(DSPFW_SPRITE1_HI, v), hi >> 20);
    b.plane[PLANE_SPRITE0] = vlv_plane_value(field_get(DSPFW_SPRITE0_LO, v), hi >> 16);
    if (chv) {
        v = intel_de_read(dev, CHV_DSPFW8);
        c.plane[PLANE_SPRITE1] = vlv_plane_value(field_get(DSPFW_SPRITE1_HI, v), hi >> 23);
        c.plane[PLANE_SPRITE0] = vlv_plane_value(field_get(DSPFW_SPRITE0_LO, v), hi >> 22);
        v = intel_de_read(dev, CHV_DSPFW9);
        c.plane[PLANE_PRIMARY] = vlv_plane_value(field_get(DSPFW9_PLANEC, v), hi >> 21);
        c.plane[PLANE_CURSOR] = static_cast<u16>(field_get(DSPFW9_CURSORC, v));
    }
}

// The FIFO split a pipe runs with.
void vlv_fifo_split_read(vyra_device* dev, pipe p, u16* fifo_state)
{
    u32 hi = intel_de_read(dev, FIFO_SPLIT_HI);
    u32 sprite0_start, sprite1_start;
    switch (p) {
    case PIPE_A:
    case PIPE_B: {
        u32 shift = p == PIPE_A ? 0 : 16;
        u32 hi_shift = p == PIPE_A ? 0 : 8;
        u32 lo = intel_de_read(dev, FIFO_SPLIT(*INTEL_INFO(dev)));
        sprite0_start = ((lo >> shift) & 0xff) | ((hi >> hi_shift) & 1) << 8;
        sprite1_start = ((lo >> (shift + 8)) & 0xff) | ((hi >> (hi_shift + 4)) & 1) << 8;
        break;
    }
    case PIPE_C: {
        u32 lo = intel_de_read(dev, FIFO_SPLIT_C);
        sprite0_start = (lo & 0xff) | ((hi >> 16) & 1) << 8;
        sprite1_start = ((lo >> 8) & 0xff) | ((hi >> 20) & 1) << 8;
        break;
    }
    default:
        VYRA_MISSING_CASE("pipe", p);
        return;
    }
    fifo_state[PLANE_PRIMARY] = static_cast<u16>(sprite0_start);
    fifo_state[PLANE_SPRITE0] = static_cast<u16>(sprite1_start - sprite0_start);
    // The end of the last share is not stored in hardware, so it is taken to be the full FIFO
    // size.
    fifo_state[PLANE_SPRITE1] = static_cast<u16>(vlv_fifo_size - sprite1_start);
    fifo_state[PLANE_CURSOR] = vlv_cursor_fifo;
}

}  // namespace

// Rebuilds the software state from the registers at load, so that the first g4x_wm_program
// compares with what the device really runs. The values go into g4x_hw, and from there into the
// optimal, intermediate and active states of each CRTC.
void g4x_wm_readout(vyra_device* dev)
{
    g4x_wm_values* wm = &dev->wm.g4x_hw;
    *wm = {};
    g4x_wm_values_read(dev, wm);
    wm->cxsr = intel_de_read(dev, FW_BLC_SELF) & FW_BLC_SELF_EN;

    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        crtc_state* cs = to_crtc_state(base->state);
        g4x_wm_state* active = &cs->wm.g4x.optimal;
        g4x_pipe_wm* raw = cs->wm.g4x.raw;
        // There are two pipe slots; a higher pipe number falls back to the first one, which keeps
        // the index in range.
        const g4x_pipe_wm& regs = wm->pipe[crtc->pipe < 2 ? crtc->pipe : 0];
        *active = {};
        active->cxsr = wm->cxsr;
        active->hpll_en = wm->hpll_en;
        active->fbc_en = wm->fbc_en;
        active->sr = wm->sr;
        active->hpll = wm->hpll;
        for (plane_id id : g4x_plane_ids)
            active->wm.plane[id] = regs.plane[id];

        // HPLL counts only on top of self-refresh, matching the nesting used when the state is
        // computed.
        int max_level = wm->cxsr && wm->hpll_en ? G4X_WM_LEVEL_HPLL : wm->cxsr ? G4X_WM_LEVEL_SR : G4X_WM_LEVEL_NORMAL;
        for (plane_id id : g4x_plane_ids)
            raw[G4X_WM_LEVEL_NORMAL].plane[id] = active->wm.plane[id];
        // Indexed by level - 1, because the normal level has no entry here.
        const g4x_sr_wm* lp[2] = {&active->sr, &active->hpll};
        int level = G4X_WM_LEVEL_SR;
        for (; level <= max_level; level++) {
            const g4x_sr_wm* w = lp[level - 1];
            raw[level].plane[PLANE_PRIMARY] = w->plane;
            // Self-refresh with a visible sprite is not possible, so an enabled level implies a
            // sprite demand of zero.
            raw[level].plane[PLANE_SPRITE0] = 0;
            raw[level].plane[PLANE_CURSOR] = w->cursor;
            raw[level].fbc = w->fbc;
        }
        for (; level < G4X_WM_LEVELS; level++) {
            for (plane_id id : g4x_plane_ids)
                raw[level].plane[id] = gw_none;
            raw[level].fbc = gw_none;
        }
        cs->wm.g4x.intermediate = *active;
        crtc->active_wm.g4x = *active;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial watermarks: pipe %c, plane=%d, cursor=%d, sprite=%d\n",
                         gw_pipe_name(crtc->pipe), active->wm.plane[PLANE_PRIMARY], active->wm.plane[PLANE_CURSOR],
                         active->wm.plane[PLANE_SPRITE0]);
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial SR watermarks: plane=%d, cursor=%d fbc=%d\n", wm->sr.plane,
                     wm->sr.cursor, wm->sr.fbc);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial HPLL watermarks: plane=%d, SR cursor=%d fbc=%d\n",
                     wm->hpll.plane, wm->hpll.cursor, wm->hpll.fbc);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial SR=%s HPLL=%s FBC=%s\n", wm->cxsr ? "yes" : "no",
                     wm->hpll_en ? "yes" : "no", wm->fbc_en ? "yes" : "no");
}

// Removes the watermarks of planes that are not visible after readout and programs the result. It
// must run after g4x_wm_readout, whose states it edits, and holds wm_mutex until the registers are
// written.
void g4x_wm_sanitize(vyra_device* dev)
{
    mutex_guard guard(&dev->wm.wm_mutex);
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        intel_crtc* crtc = gw_plane_crtc(dev, plane);
        if (!crtc || to_plane_state(p->state)->uapi.visible)
            continue;
        crtc_state* cs = to_crtc_state(crtc->base.state);
        g4x_wm_state* wm_state = &cs->wm.g4x.optimal;
        for (g4x_pipe_wm& raw : cs->wm.g4x.raw)
            raw.plane[plane->id] = 0;
        wm_state->wm.plane[plane->id] = 0;
        // The FBC values go with the primary, in the raw table and in the computed state alike, as
        // in g4x_raw_plane.
        if (plane->id == PLANE_PRIMARY) {
            for (g4x_pipe_wm& raw : cs->wm.g4x.raw)
                raw.fbc = 0;
            wm_state->sr.fbc = 0;
            wm_state->hpll.fbc = 0;
            wm_state->fbc_en = false;
        }
    }
    // Done after the plane loop, so that intermediate and active_wm receive the finished optimal
    // state; the merge in g4x_wm_program reads active_wm.
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        crtc_state* cs = to_crtc_state(base->state);
        cs->wm.g4x.intermediate = cs->wm.g4x.optimal;
        to_intel_crtc(base)->active_wm.g4x = cs->wm.g4x.optimal;
    }
    g4x_wm_program(dev);
}

// Rebuilds the state at load as g4x_wm_readout does, and in addition finds the level the memory is
// in and the FIFO split. Raw demands are not in hardware, so they are recovered from the inverted
// watermarks.
void vlv_wm_readout(vyra_device* dev)
{
    vlv_wm_values* wm = &dev->wm.vlv_hw;
    *wm = {};
    vlv_wm_values_read(dev, wm);
    wm->cxsr = intel_de_read(dev, FW_BLC_SELF_VLV) & FW_BLC_SELF_EN;
    // The starting assumption, raised below only on CHERRYVIEW, where the Punit can report deeper
    // states.
    wm->level = VLV_WM_LEVEL_PM2;

    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW)) {
        vlv_iosf_sb_acquire(dev, 1u << IOSF_PORT_PUNIT);
        if (vlv_punit_reg_read(dev, PUNIT_REG_DSPSSPM) & DSP_MAXFIFO_PM5_ENABLE)
            wm->level = VLV_WM_LEVEL_PM5;
        // Asking again tells whether the Punit answers DDR DVFS requests.
        u32 v = vlv_punit_reg_read(dev, PUNIT_REG_DDR_SETUP2);
        // The value is written back unchanged apart from the request bit, so the probe does not
        // alter the forced frequencies.
        vlv_punit_reg_write(dev, PUNIT_REG_DDR_SETUP2, v | FORCE_DDR_FREQ_REQ_ACK);
        if (!chv_dvfs_ack_wait(dev)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "Punit not acking DDR DVFS request, assuming DDR DVFS is disabled\n");
            // Lowering the device maximum keeps later atomic checks and merges from choosing the
            // DDR DVFS level, whose requests would time out.
            dev->vlv_g4x_max_level = VLV_WM_LEVEL_PM5;
        } else if (!(vlv_punit_reg_read(dev, PUNIT_REG_DDR_SETUP2) & FORCE_DDR_LOW_FREQ)) {
            wm->level = VLV_WM_LEVEL_DDR_DVFS;
        }
        vlv_iosf_sb_release(dev, 1u << IOSF_PORT_PUNIT);
    }

    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        intel_crtc* crtc = to_intel_crtc(base);
        crtc_state* cs = to_crtc_state(base->state);
        vlv_wm_state* active = &cs->wm.vlv.optimal;
        u16* fifo_state = cs->wm.vlv.fifo_state;
        vlv_fifo_split_read(dev, crtc->pipe, fifo_state);
        const g4x_pipe_wm& regs = wm->pipe[crtc->pipe < 3 ? crtc->pipe : 0];
        *active = {};
        // level is an index and num_levels a count, hence the one added: PM2 alone means one
        // level.
        active->num_levels = static_cast<u8>(wm->level + 1);
        active->cxsr = wm->cxsr;
        int level = 0;
        for (; level < active->num_levels; level++) {
            active->sr[level] = {wm->sr.plane, wm->sr.cursor, 0};
            for (plane_id id : gw_plane_ids) {
                active->wm[level].plane[id] = regs.plane[id];
                // Inverting twice gives back the demand: with a share of 340, a register value of
                // 240 means 100 entries. A register value above the share becomes gw_none. The
                // split therefore has to be read before this loop.
                cs->wm.vlv.raw[level].plane[id] = vlv_invert(regs.plane[id], fifo_state[id]);
            }
        }
        // The hardware shows nothing about deeper levels, so their demands are marked unusable
        // until a plane is computed again.
        for (int l = level; l < G4X_WM_LEVELS; l++)
            for (plane_id id : gw_plane_ids)
                cs->wm.vlv.raw[l].plane[id] = gw_none;
        vlv_levels_invalidate(active, level);
        cs->wm.vlv.intermediate = *active;
        crtc->active_wm.vlv = *active;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "Initial watermarks: pipe %c, plane=%d, cursor=%d, sprite0=%d, sprite1=%d\n",
                         gw_pipe_name(crtc->pipe), regs.plane[PLANE_PRIMARY], regs.plane[PLANE_CURSOR],
                         regs.plane[PLANE_SPRITE0], regs.plane[PLANE_SPRITE1]);
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Initial watermarks: SR plane=%d, SR cursor=%d level=%d cxsr=%d\n",
                     wm->sr.plane, wm->sr.cursor, wm->level, wm->cxsr);
}

// Like g4x_wm_sanitize, drops the demands of planes that are not visible, once vlv_wm_readout has
// filled the states, and keeps wm_mutex through the programming.
void vlv_wm_sanitize(vyra_device* dev)
{
    mutex_guard guard(&dev->wm.wm_mutex);
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        intel_crtc* crtc = gw_plane_crtc(dev, plane);
        if (!crtc || to_plane_state(p->state)->uapi.visible)
            continue;
        crtc_state* cs = to_crtc_state(crtc->base.state);
        vlv_wm_state* wm_state = &cs->wm.vlv.optimal;
        for (int level = 0; level < wm_state->num_levels; level++) {
            cs->wm.vlv.raw[level].plane[plane->id] = 0;
            // The inverted form of a zero demand is the plane's whole share, so the FIFO size is
            // stored here where the G4X code stores 0.
            wm_state->wm[level].plane[plane->id] = cs->wm.vlv.fifo_state[plane->id];
        }
    }
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head)) {
        crtc_state* cs = to_crtc_state(base->state);
        cs->wm.vlv.intermediate = cs->wm.vlv.optimal;
        to_intel_crtc(base)->active_wm.vlv = cs->wm.vlv.optimal;
    }
    vlv_wm_program(dev);
}

}  // namespace vmod
