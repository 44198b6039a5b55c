// An engine's wake state: requests hold their engine awake and an awake
// engine holds the GT awake. Parking first switches the engine to its
// kernel context with an idle pulse, so that the hardware never powers down
// inside a user context; the engine parks for good once that pulse retired.
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"

#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/llist.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr s32 barrier_priority = 0x7ffffffe;
// An in-flight field above this holds an engine pointer (below: a count).
constexpr uptr inflight_count_max = 7;

gt_engine* engine_of_wakeref(wakeref_tracker* wf) { return container_of(wf, &gt_engine::wakeref); }

bool context_on_hardware(const intel_context* ce) { return reinterpret_cast<uptr>(ce->inflight) > inflight_count_max; }

int engine_wake_unpark(wakeref_tracker* wf)
{
    gt_engine* engine = engine_of_wakeref(wf);
    intel_gt_wake_get(engine->gt);
    if (intel_context* ce = engine->kernel_context) {
        // The kernel context's image is scrubbed: wait until the hardware
        // let go of it.
        while (context_on_hardware(ce))
            intel_engine_run_submission(engine, true);
        if (ce->ops->reset)
            ce->ops->reset(ce);
    }
    if (engine->on_unpark)
        engine->on_unpark(engine);
    gt_signaler_unpark(engine->breadcrumbs);
    intel_engine_heartbeat_start(engine);
    return 0;
}

void engine_pulse_done(dma_fence_base* fence, dma_fence_callback* cb)
{
    auto* duration = container_of(cb, &vyra_request::pulse_duration::cb);
    vyra_request* rq = container_of(duration, &vyra_request::duration);
    gt_engine* engine = rq->engine;
    s64 d = (fence->timestamp - static_cast<s64>(rq->duration.emitted_ns)) / 1000;
    u32 v = static_cast<u32>(d) << 6;
    engine->latency_ewma = engine->latency_ewma ? (3 * engine->latency_ewma + v) >> 2 : v;
}

// Switches the engine to its kernel context before it sleeps: true when a
// pulse went out (the engine then stays awake until it retires).
bool engine_switch_to_kernel_context(gt_engine* engine)
{
    intel_context* ce = engine->kernel_context;
    if (!ce || intel_gt_is_wedged(engine->gt) || engine->parked_serial == engine->work_serial)
        return false;

    vyra_request* rq = vyra_request_build(ce, ALLOC_NOWAIT);
    if (IS_ERR(rq))
        return false;  // parks without the switch

    engine->parked_serial = engine->work_serial + 1;
    vyra_request_attach_barriers(rq);
    rq->sched.attr.priority = barrier_priority;
    if (!vyra_request_commit(rq)) {
        rq->duration.emitted_ns = zuv_clock_ns();
        (void)dma_fence_attach_callback(&rq->fence, &rq->duration.cb, engine_pulse_done);
    }

    vyra_gt* gt = engine->gt;
    gt_timeline* tl = ce->timeline;
    irq_lock_guard gt_irq;
    if (__atomic_fetch_add(&tl->active_count, 1, __ATOMIC_ACQ_REL) == 0)
        list_add_tail(&tl->link, &gt->active_timelines);
    vyra_request_queue(rq, nullptr);
    // The pulse holds the engine awake until it retires.
    engine->wakeref.count = 1;
    return true;
}

void engine_run_idle_barriers(gt_engine* engine)
{
    for (llist_link *pos = llist_take_all(&engine->idle_barriers), *next; pos; pos = next) {
        next = pos->next;
        dma_fence_callback* cb = vyra_active_barrier_callback(pos);
        cb->func(vyra_active_barrier_marker(), cb);
    }
}

int engine_wake_park(wakeref_tracker* wf)
{
    gt_engine* engine = engine_of_wakeref(wf);
    engine->late_semaphore_mask = 0;
    if (engine_switch_to_kernel_context(engine))
        return -EBUSY;
    engine_run_idle_barriers(engine);
    intel_engine_heartbeat_stop(engine);
    gt_signaler_park(engine->breadcrumbs);
    if (engine->on_park)
        engine->on_park(engine);
    intel_gt_wake_put_async(engine->gt);
    return 0;
}

constexpr wakeref_ops engine_wake_ops = {.get = engine_wake_unpark, .put = engine_wake_park};

}  // namespace

void intel_engine_pm_setup(gt_engine* engine)
{
    intel_wakeref_setup(&engine->wakeref, &engine->device->runtime_pm, &engine_wake_ops);
    intel_engine_heartbeat_setup(engine);
}

void intel_engine_wake_get(gt_engine* engine) { (void)intel_wakeref_get(&engine->wakeref); }
void intel_engine_wake_put(gt_engine* engine) { intel_wakeref_put(&engine->wakeref); }
void intel_engine_wake_put_async(gt_engine* engine) { intel_wakeref_put_async(&engine->wakeref); }
void intel_engine_pm_put_delay(gt_engine* engine, u32 delay)
{
    intel_wakeref_put_flags(&engine->wakeref, intel_wakeref_put_delay(delay));
}
bool intel_engine_wake_get_if_awake(gt_engine* engine)
{
    return intel_wakeref_step_unless(&engine->wakeref.count, 1, 0);
}
bool intel_engine_pm_is_awake(const gt_engine* engine) { return intel_wakeref_is_active(&engine->wakeref); }

void intel_engine_pm_await_idle(gt_engine* engine) { (void)intel_wakeref_await_idle(&engine->wakeref); }

void intel_engine_scrub_pinned_contexts(gt_engine* engine)
{
    list_head* pos;
    for (pos = engine->pinned_contexts.next; pos != &engine->pinned_contexts; pos = pos->next) {
        intel_context* ce = container_of(pos, &intel_context::pinned_link);
        // The kernel context is scrubbed when the engine wakes.
        if (ce == engine->kernel_context)
            continue;
        if (ce->ops->reset)
            ce->ops->reset(ce);
    }
}

}  // namespace vmod
