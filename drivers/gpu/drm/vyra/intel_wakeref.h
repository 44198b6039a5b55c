// Wake states built on runtime-PM references.
//
// A wakeref_tracker counts the holders of something that has to be awake
// (the GT, an engine): the first get takes a runtime-PM reference and runs
// the owner's get operation, the last put runs its put operation and drops
// the reference, possibly later from a work item. Only the first get and
// the last put take the mutex; the other gets and puts are a counter step
// with interrupts off.
//
// An auto_wakeref keeps a runtime-PM reference for a while after its last
// use, renewed by every use.
#pragma once

#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include <vantu/cpu.h>
#include <vantu/mutex.h>
#include <vantu/refcount.h>
#include <vantu/timer.h>
#include <vantu/workqueue.h>

namespace vmod {

struct wakeref_tracker;

struct wakeref_ops {
    // First get, mutex held: 0 or a negative error (the get then fails).
    int (*get)(wakeref_tracker* wf);
    // Last put, mutex held: non-zero when the owner takes over the release
    // and keeps the runtime-PM reference.
    int (*put)(wakeref_tracker* wf);
};

struct wakeref_tracker {
    u32 count;  // holders; changed with interrupts off
    ::vmod::mutex mutex;  // serialises the first get and the last put
    intel_wakeref_t rpm_cookie;  // held while count > 0
    runtime_pm_record* rpm;
    const wakeref_ops* ops;
    delayed_work_item release_work;
};

// Put flags: bit 0 always defers; the delay in ticks sits above it.
inline constexpr u32 INTEL_WAKEREF_PUT_ASYNC = 1u << 0;
inline constexpr u32 INTEL_WAKEREF_PUT_DELAY_SHIFT = 1;
constexpr u32 intel_wakeref_put_delay(u32 ticks) { return INTEL_WAKEREF_PUT_ASYNC | ticks << INTEL_WAKEREF_PUT_DELAY_SHIFT; }

void intel_wakeref_setup(wakeref_tracker* wf, runtime_pm_record* rpm, const wakeref_ops* ops);
[[nodiscard]] int intel_wakeref_acquire_first(wakeref_tracker* wf);
void intel_wakeref_release_last(wakeref_tracker* wf, u32 flags);
// Waits until the tracker is idle and no release is pending: 0, or the
// error of a killed wait.
[[nodiscard]] int intel_wakeref_await_idle(wakeref_tracker* wf);

// count += 1 unless it is `unless`; whether it changed.
inline bool intel_wakeref_step_unless(u32* count, s32 step, u32 unless)
{
    irq_lock_guard irq_off;
    if (*count == unless)
        return false;
    *count += static_cast<u32>(step);
    return true;
}

// The owners' fast paths.
[[nodiscard]] inline int intel_wakeref_get(wakeref_tracker* wf)
{
    if (intel_wakeref_step_unless(&wf->count, 1, 0))
        return 0;
    return intel_wakeref_acquire_first(wf);
}

inline void intel_wakeref_put_flags(wakeref_tracker* wf, u32 flags)
{
    if (!intel_wakeref_step_unless(&wf->count, -1, 1))
        intel_wakeref_release_last(wf, flags);
}

inline void intel_wakeref_put(wakeref_tracker* wf) { intel_wakeref_put_flags(wf, 0); }
inline void intel_wakeref_put_async(wakeref_tracker* wf) { intel_wakeref_put_flags(wf, INTEL_WAKEREF_PUT_ASYNC); }

inline bool intel_wakeref_is_active(const wakeref_tracker* wf) { return wf->count != 0; }

struct auto_wakeref {
    runtime_pm_record* rpm;
    timer_list timer;
    intel_wakeref_t rpm_cookie;
    refcount_t count;
};

void auto_wakeref_setup(auto_wakeref* wf, runtime_pm_record* rpm);
// Keeps the reference for timeout ticks more; 0 releases it now.
void intel_wakeref_auto_hold(auto_wakeref* wf, u32 timeout);
void auto_wakeref_teardown(auto_wakeref* wf);

}  // namespace vmod
