// Programming an installed update through the helper operation tables:
// disables, the legacy fields, mode sets, enables, planes, events of CRTCs
// without vblank interrupts, the vblank wait; the default commit tails and
// the generic commit built from them and the commit bookkeeping.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_self_refresh_helper.h>
#include <drm/drm_vblank.h>
#include <drm/drm_writeback.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

namespace vmod {

// One vblank is waited for at most this long: 100 ms.
static constexpr s32 vblank_wait_ticks = 10;

#define program_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

// Gives null for an encoder with no bridges; the callers pass that straight to the bridge chain
// calls without testing it.
static drm_kms_bridge* program_first_bridge(drm_kms_encoder* encoder)
{
    return list_first_entry_or_null(&encoder->bridge_chain, &drm_kms_bridge::chain_node);
}

// Decides whether hardware is running that has to be stopped. A CRTC in self-refresh counts as
// running although its active flag may be 0. With old active 0 and self-refresh 1, a new state
// with active 1 and self-refresh 0 gives false, while a new state with both 0 gives true.
bool drm_atomic_helper_crtc_must_disable(const drm_kms_crtc_state* old_state, const drm_kms_crtc_state* new_state)
{
    // disable_encoders passes null when the connector ends up on no CRTC, so only the old state
    // can decide.
    if (!new_state)
        return old_state->active || old_state->self_refresh_active;
    return old_state->active || (old_state->self_refresh_active && !new_state->active) ||
           new_state->self_refresh_active;
}

// ---------------------------------------------------------------------------
// Disables and enables.

static void disable_encoders(drm_kms_atomic_state* state)
{
    // Walks the old routing, since what must be stopped is what was running before this update.
    // The new states are already installed, so crtc->state below is the new state of the old CRTC.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (!e->old_state->crtc)
            continue;
        drm_kms_crtc* crtc = e->old_state->crtc;
        drm_kms_crtc_state* old_crtc_state = drm_atomic_get_old_crtc_state(state, crtc);
        // This is the state of the CRTC the connector is going to, which can differ from the one
        // it leaves.
        drm_kms_crtc_state* new_crtc_state =
            e->new_state->crtc ? drm_atomic_get_new_crtc_state(state, e->new_state->crtc) : nullptr;
        if (!old_crtc_state || !drm_atomic_helper_crtc_must_disable(old_crtc_state, new_crtc_state) ||
            !drm_crtc_state_needs_modeset(crtc->state))
            continue;

        // Taken from the old state, as the new one may name another encoder or none.
        drm_kms_encoder* encoder = e->old_state->routed_encoder;
        if (WARN_ON(!encoder))
            continue;
        const drm_kms_encoder_helper_ops* funcs = encoder->helper_private;
        program_dbg("disabling [ENCODER:%d:%s]\n", encoder->base.id, encoder->name);

        drm_kms_bridge* bridge = program_first_bridge(encoder);
        // The bridges are disabled while the encoder still runs, and their post-disable step
        // follows once it has stopped.
        drm_bridge_chain_atomic_disable_all(bridge, state);
        if (funcs) {
            // The first hook that fits is the only one called. prepare is considered only if the
            // connector still has a CRTC, so an encoder going idle falls through to disable or
            // dpms.
            if (funcs->atomic_disable)
                funcs->atomic_disable(encoder, state);
            else if (e->new_state->crtc && funcs->prepare)
                funcs->prepare(encoder);
            else if (funcs->disable)
                funcs->disable(encoder);
            else if (funcs->dpms)
                funcs->dpms(encoder, DRM_MODE_DPMS_OFF);
        }
        drm_bridge_chain_atomic_post_disable_all(bridge, state);
    }
}

static void disable_crtcs(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (!drm_crtc_state_needs_modeset(e->new_state) ||
            !drm_atomic_helper_crtc_must_disable(e->old_state, e->new_state))
            continue;
        drm_kms_crtc* crtc = e->ptr;
        const drm_kms_crtc_helper_ops* funcs = crtc->helper_private;
        program_dbg("disabling [CRTC:%d:%s]\n", crtc->base.id, crtc->name);

        if (funcs) {
            // A CRTC that stays enabled gets prepare ahead of atomic_disable, the reverse of the
            // order used for encoders.
            if (e->new_state->enable && funcs->prepare)
                funcs->prepare(crtc);
            else if (funcs->atomic_disable)
                funcs->atomic_disable(crtc, state);
            else if (funcs->disable)
                funcs->disable(crtc);
            else if (funcs->dpms)
                funcs->dpms(crtc, DRM_MODE_DPMS_OFF);
        }

        // A switched-off CRTC refuses vblank references.
        if (!drm_dev_has_vblank(dev))
            continue;
        // Taken only as a probe: -EINVAL is expected from a CRTC that is off, and 0 from one in
        // self-refresh, whose vblanks must keep working. A reference that was granted is returned
        // below.
        int ret = drm_crtc_vblank_get(crtc);
        if (e->new_state->self_refresh_active)
            WARN_ONCE(ret != 0, "driver disabled vblank in self-refresh\n");
        else
            WARN_ONCE(ret != -EINVAL, "driver forgot to call drm_crtc_vblank_off()\n");
        if (ret == 0)
            drm_crtc_vblank_unref(crtc);
    }
}

// Stops the old configuration and loads the new modes without starting anything. It expects the
// new states to be installed already, since it and its helpers read them through crtc->state.
void drm_atomic_helper_apply_disables(drm_dev* dev, drm_kms_atomic_state* state)
{
    // Encoders stop before the CRTCs that feed them. The legacy fields change only after both, so
    // the disable hooks still see the old encoder and CRTC links.
    disable_encoders(state);
    disable_crtcs(dev, state);
    drm_atomic_helper_sync_legacy_state(dev, state);
    drm_atomic_helper_set_vblank_timings(state);

    // Only a changed mode is set again; a change of active alone is not.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        // A CRTC without enable has no mode to program, even if its mode has just been removed.
        if (!(e->new_state->changed & DRM_CRTC_MODE_CHANGED) || !e->new_state->enable)
            continue;
        const drm_kms_crtc_helper_ops* funcs = e->ptr->helper_private;
        if (funcs && funcs->mode_set_nofb) {
            program_dbg("modeset on [CRTC:%d:%s]\n", e->ptr->base.id, e->ptr->name);
            funcs->mode_set_nofb(e->ptr);
        }
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (!e->new_state->routed_encoder || !e->new_state->crtc)
            continue;
        drm_kms_crtc_state* crtc_state = e->new_state->crtc->state;
        // Changed connectors count as well, because an encoder newly attached to a CRTC needs the
        // mode even if the mode itself is the same.
        if (!(crtc_state->changed & (DRM_CRTC_MODE_CHANGED | DRM_CRTC_CONNECTORS_CHANGED)))
            continue;
        drm_kms_encoder* encoder = e->new_state->routed_encoder;
        const drm_kms_encoder_helper_ops* funcs = encoder->helper_private;
        program_dbg("modeset on [ENCODER:%d:%s]\n", encoder->base.id, encoder->name);
        if (funcs && funcs->atomic_mode_set)
            funcs->atomic_mode_set(encoder, crtc_state, e->new_state);
        else if (funcs && funcs->mode_set)
            funcs->mode_set(encoder, &crtc_state->mode, &crtc_state->adjusted_mode);
        // Runs after the encoder's own hook, and also for an encoder that has no hooks at all.
        drm_bridge_chain_run_mode_set(program_first_bridge(encoder), &crtc_state->mode, &crtc_state->adjusted_mode);
    }
}

// Starts what the disables stopped, in the opposite order: CRTCs first, so that a signal is
// present, then encoders with their bridges, and writeback jobs last.
void drm_atomic_helper_apply_enables(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        // Both flags are needed: a CRTC can be enabled, meaning it has a mode, and yet inactive,
        // and then it stays off.
        if (!drm_crtc_state_needs_modeset(e->new_state) || !e->new_state->active ||
            !e->new_state->enable)
            continue;
        const drm_kms_crtc_helper_ops* funcs = e->ptr->helper_private;
        program_dbg("enabling [CRTC:%d:%s]\n", e->ptr->base.id, e->ptr->name);
        if (funcs && funcs->atomic_enable)
            funcs->atomic_enable(e->ptr, state);
        else if (funcs && funcs->commit)
            funcs->commit(e->ptr);
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (!e->new_state->routed_encoder || !e->new_state->crtc)
            continue;
        drm_kms_crtc_state* crtc_state = e->new_state->crtc->state;
        // An encoder follows its CRTC: it is left alone if that CRTC stays off or was not part of
        // a modeset.
        if (!crtc_state->active || !drm_crtc_state_needs_modeset(crtc_state))
            continue;
        drm_kms_encoder* encoder = e->new_state->routed_encoder;
        const drm_kms_encoder_helper_ops* funcs = encoder->helper_private;
        program_dbg("enabling [ENCODER:%d:%s]\n", encoder->base.id, encoder->name);
        drm_kms_bridge* bridge = program_first_bridge(encoder);
        // The bridges are prepared before the encoder starts to send and fully enabled once it
        // does, mirroring the two disable steps.
        drm_bridge_chain_atomic_pre_enable_all(bridge, state);
        if (funcs) {
            if (funcs->atomic_enable)
                funcs->atomic_enable(encoder, state);
            else if (funcs->enable)
                funcs->enable(encoder);
            else if (funcs->commit)
                funcs->commit(encoder);
        }
        drm_bridge_chain_atomic_enable_all(bridge, state);
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        const drm_kms_connector_helper_ops* funcs = e->ptr->helper_private;
        // A writeback connector with no job, or with a job that has no framebuffer, has nothing to
        // write in this update.
        if (!funcs || !funcs->atomic_commit || !e->new_state->wb_job || !e->new_state->wb_job->fb)
            continue;
        WARN_ON(e->ptr->connector_type != DRM_MODE_CONNECTOR_WRITEBACK);
        funcs->atomic_commit(e->ptr, state);
    }
}

// ---------------------------------------------------------------------------
// Legacy fields and vblank timings.

void drm_atomic_helper_sync_legacy_state(drm_dev* dev, drm_kms_atomic_state* state)
{
    // All old links are cut before the next loop makes any new one. In a single pass, an encoder
    // moving from connector A to connector B could be linked for B first and then lose its CRTC
    // when A is cleared.
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        drm_kms_connector* connector = e->ptr;
        if (connector->encoder) {
            WARN_ON(!connector->encoder->crtc);
            connector->encoder->crtc = nullptr;
            connector->encoder = nullptr;
        }
        // A connector that leaves its CRTC drives nothing, whatever that
        // CRTC does afterwards.
        drm_kms_crtc* crtc = e->new_state->crtc;
        // dpms is left as it is in two cases: the connector stays on a CRTC that needs no modeset,
        // or it had no CRTC before and has none now.
        if (crtc ? !drm_crtc_state_needs_modeset(crtc->state) : !e->old_state->crtc)
            continue;
        connector->dpms = crtc && crtc->state->active ? DRM_MODE_DPMS_ON : DRM_MODE_DPMS_OFF;
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        if (!e->new_state->crtc)
            continue;
        drm_kms_encoder* encoder = e->new_state->routed_encoder;
        if (WARN_ON(!encoder))
            continue;
        // Sets both directions of the link, connector to encoder and encoder to CRTC, which the
        // first loop will take apart again on the next update.
        e->ptr->encoder = encoder;
        encoder->crtc = e->new_state->crtc;
    }

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc* crtc = e->ptr;
        drm_mode_copy_keep_head(&crtc->mode, &e->new_state->mode);
        crtc->enabled = e->new_state->enable;
        // Null when the primary plane is not part of this update; x and y then keep their earlier
        // values.
        drm_kms_plane_state* primary = crtc->primary ? drm_atomic_get_new_plane_state(state, crtc->primary) : nullptr;
        if (primary && primary->crtc == crtc) {
            // Drops the fraction of the 16.16 source position: 0x00648000, which is 100.5, gives
            // 100.
            crtc->x = static_cast<int>(primary->src_x >> 16);
            crtc->y = static_cast<int>(primary->src_y >> 16);
        }
    }
}

void drm_atomic_helper_set_vblank_timings(drm_kms_atomic_state* state)
{
    // Goes by enable rather than active, so a CRTC that has a mode but is switched off also gets
    // its timings. They come from adjusted_mode, the mode as the hardware will run it.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state))
        if (e->new_state->enable)
            drm_crtc_vblank_set_timing(e->ptr, &e->new_state->adjusted_mode);
}

// ---------------------------------------------------------------------------
// Planes.

// Going from a CRTC to none; a state with only one of CRTC and framebuffer
// is a driver fault.
static bool plane_disabling(const drm_kms_plane_state* old_state, const drm_kms_plane_state* new_state)
{
    WARN_ON((new_state->crtc == nullptr) != (new_state->fb == nullptr));
    return old_state->crtc && !new_state->crtc;
}

static bool plane_crtc_active(const drm_kms_plane_state* state)
{
    // Looks at the CRTC's installed state even when it is given an old plane state, so the answer
    // is whether that CRTC is active after this update.
    return state->crtc && state->crtc->state->active;
}

// begin or flush on each CRTC of the update (only active ones when asked).
static void crtcs_begin_or_flush(drm_kms_atomic_state* state, bool active_only, bool flush)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (!e->ptr->helper_private || (active_only && !e->new_state->active))
            continue;
        // A single loop serves both phases, which means begin and flush reach the same set of
        // CRTCs.
        auto hook = flush ? e->ptr->helper_private->atomic_flush : e->ptr->helper_private->atomic_begin;
        if (hook)
            hook(e->ptr, state);
    }
}

// Brackets all plane changes between begin and flush on the CRTCs, so that a driver can hold them
// back and let them take effect together. The flags restrict which CRTCs and planes are touched.
void drm_atomic_helper_update_planes(drm_dev* dev, drm_kms_atomic_state* state, u32 flags)
{
    bool active_only = flags & DRM_PLANES_ACTIVE_ONLY;
    bool skip_disable_on_modeset = flags & DRM_PLANES_SKIP_DISABLE_ON_MODESET;

    // Every CRTC is begun before the first plane is touched, because the plane loop is not grouped
    // by CRTC.
    crtcs_begin_or_flush(state, active_only, false);
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        const drm_kms_plane_helper_ops* funcs = e->ptr->helper_private;
        if (!funcs)
            continue;
        bool disabling = plane_disabling(e->old_state, e->new_state);
        if (active_only) {
            // A plane leaving an active CRTC is still switched off there.
            if (!disabling && !plane_crtc_active(e->new_state))
                continue;
            // The new state of a plane being disabled names no CRTC, so the test has to use the
            // old one.
            if (disabling && !plane_crtc_active(e->old_state))
                continue;
        }
        if (disabling && funcs->atomic_disable) {
            // With this flag, a plane whose old CRTC goes through a modeset is left to that CRTC's
            // own disable; calling the hook as well would switch it off twice.
            if (skip_disable_on_modeset && drm_crtc_state_needs_modeset(e->old_state->crtc->state))
                continue;
            funcs->atomic_disable(e->ptr, state);
        } else if ((e->new_state->crtc || disabling) && funcs->atomic_update) {
            // Reached also by a plane being disabled whose driver has no atomic_disable; the
            // update hook then sees a new state without a CRTC. A plane that was off and stays off
            // gets no call.
            funcs->atomic_update(e->ptr, state);
        }
    }
    crtcs_begin_or_flush(state, active_only, true);
}

// Does the work of drm_atomic_helper_update_planes for one CRTC, for drivers that program each
// CRTC separately. The new CRTC state must be in the update, as it is used without a null test.
void drm_atomic_helper_update_crtc_planes(drm_kms_crtc_state* old_crtc_state)
{
    drm_kms_crtc* crtc = old_crtc_state->crtc;
    drm_kms_atomic_state* state = old_crtc_state->owner_state;
    drm_kms_crtc_state* new_crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
    const drm_kms_crtc_helper_ops* crtc_funcs = crtc->helper_private;
    // The union takes in planes that leave as well as planes that arrive: an old mask of 0b011 and
    // a new one of 0b110 give 0b111.
    u32 plane_mask = old_crtc_state->plane_mask | new_crtc_state->plane_mask;

    if (crtc_funcs && crtc_funcs->atomic_begin)
        crtc_funcs->atomic_begin(crtc, state);
    for (list_head* pos = crtc->dev->mode_config.plane_list.next; pos != &crtc->dev->mode_config.plane_list;
         pos = pos->next) {
        drm_kms_plane* plane = container_of(pos, &drm_kms_plane::head);
        if (!(plane_mask & drm_plane_mask(plane)))
            continue;
        drm_kms_plane_state* old_state = drm_atomic_get_old_plane_state(state, plane);
        drm_kms_plane_state* new_state = drm_atomic_get_new_plane_state(state, plane);
        const drm_kms_plane_helper_ops* funcs = plane->helper_private;
        // A plane in the mask that is not part of the update has no new state and needs no
        // programming.
        if (!new_state || !funcs)
            continue;
        // A plane moving straight to another CRTC does not fit this path, since only one CRTC is
        // begun and flushed here.
        WARN_ON(new_state->crtc && new_state->crtc != crtc);
        bool disabling = plane_disabling(old_state, new_state);
        if (disabling && funcs->atomic_disable)
            funcs->atomic_disable(plane, state);
        else if ((new_state->crtc || disabling) && funcs->atomic_update)
            funcs->atomic_update(plane, state);
    }
    if (crtc_funcs && crtc_funcs->atomic_flush)
        crtc_funcs->atomic_flush(crtc, state);
}

// Switches off the planes the CRTC had in its old state, whatever the new state says. The begin,
// disable and flush hooks all receive a null update, so a driver using this function must not read
// state through that argument.
void drm_atomic_helper_disable_crtc_planes(drm_kms_crtc_state* old_crtc_state, bool atomic)
{
    drm_kms_crtc* crtc = old_crtc_state->crtc;
    const drm_kms_crtc_helper_ops* crtc_funcs = crtc->helper_private;

    if (atomic && crtc_funcs && crtc_funcs->atomic_begin)
        crtc_funcs->atomic_begin(crtc, nullptr);
    for (list_head* pos = crtc->dev->mode_config.plane_list.next; pos != &crtc->dev->mode_config.plane_list;
         pos = pos->next) {
        drm_kms_plane* plane = container_of(pos, &drm_kms_plane::head);
        const drm_kms_plane_helper_ops* funcs = plane->helper_private;
        if (!(old_crtc_state->plane_mask & drm_plane_mask(plane)) || !funcs)
            continue;
        // WARN_ON returns the value of its condition, so a missing hook is reported and the plane
        // is skipped.
        if (!WARN_ON(!funcs->atomic_disable))
            funcs->atomic_disable(plane, nullptr);
    }
    if (atomic && crtc_funcs && crtc_funcs->atomic_flush)
        crtc_funcs->atomic_flush(crtc, nullptr);
}

// ---------------------------------------------------------------------------
// Events and vblanks.

void drm_atomic_helper_send_vblankless_events(drm_kms_atomic_state* state)
{
    // A CRTC flagged this way raises no interrupt to complete its event, so the event is delivered
    // from here; otherwise whoever waits for it would wait for good.
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (!(e->new_state->changed & DRM_CRTC_SKIP_VBLANK_EVENT))
            continue;
        // The guard is held for one turn of the loop, covering both the delivery and the clearing.
        // Clearing the pointer keeps the event from being sent twice.
        irq_lock_guard event_lock;
        if (e->new_state->pending_vblank_event) {
            drm_crtc_deliver_vblank_event(e->ptr, e->new_state->pending_vblank_event);
            e->new_state->pending_vblank_event = nullptr;
        }
    }
}

// One vblank of every active CRTC of the update, each waited for up to
// its time-out.
static void drm_atomic_helper_await_next_vblank(drm_kms_atomic_state* state)
{
    // The mask records which CRTCs gave a vblank reference, so the second loop waits for and
    // releases exactly those.
    u32 crtc_mask = 0;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (!e->new_state->active || drm_crtc_vblank_get(e->ptr) != 0)
            continue;
        crtc_mask |= drm_crtc_mask(e->ptr);
        // All counts are read before the first wait, so the waits overlap. Two CRTCs at 60 Hz cost
        // about one frame of some 17 ms rather than two.
        e->last_vblank_count = drm_crtc_vblank_read_count(e->ptr);
    }

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc* crtc = e->ptr;
        if (!(crtc_mask & drm_crtc_mask(crtc)))
            continue;
        // Any change of the counter ends the wait, so a wrap to zero does no harm. The result is 0
        // on time-out and the ticks left otherwise, which is what the warning tests.
        s32 left = wait_event_timeout(
            drm_crtc_vblank_waiters(crtc),
            [&] { return drm_crtc_vblank_read_count(crtc) != e->last_vblank_count; }, vblank_wait_ticks);
        WARN(!left, "[CRTC:%d:%s] vblank wait timed out\n", crtc->base.id, crtc->name);
        // Done after a time-out too, to balance the reference taken in the first loop.
        drm_crtc_vblank_unref(crtc);
    }
}

void drm_atomic_helper_await_vblanks(drm_dev*, drm_kms_atomic_state* state)
{
    // A cursor update is not paced by vblank.
    if (state->flags & DRM_ATOMIC_LEGACY_CURSOR)
        return;
    drm_atomic_helper_await_next_vblank(state);
}

// ---------------------------------------------------------------------------
// Commit tails and the generic commit.

// The programming order differs between the two tails; what follows it
// does not.
static void commit_tail_finish(drm_dev* dev, drm_kms_atomic_state* state)
{
    // Events are sent before hardware done is signalled, because they are read from the new CRTC
    // states. Old framebuffers are released only after the vblank wait, since the hardware may
    // scan them out until then.
    drm_atomic_helper_send_vblankless_events(state);
    drm_atomic_helper_signal_hw_done(state);
    drm_atomic_helper_await_vblanks(dev, state);
    drm_atomic_helper_release_plane_fbs(dev, state);
}

void drm_atomic_helper_default_commit_tail(drm_kms_atomic_state* state)
{
    drm_dev* dev = state->dev;
    drm_atomic_helper_apply_disables(dev, state);
    // Planes are programmed while CRTCs due for a modeset are still off. With flags 0, planes on
    // inactive CRTCs are handled as well.
    drm_atomic_helper_update_planes(dev, state, 0);
    drm_atomic_helper_apply_enables(dev, state);
    commit_tail_finish(dev, state);
}

void drm_atomic_helper_commit_tail_enables_first(drm_kms_atomic_state* state)
{
    drm_dev* dev = state->dev;
    drm_atomic_helper_apply_disables(dev, state);
    // For hardware whose planes can be programmed only while the CRTC is running. This is why the
    // plane step that follows is limited to active CRTCs.
    drm_atomic_helper_apply_enables(dev, state);
    drm_atomic_helper_update_planes(dev, state, DRM_PLANES_ACTIVE_ONLY);
    commit_tail_finish(dev, state);
}

// Carries out an installed update, either on the caller's thread or from the worker. It cannot
// report failure, and it consumes one reference on state.
void drm_atomic_helper_run_commit_tail(drm_kms_atomic_state* state)
{
    drm_dev* dev = state->dev;
    ktime_t start = ktime_now();

    // Not interruptible: the update is installed and must be carried out.
    (void)drm_atomic_helper_await_plane_fences(dev, state, false);
    // Keeps updates that touch the same CRTC in order: the hardware is not programmed until the
    // earlier commits are through.
    drm_atomic_helper_await_prior_commits(state);

    // Read before hardware done, after which the new states may go.
    u32 self_refresh_mask = 0;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state))
        if (e->new_state->self_refresh_active)
            self_refresh_mask |= drm_crtc_mask(e->ptr);

    const drm_kms_config_helper_ops* helpers = dev->mode_config.helpers;
    if (helpers && helpers->atomic_commit_tail)
        helpers->atomic_commit_tail(state);
    else
        drm_atomic_helper_default_commit_tail(state);

    // The time includes the waits for fences and earlier commits. The division cuts off fractions,
    // so 16.7 ms is recorded as 16 and anything below 1 ms is not recorded.
    s64 commit_time_ms = ktime_sub(ktime_now(), start) / NSEC_PER_MSEC;
    if (commit_time_ms > 0)
        drm_self_refresh_record_commit_time(state, static_cast<u32>(commit_time_ms), self_refresh_mask);

    drm_atomic_helper_signal_cleanup_done(state);
    // Gives back the reference taken by drm_atomic_helper_run_commit; state may be gone after this
    // line.
    drm_atomic_state_put(state);
}

void drm_atomic_helper_commit_work_fn(work_item* work)
{
    drm_atomic_helper_run_commit_tail(container_of(work, &drm_kms_atomic_state::commit_work));
}

// Carries a checked update from preparation to hardware. Errors are possible up to the
// installation of the state; after that the function returns 0 and the tail finishes the work.
int drm_atomic_helper_run_commit(drm_dev* dev, drm_kms_atomic_state* state, bool nonblock)
{
    int ret;
    // The async path neither tracks the commit nor installs the new state: the plane hooks alter
    // the current state in place. The release that follows then lets go of the old framebuffers,
    // which the hooks have swapped into the new states.
    if (state->flags & DRM_ATOMIC_ASYNC_PLANE_UPDATE) {
        ret = drm_atomic_helper_prepare_plane_fbs(dev, state);
        if (ret)
            return ret;
        drm_atomic_helper_async_update_planes(dev, state);
        drm_atomic_helper_release_plane_fbs(dev, state);
        return 0;
    }

    ret = drm_atomic_helper_track_commits(state, nonblock);
    if (ret)
        return ret;
    work_item_setup(&state->commit_work, drm_atomic_helper_commit_work_fn);
    ret = drm_atomic_helper_prepare_plane_fbs(dev, state);
    // Returns directly rather than through err_release, which is meant for framebuffers that were
    // prepared successfully.
    if (ret)
        return ret;
    if (!nonblock) {
        // A blocking caller waits here, interruptibly, while the update can still be abandoned. A
        // nonblocking one leaves the wait to the tail, so as not to stall its thread.
        ret = drm_atomic_helper_await_plane_fences(dev, state, true);
        if (ret)
            goto err_release;
    }
    // The point of no return: once this succeeds the new states are current, and no later step
    // backs out.
    ret = drm_atomic_helper_install_state(state, true);
    if (ret)
        goto err_release;

    // The tail drops this reference.
    drm_atomic_state_get(state);
    if (nonblock)
        queue_work_item(WORK_CPU_ANY, system_unbound_wq, &state->commit_work);
    else
        drm_atomic_helper_run_commit_tail(state);
    return 0;

err_release:
    // Both jumps to this label happen before the new states are in place, so this releases the
    // framebuffers prepared for them.
    drm_atomic_helper_release_plane_fbs(dev, state);
    return ret;
}

void drm_atomic_helper_async_update_planes(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        drm_kms_plane* plane = e->ptr;
        const drm_kms_plane_helper_ops* funcs = plane->helper_private;
        if (WARN_ON_ONCE(!funcs || !funcs->atomic_async_update))
            continue;
        drm_kms_framebuffer* new_fb = e->new_state->fb;
        // Saved before the hook runs, because the hook changes plane->state and the last check
        // needs the earlier framebuffer.
        drm_kms_framebuffer* old_fb = plane->state->fb;
        funcs->atomic_async_update(plane, state);

        // The hook updates the current state in place and swaps the
        // framebuffers, so that releasing the new state releases the old one.
        drm_kms_plane_state* cur = plane->state;
        // These checks hold the driver to that contract: position and framebuffer must have
        // reached the current state, and the new state must now carry the old framebuffer. If it
        // did not, the release in drm_atomic_helper_run_commit would act on the one now in use.
        WARN_ON_ONCE(cur->fb != new_fb);
        WARN_ON_ONCE(cur->crtc_x != e->new_state->crtc_x);
        WARN_ON_ONCE(cur->crtc_y != e->new_state->crtc_y);
        WARN_ON_ONCE(cur->src_x != e->new_state->src_x);
        WARN_ON_ONCE(cur->src_y != e->new_state->src_y);
        WARN_ON_ONCE(e->new_state->fb != old_fb);
    }
}

}  // namespace vmod

#undef program_dbg
