// The legacy plane, set-config and page-flip entry points, each built as a
// one-shot atomic update, and the whole-display operations: every CRTC off,
// snapshots, suspend and resume.
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_probe_helper.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Runs fill on a new update for dev under ctx, then drops the caller's
// reference on the update; fill commits it.
template <typename Fill>
int one_shot(drm_dev* dev, drm_kms_acquire_ctx* ctx, Fill fill)
{
    // The creation reference stays with this function, so the one put below covers both a failed
    // fill and a finished commit. A commit that outlives the call must hold a reference of its
    // own, as drm_atomic_helper_run_commit does.
    drm_kms_atomic_state* state = drm_atomic_state_create(dev);
    if (!state)
        return -ENOMEM;
    // Set before fill runs, because fill starts by fetching object states under this context.
    state->acquire_ctx = ctx;
    int ret = fill(state);
    drm_atomic_state_put(state);
    return ret;
}

// The CRTC's state with the event and the new framebuffer on its primary
// plane; a flip never becomes a modeset.
int drm_atomic_helper_flip_prepare(drm_kms_atomic_state* state, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                   drm_kms_vblank_event* event, u32 flags)
{
    drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state))
        return PTR_ERR(crtc_state);
    // The event travels in the new CRTC state, so it has to be in place before the caller commits.
    crtc_state->pending_vblank_event = event;
    // Reduces the flag bit to 0 or 1 instead of storing its raw value.
    crtc_state->flip_async = (flags & DRM_MODE_PAGE_FLIP_ASYNC) ? 1 : 0;

    drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, crtc->primary);
    if (IS_ERR(plane_state))
        return PTR_ERR(plane_state);
    // The CRTC link and the framebuffer are set as a pair: plane_disabling warns about a plane
    // state that has just one of them.
    int ret = drm_atomic_plane_state_link_crtc(plane_state, crtc);
    if (ret)
        return ret;
    drm_atomic_plane_state_set_fb(plane_state, fb);
    // Without this permission the update is refused if it turns out to need a full modeset, for
    // instance because of the new framebuffer.
    state->flags &= ~DRM_ATOMIC_MODESET_ALLOWED;

    // The fetched state still carries the CRTC's current active value, since nothing above changes
    // it. On -EINVAL neither flip function commits, and one_shot drops the half-built update.
    if (!crtc_state->active) {
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[CRTC:%d:%s] disabled, rejecting legacy flip\n", crtc->base.id,
                        crtc->name);
        return -EINVAL;
    }
    return 0;
}

// Runs op under every modeset lock of dev (mode_config.mutex first for a
// driver that is not atomic), backing off and retrying on -EDEADLK.
template <typename Op>
int with_all_locks(drm_dev* dev, Op op)
{
    // Read once, so that the acquire and the release below rest on the same answer.
    bool legacy = !drm_drv_uses_atomic_modeset(dev);
    if (legacy)
        zuv_mutex_acquire(&dev->mode_config.mutex);
    // op can run more than once, because -EDEADLK drops the locks and starts the lambda again. It
    // must therefore build its work afresh on each call and leave nothing behind when it fails.
    int ret = drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) -> int {
        // op is entered only with every lock held; a failure to lock is returned without calling
        // it.
        int err = drm_modeset_lock_every_object(dev, ctx);
        return err ? err : op(ctx);
    });
    if (legacy)
        zuv_mutex_release(&dev->mode_config.mutex);
    return ret;
}

}  // namespace

// ---------------------------------------------------------------------------
// Legacy entry points.

int drm_atomic_helper_legacy_update_plane(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                          int crtc_x, int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y,
                                          u32 src_w, u32 src_h, drm_kms_acquire_ctx* ctx)
{
    // All the changes go into a private update, so an error at any step leaves the plane as it
    // was.
    return one_shot(plane->dev, ctx, [&](drm_kms_atomic_state* state) -> int {
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return PTR_ERR(plane_state);
        int ret = drm_atomic_plane_state_link_crtc(plane_state, crtc);
        if (ret)
            return ret;
        drm_atomic_plane_state_set_fb(plane_state, fb);
        // The CRTC rectangle is in whole pixels, while the source rectangle is in 16.16 fixed
        // point: a src_x of 0x00640000 means column 100.
        plane_state->crtc_x = crtc_x;
        plane_state->crtc_y = crtc_y;
        plane_state->crtc_w = crtc_w;
        plane_state->crtc_h = crtc_h;
        plane_state->src_x = src_x;
        plane_state->src_y = src_y;
        plane_state->src_w = src_w;
        plane_state->src_h = src_h;
        // The cursor moves without waiting for vblank.
        if (plane == crtc->cursor)
            state->flags |= DRM_ATOMIC_LEGACY_CURSOR;
        return drm_atomic_commit_blocking(state);
    });
}

// Switches the plane off through its own small update. A plane that is already off has no CRTC in
// its state, which the cursor test allows for.
int drm_atomic_helper_legacy_disable_plane(drm_kms_plane* plane, drm_kms_acquire_ctx* ctx)
{
    return one_shot(plane->dev, ctx, [&](drm_kms_atomic_state* state) -> int {
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state))
            return PTR_ERR(plane_state);
        // Tested before the disable, while the state still names the CRTC that the plane is
        // leaving.
        if (plane_state->crtc && plane_state->crtc->cursor == plane)
            state->flags |= DRM_ATOMIC_LEGACY_CURSOR;
        int ret = drm_atomic_plane_state_disable(plane_state);
        return ret ? ret : drm_atomic_commit_blocking(state);
    });
}

// Turns the legacy request into atomic state, settles encoder conflicts and only then commits; the
// first error ends the sequence with nothing committed.
int drm_atomic_helper_legacy_set_config(drm_kms_mode_set* set, drm_kms_acquire_ctx* ctx)
{
    return one_shot(set->crtc->dev, ctx, [&](drm_kms_atomic_state* state) -> int {
        int ret = drm_atomic_state_apply_set_config(set, state);
        // A legacy mode set takes the encoders it needs from other CRTCs.
        if (!ret)
            ret = drm_atomic_helper_resolve_encoder_conflicts(state, true);
        return ret ? ret : drm_atomic_commit_blocking(state);
    });
}

// Queues the flip and returns without waiting for it to reach the screen; completion is reported
// through the event stored by drm_atomic_helper_flip_prepare.
int drm_atomic_helper_legacy_page_flip(drm_kms_crtc* crtc, drm_kms_framebuffer* fb, drm_kms_vblank_event* event,
                                       u32 flags, drm_kms_acquire_ctx* ctx)
{
    return one_shot(crtc->dev, ctx, [&](drm_kms_atomic_state* state) -> int {
        int ret = drm_atomic_helper_flip_prepare(state, crtc, fb, event, flags);
        return ret ? ret : drm_atomic_commit_nonblocking(state);
    });
}

int drm_atomic_helper_legacy_page_flip_target(drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                              drm_kms_vblank_event* event, u32 flags, u32 target,
                                              drm_kms_acquire_ctx* ctx)
{
    return one_shot(crtc->dev, ctx, [&](drm_kms_atomic_state* state) -> int {
        int ret = drm_atomic_helper_flip_prepare(state, crtc, fb, event, flags);
        if (ret)
            return ret;
        // drm_atomic_helper_flip_prepare has already fetched this CRTC into the update, so a null
        // here would be a logic error, hence the warning.
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
        if (WARN_ON(!crtc_state))
            return -EINVAL;
        // Has to be written before the commit, which hands the state over to the worker.
        crtc_state->target_vblank_count = target;
        return drm_atomic_commit_nonblocking(state);
    });
}

// ---------------------------------------------------------------------------
// The whole display.

int drm_atomic_helper_disable_every_crtc(drm_dev* dev, drm_kms_acquire_ctx* ctx)
{
    // Works in two stages: the CRTC loop switches each one off and pulls its planes and connectors
    // into the update, then the later loops detach what was collected. Everything goes dark in a
    // single commit, or nothing does if a step before it fails.
    return one_shot(dev, ctx, [&](drm_kms_atomic_state* state) -> int {
        mode_config* config = &dev->mode_config;
        for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head)) {
            drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
            if (IS_ERR(crtc_state))
                return PTR_ERR(crtc_state);
            crtc_state->active = 0;
            // Clearing active alone would leave the CRTC configured but idle. Removing the mode as
            // well takes it out of use, so that its connectors and planes can be detached.
            int ret = drm_atomic_set_mode_for_crtc(crtc_state, nullptr);
            if (!ret)
                ret = drm_atomic_add_crtc_planes(state, crtc);
            if (!ret)
                ret = drm_atomic_add_crtc_connectors(state, crtc);
            if (ret)
                return ret;
        }
        // Has to follow the CRTC loop, which is what brings the connectors into the update.
        for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
            int ret = drm_atomic_connector_state_link_crtc(e->new_state, nullptr);
            if (ret)
                return ret;
        }
        for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
            int ret = drm_atomic_plane_state_link_crtc(e->new_state, nullptr);
            if (ret)
                return ret;
            // The framebuffer goes together with the CRTC link, which keeps the two both set or
            // both null.
            drm_atomic_plane_state_set_fb(e->new_state, nullptr);
        }
        return drm_atomic_commit_blocking(state);
    });
}

// The caller gets no result, so a failure shows up only in the log. The lambda still returns its
// error, because with_all_locks must see -EDEADLK in order to retry.
void drm_atomic_helper_disable_all_on_unload(drm_dev* dev)
{
    (void)with_all_locks(dev, [dev](drm_kms_acquire_ctx* ctx) {
        int ret = drm_atomic_helper_disable_every_crtc(dev, ctx);
        if (ret)
            drm_error_print("Disabling all crtc's during unload failed with %i\n", ret);
        return ret;
    });
}

// Copies the current state of every CRTC, plane and connector by fetching each into an update that
// is not committed here. The caller owns the returned reference; failure comes back as an error
// pointer, not as null.
drm_kms_atomic_state* drm_atomic_helper_snapshot_state(drm_dev* dev, drm_kms_acquire_ctx* ctx)
{
    drm_kms_atomic_state* state = drm_atomic_state_create(dev);
    if (!state)
        return ERR_PTR<drm_kms_atomic_state>(-ENOMEM);
    state->flags |= DRM_ATOMIC_IS_DUPLICATE;
    state->acquire_ctx = ctx;

    int ret = 0;
    mode_config* config = &dev->mode_config;
    for (drm_kms_crtc* crtc : drm_list_entries(&config->crtc_list, &drm_kms_crtc::head)) {
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
        if (IS_ERR(crtc_state)) {
            ret = PTR_ERR(crtc_state);
            goto err;
        }
    }
    for (drm_kms_plane* plane : drm_list_entries(&config->plane_list, &drm_kms_plane::head)) {
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state)) {
            ret = PTR_ERR(plane_state);
            goto err;
        }
    }
    {
        drm_connector_iter iter;
        drm_connector_iter_start(dev, &iter);
        while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
            drm_kms_connector_state* conn_state = drm_atomic_fetch_connector_state(state, connector);
            if (IS_ERR(conn_state)) {
                ret = PTR_ERR(conn_state);
                // Leaves the loop rather than jumping straight to err, so that the iterator is
                // finished on the error path too.
                break;
            }
        }
        drm_connector_iter_finish(&iter);
        if (ret)
            goto err;
    }
    // The context belongs to the caller's locking attempt, while the snapshot lives on after it.
    // drm_atomic_helper_recommit_saved_state puts in a new one.
    state->acquire_ctx = nullptr;
    return state;

err:
    // Drops the update together with the states gathered so far.
    drm_atomic_state_put(state);
    return ERR_PTR<drm_kms_atomic_state>(ret);
}

// Saves the display state and then switches everything off under one hold of the locks, so no
// other modeset can slip in between. The caller receives the snapshot's reference or an error
// pointer.
drm_kms_atomic_state* drm_atomic_helper_suspend_all(drm_dev* dev)
{
    drm_kms_atomic_state* snapshot = nullptr;
    int ret = with_all_locks(dev, [&](drm_kms_acquire_ctx* ctx) -> int {
        snapshot = drm_atomic_helper_snapshot_state(dev, ctx);
        if (IS_ERR(snapshot)) {
            int err = PTR_ERR(snapshot);
            // Cleared so that no error pointer remains in the outer variable when the lambda is
            // run again.
            snapshot = nullptr;
            return err;
        }
        // The snapshot has to come first; taken after this call it would record a dark display.
        int err = drm_atomic_helper_disable_every_crtc(dev, ctx);
        if (err) {
            // This also covers -EDEADLK: the retry takes a new snapshot, so keeping this one would
            // leak it.
            drm_atomic_state_put(snapshot);
            snapshot = nullptr;
        }
        return err;
    });
    return ret ? ERR_PTR<drm_kms_atomic_state>(ret) : snapshot;
}

// Commits a saved update against the present state. The caller keeps its reference, and the
// function can be called again with another context if the commit asks for a retry.
int drm_atomic_helper_recommit_saved_state(drm_kms_atomic_state* state, drm_kms_acquire_ctx* ctx)
{
    state->acquire_ctx = ctx;
    // The states the snapshot was copied from are long gone: the update
    // now replaces whatever is current.
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state))
        e->old_state = e->ptr->state;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state))
        e->old_state = e->ptr->state;
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state))
        e->old_state = e->ptr->state;
    int ret = drm_atomic_commit_blocking(state);
    // Cleared on failure as well, because the context does not outlive this attempt.
    state->acquire_ctx = nullptr;
    return ret;
}

// Uses up the caller's reference on state whether or not the commit succeeds, so the pointer must
// not be used afterwards.
int drm_atomic_helper_resume_all(drm_dev* dev, drm_kms_atomic_state* state)
{
    // Runs before the recommit, so the old states picked up there are the ones left by this reset
    // rather than those from before the suspend.
    drm_mode_config_reset_all(dev);
    int ret = with_all_locks(
        dev, [state](drm_kms_acquire_ctx* ctx) { return drm_atomic_helper_recommit_saved_state(state, ctx); });
    drm_atomic_state_put(state);
    return ret;
}

// Stops output polling, then saves and disables the display. A null dev counts as success, which
// lets a driver call this before it has a display device.
int drm_mode_config_suspend_outputs(drm_dev* dev)
{
    if (!dev)
        return 0;
    mode_config* config = &dev->mode_config;
    // Polling stops first, so that no probe runs against outputs that are being switched off.
    if (config->poll_enabled)
        drm_output_poll_disable(dev);
    drm_kms_atomic_state* state = drm_atomic_helper_suspend_all(dev);
    if (IS_ERR(state)) {
        // Relies on poll_enabled keeping its value across drm_output_poll_disable: it tells here,
        // and again on resume, whether polling should be restarted.
        if (config->poll_enabled)
            drm_output_poll_enable(dev);
        return PTR_ERR(state);
    }
    // The snapshot's reference now belongs to the configuration until
    // drm_mode_config_resume_outputs hands it on.
    config->suspend_state = state;
    return 0;
}

int drm_mode_config_resume_outputs(drm_dev* dev)
{
    if (!dev)
        return 0;
    mode_config* config = &dev->mode_config;
    // Catches a resume without a matching suspend, and a second resume, since the pointer is
    // cleared below.
    if (WARN_ON(!config->suspend_state))
        return -EINVAL;
    int ret = drm_atomic_helper_resume_all(dev, config->suspend_state);
    if (ret)
        drm_error_print("Failed to resume (%d)\n", ret);
    // Cleared even after a failure, because drm_atomic_helper_resume_all has already dropped the
    // reference.
    config->suspend_state = nullptr;
    // Polling comes back even when the restore failed, so that output changes are still noticed.
    if (config->poll_enabled)
        drm_output_poll_enable(dev);
    return ret;
}

}  // namespace vmod
