// The bookkeeping steps of an atomic commit: a commit record per CRTC with
// its flip, hardware and cleanup completions, the stalls that keep a commit
// from running ahead of the display, framebuffer preparation and release,
// and the switch to the new states.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <drm/drm_writeback.h>
#include <vantu/completion.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

// Commits wait this long for each other's completions: 10 s.
static constexpr s32 helper_commit_wait_ticks = 1000;

#define commit_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

void drm_crtc_commit_setup(drm_kms_crtc_commit* commit, drm_kms_crtc* crtc)
{
    commit->crtc = crtc;
    commit->ref = 1;
    completion_setup(&commit->flip_done);
    completion_setup(&commit->hw_done);
    completion_setup(&commit->cleanup_done);
    list_init(&commit->commit_entry);
}

// The reference a vblank event holds goes with the event.
static void drm_crtc_commit_event_release(completion* flip_done)
{
    drm_crtc_commit_put(container_of(flip_done, &drm_kms_crtc_commit::flip_done));
}

static drm_kms_crtc_commit* commit_new(drm_kms_crtc* crtc)
{
    auto* commit = static_cast<drm_kms_crtc_commit*>(kzalloc(sizeof(drm_kms_crtc_commit), ALLOC_KERNEL));
    if (commit)
        drm_crtc_commit_setup(commit, crtc);
    return commit;
}

drm_kms_crtc_commit* drm_atomic_state_placeholder_commit(drm_kms_atomic_state* state)
{
    if (!state->fake_commit)
        state->fake_commit = commit_new(nullptr);
    return state->fake_commit;
}

// Only the newest commit and the one before it matter: a nonblocking commit
// may not queue behind a newest commit that has not flipped, and no commit
// runs ahead of the cleanup of the commit two back.
static int commit_stall(drm_kms_crtc* crtc, bool nonblock)
{
    drm_kms_crtc_commit* stall = nullptr;
    bool busy = false;
    {
        irq_lock_guard guard;
        drm_kms_crtc_commit* newest = list_first_entry_or_null(&crtc->commit_list, &drm_kms_crtc_commit::commit_entry);
        if (newest) {
            if (!completion_try_take(&newest->flip_done) && nonblock)
                busy = true;
            else if (newest->commit_entry.next != &crtc->commit_list)
                stall = drm_crtc_commit_get(container_of(newest->commit_entry.next, &drm_kms_crtc_commit::commit_entry));
        }
    }
    if (busy) {
        commit_dbg("[CRTC:%d:%s] busy with a previous commit\n", crtc->base.id, crtc->name);
        return -EBUSY;
    }
    if (!stall)
        return 0;

    s32 ret = completion_wait_intr_timeout(&stall->cleanup_done, helper_commit_wait_ticks);
    if (ret == 0)
        drm_error_print("[CRTC:%d:%s] cleanup_done timed out\n", crtc->base.id, crtc->name);
    drm_crtc_commit_put(stall);
    return ret < 0 ? ret : 0;
}

// A connector or plane of the update: refused when nonblocking behind a
// commit of its own that has not flipped, else it shares the record of its
// CRTC (the old one when it leaves the CRTCs) or the placeholder.
template <typename Entry>
static int commit_share(drm_kms_atomic_state* state, Entry* e, const char* kind, bool nonblock)
{
    drm_kms_crtc_commit* old_commit = e->old_state->commit;
    if (nonblock && old_commit && !completion_try_take(&old_commit->flip_done)) {
        commit_dbg("[%s:%d:%s] busy with a previous commit\n", kind, e->ptr->base.id, e->ptr->name);
        return -EBUSY;
    }
    drm_kms_crtc* crtc = e->new_state->crtc ? e->new_state->crtc : e->old_state->crtc;
    drm_kms_crtc_commit* commit;
    if (crtc) {
        // Adding a connector or plane adds its CRTC too.
        drm_kms_crtc_state* crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
        if (WARN_ON(!crtc_state))
            return -EINVAL;
        commit = crtc_state->commit;
    } else {
        commit = drm_atomic_state_placeholder_commit(state);
        if (!commit)
            return -ENOMEM;
    }
    e->new_state->commit = drm_crtc_commit_get(commit);
    return 0;
}

int drm_atomic_helper_track_commits(drm_kms_atomic_state* state, bool nonblock)
{
    drm_dev* dev = state->dev;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc* crtc = e->ptr;
        drm_kms_crtc_state* old_state = e->old_state;
        drm_kms_crtc_state* new_state = e->new_state;

        drm_kms_crtc_commit* commit = commit_new(crtc);
        if (!commit)
            return -ENOMEM;
        new_state->commit = commit;

        int ret = commit_stall(crtc, nonblock);
        if (ret)
            return ret;

        // Nothing reaches the screen, or a cursor move that no vblank
        // paces: the flip is done now.
        if ((!old_state->active && !new_state->active) || (state->flags & DRM_ATOMIC_LEGACY_CURSOR)) {
            completion_signal_all(&commit->flip_done);
            continue;
        }

        if (!new_state->pending_vblank_event) {
            auto* event = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
            if (!event)
                return -ENOMEM;
            commit->event = event;
            new_state->pending_vblank_event = event;
        }
        new_state->pending_vblank_event->base.done = &commit->flip_done;
        new_state->pending_vblank_event->base.completion_release = drm_crtc_commit_event_release;
        drm_crtc_commit_get(commit);
        commit->abort_completion = true;

        e->commit = drm_crtc_commit_get(commit);
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        int ret = commit_share(state, e, "CONNECTOR", nonblock);
        if (ret)
            return ret;
    }
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        int ret = commit_share(state, e, "PLANE", nonblock);
        if (ret)
            return ret;
    }

    const drm_kms_config_helper_ops* helpers = dev->mode_config.helpers;
    if (helpers && helpers->atomic_commit_setup)
        return helpers->atomic_commit_setup(state);
    return 0;
}

// ---------------------------------------------------------------------------
// Framebuffers.

int drm_plane_prepare_fb_fence(drm_kms_plane*, drm_kms_plane_state* state)
{
    if (!state->fb)
        return 0;
    drm_gem_obj* obj = state->fb->obj[0];
    if (!obj)
        return 0;
    dma_fence_base* fence;
    {
        rcu_read_guard rcu;
        fence = dma_fence_take_rcu_safe(&obj->resv->exclusive);
    }
    drm_atomic_plane_state_set_in_fence(state, fence);
    return 0;
}

int drm_atomic_helper_prepare_plane_fbs(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state)) {
        int ret = e->new_state->wb_job ? drm_writeback_job_prepare(e->new_state->wb_job) : 0;
        if (ret < 0)
            return ret;
    }

    drm_kms_plane_entry* failed = nullptr;
    int ret = 0;
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        const drm_kms_plane_helper_ops* funcs = e->ptr->helper_private;
        if (funcs && funcs->prepare_fb) {
            ret = funcs->prepare_fb(e->ptr, e->new_state);
        } else {
            WARN_ON_ONCE(funcs && funcs->cleanup_fb);
            if (drm_core_check_feature(dev, DRIVER_GEM))
                ret = drm_plane_prepare_fb_fence(e->ptr, e->new_state);
        }
        if (ret) {
            failed = e;
            break;
        }
    }
    if (!failed)
        return 0;

    // Undo what the planes before the failing one prepared.
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        if (e == failed)
            break;
        const drm_kms_plane_helper_ops* funcs = e->ptr->helper_private;
        if (funcs && funcs->cleanup_fb)
            funcs->cleanup_fb(e->ptr, e->new_state);
    }
    return ret;
}

void drm_atomic_helper_release_plane_fbs(drm_dev*, drm_kms_atomic_state* state)
{
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        const drm_kms_plane_helper_ops* funcs = e->ptr->helper_private;
        if (!funcs || !funcs->cleanup_fb)
            continue;
        // Never installed: the new state's framebuffer is the one to let go.
        funcs->cleanup_fb(e->ptr, e->ptr->state == e->old_state ? e->new_state : e->old_state);
    }
}

int drm_atomic_helper_await_plane_fences(drm_dev*, drm_kms_atomic_state* state, bool intr)
{
    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state)) {
        drm_kms_plane_state* new_state = e->new_state;
        if (!new_state->in_fence)
            continue;
        WARN_ON(!new_state->fb);
        s32 ret = dma_fence_wait_forever(new_state->in_fence, intr);
        if (ret < 0)
            return ret;
        dma_fence_drop(new_state->in_fence);
        new_state->in_fence = nullptr;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Installing the new states and the completions after it.

// Waits for the hardware done of the commits the entries' old states
// belong to: 0 or -EINTR.
template <typename Entries>
static int commit_await_old_hw_done(Entries entries)
{
    for (auto* e : entries) {
        drm_kms_crtc_commit* commit = e->old_state->commit;
        int ret = commit ? completion_wait_intr(&commit->hw_done) : 0;
        if (ret)
            return ret;
    }
    return 0;
}

// The new state becomes the object's; the update keeps the old one, which
// its final clear frees.
template <typename Entry>
static void commit_install_entry(drm_kms_atomic_state* state, Entry* e)
{
    WARN_ON(e->ptr->state != e->old_state);
    e->old_state->owner_state = state;
    e->new_state->owner_state = nullptr;
    e->state = e->old_state;
    e->ptr->state = e->new_state;
}

int drm_atomic_helper_install_state(drm_kms_atomic_state* state, bool stall)
{
    // The previous commit's tail reads its states until hardware done.
    if (stall) {
        int ret = commit_await_old_hw_done(drm_atomic_crtc_entries(state));
        if (!ret)
            ret = commit_await_old_hw_done(drm_atomic_connector_entries(state));
        if (!ret)
            ret = commit_await_old_hw_done(drm_atomic_plane_entries(state));
        if (ret)
            return ret;
    }

    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(state))
        commit_install_entry(state, e);

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        commit_install_entry(state, e);
        if (drm_kms_crtc_commit* commit = e->new_state->commit) {
            irq_lock_guard guard;
            list_add(&commit->commit_entry, &e->ptr->commit_list);
            // The state owns the event from here on.
            commit->event = nullptr;
        }
    }

    for (drm_kms_plane_entry* e : drm_atomic_plane_entries(state))
        commit_install_entry(state, e);

    for (int i = 0; i < state->num_private_objs; i++)
        commit_install_entry(state, &state->private_objs[i]);
    return 0;
}

// Each previous commit's hardware and flip, at most 10 s each; a time-out
// is reported and the commit goes on.
template <typename Entries>
static void commit_await_old(Entries entries, const char* kind)
{
    for (auto* e : entries) {
        if (drm_crtc_commit_wait_done(e->old_state->commit))
            drm_error_print("[%s:%d:%s] commit wait timed out\n", kind, e->ptr->base.id, e->ptr->name);
    }
}

void drm_atomic_helper_await_prior_commits(drm_kms_atomic_state* state)
{
    commit_await_old(drm_atomic_crtc_entries(state), "CRTC");
    commit_await_old(drm_atomic_connector_entries(state), "CONNECTOR");
    commit_await_old(drm_atomic_plane_entries(state), "PLANE");
}

void drm_atomic_helper_signal_hw_done(drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc_state* old_state = e->old_state;
        drm_kms_crtc_state* new_state = e->new_state;
        drm_kms_crtc_commit* commit = new_state->commit;
        if (!commit)
            continue;
        // The new state may go from here on; cleanup finds the record
        // through the old one.
        if (old_state->commit)
            drm_crtc_commit_put(old_state->commit);
        old_state->commit = drm_crtc_commit_get(commit);
        // The driver must have taken the event by now.
        WARN_ON(new_state->pending_vblank_event);
        completion_signal_all(&commit->hw_done);
    }
    if (drm_kms_crtc_commit* placeholder = state->fake_commit) {
        completion_signal_all(&placeholder->hw_done);
        completion_signal_all(&placeholder->flip_done);
    }
}

void drm_atomic_helper_await_flips(drm_dev*, drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        if (e->commit && completion_wait_timeout(&e->commit->flip_done, helper_commit_wait_ticks) == 0)
            drm_error_print("[CRTC:%d:%s] flip_done timed out\n", e->ptr->base.id, e->ptr->name);
    }
    if (state->fake_commit)
        completion_signal_all(&state->fake_commit->flip_done);
}

void drm_atomic_helper_signal_cleanup_done(drm_kms_atomic_state* state)
{
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(state)) {
        drm_kms_crtc_commit* commit = e->old_state->commit;
        if (WARN_ON(!commit))
            continue;
        completion_signal_all(&commit->cleanup_done);
        WARN_ON(!completion_try_take(&commit->hw_done));
        irq_lock_guard guard;
        list_del_init(&commit->commit_entry);
    }
    if (drm_kms_crtc_commit* placeholder = state->fake_commit) {
        completion_signal_all(&placeholder->cleanup_done);
        WARN_ON(!completion_try_take(&placeholder->hw_done));
    }
}

}  // namespace vmod
