// Tasklets and bottom halves. Tasklets run in the "ksoftirqd" thread, or in
// a thread that enables bottom halves again, never in two threads at once;
// normal tasklets of a pass run before high-priority ones. Bottom halves
// are disabled through the softirq bits of zuv_preempt_count.
#pragma once

#include <vantu/preempt.h>
#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

struct tasklet;

using tasklet_callback_fn = void (*)(tasklet* t);
using tasklet_func_fn = void (*)(unsigned long data);

// Bits of tasklet::state.
inline constexpr u32 TASKLET_STATE_SCHED = 0x1;  // scheduled, on a list
inline constexpr u32 TASKLET_STATE_RUN = 0x2;    // its function runs now

struct tasklet {
    tasklet* next;
    u32 state;
    u32 count;        // disable count: it runs only at 0
    u8 use_callback;  // 1: callback(t), 0: func(data)
    union {
        tasklet_callback_fn callback;
        tasklet_func_fn func;
    };
    unsigned long data;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(tasklet, state, 4);
VMOD_CHECK_OFFSET(tasklet, count, 8);
VMOD_CHECK_OFFSET(tasklet, use_callback, 12);
VMOD_CHECK_OFFSET(tasklet, callback, 16);
VMOD_CHECK_OFFSET(tasklet, data, 20);
VMOD_CHECK_SIZE(tasklet, 24);
#endif

void tasklet_setup_callback(tasklet* t, tasklet_callback_fn callback);
void tasklet_setup_func(tasklet* t, tasklet_func_fn func, unsigned long data);

// Sets bits of a tasklet's state word; whether any of them was set before.
inline bool tasklet_test_and_set(tasklet* t, u32 bits)
{
    irq_lock_guard guard;
    bool was = (t->state & bits) != 0;
    t->state |= bits;
    return was;
}

// Append to the normal or the high-priority list and wake "ksoftirqd"; for
// a tasklet whose SCHED bit the caller has just set.
void tasklet_enqueue(tasklet* t);
void tasklet_enqueue_hi(tasklet* t);

// A tasklet scheduled again before it runs runs once.
inline void tasklet_schedule(tasklet* t)
{
    if (!tasklet_test_and_set(t, TASKLET_STATE_SCHED))
        tasklet_enqueue(t);
}

inline void tasklet_hi_schedule(tasklet* t)
{
    if (!tasklet_test_and_set(t, TASKLET_STATE_SCHED))
        tasklet_enqueue_hi(t);
}

// Waits until the tasklet's function is not running: a variable wait, so
// for thread context only.
void tasklet_wait_not_running(tasklet* t);
// The same in any context: sleeps a tick at a time where it can, spins
// elsewhere. A spin is bounded: on one processor the tasklet may run in the
// thread the caller interrupted, so after the bound it warns and returns.
void tasklet_spin_until_idle(tasklet* t);

// A disabled tasklet stays scheduled and runs once it is enabled again.
inline void tasklet_disable_nosync(tasklet* t)
{
    irq_lock_guard guard;
    t->count++;
}

inline void tasklet_disable(tasklet* t)
{
    tasklet_disable_nosync(t);
    tasklet_wait_not_running(t);
}

inline void tasklet_disable_in_atomic(tasklet* t)
{
    tasklet_disable_nosync(t);
    tasklet_spin_until_idle(t);
}

inline void tasklet_enable(tasklet* t)
{
    irq_lock_guard guard;
    t->count--;
}

// The run lock, for users that run a tasklet's body themselves: true when
// the caller took it.
[[nodiscard]] inline bool tasklet_trylock(tasklet* t) { return !tasklet_test_and_set(t, TASKLET_STATE_RUN); }
void tasklet_unlock_run(tasklet* t);

// Waits until the tasklet has run if it is scheduled, and until it is not
// running; it is then idle, and may be scheduled again.
void tasklet_kill(tasklet* t);

[[nodiscard]] bool tasklets_pending();
// Runs both lists unless another thread is running them; whether it did.
bool tasklet_run_all();

// Bottom halves. Enabling them with nothing else of interrupt context left
// runs pending tasklets in the calling thread.
inline void local_bh_disable()
{
    irq_lock_guard guard;
    zuv_preempt_count += SOFTIRQ_DISABLE_OFFSET;
}

void zuv_bh_enable(const void* return_address, u32 count);

inline void local_bh_enable() { zuv_bh_enable(__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET); }

// Starts "ksoftirqd"; 0 or the thread creation's error.
[[nodiscard]] int zuv_softirq_start();

}  // namespace vmod
