// Wake-state trackers and the auto wakeref.
#include "drivers/gpu/drm/vyra/intel_wakeref.h"

#include <vantu/jiffies.h>
#include <vantu/list.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

void rpm_put(wakeref_tracker* wf)
{
    wf->rpm_cookie = 0;
    intel_rpm_put_ref(wf->rpm);
}

// Mutex held; releases it.
void intel_wakeref_drop_last_locked(wakeref_tracker* wf)
{
    bool last;
    {
        irq_lock_guard irq_off;
        last = --wf->count == 0;
    }
    // A put that returns non-zero keeps the reference and releases later.
    if (last && !wf->ops->put(wf)) {
        rpm_put(wf);
        var_wake(&wf->rpm_cookie);
    }
    zuv_mutex_release(&wf->mutex);
}

void intel_wakeref_release_work(work_item* work)
{
    wakeref_tracker* wf = container_of(to_delayed_work(work), &wakeref_tracker::release_work);
    // A get that came in meanwhile turns this into a plain decrement.
    if (intel_wakeref_step_unless(&wf->count, -1, 1))
        return;
    zuv_mutex_acquire(&wf->mutex);
    intel_wakeref_drop_last_locked(wf);
}

}  // namespace

void intel_wakeref_setup(wakeref_tracker* wf, runtime_pm_record* rpm, const wakeref_ops* ops)
{
    wf->rpm = rpm;
    wf->ops = ops;
    mutex_setup(&wf->mutex, "wakeref.mutex", nullptr);
    wf->count = 0;
    wf->rpm_cookie = 0;
    delayed_work_setup(&wf->release_work, intel_wakeref_release_work);
    wf->release_work.timer.flags |= TIMER_IRQSAFE;
}

int intel_wakeref_acquire_first(wakeref_tracker* wf)
{
    zuv_mutex_acquire(&wf->mutex);
    // Whoever lost the race for the mutex finds the tracker active.
    if (!wf->count) {
        wf->rpm_cookie = intel_rpm_get_ref(wf->rpm);
        int err = wf->ops->get(wf);
        if (err) {
            rpm_put(wf);
            zuv_mutex_release(&wf->mutex);
            return err;
        }
    }
    {
        irq_lock_guard irq_off;
        wf->count++;
    }
    zuv_mutex_release(&wf->mutex);
    return 0;
}

void intel_wakeref_release_last(wakeref_tracker* wf, u32 flags)
{
    // Callers may be in atomic context: never wait for the mutex here.
    if (!(flags & INTEL_WAKEREF_PUT_ASYNC) && zuv_mutex_try_acquire(&wf->mutex)) {
        intel_wakeref_drop_last_locked(wf);
        return;
    }
    requeue_delayed_work(WORK_CPU_ANY, system_wq, &wf->release_work, flags >> INTEL_WAKEREF_PUT_DELAY_SHIFT);
}

int intel_wakeref_await_idle(wakeref_tracker* wf)
{
    if (wf->rpm_cookie) {
        wait_bit_entry entry;
        var_wait_entry_setup(&entry, &wf->rpm_cookie, 0);
        s32 left = wait_entry_loop(
            var_wait_queue(&wf->rpm_cookie), &entry.wq_entry, [wf] { return wf->rpm_cookie == 0; }, TASK_KILLABLE,
            ZUV_MAX_SCHEDULE_TIMEOUT);
        if (left < 0)
            return left;
    }
    // Wait out a release in progress, then one still queued.
    zuv_mutex_acquire(&wf->mutex);
    zuv_mutex_release(&wf->mutex);
    flush_delayed_work_now(&wf->release_work);
    return 0;
}

// ---------------------------------------------------------------------------
// Auto wakeref.

namespace {

void auto_wakeref_expire(timer_list* timer)
{
    auto_wakeref* wf = timer_container(timer, &auto_wakeref::timer);
    intel_wakeref_t cookie;
    {
        irq_lock_guard irq_off;
        if (!refcount_release_test(&wf->count))
            return;
        cookie = wf->rpm_cookie;
        wf->rpm_cookie = 0;
    }
    if (cookie)
        intel_rpm_put_ref(wf->rpm);
}

}  // namespace

void auto_wakeref_setup(auto_wakeref* wf, runtime_pm_record* rpm)
{
    wf->rpm = rpm;
    timer_list_setup(&wf->timer, auto_wakeref_expire, 0);
    wf->rpm_cookie = 0;
    refcount_set_to(&wf->count, 0);
}

void intel_wakeref_auto_hold(auto_wakeref* wf, u32 timeout)
{
    if (!timeout) {
        if (del_timer_sync(&wf->timer))
            auto_wakeref_expire(&wf->timer);
        return;
    }

    // Only extends a wakelock the caller already holds.
    intel_rpm_assert_access(wf->rpm);

    if (!refcount_acquire_unless_zero(&wf->count)) {
        irq_lock_guard irq_off;
        if (!refcount_acquire_unless_zero(&wf->count)) {
            wf->rpm_cookie = intel_rpm_get_ref_if_in_use(wf->rpm);
            refcount_set_to(&wf->count, 1);
        }
    }

    // A pending timer expires once for both holds: balance this one now.
    if (timer_list_arm(&wf->timer, zuv_jiffies + timeout))
        auto_wakeref_expire(&wf->timer);
}

void auto_wakeref_teardown(auto_wakeref* wf) { intel_wakeref_auto_hold(wf, 0); }

}  // namespace vmod
