// Self refresh.
#include <drm/drm_self_refresh_helper.h>

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Puts an idle CRTC into self refresh after a delay learned from how long earlier entries and
// exits took. drm_self_refresh_adjust_state re-arms a delayed work for the CRTCs of an update, and
// once no update pushes it back, the work commits a state with the CRTC inactive and self refresh
// on. drm_self_refresh_record_commit_time feeds the averages behind the delay, which avg_mutex
// guards. A CRTC takes part only while its self_refresh_data is set, between setup and teardown.
constexpr u32 sr_seed_ms = 200;

// Puts the CRTC into self refresh in a new update; 0 when it is not
// enabled or a connector on it does not know self refresh.
int sr_enter(drm_kms_atomic_state* state, drm_kms_crtc* crtc)
{
    drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state))
        return static_cast<int>(PTR_ERR(crtc_state));
    // The CRTC may have been switched off between arming the work and running it.
    if (!crtc_state->enable)
        return 0;
    // Must come before the loop, which sees only connectors that are part of this update; without
    // it an unaware connector could go unnoticed.
    int ret = drm_atomic_add_crtc_connectors(state, crtc);
    if (ret)
        return ret;
    for (int i = 0; i < state->num_connector; i++) {
        drm_kms_connector_state* conn_state = state->connectors[i].new_state;
        if (state->connectors[i].ptr && conn_state && !conn_state->self_refresh_aware)
            return 0;
    }
    // enable stays set, so the mode is kept while the CRTC goes inactive; self_refresh_active
    // tells this apart from a plain switch-off.
    crtc_state->active = false;
    crtc_state->self_refresh_active = true;
    return drm_atomic_commit_blocking(state);
}

}  // namespace

void drm_sr_ewma_add(drm_sr_ewma* avg, u32 ms)
{
    // The average is kept times 16 to hold fractions, and a new sample weighs one quarter. From
    // 200 ms (3200), a sample of 100 gives (9600 + 1600) / 4 = 2800, or 175 ms. An internal value
    // of 0 means no sample yet, so the first one is taken whole.
    avg->internal = avg->internal ? (3 * avg->internal + ms * 16) / 4 : ms * 16;
}

void drm_self_refresh_entry_work_fn(work_item* work)
{
    drm_self_refresh_record* sr = container_of(to_delayed_work(work), &drm_self_refresh_record::entry_work);
    drm_kms_crtc* crtc = sr->crtc;
    (void)drm_atomic_run_with_backoff(crtc->dev, 0, [crtc](drm_kms_atomic_state* state) {
        return sr_enter(state, crtc);
    });
}

void drm_self_refresh_record_commit_time(drm_kms_atomic_state* state, u32 commit_time_ms, u32 new_self_refresh_mask)
{
    for (int i = 0; i < state->dev->mode_config.num_crtc; i++) {
        const drm_kms_crtc_entry& e = state->crtcs[i];
        if (!e.ptr || !e.old_state)
            continue;
        drm_self_refresh_record* sr = e.ptr->self_refresh_data;
        const bool new_sr = (new_self_refresh_mask >> i) & 1;
        // Only a change of self refresh state is a sample: a set bit after a clear old state
        // counts as an entry, the reverse as an exit.
        if (!sr || new_sr == static_cast<bool>(e.old_state->self_refresh_active))
            continue;
        mutex_guard avg(&sr->avg_mutex);
        drm_sr_ewma_add(new_sr ? &sr->entry_avg_ms : &sr->exit_avg_ms, commit_time_ms);
    }
}

void drm_self_refresh_adjust_state(drm_kms_atomic_state* state)
{
    const int num_crtc = state->dev->mode_config.num_crtc;
    if ((state->flags & DRM_ATOMIC_ASYNC_PLANE_UPDATE) || !(state->flags & DRM_ATOMIC_MODESET_ALLOWED)) {
        for (int i = 0; i < num_crtc; i++) {
            const drm_kms_crtc_entry& e = state->crtcs[i];
            if (e.ptr && e.old_state && e.old_state->self_refresh_active) {
                // Leaving self refresh is a modeset.
                state->flags &= ~DRM_ATOMIC_ASYNC_PLANE_UPDATE;
                state->flags |= DRM_ATOMIC_MODESET_ALLOWED;
                // The flags cover the whole update, so one such CRTC is enough.
                break;
            }
        }
    }
    for (int i = 0; i < num_crtc; i++) {
        const drm_kms_crtc_entry& e = state->crtcs[i];
        // An update that enters self refresh must not arm the timer for entering it again.
        if (!e.ptr || !e.new_state || e.new_state->self_refresh_active)
            continue;
        drm_self_refresh_record* sr = e.ptr->self_refresh_data;
        if (!sr)
            continue;
        u32 entry_ms, exit_ms;
        {
            mutex_guard avg(&sr->avg_mutex);
            entry_ms = drm_sr_ewma_read(&sr->entry_avg_ms);
            exit_ms = drm_sr_ewma_read(&sr->exit_avg_ms);
        }
        // Waits twice the cost of a full round trip. With both averages at the 200 ms seed this is
        // 800 ms, and each further update restarts the wait.
        const u32 delay_ms = (entry_ms + exit_ms) * 2;
        (void)requeue_delayed_work(WORK_CPU_ANY, system_events_wq, &sr->entry_work, zuv_ms_to_jiffies(static_cast<s32>(delay_ms)));
    }
}

int drm_self_refresh_setup(drm_kms_crtc* crtc)
{
    if (WARN_ON(crtc->self_refresh_data))
        return -EINVAL;
    auto* sr = static_cast<drm_self_refresh_record*>(kzalloc(sizeof(drm_self_refresh_record), ALLOC_KERNEL));
    if (!sr)
        return -ENOMEM;
    delayed_work_setup(&sr->entry_work, drm_self_refresh_entry_work_fn);
    mutex_setup(&sr->avg_mutex, "avg_mutex", nullptr);
    // The record is zeroed, so the seed becomes the whole average. Without it the first delay
    // would be 0.
    drm_sr_ewma_add(&sr->entry_avg_ms, sr_seed_ms);
    drm_sr_ewma_add(&sr->exit_avg_ms, sr_seed_ms);
    sr->crtc = crtc;
    crtc->self_refresh_data = sr;
    return 0;
}

void drm_self_refresh_teardown(drm_kms_crtc* crtc)
{
    drm_self_refresh_record* sr = crtc->self_refresh_data;
    if (!sr)
        return;
    // Cleared first so that later updates no longer find the record and re-arm the work. The
    // cancel then waits for a running work, which still uses the record, before it is freed.
    crtc->self_refresh_data = nullptr;
    (void)cancel_delayed_work_sync(&sr->entry_work);
    kfree(sr);
}

}  // namespace vmod
