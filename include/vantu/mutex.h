// Mutexes: sleeping locks with an owner and a first-in-first-woken queue of
// waiters, and the polling lock of the I2C adapters.
//
// Release never hands the lock over: a woken waiter takes it only if it is
// still free when it runs, and otherwise queues again at the tail.
#pragma once

#include <vantu/list.h>
#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

struct mutex {
    zuv_task* owner;
    list_head waiters;
};

// The name goes to the processor layer for hang reports; the key is
// ignored (no lock checking here).
void mutex_setup(mutex* lock, const char* name, const void* key);

inline bool mutex_is_locked(const mutex* lock) { return lock->owner != nullptr; }

// 1 and the lock is the caller's when it was free; 0 when anyone holds it,
// the caller included.
[[nodiscard]] int zuv_mutex_try_acquire(mutex* lock);
// Sleeps while the lock is held. Locking a mutex the caller holds reports
// "mutex: recursive lock" (the first time) and waits like anyone else.
void zuv_mutex_acquire(mutex* lock);
void zuv_mutex_acquire_alias(mutex* lock);
// No signal ever reaches a task: both take the lock and return 0.
int zuv_mutex_acquire_intr(mutex* lock);
int zuv_mutex_acquire_killable(mutex* lock);
// Frees the lock and wakes the first waiter. The owner is not checked.
void zuv_mutex_release(mutex* lock);

// Decrements the counter; 1 with the lock held when that took it to 0,
// else 0 without the lock.
[[nodiscard]] int mutex_lock_if_dec_zero(s32* counter, mutex* lock);

// A mutex held for one scope.
class mutex_guard {
public:
    explicit mutex_guard(mutex* lock) : lock_(lock) { zuv_mutex_acquire(lock); }
    ~mutex_guard() { zuv_mutex_release(lock_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    mutex* lock_;
};

// The polling lock: no queue; a waiter looks again every tick.
struct poll_lock {
    u32 reserved[2];
    zuv_task* owner;
};

void poll_lock_init(poll_lock* lock, const char* name, const void* key);
void poll_lock_acquire(poll_lock* lock);
int poll_lock_acquire_intr(poll_lock* lock);
// 1 when it was free and is now the caller's, 0 when held.
[[nodiscard]] int poll_lock_try_acquire(poll_lock* lock);
// Waiters find it free at their next tick; nobody is woken.
void poll_lock_release(poll_lock* lock);

}  // namespace vmod
