// Wait queues: waiting entries with wake functions (exclusive and priority
// waiters, keyed wake-ups, bookmarked walks), the simple queues behind
// completions, the hashed bit and variable waits, and the wait-event loops.
//
// Every queue's lock is the interrupt-off section. Every sleep is a task
// sleep, so a waiter without a time-out looks at its condition again at
// least once per 100 ticks even if a wake-up is lost. No signal is ever
// posted to a task, so the interruptible and killable forms end only by
// their condition or time-out.
#pragma once

#include <vantu/completion.h>
#include <vantu/list.h>
#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

struct waitq_entry;

// Wakes the entry's waiter: negative ends the walk, 0 not woken, positive
// woken. mode is the mask of task states to wake.
using wait_wake_fn = int (*)(waitq_entry* entry, u32 mode, int wake_flags, void* key);

inline constexpr u32 WQ_FLAG_EXCLUSIVE = 0x01;
inline constexpr u32 WQ_FLAG_WOKEN = 0x02;
inline constexpr u32 WQ_FLAG_BOOKMARK = 0x04;
inline constexpr u32 WQ_FLAG_PRIORITY = 0x20;

// Wake flags of the synchronous wake forms.
inline constexpr int WAKE_FLAG_SYNC = 0x10;

struct waitq_entry {
    u32 flags;
    zuv_task* task;
    wait_wake_fn func;
    list_head entry;  // self-linked when not queued
};

// A waiter of a simple wait queue (completions).
struct swait_entry {
    zuv_task* task;
    list_head entry;
};

// What a bit or variable waiter waits for, and the key of its wake-up.
struct wait_bit_key {
    void* flags;  // the word, or the variable
    s32 bit_nr;   // WAIT_VAR_BIT for a variable
    u32 timeout;  // jiffies deadline of a timed bit wait
};

inline constexpr s32 WAIT_VAR_BIT = -1;

struct wait_bit_entry {
    wait_bit_key key;
    waitq_entry wq_entry;
};

// The action of a bit wait: sleeps once; 0 to keep waiting, else the wait's
// result.
using bit_wait_action_fn = int (*)(wait_bit_key* key, u32 mode);

// Heads and entries. name and key are ignored.
void wait_queue_head_setup(waitq_head* head, const char* name, const void* key);
void swait_head_setup(waitq_head* head, const char* name, const void* key);
// The current task, the autoremoving wake, unlinked.
void wait_entry_setup(waitq_entry* entry, u32 flags);
void swait_entry_setup(swait_entry* entry);

inline bool wait_queue_active(const waitq_head* head) { return !list_empty(&head->head); }

// Non-exclusive, behind the leading priority entries.
void wait_queue_entry_add(waitq_head* head, waitq_entry* entry);
// Exclusive, at the tail.
void wait_queue_entry_add_exclusive(waitq_head* head, waitq_entry* entry);
// Exclusive and priority, behind the priority entries already there.
void wait_queue_entry_add_priority(waitq_head* head, waitq_entry* entry);
// Unlinks and poisons the links: the entry may not be finished afterwards.
void wait_queue_entry_remove(waitq_head* head, waitq_entry* entry);

// Wake functions.
int wait_entry_default_wake(waitq_entry* entry, u32 mode, int wake_flags, void* key);
int wait_entry_autoremove_wake(waitq_entry* entry, u32 mode, int wake_flags, void* key);
int wait_entry_woken_wake(waitq_entry* entry, u32 mode, int wake_flags, void* key);
int bit_wake_function(waitq_entry* entry, u32 mode, int wake_flags, void* key);
int var_wake_function(waitq_entry* entry, u32 mode, int wake_flags, void* key);

// Waking. nr is the number of exclusive waiters to wake (0: all); every
// non-exclusive waiter on the way is woken too. The walk opens the
// interrupt-off section at least every 64 entries.
void wait_queue_wake(waitq_head* head, u32 mode, int nr, void* key);
// The walk with the lock held: starts after the bookmark when it is set
// and, given a bookmark, leaves it before the next entry after 64; returns
// the exclusive waiters still to wake.
int wait_queue_wake_walk(waitq_head* head, u32 mode, int nr, int wake_flags, void* key, waitq_entry* bookmark);
// Walks section by section until no bookmark is left behind.
void wait_queue_wake_bookmarked(waitq_head* head, u32 mode, int nr, int wake_flags, void* key);
// The caller holds the lock.
void wait_queue_wake_locked(waitq_head* head, u32 mode, int nr);
void wait_queue_wake_locked_key(waitq_head* head, u32 mode, void* key);
void wait_queue_wake_locked_key_bookmark(waitq_head* head, u32 mode, void* key, waitq_entry* bookmark);
void wait_queue_wake_locked_sync_key(waitq_head* head, u32 mode, void* key);
// One exclusive waiter, as a synchronous wake; nothing for a null head.
void wait_queue_wake_sync_key(waitq_head* head, u32 mode, void* key);
void wait_queue_wake_sync(waitq_head* head, u32 mode);
// Wakes everyone for a queue about to be freed; warns once if any waiter
// stays queued.
void wait_queue_wake_pollfree(waitq_head* head);

inline void wake_up(waitq_head* head) { wait_queue_wake(head, TASK_NORMAL, 1, nullptr); }
inline void wake_up_all(waitq_head* head) { wait_queue_wake(head, TASK_NORMAL, 0, nullptr); }

// Waiting: prepare (queues the entry and sets the state), test the
// condition, sleep, and finish.
void wait_prepare(waitq_head* head, waitq_entry* entry, u32 state);
// True when the queue was empty.
bool wait_prepare_exclusive(waitq_head* head, waitq_entry* entry, u32 state);
// 0, or -512 with the entry unlinked when a signal is pending for the state.
[[nodiscard]] int wait_prepare_event(waitq_head* head, waitq_entry* entry, u32 state);
// Running again, the entry unlinked.
void wait_finish(waitq_head* head, waitq_entry* entry);
// With the lock held: queue, sleep once with the lock released, retake it.
// 0, or -512 when a signal is pending.
[[nodiscard]] int wait_intr_locked(waitq_head* head, waitq_entry* entry);
// The same for a lock taken with interrupts disabled; interrupts are on
// during the sleep.
[[nodiscard]] int wait_intr_irq_locked(waitq_head* head, waitq_entry* entry);
// Sleeps unless the entry was woken (or the kernel thread's stop was asked
// for); returns the ticks left.
s32 wait_woken_sleep(waitq_entry* entry, u32 mode, s32 timeout);

// Simple wait queues.
void swait_wake_one_locked(waitq_head* head);
void swait_wake_one(waitq_head* head);
void swait_wake_all_locked(waitq_head* head);
// Wakes one waiter at a time, opening the interrupt-off section between two.
void swait_wake_all(waitq_head* head);
void swait_prepare_locked(waitq_head* head, swait_entry* entry);
void swait_prepare_exclusive(waitq_head* head, swait_entry* entry, u32 state);
[[nodiscard]] int swait_prepare_event(waitq_head* head, swait_entry* entry, u32 state);
void swait_finish_locked(waitq_head* head, swait_entry* entry);
void swait_finish(waitq_head* head, swait_entry* entry);

// Whether a signal counts for a sleep in this state (never, here: nothing
// posts one, but the test is the one every wait makes).
bool zuv_signal_pending_state(u32 state, const zuv_task* task);

// Bit and variable waits: 256 shared hashed heads serve every word and
// variable of the system.
void bit_wait_table_init();
waitq_head* bit_wait_queue(const void* word, s32 bit);
waitq_head* var_wait_queue(const void* var);
// Wakes one waiter for the bit (once it is clear) or the variable.
void bit_wake(const void* word, s32 bit);
void var_wake(const void* var);
void var_wait_entry_setup(wait_bit_entry* entry, const void* var, u32 flags);
void bit_wait_entry_setup(wait_bit_entry* entry, const void* word, s32 bit, u32 flags);

// Bit numbers count through unsigned long words, as bitmaps do.
bool bit_wait_test(const unsigned long* word, s32 bit);

// Waits while the bit is set, calling action for each sleep; returns the
// action's result, 0 once the bit is clear.
[[nodiscard]] int bit_wait_on(unsigned long* word, s32 bit, bit_wait_action_fn action, u32 mode);
// The same with a deadline for the timed actions (-11 once it passed).
[[nodiscard]] int bit_wait_on_timeout(unsigned long* word, s32 bit, bit_wait_action_fn action, u32 mode, s32 timeout);
// Waits until the caller sets the bit itself; 0, or the action's result.
[[nodiscard]] int bit_wait_on_lock(unsigned long* word, s32 bit, bit_wait_action_fn action, u32 mode);

int bit_wait_action(wait_bit_key* key, u32 mode);
int bit_wait_action_io(wait_bit_key* key, u32 mode);
int bit_wait_action_timeout(wait_bit_key* key, u32 mode);
int bit_wait_action_io_timeout(wait_bit_key* key, u32 mode);

// ---------------------------------------------------------------------------
// Wait-event loops. cond is any callable returning whether the wait is over;
// it is tested after queueing, so a wake-up between the test and the sleep
// is not lost.

// The loop of every form, on an entry the caller has set up (its flags say
// whether it waits as an exclusive waiter). The ticks left (at least 1 once
// cond holds), 0 when the time ran out, -512 for a signal.
template <typename Cond>
s32 wait_entry_loop(waitq_head* head, waitq_entry* entry, Cond cond, u32 state, s32 timeout)
{
    s32 left = timeout;
    for (;;) {
        int signalled = wait_prepare_event(head, entry, state);
        if (cond()) {
            // Done as the time ran out still counts as done.
            if (left == 0)
                left = 1;
            break;
        }
        if (signalled) {
            left = signalled;
            break;
        }
        if (left == 0)
            break;
        left = zuv_task_sleep_timeout(left);
    }
    wait_finish(head, entry);
    return left;
}

// The loop on a fresh entry of the current task.
template <typename Cond>
s32 wait_event_loop(waitq_head* head, Cond cond, u32 state, bool exclusive, s32 timeout)
{
    waitq_entry entry;
    wait_entry_setup(&entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
    return wait_entry_loop(head, &entry, cond, state, timeout);
}

// The loop on the variable's hashed head.
template <typename Cond>
s32 wait_var_event_loop(const void* var, Cond cond, s32 timeout)
{
    wait_bit_entry entry;
    var_wait_entry_setup(&entry, var, 0);
    return wait_entry_loop(var_wait_queue(var), &entry.wq_entry, cond, TASK_UNINTERRUPTIBLE, timeout);
}

// Until cond holds.
template <typename Cond>
void wait_event(waitq_head* head, Cond cond)
{
    if (!cond())
        wait_event_loop(head, cond, TASK_UNINTERRUPTIBLE, false, ZUV_MAX_SCHEDULE_TIMEOUT);
}

// The ticks left (at least 1) once cond holds, 0 when the time ran out.
template <typename Cond>
[[nodiscard]] s32 wait_event_timeout(waitq_head* head, Cond cond, s32 ticks)
{
    if (cond())
        return ticks > 0 ? ticks : 1;
    if (ticks <= 0)
        return 0;
    return wait_event_loop(head, cond, TASK_UNINTERRUPTIBLE, false, ticks);
}

// 0 once cond holds, -512 for a signal.
template <typename Cond>
[[nodiscard]] int wait_event_interruptible(waitq_head* head, Cond cond)
{
    if (cond())
        return 0;
    s32 r = wait_event_loop(head, cond, TASK_INTERRUPTIBLE, false, ZUV_MAX_SCHEDULE_TIMEOUT);
    return r < 0 ? r : 0;
}

// The ticks left (at least 1) once cond holds, 0 when the time ran out,
// -512 for a signal.
template <typename Cond>
[[nodiscard]] s32 wait_event_interruptible_timeout(waitq_head* head, Cond cond, s32 ticks)
{
    if (cond())
        return ticks > 0 ? ticks : 1;
    if (ticks <= 0)
        return 0;
    return wait_event_loop(head, cond, TASK_INTERRUPTIBLE, false, ticks);
}

template <typename Cond>
[[nodiscard]] int wait_event_killable(waitq_head* head, Cond cond)
{
    if (cond())
        return 0;
    s32 r = wait_event_loop(head, cond, TASK_KILLABLE, false, ZUV_MAX_SCHEDULE_TIMEOUT);
    return r < 0 ? r : 0;
}

// Waits as one exclusive waiter: a wake-up for one waiter wakes only the
// first of these.
template <typename Cond>
[[nodiscard]] int wait_event_interruptible_exclusive(waitq_head* head, Cond cond)
{
    if (cond())
        return 0;
    s32 r = wait_event_loop(head, cond, TASK_INTERRUPTIBLE, true, ZUV_MAX_SCHEDULE_TIMEOUT);
    return r < 0 ? r : 0;
}

// Waits on the variable's hashed head until cond holds; the changer calls
// var_wake(var).
template <typename Cond>
void wait_var_event(const void* var, Cond cond)
{
    if (!cond())
        wait_var_event_loop(var, cond, ZUV_MAX_SCHEDULE_TIMEOUT);
}

// The ticks left (at least 1) once cond holds, 0 when the time ran out.
template <typename Cond>
[[nodiscard]] s32 wait_var_event_timeout(const void* var, Cond cond, s32 ticks)
{
    if (cond())
        return ticks > 0 ? ticks : 1;
    if (ticks <= 0)
        return 0;
    return wait_var_event_loop(var, cond, ticks);
}

}  // namespace vmod
