/*
 * Counts the signals a software fence still waits for and, when the last one arrives, tells the
 * owner and wakes whoever waits on the fence. Setup gives the fence a count of 1 for the owner,
 * awaits on pending fences add to it, and finalize drops the owner's count, so the fence cannot
 * complete while awaits are still being added. Wake-ups and DMA callbacks end in
 * sw_fence_complete, which drops a count and at 0 runs the notify callback and the wake-up walk.
 * The count is at least 1 while signals are due, 0 while the owner is being told and -1 once
 * waiters are released. The first error to arrive sticks and passes on to dependent software
 * fences.
 */
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/timer.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// The two low bits of the notify word are masked off before the call, so a callback's address must
// have them clear; vyra_sw_fence_setup checks this.
constexpr unsigned long sw_fence_flag_bits = 3;

sw_fence_notify_fn sw_fence_notify_of(const sw_fence_rec* fence)
{
    return reinterpret_cast<sw_fence_notify_fn>(fence->notify & ~sw_fence_flag_bits);
}

void sw_fence_complete(sw_fence_rec* fence, list_head* continuation);

waitq_entry* sw_fence_entry_of(list_head* link) { return list_entry(link, &waitq_entry::entry); }

// A software fence's wake-up: wake_flags carries the signaller's error,
// key the list on which the walk collects the fences this one wakes.
int sw_fence_waiter_wake(waitq_entry* entry, u32, int error, void* key)
{
    auto* wait = container_of(entry, &sw_fence_waiter::base);
    sw_fence_rec* fence = wait->fence;
    vyra_sw_fence_set_error_once(fence, error);
    list_del(&entry->entry);
    // With a list in key, the waiters of a fence that completes here are put on that list for the
    // outer walk. With null, the fence starts a walk of its own.
    sw_fence_complete(fence, static_cast<list_head*>(key));
    if (entry->flags & SW_FENCE_FLAG_ALLOC)
        kfree(wait);
    return 0;
}

// Done: every waiter is woken. A wake-up that is itself part of a walk
// hands its software-fence waiters to that walk's list instead of waking
// them, so that a long chain is walked in a loop, never by recursion.
void sw_fence_wake_up_all(sw_fence_rec* fence, list_head* continuation)
{
    irq_lock_guard lock;
    // The mark and the walk share one interrupt-off section. sw_fence_await_fence tests and links
    // inside such a section too, so a new waiter is either on the list in time or sees that the
    // fence is done.
    __atomic_store_n(&fence->pending, -1, __ATOMIC_RELEASE);
    list_head* head = &fence->wait.head;
    list_head* pos;
    list_head* next;
    if (continuation) {
        list_for_each_safe(pos, next, head) {
            waitq_entry* entry = sw_fence_entry_of(pos);
            if (entry->flags & SW_FENCE_FLAG_FENCE) {
                // The walk wakes it with its own fence's error: this
                // fence's goes on now, as its direct waiter would see it.
                vyra_sw_fence_set_error_once(container_of(entry, &sw_fence_waiter::base)->fence, fence->error);
                // The entry must leave this fence's list now: sw_fence_complete makes the
                // SW_FENCE_FREE call next, and the fence may be gone before the outer walk reaches
                // the entry.
                list_del(pos);
                list_add_tail(pos, continuation);
            } else {
                entry->func(entry, TASK_NORMAL, 0, nullptr);
            }
        }
        return;
    }

    list_head extra;
    list_init(&extra);
    // Say B waits for A and C waits for B. The first round wakes B's entry, which completes B and
    // puts C's entry on extra; that entry moves to A's list and the second round wakes it. The
    // stack depth stays the same however long the chain is.
    for (;;) {
        list_for_each_safe(pos, next, head) {
            waitq_entry* entry = sw_fence_entry_of(pos);
            if (entry->flags & SW_FENCE_FLAG_FENCE)
                entry->func(entry, TASK_NORMAL, fence->error, &extra);
            else
                entry->func(entry, TASK_NORMAL, 0, nullptr);
        }
        if (list_empty(&extra))
            break;
        while (!list_empty(&extra)) {
            list_head* moved = extra.next;
            list_del(moved);
            list_add_tail(moved, head);
        }
    }
}

// One awaited signal: at 0 the owner is told, then (unless it keeps the
// fence pending) everyone waiting, then the owner once more. The owner may
// free the fence in that last call.
void sw_fence_complete(sw_fence_rec* fence, list_head* continuation)
{
    {
        // The guard covers the decrement alone, so the owner's callback runs outside it. Of two
        // signals that arrive together at a count of 2, one sees 1 and returns, and the other sees
        // 0 and goes on.
        irq_lock_guard count;
        if (--fence->pending != 0)
            return;
    }
    sw_fence_notify_fn notify = sw_fence_notify_of(fence);
    // A nonzero answer leaves the count at 0: no waiter is woken, the SW_FENCE_FREE call is not
    // made, and vyra_sw_fence_add_pending refuses further awaits.
    if (notify(fence, SW_FENCE_COMPLETE) != 0)
        return;
    sw_fence_wake_up_all(fence, continuation);
    notify(fence, SW_FENCE_FREE);
}

// ---------------------------------------------------------------------------
// Waiting for DMA fences.

// A wait with a time-out: the fence pointer is taken (exchanged with null)
// by whichever comes first, the signal or the timer.
struct sw_fence_timed_cb {
    sw_fence_dma_cb base;
    dma_fence_base* dma;  // a reference
    timer_list timer;
    irq_work_item work;
    rcu_head rcu;
};

// Reading and clearing the pointer in one interrupt-off section hands the fence to a single
// caller, so the count taken for this wait is dropped once even if signal and timer meet. The
// loser gets null.
sw_fence_rec* sw_fence_timed_take(sw_fence_timed_cb* cb)
{
    irq_lock_guard take;
    sw_fence_rec* fence = cb->base.fence;
    cb->base.fence = nullptr;
    return fence;
}

void sw_fence_dma_signaled(dma_fence_base* dma, dma_fence_callback* cb)
{
    auto* rec = container_of(cb, &sw_fence_dma_cb::base);
    vyra_sw_fence_set_error_once(rec->fence, dma->error);
    sw_fence_complete(rec->fence, nullptr);
    kfree(rec);
}

// The record belongs to the caller here, so unlike in sw_fence_dma_signaled it is not freed.
void sw_fence_dma_signaled_caller_cb(dma_fence_base* dma, dma_fence_callback* cb)
{
    auto* rec = container_of(cb, &sw_fence_dma_cb::base);
    vyra_sw_fence_set_error_once(rec->fence, dma->error);
    sw_fence_complete(rec->fence, nullptr);
}

void sw_fence_dma_signaled_timed(dma_fence_base* dma, dma_fence_callback* cb)
{
    auto* timed = container_of(container_of(cb, &sw_fence_dma_cb::base), &sw_fence_timed_cb::base);
    if (sw_fence_rec* fence = sw_fence_timed_take(timed)) {
        vyra_sw_fence_set_error_once(fence, dma->error);
        sw_fence_complete(fence, nullptr);
    }
    // Queued even when the timer came first, because the record is still attached to the DMA fence
    // until this callback runs.
    irq_work_enqueue(&timed->work);
}

void sw_fence_dma_timed_out(timer_list* timer)
{
    auto* timed = timer_container(timer, &sw_fence_timed_cb::timer);
    sw_fence_rec* fence = sw_fence_timed_take(timed);
    // The signal came first and has already dropped the count.
    if (!fence)
        return;
    dma_fence_base* dma = timed->dma;
    // Printed before the completion, since the notify address is read from the fence and the owner
    // may free the fence while it completes.
    zuv_printk(KERN_NOTICE "Asynchronous wait on fence %s:%s:%llx timed out (hint:%ps)\n",
               dma->ops->get_driver_name(dma), dma->ops->get_timeline_name(dma),
               static_cast<unsigned long long>(dma->seqno), reinterpret_cast<void*>(sw_fence_notify_of(fence)));
    vyra_sw_fence_set_error_once(fence, -ETIMEDOUT);
    // The record is not released here: its callback is still attached to the DMA fence, so it and
    // its reference last until that fence signals.
    sw_fence_complete(fence, nullptr);
}

// Runs after the signal: the timer goes, then the record after a grace
// period (a timer that fired meanwhile found the pointer taken).
void sw_fence_timed_release(irq_work_item* work)
{
    auto* timed = container_of(work, &sw_fence_timed_cb::work);
    del_timer_sync(&timed->timer);
    dma_fence_drop(timed->dma);
    kfree_after_grace(timed, &sw_fence_timed_cb::rcu);
}

// A time-out ends on a whole second, as coarse timers do.
u32 sw_fence_deadline(u32 timeout)
{
    u32 at = zuv_jiffies + timeout;
    // With zuv_hz at 250, jiffies at 1010 and a time-out of 300, the sum is 1310 and the remainder
    // 60, so the timer ends at 1500. A sum of exactly 1500 stays as it is, and a result of 0
    // becomes zuv_hz.
    u32 rem = at % zuv_hz;
    at = rem ? at - rem + zuv_hz : at;
    return at ? at : zuv_hz;
}

int sw_fence_await_fence(sw_fence_rec* fence, sw_fence_rec* signaler, sw_fence_waiter* wait, alloc_flags gfp)
{
    if (vyra_sw_fence_done(signaler)) {
        vyra_sw_fence_set_error_once(fence, signaler->error);
        return 0;
    }
    u32 flags = 0;
    if (!wait) {
        wait = static_cast<sw_fence_waiter*>(kmalloc(sizeof(sw_fence_waiter), gfp));
        if (!wait) {
            // Without memory, a caller that may sleep waits for the signaler on the spot, which
            // needs neither a record nor a count. Others get -ENOMEM.
            if (!(gfp & ALLOC_MAY_SLEEP))
                return -ENOMEM;
            vyra_sw_fence_wait(signaler);
            vyra_sw_fence_set_error_once(fence, signaler->error);
            return 0;
        }
        flags = SW_FENCE_FLAG_ALLOC;
    }
    wait->base.flags = flags | SW_FENCE_FLAG_FENCE;
    wait->base.task = nullptr;
    wait->base.func = sw_fence_waiter_wake;
    list_init(&wait->base.entry);
    wait->fence = fence;
    // The count goes up before the entry is linked, because the signaler may wake it right
    // afterwards and take that count away.
    if (WARN_ON(!vyra_sw_fence_add_pending(fence))) {
        if (flags & SW_FENCE_FLAG_ALLOC)
            kfree(wait);
        return 0;
    }

    irq_lock_guard lock;
    if (!vyra_sw_fence_done(signaler)) {
        list_add_tail(&wait->base.entry, &signaler->wait.head);
        return 1;
    }
    // The signaler finished after the first test, so its walk will not see this entry. Waking it
    // by hand passes on the error, drops the count just added and frees an allocated entry.
    sw_fence_waiter_wake(&wait->base, TASK_NORMAL, signaler->error, nullptr);
    return 0;
}

}  // namespace

void vyra_sw_fence_setup(sw_fence_rec* fence, sw_fence_notify_fn notify)
{
    BUG_ON(!notify || (reinterpret_cast<uptr>(notify) & sw_fence_flag_bits));
    wait_queue_head_setup(&fence->wait, "sw_fence", nullptr);
    fence->notify = reinterpret_cast<unsigned long>(notify);
    // This one count is the owner's, given up in vyra_sw_fence_finalize.
    fence->pending = 1;
    fence->error = 0;
}

// The notify callback and the wait queue are kept, so the fence must have been through
// vyra_sw_fence_setup before.
void vyra_sw_fence_rearm(sw_fence_rec* fence)
{
    irq_lock_guard rearm;
    fence->pending = 1;
    fence->error = 0;
}

void vyra_sw_fence_finalize(sw_fence_rec* fence) { vyra_sw_fence_drop_pending(fence); }

bool vyra_sw_fence_add_pending(sw_fence_rec* fence)
{
    irq_lock_guard count;
    // At 0 the owner is already being told and at -1 the waiters have been released, so a count
    // added now would come too late.
    if (fence->pending < 1)
        return false;
    fence->pending++;
    return true;
}

void vyra_sw_fence_drop_pending(sw_fence_rec* fence)
{
    if (WARN_ON(vyra_sw_fence_done(fence)))
        return;
    sw_fence_complete(fence, nullptr);
}

void vyra_sw_fence_set_error_once(sw_fence_rec* fence, int error)
{
    // Zero and positive values carry no error. Of the negative ones the first is kept: -EIO
    // followed by -ETIMEDOUT leaves -EIO.
    if (error >= 0)
        return;
    irq_lock_guard first;
    if (!fence->error)
        fence->error = error;
}

void vyra_sw_fence_wait(sw_fence_rec* fence)
{
    wait_event(&fence->wait, [fence] { return vyra_sw_fence_done(fence); });
}

int vyra_sw_fence_await_fence(sw_fence_rec* fence, sw_fence_rec* signaler, sw_fence_waiter* wait)
{
    // No allocation flags are passed, so without a caller's record a failed allocation gives
    // -ENOMEM rather than sleeping.
    return sw_fence_await_fence(fence, signaler, wait, 0);
}

int vyra_sw_fence_await_fence_gfp(sw_fence_rec* fence, sw_fence_rec* signaler, alloc_flags gfp)
{
    return sw_fence_await_fence(fence, signaler, nullptr, gfp);
}

// Returns 1 when a callback is now pending, 0 when there is nothing left to wait for, and a
// negative error otherwise.
int vyra_sw_fence_depend_on_dma_fence(sw_fence_rec* fence, dma_fence_base* dma, u32 timeout, alloc_flags gfp)
{
    if (dma_fence_test_signaled(dma)) {
        vyra_sw_fence_set_error_once(fence, dma->error);
        return 0;
    }
    // The timed record embeds the plain one as its first member, so one pointer serves for either
    // size and kfree gets the start of the allocation.
    usize size = timeout ? sizeof(sw_fence_timed_cb) : sizeof(sw_fence_dma_cb);
    auto* cb = static_cast<sw_fence_dma_cb*>(kmalloc(size, gfp));
    if (!cb) {
        if (!(gfp & ALLOC_MAY_SLEEP))
            return -ENOMEM;
        s32 ret = dma_fence_wait_forever(dma, false);
        if (ret)
            return ret;
        vyra_sw_fence_set_error_once(fence, dma->error);
        return 0;
    }
    cb->fence = fence;
    // Counted before the callback is attached, since the DMA fence may signal the moment it is.
    if (WARN_ON(!vyra_sw_fence_add_pending(fence))) {
        kfree(cb);
        return 0;
    }

    dma_fence_func func = sw_fence_dma_signaled;
    if (timeout) {
        auto* timed = container_of(cb, &sw_fence_timed_cb::base);
        // The timer's message reads the DMA fence's names and number, so the record holds a
        // reference until sw_fence_timed_release.
        timed->dma = dma_fence_take(dma);
        irq_work_item_setup(&timed->work, sw_fence_timed_release);
        timer_list_setup(&timed->timer, sw_fence_dma_timed_out, TIMER_IRQSAFE);
        timer_list_arm(&timed->timer, sw_fence_deadline(timeout));
        func = sw_fence_dma_signaled_timed;
    }

    int ret = dma_fence_attach_callback(dma, &cb->base, func);
    if (!ret)
        return 1;
    // The callback was not attached and will not run by itself. Calling it here drops the count
    // and disposes of the record; -ENOENT just means that the DMA fence had signaled already,
    // which is success.
    func(dma, &cb->base);
    return ret == -ENOENT ? 0 : ret;
}

// Nothing is allocated, so lack of memory cannot make this fail. Once 1 is returned, the caller's
// record must stay in place until the DMA fence signals.
int vyra_sw_fence_depend_on_dma_fence_cb(sw_fence_rec* fence, dma_fence_base* dma, sw_fence_dma_cb* cb)
{
    if (dma_fence_test_signaled(dma)) {
        vyra_sw_fence_set_error_once(fence, dma->error);
        return 0;
    }
    cb->fence = fence;
    if (WARN_ON(!vyra_sw_fence_add_pending(fence)))
        return 0;
    int ret = dma_fence_attach_callback(dma, &cb->base, sw_fence_dma_signaled_caller_cb);
    if (!ret)
        return 1;
    sw_fence_dma_signaled_caller_cb(dma, &cb->base);
    return ret == -ENOENT ? 0 : ret;
}

int vyra_sw_fence_depend_on_resv(sw_fence_rec* fence, dma_resv_obj* resv, const dma_fence_funcs* exclude, bool write,
                                 u32 timeout, alloc_flags gfp)
{
    dma_fence_base* excl = nullptr;
    int ret = 0;
    // A writer waits for the shared fences and the exclusive one, a reader for the exclusive one
    // alone. Fences whose ops equal exclude are passed over in both cases.
    if (write) {
        dma_fence_base** shared = nullptr;
        u32 count = 0;
        ret = dma_resv_snapshot_fences(resv, &excl, &count, &shared);
        if (ret)
            return ret;
        for (u32 i = 0; i < count; i++) {
            if (shared[i]->ops == exclude)
                continue;
            int pending = vyra_sw_fence_depend_on_dma_fence(fence, shared[i], timeout, gfp);
            if (pending < 0) {
                ret = pending;
                // Awaits added before the failure stay attached, so the fence still waits for
                // them. The loop below drops the references of all the fences in the snapshot,
                // including those not reached.
                break;
            }
            ret |= pending;
        }
        for (u32 i = 0; i < count; i++)
            dma_fence_drop(shared[i]);
        kfree(shared);
    } else {
        rcu_reader_enter();
        // The reference is taken inside the RCU section, so the exclusive fence cannot be freed
        // between reading the pointer and using it.
        excl = dma_fence_take_rcu_safe(&resv->exclusive);
        rcu_reader_exit();
    }

    // Skipped after a failure above, so that error is what the caller sees. Otherwise the 0 and 1
    // results are or-ed together, and 1 means that at least one wait is pending.
    if (ret >= 0 && excl && excl->ops != exclude) {
        int pending = vyra_sw_fence_depend_on_dma_fence(fence, excl, timeout, gfp);
        if (pending < 0)
            ret = pending;
        else
            ret |= pending;
    }
    dma_fence_drop(excl);
    return ret;
}

}  // namespace vmod
