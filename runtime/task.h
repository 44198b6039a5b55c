// What the task code shares with the kernel threads and the floating-point
// bracket: host thread slots, a thread's host event and the end of a sleep.
// Nothing outside runtime/ uses it.
#pragma once

#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

// Host thread slots; 1..task_slot_count - 1 belong to threads.
inline constexpr u32 task_slot_count = 256;

// The calling thread's slot number; anything outside 1..255 is no slot.
u32 task_current_slot();
inline bool task_slot_valid(u32 slot) { return slot >= 1 && slot < task_slot_count; }

// The "irq" and "boot" records.
bool task_is_static(const zuv_task* task);

// Makes task the record of the host thread pid, in the given state with no
// wake pending, and gives it a fresh host event (handle 0 when none).
void task_bind_host_thread(zuv_task* task, u32 pid, u32 state);

// Raises the task's host event, when it has one.
void task_raise_event(const zuv_task* task);

// The end of every sleep: running, and the wake-up consumed, in one
// section so that a wake cannot land between the two.
void task_sleep_done(zuv_task* task);

}  // namespace vmod
