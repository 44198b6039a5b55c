// The commit's pipe enables and the update of every active pipe.
//
// From display version 9 a pipe's new DBUF share may only be programmed
// once no other pipe still uses any part of it: pipes that keep running
// are updated in rounds, each taking those whose new share fits beside
// the shares still in use, and a pipe whose share moved is given a vblank
// to let its old share go before the next pipe moves in. Pipes that need a
// modeset are enabled afterwards in two waves (masters of a dependency
// after the pipes they depend on) and updated last.
#include "drivers/gpu/drm/vyra/display/intel_commit_enables.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/hsw_ips.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/display/skl_scaler.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>

namespace vmod {

namespace {

constexpr const char* cen_display_label = "drivers/gpu/drm/vyra/display/intel_display";

crtc_state* cen_new(const drm_kms_crtc_entry* e) { return to_crtc_state(e->new_state); }
crtc_state* cen_old(const drm_kms_crtc_entry* e) { return to_crtc_state(e->old_state); }
intel_crtc* cen_crtc(const drm_kms_crtc_entry* e) { return to_intel_crtc(e->ptr); }
u8 cen_bit(const intel_crtc* crtc) { return static_cast<u8>(1u << crtc->pipe); }

bool cen_ddb_equal(const intel_ddb_range* a, const intel_ddb_range* b)
{
    return a->start == b->start && a->end == b->end;
}

// The encoders of the fastset outputs on the CRTC change in place.
void cen_update_active_outputs(display_atomic_state* state, intel_crtc* crtc, const crtc_state* new_state)
{
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        const drm_kms_connector_state* conn = e->new_state;
        if (!conn || conn->crtc != &crtc->base || !conn->routed_encoder)
            continue;
        intel_encoder* encoder = to_intel_encoder(conn->routed_encoder);
        if (encoder->update_active)
            encoder->update_active(state, encoder, new_state, conn);
    }
}

// The pipe registers a running pipe takes before its planes.
void cen_pipe_registers(const crtc_state* old_state, const crtc_state* new_state)
{
    intel_crtc* crtc = crtc_of_state(new_state);
    vyra_device* dev = crtc_device(crtc);
    bool colour_changed = new_state->uapi.changed & DRM_CRTC_COLOR_MGMT_CHANGED;

    if ((colour_changed || new_state->fastset_update) && dev->display.colour_commit)
        dev->display.colour_commit(new_state);
    if (DISPLAY_VER(dev) >= 9 || IS_PLATFORM(dev, INTEL_BROADWELL))
        pipe_misc_write(new_state);
    if (new_state->fastset_update) {
        pipe_source_size_write(new_state);
        if (DISPLAY_VER(dev) < 9 && dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP) {
            if (new_state->pch_pfit.enabled)
                pch_pfit_program(new_state);
            else if (old_state->pch_pfit.enabled)
                ilk_panel_fitter_off(old_state);
        }
        if (DISPLAY_VER(dev) >= 9 && new_state->pch_pfit.enabled)
            skl_pipe_scaler_enable(new_state);
        if (DISPLAY_VER(dev) >= 9 || IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL))
            intel_de_write(dev, WM_LINETIME(crtc->pipe),
                           field_prep(HSW_LINETIME, new_state->linetime) |
                               field_prep(HSW_IPS_LINETIME, new_state->ips_linetime));
        if (DISPLAY_VER(dev) >= 11)
            pipe_chicken_write(new_state);
    }
    intel_psr2_program_man_track(new_state);
}

// One pipe that keeps running is updated: its share becomes the one in
// use, and when the share moved while others still wait, the pipe's next
// vblank lets the old share go.
void cen_ordered_update(display_atomic_state* state, const drm_kms_crtc_entry* e, intel_ddb_range* entries,
                        u8* update_pipes, u8 modeset_pipes)
{
    intel_crtc* crtc = cen_crtc(e);
    const intel_ddb_range* new_ddb = &cen_new(e)->wm.skl.ddb;
    entries[crtc->pipe] = *new_ddb;
    *update_pipes = static_cast<u8>(*update_pipes & ~cen_bit(crtc));
    intel_crtc_update_in_commit(state, crtc);
    if (!cen_ddb_equal(new_ddb, &cen_old(e)->wm.skl.ddb) && (*update_pipes || modeset_pipes))
        intel_pipe_wait_for_vblank(crtc_device(crtc), crtc->pipe);
}

// Enabled in the first wave: pipes nothing else of the commit waits on.
bool cen_enables_first(const crtc_state* cs)
{
    bool bigjoiner_master = cs->bigjoiner && !cs->bigjoiner_slave;
    return !intel_dp_mst_is_slave_transcoder(cs) && !cs->sync_mode_slaves_mask && !bigjoiner_master;
}

}  // namespace

void intel_crtc_underrun_arm(intel_crtc* crtc, const crtc_state* new_state)
{
    vyra_device* dev = crtc_device(crtc);
    if (DISPLAY_VER(dev) != 2 || new_state->active_planes)
        (void)intel_cpu_fifo_underrun_report_set(dev, crtc->pipe, true);
    if (new_state->has_pch_encoder)
        (void)intel_pch_fifo_underrun_report_set(dev, intel_crtc_pch_transcoder_of(crtc), true);
}

void intel_crtc_update_in_commit(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const crtc_state* old_state = intel_atomic_old_crtc_state(state, crtc);
    crtc_state* new_state = intel_atomic_new_crtc_state(state, crtc);
    bool modeset = intel_crtc_needs_modeset(new_state);

    if (!modeset) {
        bool colour_changed = new_state->uapi.changed & DRM_CRTC_COLOR_MGMT_CHANGED;
        if (new_state->luts_early && (colour_changed || new_state->fastset_update) && dev->display.colour_load_luts)
            dev->display.colour_load_luts(new_state);
        intel_crtc_pre_plane_update(state, crtc);
        if (new_state->fastset_update)
            cen_update_active_outputs(state, crtc, new_state);
    }

    if (new_state->fastset_update && !new_state->fbc_wanted)
        intel_fbc_disable(crtc);
    else
        intel_fbc_enable(state, crtc);

    intel_pipe_evade_begin(new_state);
    if (!modeset)
        cen_pipe_registers(old_state, new_state);
    if (dev->display.update_wm_in_commit)
        dev->display.update_wm_in_commit(state, crtc);
    if (DISPLAY_VER(dev) >= 9)
        skl_planes_commit_ordered(state, crtc);
    else
        i9xx_planes_commit(state, crtc);
    if (DISPLAY_VER(dev) >= 9 && !modeset)
        skl_unused_scalers_detach(new_state);
    intel_pipe_evade_end(new_state);

    if (!modeset && new_state->fastset_update && old_state->from_firmware)
        intel_crtc_underrun_arm(crtc, new_state);
}

void intel_commit_enables_plain(display_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!cen_new(e)->hw.active)
            continue;
        intel_crtc_enable_step(state, cen_crtc(e));
        intel_crtc_update_in_commit(state, cen_crtc(e));
    }
}

void skl_commit_enables_ordered(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    intel_ddb_range entries[VYRA_MAX_PIPES] = {};
    u8 update_pipes = 0;
    u8 modeset_pipes = 0;

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!cen_new(e)->hw.active)
            continue;
        intel_crtc* crtc = cen_crtc(e);
        if (intel_crtc_needs_modeset(cen_new(e))) {
            modeset_pipes |= cen_bit(crtc);
        } else {
            entries[crtc->pipe] = cen_old(e)->wm.skl.ddb;
            update_pipes |= cen_bit(crtc);
        }
    }

    // Pipes that keep running, in rounds. A round in which no new share
    // fits (no order exists) is reported, and the rest are updated in
    // state order rather than waiting for a round that never comes.
    while (update_pipes) {
        u8 before = update_pipes;
        for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
            intel_crtc* crtc = cen_crtc(e);
            if (!(update_pipes & cen_bit(crtc)))
                continue;
            if (skl_ddb_allocation_overlaps(&cen_new(e)->wm.skl.ddb, entries, VYRA_MAX_PIPES, crtc->pipe))
                continue;
            cen_ordered_update(state, e, entries, &update_pipes, modeset_pipes);
        }
        if (update_pipes != before)
            continue;
        vyra_dev_warn(dev, cen_display_label, __LINE__, "%s\n", "drm_WARN_ON(update_pipes == progress_before)");
        for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base))
            if (update_pipes & cen_bit(cen_crtc(e)))
                cen_ordered_update(state, e, entries, &update_pipes, modeset_pipes);
    }

    update_pipes = modeset_pipes;

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        intel_crtc* crtc = cen_crtc(e);
        if (!(modeset_pipes & cen_bit(crtc)) || !cen_enables_first(cen_new(e)))
            continue;
        modeset_pipes = static_cast<u8>(modeset_pipes & ~cen_bit(crtc));
        intel_crtc_enable_step(state, crtc);
    }
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        intel_crtc* crtc = cen_crtc(e);
        if (!(modeset_pipes & cen_bit(crtc)))
            continue;
        modeset_pipes = static_cast<u8>(modeset_pipes & ~cen_bit(crtc));
        intel_crtc_enable_step(state, crtc);
    }

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        intel_crtc* crtc = cen_crtc(e);
        if (!(update_pipes & cen_bit(crtc)))
            continue;
        const intel_ddb_range* new_ddb = &cen_new(e)->wm.skl.ddb;
        if (skl_ddb_allocation_overlaps(new_ddb, entries, VYRA_MAX_PIPES, crtc->pipe))
            vyra_dev_warn(dev, cen_display_label, __LINE__, "%s\n",
                          "drm_WARN_ON(skl_ddb_allocation_overlaps(&new_crtc_state->wm.skl.ddb, entries, "
                          "VYRA_MAX_PIPES, pipe))");
        entries[crtc->pipe] = *new_ddb;
        update_pipes = static_cast<u8>(update_pipes & ~cen_bit(crtc));
        intel_crtc_update_in_commit(state, crtc);
    }

    if (modeset_pipes)
        vyra_dev_warn(dev, cen_display_label, __LINE__, "%s\n", "drm_WARN_ON(modeset_pipes)");
    if (update_pipes)
        vyra_dev_warn(dev, cen_display_label, __LINE__, "%s\n", "drm_WARN_ON(update_pipes)");
}

}  // namespace vmod
