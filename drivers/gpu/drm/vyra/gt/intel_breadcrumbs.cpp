// Breadcrumbs: per engine, the contexts with requests waiting to be
// signalled, and the irq work that signals every request whose seqno the
// GPU has written, runs the fences' callbacks and keeps the user interrupt
// armed only while someone listens.
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"

#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/intel_wakeref.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/dma-fence.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Turns seqnos that the GPU has written into signalled fences. A waited-on request is linked into
// its context's signals in seqno order, and the context sits on the signaler's list while that
// list has entries. The irq work walks both levels, collects completed requests, runs their
// callbacks and arms or disarms the interrupt. VYRA_FENCE_FLAG_SIGNAL decides who unlinks a
// request: the path that clears it owns the unlinking and the list's reference. The signaled bit
// likewise lets one path alone queue the callbacks.
bool fence_test_and_set(dma_fence_base* fence, u32 bit)
{
    return __atomic_fetch_or(&fence->flags, 1u << bit, __ATOMIC_ACQ_REL) & (1u << bit);
}

// Returns whether the bit was set before, so of several racing callers exactly one sees true and
// takes over the clean-up tied to the bit.
bool fence_test_and_clear(dma_fence_base* fence, u32 bit)
{
    return __atomic_fetch_and(&fence->flags, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit);
}

bool on_signal_list(const vyra_request* rq) { return dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_SIGNAL); }
bool is_active(const vyra_request* rq) { return dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_ACTIVE); }

vyra_request* signal_entry(list_head* pos) { return container_of(pos, &vyra_request::signal_link); }

bool gt_signaler_irq_enable(gt_signaler* b) { return intel_engine_irq_on(b->irq_engine); }
void gt_signaler_irq_disable(gt_signaler* b) { intel_engine_irq_off(b->irq_engine); }

void queue_irq_work(gt_signaler* b) { (void)irq_work_enqueue(&b->irq_work); }

// The fence has signalled (its bit set now, by the caller): its callbacks
// run from the irq work.
void gt_signaler_signal_request(vyra_request* rq, gt_signaler* b)
{
    // The loser of this race returns without taking a reference, because the winner has already
    // used signal_node to queue the request.
    if (fence_test_and_set(&rq->fence, fence_flag_signaled))
        return;
    // This reference belongs to signaled_requests. The irq work drops it after the callbacks, so
    // the caller may drop its own at once.
    vyra_request_get(rq);
    if (llist_push(&rq->signal_node, &b->signaled_requests))
        queue_irq_work(b);
}

void add_signaling_context(gt_signaler* b, intel_context* ce)
{
    (void)intel_context_get(ce);
    list_add(&ce->signal_link, &b->signalers);
}

// True when the context left the signalers list (its reference is the
// caller's to drop, outside the section).
bool remove_signaling_context(intel_context* ce)
{
    // While requests remain the context keeps its place and its reference. The caller must hold
    // the signal section, or a request could be inserted between this test and the unlinking.
    if (!list_empty(&ce->signals))
        return false;
    // Leaves signal_link pointing at itself, which is how intel_context_remove_breadcrumbs can
    // tell that the context is on no list.
    list_del_init(&ce->signal_link);
    return true;
}

// Needs a non-null irq_engine, which the irq work checks before calling. If the GT is asleep it
// returns unarmed, and the next insert_breadcrumb finds irq_armed false and queues the work again.
void arm_irq(gt_signaler* b)
{
    irq_lock_guard irq_off;
    if (b->irq_armed)
        return;
    // Only while the GT is awake: its wakeref is taken only from non-zero.
    if (!intel_wakeref_step_unless(&b->irq_engine->gt->wakeref.count, 1, 0))
        return;
    // From here irq_armed stands for the wakeref just taken. gt_signaler_disarm_irq gives it back
    // when it clears the flag.
    b->irq_armed = true;
    // A completion may have slipped past before the interrupt was on: run
    // once more.
    if (b->irq_enabled++ == 0 && b->irq_enable(b))
        queue_irq_work(b);
}

// Runs the callbacks of a request whose signalled bit is set.
void run_fence_callbacks(vyra_request* rq, ktime_t timestamp)
{
    dma_fence_base* fence = &rq->fence;
    list_head pending;
    list_init(&pending);
    irq_lock_guard fence_lock;
    // The list's slot is about to hold the time stamp.
    list_splice_init(&fence->cb_list, &pending);
    // Written before the timestamp flag is set, so a reader that sees the flag with acquire order
    // also sees the time.
    fence->timestamp = timestamp;
    (void)fence_test_and_set(fence, fence_flag_timestamp);
    while (!list_empty(&pending)) {
        dma_fence_callback* cb = container_of(pending.next, &dma_fence_callback::link);
        // Unlinked before the call, and cb is not touched after it, so the callback may release or
        // reuse its own record. The loop starts again from pending.next.
        list_del_init(&cb->link);
        cb->func(fence, cb);
    }
}

// Gathers requests into a private chain first and runs callbacks after the walk, outside the RCU
// section. Requests finished in one run share one time stamp.
void gt_signaler_irq_work(irq_work_item* work)
{
    gt_signaler* b = container_of(work, &gt_signaler::irq_work);
    ktime_t timestamp = ktime_now();
    llist_link* signal = nullptr;

    // Disarming for lack of waiters needs a run that starts with both lists empty. The run that
    // signals the last request therefore leaves the interrupt armed, and a later idle run turns it
    // off.
    if (!llist_empty(&b->signaled_requests))
        signal = llist_take_all(&b->signaled_requests);
    else if (b->irq_armed && list_empty(&b->signalers))
        gt_signaler_disarm_irq(b);

    {
        rcu_read_guard rcu;
        // Raised for the whole walk, so intel_context_remove_breadcrumbs can wait until no walker
        // still holds a pointer to its context.
        __atomic_fetch_add(&b->signaler_active, 1, __ATOMIC_ACQ_REL);
        list_head* cpos = b->signalers.next;
        while (cpos != &b->signalers) {
            intel_context* ce = container_of(cpos, &intel_context::signal_link);
            // Read before the context can be unlinked below, since unlinking makes its own link
            // point at itself.
            list_head* cnext = cpos->next;
            list_head* pos = ce->signals.next;
            while (pos != &ce->signals) {
                vyra_request* rq = signal_entry(pos);
                list_head* next = pos->next;
                // The signals are in seqno order, so the first incomplete request ends the search
                // in this context.
                if (!vyra_request_completed(rq))
                    break;
                // Another path has claimed this request and is unlinking it, so the links from
                // here on can't be relied on and the walk of this context stops.
                if (!fence_test_and_clear(&rq->fence, VYRA_FENCE_FLAG_SIGNAL))
                    break;

                bool release;
                {
                    irq_lock_guard signal_lock;
                    list_unlink(&rq->signal_link);
                    release = remove_signaling_context(ce);
                }
                if (release) {
                    // Its last request done: the timeline can retire early.
                    gt_timeline* tl = rq->timeline;
                    // True when rq is the last request on its timeline, with nothing queued behind
                    // it.
                    if (b->irq_engine && tl && rq->link.next == &tl->requests)
                        intel_engine_add_retire(b->irq_engine, tl);
                    intel_context_put(ce);
                }

                // The signal list's reference moves to the private chain with the request. If the
                // fence was signalled already, signal_node may be in use on the other list, so the
                // reference is just dropped.
                if (!fence_test_and_set(&rq->fence, fence_flag_signaled)) {
                    rq->signal_node.next = signal;
                    signal = &rq->signal_node;
                } else {
                    vyra_request_put(rq);
                }
                pos = next;
            }
            cpos = cnext;
        }
        __atomic_fetch_sub(&b->signaler_active, 1, __ATOMIC_ACQ_REL);
    }

    // Both lists were built newest first: callbacks run oldest first.
    signal = llist_reverse(signal);
    while (signal) {
        vyra_request* rq = container_of(signal, &vyra_request::signal_node);
        // Read before the put below, which may free the request holding the node.
        signal = signal->next;
        vyra_sched_engine* se = rq->engine->sched_engine;
        if (se && se->retire_inflight_request_prio)
            se->retire_inflight_request_prio(rq);
        run_fence_callbacks(rq, timestamp);
        vyra_request_put(rq);
    }

    // The interrupt is armed here and not at insertion: insert_breadcrumb only queues this work,
    // which arms if contexts are still waiting after the walk.
    if (!__atomic_load_n(&b->irq_armed, __ATOMIC_ACQUIRE) && !list_empty(&b->signalers) && b->irq_engine)
        arm_irq(b);
    // A parked engine wins over waiting requests: with active at 0 the interrupt goes off even if
    // signalers still has contexts.
    if (__atomic_load_n(&b->irq_armed, __ATOMIC_ACQUIRE) && !__atomic_load_n(&b->active, __ATOMIC_ACQUIRE))
        gt_signaler_disarm_irq(b);
}

// Inserts the request into its context's signals in seqno order, newest
// first searched (inside the signal section).
void insert_breadcrumb(vyra_request* rq)
{
    intel_context* ce = rq->context;
    gt_signaler* b = rq->engine->breadcrumbs;

    // Already complete, so it skips the signal list and never gets the SIGNAL flag. Only the
    // callbacks remain to be run.
    if (vyra_request_completed(rq)) {
        gt_signaler_signal_request(rq, b);
        return;
    }
    list_head* pos;
    if (list_empty(&ce->signals)) {
        add_signaling_context(b, ce);
        pos = &ce->signals;
    } else {
        for (pos = ce->signals.prev; pos != &ce->signals; pos = pos->prev) {
            const vyra_request* it = signal_entry(pos);
            // The signed 32-bit difference keeps the order across a wrap: 0xfffffffe - 2 gives -4,
            // so the older request stays in front. Inserting 6 into 3, 5, 8 passes 8 (difference
            // 2), stops at 5 (-1) and links between them.
            if (static_cast<s32>(static_cast<u32>(it->fence.seqno) - static_cast<u32>(rq->fence.seqno)) <= 0)
                break;
        }
    }
    // The list's own reference, dropped by whoever later clears the SIGNAL flag. If the search ran
    // to the end, pos is the list head and the request goes in front.
    vyra_request_get(rq);
    list_link_between(&rq->signal_link, pos, pos->next);
    (void)fence_test_and_set(&rq->fence, VYRA_FENCE_FLAG_SIGNAL);

    // Nobody listens yet, or it completed meanwhile: let the work see.
    if (!__atomic_load_n(&b->irq_armed, __ATOMIC_ACQUIRE) || vyra_request_completed(rq))
        queue_irq_work(b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Signaler life.

gt_signaler* gt_signaler_create(gt_engine* irq_engine)
{
    // Zeroed memory gives the starting state: not armed, no arms counted, no walker and an engine
    // that counts as parked.
    auto* b = static_cast<gt_signaler*>(kzalloc(sizeof(gt_signaler), ALLOC_KERNEL));
    if (!b)
        return nullptr;
    kref_init(&b->ref);
    list_init(&b->signalers);
    llist_init(&b->signaled_requests);
    irq_work_item_setup(&b->irq_work, gt_signaler_irq_work);
    b->irq_engine = irq_engine;
    b->irq_enable = gt_signaler_irq_enable;
    b->irq_disable = gt_signaler_irq_disable;
    return b;
}

gt_signaler* gt_signaler_get(gt_signaler* b)
{
    kref_get(&b->ref);
    return b;
}

namespace {

void gt_signaler_free(kref* ref)
{
    gt_signaler* b = container_of(ref, &gt_signaler::ref);
    // The work uses the record, so a run in progress must end before the memory goes.
    irq_work_wait(&b->irq_work);
    kfree(b);
}

}  // namespace

void gt_signaler_put(gt_signaler* b)
{
    if (b)
        (void)kref_put(&b->ref, gt_signaler_free);
}

void gt_signaler_unpark(gt_signaler* b) { __atomic_fetch_add(&b->active, 1, __ATOMIC_ACQ_REL); }

void gt_signaler_park(gt_signaler* b)
{
    // Lowered before the work is queued, so that run sees the engine parked and disarms.
    __atomic_fetch_sub(&b->active, 1, __ATOMIC_ACQ_REL);
    if (__atomic_load_n(&b->irq_armed, __ATOMIC_ACQUIRE))
        queue_irq_work(b);
}

void gt_signaler_reset(gt_signaler* b)
{
    if (!b->irq_engine)
        return;
    irq_lock_guard irq_off;
    // Only the hardware side is set again. The arm count, irq_armed and the wakeref stay as they
    // were.
    if (b->irq_enabled)
        (void)b->irq_enable(b);
    else
        b->irq_disable(b);
}

void gt_signaler_disarm_irq(gt_signaler* b)
{
    {
        irq_lock_guard irq_off;
        // Returning here when nothing is armed keeps wakeref puts matched one to one with
        // successful arms.
        if (!b->irq_armed)
            return;
        if (--b->irq_enabled == 0)
            b->irq_disable(b);
        b->irq_armed = false;
    }
    intel_wakeref_put_async(&b->irq_engine->gt->wakeref);
}

void gt_signaler_queue(gt_signaler* b) { queue_irq_work(b); }

// ---------------------------------------------------------------------------
// Requests.

bool vyra_request_enable_breadcrumb(vyra_request* rq)
{
    // A quick test without the guard. A request that is not active yet is left alone, and the
    // flags are tested again inside the guard because they may change in between.
    if (dma_fence_flag_test(&rq->fence, fence_flag_signaled) || !is_active(rq))
        return true;
    irq_lock_guard signal_lock;
    if (is_active(rq) && !on_signal_list(rq))
        insert_breadcrumb(rq);
    return true;
}

bool vyra_fence_enable_signaling(dma_fence_base* fence)
{
    return vyra_request_enable_breadcrumb(vyra_request_from_fence(fence));
}

void vyra_request_cancel_breadcrumb(vyra_request* rq)
{
    intel_context* ce = rq->context;
    bool release;
    {
        irq_lock_guard signal_lock;
        if (!fence_test_and_clear(&rq->fence, VYRA_FENCE_FLAG_SIGNAL))
            return;
        list_unlink(&rq->signal_link);
        release = remove_signaling_context(ce);
        // Completed before it was taken off, so it is signalled here, as the irq work will no
        // longer find it. That path takes its own reference before the list's is dropped below.
        if (vyra_request_completed(rq))
            gt_signaler_signal_request(rq, rq->engine->breadcrumbs);
    }
    if (release)
        intel_context_put(ce);
    vyra_request_put(rq);
}

void intel_context_remove_breadcrumbs(intel_context* ce, gt_signaler* b)
{
    bool release = false;
    {
        irq_lock_guard signal_lock;
        list_head *pos, *n;
        // Each waiting request is signalled whether or not its seqno has passed. The safe form is
        // needed because entries are unlinked during the walk.
        list_for_each_safe(pos, n, &ce->signals) {
            vyra_request* rq = signal_entry(pos);
            if (!fence_test_and_clear(&rq->fence, VYRA_FENCE_FLAG_SIGNAL))
                continue;
            list_unlink(&rq->signal_link);
            gt_signaler_signal_request(rq, b);
            vyra_request_put(rq);
        }
        // The second test covers a context that was never on the signalers list, which holds no
        // reference to drop.
        if (list_empty(&ce->signals) && !list_empty(&ce->signal_link)) {
            list_del_init(&ce->signal_link);
            release = true;
        }
    }
    if (release)
        intel_context_put(ce);
    // An irq-work run may have picked up the context before it was unlinked, so this spins until
    // no walk is running. Do not call it from inside that walk.
    while (__atomic_load_n(&b->signaler_active, __ATOMIC_ACQUIRE))
        cpu_pause();
}

// ---------------------------------------------------------------------------
// Reports.

void gt_signaler_print(gt_engine* engine, drm_print_sink* p)
{
    gt_signaler* b = engine->breadcrumbs;
    if (!b)
        return;
    drm_printer_printf(p, "IRQ: %s\n", b->irq_armed ? "enabled" : "disabled");
    if (list_empty(&b->signalers))
        return;
    drm_printer_printf(p, "Signals:\n");
    rcu_read_guard rcu;
    for (list_head* cpos = b->signalers.next; cpos != &b->signalers; cpos = cpos->next) {
        intel_context* ce = container_of(cpos, &intel_context::signal_link);
        for (list_head* pos = ce->signals.next; pos != &ce->signals; pos = pos->next) {
            const vyra_request* rq = signal_entry(pos);
            // A request of context 1a with seqno 2f that has started but not finished, emitted 12
            // ms ago, prints as [1a:2f*] @ 12ms.
            const char* state = vyra_request_completed(rq) ? "!" : vyra_request_started(rq) ? "*" : "";
            drm_printer_printf(p, "\t[%llx:%llx%s] @ %dms\n", static_cast<unsigned long long>(rq->fence.context),
                               static_cast<unsigned long long>(rq->fence.seqno), state,
                               static_cast<int>(zuv_jiffies_to_ms(zuv_jiffies - rq->emitted_jiffies)));
        }
    }
}

}  // namespace vmod
