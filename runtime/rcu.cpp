// RCU with one global reader count and callbacks run by "ktimer", and SRCU
// domains whose grace periods run on the system work queue.
#include <vantu/rcupdate.h>
#include <vantu/srcu.h>

#include <vantu/completion.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/tasklet.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

namespace vmod {

s32 rcu_readers;

namespace {

// The barrier's callbacks have run once the count moved this far: the pass
// that took them may have counted before it ran them.
constexpr u32 barrier_passes = 2;

rcu_head* rcu_callbacks;
rcu_head** rcu_callbacks_tail = &rcu_callbacks;
u32 rcu_grace_seq;

u8 srcu_init_done;
// Work items of domains that asked for a grace period before start-up.
constinit list_head srcu_boot_list = {&srcu_boot_list, &srcu_boot_list};

// Appends to a callback list; the caller holds the section.
void append_callback(rcu_head*** tail, rcu_head* head, rcu_callback_fn func)
{
    head->next = nullptr;
    head->func = func;
    **tail = head;
    *tail = &head->next;
}

// Takes a whole callback list; the caller holds the section.
rcu_head* take_callbacks(rcu_head** list, rcu_head*** tail)
{
    rcu_head* taken = *list;
    *list = nullptr;
    *tail = list;
    return taken;
}

// A block to free whose head lies too far into it for the offset form.
struct deferred_free {
    rcu_head head;
    const void* block;
};

void deferred_free_run(rcu_head* head)
{
    deferred_free* record = container_of(head, &deferred_free::head);
    kfree_or_vfree(record->block);
    kfree(record);
}

bool is_free_offset(rcu_callback_fn func) { return reinterpret_cast<uptr>(func) < rcu_free_offset_limit; }

void run_rcu_callback(rcu_head* head)
{
    if (!is_free_offset(head->func)) {
        head->func(head);
        return;
    }
    uptr offset = reinterpret_cast<uptr>(head->func);
    kfree_or_vfree(reinterpret_cast<u8*>(head) - offset);
}

// --- SRCU. ---

// The even sequence value that a grace period starting after idx reaches.
u16 cookie_after(u16 idx) { return static_cast<u16>((idx + 3) & ~1u); }

srcu_domain* domain_of(work_item* work) { return container_of(work, &srcu_domain::srcu_work); }

void srcu_gp_start_if_needed(srcu_domain* d)
{
    bool queue = false;
    {
        irq_lock_guard guard;
        u16 cookie = cookie_after(d->srcu_idx);
        if (!srcu_seq_before(d->srcu_idx_max, cookie))
            return;
        d->srcu_idx_max = cookie;
        if (d->srcu_gp_running)
            return;
        // A linked item is queued already, or parked: start-up queues it.
        if (!list_unlinked(&d->srcu_work.entry))
            return;
        if (srcu_init_done)
            queue = true;
        else
            list_add_tail(&d->srcu_work.entry, &srcu_boot_list);
    }
    if (queue)
        queue_work_item(WORK_CPU_ANY, system_events_wq, &d->srcu_work);
}

void srcu_wait_for_readers(srcu_domain* d, int idx)
{
    swait_entry entry;
    swait_entry_setup(&entry);
    for (;;) {
        (void)swait_prepare_event(&d->srcu_wq, &entry, TASK_UNINTERRUPTIBLE);
        if (d->srcu_lock_nesting[idx] == 0)
            break;
        zuv_task_sleep();
    }
    swait_finish(&d->srcu_wq, &entry);
}

}  // namespace

// ---------------------------------------------------------------------------
// RCU.

void call_rcu(rcu_head* head, rcu_callback_fn func)
{
    irq_lock_guard guard;
    append_callback(&rcu_callbacks_tail, head, func);
}

void rcu_free_after_grace(const void* block, rcu_head* head)
{
    uptr offset = reinterpret_cast<uptr>(head) - reinterpret_cast<uptr>(block);
    if (offset < rcu_free_offset_limit) {
        call_rcu(head, reinterpret_cast<rcu_callback_fn>(offset));
        return;
    }
    // The offset would read as a function: a record of its own carries the
    // block instead. Without one the block is kept, never freed under a
    // reader.
    auto* record = static_cast<deferred_free*>(kmalloc(sizeof(deferred_free), ALLOC_ATOMIC));
    if (WARN_ONCE(!record, "rcu: no memory to defer a free, block %p kept\n", block))
        return;
    record->block = block;
    call_rcu(&record->head, deferred_free_run);
}

void rcu_wait_for_readers()
{
    while (rcu_readers != 0)
        zuv_sleep_ticks_uninterruptible(1);
}

void rcu_wait_for_callbacks()
{
    u32 noted = rcu_grace_state();
    for (;;) {
        {
            irq_lock_guard guard;
            if (!rcu_callbacks && rcu_grace_seq - noted >= barrier_passes)
                return;
        }
        zuv_sleep_ticks_uninterruptible(1);
    }
}

u32 rcu_grace_state()
{
    irq_lock_guard guard;
    return rcu_grace_seq;
}

void rcu_run_callbacks()
{
    rcu_head* taken = nullptr;
    {
        // One section: a reader that enters after the check must not see
        // the grace count move. A pass with a reader is no grace period.
        irq_lock_guard guard;
        if (rcu_readers == 0) {
            if (rcu_callbacks)
                taken = take_callbacks(&rcu_callbacks, &rcu_callbacks_tail);
            rcu_grace_seq++;
        }
    }
    while (taken) {
        rcu_head* head = taken;
        taken = head->next;
        run_rcu_callback(head);
    }
}

void rcu_sync_done(rcu_head* head) { completion_signal(&container_of(head, &rcu_sync_record::head)->done); }

// ---------------------------------------------------------------------------
// SRCU.

int srcu_domain_setup(srcu_domain* domain, const char*, const void*)
{
    *domain = srcu_domain_initial(domain);
    return 0;
}

void srcu_read_section_end(srcu_domain* domain, int idx)
{
    bool wake;
    {
        irq_lock_guard guard;
        domain->srcu_lock_nesting[idx]--;
        wake = domain->srcu_lock_nesting[idx] == 0 && domain->srcu_gp_waiting;
    }
    if (wake)
        swait_wake_one(&domain->srcu_wq);
}

void call_srcu_cb(srcu_domain* domain, rcu_head* head, rcu_callback_fn func)
{
    {
        irq_lock_guard guard;
        append_callback(&domain->srcu_cb_tail, head, func);
    }
    srcu_gp_start_if_needed(domain);
}

void srcu_wait_grace_period(srcu_domain* domain)
{
    rcu_sync_record sync;
    completion_setup(&sync.done);
    call_srcu_cb(domain, &sync.head, rcu_sync_done);
    completion_wait(&sync.done);
}

u16 srcu_grace_cookie(srcu_domain* domain) { return cookie_after(domain->srcu_idx); }

u16 srcu_start_poll(srcu_domain* domain)
{
    u16 cookie = srcu_grace_cookie(domain);
    srcu_gp_start_if_needed(domain);
    return cookie;
}

bool srcu_poll_done(srcu_domain* domain, u16 cookie) { return !srcu_seq_before(domain->srcu_idx, cookie); }

void srcu_drive_gp(work_item* work)
{
    srcu_domain* d = domain_of(work);
    rcu_head* taken;
    int idx;
    {
        // Taking the callbacks and switching new readers to the other
        // counter are one step: a callback posted in between would find
        // its grace period already asked for and never be taken.
        irq_lock_guard guard;
        if (d->srcu_gp_running || !srcu_seq_before(d->srcu_idx, d->srcu_idx_max))
            return;
        d->srcu_gp_running = 1;
        taken = take_callbacks(&d->srcu_cb_head, &d->srcu_cb_tail);
        idx = (d->srcu_idx & 2) >> 1;
        d->srcu_idx++;
        d->srcu_gp_waiting = 1;
    }

    srcu_wait_for_readers(d, idx);

    {
        irq_lock_guard guard;
        d->srcu_gp_waiting = 0;
        d->srcu_idx++;
    }

    while (taken) {
        rcu_head* head = taken;
        taken = head->next;
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }

    bool again;
    {
        irq_lock_guard guard;
        d->srcu_gp_running = 0;
        again = srcu_seq_before(d->srcu_idx, d->srcu_idx_max);
    }
    if (again)
        queue_work_item(WORK_CPU_ANY, system_events_wq, work);
}

void srcu_domain_cleanup(srcu_domain* domain)
{
    WARN_ON(domain->srcu_lock_nesting[0] || domain->srcu_lock_nesting[1]);
    {
        // Parked for start-up, the item would be queued after the domain is
        // gone.
        irq_lock_guard guard;
        if (!srcu_init_done && !list_unlinked(&domain->srcu_work.entry))
            list_del_init(&domain->srcu_work.entry);
    }
    flush_work(&domain->srcu_work);
    WARN_ON(domain->srcu_gp_running);
    WARN_ON(domain->srcu_gp_waiting);
    WARN_ON(domain->srcu_cb_head);
    WARN_ON(domain->srcu_cb_tail != &domain->srcu_cb_head);
    WARN_ON(domain->srcu_idx != domain->srcu_idx_max);
    WARN_ON(domain->srcu_idx & 1);
}

void srcu_start()
{
    {
        irq_lock_guard guard;
        srcu_init_done = 1;
    }
    for (;;) {
        work_item* work;
        {
            irq_lock_guard guard;
            if (list_empty(&srcu_boot_list))
                return;
            work = list_first_entry(&srcu_boot_list, &work_item::entry);
            list_del_init(&work->entry);
        }
        queue_work_item(WORK_CPU_ANY, system_events_wq, work);
    }
}

}  // namespace vmod
