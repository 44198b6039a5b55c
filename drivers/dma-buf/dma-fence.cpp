// Fences: set-up and numbering, signalling with the callback protocol,
// waits, the stubs and the deferred release.
#include <vantu/dma-fence.h>

#include <vantu/atomic64.h>
#include <vantu/dma-buf.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Timeline numbers; 0 is the stubs' and never handed out.
atomic64_counter dma_fence_next_context = atomic64_initial(1);

// Shared by the static stub and by those from dma_fence_new_signaled_stub.
spinlock dma_fence_stub_lock;
// Zeroed at start; a null ops marks it as not yet set up, which dma_fence_shared_stub relies on.
dma_fence_base dma_fence_stub;

// Sets the bit, returns the flags from before. The caller holds the fence
// lock, an interrupt-off section: the step is atomic as it stands.
u32 flag_test_and_set_locked(dma_fence_base* fence, u32 bit)
{
    // The old flags let a caller tell whether it was the one to set the bit, which is how
    // signalling and arming each happen once.
    u32 old = fence->flags;
    __atomic_store_n(&fence->flags, old | (1u << bit), __ATOMIC_RELEASE);
    return old;
}

const char* stub_name(dma_fence_base*) { return "stub"; }

bool signal_pending_for(bool intr) { return intr && zuv_signal_pending_state(TASK_INTERRUPTIBLE, zuv_current_task()); }

// Whether a fence of the list has signalled (flags only); its index to
// *index.
bool any_signaled(dma_fence_base** fences, u32 count, u32* index)
{
    // The lowest signalled index wins. The fences' signaled operations are not called, so a fence
    // whose completion has not been marked yet counts as pending.
    for (u32 i = 0; i < count; i++) {
        if (dma_fence_flag_test(fences[i], fence_flag_signaled)) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

// --- The forwarding kind: the operations of an inner table. ---

const dma_fence_funcs* inner_of(dma_fence_base* fence)
{
    // The ops comparison proves that the fence is embedded in a dma_fence_forwarding; without it
    // container_of would compute a bogus address.
    if (!fence || fence->ops != &dma_fence_forwarding_funcs)
        return nullptr;
    return container_of(fence, &dma_fence_forwarding::base)->inner;
}

const char* forwarding_driver_name(dma_fence_base* fence)
{
    const dma_fence_funcs* inner = inner_of(fence);
    return inner ? inner->get_driver_name(fence) : "";
}

const char* forwarding_timeline_name(dma_fence_base* fence)
{
    const dma_fence_funcs* inner = inner_of(fence);
    return inner ? inner->get_timeline_name(fence) : "";
}

bool forwarding_enable_signaling(dma_fence_base* fence)
{
    const dma_fence_funcs* inner = inner_of(fence);
    // A missing operation counts as success, since false would make dma_fence_arm_signaling_locked
    // signal the fence at once.
    return !inner || !inner->enable_signaling || inner->enable_signaling(fence);
}

bool forwarding_signaled(dma_fence_base* fence)
{
    const dma_fence_funcs* inner = inner_of(fence);
    return inner && inner->signaled && inner->signaled(fence);
}

s32 forwarding_wait(dma_fence_base* fence, bool intr, s32 timeout)
{
    const dma_fence_funcs* inner = inner_of(fence);
    if (inner && inner->wait)
        return inner->wait(fence, intr, timeout);
    // Calls the default sleep directly: dma_fence_wait_jiffies would find this function in the
    // table again and recurse.
    return dma_fence_sleep_default(fence, intr, timeout);
}

void forwarding_release(dma_fence_base* fence)
{
    // The inner table and the buffer are read before the inner release runs, because the fence may
    // be gone afterwards. An inner release also takes over freeing the fence.
    const dma_fence_funcs* inner = inner_of(fence);
    dma_buf_drop(container_of(fence, &dma_fence_forwarding::base)->buf);
    if (inner && inner->release)
        inner->release(fence);
    else
        dma_fence_free_deferred(fence);
}

}  // namespace

const dma_fence_funcs dma_fence_stub_funcs = {
    false, stub_name, stub_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const dma_fence_funcs dma_fence_forwarding_funcs = {
    false,           forwarding_driver_name, forwarding_timeline_name, forwarding_enable_signaling,
    forwarding_signaled, forwarding_wait,    forwarding_release,       nullptr,
    nullptr,
};

// ---------------------------------------------------------------------------
// Set-up and numbering.

void dma_fence_setup(dma_fence_base* fence, const dma_fence_funcs* ops, spinlock* lock, u64 context, u64 seqno)
{
    BUG_ON(!lock);
    // The two names are called without a null check elsewhere, so they are mandatory; the other
    // operations may be null.
    BUG_ON(!ops || !ops->get_driver_name || !ops->get_timeline_name);
    fence->ops = ops;
    fence->lock = lock;
    fence->context = context;
    fence->seqno = seqno;
    // The first reference belongs to whoever sets the fence up.
    refcount_set_to(&fence->refcount, 1);
    list_init(&fence->cb_list);
    fence->flags = 0;
    fence->error = 0;
}

u64 dma_fence_alloc_contexts(u32 count)
{
    WARN_ON(count == 0);
    // Returns the first number of a consecutive block. From the initial 1, a request for 3 gets 1,
    // 2 and 3, and the next caller starts at 4.
    return static_cast<u64>(atomic64_fetch_increase(count, &dma_fence_next_context));
}

// ---------------------------------------------------------------------------
// References.

void dma_fence_final_release(dma_fence_base* fence)
{
    // The flag has to be tested first: after signalling, the list's slot holds the time stamp and
    // cannot be read as a list.
    if (!dma_fence_flag_test(fence, fence_flag_signaled) && !list_empty(&fence->cb_list)) {
        WARN(true, "Fence %s:%s:%llx:%llx released with pending signals!\n", fence->ops->get_driver_name(fence),
             fence->ops->get_timeline_name(fence), fence->context, fence->seqno);
        // Every consumer still attached is released, and sees why.
        irq_lock_guard guard;
        // Set before signalling, so that the callbacks already find it.
        fence->error = -EDEADLK;
        (void)dma_fence_mark_signaled_locked(fence);
    }
    if (fence->ops->release)
        fence->ops->release(fence);
    else
        dma_fence_free_deferred(fence);
}

// The memory outlives the grace period, so an RCU reader that still has the pointer can try to
// raise the count in dma_fence_take_rcu_safe. Null is accepted and ignored.
void dma_fence_free_deferred(dma_fence_base* fence)
{
    if (fence)
        kfree_after_grace(fence, &dma_fence_base::rcu);
}

// Needs an RCU read section around it, as the fence is touched before a reference is held. The
// caller owns the reference that is returned.
dma_fence_base* dma_fence_take_rcu_safe(dma_fence_base* const* slot)
{
    for (;;) {
        dma_fence_base* fence = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
        if (!fence)
            return nullptr;
        // A count of 0: the slot is being changed; its new value comes.
        if (!dma_fence_take_unless_zero(fence))
            continue;
        // The slot may have changed between the load and the raised count. The reference is kept
        // only if the slot still holds the same fence; otherwise it is dropped and the new value
        // is tried.
        if (fence == __atomic_load_n(slot, __ATOMIC_ACQUIRE))
            return fence;
        dma_fence_drop(fence);
    }
}

// ---------------------------------------------------------------------------
// Signalling.

int dma_fence_mark_signaled_at_locked(dma_fence_base* fence, ktime_t timestamp)
{
    // Signalling happens once: a second call gets -EINVAL and leaves the first time stamp in
    // place.
    if (flag_test_and_set_locked(fence, fence_flag_signaled) & (1u << fence_flag_signaled))
        return -EINVAL;

    // The list's slot is about to hold the time stamp.
    list_head pending;
    list_init(&pending);
    list_splice_init(&fence->cb_list, &pending);
    fence->timestamp = timestamp;
    // Set after the time stamp is written, with a release store, so a reader that sees this flag
    // with acquire ordering also sees the value.
    flag_test_and_set_locked(fence, fence_flag_timestamp);

    // One record at a time from the front: a callback may free its own
    // record or detach a later one.
    while (!list_empty(&pending)) {
        dma_fence_callback* cb = container_of(pending.next, &dma_fence_callback::link);
        // Unlinked before the call, so dma_fence_detach_callback reports false for a record whose
        // callback has started. The record is not touched after func, which may have freed it.
        list_del_init(&cb->link);
        cb->func(fence, cb);
    }
    return 0;
}

int dma_fence_mark_signaled_at(dma_fence_base* fence, ktime_t timestamp)
{
    if (!fence)
        return -EINVAL;
    irq_lock_guard guard;
    return dma_fence_mark_signaled_at_locked(fence, timestamp);
}

int dma_fence_mark_signaled_locked(dma_fence_base* fence) { return dma_fence_mark_signaled_at_locked(fence, ktime_now()); }

int dma_fence_mark_signaled(dma_fence_base* fence) { return dma_fence_mark_signaled_at(fence, ktime_now()); }

// ---------------------------------------------------------------------------
// Consumers.

int dma_fence_read_status(dma_fence_base* fence)
{
    irq_lock_guard guard;
    bool done = dma_fence_flag_test(fence, fence_flag_signaled);
    // The fence's own test may know of a completion that has not been marked yet. It is then
    // signalled here, which also runs the attached callbacks.
    if (!done && fence->ops->signaled && fence->ops->signaled(fence)) {
        (void)dma_fence_mark_signaled_locked(fence);
        done = true;
    }
    if (!done)
        return 0;
    // 0 is pending, 1 is done without error, and otherwise the stored error is the result.
    return fence->error ? fence->error : 1;
}

bool dma_fence_arm_signaling_locked(dma_fence_base* fence)
{
    // The old flags decide: a signalled fence gives false, and one armed before skips
    // enable_signaling, which is thus called at most once per set-up. True means that the signal
    // is still to come.
    u32 old = flag_test_and_set_locked(fence, fence_flag_armed);
    if (old & (1u << fence_flag_signaled))
        return false;
    if (!(old & (1u << fence_flag_armed)) && fence->ops->enable_signaling &&
        !fence->ops->enable_signaling(fence)) {
        (void)dma_fence_mark_signaled_locked(fence);
        return false;
    }
    return true;
}

void dma_fence_arm_signaling(dma_fence_base* fence)
{
    // A quick way out without the interrupt-off section; the locked step tests the flag again.
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return;
    irq_lock_guard guard;
    dma_fence_arm_signaling_locked(fence);
}

int dma_fence_attach_callback(dma_fence_base* fence, dma_fence_callback* cb, dma_fence_func func)
{
    if (WARN_ON(!fence || !func))
        return -EINVAL;
    if (dma_fence_flag_test(fence, fence_flag_signaled)) {
        // An initialised link lets the caller pass the record to dma_fence_detach_callback even
        // though it was not attached; that returns false.
        list_init(&cb->link);
        return -ENOENT;
    }
    irq_lock_guard guard;
    // The fence may have signalled since the test above, or may signal while being armed. In both
    // cases func is not called, and -ENOENT tells the caller to handle the completion itself.
    if (!dma_fence_arm_signaling_locked(fence)) {
        list_init(&cb->link);
        return -ENOENT;
    }
    cb->func = func;
    list_add_tail(&cb->link, &fence->cb_list);
    return 0;
}

bool dma_fence_detach_callback(dma_fence_base* fence, dma_fence_callback* cb)
{
    irq_lock_guard guard;
    // The link must have been initialised, as dma_fence_attach_callback does unless it returns
    // -EINVAL. False means that nothing was removed: the callback was taken for its call, or the
    // record was not attached.
    if (list_unlinked(&cb->link))
        return false;
    list_del_init(&cb->link);
    return true;
}

// ---------------------------------------------------------------------------
// Waits.

void dma_fence_wake_waiter(dma_fence_base*, dma_fence_callback* cb)
{
    wake_task_state(container_of(cb, &dma_fence_waiter::base)->task, TASK_NORMAL);
}

s32 dma_fence_wait_jiffies(dma_fence_base* fence, bool intr, s32 timeout)
{
    if (WARN_ON(timeout < 0))
        return -EINVAL;
    if (fence->ops->wait)
        return fence->ops->wait(fence, intr, timeout);
    return dma_fence_sleep_default(fence, intr, timeout);
}

s32 dma_fence_sleep_default(dma_fence_base* fence, bool intr, s32 timeout)
{
    // 0 is kept for "not signalled in time", so a signalled fence polled with a time-out of 0
    // returns 1.
    s32 ret = timeout ? timeout : 1;
    if (dma_fence_flag_test(fence, fence_flag_signaled))
        return ret;

    irq_lock_guard guard;
    if (signal_pending_for(intr))
        return -ERESTARTSYS;
    if (!dma_fence_arm_signaling_locked(fence))
        return ret;
    // A pure poll ends here, but the fence stays armed, so its signalling is now under way.
    if (!timeout)
        return 0;

    // At the head: a waiter is woken before the owner's callbacks run.
    dma_fence_waiter waiter;
    // The record lives on this stack, so it must be off the list before the function returns.
    waiter.base.func = dma_fence_wake_waiter;
    waiter.task = zuv_current_task();
    list_add(&waiter.base.link, &fence->cb_list);

    while (!dma_fence_flag_test(fence, fence_flag_signaled) && ret > 0) {
        // The state is set before the section is left: a wake that comes
        // before the sleep is not lost.
        zuv_set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        zuv_irq_unlock();
        // Returns the time left, which feeds the next round: a wake for another reason does not
        // restart the full time-out.
        ret = zuv_task_sleep_timeout(ret);
        zuv_irq_lock();
        // Checked only while time is left, so an expired wait returns 0 even with a signal
        // pending.
        if (ret > 0 && signal_pending_for(intr))
            ret = -ERESTARTSYS;
    }
    // Still linked after a time-out or an interrupting signal; when the fence signalled, its
    // record was already taken off.
    if (!list_unlinked(&waiter.base.link))
        list_del_init(&waiter.base.link);
    zuv_set_current_state(TASK_RUNNING);
    return ret;
}

s32 dma_fence_wait_any_jiffies(dma_fence_base** fences, u32 count, bool intr, s32 timeout, u32* index)
{
    if (WARN_ON(!fences || !count || timeout < 0))
        return -EINVAL;

    // Polling neither allocates nor attaches a callback; the result is 1 for a signalled fence and
    // 0 for none.
    if (timeout == 0) {
        for (u32 i = 0; i < count; i++) {
            if (dma_fence_test_signaled(fences[i])) {
                if (index)
                    *index = i;
                return 1;
            }
        }
        return 0;
    }

    usize bytes;
    if (__builtin_mul_overflow(static_cast<usize>(count), sizeof(dma_fence_waiter), &bytes))
        return -ENOMEM;
    auto* waiters = static_cast<dma_fence_waiter*>(kzalloc(bytes, ALLOC_KERNEL));
    if (!waiters)
        return -ENOMEM;

    s32 ret = timeout;
    u32 attached = 0;
    for (; attached < count; attached++) {
        waiters[attached].task = zuv_current_task();
        // The refused fence is not counted in attached. If fences[2] has signalled, attached is 2,
        // *index becomes 2, and the clean-up detaches 1 and 0.
        if (dma_fence_attach_callback(fences[attached], &waiters[attached].base, dma_fence_wake_waiter)) {
            // Signalled already: the answer, with the whole time-out left.
            if (index)
                *index = attached;
            goto detach;
        }
    }

    while (ret > 0) {
        // The state is set before the flags are read. A fence that signals between the test and
        // the sleep then makes the task runnable again, and the wake is not lost.
        zuv_set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (any_signaled(fences, count, index))
            break;
        ret = zuv_task_sleep_timeout(ret);
        if (ret > 0 && signal_pending_for(intr))
            ret = -ERESTARTSYS;
    }
    zuv_set_current_state(TASK_RUNNING);

detach:
    // Each record has to leave its fence's list before the array is freed, or a later signal would
    // write to freed memory. Records whose callback has run are skipped by the detach.
    while (attached > 0) {
        attached--;
        dma_fence_detach_callback(fences[attached], &waiters[attached].base);
    }
    kfree(waiters);
    return ret;
}

// ---------------------------------------------------------------------------
// Stubs.

dma_fence_base* dma_fence_shared_stub()
{
    {
        irq_lock_guard guard;
        // Set up on first use, inside the interrupt-off section, so that a second caller cannot
        // find it half done or initialise it again.
        if (!dma_fence_stub.ops) {
            dma_fence_setup(&dma_fence_stub, &dma_fence_stub_funcs, &dma_fence_stub_lock, 0, 0);
            (void)dma_fence_mark_signaled_locked(&dma_fence_stub);
        }
    }
    // The reference from the set-up stays with the static object; each caller gets one of its own
    // to drop.
    return dma_fence_take(&dma_fence_stub);
}

dma_fence_base* dma_fence_new_signaled_stub()
{
    auto* fence = static_cast<dma_fence_base*>(kzalloc(sizeof(dma_fence_base), ALLOC_KERNEL));
    // Failure is an error pointer and not null, so callers have to test for it as such.
    if (!fence)
        return ERR_PTR<dma_fence_base>(-ENOMEM);
    dma_fence_setup(fence, &dma_fence_stub_funcs, &dma_fence_stub_lock, 0, 0);
    // Signalled before anyone else can see it; the caller receives the only reference.
    dma_fence_mark_signaled(fence);
    return fence;
}

}  // namespace vmod
