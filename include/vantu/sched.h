// Tasks: the runtime's record of each host thread (`current`), the
// interrupt-off nesting behind every spinlock, and sleeping and waking.
#pragma once

#include <vantu/completion.h>
#include <vantu/list.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

// Task states. Only the sleeper moves itself out of running; a waker whose
// mask covers the state moves it back.
inline constexpr u32 TASK_RUNNING = 0x0;
inline constexpr u32 TASK_INTERRUPTIBLE = 0x1;
inline constexpr u32 TASK_UNINTERRUPTIBLE = 0x2;
inline constexpr u32 TASK_PARKED_BIT = 0x40;
inline constexpr u32 TASK_WAKEKILL = 0x100;
inline constexpr u32 TASK_PARKED = TASK_PARKED_BIT | TASK_UNINTERRUPTIBLE;
inline constexpr u32 TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
// Wake masks.
inline constexpr u32 TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
inline constexpr u32 TASK_NORMAL_OR_PARKED = TASK_NORMAL | TASK_PARKED_BIT;

// Process flags.
inline constexpr u32 PF_KTHREAD = 0x200000;

// Thread-information flags of a pending signal (never set here).
inline constexpr u32 TIF_SIGPENDING = 1u << 2;
inline constexpr u32 TIF_NOTIFY_SIGNAL = 1u << 17;

// A sleep in ticks without a time-out.
inline constexpr s32 ZUV_MAX_SCHEDULE_TIMEOUT = 0x7fffffff;

inline constexpr u32 task_comm_len = 16;
inline constexpr u32 task_short_name_len = 7;

// The host event of a thread; handle 0 when none could be created.
struct zuv_task_event {
    u32 handle;
    u32 id;
};

struct zuv_task {
    u32 thread_flags;
    u32 state;
    refcount_t usage;  // 1 for a thread's own record, 2 for a kernel thread
    u32 flags;
    void* mm;  // no address space of its own: always null
    s32 pid;
    s32 tgid;
    zuv_task* group_leader;
    zuv_task* thread_pid;  // a process-id reference taken from current: null
    char comm[task_comm_len];
    u64 pending_signals;
    u32 pagefault_disabled;
    zuv_task_event event;
    u32 woken;  // a wake found the task asleep; consumed by its next sleep
    u32 host_pid;

    // Kernel threads.
    s32 (*thread_fn)(void* data);
    void* thread_data;
    void* stack_base;
    s32 result;
    u32 stop_requested;
    u32 park_requested;
    u32 parked;
    u32 exited;
    completion parked_done;
    completion exited_done;
    char short_name[task_short_name_len];
};

// Interrupt-off nesting of one host thread (and one for interrupt context).
struct zuv_irq_nest {
    u32 pid;          // the thread that last used the record
    s32 depth;
    u32 saved_flags;  // the flags word from before the outermost lock
};

// The task of the calling thread: "irq" in hard-interrupt context.
zuv_task* zuv_current_task();
// The calling host thread's task, made on first use; "boot" for a thread
// without a usable slot or when no record can be had. Never null.
zuv_task* zuv_task_of_slot();
zuv_irq_nest* zuv_irq_nest_of_slot();
// A kernel thread's record becomes the calling host thread's task, and
// stops being it (only if it still is) when the thread ends.
void zuv_task_install(zuv_task* task);
void zuv_task_uninstall(zuv_task* task);

// The two records that stand for interrupt context and for callers without
// a record of their own. They are never freed, woken or counted.
zuv_task* zuv_irq_task();
zuv_task* zuv_boot_task();

inline s32 zuv_task_pid_nr(const zuv_task* ref) { return ref ? ref->pid : 0; }
inline void pid_release_noop(zuv_task*) {}

char* zuv_task_get_name(char* buffer, usize size, const zuv_task* task);
void zuv_task_set_name(zuv_task* task, const char* name);

// The interrupt-off section: every spinlock of the system. Sections nest
// per thread; the interrupt flag from before the outermost lock comes back
// at the outermost unlock.
zuv_irq_nest* zuv_irq_lock();
void zuv_irq_unlock();
// The unlock of a section whose lock returned `nest` (the same thread and
// context): skips finding the record again.
void zuv_irq_unlock_nest(zuv_irq_nest* nest);

// Wakes the task when its state is in mask; 1 when it did.
int wake_task_state(zuv_task* task, u32 mask);
inline int wake_task(zuv_task* task) { return wake_task_state(task, TASK_NORMAL); }

inline void zuv_set_current_state(u32 state) { zuv_current_task()->state = state; }

// Sleeps unless the state is running again (a wake came first); one sleep
// lasts at most 100 ticks, so every caller re-tests its condition.
void zuv_task_sleep();
// The same with a time-out in ticks; returns the ticks left (0: the time ran
// out). ZUV_MAX_SCHEDULE_TIMEOUT is no time-out.
s32 zuv_task_sleep_timeout(s32 ticks);

s32 zuv_sleep_ticks_interruptible(s32 ticks);
s32 zuv_sleep_ticks_uninterruptible(s32 ticks);
s32 zuv_sleep_ticks_killable(s32 ticks);

inline void zuv_io_sleep() { zuv_task_sleep(); }
inline s32 zuv_io_sleep_timeout(s32 ticks) { return zuv_task_sleep_timeout(ticks); }

void zuv_yield();
inline int zuv_resched_point() { return 0; }
// Real-time scheduling does not exist here; requests are accepted.
inline void zuv_sched_set_fifo(zuv_task*) {}
inline void zuv_sched_set_fifo_low(zuv_task*) {}

struct spinlock;

// The guard of every interrupt-off section that opens and closes in one
// scope, spinlocks included (the lock only names what it guards). Paired
// calls stay where a section spans functions; the atomic steps (atomic.h,
// refcount, llist, bit_set_atomic) and the interrupt entry save the
// processor's flag word themselves.
class irq_lock_guard {
public:
    irq_lock_guard() : nest_(zuv_irq_lock()) {}
    explicit irq_lock_guard(spinlock*) : irq_lock_guard() {}
    ~irq_lock_guard() { zuv_irq_unlock_nest(nest_); }
    irq_lock_guard(const irq_lock_guard&) = delete;
    irq_lock_guard& operator=(const irq_lock_guard&) = delete;

private:
    zuv_irq_nest* nest_;
};

}  // namespace vmod
