// Reader/writer sleeping locks. Writers come first: a reader arriving while
// a writer holds the lock or waits for it queues behind the writer.
#pragma once

#include <vantu/list.h>
#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

struct rw_sleep_lock {
    s32 count;  // -1 while write-held, else the number of readers
    zuv_task* owner;  // the writer
    list_head waiters;
};

void rw_sleep_lock_setup(rw_sleep_lock* lock);

void rwsem_acquire_read(rw_sleep_lock* lock);
int rwsem_acquire_read_intr(rw_sleep_lock* lock);
int rwsem_acquire_read_killable(rw_sleep_lock* lock);
// 1 when taken for reading; 0 when a writer holds it or waits for it.
[[nodiscard]] int rwsem_try_read(rw_sleep_lock* lock);
void rwsem_read_release(rw_sleep_lock* lock);

void rwsem_acquire_write(rw_sleep_lock* lock);
int rwsem_acquire_write_killable(rw_sleep_lock* lock);
// 1 when it was free and is now write-held by the caller.
[[nodiscard]] int rwsem_try_write(rw_sleep_lock* lock);
void rwsem_write_release(rw_sleep_lock* lock);
// The writer becomes a reader; waiting readers may come in.
void rwsem_downgrade(rw_sleep_lock* lock);

}  // namespace vmod
