// The sleeping locks: mutexes, wound-wait mutexes, reader/writer locks,
// semaphores and the polling lock. A lock's fields are read and changed
// only with interrupts disabled; on the one processor that makes each step
// atomic. A lock is held exactly when some task is recorded as its owner.
#include <vantu/mutex.h>
#include <vantu/rwsem.h>
#include <vantu/semaphore.h>
#include <vantu/ww_mutex.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// A waiter in a lock's queue, on the waiter's stack for one sleep.
struct lock_waiter {
    list_head link;
    zuv_task* task;
    u8 writer;  // a writer of a reader/writer lock
};

u32 holder_pid(const zuv_task* owner) { return owner ? owner->host_pid : 0; }

// One sleep in the lock's queue. Called with interrupts disabled and the
// caller's flags word in *flags; returns the same way, with the entry out
// of the queue, for the caller to look at the lock again. The lock (what,
// at lock, held by holder) is noted for hang reports; the caller clears
// the note when its wait ends.
void lock_wait_in_queue(list_head* waiters, lock_waiter* w, zuv_task* self, u32* flags, const char* what,
                        const void* lock, const zuv_task* holder)
{
    cpu_note_wait(what, lock, holder_pid(holder));
    w->task = self;
    list_add_tail(&w->link, waiters);
    self->state = TASK_UNINTERRUPTIBLE;
    cpu_flags_restore(*flags);
    zuv_task_sleep();
    *flags = cpu_irq_save();
    list_del(&w->link);
}

void wake_first_waiter(list_head* waiters)
{
    if (!list_empty(waiters))
        wake_task(list_first_entry(waiters, &lock_waiter::link)->task);
}

// Everyone competes again; the losers queue at the tail.
void wake_all_waiters(list_head* waiters)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, waiters)
        wake_task(list_entry(pos, &lock_waiter::link)->task);
}

bool writer_waiting(list_head* waiters)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, waiters) {
        if (list_entry(pos, &lock_waiter::link)->writer)
            return true;
    }
    return false;
}

void mutex_wait_and_take(mutex* lock, zuv_task* self, u32* flags)
{
    lock_waiter w = {};
    for (;;) {
        // The caller can never be granted a lock it holds itself; it waits
        // here until someone else frees it.
        WARN_ONCE(lock->owner == self, "mutex: recursive lock\n");
        lock_wait_in_queue(&lock->waiters, &w, self, flags, "mutex", lock, lock->owner);
        if (!lock->owner) {
            lock->owner = self;
            cpu_note_wait(nullptr, nullptr, 0);
            return;
        }
    }
}

void ww_take(ww_mutex* lock, ww_acquire_ctx* ctx, zuv_task* self)
{
    lock->base.owner = self;
    lock->ctx = ctx;
    ctx->acquired++;
}

// Older contexts have smaller stamps; the difference is wrap-safe.
bool ctx_younger(const ww_acquire_ctx* ctx, const ww_acquire_ctx* than)
{
    return static_cast<s32>(ctx->stamp - than->stamp) > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mutexes.

void mutex_setup(mutex* lock, const char* name, const void*)
{
    lock->owner = nullptr;
    list_init(&lock->waiters);
    cpu_note_lock_name(lock, name);
}

int zuv_mutex_try_acquire(mutex* lock)
{
    zuv_task* self = zuv_current_task();
    irq_lock_guard irq;
    if (lock->owner)
        return 0;
    lock->owner = self;
    return 1;
}

void zuv_mutex_acquire(mutex* lock)
{
    zuv_task* self = zuv_current_task();
    u32 flags = cpu_irq_save();
    if (lock->owner)
        mutex_wait_and_take(lock, self, &flags);
    else
        lock->owner = self;
    cpu_flags_restore(flags);
}

void zuv_mutex_acquire_alias(mutex* lock) { zuv_mutex_acquire(lock); }

int zuv_mutex_acquire_intr(mutex* lock)
{
    zuv_mutex_acquire(lock);
    return 0;
}

int zuv_mutex_acquire_killable(mutex* lock)
{
    zuv_mutex_acquire(lock);
    return 0;
}

void zuv_mutex_release(mutex* lock)
{
    irq_lock_guard irq;
    lock->owner = nullptr;
    wake_first_waiter(&lock->waiters);
}

int mutex_lock_if_dec_zero(s32* counter, mutex* lock)
{
    {
        irq_lock_guard irq;
        if (*counter != 1) {
            --*counter;
            return 0;
        }
    }

    // The last reference goes under the lock, so whoever finds the object
    // under the same lock never sees it at 0.
    zuv_mutex_acquire(lock);
    s32 value;
    {
        irq_lock_guard irq;
        value = --*counter;
    }
    if (value == 0)
        return 1;
    zuv_mutex_release(lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Wound-wait mutexes.

void ww_mutex_setup(ww_mutex* lock, ww_class* cls)
{
    mutex_setup(&lock->base, cls ? cls->mutex_name : nullptr, nullptr);
    lock->ctx = nullptr;
}

void ww_acquire_start(ww_acquire_ctx* ctx, ww_class* cls)
{
    ctx->task = zuv_current_task();
    {
        irq_lock_guard irq;
        ctx->stamp = ++cls->stamp;
    }
    ctx->acquired = 0;
    ctx->reserved = 0;
    ctx->is_wait_die = static_cast<u16>(cls->is_wait_die);
}

void ww_acquire_finish(ww_acquire_ctx* ctx) { WARN_ON_ONCE(ctx->acquired != 0); }

int ww_mutex_acquire(ww_mutex* lock, ww_acquire_ctx* ctx)
{
    if (!ctx) {
        zuv_mutex_acquire(&lock->base);
        return 0;
    }
    zuv_task* self = zuv_current_task();
    u32 flags = cpu_irq_save();
    lock_waiter w = {};
    int result = 0;
    while (lock->base.owner) {
        if (lock->ctx == ctx) {
            result = -EALREADY;
            break;
        }
        // Wait-die: only a context that holds nothing may wait for an older
        // one, so no cycle of waiters can form.
        if (lock->ctx && ctx->acquired > 0 && ctx_younger(ctx, lock->ctx)) {
            result = -EDEADLK;
            break;
        }
        lock_wait_in_queue(&lock->base.waiters, &w, self, &flags, "mutex", lock, lock->base.owner);
    }
    cpu_note_wait(nullptr, nullptr, 0);
    if (result == 0)
        ww_take(lock, ctx, self);
    cpu_flags_restore(flags);
    return result;
}

int ww_mutex_acquire_intr(ww_mutex* lock, ww_acquire_ctx* ctx) { return ww_mutex_acquire(lock, ctx); }

void ww_mutex_acquire_slow(ww_mutex* lock, ww_acquire_ctx* ctx)
{
    int r = ww_mutex_acquire(lock, ctx);
    WARN_ON_ONCE(r != 0);
}

void ww_mutex_release(ww_mutex* lock)
{
    {
        irq_lock_guard irq;
        if (lock->ctx) {
            lock->ctx->acquired--;
            lock->ctx = nullptr;
        }
    }
    zuv_mutex_release(&lock->base);
}

// ---------------------------------------------------------------------------
// Reader/writer locks.

void rw_sleep_lock_setup(rw_sleep_lock* lock)
{
    lock->count = 0;
    lock->owner = nullptr;
    list_init(&lock->waiters);
}

void rwsem_acquire_read(rw_sleep_lock* lock)
{
    zuv_task* self = zuv_current_task();
    u32 flags = cpu_irq_save();
    lock_waiter w = {};
    while (lock->count < 0 || writer_waiting(&lock->waiters))
        lock_wait_in_queue(&lock->waiters, &w, self, &flags, "reader/writer lock", lock, lock->owner);
    cpu_note_wait(nullptr, nullptr, 0);
    lock->count++;
    cpu_flags_restore(flags);
}

int rwsem_acquire_read_intr(rw_sleep_lock* lock)
{
    rwsem_acquire_read(lock);
    return 0;
}

int rwsem_acquire_read_killable(rw_sleep_lock* lock)
{
    rwsem_acquire_read(lock);
    return 0;
}

int rwsem_try_read(rw_sleep_lock* lock)
{
    irq_lock_guard irq;
    if (lock->count < 0 || writer_waiting(&lock->waiters))
        return 0;
    lock->count++;
    return 1;
}

void rwsem_read_release(rw_sleep_lock* lock)
{
    irq_lock_guard irq;
    if (--lock->count == 0)
        wake_all_waiters(&lock->waiters);
}

void rwsem_acquire_write(rw_sleep_lock* lock)
{
    zuv_task* self = zuv_current_task();
    u32 flags = cpu_irq_save();
    lock_waiter w = {};
    w.writer = 1;
    while (lock->count != 0)
        lock_wait_in_queue(&lock->waiters, &w, self, &flags, "reader/writer lock", lock, lock->owner);
    cpu_note_wait(nullptr, nullptr, 0);
    lock->count = -1;
    lock->owner = self;
    cpu_flags_restore(flags);
}

int rwsem_acquire_write_killable(rw_sleep_lock* lock)
{
    rwsem_acquire_write(lock);
    return 0;
}

int rwsem_try_write(rw_sleep_lock* lock)
{
    zuv_task* self = zuv_current_task();
    irq_lock_guard irq;
    if (lock->count != 0)
        return 0;
    lock->count = -1;
    lock->owner = self;
    return 1;
}

void rwsem_write_release(rw_sleep_lock* lock)
{
    irq_lock_guard irq;
    lock->count = 0;
    lock->owner = nullptr;
    wake_all_waiters(&lock->waiters);
}

void rwsem_downgrade(rw_sleep_lock* lock)
{
    irq_lock_guard irq;
    lock->count = 1;
    lock->owner = nullptr;
    wake_all_waiters(&lock->waiters);
}

// ---------------------------------------------------------------------------
// Semaphores.

void semaphore_setup(semaphore* sem, u32 count)
{
    sem->count = count;
    list_init(&sem->waiters);
}

void semaphore_acquire(semaphore* sem)
{
    zuv_task* self = zuv_current_task();
    u32 flags = cpu_irq_save();
    lock_waiter w = {};
    while (sem->count == 0)
        lock_wait_in_queue(&sem->waiters, &w, self, &flags, "semaphore", sem, nullptr);
    cpu_note_wait(nullptr, nullptr, 0);
    sem->count--;
    cpu_flags_restore(flags);
}

int semaphore_acquire_intr(semaphore* sem)
{
    semaphore_acquire(sem);
    return 0;
}

int semaphore_acquire_killable(semaphore* sem)
{
    semaphore_acquire(sem);
    return 0;
}

int semaphore_try_acquire(semaphore* sem)
{
    irq_lock_guard irq;
    if (sem->count == 0)
        return 1;
    sem->count--;
    return 0;
}

int semaphore_acquire_timeout(semaphore* sem, s32 ticks)
{
    // The deadline counts from now, not from whenever the clock was last
    // refreshed.
    zuv_jiffies_update();
    u32 deadline = zuv_jiffies + static_cast<u32>(ticks);
    for (;;) {
        if (!semaphore_try_acquire(sem))
            return 0;
        if (!time_before(zuv_jiffies, deadline))
            return -ETIME;
        zuv_sleep_ticks_uninterruptible(1);
    }
}

void semaphore_release(semaphore* sem)
{
    irq_lock_guard irq;
    sem->count++;
    wake_all_waiters(&sem->waiters);
}

// ---------------------------------------------------------------------------
// The polling lock.

void poll_lock_init(poll_lock* lock, const char*, const void*)
{
    lock->reserved[0] = 0;
    lock->reserved[1] = 0;
    lock->owner = nullptr;
}

void poll_lock_acquire(poll_lock* lock)
{
    while (!poll_lock_try_acquire(lock))
        zuv_sleep_ticks_uninterruptible(1);
}

int poll_lock_acquire_intr(poll_lock* lock)
{
    poll_lock_acquire(lock);
    return 0;
}

int poll_lock_try_acquire(poll_lock* lock)
{
    zuv_task* self = zuv_current_task();
    irq_lock_guard irq;
    if (lock->owner)
        return 0;
    lock->owner = self;
    return 1;
}

void poll_lock_release(poll_lock* lock) { lock->owner = nullptr; }

}  // namespace vmod
