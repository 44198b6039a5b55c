// The engine heartbeat: every heartbeat interval an awake engine gets a
// low-priority pulse down its kernel context; a pulse that does not
// complete is raised step by step, and one stuck at the top priority is
// reported as a hang. The pulse machinery also forces preemption and makes
// pending idle barriers retire.
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"

#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/mutex.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Priority steps of a pulse. It starts at prio_min, below 0, and climbs through 0 and
// prio_heartbeat to prio_barrier, where raise_pulse has nothing higher to give.
constexpr s32 prio_min = -1024;
constexpr s32 prio_heartbeat = 1025;
constexpr s32 prio_barrier = 0x7ffffffe;
constexpr u32 max_beat_jiffies = 0x3ffffffe;
constexpr u32 one_second_jiffies = 100;
// Allocation fails rather than waits, since it happens with the kernel timeline's mutex held.
constexpr alloc_flags pulse_alloc = ALLOC_NOWAIT | ALLOC_NOWARN;

bool rq_fence_flag(const vyra_request* rq, u32 bit) { return dma_fence_flag_test(&rq->fence, bit); }

// Gives up the reference that engine_pulse_commit took. The pointer is cleared before the put, and
// having no pulse is fine.
void drop_pulse(gt_engine* engine)
{
    vyra_request* rq = engine->heartbeat.pulse_request;
    engine->heartbeat.pulse_request = nullptr;
    if (rq)
        vyra_request_put(rq);
}

// Queues the next beat and returns true, or returns false with nothing queued when the interval is
// 0. With 100 jiffies to the second, 500 ms gives 50 + 1 = 51, too short for rounding, and the
// work is queued with 52. From one second up, the delay is rounded to a whole second.
bool engine_heartbeat_next(gt_engine* engine)
{
    u32 ms = engine->props.heartbeat_interval_ms;
    if (!ms)
        return false;
    // The conversion takes a signed value, so a larger interval is clamped first or it would turn
    // negative.
    u32 j = zuv_ms_to_jiffies(static_cast<s32>(ms < 0x7fffffff ? ms : 0x7fffffff)) + 1;
    if (j > max_beat_jiffies)
        j = max_beat_jiffies;
    if (j >= one_second_jiffies)
        j = zuv_ticks_round_up_second(j);
    (void)requeue_delayed_work(WORK_CPU_ANY, system_highpri_wq, &engine->heartbeat.work, j + 1);
    return true;
}

bool pulse_completed(const vyra_request* rq)
{
    return rq_fence_flag(rq, fence_flag_signaled) || vyra_request_completed(rq);
}

void report_stopped_heartbeat(gt_engine* engine)
{
    // The GuC runs the contexts: it knows which one sat on the engine.
    if (engine->gt->submit_backend == GT_SUBMIT_GUC)
        intel_guc_mark_hung_context(engine);
    intel_gt_report_hang(engine->gt, engine->mask, VYRA_ERROR_CAPTURE, "stopped heartbeat on %s", engine->name);
}

// Callers hold the kernel timeline's mutex from here until the pulse is committed. The result may
// be an error pointer.
vyra_request* engine_pulse_create(intel_context* ce, alloc_flags gfp)
{
    intel_context_enter(ce);
    vyra_request* rq = vyra_request_build(ce, gfp);
    intel_context_exit(ce);
    return rq;
}

void engine_pulse_commit(vyra_request* rq, s32 priority)
{
    gt_engine* engine = rq->engine;
    // Assumes the commit advances work_serial by one. The two serials then match until other work
    // runs, and engine_heartbeat_beat sends no further pulse while they do.
    engine->parked_serial = engine->work_serial + 1;
    vyra_request_attach_barriers(rq);
    // Only one pulse is tracked at a time, so an older one still outstanding keeps its place. With
    // the heartbeat off none is tracked, as no beat would come to drop it.
    if (!engine->heartbeat.pulse_request && engine->props.heartbeat_interval_ms)
        engine->heartbeat.pulse_request = vyra_request_get(rq);
    (void)vyra_request_commit(rq);
    vyra_sched_attr attr = {priority};
    vyra_request_queue(rq, &attr);
}

// A pulse that has not completed in time: raised one step, or reported
// when it cannot go higher.
void raise_pulse(gt_engine* engine, vyra_request* rq)
{
    vyra_sched_engine* se = engine->sched_engine;
    if (!vyra_sw_fence_done(&rq->submit))
        return;  // not submitted yet: nothing to judge
    s32 prio = rq->sched.attr.priority;
    // Without a schedule hook the priority can't be changed, so the first overdue beat already
    // reports the hang.
    if (!se->schedule || prio >= prio_barrier) {
        report_stopped_heartbeat(engine);
        return;
    }
    // Successive overdue beats take a pulse from -1024 to 0, then 1025, then 0x7ffffffe; the one
    // after that reports.
    vyra_sched_attr attr = {prio < 0 ? 0 : prio < prio_heartbeat ? prio_heartbeat : prio_barrier};
    local_bh_disable();
    se->schedule(rq, &attr);
    local_bh_enable();
}

// Takes at most one action per beat: report, raise the outstanding pulse, or send a new one. The
// caller holds the engine awake.
void engine_heartbeat_beat(gt_engine* engine)
{
    if (intel_gt_is_wedged(engine->gt))
        return;
    if (vyra_sched_engine_disabled(engine->sched_engine)) {
        report_stopped_heartbeat(engine);
        return;
    }
    if (vyra_request* rq = engine->heartbeat.pulse_request) {
        if (!time_after(zuv_jiffies, rq->emitted_jiffies + zuv_ms_to_jiffies(
                                                               static_cast<s32>(engine->props.heartbeat_interval_ms))))
            return;
        raise_pulse(engine, rq);
        // Restarts the clock, so that each priority step gets a full interval to take effect.
        rq->emitted_jiffies = zuv_jiffies;
        return;
    }
    if (engine->parked_serial == engine->work_serial)
        return;

    intel_context* ce = engine->kernel_context;
    gt_timeline* tl = ce->timeline;
    // Only tries the lock, so a stuck holder can't block the heartbeat worker as well.
    if (zuv_mutex_try_acquire(&tl->mutex)) {
        vyra_request* rq = engine_pulse_create(ce, pulse_alloc);
        if (!IS_ERR(rq)) {
            rq->sched.attr.priority = prio_min;
            engine_pulse_commit(rq, prio_min);
        }
        zuv_mutex_release(&tl->mutex);
        return;
    }
    // The kernel timeline was held at the previous beat too, with nothing
    // run since: the engine makes no progress.
    u32 serial = engine->work_serial;
    // Stores the current serial and compares it with the one left by an earlier blocked beat. If
    // 40 was stored and the serial is still 40, the engine is reported; at 41 the new value is
    // just kept.
    if (__atomic_exchange_n(&engine->heartbeat.blocked_serial, serial, __ATOMIC_ACQ_REL) == serial)
        intel_gt_report_hang(engine->gt, engine->mask, VYRA_ERROR_CAPTURE, "no heartbeat on %s", engine->name);
}

void engine_heartbeat_work(work_item* work)
{
    auto* hb = container_of(to_delayed_work(work), &gt_engine::heartbeat_state::work);
    gt_engine* engine = container_of(hb, &gt_engine::heartbeat);

    // Submission is processed first, so that a pulse which has just finished is dropped below
    // instead of being raised.
    intel_engine_run_submission(engine, true);
    if (vyra_request* rq = engine->heartbeat.pulse_request)
        if (pulse_completed(rq))
            drop_pulse(engine);

    // A sleeping engine gets no new beat here; unparking starts the heartbeat again.
    if (!intel_engine_wake_get_if_awake(engine))
        return;
    engine_heartbeat_beat(engine);
    if (!engine->device->params.enable_hangcheck || !engine_heartbeat_next(engine))
        drop_pulse(engine);
    // Released after the next beat is queued, so a park that follows finds that work and cancels
    // it.
    intel_engine_wake_put(engine);
}

}  // namespace

void intel_engine_heartbeat_setup(gt_engine* engine)
{
    delayed_work_setup(&engine->heartbeat.work, engine_heartbeat_work);
    engine->heartbeat.work.timer.flags |= TIMER_IRQSAFE;
}

void intel_engine_heartbeat_start(gt_engine* engine) { (void)engine_heartbeat_next(engine); }

void intel_engine_heartbeat_stop(gt_engine* engine)
{
    // If nothing was pending, the worker may be running and using the pulse, so it is left alone.
    if (cancel_delayed_work_nowait(&engine->heartbeat.work))
        drop_pulse(engine);
}

void intel_gt_heartbeats_start(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        if (intel_engine_pm_is_awake(engine))
            (void)engine_heartbeat_next(engine);
}

void intel_gt_heartbeats_stop(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        intel_engine_heartbeat_stop(engine);
}

// Returns 0 without a pulse when the engine is asleep, as there is nothing to preempt. If this
// pulse becomes the tracked one, it is already at the top priority, so an overdue beat reports it
// without raising it.
int intel_engine_force_pulse(gt_engine* engine)
{
    if (!(engine->flags & VYRA_ENGINE_HAS_PREEMPTION))
        return -ENODEV;
    if (!intel_engine_wake_get_if_awake(engine))
        return 0;
    intel_context* ce = engine->kernel_context;
    int err = zuv_mutex_acquire_intr(&ce->timeline->mutex);
    if (!err) {
        vyra_request* rq = engine_pulse_create(ce, pulse_alloc);
        if (IS_ERR(rq)) {
            err = static_cast<int>(PTR_ERR(rq));
        } else {
            // Nothing may be coalesced behind it.
            __atomic_fetch_or(&rq->fence.flags, 1u << VYRA_FENCE_FLAG_SENTINEL, __ATOMIC_ACQ_REL);
            rq->sched.attr.priority = prio_barrier;
            engine_pulse_commit(rq, prio_barrier);
        }
        zuv_mutex_release(&ce->timeline->mutex);
        intel_engine_run_submission(engine, true);
    }
    intel_engine_wake_put(engine);
    return err;
}

int intel_engine_kick_barriers(gt_engine* engine)
{
    // Barriers of a sleeping engine need no pulse, because parking runs them itself.
    if (llist_empty(&engine->idle_barriers))
        return 0;
    if (!intel_engine_wake_get_if_awake(engine))
        return 0;
    intel_context* ce = engine->kernel_context;
    int err = zuv_mutex_acquire_intr(&ce->timeline->mutex);
    if (!err) {
        // Unlike the heartbeat's pulses, this allocation may sleep.
        vyra_request* rq = engine_pulse_create(ce, ALLOC_KERNEL);
        if (IS_ERR(rq)) {
            err = static_cast<int>(PTR_ERR(rq));
        } else {
            rq->sched.attr.priority = prio_min;
            engine_pulse_commit(rq, prio_min);
        }
        zuv_mutex_release(&ce->timeline->mutex);
    }
    intel_engine_wake_put(engine);
    return err;
}

void intel_gt_kick_all_barriers(vyra_gt* gt)
{
    gt_engine* engine;
    u32 id;
    // An engine that fails doesn't keep the others from being kicked.
    for_each_gt_engine(engine, gt, id)
        (void)intel_engine_kick_barriers(engine);
}

}  // namespace vmod
