// Kernel threads, the big-stack runner and the one stack switch of the
// runtime.
#pragma once

#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

// Names host threads "@<prefix>-<short name>"; "zuv" until the entry sets it.
extern char zuv_log_prefix[8];

// The private stack of every kernel thread and of the big-stack runner.
inline constexpr u32 kthread_stack_size = 0x20000;

// A kernel thread's function: its data in, its result out.
using kthread_fn = s32 (*)(void* data);

// Starts a host thread for fn(data) on a private 128 KB stack. The thread
// waits until it is first woken (wake_task) or stopped; node is ignored.
// Returns the thread's record, holding the caller's reference (dropped by
// kthread_stop), or an error pointer: -12 without memory, -11 when the host
// refused the thread or never started it.
[[nodiscard]] zuv_task* kthread_spawn(kthread_fn fn, void* data, int node, const char* name_fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Asks the thread to stop, wakes it and waits until its function has
// returned; drops the caller's reference and returns the function's result
// (-4 when the thread was stopped before it was ever woken).
s32 kthread_stop(zuv_task* task);

// The loop condition of every kernel thread.
[[nodiscard]] bool kthread_stop_requested();
// There is no freezing: stores false in *was_frozen when given.
[[nodiscard]] bool kthread_freezable_stop_requested(bool* was_frozen);
[[nodiscard]] bool kthread_park_requested();

// Asks the thread to park and waits until it is at its park point; -38 when
// the thread has exited (or exits instead of parking).
int kthread_park_thread(zuv_task* task);
// The park point: returns once the thread is unparked (or stopped).
void kthread_park_self();
void kthread_unpark_thread(zuv_task* task);

inline void* kthread_data_of(const zuv_task* task) { return task->thread_data; }

// Frees a kernel thread's stack and record; nothing for the static records.
void zuv_task_free(zuv_task* task);

// Runs fn(arg) on a fresh 128 KB stack in the calling thread; -12 when the
// stack cannot be had.
int zuv_run_on_big_stack(s32 (*fn)(void*), void* arg);

// Runs fn(arg) on the stack [stack_base, stack_base + stack_size), starting
// at its top rounded down to 16, and returns its result on the caller's
// stack. The one place where the runtime switches stacks.
s32 zuv_call_on_stack(s32 (*fn)(void*), void* arg, void* stack_base, usize stack_size);

}  // namespace vmod
