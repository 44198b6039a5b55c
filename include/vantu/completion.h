// Completions: a count of "done" signals that waiters take one at a time,
// with a simple queue of the tasks that wait for the next one.
//
// The wait-queue head is defined here rather than in wait.h because every
// task record embeds two completions (a kernel thread's parked and exited
// signals), so the task header needs it without the rest of the waiting
// machinery.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

// A wait queue (and a simple wait queue): a list of waiting entries. It
// holds no lock storage; the queue is changed inside the interrupt-off
// section.
struct waitq_head {
    list_head head;
};

// `done` at this value lets every present and future wait pass and is never
// taken.
inline constexpr u32 completion_done_all = 0xffffffffu;

struct completion {
    u32 done;
    waitq_head wait;  // simple wait entries
};

// Not done, nobody waiting.
void completion_setup(completion* x);
// Not done again; for a completion nobody waits on.
inline void completion_reset(completion* x) { x->done = 0; }

// Lets one wait pass and wakes the first waiter.
void completion_signal(completion* x);
// Lets every wait pass, now and later, until the completion is reset.
void completion_signal_all(completion* x);
// Takes one signal if there is one; never sleeps.
[[nodiscard]] bool completion_try_take(completion* x);
[[nodiscard]] bool completion_is_done(const completion* x);

// The waits take one signal each. Time-outs are in ticks; the timed forms
// return the ticks left (at least 1 once signalled) or 0 when the time ran
// out. No signal is ever posted to a task, so the interruptible and
// killable forms end only by the completion or their time-out; -512 is
// what they would return otherwise.
void completion_wait(completion* x);
[[nodiscard]] s32 completion_wait_timeout(completion* x, s32 ticks);
void completion_wait_io(completion* x);
[[nodiscard]] s32 completion_wait_io_timeout(completion* x, s32 ticks);
[[nodiscard]] int completion_wait_intr(completion* x);
[[nodiscard]] s32 completion_wait_intr_timeout(completion* x, s32 ticks);
[[nodiscard]] int completion_wait_killable(completion* x);
[[nodiscard]] s32 completion_wait_killable_timeout(completion* x, s32 ticks);

}  // namespace vmod
