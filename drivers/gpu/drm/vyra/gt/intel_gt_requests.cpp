// Request retirement: the engines' early-retire chains, the GT's retire
// worker and explicit retirement with a wait; and the fence watchdog work.
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/jiffies.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// The retire worker's period before rounding up to a whole second.
constexpr u32 retire_period_ticks = 100;
// Bit 0 of a timeline's retire link marks it as queued.
constexpr uptr retire_queued = 1;

// With the mark bit stripped, the last link of a chain, which holds only 1, becomes null and ends
// the walk in intel_engine_retire_work.
gt_timeline* chain_next(uptr link) { return reinterpret_cast<gt_timeline*>(link & ~retire_queued); }

vyra_request* timeline_request(list_head* pos) { return container_of(pos, &vyra_request::link); }

}  // namespace

// Walks from the oldest request and stops at the first that refuses to retire, since those behind
// it must not overtake it. The safe iterator fetches the next entry first, because retiring may
// unlink the current one. Even an emptied list yields false while the last-request slot still
// holds a fence.
bool gt_retire_timeline_requests(gt_timeline* tl)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, &tl->requests) {
        if (!vyra_request_retire(timeline_request(pos)))
            return false;
    }
    // A request added meanwhile keeps the timeline busy.
    return !__atomic_load_n(&tl->last_request.fence, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------------------
// Early retirement per engine: a lock-free chain of timelines that
// producers push onto and the engine's work takes whole.

void intel_engine_add_retire(gt_engine* engine, gt_timeline* tl)
{
    {
        // A timeline is on at most one chain, once.
        irq_lock_guard claim;
        // Any non-null link means queued. Storing the bare mark claims the timeline before its
        // real successor is known, so a second caller backs off even while the push below is still
        // under way.
        if (tl->retire)
            return;
        tl->retire = reinterpret_cast<gt_timeline*>(retire_queued);
    }
    (void)gt_timeline_get(tl);

    // A failed exchange reloads first, so the link has to be rewritten on each attempt. Pushing A
    // on an empty chain stores 1 in A's link; pushing B next stores A|1 in B's link and makes B
    // the head, so the work visits B, then A, then stops at null.
    gt_timeline* first = __atomic_load_n(&engine->retire, __ATOMIC_ACQUIRE);
    do {
        __atomic_store_n(&tl->retire, reinterpret_cast<gt_timeline*>(reinterpret_cast<uptr>(first) | retire_queued),
                         __ATOMIC_RELEASE);
    } while (!__atomic_compare_exchange_n(&engine->retire, &first, tl, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));

    // Only the push that found the chain empty queues the work. Later pushes join a chain for
    // which a run is already due, and that run takes them all at once.
    if (!first)
        (void)queue_work_item(WORK_CPU_ANY, system_wq, &engine->retire_work);
}

void intel_engine_retire_work(work_item* work)
{
    gt_engine* engine = container_of(work, &gt_engine::retire_work);
    gt_timeline* tl = __atomic_exchange_n(&engine->retire, nullptr, __ATOMIC_ACQ_REL);
    // The link is read and cleared in one exchange before retiring, so a completion during the
    // retirement can queue the timeline afresh. It also has to be read before the put below, which
    // may drop the last reference.
    while (tl) {
        // From here on the timeline may be queued again.
        uptr next = reinterpret_cast<uptr>(__atomic_exchange_n(&tl->retire, nullptr, __ATOMIC_ACQ_REL));
        // A timeline whose mutex is held is dropped from the chain without retrying; its reference
        // is released all the same.
        if (zuv_mutex_try_acquire(&tl->mutex)) {
            (void)gt_retire_timeline_requests(tl);
            zuv_mutex_release(&tl->mutex);
        }
        gt_timeline_put(tl);
        tl = chain_next(next);
    }
}

void intel_engine_init_retire(gt_engine* engine)
{
    engine->retire = nullptr;
    work_item_setup(&engine->retire_work, intel_engine_retire_work);
}

// Waits for a queued run, which also drops the references held by the timelines on the chain.
void intel_engine_fini_retire(gt_engine* engine) { (void)flush_work(&engine->retire_work); }

// ---------------------------------------------------------------------------
// Retiring the GT's active timelines.

bool gt_flush_submission(vyra_gt* gt)
{
    bool barriers = false;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id) {
        intel_engine_run_submission(engine, true);
        (void)flush_work(&engine->retire_work);
        // A release work without a function was not set up and must not be flushed.
        if (engine->wakeref.release_work.work.func)
            (void)flush_delayed_work_now(&engine->wakeref.release_work);
        // A timeline field below 4096 is not taken for an address and is not followed. The list is
        // looked at without the timeline's mutex, so the result is only a snapshot.
        intel_context* ce = engine->kernel_context;
        if (ce && reinterpret_cast<uptr>(ce->timeline) >= 4096 && !list_empty(&ce->timeline->requests))
            barriers = true;
    }
    return barriers;
}

namespace {

// A reference on the fence in the timeline's last-request slot, or null.
dma_fence_base* last_request_fence(gt_timeline* tl) { return vyra_active_fence_get(&tl->last_request); }

}  // namespace

s32 intel_gt_retire_requests_wait(vyra_gt* gt, s32 timeout, s32* remaining)
{
    list_head free_list;
    list_init(&free_list);
    u32 busy = 0;

    if (timeout && intel_gt_awake(gt))
        (void)gt_flush_submission(gt);

    {
        // The section guarding the GT's active timelines is left while a
        // timeline is retired: its reference and raised active count keep
        // it alive and linked meanwhile.
        zuv_irq_nest* timelines = zuv_irq_lock();
        list_head* pos = gt->active_timelines.next;
        while (pos != &gt->active_timelines) {
            gt_timeline* tl = container_of(pos, &gt_timeline::link);
            // Only a try is possible here, as the section must not sleep.
            if (!zuv_mutex_try_acquire(&tl->mutex)) {
                busy++;
                pos = pos->next;
                continue;
            }
            (void)gt_timeline_get(tl);
            __atomic_fetch_add(&tl->active_count, 1, __ATOMIC_ACQ_REL);

            zuv_irq_unlock_nest(timelines);
            bool held = true;
            // The mutex is released for the sleep so that others can use the timeline. One budget
            // serves all timelines: of 100 jiffies, a wait that takes 30 leaves 70 for the next.
            // Once it reaches 0 or a negative error, later timelines are retired without waiting.
            if (timeout > 0) {
                if (dma_fence_base* fence = last_request_fence(tl)) {
                    zuv_mutex_release(&tl->mutex);
                    timeout = dma_fence_wait_jiffies(fence, true, timeout);
                    dma_fence_drop(fence);
                    held = zuv_mutex_try_acquire(&tl->mutex);
                    if (!held)
                        busy++;
                }
            }
            if (held) {
                if (!gt_retire_timeline_requests(tl))
                    busy++;
                zuv_mutex_release(&tl->mutex);
            }
            timelines = zuv_irq_lock();

            // The successor is read only after re-entering the section, as the list may have
            // changed meanwhile, and before unlinking, which would make the link point to itself
            // and the walk never end.
            pos = tl->link.next;
            if (__atomic_sub_fetch(&tl->active_count, 1, __ATOMIC_ACQ_REL) == 0)
                list_del_init(&tl->link);
            // The reference is dropped by hand rather than with gt_timeline_put, so that the free
            // can be put off. The unlinked list node then serves to hold the timeline on
            // free_list.
            if (refcount_release_test(&tl->kref.refcount)) {
                // Freed once the section is left.
                list_del_init(&tl->link);
                list_add(&tl->link, &free_list);
            }
        }
        zuv_irq_unlock_nest(timelines);
    }

    list_head *pos, *n;
    list_for_each_safe(pos, n, &free_list) {
        list_del_init(pos);
        gt_timeline_free(container_of(pos, &gt_timeline::link));
    }

    if (timeout && intel_gt_awake(gt) && gt_flush_submission(gt))
        busy++;
    if (remaining)
        *remaining = timeout;
    if (!busy)
        return 0;
    // With 25 jiffies left a busy GT returns 25; with none left, or when called with timeout 0, it
    // returns -ETIME, so 0 stays reserved for idle.
    return timeout ? timeout : -ETIME;
}

// ---------------------------------------------------------------------------
// The retire worker.

void gt_retire_work(work_item* work)
{
    // The worker requeues itself before retiring, so it keeps running until parking or fini
    // cancels it.
    auto* dwork = container_of(work, &delayed_work_item::work);
    vyra_gt* gt = container_of(dwork, &vyra_gt::retire_worker);
    (void)queue_delayed_work(WORK_CPU_ANY, system_wq, &gt->retire_worker,
                             zuv_ticks_round_up_second(retire_period_ticks));
    (void)intel_gt_retire_requests_wait(gt, 0, nullptr);
}

void intel_gt_init_requests(vyra_gt* gt)
{
    delayed_work_setup(&gt->retire_worker, gt_retire_work);
}

void intel_gt_unpark_requests(vyra_gt* gt)
{
    (void)queue_delayed_work(WORK_CPU_ANY, system_wq, &gt->retire_worker, zuv_ticks_round_up_second(zuv_hz));
}

// Does not wait for a run already in progress; intel_gt_fini_requests does.
void intel_gt_park_requests(vyra_gt* gt) { (void)cancel_delayed_work_nowait(&gt->retire_worker); }

// The worker requeues itself, so a mere flush would leave the next run pending; the synchronous
// cancel stops that too.
void intel_gt_fini_requests(vyra_gt* gt)
{
    (void)cancel_delayed_work_sync(&gt->retire_worker);
    (void)flush_work(&gt->fence_watchdog.work);
}

// ---------------------------------------------------------------------------
// The fence watchdog.

namespace {

// A request can have completed before its fence is flagged as signalled, so the cheap flag test
// alone would miss some finished requests.
bool request_done(vyra_request* rq)
{
    if (dma_fence_flag_test(&rq->fence, fence_flag_signaled))
        return true;
    rcu_read_guard rcu;
    return vyra_request_completed(rq);
}

}  // namespace

void intel_gt_watchdog_work(work_item* work)
{
    // The watchdog is a nested unnamed struct, whose work no member pointer of vyra_gt can name,
    // hence the plain offset arithmetic.
    vyra_gt* gt = reinterpret_cast<vyra_gt*>(reinterpret_cast<u8*>(work) - offsetof(vyra_gt, fence_watchdog.work));
    for (llist_link *pos = llist_take_all(&gt->fence_watchdog.list), *next; pos; pos = next) {
        // Saved first, because the put at the end may free the request along with its link.
        next = pos->next;
        vyra_request* rq = container_of(container_of(pos, &vyra_request::watchdog_state::link), &vyra_request::watchdog);
        if (!request_done(rq)) {
            dma_fence_base* fence = &rq->fence;
            zuv_printk(KERN_NOTICE "Fence expiration time out vyra-%s:%s:%llx!\n", fence->ops->get_driver_name(fence),
                   fence->ops->get_timeline_name(fence), static_cast<unsigned long long>(fence->seqno));
            vyra_request_cancel(rq, -EINTR);
        }
        vyra_request_put(rq);
    }
}

}  // namespace vmod
