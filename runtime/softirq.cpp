// Tasklets on two lists run by "ksoftirqd" or by a thread that enables
// bottom halves again, and the bottom-half count.
#include <vantu/tasklet.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/mutex.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/string.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

enum tasklet_list_index : u32 { list_normal = 0, list_high = 1, list_count = 2 };

struct tasklet_list {
    tasklet* head;
    tasklet** tail;  // at head when empty
};

// Run in index order, so normal tasklets of a pass come before high-priority
// ones.
constinit tasklet_list tasklet_lists[list_count] = {
    {nullptr, &tasklet_lists[list_normal].head},
    {nullptr, &tasklet_lists[list_high].head},
};

// Pauses a spin for a running tasklet lasts at most (tens of milliseconds).
constexpr u32 tasklet_spin_limit = 1u << 20;

zuv_task* ksoftirqd_task;
// A pass put a tasklet back on its list: it was disabled or running
// elsewhere, and "ksoftirqd" looks again a tick later.
u8 tasklet_requeued;
// Taken only by try-lock: whoever loses leaves the lists to the holder.
constinit mutex tasklet_run_mutex = {nullptr, {&tasklet_run_mutex.waiters, &tasklet_run_mutex.waiters}};

// The caller holds the section.
void list_append(tasklet_list* list, tasklet* t)
{
    t->next = nullptr;
    *list->tail = t;
    list->tail = &t->next;
}

void enqueue(u32 index, tasklet* t)
{
    zuv_task* wake;
    {
        irq_lock_guard guard;
        list_append(&tasklet_lists[index], t);
        wake = ksoftirqd_task;
    }
    if (wake)
        wake_task(wake);
}

// Clears state bits and wakes whoever waits on the word; whether any of
// them was set.
bool clear_and_wake(tasklet* t, u32 bits)
{
    bool was;
    {
        irq_lock_guard guard;
        was = (t->state & bits) != 0;
        t->state &= ~bits;
    }
    var_wake(&t->state);
    return was;
}

void requeue(u32 index, tasklet* t)
{
    irq_lock_guard guard;
    list_append(&tasklet_lists[index], t);
    tasklet_requeued = 1;
}

void tasklet_run_list(u32 index)
{
    tasklet* t;
    {
        irq_lock_guard guard;
        tasklet_list* list = &tasklet_lists[index];
        t = list->head;
        list->head = nullptr;
        list->tail = &list->head;
    }
    while (t) {
        // The function may schedule the tasklet again, which rewrites next.
        tasklet* next = t->next;
        if (tasklet_test_and_set(t, TASKLET_STATE_RUN)) {
            requeue(index, t);
        } else if (t->count != 0) {
            clear_and_wake(t, TASKLET_STATE_RUN);
            requeue(index, t);
        } else {
            if (clear_and_wake(t, TASKLET_STATE_SCHED)) {
                if (t->use_callback)
                    t->callback(t);
                else
                    t->func(t->data);
            } else {
                WARN_ONCE(true, "zuv515: tasklet SCHED state not set: %s %ps\n",
                          t->use_callback ? "callback" : "func",
                          t->use_callback ? reinterpret_cast<void*>(t->callback) : reinterpret_cast<void*>(t->func));
            }
            clear_and_wake(t, TASKLET_STATE_RUN);
        }
        t = next;
    }
}

s32 ksoftirqd_loop(void*)
{
    while (!kthread_stop_requested()) {
        // The state goes first: a schedule after the look at the lists
        // finds it and makes the sleep return at once.
        zuv_set_current_state(TASK_INTERRUPTIBLE);
        if (!tasklets_pending()) {
            zuv_task_sleep();
            continue;
        }
        zuv_set_current_state(TASK_RUNNING);
        if (zuv_preempt_count & SOFTIRQ_MASK) {
            zuv_sleep_ticks_uninterruptible(1);
            continue;
        }
        tasklet_requeued = 0;
        if (!tasklet_run_all() || tasklet_requeued)
            zuv_sleep_ticks_uninterruptible(1);
    }
    zuv_set_current_state(TASK_RUNNING);
    return 0;
}

}  // namespace

void tasklet_setup_callback(tasklet* t, tasklet_callback_fn callback)
{
    memset(t, 0, sizeof *t);
    t->callback = callback;
    t->use_callback = 1;
}

void tasklet_setup_func(tasklet* t, tasklet_func_fn func, unsigned long data)
{
    memset(t, 0, sizeof *t);
    t->func = func;
    t->data = data;
    t->use_callback = 0;
}

void tasklet_enqueue(tasklet* t) { enqueue(list_normal, t); }

void tasklet_enqueue_hi(tasklet* t) { enqueue(list_high, t); }

void tasklet_unlock_run(tasklet* t) { clear_and_wake(t, TASKLET_STATE_RUN); }

void tasklet_wait_not_running(tasklet* t)
{
    wait_var_event(&t->state, [t] {
        irq_lock_guard guard;
        return !(t->state & TASKLET_STATE_RUN);
    });
}

void tasklet_spin_until_idle(tasklet* t)
{
    u32 spins = 0;
    for (;;) {
        {
            irq_lock_guard guard;
            if (!(t->state & TASKLET_STATE_RUN))
                return;
        }
        if (cpu_irqs_enabled() && !in_interrupt()) {
            zuv_sleep_ticks_uninterruptible(1);
            continue;
        }
        // On the one processor the run bit may belong to the very thread
        // this caller interrupted: that one cannot go on until the caller
        // gives up.
        if (++spins > tasklet_spin_limit) {
            WARN_ONCE(true, "zuv515: tasklet %ps still running, not waiting for it\n",
                      t->use_callback ? reinterpret_cast<void*>(t->callback) : reinterpret_cast<void*>(t->func));
            return;
        }
        cpu_pause();
    }
}

void tasklet_kill(tasklet* t)
{
    if (in_interrupt())
        zuv_printk(KERN_NOTICE "Attempt to kill tasklet from interrupt\n");
    // Owning the SCHED bit keeps anyone from scheduling it meanwhile.
    while (tasklet_test_and_set(t, TASKLET_STATE_SCHED)) {
        wait_var_event(&t->state, [t] {
            irq_lock_guard guard;
            return !(t->state & TASKLET_STATE_SCHED);
        });
    }
    tasklet_wait_not_running(t);
    clear_and_wake(t, TASKLET_STATE_SCHED);
}

bool tasklets_pending()
{
    irq_lock_guard guard;
    return tasklet_lists[list_normal].head || tasklet_lists[list_high].head;
}

bool tasklet_run_all()
{
    if (!zuv_mutex_try_acquire(&tasklet_run_mutex))
        return false;
    tasklet_run_list(list_normal);
    tasklet_run_list(list_high);
    zuv_mutex_release(&tasklet_run_mutex);
    return true;
}

void zuv_bh_enable(const void*, u32 count)
{
    bool unbalanced;
    bool in_interrupt_still;
    {
        irq_lock_guard guard;
        unbalanced = (zuv_preempt_count & SOFTIRQ_MASK) < count;
        if (!unbalanced)
            zuv_preempt_count -= count;
        in_interrupt_still = in_interrupt();
    }
    // An enable without its disable would leave the whole system in
    // interrupt context for good: the word is left as it is.
    if (WARN_ON_ONCE(unbalanced) || in_interrupt_still)
        return;
    if (cpu_irqs_enabled() && tasklets_pending())
        tasklet_run_all();
}

int zuv_softirq_start()
{
    if (ksoftirqd_task)
        return 0;
    zuv_task* task = kthread_spawn(ksoftirqd_loop, nullptr, -1, "ksoftirqd");
    if (IS_ERR(task))
        return static_cast<int>(PTR_ERR(task));
    wake_task(task);
    {
        irq_lock_guard guard;
        ksoftirqd_task = task;
    }
    if (tasklets_pending())
        wake_task(task);
    return 0;
}

}  // namespace vmod
