// Counting semaphores.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct semaphore {
    u32 count;  // units available
    list_head waiters;
};

void semaphore_setup(semaphore* sem, u32 count);

void semaphore_acquire(semaphore* sem);
int semaphore_acquire_intr(semaphore* sem);
int semaphore_acquire_killable(semaphore* sem);
// 0 when a unit was taken, -ETIME when none came within ticks.
[[nodiscard]] int semaphore_acquire_timeout(semaphore* sem, s32 ticks);
// 0 when a unit was taken, 1 when none was available.
[[nodiscard]] int semaphore_try_acquire(semaphore* sem);
// Returns a unit and wakes every waiter.
void semaphore_release(semaphore* sem);

}  // namespace vmod
