// The driver's CRTCs and the vblank evasion around pipe updates.
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"

#include "drivers/gpu/drm/vyra/display/i9xx_plane.h"
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/display/intel_cursor.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_sprite.h"
#include "drivers/gpu/drm/vyra/display/intel_vrr.h"
#include "drivers/gpu/drm/vyra/display/skl_universal_plane.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_crtc.h>
#include <drm/drm_plane.h>
#include <drm/drm_vblank.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/string.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// The register update of a pipe must fit between leaving this window and
// the vertical blank.
constexpr int evasion_window_us = 100;
// Ticks for the whole wait, not per sleep: intel_pipe_evade_begin carries what is left from one
// round of its loop into the next.
constexpr s32 evasion_timeout_ticks = 2;

// The operation tables of the display families differ in their vblank
// slots only.
constexpr drm_kms_crtc_funcs crtc_family_funcs(u32 (*counter)(drm_kms_crtc*), int (*on)(drm_kms_crtc*),
                                               void (*off)(drm_kms_crtc*))
{
    // Slots not set here stay null. The counter may be null too (version 2);
    // intel_crtc_frame_count does not call it then, because intel_crtc_hw_frame_counter_max gives
    // 0 for that version.
    drm_kms_crtc_funcs f{};
    f.destroy = intel_crtc_destroy;
    f.set_config = drm_atomic_helper_legacy_set_config;
    f.page_flip = drm_atomic_helper_legacy_page_flip;
    f.atomic_duplicate_state = intel_crtc_state_dup;
    f.atomic_destroy_state = intel_crtc_state_destroy;
    f.late_register = intel_crtc_late_register_noop;
    f.vblank_counter_read = counter;
    f.vblank_irq_on = on;
    f.vblank_irq_off = off;
    f.vblank_timestamp_read = intel_crtc_vblank_time;
    return f;
}

// crtc_funcs_rows refers to these entries by index, so inserting or moving one means changing the
// indices there as well.
constexpr drm_kms_crtc_funcs crtc_funcs_tables[] = {
    crtc_family_funcs(nullptr, gen2_vblank_on, gen2_vblank_off),                           // GMCH, version 2
    crtc_family_funcs(gen3_hw_vblank_count, gen2_vblank_on, gen2_vblank_off),              // GMCH, version 3
    crtc_family_funcs(gen3_hw_vblank_count, mobile_gen3_vblank_on, mobile_gen3_vblank_off),  // VYRAGM, I945GM
    crtc_family_funcs(gen3_hw_vblank_count, gen4_vblank_on, gen4_vblank_off),              // GMCH, version 4
    crtc_family_funcs(g4x_hw_vblank_count, gen4_vblank_on, gen4_vblank_off),  // G45, GM45, VALLEYVIEW, CHERRYVIEW
    crtc_family_funcs(g4x_hw_vblank_count, ilk_vblank_on, ilk_vblank_off),    // not GMCH, below version 8
    crtc_family_funcs(g4x_hw_vblank_count, bdw_vblank_on, bdw_vblank_off),    // not GMCH, version 8 on
};

// The tables pointed to are constant and shared by the CRTCs that match the row, so nothing
// belonging to a single CRTC can live in them.
struct crtc_funcs_row {
    bool (*matches)(const vyra_device* dev);
    const drm_kms_crtc_funcs* funcs;
};

bool crtc_gmch(const vyra_device* dev) { return INTEL_INFO(dev)->display.has_gmch; }
bool crtc_gmch_g4x(const vyra_device* dev) { return crtc_gmch(dev) && (IS_G4X(dev) || IS_VLV_OR_CHV(dev)); }
bool crtc_gmch_ver4(const vyra_device* dev) { return crtc_gmch(dev) && DISPLAY_VER(dev) == 4; }
bool crtc_gmch_mobile3(const vyra_device* dev)
{
    return crtc_gmch(dev) && (IS_PLATFORM(dev, INTEL_VYRAGM) || IS_PLATFORM(dev, INTEL_I945GM));
}
bool crtc_gmch_ver3(const vyra_device* dev) { return crtc_gmch(dev) && DISPLAY_VER(dev) == 3; }
// Tested after the G4X, version 4 and version 3 rows have refused, so it leaves version 2, whose
// table has no frame counter.
bool crtc_gmch_other(const vyra_device* dev) { return crtc_gmch(dev); }
// Has no GMCH test of its own: GMCH devices have matched an earlier row by now. Moved ahead of
// them, this row would hand old GMCH parts the ilk slots.
bool crtc_pch_old(const vyra_device* dev) { return DISPLAY_VER(dev) < 8; }
// Accepts whatever is left, so it has to stay the last row; with it there, the search in
// crtc_funcs_for does not run out of rows.
bool crtc_pch_new(const vyra_device*) { return true; }

// First matching row wins: G4X, VALLEYVIEW and CHERRYVIEW before the
// version 4 test, the mobile version 3 parts before the version 3 test.
constexpr crtc_funcs_row crtc_funcs_rows[] = {
    {crtc_gmch_g4x, &crtc_funcs_tables[4]},     {crtc_gmch_ver4, &crtc_funcs_tables[3]},
    {crtc_gmch_mobile3, &crtc_funcs_tables[2]}, {crtc_gmch_ver3, &crtc_funcs_tables[1]},
    {crtc_gmch_other, &crtc_funcs_tables[0]},   {crtc_pch_old, &crtc_funcs_tables[5]},
    {crtc_pch_new, &crtc_funcs_tables[6]},
};

const drm_kms_crtc_funcs* crtc_funcs_for(const vyra_device* dev)
{
    // An I945GM, for example, has a GMCH but is neither G4X nor version 4, so it stops at the
    // mobile row and gets crtc_funcs_tables[2] before the plain version 3 row is tried.
    for (const crtc_funcs_row& row : crtc_funcs_rows)
        if (row.matches(dev))
            return row.funcs;
    return nullptr;
}

// The pipe's planes in creation order: primary, sprites, cursor. Each
// plane stays with the mode configuration once created.
int crtc_create_planes(vyra_device* dev, intel_crtc* crtc, intel_plane** primary, intel_plane** cursor)
{
    pipe p = crtc->pipe;
    *primary = DISPLAY_VER(dev) < 9 ? i9xx_primary_plane_new(dev, p) : skl_universal_plane_new(dev, p, PLANE_PRIMARY);
    if (IS_ERR(*primary))
        return static_cast<int>(PTR_ERR(*primary));
    // The mask is a u8, so plane ids must stay below 8; the cast would drop a higher bit silently.
    crtc->plane_ids_mask |= static_cast<u8>(1u << (*primary)->id);

    // Sprites are numbered from 0 within the pipe. From version 9 on the number is an offset into
    // the plane ids: sprite 2 asks for PLANE_SPRITE0 + 2.
    for (int sprite = 0; sprite < RUNTIME_INFO(dev)->num_sprites[p]; sprite++) {
        intel_plane* plane = DISPLAY_VER(dev) < 9
                                 ? intel_sprite_plane_new(dev, p, sprite)
                                 : skl_universal_plane_new(dev, p, static_cast<plane_id>(PLANE_SPRITE0 + sprite));
        if (IS_ERR(plane))
            return static_cast<int>(PTR_ERR(plane));
        crtc->plane_ids_mask |= static_cast<u8>(1u << plane->id);
    }

    *cursor = intel_cursor_plane_new(dev, p);
    if (IS_ERR(*cursor))
        return static_cast<int>(PTR_ERR(*cursor));
    crtc->plane_ids_mask |= static_cast<u8>(1u << (*cursor)->id);
    return 0;
}

// A registered CRTC that cannot be finished leaves the configuration again.
void crtc_unregister(vyra_device* dev, intel_crtc* crtc, legacy_plane_id plane)
{
    // The lookup entries go before the memory does, or intel_crtc_for_pipe would hand out a freed
    // CRTC.
    dev->display_core.pipe_to_crtc[crtc->pipe] = nullptr;
    // Only versions below 9 fill plane_to_crtc, so the plane argument is not looked at on later
    // ones.
    if (DISPLAY_VER(dev) < 9)
        dev->display_core.plane_to_crtc[plane] = nullptr;
    drm_crtc_teardown(&crtc->base);  // destroys the current state
    kfree(crtc);
}

// For n of zero or more and positive d, with n + d - 1 still fitting an int: 7 by 2 gives 8 / 2 =
// 4.
int div_round_up_int(int n, int d) { return (n + d - 1) / d; }

// One entry on the CRTC's vblank wait queue, until the next vblank.
struct vblank_boost {
    // The wake function is handed only this member and finds the rest of the record through
    // container_of.
    waitq_entry wait;
    drm_kms_crtc* crtc;
    // The record owns a reference to the request and a vblank reference on the CRTC. Both are
    // taken in intel_crtc_boost_after_vblank and dropped in vblank_boost_wake.
    vyra_request* request;
};

// Runs in the context of whoever wakes the queue, so it must not sleep. It fires once: the entry
// unlinks and frees itself.
int vblank_boost_wake(waitq_entry* entry, u32, int, void*)
{
    vblank_boost* boost = container_of(entry, &vblank_boost::wait);
    // A request that has not reached the GPU by the vblank makes the flip
    // miss it: run the GPU faster.
    if (!vyra_request_started(boost->request))
        intel_rps_boost_for_waiter(boost->request);
    vyra_request_put(boost->request);
    drm_crtc_vblank_unref(boost->crtc);
    // Unlinked before the free, as the queue would otherwise keep pointing into released memory.
    list_del_init(&entry->entry);
    kfree(boost);
    return 1;
}

}  // namespace

int intel_crtc_late_register_noop(drm_kms_crtc*) { return 0; }

void intel_crtc_destroy(drm_kms_crtc* crtc)
{
    // base is embedded in the intel_crtc, so the core must be done with it before the outer object
    // is freed.
    drm_crtc_teardown(crtc);
    kfree(to_intel_crtc(crtc));
}

// The pipe indexes the array unchecked, so callers must pass a valid one. The result is null again
// after crtc_unregister.
intel_crtc* intel_crtc_for_pipe(const vyra_device* dev, pipe pipe) { return dev->display_core.pipe_to_crtc[pipe]; }

void crtc_state_clear_to_defaults(crtc_state* state, intel_crtc* crtc)
{
    // This overwrites pointers without releasing what they refer to, so a state that is reused
    // must have its references dropped first.
    memset(state, 0, sizeof(*state));
    drm_atomic_helper_crtc_state_init(&state->uapi, &crtc->base);
    // Zero is a usable transcoder number (intel_transcoders_in_modeset accepts it), so "none" has
    // to be written explicitly after the memset.
    state->cpu_transcoder = INVALID_TRANSCODER;
    state->master_transcoder = INVALID_TRANSCODER;
    state->mst_master_transcoder = INVALID_TRANSCODER;
    state->planes_wa_pipe = INVALID_PIPE;
    state->scaler_state.scaler_id = -1;
}

crtc_state* crtc_state_new(intel_crtc* crtc)
{
    auto* state = static_cast<crtc_state*>(kzalloc(sizeof(crtc_state), ALLOC_KERNEL));
    if (state)
        crtc_state_clear_to_defaults(state, crtc);
    return state;
}

// Ownership changes halfway. Until drm_crtc_setup_with_planes succeeds, the state and the CRTC are
// freed by hand; after that the core and the lookup arrays know the CRTC, and a failure has to go
// through crtc_unregister.
int intel_crtc_create(vyra_device* dev, pipe pipe)
{
    auto* crtc = static_cast<intel_crtc*>(kzalloc(sizeof(intel_crtc), ALLOC_KERNEL));
    if (!crtc)
        return -ENOMEM;
    crtc_state* state = crtc_state_new(crtc);
    if (!state) {
        kfree(crtc);
        return -ENOMEM;
    }
    // Both pointers lead to the same record: the core sees its embedded uapi part, the driver the
    // whole state.
    crtc->base.state = &state->uapi;
    crtc->current_state = state;
    crtc->pipe = pipe;
    crtc->num_scalers = RUNTIME_INFO(dev)->num_scalers[pipe];

    intel_plane* primary = nullptr;
    intel_plane* cursor = nullptr;
    int err = crtc_create_planes(dev, crtc, &primary, &cursor);
    if (!err)
        err = drm_crtc_setup_with_planes(&dev->drm, &crtc->base, &primary->base, &cursor->base, crtc_funcs_for(dev),
                                         "pipe %c", pipe_name(pipe));
    if (err) {
        kfree(state);
        kfree(crtc);
        return err;
    }

    intel_display_core* core = &dev->display_core;
    // An occupied slot is only warned about; the new CRTC replaces the old entry all the same.
    vyra_warn_on(dev, core->pipe_to_crtc[pipe], "drm_WARN_ON(dev_priv->pipe_to_crtc_mapping[pipe])");
    core->pipe_to_crtc[pipe] = crtc;
    if (DISPLAY_VER(dev) < 9) {
        vyra_warn_on(dev, core->plane_to_crtc[primary->legacy_plane],
                     "drm_WARN_ON(dev_priv->plane_to_crtc_mapping[plane])");
        core->plane_to_crtc[primary->legacy_plane] = crtc;
    }

    if (DISPLAY_VER(dev) >= 11) {
        // The filters are passed as a mask with one bit per enum value.
        err = drm_crtc_add_scaling_filter_prop(&crtc->base, 1u << DRM_SCALING_FILTER_DEFAULT |
                                                                1u << DRM_SCALING_FILTER_NEAREST_NEIGHBOR);
        if (err) {
            crtc_unregister(dev, crtc, primary->legacy_plane);
            return err;
        }
    }

    intel_color_init(crtc);

    // The core numbers CRTCs in the order they are registered, so index and pipe agree only if
    // CRTCs are created in pipe order without gaps.
    vyra_warn_on(dev, drm_crtc_index(&crtc->base) != static_cast<u32>(crtc->pipe),
                 "drm_WARN_ON(drm_crtc_index(&crtc->base) != crtc->pipe)");
    return 0;
}

void intel_crtc_assert_vblank_off(intel_crtc* crtc)
{
    // Failure is the expected result here. An unexpected success has taken a reference, which is
    // given back below to keep the count balanced.
    if (drm_crtc_vblank_get(&crtc->base) != 0)
        return;
    INTEL_STATE_WARN(crtc_device(crtc), true, "WARN_ON(drm_crtc_vblank_get(crtc) == 0)\n");
    drm_crtc_vblank_unref(&crtc->base);
}

void intel_crtc_vblank_enable(const crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    intel_crtc_assert_vblank_off(crtc);
    // Set before vblank handling resumes, because the core decides by this limit whether to use
    // the hardware counter or its software count.
    drm_crtc_vblank_set_hw_counter_mask(&crtc->base, intel_crtc_hw_frame_counter_max(state));
    drm_crtc_vblank_resume(&crtc->base);
}

void intel_crtc_vblank_disable(const crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    drm_crtc_vblank_off(&crtc->base);
    intel_crtc_assert_vblank_off(crtc);
}

u32 intel_crtc_frame_count(intel_crtc* crtc)
{
    if (!crtc->active)
        return 0;
    // This test must precede the call below: without a hardware counter the slot may be null.
    if (!drm_crtc_vblank_record(&crtc->base)->max_vblank_count)
        return static_cast<u32>(drm_crtc_vblank_count_now(&crtc->base));
    return crtc->base.funcs->vblank_counter_read(&crtc->base);
}

u32 intel_crtc_hw_frame_counter_max(const crtc_state* state)
{
    const vyra_device* dev = crtc_device(crtc_of_state(state));
    // A DSI command-mode pipe counts tearing-effect interrupts, not frames.
    if (state->pipe_mode_flags & (INTEL_MODE_FLAG_DSI_USE_TE0 | INTEL_MODE_FLAG_DSI_USE_TE1))
        return 0;
    // The TV output stops the I965GM's frame counter.
    if (IS_PLATFORM(dev, INTEL_I965GM) && intel_crtc_has_type(state, INTEL_OUTPUT_TV))
        return 0;
    // G4X is version 4 but has the full 32-bit counter, so it has to be picked out before the
    // 24-bit case below.
    if (DISPLAY_VER(dev) >= 5 || IS_G4X(dev))
        return 0xffffffff;
    if (DISPLAY_VER(dev) >= 3)
        return 0xffffff;
    return 0;
}

void intel_crtc_latch_timings(const crtc_state* state)
{
    intel_crtc* crtc = crtc_of_state(state);
    const vyra_device* dev = crtc_device(crtc);
    // A copy, so that the variable refresh changes below reach the vblank core but not the
    // committed state.
    drm_kms_mode mode = state->hw.adjusted_mode;
    if (state->vrr.enable) {
        // With variable refresh the frame length is not fixed: the core gets the longest frame as
        // the total but the earliest vblank start. The latest start is kept in the CRTC.
        mode.crtc_vtotal = state->vrr.vmax;
        mode.crtc_vblank_end = state->vrr.vmax;
        mode.crtc_vblank_start = static_cast<u16>(intel_vrr_vmin_vblank_start(state));
        crtc->vmax_vblank_start = static_cast<u16>(intel_vrr_vmax_vblank_start(state));
    }
    drm_crtc_vblank_set_timing(&crtc->base, &mode);
    crtc->mode_flags = state->pipe_mode_flags;

    // The hardware's scan-line counter runs behind the line being scanned
    // out: a whole frame less one line on version 2, two lines on a DDI
    // port driving HDMI, one line elsewhere.
    if (DISPLAY_VER(dev) == 2) {
        // For a vtotal of 525 the offset is 524; interlaced, 525 / 2 = 262 lines give 261.
        int vtotal = mode.crtc_vtotal;
        if (mode.flags & DRM_MODE_FLAG_INTERLACE)
            vtotal /= 2;
        crtc->scanline_offset = vtotal - 1;
    } else if (INTEL_INFO(dev)->display.has_ddi && intel_crtc_has_type(state, INTEL_OUTPUT_HDMI)) {
        crtc->scanline_offset = 2;
    } else {
        crtc->scanline_offset = 1;
    }
}

int intel_mode_us_to_lines(const drm_kms_mode* mode, int us)
{
    if (mode->crtc_htotal == 0)
        return 1;
    // The clock is in kHz, hence the 1000. At 148500 kHz and 2200 pixels a line, 100 us is
    // 14850000 / 2200000 = 6.75, so 7 lines. The product us * crtc_clock must fit an int.
    return div_round_up_int(us * mode->crtc_clock, 1000 * mode->crtc_htotal);
}

void intel_pipe_evade_begin(crtc_state* new_state)
{
    intel_crtc* crtc = crtc_of_state(new_state);
    vyra_device* dev = crtc_device(crtc);
    const drm_kms_mode* adjusted = &new_state->hw.adjusted_mode;

    // Must stay the same test as in intel_pipe_evade_end: an async flip leaves interrupts alone on
    // both sides, while the other paths return from here with them disabled.
    if (new_state->uapi.flip_async)
        return;
    // Only an update that waited reports a missed vblank at its end.
    crtc->evasion.start_vbl_count = 0;

    int vblank_start = new_state->vrr.enable ? intel_vrr_vmax_vblank_start(new_state) : adjusted->crtc_vblank_start;
    // An interlaced mode is scanned out a field at a time, so the start is halved, rounding up:
    // 1083 becomes 542.
    if (adjusted->flags & DRM_MODE_FLAG_INTERLACE)
        vblank_start = div_round_up_int(vblank_start, 2);
    int min = vblank_start - intel_mode_us_to_lines(adjusted, evasion_window_us);
    int max = vblank_start - 1;
    // The window would reach back to the top of the frame, so there is no wait. Interrupts are
    // still disabled, because the end enables them without asking.
    if (min <= 0 || max <= 0) {
        zuv_irq_lock();
        return;
    }
    // The reference keeps the vblank interrupt on, which is what wakes the wait below. Without it
    // the update goes ahead unevaded.
    if (vyra_warn_on(dev, drm_crtc_vblank_get(&crtc->base), "drm_WARN_ON(drm_crtc_vblank_get(&crtc->base))")) {
        zuv_irq_lock();
        return;
    }

    intel_psr_wait_for_idle(new_state);
    zuv_irq_lock();
    crtc->evasion.min_vbl = min;
    crtc->evasion.max_vbl = max;

    // Wait for the vblank interrupt while the pipe is inside the window;
    // the vblank ends it at once, the time-out guards a pipe that stalls.
    waitq_head* queue = drm_crtc_vblank_waiters(&crtc->base);
    waitq_entry wait;
    wait_entry_setup(&wait, 0);
    s32 timeout = evasion_timeout_ticks;
    int scanline;
    for (;;) {
        // The task is queued before the scan line is read. The other way round, a vblank between
        // the read and the sleep would be missed.
        wait_prepare(queue, &wait, TASK_UNINTERRUPTIBLE);
        scanline = intel_crtc_current_scanline(crtc);
        if (scanline < min || scanline > max)
            break;
        // Checked after the scan line, so an expired wait gets one last look at the position. If
        // the pipe is still inside the window, the update proceeds anyway.
        if (!timeout) {
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Potential atomic update failure on pipe %c\n",
                          pipe_name(crtc->pipe));
            break;
        }
        // Interrupts are on only for the sleep. The reading that ends the loop is taken with them
        // off, so no interrupt can delay the update that follows it.
        zuv_irq_unlock();
        timeout = zuv_task_sleep_timeout(timeout);
        zuv_irq_lock();
    }
    wait_finish(queue, &wait);
    drm_crtc_vblank_unref(&crtc->base);

    // The DSI PLL of VALLEYVIEW and CHERRYVIEW holds the scan line at vblank
    // start for a while after the vblank interrupt.
    if (IS_VLV_OR_CHV(dev) && intel_crtc_has_type(new_state, INTEL_OUTPUT_DSI))
        while (scanline == vblank_start)
            scanline = intel_crtc_current_scanline(crtc);

    crtc->evasion.scanline_start = scanline;
    crtc->evasion.start_vbl_time = ktime_now();
    // A non-zero count also marks that this update went through the wait; the early returns leave
    // the 0 set above.
    crtc->evasion.start_vbl_count = intel_crtc_frame_count(crtc);
}

void intel_pipe_evade_end(crtc_state* new_state)
{
    intel_crtc* crtc = crtc_of_state(new_state);
    vyra_device* dev = crtc_device(crtc);
    // Position, count and time are sampled before any other work, so that they describe the end of
    // the register writes.
    int scanline_end = intel_crtc_current_scanline(crtc);
    u32 end_vbl_count = intel_crtc_frame_count(crtc);
    ktime_t end_vbl_time = ktime_now();

    if (new_state->uapi.flip_async)
        return;

    if (DISPLAY_VER(dev) >= 11 && intel_crtc_has_type(new_state, INTEL_OUTPUT_DSI))
        icl_dsi_request_frame_update(new_state);

    if (drm_kms_vblank_event* event = new_state->uapi.pending_vblank_event) {
        irq_lock_guard events;
        // An armed event needs the vblank reference its sending drops; a
        // pipe without vblank handling gets it at once instead.
        if (!vyra_warn_on(dev, drm_crtc_vblank_get(&crtc->base) != 0,
                          "drm_WARN_ON(drm_crtc_vblank_get(&crtc->base) != 0)"))
            drm_crtc_vblank_event_arm_next(&crtc->base, event);
        else
            drm_crtc_deliver_vblank_event(&crtc->base, event);
        // Once armed or sent, the event is no longer the state's; clearing the pointer keeps it
        // from being sent twice.
        new_state->uapi.pending_vblank_event = nullptr;
    }

    zuv_irq_unlock();
    intel_vrr_push(new_state);

    if (vyra_running_as_vgpu(dev))
        return;
    // Differing counts, say 1000 and 1001, mean a vblank fell between start and end, so the
    // registers may have taken effect in two different frames.
    if (crtc->evasion.start_vbl_count && crtc->evasion.start_vbl_count != end_vbl_count)
        dev_print_err(&dev->pdev->dev,
                      "[drm] *ERROR* Atomic update failure on pipe %c (start=%u end=%u) time %lld us, min %d, "
                      "max %d, scanline start %d, end %d\n",
                      pipe_name(crtc->pipe), crtc->evasion.start_vbl_count, end_vbl_count,
                      static_cast<long long>(ktime_us_delta(end_vbl_time, crtc->evasion.start_vbl_time)),
                      crtc->evasion.min_vbl, crtc->evasion.max_vbl, crtc->evasion.scanline_start, scanline_end);
}

void intel_crtc_boost_after_vblank(intel_crtc* crtc, dma_fence_base* fence)
{
    vyra_device* dev = crtc_device(crtc);
    vyra_request* rq = vyra_request_from_fence(fence);
    if (!rq || DISPLAY_VER(dev) < 6)
        return;
    // Keeps the vblank interrupt running until the entry has fired. If it cannot be had, no
    // wake-up would come to free the record, so none is queued.
    if (drm_crtc_vblank_get(&crtc->base) != 0)
        return;
    auto* boost = static_cast<vblank_boost*>(kmalloc(sizeof(vblank_boost), ALLOC_KERNEL));
    // Running out of memory costs only the boost; the flip itself does not depend on it.
    if (!boost) {
        drm_crtc_vblank_unref(&crtc->base);
        return;
    }
    wait_entry_setup(&boost->wait, 0);
    boost->wait.func = vblank_boost_wake;
    boost->crtc = &crtc->base;
    boost->request = vyra_request_get(rq);
    // Queued last: from here on the wake function may run and free the record at any moment, so
    // nothing may touch it afterwards.
    wait_queue_entry_add(drm_crtc_vblank_waiters(&crtc->base), &boost->wait);
}

}  // namespace vmod
