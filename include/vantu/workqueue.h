// Deferred work: named queues served by worker threads created on demand,
// delayed items on timers, items queued after an RCU grace period, flushing
// and cancelling; interrupt-deferred items drained on the system queue; and
// single-thread kernel-thread workers.
//
// A work item never runs on two workers at once, in any queue. All queue and
// item state changes inside the interrupt-off section; item functions run
// with interrupts enabled in the worker threads.
#pragma once

#include <vantu/list.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/timer.h>
#include <vantu/types.h>

namespace vmod {

struct work_item;
struct workqueue;

using work_func = void (*)(work_item* work);

// Bits of work_item::data.
inline constexpr u32 WORK_PENDING = 0x01;    // queued, or claimed by a queueing or cancel
inline constexpr u32 WORK_CANCELING = 0x10;  // a cancel is in progress
// What an idle item holds once set up.
inline constexpr u32 WORK_DATA_IDLE = 0xffffffe0u;

struct work_item {
    u32 data;
    list_head entry;  // in its queue's item list; self-linked when not queued
    work_func func;
};

struct delayed_work_item {
    work_item work;
    timer_list timer;  // queues the work when it fires
    workqueue* wq;     // the queue it was last queued on
    s32 cpu;           // kept for the owner
};

struct rcu_work_item {
    work_item work;
    rcu_head rcu;
    workqueue* wq;
};

#if defined(__i386__)
VMOD_CHECK_OFFSET(work_item, entry, 4);
VMOD_CHECK_OFFSET(work_item, func, 12);
VMOD_CHECK_SIZE(work_item, 16);
VMOD_CHECK_OFFSET(delayed_work_item, timer, 16);
VMOD_CHECK_OFFSET(delayed_work_item, wq, 36);
VMOD_CHECK_SIZE(delayed_work_item, 44);
#endif

void work_item_setup(work_item* work, work_func func);
void delayed_work_setup(delayed_work_item* dwork, work_func func);
void rcu_work_setup(rcu_work_item* rwork, work_func func);

inline delayed_work_item* to_delayed_work(work_item* work) { return container_of(work, &delayed_work_item::work); }
inline rcu_work_item* to_rcu_work(work_item* work) { return container_of(work, &rcu_work_item::work); }

// Queue flags.
inline constexpr u32 WQ_UNBOUND = 0x2;
inline constexpr u32 WQ_FREEZABLE = 0x4;
inline constexpr u32 WQ_MEM_RECLAIM = 0x8;
inline constexpr u32 WQ_HIGHPRI = 0x10;
inline constexpr u32 WQ_ORDERED = 0x20000;

inline constexpr u32 workqueue_name_len = 24;
inline constexpr u32 workqueue_max_workers = 8;

// The cpu argument of the queueing calls is not used.
inline constexpr s32 WORK_CPU_ANY = -1;

struct workqueue {
    char name[workqueue_name_len];
    u32 flags;
    u32 max_workers;  // 1 or 8
    u32 nr_workers;   // slots 0 .. nr_workers - 1 are in use
    u32 nr_idle;      // workers waiting for work
    u8 creating;      // a worker is being created
    u8 dying;         // the queue is being destroyed
    list_head items;  // first queued, first taken
    zuv_task* workers[workqueue_max_workers];
    work_item* current_items[workqueue_max_workers];  // what each worker runs now
    list_head link;   // in the list of all queues
};

// Null without memory. One worker at most with WQ_ORDERED or a max_active
// of 1, else eight.
[[nodiscard]] workqueue* workqueue_create(const char* name_fmt, u32 flags, s32 max_active, ...)
    __attribute__((format(printf, 1, 4)));
// Waits until idle, stops the workers and frees the queue.
void workqueue_destroy(workqueue* wq);
// Returns once nothing is queued and no worker of the queue runs an item.
void workqueue_wait_idle(workqueue* wq);
inline void workqueue_drain(workqueue* wq) { workqueue_wait_idle(wq); }
bool workqueue_has_queued(s32 cpu, workqueue* wq);
// Workers of every queue that exist now (idle ones leave after a while).
u32 workqueue_workers_live();

// "events" (the system queue under every name below but the unbound one)
// and "events_unbound"; 0 or -12.
[[nodiscard]] int workqueue_init_system();
extern workqueue* system_events_wq;
extern workqueue* system_wq;
extern workqueue* system_highpri_wq;
extern workqueue* system_long_wq;
extern workqueue* system_freezable_wq;
extern workqueue* system_power_efficient_wq;
extern workqueue* system_freezable_power_efficient_wq;
extern workqueue* system_unbound_wq;

// False when the item was pending already.
bool queue_work_item(s32 cpu, workqueue* wq, work_item* work);
// Queues after `delay` ticks (at once for 0); false when already pending.
bool queue_delayed_work(s32 cpu, workqueue* wq, delayed_work_item* dwork, u32 delay);
// Takes the item back from wherever it is and queues it anew; whether it
// was pending. False without change while a cancel is in progress.
bool requeue_delayed_work(s32 cpu, workqueue* wq, delayed_work_item* dwork, u32 delay);
// Queues after an RCU grace period; false when already pending.
bool queue_rcu_work(workqueue* wq, rcu_work_item* rwork);

// Waits for the instance queued or running at the call (not for later
// re-queueings); true when there was one to wait for. False at once from
// within the item's own run.
bool flush_work(work_item* work);
// Queues a delayed item whose timer is pending at once, then flushes it.
bool flush_delayed_work_now(delayed_work_item* dwork);

// Take the item back; whether it was pending. The sync forms then wait
// until no worker runs it, and refuse re-queueing meanwhile; the nowait
// forms return false at once while another cancel is in progress.
bool cancel_work_sync(work_item* work);
bool cancel_delayed_work_sync(delayed_work_item* dwork);
bool cancel_work_nowait(work_item* work);
bool cancel_delayed_work_nowait(delayed_work_item* dwork);

inline constexpr u32 WORK_BUSY_PENDING = 0x1;
inline constexpr u32 WORK_BUSY_RUNNING = 0x2;
u32 work_busy_state(work_item* work);

// The item the calling worker runs now; null outside work items.
work_item* current_work_item();

// Once per tick from "ktimer": creates the workers that queueing from
// interrupt context could not, and wakes the others.
void zuv_workqueue_kick();

// ---------------------------------------------------------------------------
// Interrupt-deferred work: items queued from any context, run by one drain
// item on the system queue.

struct irq_work_item;

using irq_work_fn = void (*)(irq_work_item* work);

inline constexpr u32 IRQ_WORK_PENDING = 0x1;
inline constexpr u32 irq_work_table_slots = 64;

struct irq_work_item {
    irq_work_item* link;  // the overflow list, when the table is full
    u32 flags;
    irq_work_fn func;
};

void irq_work_item_setup(irq_work_item* work, irq_work_fn func);
// False when already pending; else the item runs once, soon.
bool irq_work_enqueue(irq_work_item* work);
// Waits until the item is no longer pending and the drain has finished.
void irq_work_wait(irq_work_item* work);

// ---------------------------------------------------------------------------
// Kernel-thread workers: one thread running its items in order.

struct kthread_work_item;
struct kthread_work_runner;

using kthread_work_fn = void (*)(kthread_work_item* work);

inline constexpr u32 kthread_work_runner_name_len = 16;

struct kthread_work_runner {
    u32 flags;
    list_head work_list;
    list_head delayed_work_list;  // kept empty
    zuv_task* task;
    kthread_work_item* current_work;
};

struct kthread_work_item {
    list_head node;  // self-linked when not queued
    kthread_work_fn func;
    kthread_work_runner* worker;  // the runner it was last queued on
};

void kthread_work_item_setup(kthread_work_item* work, kthread_work_fn func);
// A runner with its thread started; an error pointer (-12, or the thread
// creation's error) otherwise.
[[nodiscard]] kthread_work_runner* kthread_work_runner_create(u32 flags, const char* name_fmt, ...)
    __attribute__((format(printf, 2, 3)));
void kthread_work_runner_init(kthread_work_runner* runner);
// The runner's thread function.
s32 kthread_work_runner_loop(void* runner);
// False when the item is queued already.
bool kthread_worker_queue(kthread_work_runner* runner, kthread_work_item* work);
// Waits until the item is neither queued nor running; at once from the
// runner's own thread.
void kthread_work_flush(kthread_work_item* work);
void kthread_work_runner_flush(kthread_work_runner* runner);
// Unqueues and waits for a running instance; whether it was queued.
bool kthread_work_cancel_sync(kthread_work_item* work);
// Flushes, stops the thread and frees the runner.
void kthread_work_runner_destroy(kthread_work_runner* runner);

}  // namespace vmod
