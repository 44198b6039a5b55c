// Work queues and their workers, delayed and RCU-deferred items, flushing
// and cancelling, interrupt-deferred work and kernel-thread workers.
#include <vantu/workqueue.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/kthread.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/refcount.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/wait.h>

#include <stdarg.h>

namespace vmod {

workqueue* system_events_wq;
workqueue* system_wq;
workqueue* system_highpri_wq;
workqueue* system_long_wq;
workqueue* system_freezable_wq;
workqueue* system_power_efficient_wq;
workqueue* system_freezable_power_efficient_wq;
workqueue* system_unbound_wq;

namespace {

// A worker idle this long leaves, if it holds the highest slot.
constexpr s32 worker_idle_ticks = 500;
// Cancel polls for the end of a running instance this often.
constexpr s32 cancel_poll_ticks = 1;

// The last completions, so that a flush needs no storage in the item: the
// completion numbered s sits at s % ring size.
constexpr u32 completion_ring_size = 256;

struct completion_record {
    work_item* item;
    u32 seq;
};

// What a new worker is told.
struct worker_start {
    workqueue* wq;
    u32 slot;
};

constinit list_head all_queues = {&all_queues, &all_queues};
completion_record completion_ring[completion_ring_size];
u32 completion_count;
// Woken after every completed item.
constinit waitq_head flush_waitq = {{&flush_waitq.head, &flush_waitq.head}};
// Woken after every kernel-thread work item.
constinit waitq_head kthread_work_waitq = {{&kthread_work_waitq.head, &kthread_work_waitq.head}};
// The queue the kick is creating a worker for: its destruction waits.
workqueue* kick_visiting;

void irq_work_drain(work_item* work);

irq_work_item* irq_work_table[irq_work_table_slots];
// Items accepted while the table is full, oldest first. Each runs once, by
// the same drain item as the table's.
irq_work_item* irq_work_overflow_head;
irq_work_item** irq_work_overflow_tail = &irq_work_overflow_head;
constinit work_item irq_work_drain_item = {
    WORK_DATA_IDLE, {&irq_work_drain_item.entry, &irq_work_drain_item.entry}, irq_work_drain};

// --- Queue state; the callers hold the interrupt-off section. ---

workqueue* queue_of(list_head* link) { return container_of(link, &workqueue::link); }

bool item_queued(const work_item* work) { return !list_unlinked(&work->entry); }

bool item_running(const work_item* work)
{
    for (list_head* pos = all_queues.next; pos != &all_queues; pos = pos->next) {
        const workqueue* wq = queue_of(pos);
        for (const work_item* running : wq->current_items)
            if (running == work)
                return true;
    }
    return false;
}

// The first queued item that no worker of any queue runs now.
work_item* first_runnable(workqueue* wq)
{
    for (list_head* pos = wq->items.next; pos != &wq->items; pos = pos->next) {
        work_item* work = container_of(pos, &work_item::entry);
        if (!item_running(work))
            return work;
    }
    return nullptr;
}

// Every worker: a busy one that sleeps inside its item wakes early, and
// every sleep of the system re-tests its condition, so nothing is cut short.
void wake_workers(workqueue* wq)
{
    for (u32 slot = 0; slot < workqueue_max_workers; slot++)
        if (wq->workers[slot])
            wake_task(wq->workers[slot]);
}

void append_and_wake(workqueue* wq, work_item* work)
{
    list_add_tail(&work->entry, &wq->items);
    wake_workers(wq);
}

bool worker_wanted(const workqueue* wq) { return wq->nr_idle == 0 && wq->nr_workers < wq->max_workers; }

// Whether the instance that was queued or running when the completion
// count was `since` has finished.
bool instance_done(const work_item* work, u32 since)
{
    if (completion_count - since >= completion_ring_size)
        return true;
    for (const completion_record& r : completion_ring)
        if (r.item == work && static_cast<s32>(r.seq - since) > 0)
            return true;
    return !item_queued(work) && !item_running(work);
}

// --- Workers. ---

s32 zuv_worker_thread(void* data);

void zuv_worker_spawn(workqueue* wq)
{
    u32 slot;
    {
        irq_lock_guard guard;
        if (wq->creating || wq->dying || wq->nr_workers >= wq->max_workers)
            return;
        wq->creating = 1;
        slot = wq->nr_workers;
    }

    worker_start* start = static_cast<worker_start*>(kmalloc(sizeof(worker_start), ALLOC_KERNEL));
    zuv_task* worker = ERR_PTR<zuv_task>(-ENOMEM);
    if (start) {
        start->wq = wq;
        start->slot = slot;
        worker = kthread_spawn(zuv_worker_thread, start, -1, "%s/%u", wq->name, slot);
    }

    {
        irq_lock_guard guard;
        if (!IS_ERR(worker)) {
            wq->workers[slot] = worker;
            wq->current_items[slot] = nullptr;
            wq->nr_workers = slot + 1;
        }
        wq->creating = 0;
    }
    if (IS_ERR(worker)) {
        // The item stays queued: the next queueing or tick tries again.
        kfree(start);
        return;
    }
    wake_task(worker);
}

// Queueing from interrupt context or with interrupts off only wakes the
// workers there are; the tick's kick creates the missing one.
void spawn_check(workqueue* wq)
{
    if (in_interrupt() || !cpu_irqs_enabled())
        return;
    bool wanted;
    {
        irq_lock_guard guard;
        wanted = worker_wanted(wq);
    }
    if (wanted)
        zuv_worker_spawn(wq);
}

s32 zuv_worker_thread(void* data)
{
    worker_start* start = static_cast<worker_start*>(data);
    workqueue* wq = start->wq;
    const u32 slot = start->slot;
    kfree(start);
    zuv_task* self = zuv_current_task();

    for (;;) {
        work_item* work;
        bool add_worker = false;
        {
            irq_lock_guard irq;
            work = first_runnable(wq);
            if (work) {
                list_del_init(&work->entry);
                wq->current_items[slot] = work;
                // From here on the item may be queued again, even while it runs.
                work->data &= ~WORK_PENDING;
                add_worker = !list_empty(&wq->items) && worker_wanted(wq);
            } else if (wq->dying) {
                return 0;
            } else {
                wq->nr_idle++;
                self->state = TASK_INTERRUPTIBLE;
            }
        }
        if (work) {
            if (add_worker)
                zuv_worker_spawn(wq);
            work->func(work);
            {
                irq_lock_guard irq;
                wq->current_items[slot] = nullptr;
                completion_count++;
                completion_ring[completion_count % completion_ring_size] = {work, completion_count};
            }
            wake_up_all(&flush_waitq);
            continue;
        }

        s32 left = zuv_task_sleep_timeout(worker_idle_ticks);
        {
            irq_lock_guard irq;
            wq->nr_idle--;
            bool leave = left == 0 && !wq->dying && !wq->creating && slot == wq->nr_workers - 1 && !first_runnable(wq);
            if (!leave)
                continue;
            wq->workers[slot] = nullptr;
            wq->nr_workers = slot;
        }
        // Nobody will stop this worker now: it gives up its creator's
        // reference itself, so that its record and stack are freed when
        // it ends instead of leaking with every idle departure.
        refcount_release(&self->usage);
        return 0;
    }
}

// --- Delayed and RCU-deferred items. ---

// The caller holds the section and has set the pending bit.
void delayed_work_submit(workqueue* wq, delayed_work_item* dwork, u32 delay)
{
    dwork->wq = wq;
    if (delay == 0) {
        append_and_wake(wq, &dwork->work);
        return;
    }
    timer_list_arm(&dwork->timer, zuv_jiffies + delay);
}

// Queues an item whose timer or grace period has passed, unless a cancel
// took it back meanwhile.
void queue_deferred(workqueue* wq, work_item* work)
{
    {
        irq_lock_guard guard;
        if ((work->data & WORK_CANCELING) || !(work->data & WORK_PENDING) || item_queued(work))
            return;
        append_and_wake(wq, work);
    }
    spawn_check(wq);
}

void delayed_work_timer_cb(timer_list* timer)
{
    delayed_work_item* dwork = container_of(timer, &delayed_work_item::timer);
    queue_deferred(dwork->wq, &dwork->work);
}

void rcu_work_queue_cb(rcu_head* head)
{
    rcu_work_item* rwork = container_of(head, &rcu_work_item::rcu);
    queue_deferred(rwork->wq, &rwork->work);
}

// --- Cancelling. ---

// Takes the item back from its timer and its queue; the caller holds the
// section. Whether it was pending in any way.
bool work_grab_pending(work_item* work, timer_list* timer)
{
    bool pending = false;
    if (timer && timer_list_disarm(timer))
        pending = true;
    if (item_queued(work)) {
        list_del_init(&work->entry);
        pending = true;
    }
    if (work->data & WORK_PENDING)
        pending = true;
    return pending;
}

bool work_cancel_common(work_item* work, timer_list* timer, bool wait)
{
    bool was_pending;
    {
        irq_lock_guard guard;
        if (!wait && (work->data & WORK_CANCELING))
            return false;
        work->data |= WORK_CANCELING;
        was_pending = work_grab_pending(work, timer);
        // Holding the pending bit refuses every queueing until the end.
        work->data |= WORK_PENDING;
    }

    if (wait && current_work_item() != work) {
        auto finished = [&] {
            irq_lock_guard guard;
            return !item_running(work) && !(timer && timer_list_callback_running(timer));
        };
        while (!finished())
            (void)wait_event_timeout(&flush_waitq, finished, cancel_poll_ticks);
    }

    {
        irq_lock_guard guard;
        work->data &= ~(WORK_PENDING | WORK_CANCELING);
    }
    return was_pending;
}

// --- Interrupt-deferred work. ---

bool irq_work_waiting()
{
    for (irq_work_item* slot : irq_work_table)
        if (slot)
            return true;
    return irq_work_overflow_head != nullptr;
}

void irq_work_drain(work_item*)
{
    for (u32 i = 0; i < irq_work_table_slots; i++) {
        irq_work_item* work;
        {
            irq_lock_guard guard;
            work = irq_work_table[i];
            irq_work_table[i] = nullptr;
            if (work)
                work->flags &= ~IRQ_WORK_PENDING;
        }
        if (work)
            work->func(work);
    }

    // Only the items there are now: one that queues itself again while the
    // table is full runs in the next drain, not in an endless loop here.
    irq_work_item* batch;
    {
        irq_lock_guard guard;
        batch = irq_work_overflow_head;
        irq_work_overflow_head = nullptr;
        irq_work_overflow_tail = &irq_work_overflow_head;
    }
    while (batch) {
        irq_work_item* work = batch;
        {
            irq_lock_guard guard;
            batch = work->link;
            work->link = nullptr;
            work->flags &= ~IRQ_WORK_PENDING;
        }
        work->func(work);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Items.

void work_item_setup(work_item* work, work_func func)
{
    work->data = WORK_DATA_IDLE;
    list_init(&work->entry);
    work->func = func;
}

void delayed_work_setup(delayed_work_item* dwork, work_func func)
{
    work_item_setup(&dwork->work, func);
    timer_list_setup(&dwork->timer, delayed_work_timer_cb, TIMER_IRQSAFE);
    dwork->wq = nullptr;
    dwork->cpu = 0;
}

void rcu_work_setup(rcu_work_item* rwork, work_func func)
{
    work_item_setup(&rwork->work, func);
    rwork->rcu = {};
    rwork->wq = nullptr;
}

// ---------------------------------------------------------------------------
// Queues.

workqueue* workqueue_create(const char* name_fmt, u32 flags, s32 max_active, ...)
{
    workqueue* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue), ALLOC_KERNEL));
    if (!wq)
        return nullptr;
    va_list args;
    va_start(args, max_active);
    vsnprintf(wq->name, sizeof wq->name, name_fmt, args);
    va_end(args);
    wq->flags = flags;
    wq->max_workers = (flags & WQ_ORDERED) || max_active == 1 ? 1 : workqueue_max_workers;
    list_init(&wq->items);

    irq_lock_guard guard;
    list_add_tail(&wq->link, &all_queues);
    return wq;
}

void workqueue_destroy(workqueue* wq)
{
    if (!wq)
        return;
    workqueue_wait_idle(wq);
    {
        irq_lock_guard guard;
        wq->dying = 1;
    }
    // No creation starts once the queue is dying; one under way must have
    // stored its worker before the slots are read, and the kick must be done
    // with the queue before it leaves the list.
    for (;;) {
        {
            irq_lock_guard guard;
            if (!wq->creating && kick_visiting != wq)
                break;
        }
        zuv_sleep_ticks_uninterruptible(1);
    }
    for (u32 slot = 0;; slot++) {
        zuv_task* worker;
        {
            irq_lock_guard guard;
            if (slot >= wq->nr_workers)
                break;
            worker = wq->workers[slot];
        }
        if (worker)
            kthread_stop(worker);
        irq_lock_guard guard;
        wq->workers[slot] = nullptr;
    }
    {
        irq_lock_guard guard;
        list_del(&wq->link);
    }
    kfree(wq);
}

u32 workqueue_workers_live()
{
    irq_lock_guard guard;
    u32 n = 0;
    for (list_head* pos = all_queues.next; pos != &all_queues; pos = pos->next)
        n += queue_of(pos)->nr_workers;
    return n;
}

void workqueue_wait_idle(workqueue* wq)
{
    wait_event(&flush_waitq, [&] {
        irq_lock_guard guard;
        if (!list_empty(&wq->items))
            return false;
        for (const work_item* running : wq->current_items)
            if (running)
                return false;
        return true;
    });
}

bool workqueue_has_queued(s32, workqueue* wq)
{
    irq_lock_guard guard;
    return !list_empty(&wq->items);
}

int workqueue_init_system()
{
    workqueue* events = workqueue_create("events", 0, 0);
    if (!events)
        return -ENOMEM;
    workqueue* unbound = workqueue_create("events_unbound", WQ_UNBOUND, 0);
    if (!unbound) {
        workqueue_destroy(events);
        return -ENOMEM;
    }
    system_events_wq = events;
    system_wq = events;
    system_highpri_wq = events;
    system_long_wq = events;
    system_freezable_wq = events;
    system_power_efficient_wq = events;
    system_freezable_power_efficient_wq = events;
    system_unbound_wq = unbound;

    // Interrupt-deferred items accepted before there was a queue to drain
    // them on.
    bool waiting;
    {
        irq_lock_guard guard;
        waiting = irq_work_waiting();
    }
    if (waiting)
        queue_work_item(WORK_CPU_ANY, events, &irq_work_drain_item);
    return 0;
}

void zuv_workqueue_kick()
{
    irq_lock_guard irq;
    list_head* pos = all_queues.next;
    while (pos != &all_queues) {
        workqueue* wq = queue_of(pos);
        if (!list_empty(&wq->items)) {
            if (wq->nr_idle) {
                wake_workers(wq);
            } else if (worker_wanted(wq)) {
                kick_visiting = wq;
                zuv_irq_unlock();
                zuv_worker_spawn(wq);
                zuv_irq_lock();
                kick_visiting = nullptr;
            }
        }
        pos = wq->link.next;
    }
}

// ---------------------------------------------------------------------------
// Queueing.

bool queue_work_item(s32, workqueue* wq, work_item* work)
{
    {
        irq_lock_guard guard;
        if (work->data & WORK_PENDING)
            return false;
        work->data |= WORK_PENDING;
        append_and_wake(wq, work);
    }
    spawn_check(wq);
    return true;
}

bool queue_delayed_work(s32, workqueue* wq, delayed_work_item* dwork, u32 delay)
{
    {
        irq_lock_guard guard;
        if (dwork->work.data & WORK_PENDING)
            return false;
        dwork->work.data |= WORK_PENDING;
        delayed_work_submit(wq, dwork, delay);
    }
    if (delay == 0)
        spawn_check(wq);
    return true;
}

bool requeue_delayed_work(s32, workqueue* wq, delayed_work_item* dwork, u32 delay)
{
    bool was_pending;
    {
        irq_lock_guard guard;
        if (dwork->work.data & WORK_CANCELING)
            return false;
        was_pending = work_grab_pending(&dwork->work, &dwork->timer);
        dwork->work.data |= WORK_PENDING;
        delayed_work_submit(wq, dwork, delay);
    }
    if (delay == 0)
        spawn_check(wq);
    return was_pending;
}

bool queue_rcu_work(workqueue* wq, rcu_work_item* rwork)
{
    {
        irq_lock_guard guard;
        if (rwork->work.data & WORK_PENDING)
            return false;
        rwork->work.data |= WORK_PENDING;
        rwork->wq = wq;
    }
    call_rcu(&rwork->rcu, rcu_work_queue_cb);
    return true;
}

// ---------------------------------------------------------------------------
// Flushing and cancelling.

bool flush_work(work_item* work)
{
    if (current_work_item() == work)
        return false;
    u32 since;
    {
        irq_lock_guard guard;
        if (!item_queued(work) && !item_running(work))
            return false;
        since = completion_count;
    }
    wait_event(&flush_waitq, [&] {
        irq_lock_guard guard;
        return instance_done(work, since);
    });
    return true;
}

bool flush_delayed_work_now(delayed_work_item* dwork)
{
    workqueue* wq = nullptr;
    {
        irq_lock_guard guard;
        if (timer_list_pending(&dwork->timer) && !(dwork->work.data & WORK_CANCELING)) {
            timer_list_disarm(&dwork->timer);
            wq = dwork->wq ? dwork->wq : system_events_wq;
            if (!item_queued(&dwork->work))
                append_and_wake(wq, &dwork->work);
        }
    }
    if (wq)
        spawn_check(wq);
    return flush_work(&dwork->work);
}

bool cancel_work_sync(work_item* work) { return work_cancel_common(work, nullptr, true); }

bool cancel_delayed_work_sync(delayed_work_item* dwork) { return work_cancel_common(&dwork->work, &dwork->timer, true); }

bool cancel_work_nowait(work_item* work) { return work_cancel_common(work, nullptr, false); }

bool cancel_delayed_work_nowait(delayed_work_item* dwork)
{
    return work_cancel_common(&dwork->work, &dwork->timer, false);
}

u32 work_busy_state(work_item* work)
{
    irq_lock_guard guard;
    u32 state = 0;
    if (work->data & WORK_PENDING)
        state |= WORK_BUSY_PENDING;
    if (item_running(work))
        state |= WORK_BUSY_RUNNING;
    return state;
}

work_item* current_work_item()
{
    zuv_task* self = zuv_current_task();
    irq_lock_guard guard;
    for (list_head* pos = all_queues.next; pos != &all_queues; pos = pos->next) {
        workqueue* wq = queue_of(pos);
        for (u32 slot = 0; slot < workqueue_max_workers; slot++)
            if (wq->workers[slot] == self)
                return wq->current_items[slot];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Interrupt-deferred work.

void irq_work_item_setup(irq_work_item* work, irq_work_fn func)
{
    work->link = nullptr;
    work->flags = 0;
    work->func = func;
}

bool irq_work_enqueue(irq_work_item* work)
{
    {
        irq_lock_guard guard;
        if (work->flags & IRQ_WORK_PENDING)
            return false;
        work->flags |= IRQ_WORK_PENDING;
        bool stored = false;
        for (irq_work_item*& slot : irq_work_table) {
            if (!slot) {
                slot = work;
                stored = true;
                break;
            }
        }
        if (!stored) {
            WARN_ONCE(true, "irq_work: all %u slots taken, later items wait in the overflow list\n",
                      irq_work_table_slots);
            work->link = nullptr;
            *irq_work_overflow_tail = work;
            irq_work_overflow_tail = &work->link;
        }
    }
    // Before the system queue exists, its creation queues the drain.
    if (system_events_wq)
        queue_work_item(WORK_CPU_ANY, system_events_wq, &irq_work_drain_item);
    return true;
}

void irq_work_wait(irq_work_item* work)
{
    while (work->flags & IRQ_WORK_PENDING)
        zuv_sleep_ticks_uninterruptible(1);
    flush_work(&irq_work_drain_item);
}

// ---------------------------------------------------------------------------
// Kernel-thread workers.

void kthread_work_item_setup(kthread_work_item* work, kthread_work_fn func)
{
    list_init(&work->node);
    work->func = func;
    work->worker = nullptr;
}

void kthread_work_runner_init(kthread_work_runner* runner)
{
    memset(runner, 0, sizeof *runner);
    list_init(&runner->work_list);
    list_init(&runner->delayed_work_list);
}

kthread_work_runner* kthread_work_runner_create(u32 flags, const char* name_fmt, ...)
{
    kthread_work_runner* runner = static_cast<kthread_work_runner*>(kzalloc(sizeof(kthread_work_runner), ALLOC_KERNEL));
    if (!runner)
        return ERR_PTR<kthread_work_runner>(-ENOMEM);
    kthread_work_runner_init(runner);
    runner->flags = flags;

    char name[kthread_work_runner_name_len];
    va_list args;
    va_start(args, name_fmt);
    vsnprintf(name, sizeof name, name_fmt, args);
    va_end(args);

    zuv_task* task = kthread_spawn(kthread_work_runner_loop, runner, -1, "%s", name);
    if (IS_ERR(task)) {
        kfree(runner);
        return ERR_PTR<kthread_work_runner>(PTR_ERR(task));
    }
    runner->task = task;
    wake_task(task);
    return runner;
}

s32 kthread_work_runner_loop(void* data)
{
    kthread_work_runner* runner = static_cast<kthread_work_runner*>(data);
    for (;;) {
        // The state goes first: a queueing after the look at the list below
        // finds it and makes the sleep return at once.
        zuv_set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_stop_requested()) {
            zuv_set_current_state(TASK_RUNNING);
            return 0;
        }
        kthread_work_item* work = nullptr;
        {
            irq_lock_guard guard;
            if (!list_empty(&runner->work_list)) {
                work = list_first_entry(&runner->work_list, &kthread_work_item::node);
                list_del_init(&work->node);
            }
            runner->current_work = work;
        }
        if (!work) {
            zuv_task_sleep();
            continue;
        }
        zuv_set_current_state(TASK_RUNNING);
        work->func(work);
        {
            irq_lock_guard guard;
            runner->current_work = nullptr;
        }
        wake_up_all(&kthread_work_waitq);
    }
}

bool kthread_worker_queue(kthread_work_runner* runner, kthread_work_item* work)
{
    irq_lock_guard guard;
    if (!list_unlinked(&work->node))
        return false;
    work->worker = runner;
    list_add_tail(&work->node, &runner->work_list);
    if (runner->task)
        wake_task(runner->task);
    return true;
}

void kthread_work_flush(kthread_work_item* work)
{
    kthread_work_runner* runner = work->worker;
    if (!runner || (runner->task && zuv_current_task() == runner->task))
        return;
    wait_event(&kthread_work_waitq, [&] {
        irq_lock_guard guard;
        return list_unlinked(&work->node) && runner->current_work != work;
    });
}

void kthread_work_runner_flush(kthread_work_runner* runner)
{
    // The runner's own thread would wait for itself.
    if (runner->task && zuv_current_task() == runner->task)
        return;
    wait_event(&kthread_work_waitq, [&] {
        irq_lock_guard guard;
        return list_empty(&runner->work_list) && !runner->current_work;
    });
}

bool kthread_work_cancel_sync(kthread_work_item* work)
{
    kthread_work_runner* runner = work->worker;
    bool was_queued;
    {
        irq_lock_guard guard;
        was_queued = !list_unlinked(&work->node);
        if (was_queued)
            list_del_init(&work->node);
    }
    if (runner && !(runner->task && zuv_current_task() == runner->task)) {
        wait_event(&kthread_work_waitq, [&] {
            irq_lock_guard guard;
            return runner->current_work != work;
        });
    }
    return was_queued;
}

void kthread_work_runner_destroy(kthread_work_runner* runner)
{
    kthread_work_runner_flush(runner);
    if (runner->task)
        kthread_stop(runner->task);
    kfree(runner);
}

}  // namespace vmod
