// GPU requests: the caches, the fence operations, building a request on a
// pinned context, committing and queueing it, handing it to the hardware
// and back, retirement, waits, errors and the request's one-line report.
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/list.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/tasklet.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Hardware-cacheline aligned, reclaimable, type-safe by RCU.
constexpr u32 cache_hwcache_align = 1u << 13;
// This bit and the alignment one above are written out as plain shifts and joined with the
// header's CACHE_TYPESAFE_BY_RCU below, so their positions must match what obj_cache_create
// expects.
constexpr u32 cache_reclaimable = 1u << 17;
constexpr u32 request_cache_flags = cache_hwcache_align | cache_reclaimable | CACHE_TYPESAFE_BY_RCU;
constexpr u32 request_cache_align = 64;
// A quiet allocation that neither warns nor retries.
constexpr alloc_flags alloc_no_retry = 1u << 14;
constexpr alloc_flags quiet_alloc = ALLOC_NOWARN | alloc_no_retry;
// The watchdog's slack.
constexpr u64 watchdog_slack_ns = 1'000'000;

// Both cache pointers are set by vyra_request_cache_init and cleared by vyra_request_cache_exit. A
// failed init leaves both null.
obj_cache* request_cache;
obj_cache* execute_cb_cache;
// Request fences share the interrupt-off section as their lock.
spinlock request_fence_lock;

// Returns the old state of the bit as nonzero or zero, so a caller learns whether the flag was
// already set in the same atomic step that sets it.
bool fence_test_and_set(dma_fence_base* fence, u32 bit)
{
    return __atomic_fetch_or(&fence->flags, 1u << bit, __ATOMIC_ACQ_REL) & (1u << bit);
}
void fence_clear(dma_fence_base* fence, u32 bit) { __atomic_fetch_and(&fence->flags, ~(1u << bit), __ATOMIC_ACQ_REL); }

// The slot is read through hwsp_seqno, which changes target during a request's life: the
// timeline's slot while it runs, its own fence seqno after point_at_own_seqno.
u32 slot_value(const vyra_request* rq) { return __atomic_load_n(rq->hwsp_seqno, __ATOMIC_ACQUIRE); }
u32 own_seqno(const vyra_request* rq) { return static_cast<u32>(rq->fence.seqno); }

// A request that has completed reads its own seqno from then on.
void point_at_own_seqno(vyra_request* rq)
{
    // On a little-endian CPU the first four bytes of the seqno are the same low 32 bits own_seqno
    // returns. Slot and own seqno then compare equal, so vyra_request_completed holds whatever the
    // timeline's slot goes on to hold.
    __atomic_store_n(&rq->hwsp_seqno, reinterpret_cast<const u32*>(&rq->fence.seqno), __ATOMIC_RELEASE);
}

// -EAGAIN and -ETIMEDOUT are not fatal: the request still runs.
bool error_is_fatal(int error) { return error && error != -EAGAIN && error != -ETIMEDOUT; }

vyra_request* request_of_fence(dma_fence_base* fence) { return container_of(fence, &vyra_request::fence); }

// ---------------------------------------------------------------------------
// Fence operations.

const char* vyra_fence_get_driver_name(dma_fence_base* fence)
{
    vyra_request* rq = request_of_fence(fence);
    return device_name(rq->engine->device->drm.dev);
}

const char* vyra_fence_get_timeline_name(dma_fence_base* fence)
{
    // The signaled test comes first so that the context is not followed once the fence has
    // signaled; the release operation sets that pointer to null.
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return "signaled";
    vyra_request* rq = request_of_fence(fence);
    const vyra_gem_context* ctx = rq->context ? rq->context->gem_context : nullptr;
    return ctx ? vyra_gem_context_name(ctx) : "[vyra]";
}

bool vyra_fence_signaled(dma_fence_base* fence) { return vyra_request_completed(request_of_fence(fence)); }

s32 vyra_fence_wait(dma_fence_base* fence, bool intr, s32 timeout)
{
    // The priority flag is passed in each case, so a wait through the fence interface may boost
    // the GPU clock for a request that has not started.
    return vyra_request_wait_complete(request_of_fence(fence),
                                      (intr ? VYRA_WAIT_INTERRUPTIBLE : 0) | VYRA_WAIT_PRIORITY, timeout);
}

void vyra_fence_release(dma_fence_base* fence)
{
    vyra_request* rq = request_of_fence(fence);
    gt_engine* engine = rq->engine;
    intel_context_put(rq->context);
    rq->context = nullptr;
    // An engine keeps one record for allocations that may not block.
    if (!(engine->flags & VYRA_ENGINE_IS_VIRTUAL)) {
        vyra_request* none = nullptr;
        // The exchange succeeds only while the slot is empty, so at most one record is kept.
        // vyra_request_alloc_slow takes it out again with an atomic exchange to null, and a
        // further record goes back to the cache.
        if (__atomic_compare_exchange_n(&engine->request_pool, &none, rq, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
    }
    obj_cache_free(request_cache, rq);
}

// ---------------------------------------------------------------------------
// The request's software fences.

VYRA_SW_FENCE_NOTIFY int vyra_request_submit_notify(sw_fence_rec* fence, int state);
VYRA_SW_FENCE_NOTIFY int vyra_request_semaphore_notify(sw_fence_rec* fence, int state);

// Runs with the reference watchdog_start took. A completed request gives it back here; otherwise
// it travels with the request on the GT's list.
hrtimer_restart vyra_request_watchdog_expired(hrtimer* timer)
{
    auto* wd = container_of(timer, &vyra_request::watchdog_state::timer);
    vyra_request* rq = container_of(wd, &vyra_request::watchdog);
    if (vyra_request_completed(rq)) {
        vyra_request_put(rq);
        return HRTIMER_NORESTART;
    }
    // The GT's watchdog work cancels it, and drops the reference.
    vyra_gt* gt = rq->engine->gt;
    // The push result decides whether to queue the work, so a request joining a list whose work is
    // already due does not queue it again.
    if (llist_push(&rq->watchdog.link, &gt->fence_watchdog.list))
        queue_work_item(WORK_CPU_ANY, system_wq, &gt->fence_watchdog.work);
    return HRTIMER_NORESTART;
}

void watchdog_start(vyra_request* rq, u64 timeout_us)
{
    // The armed timer owns this reference. It is dropped by the expiry path or by retirement,
    // whichever gets hold of the timer first.
    vyra_request_get(rq);
    hrtimer* timer = &rq->watchdog.timer;
    hrtimer_prepare(timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    timer->function = vyra_request_watchdog_expired;
    // The timeout is in microseconds and the timer wants nanoseconds: 20000 us becomes 20,000,000
    // ns, with up to 1,000,000 ns of slack for grouping wakeups.
    hrtimer_arm_range(timer, static_cast<ktime_t>(timeout_us * 1000), watchdog_slack_ns, HRTIMER_MODE_REL);
}

// Called when the submit fence changes state. On free it drops the reference vyra_request_build
// took for this fence; otherwise the request's dependencies are met and it goes to the engine's
// request_submit hook. An error carried by the fence is copied to the request first, so that
// vyra_request_submit_locked can skip the payload.
int vyra_request_submit_notify(sw_fence_rec* fence, int state)
{
    vyra_request* rq = container_of(fence, &vyra_request::submit);
    if (state == SW_FENCE_FREE) {
        vyra_request_put(rq);
        return 0;
    }
    if (fence->error && !vyra_request_signaled(rq))
        (void)vyra_request_set_error_once(rq, fence->error);
    else if (u64 timeout = rq->context->watchdog.timeout_us)
        watchdog_start(rq, timeout);
    rcu_read_guard rcu;
    if (rq->engine->request_submit)
        rq->engine->request_submit(rq);
    return 0;
}

// The semaphore fence starts nothing on completion. Its state is polled by
// vyra_request_submit_locked and vyra_request_show, and only its reference needs handling here.
int vyra_request_semaphore_notify(sw_fence_rec* fence, int state)
{
    if (state == SW_FENCE_FREE)
        vyra_request_put(container_of(fence, &vyra_request::semaphore));
    return 0;
}

// Sets up the parts that outlive one use of the record: the notify callbacks, the scheduler node
// and the callback list. vyra_request_build then rearms the fences and reinitialises the node
// instead of setting them up again.
void vyra_request_ctor(void* p)
{
    auto* rq = static_cast<vyra_request*>(p);
    vyra_sched_node_init(&rq->sched);
    vyra_sw_fence_setup(&rq->submit, vyra_request_submit_notify);
    vyra_sw_fence_setup(&rq->semaphore, vyra_request_semaphore_notify);
    rq->capture_list = nullptr;
    llist_init(&rq->execute_cb);
}

// ---------------------------------------------------------------------------
// Building.

vyra_request* request_first(gt_timeline* tl)
{
    // New requests are added at the tail, so the head of the list is the oldest one.
    return list_empty(&tl->requests) ? nullptr : container_of(tl->requests.next, &vyra_request::link);
}

// Allocation when the quiet one failed: a caller that may not sleep takes
// the engine's reserve, or without one tries the cache once more; one that
// may first frees what the timeline has completed.
vyra_request* vyra_request_alloc_slow(gt_timeline* tl, vyra_request** reserve, u32 gfp)
{
    if (!(gfp & ALLOC_MAY_SLEEP)) {
        if (vyra_request* rq = __atomic_exchange_n(reserve, nullptr, __ATOMIC_ACQ_REL))
            return rq;
    } else if (vyra_request* oldest = request_first(tl)) {
        (void)vyra_request_retire(oldest);
        if (void* rq = obj_cache_alloc(request_cache, gfp | quiet_alloc))
            return static_cast<vyra_request*>(rq);
        // Stops at the first request that has not completed, since the ones behind it on the same
        // timeline are younger.
        while (vyra_request* first = request_first(tl))
            if (!vyra_request_retire(first))
                break;
    }
    // The last attempt drops the quiet flags. It may still return null, which vyra_request_build
    // turns into -ENOMEM.
    return static_cast<vyra_request*>(obj_cache_alloc(request_cache, gfp));
}

// The list is walked because the request's own links cannot answer: retirement unlinks it but
// leaves its pointers in place, so a retired request still looks linked.
bool request_on_timeline(vyra_request* rq, gt_timeline* tl)
{
    for (list_head* pos = tl->requests.next; pos != &tl->requests; pos = pos->next)
        if (pos == &rq->link)
            return true;
    return false;
}

// Zeros over the payload, infix to postfix, wrapping at the ring's end:
// the buffer may be an I/O mapping.
void fill_ring_zeros(intel_ring* ring, u32 from, u32 to)
{
    // Plain 32-bit volatile stores are used instead of a block clear. Offsets are in bytes and
    // step by 4; when from equals to, nothing is written.
    auto* words = static_cast<volatile u32*>(ring->vaddr);
    for (u32 at = from; at < to; at += 4)
        words[at / 4] = 0;
}

void vyra_request_fill_payload(vyra_request* rq)
{
    intel_ring* ring = rq->ring;
    u32 head = rq->infix;
    // A postfix below the infix means the payload wrapped. With a 4096-byte ring, infix 4000 and
    // postfix 64, bytes 4000 to 4095 are cleared here and bytes 0 to 63 by the last call.
    if (rq->postfix < head) {
        fill_ring_zeros(ring, head, ring->size);
        head = 0;
    }
    fill_ring_zeros(ring, head, rq->postfix);
}

// The first fatal error sticks. A stored -EAGAIN is replaced by -EIO, but a stored -EIO makes a
// later error return false. A failed exchange reloads old, so the fatal test is repeated on
// whatever another CPU stored meanwhile.
bool vyra_request_set_error_once_locked(vyra_request* rq, int error)
{
    s32 old = __atomic_load_n(&rq->fence.error, __ATOMIC_ACQUIRE);
    do {
        if (error_is_fatal(old))
            return false;
    } while (!__atomic_compare_exchange_n(&rq->fence.error, &old, error, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_ACQUIRE));
    return true;
}

// Polls the fence for at most the engine's busy-wait limit; a limit of 0 turns spinning off. False
// means only that the caller must sleep, and a pending signal is left for the sleeping loop to
// report.
bool request_spin(vyra_request* rq, u32 state)
{
    u64 limit = rq->engine->props.max_busywait_duration_ns;
    if (!limit)
        return false;
    u64 end = zuv_clock_local_ns() + limit;
    do {
        if (dma_fence_test_signaled(&rq->fence))
            return true;
        if (zuv_signal_pending_state(state, zuv_current_task()))
            break;
        cpu_pause();
    } while (zuv_clock_local_ns() < end);
    return false;
}

// Lives on the waiter's stack. The task pointer doubles as the state: non-null means the callback
// has not run yet, null means it has.
struct request_waiter {
    dma_fence_callback base;
    zuv_task* task;
};

void vyra_request_wait_wake(dma_fence_base*, dma_fence_callback* cb)
{
    auto* w = container_of(cb, &request_waiter::base);
    // The task is copied out before the pointer is cleared. Once the waiter sees null it may
    // return and its stack frame is gone, so w must not be touched after the store.
    zuv_task* task = w->task;
    __atomic_store_n(&w->task, nullptr, __ATOMIC_RELEASE);
    wake_task(task);
}

}  // namespace

// The address of this table also serves as the type tag: vyra_request_from_fence compares it to
// tell a request's fence from a foreign one.
const dma_fence_funcs vyra_fence_ops = {
    .use_64bit_seqno = 0,
    .get_driver_name = vyra_fence_get_driver_name,
    .get_timeline_name = vyra_fence_get_timeline_name,
    .enable_signaling = vyra_fence_enable_signaling,
    .signaled = vyra_fence_signaled,
    .wait = vyra_fence_wait,
    .release = vyra_fence_release,
    .fence_value_str = nullptr,
    .timeline_value_str = nullptr,
};

// ---------------------------------------------------------------------------
// Caches.

int vyra_request_cache_init()
{
    request_cache = obj_cache_create("vyra_request", sizeof(vyra_request), request_cache_align, request_cache_flags,
                                     vyra_request_ctor);
    if (!request_cache)
        return -ENOMEM;
    execute_cb_cache =
        obj_cache_create("execute_cb", sizeof(execute_cb), request_cache_align, request_cache_flags, nullptr);
    if (!execute_cb_cache) {
        // The first cache is undone here, so a failed init needs no call to
        // vyra_request_cache_exit.
        obj_cache_destroy(request_cache);
        request_cache = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void vyra_request_cache_exit()
{
    obj_cache_destroy(execute_cb_cache);
    obj_cache_destroy(request_cache);
    execute_cb_cache = nullptr;
    request_cache = nullptr;
}

obj_cache* vyra_request_cache() { return request_cache; }
obj_cache* vyra_execute_cb_cache() { return execute_cb_cache; }
void vyra_request_cache_free(vyra_request* rq) { obj_cache_free(request_cache, rq); }

void vyra_request_execute_cb_free(irq_work_item* work)
{
    execute_cb* cb = container_of(work, &execute_cb::work);
    // The pending count must be dropped before the free, because the pointer to the waiting fence
    // is stored in the record being freed.
    vyra_sw_fence_drop_pending(cb->fence);
    obj_cache_free(execute_cb_cache, cb);
}

// ---------------------------------------------------------------------------
// Identity and state.

vyra_request* vyra_request_from_fence(dma_fence_base* fence)
{
    // A null fence or one with other operations gives null, so callers can pass in whatever fence
    // they hold. No reference is taken.
    return fence && fence->ops == &vyra_fence_ops ? request_of_fence(fence) : nullptr;
}

vyra_request* vyra_request_get(vyra_request* rq)
{
    dma_fence_take(&rq->fence);
    return rq;
}

void vyra_request_put(vyra_request* rq) { dma_fence_drop(&rq->fence); }
dma_fence_base* vyra_request_fence(vyra_request* rq) { return &rq->fence; }
gt_engine* vyra_request_engine(vyra_request* rq) { return rq->engine; }
sw_fence_rec* vyra_request_submit_fence(vyra_request* rq) { return &rq->submit; }
u16 vyra_request_uabi_class(vyra_request* rq) { return rq->engine->user_class; }

// For a request with seqno 7, a slot reading 6 means started but not completed, and 7 means both:
// started compares 6 + 1 with 7, completed compares the slot itself.
bool vyra_request_completed(const vyra_request* rq) { return vyra_seqno_passed(slot_value(rq), own_seqno(rq)); }
// The initial breadcrumb writes seqno - 1.
bool vyra_request_started(const vyra_request* rq) { return vyra_seqno_passed(slot_value(rq) + 1, own_seqno(rq)); }
bool vyra_request_is_running(const vyra_request* rq)
{
    // The active flag says the request was handed to the hardware, the slot that the GPU reached
    // it. The flag alone would also cover requests still waiting behind others.
    return dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_ACTIVE) && vyra_request_started(rq);
}
bool vyra_request_is_ready(const vyra_request* rq) { return !list_empty(&rq->sched.link); }
bool vyra_request_signaled(const vyra_request* rq) { return dma_fence_flag_test(&rq->fence, fence_flag_signaled); }

// ---------------------------------------------------------------------------
// Building, committing and queueing.

vyra_request* vyra_request_build(intel_context* ce, u32 gfp)
{
    gt_timeline* tl = ce->timeline;
    gt_engine* engine = ce->engine;
    intel_ring* ring = ce->ring;
    int err;
    u32 seqno;

    // The context is pinned already, so raising the count is enough. This pin belongs to the
    // request and is dropped on retirement or on the error path below.
    __atomic_fetch_add(&ce->pin_count, 1, __ATOMIC_ACQ_REL);
    auto* rq = static_cast<vyra_request*>(obj_cache_alloc(request_cache, gfp | quiet_alloc));
    if (!rq)
        rq = vyra_request_alloc_slow(tl, &engine->request_pool, gfp);
    if (!rq) {
        err = -ENOMEM;
        goto err_unpin;
    }

    rq->context = intel_context_get(ce);
    rq->engine = engine;
    rq->ring = ring;
    rq->execution_mask = engine->mask;
    err = gt_timeline_get_seqno(tl, rq, &seqno);
    if (err)
        goto err_free;

    dma_fence_setup(&rq->fence, &vyra_fence_ops, &request_fence_lock, tl->fence_context, seqno);
    rq->timeline = tl;
    rq->hwsp_seqno = tl->hwsp_seqno;
    rq->guc_prio = 0xff;
    list_init(&rq->guc_fence_link);
    list_init(&rq->signal_link);

    // One reference for each software fence, dropped when it is freed.
    vyra_request_get(rq);
    // The fence now has three references: the one it was set up with, dropped at the end of
    // retirement, and one for each of submit and semaphore, dropped by their notify callbacks.
    vyra_request_get(rq);
    vyra_sw_fence_rearm(&rq->submit);
    vyra_sw_fence_rearm(&rq->semaphore);
    vyra_sched_node_reinit(&rq->sched);

    rq->batch = nullptr;
    rq->capture_list = nullptr;
    rq->watchdog.timer.function = nullptr;
    // Room for the final breadcrumb, twice: a wrap may cost as much again.
    rq->reserved_space = 2 * engine->final_breadcrumb_dwords * 4;
    // Remembers where the request begins, so that a failing request_setup can rewind the ring and
    // leave no half-written commands behind.
    rq->head = ring->emit;
    rq->infix = rq->postfix = rq->tail = rq->wa_tail = ring->emit;
    if (engine->request_setup) {
        err = engine->request_setup(rq);
        if (err) {
            ring->emit = rq->head;
            goto err_free;
        }
    }
    // The payload starts after what request_setup emitted. vyra_request_skip clears from here to
    // the postfix and so leaves that setup part in place.
    rq->infix = ring->emit;
    // The request's own share of the context's activity, given back by intel_context_exit in
    // retirement. It lets vyra_request_new_on_context drop its temporary one straight after
    // building.
    ce->active_count++;
    list_add_tail(&rq->link, &tl->requests);
    return rq;

err_free:
    intel_context_put(ce);
    obj_cache_free(request_cache, rq);
err_unpin:
    intel_context_unpin(ce);
    return ERR_PTR<vyra_request>(err);
}

// On success the timeline's mutex stays held while the caller fills the request, and
// vyra_request_finish_and_queue releases it. On failure it is released before returning, so an
// error pointer must not be finished or queued.
vyra_request* vyra_request_new_on_context(intel_context* ce)
{
    WARN_ON(!intel_context_is_pinned(ce));
    gt_timeline* tl = ce->timeline;
    if (int err = zuv_mutex_acquire_intr(&tl->mutex))
        return ERR_PTR<vyra_request>(err);

    // Keep the ring from filling up with what the GPU has finished.
    vyra_request* oldest = request_first(tl);
    // Only when a second request follows is the oldest one retired, so a timeline with a single
    // request keeps it. The retire does nothing if that request has not completed.
    if (oldest && oldest->link.next != &tl->requests)
        (void)vyra_request_retire(oldest);

    intel_context_enter(ce);
    vyra_request* rq = vyra_request_build(ce, ALLOC_KERNEL);
    intel_context_exit(ce);
    if (IS_ERR(rq))
        zuv_mutex_release(&tl->mutex);
    return rq;
}

vyra_request* vyra_request_commit(vyra_request* rq)
{
    gt_engine* engine = rq->engine;
    gt_timeline* tl = rq->timeline;

    // Cleared first, so that the space held back for the final breadcrumb becomes available to the
    // reservation below.
    rq->reserved_space = 0;
    rq->emitted_jiffies = zuv_jiffies;
    // The space was kept back while the request was open: this cannot wait.
    u32* cs = intel_ring_reserve_dwords(rq, engine->final_breadcrumb_dwords);
    // Records where the final breadcrumb goes. Its commands are not written here but in
    // vyra_request_submit_locked, into this reserved space.
    rq->postfix = WARN_ON(IS_ERR(cs)) ? rq->ring->emit : intel_ring_offset(rq, cs);

    // Makes this request the timeline's latest and returns the one before, with a reference that
    // is dropped at the end. A foreign fence gives a null prev but is still waited for.
    dma_fence_base* prev_fence = vyra_active_fence_replace(&tl->last_request, &rq->fence);
    vyra_request* prev = vyra_request_from_fence(prev_fence);
    if (prev_fence && !dma_fence_flag_test(prev_fence, fence_flag_signaled) &&
        !(prev && vyra_request_completed(prev))) {
        bool guc = intel_uc_uses_guc_submission(&engine->gt->microcontrollers);
        u32 mask = prev ? prev->execution_mask | rq->execution_mask : 0;
        // True when exactly one bit is set. Masks 0x1 and 0x1 join to 0x1 and 0x1 & 0x0 is 0, one
        // engine; 0x1 and 0x2 join to 0x3 and 0x3 & 0x2 is 0x2, two engines.
        bool one_engine = mask && !(mask & (mask - 1));
        // With GuC submission, sharing an engine is not enough and both must belong to the same
        // context. In the other cases the new request waits for the previous fence to signal, not
        // just for its submission.
        if (prev && ((!guc && one_engine) || (guc && prev->context == rq->context)))
            // On one engine, submission order is enough.
            (void)vyra_sw_fence_await_fence(&rq->submit, &prev->submit, &rq->submitq);
        else
            (void)vyra_sw_fence_depend_on_dma_fence_cb(&rq->submit, prev_fence, &rq->dmaq);
        if (prev && engine->sched_engine && engine->sched_engine->schedule)
            (void)vyra_sched_node_add_dependency_rec(&rq->sched, &prev->sched, &rq->dep, 0);
    }
    dma_fence_drop(prev_fence);
    return prev;
}

namespace {

// With softirqs off: the tasklets the fences' callbacks kick run at the end
// of the section.
void vyra_request_queue_bh(vyra_request* rq)
{
    // The semaphore goes first because finalizing submit may hand the request over at once, and
    // vyra_request_submit_locked then reads the semaphore's state.
    vyra_sw_fence_finalize(&rq->semaphore);
    vyra_sw_fence_finalize(&rq->submit);
}

}  // namespace

void vyra_request_queue(vyra_request* rq, const vyra_sched_attr* attr)
{
    vyra_sched_engine* sched = rq->engine->sched_engine;
    // The priority is applied before the fences are finalized, so the request already has it when
    // it reaches the engine.
    if (attr && sched && sched->schedule)
        sched->schedule(rq, attr);
    local_bh_disable();
    vyra_request_queue_bh(rq);
    local_bh_enable();
}

void vyra_request_finish_and_queue(vyra_request* rq)
{
    gt_timeline* tl = rq->timeline;
    (void)vyra_request_commit(rq);

    // A context without a GEM context of its own (the engines' kernel and
    // pinned contexts) queues at the normal priority: left unset, the
    // request would sit below the back end's priority hint and never
    // kick its submission.
    vyra_sched_attr attr = {VYRA_PRIORITY_NORMAL};
    {
        rcu_read_guard rcu;
        if (const vyra_gem_context* ctx = rq->context->gem_context)
            (void)vyra_gem_context_sched_attr(ctx, &attr);
    }
    vyra_request_queue(rq, &attr);
    // Releases the mutex taken in vyra_request_new_on_context. It is held across commit and
    // queueing so that requests enter the timeline and the engine in seqno order.
    zuv_mutex_release(&tl->mutex);
}

// ---------------------------------------------------------------------------
// Submission to the hardware.

bool vyra_request_submit_locked(vyra_request* rq)
{
    // Returns true only if the final breadcrumb was written. A request that completed already, for
    // example one marked with -EIO, is just taken off its scheduler list, yet still gets its flags
    // and callbacks updated below.
    gt_engine* engine = rq->engine;
    bool emitted = false;

    if (vyra_request_completed(rq)) {
        list_del_init(&rq->sched.link);
    } else {
        if (intel_context_test_flag(rq->context, CONTEXT_BANNED))
            (void)vyra_request_set_error_once_locked(rq, -EIO);
        // Only the breadcrumbs of a failed request run: its fence still
        // signals, with the error.
        if (error_is_fatal(rq->fence.error))
            vyra_request_skip(rq);
        // The request carries semaphore waits, but what they wait for had finished by submission.
        // The engines concerned are collected in the engine's mask.
        if (rq->sched.semaphores && vyra_sw_fence_done(&rq->semaphore))
            engine->late_semaphore_mask |= rq->sched.semaphores;

        u32* cs = reinterpret_cast<u32*>(static_cast<u8*>(rq->ring->vaddr) + rq->postfix);
        (void)engine->emit_final_breadcrumb(rq, cs);
        if (engine->serial_bump)
            engine->serial_bump(engine);
        else
            engine->work_serial++;
        if (engine->track_request)
            engine->track_request(rq);
        emitted = true;
    }

    fence_clear(&rq->fence, VYRA_FENCE_FLAG_PQUEUE);
    (void)fence_test_and_set(&rq->fence, VYRA_FENCE_FLAG_ACTIVE);
    // The next pointer is read before the work is queued, since the work's handler may free the
    // record that holds the link.
    for (llist_link *pos = llist_take_all(&rq->execute_cb), *next; pos; pos = next) {
        next = pos->next;
        (void)irq_work_enqueue(&container_of(pos, &execute_cb::link)->work);
    }
    // Someone asked for signaling before the request was active, so its breadcrumb is enabled now.
    if (dma_fence_flag_test(&rq->fence, fence_flag_armed))
        (void)vyra_request_enable_breadcrumb(rq);
    return emitted;
}

bool vyra_request_submit(vyra_request* rq)
{
    irq_lock_guard sched_lock;
    return vyra_request_submit_locked(rq);
}

void vyra_request_unsubmit_locked(vyra_request* rq)
{
    // The active flag is cleared before the breadcrumb is cancelled, so that code testing the flag
    // no longer takes the request for a running one while it is being detached.
    fence_clear(&rq->fence, VYRA_FENCE_FLAG_ACTIVE);
    if (dma_fence_flag_test(&rq->fence, fence_flag_armed))
        vyra_request_cancel_breadcrumb(rq);
    // The request got past its initial breadcrumb, so its semaphore waits are over and must not be
    // counted again when it is resubmitted.
    if (rq->sched.semaphores && vyra_request_started(rq))
        rq->sched.semaphores = 0;
}

void vyra_request_unsubmit(vyra_request* rq)
{
    irq_lock_guard sched_lock;
    vyra_request_unsubmit_locked(rq);
}

// ---------------------------------------------------------------------------
// Retirement.

namespace {

void vyra_request_retire_complete(vyra_request* rq)
{
    intel_context* ce = rq->context;
    gt_engine* engine = rq->engine;

    // From here completion no longer depends on the timeline's slot, which others may go on using.
    point_at_own_seqno(rq);
    // A positive result means the timer was stopped before it fired, so its callback will not drop
    // the reference and this must. Otherwise the expiry path does it.
    if (rq->watchdog.timer.function && hrtimer_try_cancel(&rq->watchdog.timer) > 0)
        vyra_request_put(rq);
    // Gives back ring space up to the postfix; the final breadcrumb behind it is freed with a
    // later request. This is why requests must retire oldest first: retiring a younger one would
    // release space an older one still uses.
    rq->ring->head = rq->postfix;
    if (!vyra_request_signaled(rq)) {
        irq_lock_guard fence_lock;
        (void)dma_fence_mark_signaled_locked(&rq->fence);
    }
    // If the flag was already set, a waiter had been counted for this request and is taken off the
    // count.
    if (fence_test_and_set(&rq->fence, VYRA_FENCE_FLAG_BOOST))
        __atomic_fetch_sub(&engine->gt->rps.waiter_count, 1, __ATOMIC_ACQ_REL);
    if (engine->untrack_request)
        engine->untrack_request(rq);
    // Walkers under RCU may stand on the request: its links stay as they are.
    list_unlink(&rq->link);

    // Pairs with the active count and the pin that vyra_request_build took.
    intel_context_exit(ce);
    intel_context_unpin(ce);

    for (vyra_capture_list *c = rq->capture_list, *next; c; c = next) {
        next = c->next;
        kfree(c);
    }
    rq->capture_list = nullptr;
    vyra_sched_node_fini(&rq->sched);
    // Drops the reference the fence was created with. Unless the caller holds its own, the request
    // must not be used after this.
    vyra_request_put(rq);
}

}  // namespace

bool vyra_request_retire(vyra_request* rq)
{
    if (!vyra_request_completed(rq))
        return false;
    vyra_request_retire_complete(rq);
    return true;
}

void vyra_request_retire_upto(vyra_request* rq)
{
    gt_timeline* tl = rq->timeline;
    // A request that was retired already is no longer on the list. Without this test the loop
    // would never meet rq and would retire younger completed requests too.
    if (!request_on_timeline(rq, tl))
        return;
    vyra_request* tmp;
    do {
        // Retires from the oldest up to rq, stopping early at one that has not completed. After
        // the retire, tmp is only compared as an address and not followed.
        tmp = request_first(tl);
    } while (tmp && vyra_request_retire(tmp) && tmp != rq);
}

// ---------------------------------------------------------------------------
// Waiting.

s32 vyra_request_wait_complete(vyra_request* rq, u32 flags, s32 timeout)
{
    // Returns the time left on success, -ETIME when it runs out and -ERESTARTSYS on a signal. If
    // the fence signals just as the last sleep uses up the timeout, the result is 0, which is
    // still success.
    u32 state = flags & VYRA_WAIT_INTERRUPTIBLE ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE;
    if (dma_fence_test_signaled(&rq->fence))
        return timeout;
    if (!timeout)
        return -ETIME;

    // A request on the GPU is likely to finish soon: spin a little first.
    if (vyra_request_is_running(rq) && request_spin(rq, state))
        return timeout;
    if ((flags & VYRA_WAIT_PRIORITY) && !vyra_request_started(rq))
        intel_rps_boost_for_waiter(rq);

    request_waiter wait;
    wait.task = zuv_current_task();
    // A nonzero result means the fence had signaled already and the callback was not attached, so
    // nothing needs detaching.
    if (dma_fence_attach_callback(&rq->fence, &wait.base, vyra_request_wait_wake))
        return timeout;
    if (vyra_request_is_ready(rq))
        intel_engine_run_submission(rq->engine, false);

    for (;;) {
        // The task state is set before the fence is tested. A wakeup arriving between the test and
        // the sleep then makes the task runnable again and is not lost.
        zuv_set_current_state(state);
        if (dma_fence_test_signaled(&rq->fence))
            break;
        if (zuv_signal_pending_state(state, zuv_current_task())) {
            timeout = -ERESTARTSYS;
            break;
        }
        if (!timeout) {
            timeout = -ETIME;
            break;
        }
        timeout = zuv_task_sleep_timeout(timeout);
    }
    zuv_set_current_state(TASK_RUNNING);
    // The callback has not run, so it must leave the fence's list before wait goes out of scope
    // with this function.
    if (__atomic_load_n(&wait.task, __ATOMIC_ACQUIRE))
        (void)dma_fence_detach_callback(&rq->fence, &wait.base);
    return timeout;
}

// ---------------------------------------------------------------------------
// Errors.

bool vyra_request_set_error_once(vyra_request* rq, int error)
{
    if (vyra_request_signaled(rq))
        return false;
    irq_lock_guard fence_lock;
    return vyra_request_set_error_once_locked(rq, error);
}

vyra_request* vyra_request_mark_eio(vyra_request* rq)
{
    if (vyra_request_completed(rq))
        return nullptr;
    // The reference is taken before the request is made to look completed, because from then on
    // another thread may retire it. It passes to the caller, who must drop it; a null result
    // carries none.
    vyra_request_get(rq);
    (void)vyra_request_set_error_once(rq, -EIO);
    point_at_own_seqno(rq);
    return rq;
}

void vyra_request_cancel(vyra_request* rq, int error)
{
    // If a fatal error was stored earlier or the fence has signaled, the cancel ends here and the
    // back end is not asked again.
    if (!vyra_request_set_error_once(rq, error))
        return;
    (void)fence_test_and_set(&rq->fence, VYRA_FENCE_FLAG_SENTINEL);
    if (rq->context->ops->cancel_request)
        rq->context->ops->cancel_request(rq->context, rq);
}

void vyra_request_skip(vyra_request* rq)
{
    // Equal offsets mean an empty payload or one cleared before, so a request submitted again
    // after a skip is not cleared twice.
    if (rq->infix == rq->postfix)
        return;
    vyra_request_fill_payload(rq);
    rq->infix = rq->postfix;
}

// ---------------------------------------------------------------------------
// Reports.

bool vyra_request_active_engine(vyra_request* rq, gt_engine** active)
{
    irq_lock_guard sched_lock;
    gt_engine* engine;
    do {
        engine = __atomic_load_n(&rq->engine, __ATOMIC_ACQUIRE);
    } while (engine != __atomic_load_n(&rq->engine, __ATOMIC_ACQUIRE));
    // The result says whether the active flag is set, even for a completed request. In that case
    // the caller's engine pointer is left untouched, so it should be initialised beforehand.
    bool on_hw = dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_ACTIVE);
    if (on_hw && active && !vyra_request_completed(rq))
        *active = engine;
    return on_hw;
}

void vyra_request_show(drm_print_sink* p, const vyra_request* rq, const char* prefix, int indent)
{
    static const char spaces[] = "                ";
    char prio[80] = "";
    if (rq->sched.attr.priority != VYRA_PRIORITY_INVALID)
        str_printf(prio, sizeof(prio), " prio=%d", rq->sched.attr.priority);

    auto* fence = const_cast<dma_fence_base*>(&rq->fence);
    // E stands for active, R for ready on a physical engine, V for ready on a virtual one, and U
    // for the rest.
    char queue = 'U';
    if (dma_fence_flag_test(fence, VYRA_FENCE_FLAG_ACTIVE))
        queue = 'E';
    else if (vyra_request_is_ready(rq))
        queue = rq->engine->flags & VYRA_ENGINE_IS_VIRTUAL ? 'V' : 'R';
    const char* run = "";
    if (vyra_request_completed(rq))
        run = "!";
    else if (vyra_request_started(rq))
        run = "*";
    else if (!vyra_sw_fence_done(&rq->semaphore))
        run = "&";
    const char* signal = "";
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        signal = "+";
    else if (dma_fence_flag_test(fence, fence_flag_armed))
        signal = "-";
    // Limited to the 16 blanks in spaces: an indent of 20 prints 16 and a negative one prints
    // none.
    int pad = indent < 0 ? 0 : indent > 16 ? 16 : indent;
    drm_printer_printf(p, "%s%.*s%c %llx:%lld%s%s %s @ %dms: %s\n", prefix, pad, spaces, queue,
                       static_cast<unsigned long long>(fence->context), static_cast<long long>(fence->seqno), run,
                       signal, prio, static_cast<int>(zuv_jiffies_to_ms(zuv_jiffies - rq->emitted_jiffies)),
                       fence->ops->get_timeline_name(fence));
}

// Gives 1 for completed, 2 for not started, 4 when an engine's ring start register holds this
// request's ring, and 3 when it has started but no engine has that ring loaded.
int vyra_request_state(vyra_request* rq)
{
    if (vyra_request_completed(rq))
        return 1;
    if (!vyra_request_started(rq) && !vyra_request_signaled(rq))
        return 2;
    u32 start = static_cast<u32>(vyra_vma_offset(rq->ring->vma));
    gt_engine* engine = rq->engine;
    auto runs_ring = [start](gt_engine* e) { return intel_uncore_read(e->uncore, RING_START(e->mmio_base)) == start; };
    if (engine->flags & VYRA_ENGINE_IS_VIRTUAL) {
        const context_ops* ops = rq->context->ops;
        // A virtual engine has no ring register of its own to compare, so its siblings are asked
        // one by one until get_sibling returns null.
        for (u32 i = 0; gt_engine* sibling = ops->get_sibling(engine, i); i++)
            if (runs_ring(sibling))
                return 4;
        return 3;
    }
    return runs_ring(engine) ? 4 : 3;
}

void vyra_request_notify_execute_now(vyra_request* rq)
{
    // Taking the whole list at once means each callback is handled by one caller, here or in
    // vyra_request_submit_locked. Here they run directly instead of through irq work.
    for (llist_link *pos = llist_take_all(&rq->execute_cb), *next; pos; pos = next) {
        next = pos->next;
        vyra_request_execute_cb_free(&container_of(pos, &execute_cb::link)->work);
    }
}

}  // namespace vmod
