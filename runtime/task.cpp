// Tasks, the interrupt-off nesting and sleeping and waking, on the host's
// thread slots, process ids, per-thread events and tick sleeps.
#include <runtime/task.h>
#include <vantu/sched.h>

#include <vantu/cpu.h>
#include <vantu/jiffies.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr u32 event_flags = 0x80000000u;
constexpr u32 event_data_words = 6;  // the 24-byte block a raise carries
// One sleep without a time-out lasts at most this long; its caller looks
// at its condition again.
constexpr u32 sleep_cap_ticks = 100;

constexpr zuv_task static_task(const char* name)
{
    zuv_task t{};
    for (u32 i = 0; name[i] && i < task_comm_len - 1; i++)
        t.comm[i] = name[i];
    return t;
}

constinit zuv_task irq_task = static_task("irq");
constinit zuv_task boot_task = static_task("boot");

zuv_task* task_table[task_slot_count];
zuv_irq_nest nest_table[task_slot_count];
zuv_irq_nest irq_nest;

zuv_irq_nest* nest_for_context() { return in_hardirq() ? &irq_nest : zuv_irq_nest_of_slot(); }

// Waits on the task's event until a wake marks it, or until `ticks` have
// passed since `start`. A raise whose wake was already consumed (it came
// between the state change and the sleep, or after a time-out) leaves the
// event set; such a stale raise must not end a later sleep early.
void wait_for_wake(zuv_task* t, u32 ticks, u32 start)
{
    u32 left = ticks;
    while (!t->woken) {
        if (!WaitEventTimeout(t->event.handle, t->event.id, left))
            return;  // time-out
        if (t->woken)
            return;
        zuv_jiffies_update();
        u32 elapsed = zuv_jiffies - start;
        if (elapsed >= ticks)
            return;
        left = ticks - elapsed;
    }
}

// The table's reference to the record of an earlier thread of a slot goes,
// and the record with it unless something else still holds one. A kernel
// thread's record belongs to the thread and its creator instead.
void release_stale(zuv_task* t)
{
    if (!t || task_is_static(t) || (t->flags & PF_KTHREAD))
        return;
    if (refcount_release_test(&t->usage))
        kfree(t);
}

// Makes t the slot's record; one it replaces that an earlier thread left
// is let go.
void install_in_slot(u32 slot, zuv_task* t)
{
    zuv_task* old;
    {
        irq_lock_guard irq;
        old = task_table[slot];
        task_table[slot] = t;
    }
    if (old && old->host_pid != t->host_pid)
        release_stale(old);
}

}  // namespace

u32 task_current_slot() { return (GetCurrSlot() - host_slot_table) / host_slot_record_size; }

bool task_is_static(const zuv_task* t) { return t == &irq_task || t == &boot_task; }

void task_bind_host_thread(zuv_task* t, u32 pid, u32 state)
{
    t->host_pid = pid;
    t->pid = static_cast<s32>(pid);
    t->tgid = static_cast<s32>(pid);
    t->woken = 0;
    t->state = state;
    u64 event = CreateEvent(nullptr, event_flags);
    t->event.handle = static_cast<u32>(event);
    t->event.id = static_cast<u32>(event >> 32);
}

void task_raise_event(const zuv_task* t)
{
    if (!t->event.handle)
        return;
    u32 data[event_data_words] = {};
    RaiseEvent(t->event.handle, t->event.id, 0, data);
}

void task_sleep_done(zuv_task* t)
{
    irq_lock_guard irq;
    t->woken = 0;
    t->state = TASK_RUNNING;
}

zuv_task* zuv_irq_task() { return &irq_task; }
zuv_task* zuv_boot_task() { return &boot_task; }

zuv_task* zuv_current_task()
{
    if (in_hardirq())
        return &irq_task;
    return zuv_task_of_slot();
}

zuv_task* zuv_task_of_slot()
{
    u32 slot = task_current_slot();
    if (!task_slot_valid(slot))
        return &boot_task;
    u32 pid = GetPid();
    zuv_task* t = task_table[slot];
    if (t && t->host_pid == pid)
        return t;

    // First use by this thread, or the record of an earlier thread of the
    // slot, which is let go.
    t = static_cast<zuv_task*>(kzalloc(sizeof(zuv_task), ALLOC_KERNEL));
    if (!t)
        return &boot_task;
    string_copy_bounded(t->comm, "zuv", sizeof t->comm);
    refcount_set_to(&t->usage, 1);
    task_bind_host_thread(t, pid, TASK_RUNNING);
    install_in_slot(slot, t);
    return t;
}

void zuv_task_install(zuv_task* task)
{
    u32 slot = task_current_slot();
    if (!task_slot_valid(slot))
        return;
    install_in_slot(slot, task);
}

void zuv_task_uninstall(zuv_task* task)
{
    u32 slot = task_current_slot();
    if (!task_slot_valid(slot))
        return;
    irq_lock_guard irq;
    if (task_table[slot] == task)
        task_table[slot] = nullptr;
}

zuv_irq_nest* zuv_irq_nest_of_slot()
{
    u32 slot = task_current_slot();
    if (!task_slot_valid(slot))
        return &nest_table[0];
    zuv_irq_nest* n = &nest_table[slot];
    u32 pid = GetPid();
    if (n->pid != pid) {
        // A new thread in the slot: whatever the last one left open is not
        // its business.
        n->depth = 0;
        n->pid = pid;
    }
    return n;
}

char* zuv_task_get_name(char* buffer, usize size, const zuv_task* task)
{
    string_copy_bounded(buffer, task->comm, size);
    return buffer;
}

void zuv_task_set_name(zuv_task* task, const char* name) { string_copy_bounded(task->comm, name, sizeof task->comm); }

zuv_irq_nest* zuv_irq_lock()
{
    u32 flags = cpu_flags_save();
    cpu_irq_disable();
    zuv_irq_nest* n = nest_for_context();
    if (n->depth++ == 0)
        n->saved_flags = flags;
    return n;
}

void zuv_irq_unlock() { zuv_irq_unlock_nest(nest_for_context()); }

void zuv_irq_unlock_nest(zuv_irq_nest* n)
{
    if (n->depth >= 1) {
        if (--n->depth == 0)
            cpu_flags_restore(n->saved_flags);
        return;
    }
    n->depth = 0;
    WARN_ON_ONCE(true);
}

int wake_task_state(zuv_task* task, u32 mask)
{
    if (!task || task_is_static(task))
        return 0;
    {
        irq_lock_guard irq;
        if (!(task->state & mask))
            return 0;
        task->state = TASK_RUNNING;
        task->woken = 1;
    }
    task_raise_event(task);
    return 1;
}

void zuv_task_sleep()
{
    if (in_hardirq()) {
        irq_task.state = TASK_RUNNING;
        return;
    }
    zuv_task* t = zuv_current_task();
    if (t->state == TASK_RUNNING || t == &irq_task) {
        // A wake came between setting the state and this call; it is used
        // up here, or it would cut the next sleep short.
        task_sleep_done(t);
        return;
    }
    if (t == &boot_task || !t->event.handle) {
        Delay(1);
    } else if (!t->woken) {
        zuv_jiffies_update();
        wait_for_wake(t, sleep_cap_ticks, zuv_jiffies);
    }
    task_sleep_done(t);
}

s32 zuv_task_sleep_timeout(s32 ticks)
{
    if (ticks == ZUV_MAX_SCHEDULE_TIMEOUT) {
        zuv_task_sleep();
        return ZUV_MAX_SCHEDULE_TIMEOUT;
    }
    zuv_task* t = zuv_current_task();
    if (ticks <= 0) {
        t->state = TASK_RUNNING;
        return 0;
    }
    // A fresh start: the ticks left must not count time from before the
    // sleep when nothing has refreshed the clock lately.
    zuv_jiffies_update();
    u32 start = zuv_jiffies;
    if (t->state == TASK_RUNNING || t == &irq_task) {
        // A wake came first: no wait.
    } else if (t == &boot_task || !t->event.handle) {
        Delay(1);
    } else if (!t->woken) {
        wait_for_wake(t, static_cast<u32>(ticks), start);
    }
    task_sleep_done(t);
    zuv_jiffies_update();
    u32 elapsed = zuv_jiffies - start;
    if (elapsed >= static_cast<u32>(ticks))
        return 0;
    return ticks - static_cast<s32>(elapsed);
}

s32 zuv_sleep_ticks_interruptible(s32 ticks)
{
    zuv_set_current_state(TASK_INTERRUPTIBLE);
    return zuv_task_sleep_timeout(ticks);
}

s32 zuv_sleep_ticks_uninterruptible(s32 ticks)
{
    zuv_set_current_state(TASK_UNINTERRUPTIBLE);
    return zuv_task_sleep_timeout(ticks);
}

s32 zuv_sleep_ticks_killable(s32 ticks)
{
    zuv_set_current_state(TASK_KILLABLE);
    return zuv_task_sleep_timeout(ticks);
}

void zuv_yield() { ChangeTask(); }

}  // namespace vmod
