// Sleepable RCU: domains with two reader counters, whose grace periods run
// as a work item on the system queue and wait for the readers of the old
// counter to leave.
#pragma once

#include <vantu/completion.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct srcu_domain {
    s16 srcu_lock_nesting[2];
    // Bit 1 picks the counter of new readers; bit 0 is set while a grace
    // period waits for the readers of the other one. Each grace period
    // advances it by 2.
    u16 srcu_idx;
    u16 srcu_idx_max;  // the furthest sequence value asked for
    u8 srcu_gp_running;
    u8 srcu_gp_waiting;
    waitq_head srcu_wq;  // the grace period waits here for the last reader
    rcu_head* srcu_cb_head;
    rcu_head** srcu_cb_tail;
    work_item srcu_work;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(srcu_domain, srcu_idx, 4);
VMOD_CHECK_OFFSET(srcu_domain, srcu_idx_max, 6);
VMOD_CHECK_OFFSET(srcu_domain, srcu_gp_running, 8);
VMOD_CHECK_OFFSET(srcu_domain, srcu_gp_waiting, 9);
VMOD_CHECK_OFFSET(srcu_domain, srcu_wq, 12);
VMOD_CHECK_OFFSET(srcu_domain, srcu_cb_head, 20);
VMOD_CHECK_OFFSET(srcu_domain, srcu_cb_tail, 24);
VMOD_CHECK_OFFSET(srcu_domain, srcu_work, 28);
VMOD_CHECK_SIZE(srcu_domain, 44);
#endif

// The function of every domain's srcu_work.
void srcu_drive_gp(work_item* work);

// What srcu_domain_setup leaves, for a domain defined statically:
//   constinit srcu_domain d = srcu_domain_initial(&d);
constexpr srcu_domain srcu_domain_initial(srcu_domain* self)
{
    return {{0, 0},
            0,
            0,
            0,
            0,
            {{&self->srcu_wq.head, &self->srcu_wq.head}},
            nullptr,
            &self->srcu_cb_head,
            {WORK_DATA_IDLE, {&self->srcu_work.entry, &self->srcu_work.entry}, srcu_drive_gp}};
}

// Sequence values wrap at 16 bits: a is before b when a - b is negative.
inline bool srcu_seq_before(u16 a, u16 b) { return (static_cast<u16>(a - b) & 0x8000) != 0; }

// Always 0; name and key are ignored.
int srcu_domain_setup(srcu_domain* domain, const char* name, const void* key);
// Warns about every sign of a domain still in use; frees nothing.
void srcu_domain_cleanup(srcu_domain* domain);

// Enters a read-side section; the result goes to the matching end. A
// section may sleep; it holds back only this domain's grace periods.
[[nodiscard]] inline int srcu_read_section_begin(srcu_domain* domain)
{
    irq_lock_guard guard;
    int idx = ((domain->srcu_idx + 1) & 2) >> 1;
    domain->srcu_lock_nesting[idx]++;
    return idx;
}

void srcu_read_section_end(srcu_domain* domain, int idx);

// Runs func(head) after a grace period of the domain, in a worker of the
// system queue with bottom halves disabled.
void call_srcu_cb(srcu_domain* domain, rcu_head* head, rcu_callback_fn func);
// Returns after a full grace period: every section entered before the call
// has ended.
void srcu_wait_grace_period(srcu_domain* domain);

// The sequence value at which a grace period that starts after now has
// ended.
[[nodiscard]] u16 srcu_grace_cookie(srcu_domain* domain);
// The same cookie, and the grace period asked for.
[[nodiscard]] u16 srcu_start_poll(srcu_domain* domain);
// Whether the grace period of the cookie has ended.
[[nodiscard]] bool srcu_poll_done(srcu_domain* domain, u16 cookie);

// Start-up: grace periods asked for before it run from here on.
void srcu_start();

}  // namespace vmod
