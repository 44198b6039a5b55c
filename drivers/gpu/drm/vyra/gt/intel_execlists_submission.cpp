// The execlists back end: set-up, the submission tasklet (CSB drain, port
// filling with coalescing, preemption and time slices, the engine reset on
// errors), the interrupt, the timers, the engine life cycle, the reset
// hooks, the context operations and the request set-up.
#include "drivers/gpu/drm/vyra/gt/intel_execlists_submission.h"

#include "drivers/gpu/drm/vyra/gt/gen8_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc_reg.h"
#include "drivers/gpu/drm/vyra/gt/intel_mocs.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_virtual_engine.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/mm.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/string.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Moves requests from per-priority software queues into the hardware's submission ports and
// follows them until the hardware has left them. Queueing, interrupts and two timers mostly record
// state and kick one tasklet. The tasklet drains the context status buffer, handles preemption
// timeouts and errors, and refills the pending ports when no earlier submission awaits
// acknowledgement. A promotion event turns pending ports into active ones; requests that leave the
// ports are released last. Resets disable the tasklet first, then drain and rewind the same state
// before requests are replayed or failed.
constexpr s32 prio_min = VYRA_PRIORITY_INVALID;
// Status buffer entries start at dword 16, byte 64, of the status page.
constexpr u32 csb_first_dword = 0x10;
// Put into an entry once it is consumed, so a later read can tell whether the hardware has written
// it again.
constexpr u64 csb_unwritten = ~0ull;
constexpr u64 csb_wait_ns = 9999;
// Software error bits sit above the low 16 bits that the interrupt handler takes from the error
// register, so both kinds can share error_bits.
constexpr u32 error_preempt_timeout = 1u << 30;
constexpr u32 error_invalid_csb = 1u << 31;
constexpr u32 ccid_none = 0xffffffff;
// An engine pointer is at least 4-byte aligned, so its two low bits are free to count the port
// entries that hold the context.
constexpr u32 inflight_count_mask = 3;  // low bits of intel_context::inflight

execlist_state* el_of(gt_engine* engine) { return &engine->execlists; }
gt_engine* engine_of(execlist_state* el) { return container_of(el, &gt_engine::execlists); }
// The scheduler object that embeds the tasklet leads back to the engine through private_data,
// which must therefore point to a gt_engine.
gt_engine* engine_of(tasklet* t)
{
    return static_cast<gt_engine*>(container_of(t, &vyra_sched_engine::tasklet)->private_data);
}

bool has_flag(const gt_engine* engine, u32 flag) { return engine->flags & flag; }
bool rq_flag(const vyra_request* rq, u32 bit) { return dma_fence_flag_test(&rq->fence, bit); }
void rq_set_flag(vyra_request* rq, u32 bit) { __atomic_fetch_or(&rq->fence.flags, 1u << bit, __ATOMIC_ACQ_REL); }
void rq_clear_flag(vyra_request* rq, u32 bit) { __atomic_fetch_and(&rq->fence.flags, ~(1u << bit), __ATOMIC_ACQ_REL); }
s32 rq_prio(const vyra_request* rq) { return rq->sched.attr.priority; }
vyra_request* rq_of_link(list_head* link) { return container_of(container_of(link, &vyra_sched_node::link), &vyra_request::sched); }

// Finished: complete, and not a sentinel that must keep its port.
bool rq_finished(const vyra_request* rq)
{
    return vyra_request_completed(rq) && !rq_flag(rq, VYRA_FENCE_FLAG_SENTINEL);
}
bool coalescable(const vyra_request* rq)
{
    return !rq_flag(rq, VYRA_FENCE_FLAG_NOPREEMPT) && !rq_flag(rq, VYRA_FENCE_FLAG_SENTINEL);
}
bool rq_started_or_done(const vyra_request* rq) { return vyra_request_started(rq) || vyra_request_signaled(rq); }

u32 ip_of(const gt_engine* engine) { return GRAPHICS_VER_FULL(engine->device); }
u32 ver_of(const gt_engine* engine) { return GRAPHICS_VER(engine->device); }

void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
void write_barrier() { __atomic_thread_fence(__ATOMIC_RELEASE); }

// Raised before requests are unwound and lowered by the next promotion, or by fill_ports when it
// writes nothing. Raising it needs the full fence so that the store is ordered before the list
// changes that follow.
void set_ring_paused(gt_engine* engine, u32 value)
{
    __atomic_store_n(&engine->hw_status_page.addr[EXECLIST_RING_PAUSED_DWORD], value, __ATOMIC_RELEASE);
    if (value)
        full_barrier();
}

void kick_tasklet(gt_engine* engine) { tasklet_hi_schedule(&engine->sched_engine->tasklet); }

// Only the function changes: the tasklet may be disabled by a reset or
// queued to run, and its count and list link must stay as they are.
void switch_tasklet(gt_engine* engine, tasklet_callback_fn fn)
{
    __atomic_store_n(&engine->sched_engine->tasklet.callback, fn, __ATOMIC_RELEASE);
}

// A timer has an expiry recorded but is no longer pending: it fired.
bool timer_expired(const timer_list* t) { return t->expires && !timer_list_pending(t); }

// The release store pairs with the acquire load in first_active, so a reader that sees the new
// array also sees its contents.
void publish_active(execlist_state* el, vyra_request** ports)
{
    __atomic_store_n(&el->active_ports, ports, __ATOMIC_RELEASE);
}

// The drain may switch between the pending and in-flight arrays at any moment. If the array
// pointer changed while its first entry was read, the entry may be stale, so both are read again.
vyra_request* first_active(execlist_state* el)
{
    vyra_request* const* active;
    vyra_request* rq;
    do {
        active = __atomic_load_n(&el->active_ports, __ATOMIC_ACQUIRE);
        rq = __atomic_load_n(active, __ATOMIC_ACQUIRE);
    } while (active != __atomic_load_n(&el->active_ports, __ATOMIC_ACQUIRE));
    return rq;
}

// ---------------------------------------------------------------------------
// Context IDs.

u32 ccid_shift(const gt_engine* engine) { return ip_of(engine) >= IP_VER(12, 50) ? 7 : 5; }
// Cuts off the engine bits that share the word: with a shift of 5 the 11-bit tag fills bits 5 to
// 15, and the engine instance starts at bit 16.
u32 ccid_tag_mask(const gt_engine* engine) { return ip_of(engine) >= IP_VER(12, 50) ? 0xffff : 0x7ff; }

u32 take_ccid(gt_engine* engine, intel_context* ce)
{
    // A context with a fixed tag keeps it and takes nothing from the engine's pool.
    if (ce->lrc.tag)
        return ce->lrc.tag | el_of(engine)->engine_ccid;
    // The lowest set bit is the free tag. With bit 3 lowest, the stored value is 3 + 1 = 4, or
    // 0x80 at a shift of 5; the plus one keeps 0 from being a tag. The pool must not be empty, as
    // the bit scan is undefined for 0.
    u32 tag = static_cast<u32>(__builtin_ctz(engine->context_tag));
    engine->context_tag &= ~(1u << tag);
    return (tag + 1) << ccid_shift(engine) | el_of(engine)->engine_ccid;
}

void return_ccid(gt_engine* engine, u32 ccid)
{
    // The reverse of take_ccid: 0x80 at a shift of 5 gives 4 - 1 = bit 3. A field of 0 wraps to a
    // huge number, and it and any tag from 31 up are left out of the pool.
    u32 tag = ((ccid >> ccid_shift(engine)) & ccid_tag_mask(engine)) - 1;
    if (tag < 31)
        engine->context_tag |= 1u << tag;
}

u32 desc_ccid(const intel_context* ce) { return static_cast<u32>(ce->lrc.desc >> 32); }

// ---------------------------------------------------------------------------
// Context in and out.

void busy_stats_step(gt_engine* engine, bool in)
{
    engine_busy_stats* s = &engine->busy_stats;
    irq_lock_guard irq_off;
    // The post-increment gives the old count and the pre-decrement the new one, so only the steps
    // from 0 to 1 and from 1 to 0 go on to touch the clock.
    if (in ? s->active++ : --s->active)
        return;
    // The sequence is odd while the times change and even again afterwards, so a reader can notice
    // that it overlapped an update and retry.
    __atomic_fetch_add(&s->seq, 1u, __ATOMIC_ACQ_REL);
    s64 now = static_cast<s64>(zuv_clock_ns());
    if (in)
        s->start_ns = now;
    else
        s->total_ns += now - s->start_ns;
    __atomic_fetch_add(&s->seq, 1u, __ATOMIC_ACQ_REL);
}

void queue_fw_get(gt_engine* engine)
{
    // Forcewake is held from the first context in to the last one out. Engines without a domain
    // skip the count in both functions, which keeps it balanced.
    if (engine->fw_domain && engine->fw_active++ == 0)
        intel_uncore_fw_get(engine->uncore, engine->fw_domain);
}
void queue_fw_put(gt_engine* engine)
{
    if (engine->fw_domain && --engine->fw_active == 0)
        intel_uncore_fw_put(engine->uncore, engine->fw_domain);
}

// Relies on a power-of-two ring size: in a 4096-byte ring, position 4100 becomes 4.
u32 ring_wrap(const intel_ring* ring, u32 pos) { return pos & (ring->size - 1); }

// The oldest of the incomplete requests from rq back along its context's
// timeline, each handed to visit on the way; null when rq is complete.
template <typename Visit>
vyra_request* oldest_incomplete(vyra_request* rq, Visit visit)
{
    list_head* requests = &rq->context->timeline->requests;
    vyra_request* oldest = nullptr;
    // Stops at the first complete request, on the basis that requests of one timeline complete in
    // order. If rq itself is complete, the body never runs.
    for (vyra_request* pos = rq; !vyra_request_completed(pos);) {
        visit(pos);
        oldest = pos;
        // The list head is not embedded in a request, so it must be recognised before the link is
        // converted.
        if (pos->link.prev == requests)
            break;
        pos = container_of(pos->link.prev, &vyra_request::link);
    }
    return oldest;
}

// The context's image restarts at head (wrapped to its ring).
void restart_context_at(intel_context* ce, gt_engine* engine, u32 head)
{
    head = ring_wrap(ce->ring, head);
    // Only the low half, the image address and flags, is replaced. The high half holds the context
    // ID and is kept.
    ce->lrc.desc = (ce->lrc.desc & ~0xffffffffull) | static_cast<u32>(lrc_refresh_regs(ce, engine, head));
}

// A cancelled context's request restarts after the incomplete requests of
// its timeline, each marked -EIO with its payload skipped.
void scrub_request(gt_engine* engine, vyra_request* rq)
{
    vyra_request* oldest = oldest_incomplete(rq, [](vyra_request* pos) {
        if (vyra_request_set_error_once(pos, -EIO))
            vyra_request_skip(pos);
    });
    lrc_init_context_regs(rq->context, engine, true);
    // An incomplete context starts at the head of its oldest request, so the emptied requests are
    // still run through. A complete one starts at rq's tail, past everything rq emitted.
    restart_context_at(rq->context, engine, oldest ? oldest->head : rq->tail);
}

void context_in(gt_engine* engine, vyra_request* rq)
{
    intel_context* ce = rq->context;
    // The first port entry of a context takes its reference, ID, wake reference, forcewake and
    // busy time. Later entries, such as a resubmission while the old ports are still counted, only
    // raise the count below.
    if (!ce->inflight) {
        intel_context_get(ce);
        // A closed context on an engine without heartbeats would have nothing to evict it, so it
        // is banned and scrubbed here.
        if (intel_context_test_flag(ce, CONTEXT_CLOSED_BIT) && !engine->props.heartbeat_interval_ms)
            intel_context_set_flag(ce, CONTEXT_BANNED);
        if (intel_context_test_flag(ce, CONTEXT_BANNED) || (rq->fence.error && rq_started_or_done(rq)))
            scrub_request(engine, rq);
        // Must happen before write_ports, which copies this descriptor to the hardware.
        ce->lrc.desc = (ce->lrc.desc & 0xffffffffull) | static_cast<u64>(take_ccid(engine, ce)) << 32;
        intel_gt_wake_get(engine->gt);
        queue_fw_get(engine);
        busy_stats_step(engine, true);
        ce->inflight = engine;
    }
    // The count lives in the pointer's low bits: an engine at 0x1000 held by two entries reads
    // 0x1002. A fourth entry would carry into the address.
    ce->inflight = reinterpret_cast<gt_engine*>(reinterpret_cast<uptr>(ce->inflight) + 1);
}

// A virtual context left this engine: a request of it put back into this
// engine's queue may run on another sibling, so it returns to the virtual
// engine, which offers its next request again.
void kick_siblings(vyra_request* rq, intel_context* ce)
{
    gt_engine* engine = rq->engine;
    virtual_engine* ve = to_virtual_engine(ce->engine);
    // Done while the context is still marked in flight here. Once that mark goes, another sibling
    // may run it and use its own breadcrumbs.
    if (!list_empty(&ce->signals))
        intel_context_remove_breadcrumbs(ce, engine->breadcrumbs);
    if (rq_flag(rq, VYRA_FENCE_FLAG_PQUEUE) && rq->execution_mask != engine->mask) {
        irq_lock_guard sched_lock;
        rq_clear_flag(rq, VYRA_FENCE_FLAG_PQUEUE);
        rq->engine = &ve->base;
        ve->base.request_submit(rq);
    }
    // The next request may have been passed over by the siblings while this context was in flight,
    // so it is offered again.
    if (__atomic_load_n(&ve->request, __ATOMIC_ACQUIRE))
        tasklet_hi_schedule(&ve->base.sched_engine->tasklet);
}

void context_out(vyra_request* rq)
{
    intel_context* ce = rq->context;
    // Read up front because kick_siblings may hand rq back to the virtual engine and change
    // rq->engine, while everything below belongs to the physical engine.
    gt_engine* engine = rq->engine;
    gt_timeline* tl = ce->timeline;
    // When the timeline's last request is done, it is queued for retirement so that the context
    // does not keep the engine busy.
    if (!list_empty(&tl->requests) && &rq->link == tl->requests.prev && vyra_request_completed(rq))
        intel_engine_add_retire(engine, tl);
    return_ccid(engine, desc_ccid(ce));
    lrc_account_runtime(ce);
    busy_stats_step(engine, false);
    queue_fw_put(engine);
    intel_gt_wake_put_async(engine->gt);
    if (ce->engine != engine)
        kick_siblings(rq, ce);
    // Cleared after all other teardown, since first_virtual lets another engine take the context
    // once this is null. The reference taken in context_in goes last.
    ce->inflight = nullptr;
    intel_context_put(ce);
}

// ---------------------------------------------------------------------------
// The context status buffer.

u64 read_csb_entry(gt_engine* engine, u32 i)
{
    // Returns entry i and puts the unwritten marker back, so that the next lap round the buffer
    // can tell a new event from this one.
    execlist_state* el = el_of(engine);
    // Plain volatile accesses: the entry need not be read in one piece on
    // a 32-bit processor, an unwritten one reads all ones either way.
    volatile u64* entry = &el->csb_entries[i];
    u64 v = *entry;
    if (v == csb_unwritten) {
        // The write index can become visible before the entry it covers. The wait is bounded to
        // about 10 microseconds, after which the register copy is read instead.
        u64 end = zuv_clock_ns() + csb_wait_ns;
        while (v == csb_unwritten && zuv_clock_ns() < end) {
            cpu_pause();
            v = *entry;
        }
        // The status page may lag behind: the engine's registers hold it.
        if (v == csb_unwritten)
            v = intel_uncore_read64(engine->uncore, RING_CONTEXT_STATUS_BUF(engine->mmio_base, i));
    }
    *entry = csb_unwritten;
    return v;
}

// True means the hardware took up the pending ports; false means the first active port finished
// and the next one took over. The drain changes its port arrays on this answer alone, and the
// layout of an entry depends on the hardware version.
bool csb_promotes(const gt_engine* engine, u64 entry)
{
    u32 lo = static_cast<u32>(entry);
    u32 hi = static_cast<u32>(entry >> 32);
    if (ip_of(engine) >= IP_VER(12, 50))
        return (hi & 0x2) || (hi >> 10) == 0xffff;
    if (ver_of(engine) >= 12)
        return (lo & 0x1) || ((hi >> 15) & 0x7ff) == 0x7ff;
    return lo & 0x3;
}

void flush_csb_lines(execlist_state* el)
{
    // Flushing the first and last entry covers the buffer with 64-byte lines: 12 entries are 96
    // bytes starting at byte 64, which is two lines, and 6 entries are 48 bytes in one.
    zuv_clflush_line(&el->csb_entries[0]);
    zuv_clflush_line(&el->csb_entries[el->csb_size - 1]);
}

// ---------------------------------------------------------------------------
// Writing the ports.

u64 port_descriptor(vyra_request* rq)
{
    intel_context* ce = rq->context;
    intel_ring* ring = ce->ring;
    u64 desc = ce->lrc.desc;
    u32 prev = ring->tail;
    // ring->tail keeps the tail last handed to the hardware. The shift below turns the difference
    // into a signed distance round the ring: with 4096 bytes and a wrap of 20, going from 4080 to
    // 16 leaves 32 << 20, which is forward, while an equal tail gives 0 and forces a restore.
    ring->tail = rq->tail;
    // A tail that did not move forward cannot be a lite restore.
    if (static_cast<s32>((rq->tail - prev) << ring->wrap) <= 0)
        desc |= CTX_DESC_FORCE_RESTORE;
    ce->lrc.reg_state[CTX_RING_TAIL] = rq->tail;
    // If this request is submitted again, it uses the later tail, so the hardware does not see the
    // same tail value twice in a row.
    rq->tail = rq->wa_tail;
    // The tail in the context image must be visible before the port write that makes the hardware
    // read it.
    write_barrier();
    // The force flag counts for one submission: desc already carries it, and the stored descriptor
    // starts clean for the next.
    ce->lrc.desc &= ~static_cast<u64>(CTX_DESC_FORCE_RESTORE);
    return desc;
}


void write_ports(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    // Ports are written from the last to the first, and empty ones are written as 0. The order
    // matters for the single-register interface, which tells the ports apart by the sequence of
    // writes.
    for (u32 n = el->port_mask + 1; n-- > 0;) {
        vyra_request* rq = el->pending_ports[n];
        u64 desc = rq ? port_descriptor(rq) : 0;
        if (el->queue_control) {
            cpu_mmio_write32(el->submit_window + 2 * n, static_cast<u32>(desc));
            cpu_mmio_write32(el->submit_window + 2 * n + 1, static_cast<u32>(desc >> 32));
        } else {
            // The high half goes first here; the queue interface above has an address for each
            // half.
            cpu_mmio_write32(el->submit_window, static_cast<u32>(desc >> 32));
            cpu_mmio_write32(el->submit_window, static_cast<u32>(desc));
        }
    }
    // With the queue interface the descriptors only sit in the window until this write loads them.
    if (el->queue_control)
        cpu_mmio_write32(el->queue_control, EL_CTRL_LOAD);
}

// ---------------------------------------------------------------------------
// Filling the ports.

bool queue_empty(vyra_sched_engine* se) { return !vyra_sched_first_priolist(se); }
bool virtual_queue_empty(execlist_state* el) { return !el->virtual_queue.leftmost; }

// An empty queue gives prio_min, so any real priority compares as higher.
s32 queue_prio(vyra_sched_engine* se)
{
    vyra_priolist* p = vyra_sched_first_priolist(se);
    return p ? p->priority : prio_min;
}

// The request after rq on the executing list, or null.
vyra_request* next_executing(gt_engine* engine, vyra_request* rq)
{
    list_head* next = rq->sched.link.next;
    return next == &engine->sched_engine->requests ? nullptr : rq_of_link(next);
}

bool need_preempt(gt_engine* engine, vyra_request* last)
{
    if (!has_flag(engine, VYRA_ENGINE_HAS_SEMAPHORES) || rq_flag(last, VYRA_FENCE_FLAG_NOPREEMPT))
        return false;
    // Priorities below -1 are raised to -1. If the last request has -5, waiting work at -1 does
    // not preempt it and work at 0 does.
    s32 prio = rq_prio(last) > -1 ? rq_prio(last) : -1;
    // The cheap test comes first. The hint can be higher than what is really waiting, so a pass
    // here is confirmed against the lists below.
    if (prio >= engine->sched_engine->queue_priority_hint)
        return false;
    // A request already handed over behind last may have been raised in priority since, and it is
    // no longer in the queue that is checked next.
    vyra_request* next = next_executing(engine, last);
    if (next && rq_prio(next) > prio)
        return true;
    s32 waiting = queue_prio(engine->sched_engine);
    if (rb_tree_node* rb = el_of(engine)->virtual_queue.leftmost) {
        s32 vprio = rb_entry(rb, &virtual_engine::ve_node::rb)->prio;
        waiting = vprio > waiting ? vprio : waiting;
    }
    // Equal priority does not preempt; time slices share the engine between equals.
    return waiting > prio;
}

// The virtual engine of the first node that may run here, its other
// nodes dropped on the way; null when none.
virtual_engine* first_virtual(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    while (rb_tree_node* rb = el->virtual_queue.leftmost) {
        auto* node = rb_entry(rb, &virtual_engine::ve_node::rb);
        virtual_engine* ve = node->ve;
        vyra_request* rq = __atomic_load_n(&ve->request, __ATOMIC_ACQUIRE);
        // Strips the port count from the low bits to get the engine on which the context still
        // runs. While that is another engine, its image is in use and cannot be loaded here.
        gt_engine* inflight = reinterpret_cast<gt_engine*>(
            reinterpret_cast<uptr>(__atomic_load_n(&ve->context.inflight, __ATOMIC_ACQUIRE)) & ~uptr{3});
        if (rq && (rq->execution_mask & engine->mask) && (!inflight || inflight == engine))
            return ve;
        virtual_node_unlink(node, engine);
    }
    return nullptr;
}

// Takes the virtual engine's request onto this engine: whether the
// scheduler accepted it. Scheduler lock held.
bool take_virtual(gt_engine* engine, virtual_engine* ve, vyra_request* rq)
{
    // Emptying the slot claims the request: a sibling that looks at this virtual engine now finds
    // null and drops its own node.
    ve->request = nullptr;
    ve->base.sched_engine->queue_priority_hint = prio_min;
    virtual_node_unlink(&ve->nodes[engine->id], engine);
    rq->engine = engine;
    bool accepted = vyra_request_submit_locked(rq);
    // The context is adapted only after acceptance. A refused request, for example one already
    // complete, leaves the image set up for the engine it last ran on.
    if (accepted && ve->siblings[0] != engine) {
        // The image now runs here: its register offsets are this engine's.
        if (!has_flag(engine, VYRA_ENGINE_HAS_RELATIVE_MMIO))
            lrc_refresh_offsets(&ve->context, engine);
        for (u32 n = 1; n < ve->num_siblings; n++)
            if (ve->siblings[n] == engine) {
                // Swaps the engine to the front, so siblings[0] stays the one whose register
                // offsets the image holds. Taking on C from {A, B, C} gives {C, B, A}.
                ve->siblings[n] = ve->siblings[0];
                ve->siblings[0] = engine;
                break;
            }
    }
    // Drops the reference that the virtual engine's slot held.
    vyra_request_put(rq);
    return accepted;
}

bool execlist_slice_needed(gt_engine* engine, vyra_request* rq)
{
    execlist_state* el = el_of(engine);
    // While a submission is unacknowledged a switch is already under way, so no slice is counted
    // until it lands.
    if (!has_flag(engine, VYRA_ENGINE_HAS_TIMESLICES) || !rq || vyra_request_completed(rq) || el->pending_ports[0])
        return false;
    // A slice makes sense only if something could run instead: a request behind rq in the ports,
    // one in the queue, or a virtual engine's.
    return next_executing(engine, rq) || !queue_empty(engine->sched_engine) || !virtual_queue_empty(el);
}

bool slice_due(gt_engine* engine, vyra_request* last)
{
    // Once a no-preempt request has started it keeps the engine; before that it can still be put
    // back.
    if (rq_flag(last, VYRA_FENCE_FLAG_NOPREEMPT) && vyra_request_started(last))
        return false;
    if (!execlist_slice_needed(engine, last))
        return false;
    execlist_state* el = el_of(engine);
    // A slice ends when its timer fires, or early when the semaphore interrupt recorded this
    // context's ID as waiting.
    return timer_expired(&el->slice_timer) || desc_ccid(last->context) == el->semaphore_ccid;
}

void set_slice_timer(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    if (!execlist_slice_needed(engine, first_active(el))) {
        vyra_timer_stop(&el->slice_timer);
        return;
    }
    // A non-zero expiry means that a slice is running or has run out. If it has run out, the
    // tasklet is kicked so that slice_due can act on it.
    if (el->slice_timer.expires) {
        // An active slice is never prolonged.
        if (!timer_list_pending(&el->slice_timer))
            kick_tasklet(engine);
        return;
    }
    vyra_timer_arm_ms(&el->slice_timer, engine->props.timeslice_duration_ms);
}

// R and, after it, the waiters on its engine that would otherwise overtake
// it go to the tails of their priority lists.
void defer_request(gt_engine* engine, vyra_request* rq)
{
    list_head todo;
    list_init(&todo);
    for (;;) {
        list_del(&rq->sched.link);
        list_add_tail(&rq->sched.link, vyra_sched_lookup_priolist(engine->sched_engine, rq_prio(rq)));
        list_head* pos;
        for (pos = rq->sched.waiters_list.next; pos != &rq->sched.waiters_list; pos = pos->next) {
            vyra_dependency* dep = container_of(pos, &vyra_dependency::wait_link);
            if (dep->flags & VYRA_DEPENDENCY_WEAK)
                continue;
            vyra_request* w = container_of(dep->waiter, &vyra_request::sched);
            // Waiters on other engines are not affected, unlinked ones are not queued yet, and
            // lower-priority ones come after rq anyway.
            if (w->engine != engine || list_empty(&w->sched.link) || rq_prio(w) < rq_prio(rq))
                continue;
            list_del(&w->sched.link);
            list_add_tail(&w->sched.link, &todo);
        }
        if (list_empty(&todo))
            return;
        rq = rq_of_link(todo.next);
    }
}

// Whether the stored ports equal what the hardware runs: then nothing is
// written.
bool ports_unchanged(execlist_state* el, vyra_request** last_port)
{
    vyra_request** active = el->active_ports;
    while (*active && rq_finished(*active))
        active++;
    // If the active list ends first, its null differs from the stored request and the loop returns
    // before reading past the end.
    for (vyra_request** p = el->pending_ports; p <= last_port; p++, active++)
        if (*p != *active)
            return false;
    return true;
}

void fill_ports(gt_engine* engine)
{
    // Expects pending_ports[0] to be null, as the array is filled from the start. It first decides
    // whether running work must yield, then collects one virtual request and as much of the queue
    // as fits, and writes the ports if they differ from what runs.
    execlist_state* el = el_of(engine);
    vyra_sched_engine* se = engine->sched_engine;
    vyra_request** port = el->pending_ports;
    vyra_request** const last_port = el->pending_ports + el->port_mask;
    bool submit = false;
    irq_lock_guard sched_lock;

    vyra_request** active = el->active_ports;
    vyra_request* last;
    // Completed requests may still be listed as active because their status event has not been
    // drained yet. Decisions are made on the first unfinished one.
    while ((last = *active) && rq_finished(last))
        active++;
    if (last) {
        if (need_preempt(engine, last)) {
            // The pause comes before the unwind, so that the engine does not run on into requests
            // that are being put back in the queue.
            set_ring_paused(engine, 1);
            (void)execlist_unwind_to_queue(engine);
            // With last null, the ports are chosen afresh from the queue, which now includes the
            // unwound requests.
            last = nullptr;
        } else if (slice_due(engine, last)) {
            vyra_timer_stop(&el->slice_timer);
            set_ring_paused(engine, 1);
            if (vyra_request* oldest = execlist_unwind_to_queue(engine))
                defer_request(engine, oldest);
            last = nullptr;
        } else if (active[1]) {
            // A follow-up context is already in the second port. The next status event brings the
            // tasklet back, so there is nothing to add now.
            return;
        }
    }

    while (virtual_engine* ve = first_virtual(engine)) {
        vyra_request* rq = ve->request;
        // The engine's own queue wins only when strictly higher; on a tie the virtual request goes
        // first.
        if (queue_prio(se) > rq_prio(rq))
            break;
        // Another sibling may take it when it cannot follow what runs here.
        if (last && !execlist_can_coalesce(last, rq))
            return;
        // A refused request has already been taken out of its virtual engine, so the loop goes on
        // to the next candidate. One accepted request ends it.
        if (take_virtual(engine, ve, rq)) {
            last = rq;
            submit = true;
            break;
        }
    }

    while (vyra_priolist* p = vyra_sched_first_priolist(se)) {
        list_head *pos, *n;
        list_for_each_safe(pos, n, &p->requests) {
            vyra_request* rq = rq_of_link(pos);
            bool new_port = false;
            if (last && !execlist_can_coalesce(last, rq)) {
                // A second port needs a free slot and a different context, since one context
                // cannot occupy two ports. Nothing follows a sentinel, and a request that other
                // engines may run is left for them instead of waiting behind last.
                if (port == last_port || last->context == rq->context ||
                    rq_flag(last, VYRA_FENCE_FLAG_SENTINEL) || rq->execution_mask != engine->mask)
                    goto done;
                new_port = true;
            }
            if (vyra_request_submit_locked(rq)) {
                // The port advances only once rq is accepted. Otherwise last would be stored here
                // and again at done.
                if (new_port)
                    *port++ = vyra_request_get(last);
                last = rq;
                submit = true;
            }
        }
        // Reached only when the whole list was consumed. Leaving through done keeps the list with
        // its remaining requests.
        vyra_sched_remove_priolist(se, p);
    }
done:
    *port = last ? vyra_request_get(last) : nullptr;
    // From here on, only a request above the best one left in the queue kicks the tasklet.
    se->queue_priority_hint = queue_prio(se);
    if (queue_empty(se))
        se->no_priolist = false;

    if (submit && !ports_unchanged(el, port)) {
        // Ends the array: find_hung and the drain scan the ports up to the first null.
        port[1] = nullptr;
        // Comes before write_ports because it assigns the context IDs. Contexts that are also in
        // the active ports just gain a count.
        for (vyra_request** p = port; p >= el->pending_ports; p--)
            context_in(engine, *p);
        // Forgets an earlier semaphore wait, so it cannot end the slice of a new submission.
        el->semaphore_ccid = ccid_none;
        if (has_flag(engine, VYRA_ENGINE_HAS_PREEMPTION)) {
            vyra_request** a = el->active_ports;
            while (*a && rq_finished(*a))
                a++;
            // The budget belongs to the first unfinished active request, the one that must give
            // way, and execlist_preempt_budget records it as the victim.
            vyra_timer_arm_ms(&el->preempt_timer, execlist_preempt_budget(engine, *a));
        }
        write_ports(engine);
        return;
    }
    // Nothing new to send, so the engine is let go on and the references taken for the pending
    // ports are returned. The null first entry marks the array as free.
    set_ring_paused(engine, 0);
    for (vyra_request** p = el->pending_ports; p <= port; p++)
        if (*p)
            vyra_request_put(*p);
    el->pending_ports[0] = nullptr;
}

// ---------------------------------------------------------------------------
// The tasklet.

const char* error_reason(u32 bits)
{
    // Hardware errors are named first, even when a software bit is set as well.
    if (bits & 0xffff)
        return "CS error";
    if (bits & error_invalid_csb)
        return "invalid CSB event";
    if (bits & error_preempt_timeout)
        return "preemption time out";
    return "internal error";
}

void reset_engine_from_tasklet(gt_engine* engine, const char* reason)
{
    vyra_gt* gt = engine->gt;
    if (!intel_gt_engine_reset_supported(gt))
        return;
    unsigned long bit = 1ul << (GT_RESET_ENGINE_FIRST + engine->id);
    {
        irq_lock_guard irq_off;
        // The per-engine bit serves as a lock: if it is already set, a reset of this engine is
        // under way and this one backs off.
        if (gt->reset.flags & bit)
            return;
        gt->reset.flags |= bit;
    }
    tasklet* t = &engine->sched_engine->tasklet;
    // This runs inside the tasklet, so waiting for it to finish would never end. The raised count
    // also makes execlist_reset_begin skip its own wait.
    tasklet_disable_nosync(t);
    set_ring_paused(engine, 1);
    (void)intel_engine_reset_single(engine, reason);
    tasklet_enable(t);
    // Released after the tasklet is enabled again, and then whoever waits on the reset queue is
    // woken.
    __atomic_fetch_and(&gt->reset.flags, ~bit, __ATOMIC_ACQ_REL);
    wake_up_all(&gt->reset.queue);
}

void execlist_tasklet(tasklet* t)
{
    gt_engine* engine = engine_of(t);
    execlist_state* el = el_of(engine);
    vyra_request* left[4 * 2];
    rcu_read_guard rcu;

    // The drain comes first, so every later decision sees the ports as the hardware last reported
    // them. Requests that left the ports are collected in left.
    vyra_request** end = execlist_csb_drain(engine, left);

    if (timer_expired(&el->preempt_timer) && el->pending_ports[0]) {
        vyra_request* first = first_active(el);
        vyra_timer_stop(&el->preempt_timer);
        // If the victim is still in front, it ignored the preemption and the engine is reset.
        // Otherwise the hardware moved on to another request, which gets a budget of its own.
        if (first == el->preempt_victim)
            el->error_bits |= error_preempt_timeout;
        else
            vyra_timer_arm_ms(&el->preempt_timer, execlist_preempt_budget(engine, first));
    }

    if (u32 bits = el->error_bits) {
        // Cleared before the reset, so that an error raised during it is kept for the next run.
        el->error_bits = 0;
        reset_engine_from_tasklet(engine, error_reason(bits));
    }

    if (!el->pending_ports[0]) {
        fill_ports(engine);
        set_slice_timer(engine);
    }
    // Released after the refill: a context that was submitted again has had its count raised by
    // then, so it keeps its ID and wake reference instead of losing and retaking them.
    execlist_release_ports(left, end);
}

// Installed by an abort. It submits nothing and only lowers the priority hint.
void execlist_nop_tasklet(tasklet* t) { engine_of(t)->sched_engine->queue_priority_hint = prio_min; }

void execlist_slice_timer_cb(timer_list* timer)
{
    kick_tasklet(engine_of(container_of(timer, &execlist_state::slice_timer)));
}
void execlist_preempt_timer_cb(timer_list* timer)
{
    kick_tasklet(engine_of(container_of(timer, &execlist_state::preempt_timer)));
}

// ---------------------------------------------------------------------------
// Queueing and priority.

bool held_by_signaler(gt_engine* engine, vyra_request* rq)
{
    list_head* pos;
    for (pos = rq->sched.signalers_list.next; pos != &rq->sched.signalers_list; pos = pos->next) {
        vyra_dependency* dep = container_of(pos, &vyra_dependency::signal_link);
        vyra_request* s = container_of(dep->signaler, &vyra_request::sched);
        // Signalers on other engines are not considered.
        if (s->engine == engine && rq_flag(s, VYRA_FENCE_FLAG_ON_HOLD))
            return true;
    }
    return false;
}

void execlist_request_queue(vyra_request* rq)
{
    gt_engine* engine = rq->engine;
    vyra_sched_engine* se = engine->sched_engine;
    irq_lock_guard sched_lock;
    // A request that depends on a held one is held as well, so it cannot overtake its signaler.
    // The empty-list test saves the walk in the common case.
    if (!list_empty(&se->hold) && held_by_signaler(engine, rq)) {
        list_add_tail(&rq->sched.link, &se->hold);
        rq_set_flag(rq, VYRA_FENCE_FLAG_ON_HOLD);
        return;
    }
    list_add_tail(&rq->sched.link, vyra_sched_lookup_priolist(se, rq_prio(rq)));
    rq_set_flag(rq, VYRA_FENCE_FLAG_PQUEUE);
    // Equal or lower priority needs no kick, because work as urgent as this is already expected to
    // bring the tasklet round.
    if (rq_prio(rq) > se->queue_priority_hint) {
        se->queue_priority_hint = rq_prio(rq);
        kick_tasklet(engine);
    }
}

void execlist_priority_kick(const vyra_request* rq, s32 priority)
{
    gt_engine* engine = rq->engine;
    vyra_sched_engine* se = engine->sched_engine;
    if (priority <= se->queue_priority_hint)
        return;
    // With nothing running, or when rq's own context runs, there is nothing to preempt and the
    // hint is left alone.
    vyra_request* running = first_active(el_of(engine));
    if (!running || running->context == rq->context)
        return;
    se->queue_priority_hint = priority;
    // Low-priority work never preempts other low-priority work.
    if (priority >= (rq_prio(running) > 0 ? rq_prio(running) : 0))
        kick_tasklet(engine);
}

void execlist_track_request(vyra_request* rq)
{
    list_del(&rq->sched.link);
    list_add_tail(&rq->sched.link, &rq->engine->sched_engine->requests);
}

void execlist_untrack_request(vyra_request* rq)
{
    {
        irq_lock_guard sched_lock;
        // The link is left empty and not dangling, so tests such as the list_empty in
        // defer_request see the request as not queued.
        list_del_init(&rq->sched.link);
        rq_clear_flag(rq, VYRA_FENCE_FLAG_PQUEUE);
        rq_clear_flag(rq, VYRA_FENCE_FLAG_ON_HOLD);
        rq_set_flag(rq, VYRA_FENCE_FLAG_ACTIVE);
    }
    // Called after the guard is released, with the ACTIVE flag already set.
    vyra_request_notify_execute_now(rq);
}

void execlist_install_submit(gt_engine* engine)
{
    // Also undoes an abort, which leaves the no-op tasklet installed.
    engine->request_submit = execlist_request_queue;
    engine->sched_engine->schedule = vyra_schedule;
    engine->sched_engine->kick_backend = execlist_priority_kick;
    switch_tasklet(engine, execlist_tasklet);
}

// ---------------------------------------------------------------------------
// Interrupts.

void execlist_engine_irq(gt_engine* engine, u16 iir)
{
    execlist_state* el = el_of(engine);
    intel_uncore_unit* uncore = engine->uncore;
    u32 base = engine->mmio_base;
    bool kick = false;
    if (iir & GT_CS_MASTER_ERROR_INTERRUPT) {
        // Only the low 16 bits count as hardware errors, which keeps them clear of the software
        // error bits.
        if (u32 eir = intel_uncore_read(uncore, RING_EIR(base)) & 0xffff) {
            // Masked until the reset's resume.
            intel_uncore_write(uncore, RING_EMR(base), 0xffffffff);
            intel_uncore_write(uncore, RING_EIR(base), eir);
            el->error_bits = eir;
            kick = true;
        }
    }
    if (iir & GT_WAIT_SEMAPHORE_INTERRUPT) {
        // Names the context that waits. slice_due compares it with the running one, so a stopped
        // timer still ends the slice.
        el->semaphore_ccid = intel_uncore_read(uncore, RING_EXECLIST_STATUS_HI(base));
        // The slice ends now.
        if (timer_list_pending(&el->slice_timer)) {
            vyra_timer_stop(&el->slice_timer);
            kick = true;
        }
    }
    if (iir & GT_CONTEXT_SWITCH_INTERRUPT)
        kick = true;
    if (iir & GT_RENDER_USER_INTERRUPT)
        gt_signaler_queue(engine->breadcrumbs);
    if (kick)
        kick_tasklet(engine);
}

void gen8_engine_irq_unmask(gt_engine* engine)
{
    // A set bit in this register masks an interrupt, hence the complement. The read back makes
    // sure that the write has reached the device.
    intel_uncore_write(engine->uncore, RING_IMR(engine->mmio_base),
                       ~(engine->irq_enable_mask | engine->irq_keep_mask));
    (void)intel_uncore_read(engine->uncore, RING_IMR(engine->mmio_base));
}

void gen8_engine_irq_mask(gt_engine* engine)
{
    // The kept interrupts (errors, context switches and semaphore waits) stay on, since submission
    // depends on them even when nobody waits for breadcrumbs.
    intel_uncore_write(engine->uncore, RING_IMR(engine->mmio_base), ~engine->irq_keep_mask);
}

u32 irq_shift(const gt_engine* engine)
{
    if (ver_of(engine) >= 11)
        return 0;
    // Before version 11 these two engines report in the upper 16 bits of a register shared with
    // another engine.
    return engine->id == BCS0 || engine->id == VCS1 ? 16 : 0;
}

// ---------------------------------------------------------------------------
// Engine life cycle.

int execlist_engine_resume(gt_engine* engine)
{
    intel_uncore_unit* uncore = engine->uncore;
    u32 base = engine->mmio_base;
    execlist_state* el = el_of(engine);

    intel_mocs_program_engine(engine);
    gt_signaler_reset(engine->breadcrumbs);
    intel_engine_write_hwsp_mask(engine, ~0u);
    // The run-list mode must be on again after a reset before ports are written. The masked form
    // changes just the named bit.
    intel_uncore_write(uncore, RING_MODE_GEN7(base),
                       ver_of(engine) >= 11 ? masked_bit_enable(GEN11_GFX_DISABLE_LEGACY_MODE)
                                            : masked_bit_enable(GFX_RUN_LIST_ENABLE));
    intel_uncore_write(uncore, RING_MI_MODE(base), masked_bit_disable(STOP_RING));
    intel_uncore_write(uncore, RING_HWS_PGA(base), static_cast<u32>(vyra_vma_offset(engine->hw_status_page.vma)));
    (void)intel_uncore_read(uncore, RING_HWS_PGA(base));

    el->error_bits = 0;
    // Everything is masked and old errors are cleared before the status is read, so a bit still
    // set there is an error that would not clear, and the engine is reset once more.
    intel_uncore_write(uncore, RING_EMR(base), 0xffffffff);
    intel_uncore_write(uncore, RING_EIR(base), 0xffffffff);
    if (u32 esr = intel_uncore_read(uncore, RING_ESR(base))) {
        drm_error_print("engine '%s' resumed still in error: %08x\n", engine->name, esr);
        (void)intel_gt_hw_reset_engines(engine->gt, engine->mask);
    }
    // Opens only the instruction error; a set bit masks here too.
    intel_uncore_write(uncore, RING_EMR(base), ~ERROR_INSTRUCTION);
    return 0;
}

void execlist_engine_sanitize(gt_engine* engine)
{
    // The contents of memory may have been lost, so the status buffer, the timeline sequence
    // numbers in the status page and the pinned contexts are all written anew.
    execlist_csb_rewind(engine);
    gt_timeline* tl;
    list_head* pos;
    for (pos = engine->hw_status_page.timelines.next; pos != &engine->hw_status_page.timelines; pos = pos->next) {
        tl = container_of(pos, &gt_timeline::engine_link);
        gt_timeline_reset_seqno(tl);
    }
    // The values were written by the CPU, so the whole page is flushed for the engine to see them.
    zuv_clflush_range(engine->hw_status_page.addr, 4096);
    intel_engine_scrub_pinned_contexts(engine);
}

void execlist_engine_park(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    vyra_timer_stop(&el->slice_timer);
    vyra_timer_stop(&el->preempt_timer);
    engine->sched_engine->queue_priority_hint = prio_min;
}

void execlist_backend_release(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    // Cleared first so that sanitising is no longer called for an engine being torn down.
    engine->scrub = nullptr;
    (void)del_timer_sync(&el->slice_timer);
    (void)del_timer_sync(&el->preempt_timer);
    el->slice_timer.expires = 0;
    el->preempt_timer.expires = 0;
    // The timers are deleted before this because their callbacks schedule the tasklet.
    tasklet_kill(&engine->sched_engine->tasklet);
    intel_engine_teardown_common(engine);
    lrc_free_wa_batch(engine);
}

// ---------------------------------------------------------------------------
// Reset hooks.

void execlist_reset_begin(gt_engine* engine)
{
    tasklet* t = &engine->sched_engine->tasklet;
    // Waits only when this call is the first to disable the tasklet. When the reset comes from the
    // tasklet itself the count is already above 0, and waiting would deadlock.
    if (__atomic_fetch_add(&t->count, 1, __ATOMIC_ACQ_REL) == 0)
        tasklet_wait_not_running(t);
    set_ring_paused(engine, 1);
    (void)intel_engine_halt_cs(engine);
    // Read after the engine has been halted, so the ID no longer changes. find_hung later matches
    // it against the ports.
    el_of(engine)->hung_ccid = intel_uncore_read(engine->uncore, RING_EXECLIST_STATUS_HI(engine->mmio_base));
}

vyra_request* find_hung(execlist_state* el)
{
    // The active ports are searched first, then the pending ones, since the hardware may have
    // switched without its event having been drained.
    for (vyra_request** p = el->active_ports; *p; p++)
        if (desc_ccid((*p)->context) == el->hung_ccid)
            return *p;
    for (vyra_request** p = el->pending_ports; *p; p++)
        if (desc_ccid((*p)->context) == el->hung_ccid)
            return *p;
    return nullptr;
}

// The hung context restarts at its oldest incomplete request, which gets
// its verdict if it had started (one waiting on a semaphore replays as is).
void rewrite_hung_context(gt_engine* engine, vyra_request* rq)
{
    vyra_request* oldest = oldest_incomplete(rq, [](vyra_request*) {});
    if (oldest && vyra_request_started(oldest))
        vyra_request_mark_reset(oldest, true);
    lrc_reset_context_regs(rq->context, engine);
    // With no incomplete request left, the context resumes at rq's tail and replays nothing.
    restart_context_at(rq->context, engine, oldest ? oldest->head : rq->tail);
}

void execlist_reset_replay(gt_engine* engine, bool)
{
    // The ports are emptied before the unwind, so the requests go back to the queue with no port
    // entry still referring to them.
    execlist_reset_ports(engine);
    rcu_read_guard rcu;
    irq_lock_guard sched_lock;
    (void)execlist_unwind_to_queue(engine);
}

// Marks the request -EIO; true when this call marked it.
bool mark_eio(vyra_request* rq)
{
    vyra_request* marked = vyra_request_mark_eio(rq);
    if (!marked)
        return false;
    // Marking returns a counted request, and that reference is not needed here.
    vyra_request_put(marked);
    return true;
}

void execlist_reset_abort(gt_engine* engine)
{
    // Fails everything the engine knows of, in turn: executing, queued, held and offered by
    // virtual engines. Queued requests are submitted as well, so that they move to the executing
    // list and can be retired.
    execlist_reset_ports(engine);
    vyra_sched_engine* se = engine->sched_engine;
    rcu_read_guard rcu;
    irq_lock_guard sched_lock;
    list_head *pos, *n;
    list_for_each_safe(pos, n, &se->requests)
        (void)mark_eio(rq_of_link(pos));
    gt_signaler_queue(engine->breadcrumbs);

    while (vyra_priolist* p = vyra_sched_first_priolist(se)) {
        list_for_each_safe(pos, n, &p->requests) {
            vyra_request* rq = rq_of_link(pos);
            // One that completed while it waited is submitted too: it must
            // not stay linked into the list freed below.
            (void)mark_eio(rq);
            (void)vyra_request_submit_locked(rq);
        }
        vyra_sched_remove_priolist(se, p);
    }
    list_for_each_safe(pos, n, &se->hold)
        (void)mark_eio(rq_of_link(pos));

    // Virtual engines waiting here give up their requests, failed.
    while (rb_tree_node* rb = engine->execlists.virtual_queue.leftmost) {
        auto* node = rb_entry(rb, &virtual_engine::ve_node::rb);
        virtual_engine* ve = node->ve;
        virtual_node_unlink(node, engine);
        vyra_request* rq = ve->request;
        ve->request = nullptr;
        if (rq) {
            if (mark_eio(rq)) {
                // Set before the submit, which must enter the request on this engine and not on
                // the virtual one.
                rq->engine = engine;
                (void)vyra_request_submit_locked(rq);
            }
            vyra_request_put(rq);
        }
        ve->base.sched_engine->queue_priority_hint = prio_min;
    }

    se->queue_priority_hint = prio_min;
    se->no_priolist = false;
    // From now on queued requests are not sent, until execlist_install_submit puts the real
    // tasklet back.
    switch_tasklet(engine, execlist_nop_tasklet);
}

void execlist_reset_end(gt_engine* engine)
{
    tasklet* t = &engine->sched_engine->tasklet;
    // With nested disables only the last enable kicks. The kick picks up work that was queued
    // while the tasklet was off.
    if (__atomic_sub_fetch(&t->count, 1, __ATOMIC_ACQ_REL) == 0)
        kick_tasklet(engine);
}

// ---------------------------------------------------------------------------
// Request set-up.

gpu_address_space* request_vm(const vyra_request* rq) { return lrc_context_vm(rq->context); }

int emit_pdps(vyra_request* rq)
{
    int err = 0;
    // Preemption arbitration is switched off first, so that the context cannot be switched out
    // with half of its page directory pointers loaded.
    u32* cs = intel_ring_reserve_dwords(rq, 2);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = MI_ARB_ON_OFF;
    *cs++ = MI_NOOP;
    gt_engine* engine = rq->engine;
    err = engine->emit_cache_flush(rq, EMIT_FLUSH);
    if (!err)
        err = engine->emit_cache_flush(rq, EMIT_INVALIDATE);
    if (err)
        return err;
    // One dword for the load command, 4 x 4 for the register and value pairs of four pointers, and
    // one to switch arbitration on again: 18.
    cs = intel_ring_reserve_dwords(rq, 18);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    gpu_address_space* vm = request_vm(rq);
    u32 base = engine->mmio_base;
    *cs++ = MI_LOAD_REGISTER_IMM(8) | MI_LRI_FORCE_POSTED;
    for (u32 n = 4; n-- > 0;) {
        *cs++ = vyra_reg_offset(RING_PDP_UDW(base, n));
        *cs++ = 0;
        *cs++ = vyra_reg_offset(RING_PDP_LDW(base, n));
        *cs++ = lrc_pd_address(vm, n);
    }
    *cs++ = MI_ARB_ON_OFF | MI_ARB_ENABLE;
    return 0;
}

int execlist_request_setup(vyra_request* rq)
{
    constexpr u32 extra = 64;
    // Asks for more room up front, so that running out of ring space shows early and not halfway
    // through building the request.
    rq->reserved_space += extra;
    gpu_address_space* vm = request_vm(rq);
    // Only three-level address spaces need their pointers loaded by the request.
    if (vm && !lrc_vm_is_4lvl(vm)) {
        if (int err = emit_pdps(rq))
            return err;
    }
    if (int err = rq->engine->emit_cache_flush(rq, EMIT_INVALIDATE))
        return err;
    rq->reserved_space -= extra;
    return 0;
}

// ---------------------------------------------------------------------------
// Context operations.

int ctx_alloc(intel_context* ce) { return lrc_alloc_context(ce, ce->engine); }
int ctx_pre_pin(intel_context* ce, vyra_gem_ww_ctx* ww, void** vaddr)
{
    return execlist_context_prepare(ce, ce->engine, ww, vaddr);
}
int ctx_pin(intel_context* ce, void* vaddr) { return lrc_pin_context(ce, ce->engine, vaddr); }

// ---------------------------------------------------------------------------
// Set-up.


void install_hooks(gt_engine* engine)
{
    engine->restart = execlist_engine_resume;
    engine->ctx_ops = &execlist_context_ops;
    engine->request_setup = execlist_request_setup;
    engine->track_request = execlist_track_request;
    engine->untrack_request = execlist_untrack_request;
    engine->reset_begin = execlist_reset_begin;
    engine->reset_replay = execlist_reset_replay;
    engine->reset_abort = execlist_reset_abort;
    engine->reset_end = execlist_reset_end;
    engine->on_park = execlist_engine_park;
    engine->on_unpark = nullptr;
    engine->install_submission = execlist_install_submit;
    engine->scrub = execlist_engine_sanitize;
    engine->backend_release = execlist_backend_release;

    u32 ver = ver_of(engine);
    const gen8_emitters e = gen8_engine_emitters(engine->engine_class == RENDER_CLASS, ver);
    engine->emit_cache_flush = e.flush;
    engine->emit_final_breadcrumb = e.fini;
    engine->emit_start_breadcrumb = gen8_emit_init_breadcrumb;
    // Chosen from engine->flags, so the caller must have set the flags before installing the
    // hooks.
    engine->emit_batch_start = has_flag(engine, VYRA_ENGINE_HAS_PREEMPTION) ? gen8_emit_bb_start
                                                                             : gen8_emit_bb_start_noarb;
    if (ver < 11) {
        engine->irq_unmask = gen8_engine_irq_unmask;
        engine->irq_mask = gen8_engine_irq_mask;
    }
    engine->irq_service = execlist_engine_irq;
}


}  // namespace

// The .alloc, .pre_pin and .pin entries pass the context's own engine to the shared image code; a
// virtual engine is made through .create_virtual.
const context_ops execlist_context_ops = {
    .flags = COPS_HAS_INFLIGHT,
    .alloc = ctx_alloc,
    .ban = nullptr,
    .pre_pin = ctx_pre_pin,
    .pin = ctx_pin,
    .unpin = lrc_unpin_noop,
    .post_unpin = lrc_unmap_image,
    .cancel_request = execlist_cancel_request,
    .enter = intel_context_enter_engine,
    .exit = intel_context_exit_engine,
    .sched_disable = nullptr,
    .reset = lrc_reset_context,
    .destroy = lrc_destroy_context,
    .create_virtual = virtual_engine_create,
    .get_sibling = nullptr,
};

int execlist_backend_setup(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    vyra_device* dev = engine->device;
    u32 base = engine->mmio_base;

    // The tasklet and timers are set up before any hook is installed that could schedule them.
    tasklet_setup_callback(&engine->sched_engine->tasklet, execlist_tasklet);
    timer_list_setup(&el->slice_timer, execlist_slice_timer_cb, 0);
    timer_list_setup(&el->preempt_timer, execlist_preempt_timer_cb, 0);

    engine->flags |= VYRA_ENGINE_SUPPORTS_STATS;
    // A virtual GPU gets neither semaphores nor preemption. need_preempt tests the semaphore flag,
    // so priority preemption is off there, and so are time slices.
    if (!dev->vgpu_active) {
        engine->flags |= VYRA_ENGINE_HAS_SEMAPHORES;
        if (GRAPHICS_VER(dev) > 8)
            engine->flags |= VYRA_ENGINE_HAS_PREEMPTION | VYRA_ENGINE_HAS_TIMESLICES;
    }
    // Must follow the flags above, which decide the batch start emitter.
    install_hooks(engine);

    u32 shift = irq_shift(engine);
    engine->irq_enable_mask = GT_RENDER_USER_INTERRUPT << shift;
    engine->irq_keep_mask =
        (GT_CS_MASTER_ERROR_INTERRUPT | GT_CONTEXT_SWITCH_INTERRUPT | GT_WAIT_SEMAPHORE_INTERRUPT) << shift;

    lrc_build_wa_batch(engine);

    if (INTEL_INFO(dev)->has_logical_ring_elsq) {
        el->submit_window = intel_uncore_reg_address(engine->uncore, RING_EXECLIST_SQ_CONTENTS(base));
        // A non-null control register is also what tells write_ports which interface to use.
        el->queue_control = intel_uncore_reg_address(engine->uncore, RING_EXECLIST_CONTROL(base));
        engine->fw_domain = intel_uncore_fw_domains_for_reg(engine->uncore, RING_EXECLIST_CONTROL(base),
                                                            FW_REG_WRITE);
    } else {
        el->submit_window = intel_uncore_reg_address(engine->uncore, RING_EXECLIST_SUBMIT_PORT(base));
        el->queue_control = nullptr;
    }

    u32 ver = GRAPHICS_VER(dev);
    u32* hwsp = engine->hw_status_page.addr;
    el->csb_entries = reinterpret_cast<u64*>(hwsp + csb_first_dword);
    // The index follows the entries in the status page: 6 entries end before dword 28 with the
    // index at 31, and 12 end before dword 40 with the index at 47.
    el->csb_write = hwsp + (ver < 11 ? 0x1f : 0x2f);
    el->csb_size = ver < 11 ? 6 : 12;
    // 31 free context IDs, one per bit; bit 31 stays clear to match the limit in return_ccid.
    engine->context_tag = 0x7fffffff;
    el->engine_ccid = 0;
    if (ver >= 11 && GRAPHICS_VER_FULL(dev) < IP_VER(12, 50))
        el->engine_ccid = static_cast<u32>(engine->instance) << 16 | static_cast<u32>(engine->engine_class) << 29;
    return 0;
}

vyra_request** execlist_csb_drain(gt_engine* engine, vyra_request** out)
{
    // Applies the new status events to the port arrays and appends each request that left a port
    // to out, returning the new end. The caller must be the tasklet or have it disabled, and must
    // release the list afterwards.
    execlist_state* el = el_of(engine);
    u8 head = el->csb_head;
    u8 tail = static_cast<u8>(__atomic_load_n(el->csb_write, __ATOMIC_ACQUIRE));
    if (head == tail)
        return out;
    // All events up to tail count as consumed, even if an unexpected one ends the loop early; the
    // error bit then leads to a reset.
    el->csb_head = tail;
    // The entries must be read after the write index.
    full_barrier();

    vyra_request** first = out;
    *out = nullptr;
    do {
        // The index names the last entry written, so head steps before it reads. With 12 entries,
        // head 11 and tail 1, entries 0 and 1 are read.
        if (++head == el->csb_size)
            head = 0;
        u64 entry = read_csb_entry(engine, head);
        if (csb_promotes(engine, entry)) {
            // A promotion without a submission contradicts the port state, so the loop stops and
            // the tasklet will reset the engine.
            if (!el->pending_ports[0]) {
                el->error_bits |= error_invalid_csb;
                break;
            }
            set_ring_paused(engine, 0);
            vyra_request** old = el->active_ports;
            // Readers see the pending array while the in-flight one is
            // rewritten.
            publish_active(el, el->pending_ports);
            for (; *old; old++)
                *out++ = *old;
            memcpy(el->inflight_ports, el->pending_ports, (el->port_mask + 1) * sizeof(vyra_request*));
            publish_active(el, el->inflight_ports);
            (void)intel_uncore_read(engine->uncore, RING_CONTEXT_STATUS_PTR(engine->mmio_base));
            // Marks the submission as acknowledged, which lets the tasklet fill the ports again.
            // The references now belong to the in-flight array.
            el->pending_ports[0] = nullptr;
        } else {
            if (!*el->active_ports) {
                el->error_bits |= error_invalid_csb;
                break;
            }
            *out++ = *el->active_ports;
            __atomic_store_n(&el->active_ports, el->active_ports + 1, __ATOMIC_RELEASE);
        }
    } while (head != tail);

    // The entries now hold the marker again, and flushing them keeps stale lines from hiding the
    // next events.
    flush_csb_lines(el);
    // A context switch earns a fresh slice.
    if (*first != *el->active_ports)
        vyra_timer_stop(&el->slice_timer);
    return out;
}

void execlist_release_ports(vyra_request** from, vyra_request** to)
{
    for (; from < to; from++) {
        vyra_request* rq = *from;
        intel_context* ce = rq->context;
        // Takes one off the count in the pointer's low bits. When it reaches 0 no port holds the
        // context any more, and context_out returns what context_in took.
        uptr word = reinterpret_cast<uptr>(ce->inflight) - 1;
        ce->inflight = reinterpret_cast<gt_engine*>(word);
        if (!(word & inflight_count_mask))
            context_out(rq);
        vyra_request_put(rq);
    }
}

vyra_request* execlist_unwind_to_queue(gt_engine* engine)
{
    vyra_sched_engine* se = engine->sched_engine;
    vyra_request* oldest = nullptr;
    list_head* list = nullptr;
    s32 prio = prio_min;
    list_head *pos, *prev;
    // Walks from the newest request to the oldest, and each goes to the front of its priority
    // list. A, B, C are put back as C, then B, then A, so they keep their order and run ahead of
    // work already waiting there.
    for (pos = se->requests.prev, prev = pos->prev; pos != &se->requests; pos = prev, prev = pos->prev) {
        vyra_request* rq = rq_of_link(pos);
        if (vyra_request_completed(rq)) {
            // Completed requests just leave the list; running them again would repeat finished
            // work.
            list_del_init(&rq->sched.link);
            continue;
        }
        vyra_request_unsubmit_locked(rq);
        if (!list || rq_prio(rq) != prio) {
            prio = rq_prio(rq);
            list = vyra_sched_lookup_priolist(se, prio);
        }
        list_del(&rq->sched.link);
        list_add(&rq->sched.link, list);
        rq_set_flag(rq, VYRA_FENCE_FLAG_PQUEUE);
        intel_ring* ring = rq->context->ring;
        // If the request's tail lies ahead of the last submitted tail plus 8 in ring terms,
        // rolling back has gone so far that the distance wrapped. The tail comparison in
        // port_descriptor could then mistake back for forward, so a full restore is forced.
        if (static_cast<s32>((rq->tail - (ring->tail + 8)) << ring->wrap) > 0)
            rq->context->lrc.desc |= CTX_DESC_FORCE_RESTORE;
        oldest = rq;
    }
    return oldest;
}

u32 execlist_preempt_budget(gt_engine* engine, vyra_request* rq)
{
    if (!rq)
        return 0;
    // Remembered so that the tasklet can tell, when the timer fires, whether this request is still
    // in front.
    el_of(engine)->preempt_victim = rq;
    if (intel_context_test_flag(rq->context, CONTEXT_BANNED) || (rq->fence.error && rq_started_or_done(rq)))
        return 1;
    return engine->props.preempt_timeout_ms;
}

void execlist_csb_rewind(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    // The hardware writes entry 0 first after a reset. With the head and the write index both at
    // the last entry the buffer reads as empty and the next step wraps to 0. For 12 entries the
    // register value is 0xffff0b0b, its upper half enabling the write.
    u8 last = static_cast<u8>(el->csb_size - 1);
    u32 ptr = 0xffff0000u | static_cast<u32>(last) << 8 | last;
    set_ring_paused(engine, 0);
    intel_uncore_write(engine->uncore, RING_CONTEXT_STATUS_PTR(engine->mmio_base), ptr);
    (void)intel_uncore_read(engine->uncore, RING_CONTEXT_STATUS_PTR(engine->mmio_base));
    el->csb_head = last;
    *el->csb_write = last;
    // The write index must be in place before the entries are overwritten with the marker.
    write_barrier();
    for (u32 i = 0; i < el->csb_size; i++)
        el->csb_entries[i] = csb_unwritten;
    flush_csb_lines(el);
    // Written a second time, after the buffer in memory has been cleared, so the engine's pointers
    // are sure to match it.
    intel_uncore_write(engine->uncore, RING_CONTEXT_STATUS_PTR(engine->mmio_base), ptr);
    (void)intel_uncore_read(engine->uncore, RING_CONTEXT_STATUS_PTR(engine->mmio_base));
}

bool execlist_can_coalesce(const vyra_request* earlier, const vyra_request* later)
{
    // A completed request will be refused by the scheduler and never reach a port, so it must not
    // force a new one.
    if (vyra_request_completed(later))
        return true;
    if (!coalescable(earlier) || !coalescable(later))
        return false;
    return earlier->context == later->context;
}

bool execlist_engine_submits(const gt_engine* engine)
{
    if (!engine->sched_engine)
        return false;
    // Compares the installed function, so the answer turns false once an abort has put in the
    // no-op tasklet.
    const tasklet* t = &engine->sched_engine->tasklet;
    return t->use_callback && __atomic_load_n(&t->callback, __ATOMIC_ACQUIRE) == execlist_tasklet;
}

void execlist_reset_ports(gt_engine* engine)
{
    execlist_state* el = el_of(engine);
    vyra_request* left[4 * 2 + 6];
    rcu_read_guard rcu;

    // The write index may be stale in the cache after the engine was halted, so its line is
    // flushed between barriers before the last events are drained.
    full_barrier();
    zuv_clflush_line(el->csb_write);
    full_barrier();
    vyra_request** end = execlist_csb_drain(engine, left);
    execlist_csb_rewind(engine);

    // Done while the ports still list their requests, because the hung context is found by
    // searching them.
    if (vyra_request* hung = find_hung(el))
        rewrite_hung_context(engine, hung);

    for (vyra_request*& p : el->pending_ports) {
        if (p)
            *end++ = p;
        p = nullptr;
    }
    {
        irq_lock_guard irq_off;
        vyra_request** old = el->active_ports;
        // Readers of the active ports are pointed at the emptied array while the in-flight one is
        // cleared, then back to it.
        el->active_ports = el->pending_ports;
        for (; *old; old++)
            *end++ = *old;
    }
    memset(el->inflight_ports, 0, sizeof(el->inflight_ports));
    el->active_ports = el->inflight_ports;

    vyra_timer_stop(&el->slice_timer);
    vyra_timer_stop(&el->preempt_timer);
    execlist_release_ports(left, end);
}

int execlist_context_prepare(intel_context* ce, gt_engine* engine, vyra_gem_ww_ctx* ww, void** vaddr)
{
    int err = lrc_map_image(ce, engine, ww, vaddr);
    if (err)
        return err;
    // The flag is set and its old value tested in one step, so the image is written on the first
    // pin and later pins keep the saved state.
    if (!intel_context_set_flag(ce, CONTEXT_INIT_BIT)) {
        lrc_init_image(ce, engine, *vaddr);
        vyra_gem_object_flush_mapping(ce->state->obj, 0, engine->context_size);
    }
    return 0;
}

void execlist_cancel_request(intel_context*, vyra_request* rq)
{
    gt_engine* engine = nullptr;
    // A request that is not on an engine needs no eviction.
    if (!vyra_request_active_engine(rq, &engine) || !engine)
        return;
    // The pulse should make the engine switch away from the request. If it cannot be sent, the
    // engine is reported as hung under the name of the calling task.
    if (intel_engine_force_pulse(engine))
        {
        char name[task_comm_len];
        intel_gt_report_hang(engine->gt, engine->mask, 0, "request cancellation by %s",
                             zuv_task_get_name(name, sizeof(name), zuv_current_task()));
    }
}

}  // namespace vmod
