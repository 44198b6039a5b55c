// GuC submission: the shared queue and its tasklet, context ids with their
// stealing, the descriptor pool, registration, request set-up and
// submission, priority bands, the engine hooks; the context operations
// with the scheduling-disable handshake, the GuC's messages, the rewind of
// contexts after a reset, the reset steps, hang support and the dumps.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_submission.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/gen8_engine_cs.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_execlists_submission.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc_reg.h"
#include "drivers/gpu/drm/vyra/gt/intel_mocs.h"
#include "drivers/gpu/drm/vyra/gt/intel_reset.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_submission_backends.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_virtual_engine.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ads.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>
#include <vantu/tasklet.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Feeds requests to the GuC and keeps context registration, scheduling state and priority in step
// with its replies. A request gets a context id at set-up, then is sent directly or queued for a
// tasklet shared by the engines; one that finds the channel busy is held as stalled_rq and goes
// first on the next run. Mode changes and deregistrations count in owed_replies until answered. A
// reset pauses the tasklet, settles outstanding replies, rewinds or cancels requests and resumes;
// contexts whose table slot is empty are registered again before use.
constexpr u32 id_tries = 4;
constexpr u32 id_sleep_max_ms = 100;
constexpr u32 request_setup_extra_bytes = 64;
constexpr u32 desc_context_flags = 1;
constexpr u32 desc_policy_forced_preemption = 1;
// These reply sizes match the shortest messages the handlers accept: two words for a mode change
// and one for a deregistration.
constexpr u32 sched_mode_g2h_dwords = 2;
constexpr u32 deregister_g2h_dwords = 1;
constexpr u32 ban_preemption_timeout_us = 1;
constexpr u32 reset_drain_tries = 4;
constexpr s32 reset_drain_wait_jiffies = 5;
constexpr s32 prio_min = VYRA_PRIORITY_INVALID;
constexpr u32 band_urgent_above = 1025;
constexpr u32 engine_irq_user = 1u << 0;
constexpr u32 status_page_bytes = 4096;
constexpr int request_state_on_ring = 4;

// ---------------------------------------------------------------------------
// Small accessors.

vyra_gt* gt_of(vyra_guc* guc) { return guc_to_gt(guc); }
vyra_guc* guc_of(gt_engine* engine) { return &engine->gt->microcontrollers.guc; }
vyra_guc* guc_of(intel_context* ce) { return guc_of(ce->engine); }
runtime_pm_record* rpm_of(vyra_guc* guc) { return &gt_of(guc)->device->runtime_pm; }

// guc_flags is changed with atomics, so it can be tested outside the guarded sections. guc_sched
// is a plain word whose changes belong inside them.
u32 flags_of(intel_context* ce) { return __atomic_load_n(&ce->guc_flags, __ATOMIC_ACQUIRE); }
void flags_set(intel_context* ce, u32 bits) { __atomic_fetch_or(&ce->guc_flags, bits, __ATOMIC_ACQ_REL); }
void flags_clear(intel_context* ce, u32 bits) { __atomic_fetch_and(&ce->guc_flags, ~bits, __ATOMIC_ACQ_REL); }
bool enabled(intel_context* ce) { return flags_of(ce) & GUC_CTX_ENABLED; }
bool id_valid(const intel_context* ce) { return ce->guc_id != GUC_INVALID_CONTEXT_ID; }
// The block count shares guc_sched with the state bits: a block adds one step, and the division
// drops the bits below it.
u32 blocked_count(const intel_context* ce) { return ce->guc_sched / GUC_SCHED_BLOCKED_STEP; }
void flag_clear(intel_context* ce, u32 bit) { __atomic_fetch_and(&ce->flags, ~(1ul << bit), __ATOMIC_ACQ_REL); }

void rq_set_flag(vyra_request* rq, u32 bit) { __atomic_fetch_or(&rq->fence.flags, 1u << bit, __ATOMIC_ACQ_REL); }
void rq_clear_flag(vyra_request* rq, u32 bit) { __atomic_fetch_and(&rq->fence.flags, ~(1u << bit), __ATOMIC_ACQ_REL); }
s32 rq_prio(const vyra_request* rq) { return rq->sched.attr.priority; }
vyra_request* rq_of_link(list_head* link)
{
    return container_of(container_of(link, &vyra_sched_node::link), &vyra_request::sched);
}

intel_context* context_of_id_link(list_head* link)
{
    return container_of(link, &intel_context::guc_id_link);
}

// The mapped pool doubles as the marker that bring-up has run; teardown clears it.
bool submission_set_up(vyra_guc* guc) { return guc->desc_pool_map != nullptr; }

// Paused: no queue, or its tasklet disabled.
bool submission_paused(vyra_guc* guc)
{
    vyra_sched_engine* se = guc->sched;
    return !se || __atomic_load_n(&se->tasklet.count, __ATOMIC_ACQUIRE) != 0;
}

// Pausing from process context waits for a tasklet run in progress; the
// tasklet itself and locked callers only count. Pauses do not stack: the
// reset's finish resumes once, whatever paused first (a dead channel, a
// failed registration, the reset itself).
void guc_submission_pause(vyra_guc* guc, bool wait)
{
    vyra_sched_engine* se = guc->sched;
    if (!se)
        return;
    u32 running = 0;
    // The caller that moves the count from 0 to 1 is the one that waits. One that finds it already
    // raised returns at once, even if a tasklet run is still ending.
    if (__atomic_compare_exchange_n(&se->tasklet.count, &running, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
        wait)
        tasklet_wait_not_running(&se->tasklet);
}

// A dead channel: the tasklet stops for good until the reset restores it.
void submission_stop_dead(vyra_guc* guc)
{
    vyra_sched_engine* se = guc->sched;
    if (!se || se->tasklet.count)
        return;
    se->tasklet.count++;
    // guc_sched_disabled looks at this pointer, so the queue counts as disabled until
    // intel_guc_submission_finish_reset puts the callback back.
    se->tasklet.callback = nullptr;
}

guc_context_desc* desc_of(vyra_guc* guc, u16 id)
{
    // Descriptors lie in the pool by id: id 3 starts 3 * GUC_CONTEXT_DESC_BYTES in. desc_address
    // gives the same slot as a GGTT address for the GuC.
    return reinterpret_cast<guc_context_desc*>(static_cast<u8*>(guc->desc_pool_map) + GUC_CONTEXT_DESC_BYTES * id);
}
u32 desc_address(vyra_guc* guc, u16 id)
{
    return intel_guc_ggtt_offset(guc, guc->desc_pool_binding) + GUC_CONTEXT_DESC_BYTES * id;
}
void desc_zero(vyra_guc* guc, u16 id) { memset(desc_of(guc, id), 0, GUC_CONTEXT_DESC_BYTES); }

intel_context* table_lookup(vyra_guc* guc, u32 id) { return static_cast<intel_context*>(xa_lookup(&guc->context_table, id)); }
// Tests that the id's slot is filled, not that this context fills it; guc_context_destroy compares
// the entry itself.
bool in_table(vyra_guc* guc, intel_context* ce) { return id_valid(ce) && table_lookup(guc, ce->guc_id) != nullptr; }
void table_remove(vyra_guc* guc, u16 id) { (void)xa_remove_entry(&guc->context_table, id); }

// The engines of the context in its class's own numbering.
u32 class_engine_mask(const gt_engine* engine)
{
    // The global mask is shifted down so that the class's first engine becomes bit 0: the engine
    // at bit VCS0 + 2 ends up at bit 2.
    switch (engine->engine_class) {
    case VIDEO_DECODE_CLASS:
        return engine->mask >> VCS0;
    case VIDEO_ENHANCEMENT_CLASS:
        return engine->mask >> VECS0;
    case COPY_ENGINE_CLASS:
        return engine->mask >> BCS0;
    default:
        return engine->mask;
    }
}

// A virtual engine: one context the GuC balances over sibling engines of
// one class (the descriptor's engine mask names them all).
struct guc_virtual_engine {
    // The engine and its one context share an allocation, so guc_context_free can find this struct
    // from the context and free both together.
    gt_engine base;
    intel_context context;
};

// Sibling n of a virtual engine, in engine-id order of its mask, or null.
gt_engine* guc_virtual_get_sibling(gt_engine* ve, u32 n)
{
    gt_engine* engine;
    u32 id;
    // The count goes down only on engines in the mask. With engines 2 and 5 in it, n = 1 gives
    // engine 5 and n = 2 gives null, which ends the callers' loops over the siblings.
    for_each_gt_engine(engine, ve->gt, id)
        if ((engine->mask & ve->mask) && n-- == 0)
            return engine;
    return nullptr;
}

// The engine whose registers hold the context: the first sibling of a
// virtual engine.
gt_engine* physical_engine(intel_context* ce)
{
    return intel_engine_is_virtual(ce->engine) ? guc_virtual_get_sibling(ce->engine, 0) : ce->engine;
}

// ---------------------------------------------------------------------------
// Sending. Replies the GuC owes are counted before the send and uncounted
// when it fails.

int send_owed(vyra_guc* guc, const u32* action, u32 len, u32 g2h, bool retry)
{
    // Counted before the send because the reply can be handled before the send returns. Counting
    // afterwards could take the counter to -1 and miss the zero that wakes the waiters.
    __atomic_fetch_add(&guc->owed_replies, 1, __ATOMIC_ACQ_REL);
    int err = intel_guc_send_retrying(guc, action, len, g2h, retry);
    if (err)
        __atomic_fetch_sub(&guc->owed_replies, 1, __ATOMIC_ACQ_REL);
    return err;
}

int send_sched_mode(vyra_guc* guc, u16 id, u32 mode, bool retry)
{
    const u32 action[] = {GUC_ACTION_SCHED_CONTEXT_MODE_SET, id, mode};
    return send_owed(guc, action, 3, sched_mode_g2h_dwords, retry);
}

int send_deregister(vyra_guc* guc, u16 id)
{
    const u32 action[] = {GUC_ACTION_DEREGISTER_CONTEXT, id};
    return send_owed(guc, action, 2, deregister_g2h_dwords, true);
}

// No reply is counted for a registration, so callers mark the context registered as soon as the
// send succeeds.
int send_register(vyra_guc* guc, u16 id, bool loop)
{
    const u32 action[] = {GUC_ACTION_REGISTER_CONTEXT, id, desc_address(guc, id)};
    return intel_guc_send_retrying(guc, action, 3, 0, loop);
}

void send_preemption_timeout(vyra_guc* guc, u16 id, u32 us)
{
    const u32 action[] = {GUC_ACTION_SET_CONTEXT_PREEMPTION_TIMEOUT, id, us};
    (void)intel_guc_send_retrying(guc, action, 3, 0, true);
}

void guc_owed_reply_done(vyra_guc* guc)
{
    // Sleepers wait for a count of zero, so the wake-up is needed only when the last owed reply is
    // settled.
    if (__atomic_sub_fetch(&guc->owed_replies, 1, __ATOMIC_ACQ_REL) == 0)
        wake_up_all(&guc->ct.wq);
}

// ---------------------------------------------------------------------------
// Priority bands (the context's GuC lock held).

void band_recompute(vyra_guc* guc, intel_context* ce)
{
    // Band 0 is the most urgent, so the first band with a request in it wins: counts of 0, 2, 0
    // and 5 give band 1. A context without counted requests falls to the last band.
    u8 band = GUC_BAND_COUNT - 1;
    for (u8 b = 0; b < GUC_BAND_COUNT; b++) {
        if (ce->guc_band_counts[b]) {
            band = b;
            break;
        }
    }
    // An unregistered context has no id the GuC would recognise, so nothing is sent and guc_band
    // is left alone; fill_desc sets it at registration.
    if (band == ce->guc_band || !(flags_of(ce) & GUC_CTX_REGISTERED))
        return;
    const u32 action[] = {GUC_ACTION_SET_CONTEXT_PRIORITY, ce->guc_id, band};
    (void)intel_guc_send_retrying(guc, action, 3, 0, true);
    ce->guc_band = band;
}

void band_take(intel_context* ce, vyra_request* rq, u8 band)
{
    // The old band gives up its count before the new one takes it, so a request counts in one band
    // at a time. Moving from band 2 to band 1 turns counts of 0, 0, 3, 0 into 0, 1, 2, 0.
    if (rq->guc_prio != GUC_BAND_NONE && rq->guc_prio < GUC_BAND_COUNT)
        ce->guc_band_counts[rq->guc_prio]--;
    rq->guc_prio = band;
    ce->guc_band_counts[band]++;
}

void band_give_back(intel_context* ce, vyra_request* rq)
{
    if (rq->guc_prio < GUC_BAND_COUNT)
        ce->guc_band_counts[rq->guc_prio]--;
    // The finished mark makes a later priority raise return early, so the request is not counted
    // into a band again.
    rq->guc_prio = GUC_BAND_FINISHED;
}

// ---------------------------------------------------------------------------
// Context ids.

int id_pin_once(vyra_guc* guc, intel_context* ce)
{
    irq_lock_guard contexts_lock;
    int result = 0;
    if (!id_valid(ce)) {
        int id = ida_alloc_in_range(&guc->id_pool, 0, GUC_MAX_CONTEXT_ID, ALLOC_ATOMIC);
        if (id < 0) {
            // With the pool exhausted, the context idle longest loses its id, as idle ids are
            // added at the tail and taken from the head. The victim's table entry stays behind: it
            // tells guc_context_register that the GuC still holds a registration under this id,
            // which has to be removed first.
            if (list_empty(&guc->idle_ids))
                return -EAGAIN;
            intel_context* victim = context_of_id_link(guc->idle_ids.next);
            list_del_init(&victim->guc_id_link);
            flags_clear(victim, GUC_CTX_REGISTERED);
            id = victim->guc_id;
            victim->guc_id = GUC_INVALID_CONTEXT_ID;
        }
        ce->guc_id = static_cast<u16>(id);
        result = 1;
    }
    // The id leaves the idle list in the same guarded section that counts the user, so it cannot
    // be stolen while in use.
    list_del_init(&ce->guc_id_link);
    __atomic_fetch_add(&ce->guc_id_users, 1, __ATOMIC_ACQ_REL);
    return result;
}

// 1 for a new id, 0 for the kept one; -EAGAIN when none was free after the
// tries (retiring in between, then sleeping a growing share of a slice).
int guc_id_pin(vyra_guc* guc, intel_context* ce)
{
    for (u32 attempt = 1;; attempt++) {
        int ret = id_pin_once(guc, ce);
        if (ret != -EAGAIN || attempt == id_tries)
            return ret;
        // The first failure only retires requests; later ones sleep before retiring. A 60 ms slice
        // sleeps 60 ms after the second try and 100 ms, cut from 120, after the third, and a slice
        // of 0 still sleeps 1 ms. The fourth failure is returned.
        if (attempt >= 2) {
            u32 ms = ce->engine->props.timeslice_duration_ms << (attempt - 2);
            msleep(ms < 1 ? 1 : ms > id_sleep_max_ms ? id_sleep_max_ms : ms);
        }
        (void)intel_gt_retire_requests_wait(gt_of(guc), 0, nullptr);
    }
}

void guc_id_unpin(vyra_guc* guc, intel_context* ce)
{
    if (!id_valid(ce))
        return;
    irq_lock_guard contexts_lock;
    // An id goes idle only with no users left and when it is not listed yet. The context keeps it
    // meanwhile, so pinning it again before it is stolen needs no new registration.
    if (!__atomic_load_n(&ce->guc_id_users, __ATOMIC_ACQUIRE) && list_empty(&ce->guc_id_link))
        list_add_tail(&ce->guc_id_link, &guc->idle_ids);
}

void guc_id_release(vyra_guc* guc, intel_context* ce)
{
    irq_lock_guard contexts_lock;
    if (id_valid(ce)) {
        // Contexts outlive submission at unload: a torn-down pool has
        // nothing left to free.
        if (submission_set_up(guc)) {
            ida_free(&guc->id_pool, ce->guc_id);
            desc_zero(guc, ce->guc_id);
        }
        // The slot is found through guc_id, so the entry has to go before the id is marked
        // invalid.
        table_remove(guc, ce->guc_id);
        ce->guc_id = GUC_INVALID_CONTEXT_ID;
    }
    list_del_init(&ce->guc_id_link);
}

// ---------------------------------------------------------------------------
// Registration.

void fill_desc(vyra_guc* guc, intel_context* ce)
{
    gt_engine* engine = ce->engine;
    guc_context_desc* desc = desc_of(guc, ce->guc_id);
    // The normal priority stands when the context has no GEM context to ask.
    vyra_sched_attr attr = {VYRA_PRIORITY_NORMAL};
    if (ce->gem_context)
        (void)vyra_gem_context_sched_attr(ce->gem_context, &attr);
    u8 band = intel_guc_priority_band(attr.priority);
    desc->lrc_desc = static_cast<u32>(ce->lrc.desc);
    desc->engine_mask = class_engine_mask(engine);
    desc->engine_class = engine->engine_class;
    desc->priority = band;
    desc->context_flags = desc_context_flags;
    // Engine properties are in milliseconds and the descriptor takes microseconds, so a 5 ms slice
    // becomes 5000.
    desc->execution_quantum_us = engine->props.timeslice_duration_ms * 1000;
    desc->preemption_timeout_us = engine->props.preempt_timeout_ms * 1000;
    desc->policy_flags = engine->flags & VYRA_ENGINE_WANT_FORCED_PREEMPTION ? desc_policy_forced_preemption : 0;
    // Remembered so that band_recompute sends a message only when the band differs from the one in
    // the descriptor.
    ce->guc_band = band;
}

// 0 (registered, or registration left to the deregistration's reply or to
// a later resume), or the send's error.
int guc_context_register(vyra_guc* guc, intel_context* ce, bool loop)
{
    u16 id = ce->guc_id;
    // Read before the slot is overwritten below; afterwards an older registration under this id
    // could not be told from the new entry.
    bool known = table_lookup(guc, id) != nullptr;
    desc_zero(guc, id);
    table_remove(guc, id);
    (void)xa_set_entry(&guc->context_table, id, ce, ALLOC_ATOMIC);
    fill_desc(guc, ce);
    // With the flags at zero the context counts as disabled, so its next request sends an enable
    // and not a bare schedule action.
    __atomic_store_n(&ce->guc_flags, 0u, __ATOMIC_RELEASE);
    {
        irq_lock_guard guc_lock;
        // Only the state bits go. The block count above them stays, so a cancellation in progress
        // still holds the context back.
        ce->guc_sched &= ~GUC_SCHED_LOW_BITS;
    }

    if (known) {
        // The id still names another image at the GuC (a stolen id or a
        // moved image): it is deregistered first, and the reply registers.
        bool paused;
        {
            irq_lock_guard guc_lock;
            // The wait bit and the reference are taken before the send, since the reply may come
            // at once; guc_g2h_deregister_done, or scrub_context in a reset, clears the one and
            // drops the other. When paused, neither is taken and the slot is emptied instead, so
            // that a later submission registers the context.
            paused = submission_paused(guc);
            if (!paused) {
                ce->guc_sched |= GUC_SCHED_WAIT_DEREGISTER;
                (void)intel_context_get(ce);
            }
        }
        if (paused) {
            desc_zero(guc, id);
            table_remove(guc, id);
            return 0;
        }
        int err = 0;
        with_intel_rpm(rpm_of(guc)) err = send_deregister(guc, id);
        return err == -ENODEV ? 0 : err;
    }

    int err = 0;
    with_intel_rpm(rpm_of(guc)) err = send_register(guc, id, loop);
    if (!err) {
        flags_set(ce, GUC_CTX_REGISTERED);
    } else if (err == -EBUSY) {
        // A busy channel means the GuC did not get the registration. Emptying the slot lets the
        // retry register directly, where a leftover entry would make it deregister an id the GuC
        // does not know.
        desc_zero(guc, id);
        table_remove(guc, id);
    } else if (err == -ENODEV) {
        err = 0;
    }
    return err;
}

// The requests held for a GuC reply go on (the context's GuC lock held).
void guc_release_context_fences(intel_context* ce)
{
    ce->guc_sched &= ~GUC_SCHED_WAIT_DEREGISTER;
    list_head *pos, *n;
    // guc_request_setup gave these requests one extra pending count on their submit fence.
    // Dropping it lets them be submitted once nothing else holds them; the walk keeps the next
    // link because the entries are unlinked.
    list_for_each_safe(pos, n, &ce->guc_fences) {
        vyra_request* rq = container_of(pos, &vyra_request::guc_fence_link);
        list_del_init(&rq->guc_fence_link);
        vyra_sw_fence_drop_pending(&rq->submit);
    }
}

// ---------------------------------------------------------------------------
// Request set-up.

int guc_request_setup(vyra_request* rq)
{
    intel_context* ce = rq->context;
    vyra_guc* guc = guc_of(ce);

    // The larger reservation applies only while the invalidate is emitted; afterwards the 64 extra
    // bytes are available to the request's own commands.
    rq->reserved_space += request_setup_extra_bytes;
    if (int err = rq->engine->emit_cache_flush(rq, EMIT_INVALIDATE))
        return err;
    rq->reserved_space -= request_setup_extra_bytes;

    s32 users = __atomic_load_n(&ce->guc_id_users, __ATOMIC_ACQUIRE);
    bool counted = false;
    // A count above zero means the id is pinned already, so it is raised without a guarded
    // section. The exchange does not start from 0, because an idle id may be stolen at that
    // moment; that case goes through guc_id_pin. A lost race reloads users and tries again.
    while (users && !counted)
        counted = __atomic_compare_exchange_n(&ce->guc_id_users, &users, users + 1, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE);
    if (!counted) {
        int ret = guc_id_pin(guc, ce);
        if (ret < 0)
            return ret;
        // A new id, a moved image or an empty slot calls for registration. It is left out while
        // paused; guc_send_request registers a context whose slot is empty when the request is
        // finally sent.
        if ((ret == 1 || intel_context_test_flag(ce, CONTEXT_LRCA_DIRTY) || !in_table(guc, ce)) &&
            !submission_paused(guc)) {
            int err = guc_context_register(guc, ce, true);
            // A dead channel does not fail the request: submission is paused and the request waits
            // in the queue for the reset. Other errors take back the use counted by guc_id_pin, so
            // that the id can go idle again.
            if (err == -EPIPE) {
                guc_submission_pause(guc, true);
            } else if (err) {
                __atomic_fetch_sub(&ce->guc_id_users, 1, __ATOMIC_ACQ_REL);
                guc_id_unpin(guc, ce);
                return err;
            }
        }
        flag_clear(ce, CONTEXT_LRCA_DIRTY);
    }

    irq_lock_guard guc_lock;
    // While a deregistration or a disable is unanswered, the request is held at its submit fence.
    // The test and the linking share a guarded section with the code that clears these bits, so a
    // request is either released by the reply or does not wait at all.
    if (ce->guc_sched & (GUC_SCHED_WAIT_DEREGISTER | GUC_SCHED_DISABLE_PENDING)) {
        (void)vyra_sw_fence_add_pending(&rq->submit);
        list_add_tail(&rq->guc_fence_link, &ce->guc_fences);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Submission.

void set_lrc_tail(vyra_request* rq)
{
    rq->ring->tail = rq->tail;
    // The tail has to be in the context image before the GuC is told to run the context, as the
    // ring is executed up to this value.
    rq->context->lrc.reg_state[CTX_RING_TAIL] = rq->tail;
}

// One request to the GuC: the schedule action, or the enable that
// schedules the context.
int guc_send_request(vyra_guc* guc, vyra_request* rq)
{
    intel_context* ce = rq->context;
    // Nothing of a banned context is sent. The request is marked with -EIO and the signaler is
    // queued so that its waiters are told; returning 0 lets the caller go on to the next request.
    if (intel_context_test_flag(ce, CONTEXT_BANNED)) {
        if (vyra_request* marked = vyra_request_mark_eio(rq))
            vyra_request_put(marked);
        gt_signaler_queue(rq->engine->breadcrumbs);
        return 0;
    }
    // The GuC was reloaded while the context stayed pinned.
    if (!in_table(guc, ce)) {
        if (int err = guc_context_register(guc, ce, false))
            return err;
    }
    // Success without a message: the new tail is already in the image, and the enable that
    // guc_context_cancel_request sends when the last block ends makes the GuC pick it up.
    if (blocked_count(ce))
        return 0;
    if (enabled(ce)) {
        const u32 action[] = {GUC_ACTION_SCHED_CONTEXT, ce->guc_id};
        return intel_guc_send_retrying(guc, action, 2, 0, false);
    }
    // guc_g2h_sched_done refuses a reply without the pending flag and drops this reference, so
    // both are in place before the send and undone if it fails. ENABLED is set after a successful
    // send; a retry then sends the enable again and not a schedule action for a context the GuC
    // has not enabled.
    flags_set(ce, GUC_CTX_ENABLE_PENDING);
    (void)intel_context_get(ce);
    int err = send_sched_mode(guc, ce->guc_id, 1, false);
    if (err) {
        flags_clear(ce, GUC_CTX_ENABLE_PENDING);
        intel_context_put(ce);
        return err;
    }
    flags_set(ce, GUC_CTX_ENABLED);
    return 0;
}

void queue_request(vyra_sched_engine* se, vyra_request* rq)
{
    list_add_tail(&rq->sched.link, vyra_sched_lookup_priolist(se, rq_prio(rq)));
    rq_set_flag(rq, VYRA_FENCE_FLAG_PQUEUE);
}

bool queue_empty(vyra_sched_engine* se) { return !vyra_sched_first_priolist(se); }

void guc_submit_request(vyra_request* rq)
{
    vyra_guc* guc = guc_of(rq->engine);
    vyra_sched_engine* se = guc->sched;
    irq_lock_guard sched_lock;
    // A request goes out directly only when nothing is ahead of it. Passing a stalled or queued
    // request would break the submission order.
    if (submission_paused(guc) || guc->stalled_rq || !queue_empty(se)) {
        queue_request(se, rq);
        return;
    }
    (void)vyra_request_submit_locked(rq);
    set_lrc_tail(rq);
    int err = guc_send_request(guc, rq);
    // The request has been submitted and its tail written, so only the message is outstanding;
    // holding it in stalled_rq lets the tasklet repeat just the send.
    if (err == -EBUSY) {
        guc->stalled_rq = rq;
        tasklet_hi_schedule(&se->tasklet);
    } else if (err == -EPIPE) {
        submission_stop_dead(guc);
    }
}

// One step of the tasklet: whether something was sent.
bool dequeue_one_context(vyra_guc* guc)
{
    vyra_sched_engine* se = guc->sched;
    // A stalled request skips the queue and the tail update, as both were done before its send
    // first failed.
    vyra_request* last = guc->stalled_rq;
    if (!last) {
        while (vyra_priolist* p = vyra_sched_first_priolist(se)) {
            list_head *pos, *n;
            // Gathers consecutive requests of one context, across priority lists too, and stops at
            // the first of another context. With requests of contexts X, X and Y, one message
            // carries the second tail of X, and the next step sends Y. A list left through the
            // goto stays in the tree with its remaining requests.
            list_for_each_safe(pos, n, &p->requests) {
                vyra_request* rq = rq_of_link(pos);
                // Earlier requests of one context ride on its last tail.
                if (last && rq->context != last->context)
                    goto send;
                (void)vyra_request_submit_locked(rq);
                last = rq;
            }
            vyra_sched_remove_priolist(se, p);
        }
    send:
        if (!last)
            return false;
        set_lrc_tail(last);
    }
    int err = guc_send_request(guc, last);
    // With the channel dead a retry could not succeed, so the tasklet is stopped and the run ends;
    // later requests collect in the queue until a reset resumes it.
    if (err == -EPIPE) {
        submission_stop_dead(guc);
        return false;
    }
    if (err == -EBUSY) {
        guc->stalled_rq = last;
        // This run cleared the scheduled bit: a bare enqueue would be
        // skipped by the next pass and the request never sent.
        tasklet_hi_schedule(&se->tasklet);
        return false;
    }
    // Cleared once the message is out, which lets guc_submit_request send directly again when the
    // queue is empty.
    guc->stalled_rq = nullptr;
    return true;
}

void guc_submission_tasklet_run(tasklet* t)
{
    vyra_sched_engine* se = container_of(t, &vyra_sched_engine::tasklet);
    auto* guc = static_cast<vyra_guc*>(se->private_data);
    irq_lock_guard sched_lock;
    // A step returns false on an empty queue, a busy channel or a dead one, so the loop ends in
    // each case and the tasklet does not spin.
    while (dequeue_one_context(guc)) {
    }
    if (queue_empty(se))
        se->no_priolist = false;
}

// ---------------------------------------------------------------------------
// Priority tracking.

void guc_track_request(vyra_request* rq)
{
    intel_context* ce = rq->context;
    irq_lock_guard guc_lock;
    // From here the request is found through its context's list, which the rewind, the
    // cancellation and the hang search walk. Its band is set if it had none, or lowered in number
    // if it became more urgent while queued.
    list_del(&rq->sched.link);
    list_add_tail(&rq->sched.link, &ce->guc_requests);
    u8 band = intel_guc_priority_band(rq_prio(rq));
    if (rq->guc_prio == GUC_BAND_NONE || band < rq->guc_prio)
        band_take(ce, rq, band);
    band_recompute(guc_of(ce), ce);
}

void guc_untrack_request(vyra_request* rq)
{
    intel_context* ce = rq->context;
    {
        irq_lock_guard guc_lock;
        // The request leaves its context's list and its band in one guarded section, so a walk of
        // the list does not meet a request whose band has already been given back.
        list_del_init(&rq->sched.link);
        rq_clear_flag(rq, VYRA_FENCE_FLAG_PQUEUE);
        rq_set_flag(rq, VYRA_FENCE_FLAG_ACTIVE);
        band_give_back(ce, rq);
        band_recompute(guc_of(ce), ce);
    }
    // Pairs with the use counted in guc_request_setup. The id is not made idle here; guc_id_unpin
    // does that when the context is unpinned.
    __atomic_fetch_sub(&ce->guc_id_users, 1, __ATOMIC_ACQ_REL);
    vyra_request_notify_execute_now(rq);
}

void guc_request_priority_raise(vyra_request* rq, s32 priority)
{
    if (priority < 0 || rq->guc_prio == GUC_BAND_FINISHED)
        return;
    u8 band = intel_guc_priority_band(priority);
    intel_context* ce = rq->context;
    irq_lock_guard guc_lock;
    // A smaller band number is more urgent, so this can only raise: a request in band 1 ignores
    // band 2 but moves for band 0.
    if (rq->guc_prio != GUC_BAND_NONE && band >= rq->guc_prio)
        return;
    band_take(ce, rq, band);
    band_recompute(guc_of(ce), ce);
}

void guc_request_priority_retire(vyra_request* rq)
{
    intel_context* ce = rq->context;
    irq_lock_guard guc_lock;
    // A request that guc_untrack_request already finished has given its count back, and the test
    // keeps the band from being counted down twice.
    if (rq->guc_prio <= GUC_BAND_FINISHED - 1)
        band_give_back(ce, rq);
    rq->guc_prio = GUC_BAND_FINISHED;
    band_recompute(guc_of(ce), ce);
}

// ---------------------------------------------------------------------------
// The shared queue.

bool guc_sched_disabled(vyra_sched_engine* se) { return !se->tasklet.callback; }

void guc_sched_destroy(kref* ref)
{
    vyra_sched_engine* se = container_of(ref, &vyra_sched_engine::ref);
    auto* guc = static_cast<vyra_guc*>(se->private_data);
    // The tasklet is killed before the queue is freed, as a run in progress still uses it. With
    // guc->sched cleared, submission_paused reports true from then on.
    tasklet_kill(&se->tasklet);
    guc->sched = nullptr;
    kfree(se);
}

// ---------------------------------------------------------------------------
// Engine hooks.

int guc_engine_resume(gt_engine* engine)
{
    intel_uncore_unit* uncore = engine->uncore;
    u32 base = engine->mmio_base;
    // The caller must hold forcewake over this whole function, as the writes below go to engine
    // registers.
    intel_uncore_assert_fw_held(uncore, FORCEWAKE_ALL);
    intel_mocs_program_engine(engine);
    gt_signaler_reset(engine->breadcrumbs);
    intel_engine_write_hwsp_mask(engine, ~0u);
    intel_uncore_write(uncore, RING_HWS_PGA(base), static_cast<u32>(vyra_vma_offset(engine->hw_status_page.vma)));
    intel_uncore_write(uncore, RING_MODE_GEN7(base), masked_bit_enable(GEN11_GFX_DISABLE_LEGACY_MODE));
    // The ring is let go last, once the status page address and the mode are in place, so it does
    // not start with old settings. The read back makes sure the write has reached the device
    // before the function returns.
    intel_uncore_write(uncore, RING_MI_MODE(base), masked_bit_disable(STOP_RING));
    (void)intel_uncore_read(uncore, RING_MI_MODE(base));
    return 0;
}

void guc_engine_sanitize(gt_engine* engine)
{
    list_head* pos;
    // The seqnos of the timelines in the status page are reset first and the page is flushed
    // after, so the hardware reads the new values from memory and not what was there before.
    for (pos = engine->hw_status_page.timelines.next; pos != &engine->hw_status_page.timelines; pos = pos->next)
        gt_timeline_reset_seqno(container_of(pos, &gt_timeline::engine_link));
    zuv_clflush_range(engine->hw_status_page.addr, status_page_bytes);
    intel_engine_scrub_pinned_contexts(engine);
}

void guc_engine_release(gt_engine* engine)
{
    // The hook is cleared before the teardown, so that the status page it touches is not reached
    // through it afterwards.
    engine->scrub = nullptr;
    intel_engine_teardown_common(engine);
    lrc_free_wa_batch(engine);
}

void guc_engine_irq_handler(gt_engine* engine, u16 iir)
{
    if (iir & engine_irq_user)
        gt_signaler_queue(engine->breadcrumbs);
}

void guc_engine_set_default_submission(gt_engine* engine) { engine->request_submit = guc_submit_request; }

// The per-engine reset hooks do nothing because queue and context state are handled for the whole
// GuC at once, by the prepare, rewind, cancel and finish steps below.
void guc_nop_reset(gt_engine*) {}
void guc_nop_replay(gt_engine*, bool) {}

// Breadcrumb interrupts of one class go on and off together.
bool guc_breadcrumbs_irq_on(gt_signaler* b)
{
    vyra_gt* gt = b->irq_engine->gt;
    // The results are gathered without stopping at the first success, since each engine in the
    // mask has to have its interrupt turned on.
    bool any = false;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        if (b->engine_mask & engine->mask)
            any |= intel_engine_irq_on(engine);
    return any;
}

void guc_breadcrumbs_irq_off(gt_signaler* b)
{
    vyra_gt* gt = b->irq_engine->gt;
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt, id)
        if (b->engine_mask & engine->mask)
            intel_engine_irq_off(engine);
}

void share_breadcrumbs(gt_engine* engine)
{
    gt_engine* first = nullptr;
    // The class's lowest existing instance lends its breadcrumbs to the others. A virtual context
    // may run on one sibling or another, so the interrupt of whichever engine ran it must reach
    // the same signaler. The engine's own signaler is put before the pointer is replaced, and the
    // shared one learns this engine's mask bit below.
    for (u32 i = 0; i <= MAX_ENGINE_INSTANCE - 1 && !first; i++)
        first = engine->gt->engine_by_class[engine->engine_class][i];
    if (first && first != engine && first->breadcrumbs && first->breadcrumbs != engine->breadcrumbs) {
        gt_signaler_put(engine->breadcrumbs);
        engine->breadcrumbs = gt_signaler_get(first->breadcrumbs);
    }
    gt_signaler* b = engine->breadcrumbs;
    b->engine_mask |= engine->mask;
    b->irq_enable = guc_breadcrumbs_irq_on;
    b->irq_disable = guc_breadcrumbs_irq_off;
}


// ---------------------------------------------------------------------------
// Context operations.

int guc_context_alloc(intel_context* ce) { return lrc_alloc_context(ce, ce->engine); }

int guc_context_pre_pin(intel_context* ce, vyra_gem_ww_ctx* ww, void** vaddr)
{
    return execlist_context_prepare(ce, ce->engine, ww, vaddr);
}

// A moved image is re-registered with the GuC at the next submission.
int guc_pin_on(intel_context* ce, gt_engine* engine, void* vaddr)
{
    // The page-aligned part of the descriptor's low word is the image address it was built for:
    // with 4096-byte pages, 0x12345 compares as 0x12000. The test comes before the pin, while desc
    // still describes the earlier placement.
    u32 image = static_cast<u32>(vyra_vma_offset(ce->state));
    if ((static_cast<u32>(ce->lrc.desc) & ~(PAGE_SIZE - 1)) != image)
        (void)intel_context_set_flag(ce, CONTEXT_LRCA_DIRTY);
    return lrc_pin_context(ce, engine, vaddr);
}

int guc_context_pin(intel_context* ce, void* vaddr) { return guc_pin_on(ce, ce->engine, vaddr); }

int guc_virtual_context_alloc(intel_context* ce) { return lrc_alloc_context(ce, physical_engine(ce)); }

int guc_virtual_context_pre_pin(intel_context* ce, vyra_gem_ww_ctx* ww, void** vaddr)
{
    return execlist_context_prepare(ce, physical_engine(ce), ww, vaddr);
}

int guc_virtual_context_pin(intel_context* ce, void* vaddr) { return guc_pin_on(ce, physical_engine(ce), vaddr); }

// Every sibling stays awake while the context is in use: the GuC may place
// its work on any of them.
void guc_virtual_context_enter(intel_context* ce)
{
    for (u32 n = 0; gt_engine* sibling = guc_virtual_get_sibling(ce->engine, n); n++)
        intel_engine_wake_get(sibling);
    gt_timeline_enter(ce->timeline);
}

void guc_virtual_context_exit(intel_context* ce)
{
    // The reverse of the enter order: the timeline is left while the siblings are still awake.
    gt_timeline_exit(ce->timeline);
    for (u32 n = 0; gt_engine* sibling = guc_virtual_get_sibling(ce->engine, n); n++)
        intel_engine_wake_put(sibling);
}

void guc_virtual_serial_bump(gt_engine* ve)
{
    // The GuC decides where the work runs, so the serial of each sibling moves on as if that
    // sibling had received it.
    for (u32 n = 0; gt_engine* sibling = guc_virtual_get_sibling(ve, n); n++)
        sibling->work_serial++;
}

void guc_context_unpin(intel_context* ce)
{
    guc_id_unpin(guc_of(ce), ce);
    lrc_unpin_noop(ce);
}

void guc_context_post_unpin(intel_context* ce) { lrc_unmap_image(ce); }

// Scheduling off: the GuC confirms with a mode-done reply (the context's
// GuC lock held).
void prepare_disable(intel_context* ce)
{
    // Sets up what the reply will undo: the pending bit, a re-armed guc_blocked fence that
    // complete_blocked signals, and a reference. The reply also drops two pins, so a caller must
    // own two or add them before the disable is sent.
    ce->guc_sched |= GUC_SCHED_DISABLE_PENDING;
    flags_clear(ce, GUC_CTX_ENABLED);
    vyra_sw_fence_rearm(&ce->guc_blocked);
    (void)intel_context_get(ce);
}

void complete_blocked(intel_context* ce)
{
    if (!vyra_sw_fence_done(&ce->guc_blocked))
        vyra_sw_fence_finalize(&ce->guc_blocked);
}

void cancel_context_requests(intel_context* ce)
{
    {
        // The requests stay on the list and are only marked here. The signaler is queued after the
        // walk, so it finds them marked when it runs.
        irq_lock_guard guc_lock;
        list_head* pos;
        for (pos = ce->guc_requests.next; pos != &ce->guc_requests; pos = pos->next)
            if (vyra_request* marked = vyra_request_mark_eio(rq_of_link(pos)))
                vyra_request_put(marked);
    }
    gt_signaler_queue(ce->engine->breadcrumbs);
}

void guc_context_sched_disable(intel_context* ce)
{
    vyra_guc* guc = guc_of(ce);
    // With nothing scheduled at the GuC there is no reply to wait for, so the last two pins are
    // dropped here; otherwise guc_g2h_sched_done drops them.
    if (submission_paused(guc) || !in_table(guc, ce) || !enabled(ce)) {
        flags_clear(ce, GUC_CTX_ENABLED);
        intel_context_drop_pins(ce, 2);
        return;
    }
    u16 id;
    {
        irq_lock_guard guc_lock;
        // Pinned again meanwhile: those pins keep it scheduled.
        if (__atomic_load_n(&ce->pin_count, __ATOMIC_ACQUIRE) != 2) {
            // A count of 3 becomes 1: the two pins kept for a reply are given up because no
            // disable is sent.
            __atomic_fetch_sub(&ce->pin_count, 2, __ATOMIC_ACQ_REL);
            return;
        }
        prepare_disable(ce);
        id = ce->guc_id;
    }
    with_intel_rpm(rpm_of(guc)) (void)send_sched_mode(guc, id, 0, true);
}

void guc_context_ban(intel_context* ce, vyra_request*)
{
    vyra_guc* guc = guc_of(ce);
    // Whatever the tasklet is sending now is out before the ban.
    { irq_lock_guard sched_lock; }
    bool cancel = false;
    bool send_disable = false;
    bool pending = false;
    {
        irq_lock_guard guc_lock;
        ce->guc_sched |= GUC_SCHED_BANNED;
        // There are three outcomes. A context that is not scheduled has its requests cancelled at
        // once. With a disable already pending, only the preemption timeout is shortened, and the
        // banned bit makes that reply cancel the requests. Otherwise a disable is sent, with two
        // pins added for its reply to drop.
        pending = ce->guc_sched & GUC_SCHED_DISABLE_PENDING;
        if (submission_paused(guc) || (!enabled(ce) && !pending)) {
            cancel = true;
        } else if (!pending) {
            __atomic_fetch_add(&ce->pin_count, 2, __ATOMIC_ACQ_REL);
            prepare_disable(ce);
            send_disable = true;
        }
    }
    if (cancel) {
        cancel_context_requests(ce);
        return;
    }
    if (!send_disable) {
        if (id_valid(ce))
            send_preemption_timeout(guc, ce->guc_id, ban_preemption_timeout_us);
        return;
    }
    with_intel_rpm(rpm_of(guc))
    {
        // The timeout goes first, so that the disable forces running work off the engine after 1
        // us and not after the engine's configured time.
        send_preemption_timeout(guc, ce->guc_id, ban_preemption_timeout_us);
        (void)send_sched_mode(guc, ce->guc_id, 0, true);
    }
}

void guc_context_reset_image(intel_context* ce, u32 head, bool scrub);

void guc_context_cancel_request(intel_context* ce, vyra_request* rq)
{
    // A request whose submit fence has not signalled has not been handed to the GuC, so there is
    // nothing to take off the hardware.
    if (!vyra_sw_fence_done(&rq->submit))
        return;
    vyra_guc* guc = guc_of(ce);
    bool send = false;
    {
        irq_lock_guard sched_lock;
        // The block keeps guc_send_request from scheduling the context while its image is changed.
        // It is a count and not a bit, so overlapping cancellations hold it until the last one
        // ends.
        ce->guc_sched += GUC_SCHED_BLOCKED_STEP;
        if (enabled(ce) && !submission_paused(guc)) {
            __atomic_fetch_add(&ce->pin_count, 2, __ATOMIC_ACQ_REL);
            prepare_disable(ce);
            send = true;
        } else {
            flags_clear(ce, GUC_CTX_ENABLED);
        }
    }
    if (send)
        with_intel_rpm(rpm_of(guc)) (void)send_sched_mode(guc, ce->guc_id, 0, true);
    // The reply to the disable signals this fence. Changing the image before that could race with
    // hardware that is still running or saving the context.
    vyra_sw_fence_wait(&ce->guc_blocked);

    // A request that finished in the meantime is left alone. Otherwise it is turned into one to
    // skip and the image restarts at its head, so later requests in the ring can still run.
    if (!vyra_request_completed(rq)) {
        vyra_request_skip(rq);
        guc_context_reset_image(ce, rq->head, true);
    }
    (void)flush_work(&guc->ct.rx_work);

    bool enable = false;
    {
        irq_lock_guard sched_lock;
        // Only the last block enables the context again, seen as a count of 1 before its own step
        // comes off: with two cancellations open, the first to end sees 2 and leaves it. A banned
        // context or one with a disable pending stays off.
        if (!submission_paused(guc) && in_table(guc, ce) && intel_context_is_pinned(ce) &&
            !(ce->guc_sched & (GUC_SCHED_DISABLE_PENDING | GUC_SCHED_BANNED)) && blocked_count(ce) == 1) {
            // The pending flag and the reference are in place before the send because
            // guc_g2h_sched_done checks the one and drops the other.
            flags_set(ce, GUC_CTX_ENABLE_PENDING | GUC_CTX_ENABLED);
            (void)intel_context_get(ce);
            enable = true;
        }
        ce->guc_sched -= GUC_SCHED_BLOCKED_STEP;
    }
    if (enable)
        with_intel_rpm(rpm_of(guc)) (void)send_sched_mode(guc, ce->guc_id, 1, true);
}

void guc_context_free(intel_context* ce)
{
    lrc_release_context(ce);
    intel_context_fini(ce);
    // A virtual engine's context is embedded in guc_virtual_engine, so it is freed with that
    // struct after the base engine has let go of its references. Other contexts are allocations of
    // their own.
    if (!intel_engine_is_virtual(ce->engine)) {
        intel_context_free(ce);
        return;
    }
    auto* ve = container_of(ce, &guc_virtual_engine::context);
    virtual_engine_put_base(&ve->base);
    kfree(ve);
}

void guc_context_destroy(kref* ref)
{
    intel_context* ce = container_of(ref, &intel_context::ref);
    vyra_guc* guc = guc_of(ce);
    if (!id_valid(ce)) {
        guc_context_free(ce);
        return;
    }
    // When submission is paused, or the slot does not hold this context, no deregistration reply
    // is awaited and the id and memory go at once.
    if (submission_paused(guc) || table_lookup(guc, ce->guc_id) != ce) {
        guc_id_release(guc, ce);
        guc_context_free(ce);
        return;
    }
    bool gone;
    {
        irq_lock_guard contexts_lock;
        // The id may have been stolen since the test above. Once it is off the idle list it cannot
        // be taken any more.
        gone = !id_valid(ce);
        if (!gone)
            list_del_init(&ce->guc_id_link);
    }
    if (gone) {
        guc_context_free(ce);
        return;
    }
    bool paused;
    {
        irq_lock_guard guc_lock;
        // The pause is tested again in the section that sets the bit. With DESTROYED set, the
        // context belongs to the reply path: guc_g2h_deregister_done, or scrub_context in a reset,
        // releases the id and frees the memory, so it must not be freed here as well.
        paused = submission_paused(guc);
        if (!paused)
            ce->guc_sched |= GUC_SCHED_DESTROYED;
    }
    if (paused) {
        guc_id_release(guc, ce);
        guc_context_free(ce);
        return;
    }
    with_intel_rpm(rpm_of(guc))
    {
        flags_clear(ce, GUC_CTX_REGISTERED);
        (void)send_deregister(guc, ce->guc_id);
    }
}

// ---------------------------------------------------------------------------
// Rewind after a reset.

void guc_context_reset_image(intel_context* ce, u32 head, bool scrub)
{
    // A banned context is not sent to the GuC again, so its image needs no repair.
    if (intel_context_test_flag(ce, CONTEXT_BANNED))
        return;
    gt_engine* engine = physical_engine(ce);
    if (scrub)
        lrc_init_context_regs(ce, engine, true);
    // Only the low word of the descriptor is replaced. The head is wrapped to the ring, whose size
    // must be a power of two for the mask to work: with 4096 bytes, 5000 becomes 904.
    ce->lrc.desc = (ce->lrc.desc & ~0xffffffffull) |
                   static_cast<u32>(lrc_refresh_regs(ce, engine, head & (ce->ring->size - 1)));
}

void guc_context_rewind(vyra_guc* guc, intel_context* ce, bool stalled)
{
    (void)intel_context_get(ce);
    {
        irq_lock_guard guc_lock;
        // A reset context is no longer scheduled by the GuC, so the flag goes and the next request
        // sends an enable. If an enable is still pending, its reply is yet to come and the flag
        // stays.
        if (!(flags_of(ce) & GUC_CTX_ENABLE_PENDING))
            flags_clear(ce, GUC_CTX_ENABLED);
    }
    u32 head;
    vyra_request* rq = intel_context_find_active_request(ce);
    if (!rq) {
        // With no unfinished request the ring restarts at its tail, so nothing is executed twice,
        // and the registers are not scrubbed.
        head = ce->ring->tail;
        stalled = false;
    } else {
        // A request that had not started cannot have caused the hang, so it is treated as one that
        // merely has to be replayed.
        stalled = stalled && vyra_request_started(rq);
        head = rq->head & (ce->ring->size - 1);
        vyra_request_mark_reset(rq, stalled);
    }
    guc_context_reset_image(ce, head, stalled);

    if (vyra_sched_engine* se = guc->sched) {
        irq_lock_guard sched_lock;
        list_head* list = nullptr;
        s32 prio = prio_min;
        list_head *pos, *prev;
        // The walk goes from the newest request to the oldest and puts each at the front of its
        // priority list. Requests 1, 2 and 3 are therefore queued again as 1, 2, 3, ahead of later
        // ones of the same priority. The previous link is saved because the request leaves this
        // list.
        for (pos = ce->guc_requests.prev, prev = pos->prev; pos != &ce->guc_requests; pos = prev, prev = pos->prev) {
            vyra_request* r = rq_of_link(pos);
            if (vyra_request_completed(r))
                continue;
            list_del_init(&r->sched.link);
            vyra_request_unsubmit_locked(r);
            // Back in the queue: no longer held for the GuC's room.
            if (r == guc->stalled_rq)
                guc->stalled_rq = nullptr;
            // The priority list is looked up again only when the priority changes; neighbouring
            // requests of equal priority reuse it.
            if (!list || rq_prio(r) != prio) {
                prio = rq_prio(r);
                list = vyra_sched_lookup_priolist(se, prio);
            }
            list_add(&r->sched.link, list);
            rq_set_flag(r, VYRA_FENCE_FLAG_PQUEUE);
        }
    }
    intel_context_put(ce);
}

// Every context the GuC knows, pinned ones only when asked.
template <typename Visit>
void for_each_table_context(vyra_guc* guc, bool pinned_only, Visit visit)
{
    // The walk goes on from the index and does not touch an entry after its visit, so a visitor
    // may remove or free the context it was given, as scrub_context does.
    u32 index = 0;
    for (void* entry = xa_find_from(&guc->context_table, &index, GUC_MAX_CONTEXT_ID, XA_PRESENT); entry;
         entry = xa_find_next(&guc->context_table, &index, GUC_MAX_CONTEXT_ID, XA_PRESENT)) {
        auto* ce = static_cast<intel_context*>(entry);
        if (pinned_only && !intel_context_is_pinned(ce))
            continue;
        visit(ce);
    }
}

void table_clear(vyra_guc* guc)
{
    u32 index = 0;
    while (xa_find_from(&guc->context_table, &index, GUC_MAX_CONTEXT_ID, XA_PRESENT)) {
        table_remove(guc, static_cast<u16>(index));
        // The search starts over after a removal and ends when the table is empty. The contexts
        // keep their ids, so their next submission finds an empty slot and registers them again.
        index = 0;
    }
}

// The reply state of a context the reset took away from the GuC.
void scrub_context(vyra_guc* guc, intel_context* ce)
{
    u32 flags;
    u32 sched;
    {
        irq_lock_guard guc_lock;
        flags = flags_of(ce);
        sched = ce->guc_sched;
        // The old state is copied and wiped in one guarded section, then the copies decide what
        // the outstanding replies would have done: drop references and pins, release held
        // requests, free a destroyed context. A reply handled later finds no pending bit and
        // cannot do it again.
        __atomic_store_n(&ce->guc_flags, 0u, __ATOMIC_RELEASE);
        ce->guc_sched &= ~GUC_SCHED_LOW_BITS;
    }
    bool enable_pending = flags & GUC_CTX_ENABLE_PENDING;
    bool destroyed = sched & GUC_SCHED_DESTROYED;
    bool wait_dereg = sched & GUC_SCHED_WAIT_DEREGISTER;
    if (enable_pending || destroyed || wait_dereg) {
        // The reply is given up on: an idle wait may be sleeping for it.
        guc_owed_reply_done(guc);
        if (wait_dereg) {
            irq_lock_guard guc_lock;
            guc_release_context_fences(ce);
        }
        if (destroyed) {
            guc_id_release(guc, ce);
            guc_context_free(ce);
        }
        if (enable_pending || wait_dereg)
            intel_context_put(ce);
        // The context has just been freed, so nothing after this may touch it.
        if (destroyed)
            return;
    }
    if (sched & GUC_SCHED_DISABLE_PENDING) {
        {
            irq_lock_guard guc_lock;
            guc_release_context_fences(ce);
        }
        // The steps of a disable reply, done on the GuC's behalf: a ban cancels its requests, the
        // two pins go, and completing the fence frees a cancellation that waits for it.
        if (sched & GUC_SCHED_BANNED)
            cancel_context_requests(ce);
        intel_context_drop_pins(ce, 2);
        guc_owed_reply_done(guc);
        complete_blocked(ce);
        intel_context_put(ce);
    }
}

// ---------------------------------------------------------------------------
// Messages from the GuC.

intel_context* g2h_context(vyra_guc* guc, u32 id)
{
    // The id comes out of a message, so it is checked against the largest id before it is used as
    // a table index.
    if (id > GUC_MAX_CONTEXT_ID) {
        intel_guc_err(guc, "Invalid desc_idx %u\n", id);
        return nullptr;
    }
    intel_context* ce = table_lookup(guc, id);
    if (!ce)
        intel_guc_err(guc, "Context is NULL, desc_idx %u\n", id);
    return ce;
}

bool g2h_length_ok(vyra_guc* guc, u32 len, u32 want, bool at_least)
{
    if (at_least ? len >= want : len == want)
        return true;
    intel_guc_err(guc, "Invalid length %u\n", len);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// The interface.

u8 intel_guc_priority_band(s32 priority)
{
    // A lower band is more urgent: 1026 gives band 0, 1 to 1025 give band 1, 0 gives band 2 and
    // negative priorities give band 3.
    if (priority > static_cast<s32>(band_urgent_above))
        return 0;
    if (priority > 0)
        return 1;
    return priority == 0 ? 2 : 3;
}

void intel_guc_submission_setup_early(vyra_guc* guc)
{
    vyra_device* dev = gt_of(guc)->device;
    guc->can_submit = intel_guc_is_supported(guc) && GRAPHICS_VER(dev) >= 11;
    // Bit 0 of enable_guc asks for submission, so a value of 2 leaves this false even where
    // can_submit is true. The RC and SLPC early set-ups read both flags and have to come later.
    guc->wants_submit = guc->can_submit && (dev->params.enable_guc & 1);
}

int intel_guc_submission_bring_up(vyra_guc* guc)
{
    // A repeated bring-up keeps the pool, table and ids; starting them afresh would hand out ids
    // that live contexts still hold.
    if (guc->desc_pool_binding)
        return 0;
    int err = intel_guc_alloc_mapped_buffer(guc, GUC_CONTEXT_POOL_BYTES, &guc->desc_pool_binding, &guc->desc_pool_map);
    if (err)
        return err;
    guc->context_table = {XA_FLAGS_LOCK_IRQ, nullptr};
    guc->id_pool = ida_pool_initial();
    list_init(&guc->idle_ids);
    return 0;
}

void intel_guc_submission_tear_down(vyra_guc* guc)
{
    if (!guc->desc_pool_binding)
        return;
    vyra_vma_unpin_and_drop(&guc->desc_pool_binding, VYRA_VMA_RELEASE_MAP);
    guc->desc_pool_map = nullptr;
    xa_teardown(&guc->context_table);
    ida_teardown(&guc->id_pool);
    // This is the reference from the queue's creation. The engines hold their own, so the queue is
    // freed when the last of them lets go.
    if (vyra_sched_engine* se = guc->sched)
        vyra_sched_engine_put(se);
}

void intel_guc_submission_start(vyra_guc* guc)
{
    // A newly loaded GuC has no registrations. Entries left from before would make
    // guc_context_register deregister ids this GuC was never given.
    table_clear(guc);
    gt_engine* engine;
    u32 id;
    for_each_gt_engine(engine, gt_of(guc), id) {
        list_head* pos;
        for (pos = engine->pinned_contexts.next; pos != &engine->pinned_contexts; pos = pos->next) {
            intel_context* ce = container_of(pos, &intel_context::pinned_link);
            // A pinned context that gets no id is skipped; guc_request_setup tries again when it
            // next has a request.
            if (!id_valid(ce) && guc_id_pin(guc, ce) < 0)
                continue;
            (void)guc_context_register(guc, ce, true);
        }
    }
}

void intel_guc_submission_stop(vyra_guc*) {}

int intel_guc_engine_setup(gt_engine* engine)
{
    vyra_guc* guc = guc_of(engine);
    // The first engine to be set up creates the queue, and later ones find it here. One queue and
    // one tasklet therefore order the requests of the engines on this GuC.
    if (!guc->sched) {
        vyra_sched_engine* se = vyra_sched_engine_new(0);
        if (!se)
            return -ENOMEM;
        se->schedule = vyra_schedule;
        se->disabled = guc_sched_disabled;
        se->private_data = guc;
        se->destroy = guc_sched_destroy;
        se->bump_inflight_request_prio = guc_request_priority_raise;
        se->retire_inflight_request_prio = guc_request_priority_retire;
        tasklet_setup_callback(&se->tasklet, guc_submission_tasklet_run);
        guc->sched = se;
    }
    // The engine gives up the queue it came with and takes a reference to the shared one, so each
    // engine can be released on its own.
    vyra_sched_engine_put(engine->sched_engine);
    engine->sched_engine = vyra_sched_engine_get(guc->sched);

    engine->restart = guc_engine_resume;
    engine->ctx_ops = &guc_ctx_ops;
    engine->request_setup = guc_request_setup;
    engine->track_request = guc_track_request;
    engine->untrack_request = guc_untrack_request;
    engine->reset_begin = guc_nop_reset;
    engine->reset_replay = guc_nop_replay;
    engine->reset_abort = guc_nop_reset;
    engine->reset_end = guc_nop_reset;
    engine->install_submission = guc_engine_set_default_submission;
    engine->emit_start_breadcrumb = gen8_emit_init_breadcrumb;
    engine->emit_batch_start = gen8_emit_bb_start;
    u32 ver = GRAPHICS_VER(engine->device);
    const gen8_emitters e = gen8_engine_emitters(engine->engine_class == RENDER_CLASS, ver);
    engine->emit_cache_flush = e.flush;
    engine->emit_final_breadcrumb = e.fini;
    engine->irq_keep_mask = engine_irq_user;
    engine->irq_service = guc_engine_irq_handler;
    engine->flags |= VYRA_ENGINE_HAS_PREEMPTION | VYRA_ENGINE_HAS_TIMESLICES;

    // This runs for each engine as it is set up, so the shared signaler's mask grows until it
    // covers the engines of the class.
    share_breadcrumbs(engine);
    lrc_build_wa_batch(engine);
    engine->scrub = guc_engine_sanitize;
    engine->backend_release = guc_engine_release;
    return 0;
}

int intel_guc_wait_outstanding_g2h(vyra_guc* guc, s32* counter, bool interruptible, s32 timeout)
{
    auto done = [counter] { return __atomic_load_n(counter, __ATOMIC_ACQUIRE) == 0; };
    if (done())
        return 0;
    // A timeout of 0 turns the call into a poll: nothing owed gives 0 and otherwise -ETIME,
    // without sleeping.
    if (!timeout)
        return -ETIME;
    s32 left = interruptible ? wait_event_interruptible_timeout(&guc->ct.wq, done, timeout)
                             : wait_event_timeout(&guc->ct.wq, done, timeout);
    if (left < 0)
        return -EINTR;
    // Success after sleeping returns the time left, which is positive, so callers have to test for
    // a negative result and not for a nonzero one.
    return left ? left : -ETIME;
}

int intel_guc_wait_idle(vyra_guc* guc, s32 timeout)
{
    if (!intel_guc_submission_is_used(guc))
        return 0;
    return intel_guc_wait_outstanding_g2h(guc, &guc->owed_replies, true, timeout);
}

// ---------------------------------------------------------------------------
// Messages from the GuC.

int guc_g2h_deregister_done(vyra_guc* guc, const u32* msg, u32 len)
{
    if (!g2h_length_ok(guc, len, 1, true))
        return -EPROTO;
    intel_context* ce = g2h_context(guc, msg[0]);
    if (!ce)
        return -EPROTO;
    // The two reasons for a deregistration end differently. A wait for a reused id or moved image
    // goes on to register the context, while a destroyed context is freed here and must not be
    // touched again.
    if (ce->guc_sched & GUC_SCHED_WAIT_DEREGISTER) {
        // The id is free at the GuC now: the descriptor already describes
        // this context.
        with_intel_rpm(rpm_of(guc))
        {
            if (!send_register(guc, ce->guc_id, true))
                flags_set(ce, GUC_CTX_REGISTERED);
        }
        {
            // The held requests are released after the registration is sent, so that none of them
            // reaches the GuC under an id it does not know yet.
            irq_lock_guard guc_lock;
            guc_release_context_fences(ce);
        }
        intel_context_put(ce);
    } else if (ce->guc_sched & GUC_SCHED_DESTROYED) {
        guc_id_release(guc, ce);
        guc_context_free(ce);
    }
    // The count drops last, so a caller woken by an idle GuC finds the context work of this reply
    // done.
    guc_owed_reply_done(guc);
    return 0;
}

int guc_g2h_sched_done(vyra_guc* guc, const u32* msg, u32 len)
{
    if (!g2h_length_ok(guc, len, 2, true))
        return -EPROTO;
    intel_context* ce = g2h_context(guc, msg[0]);
    if (!ce)
        return -EPROTO;
    u32 flags = flags_of(ce);
    // A mode reply has to match an enable or disable that is pending on a context not being
    // destroyed. Accepting another would drop a reference and a count that nobody took.
    if ((ce->guc_sched & GUC_SCHED_DESTROYED) ||
        (!(flags & GUC_CTX_ENABLE_PENDING) && !(ce->guc_sched & GUC_SCHED_DISABLE_PENDING))) {
        intel_guc_err(guc, "Bad context sched_state 0x%x, 0x%x, desc_idx %u\n", flags, ce->guc_sched, msg[0]);
        return -EPROTO;
    }
    // With both an enable and a disable pending, this reply settles the enable, and the next one
    // finds only the disable's bit.
    if (flags & GUC_CTX_ENABLE_PENDING) {
        flags_clear(ce, GUC_CTX_ENABLE_PENDING);
    } else {
        intel_context_drop_pins(ce, 2);
        bool banned;
        {
            irq_lock_guard guc_lock;
            banned = ce->guc_sched & GUC_SCHED_BANNED;
            // The pending bit is cleared and the held requests are released in one guarded
            // section. guc_request_setup tests the bit in such a section too, so no request can
            // join the list after it was emptied and wait for a reply that has already come.
            ce->guc_sched &= ~(GUC_SCHED_DISABLE_PENDING | GUC_SCHED_BANNED);
            guc_release_context_fences(ce);
        }
        // Signalled after the pending bit is cleared, because guc_context_cancel_request, woken by
        // this, enables the context again only if no disable is pending.
        complete_blocked(ce);
        if (banned)
            cancel_context_requests(ce);
    }
    guc_owed_reply_done(guc);
    intel_context_put(ce);
    return 0;
}

int guc_g2h_context_reset(vyra_guc* guc, const u32* msg, u32 len)
{
    if (!g2h_length_ok(guc, len, 1, false))
        return -EPROTO;
    intel_context* ce = g2h_context(guc, msg[0]);
    if (!ce)
        return -EPROTO;
    // A banned context is not to be replayed, and a blocked one is being repaired by
    // guc_context_cancel_request, which resets the image itself.
    if (intel_context_test_flag(ce, CONTEXT_BANNED) || blocked_count(ce))
        return 0;
    gt_engine* engine = physical_engine(ce);
    engine->hung.context = ce;
    with_intel_rpm(rpm_of(guc))
    {
        engine->device->gpu_error.engine_reset_count[engine->user_class & 3]++;
        guc_context_rewind(guc, ce, true);
        // The rewind moved unfinished requests back to the queue, where they would stay until some
        // other event if the tasklet were not scheduled.
        if (guc->sched)
            tasklet_hi_schedule(&guc->sched->tasklet);
    }
    return 0;
}

int guc_g2h_engine_failure(vyra_guc* guc, const u32* msg, u32 len)
{
    if (!g2h_length_ok(guc, len, 3, false))
        return -EPROTO;
    u32 cls = msg[0], instance = msg[1], reason = msg[2];
    vyra_gt* gt = gt_of(guc);
    // Class and instance come from the message, so both are checked before they index the engine
    // table; a valid pair can still name an engine that does not exist, which also gives null.
    gt_engine* engine =
        cls <= MAX_ENGINE_CLASS && instance <= MAX_ENGINE_INSTANCE ? gt->engine_by_class[cls][instance] : nullptr;
    if (!engine) {
        intel_guc_err(guc, "Invalid engine %d:%d\n", static_cast<int>(cls), static_cast<int>(instance));
        return -EPROTO;
    }
    // The GuC could not recover the engine by itself, so the hang report for this engine's mask
    // passes the matter to the host's reset handling.
    intel_gt_report_hang(gt, engine->mask, VYRA_ERROR_CAPTURE, "GuC failed to reset %s (reason=0x%08x)\n",
                         engine->name, reason);
    return 0;
}

// ---------------------------------------------------------------------------
// Reset steps.

void intel_guc_submission_prepare_reset(vyra_guc* guc)
{
    if (!submission_set_up(guc))
        return;
    vyra_gt* gt = gt_of(guc);
    intel_gt_heartbeats_stop(gt);
    // New sends are stopped before the interrupt is turned off. The empty guarded sections that
    // follow let an interrupt handler or submission already inside one finish, so the draining
    // below works on a quiet queue.
    guc_submission_pause(guc, true);
    if (guc->sched)
        guc->sched->tasklet.callback = nullptr;
    guc->irq_hooks->disable(guc);
    { irq_lock_guard gt_irq_lock; }
    { irq_lock_guard sched_lock; }
    // Replies that already arrived are handled the normal way, in at most 4 rounds of up to 5
    // jiffies. What is still owed after that is settled by scrub_context.
    for (u32 i = 0; i < reset_drain_tries && __atomic_load_n(&guc->owed_replies, __ATOMIC_ACQUIRE); i++) {
        intel_guc_ct_handle_event(&guc->ct);
        (void)wait_event_timeout(&guc->ct.wq, [guc] {
            irq_lock_guard lock;
            return list_empty(&guc->ct.incoming);
        }, reset_drain_wait_jiffies);
    }
    // Unpinned contexts are included, because one waiting for its destruction has no pins left but
    // still has to be released and freed.
    for_each_table_context(guc, false, [guc](intel_context* ce) {
        { irq_lock_guard guc_lock; }
        scrub_context(guc, ce);
    });
}

void intel_guc_submission_rewind(vyra_guc* guc, bool stalled)
{
    if (!submission_set_up(guc))
        return;
    for_each_table_context(guc, true, [guc, stalled](intel_context* ce) { guc_context_rewind(guc, ce, stalled); });
    // Emptied after the rewind, which finds its contexts through the table. The reset GuC has lost
    // its registrations, so the empty slots make later submissions register again.
    table_clear(guc);
}

void intel_guc_submission_cancel_all(vyra_guc* guc)
{
    for_each_table_context(guc, true, [](intel_context* ce) { cancel_context_requests(ce); });
    if (vyra_sched_engine* se = guc->sched) {
        irq_lock_guard sched_lock;
        // Queued requests are not on their context's list yet, so the walk above did not reach
        // them. They are submitted and marked with -EIO here, one priority list at a time, until
        // the tree is empty.
        while (vyra_priolist* p = vyra_sched_first_priolist(se)) {
            list_head *pos, *n;
            list_for_each_safe(pos, n, &p->requests) {
                vyra_request* rq = rq_of_link(pos);
                list_del_init(&rq->sched.link);
                (void)vyra_request_submit_locked(rq);
                if (vyra_request* marked = vyra_request_mark_eio(rq))
                    vyra_request_put(marked);
            }
            vyra_sched_remove_priolist(se, p);
        }
        // One held for the GuC's room goes with the rest.
        if (vyra_request* rq = guc->stalled_rq) {
            guc->stalled_rq = nullptr;
            if (vyra_request* marked = vyra_request_mark_eio(rq))
                vyra_request_put(marked);
        }
        se->queue_priority_hint = prio_min;
        se->queue = {};
    }
    // Comes last because the first step needs the table to find the pinned contexts.
    table_clear(guc);
}

void intel_guc_submission_finish_reset(vyra_guc* guc)
{
    vyra_gt* gt = gt_of(guc);
    // A wedged GT keeps its tasklet paused, since nothing more is to be sent to it.
    if (!submission_set_up(guc) || intel_gt_is_wedged(gt))
        return;
    // Replies from before the reset will not arrive, and a leftover count would keep
    // intel_guc_wait_idle waiting for them.
    __atomic_store_n(&guc->owed_replies, 0, __ATOMIC_RELEASE);
    (void)intel_guc_ads_update_policies(guc);
    if (vyra_sched_engine* se = guc->sched) {
        irq_lock_guard sched_lock;
        se->tasklet.callback = guc_submission_tasklet_run;
        se->tasklet.use_callback = 1;
        // One decrement undoes the pause because pauses do not stack. When the count reaches 0 the
        // tasklet is scheduled, so that requests queued by the rewind or during the reset are sent
        // without waiting for a new one.
        if (se->tasklet.count && --se->tasklet.count == 0)
            tasklet_hi_schedule(&se->tasklet);
    }
    intel_gt_heartbeats_start(gt);
}

// ---------------------------------------------------------------------------
// Hang support.

void intel_guc_mark_hung_context(gt_engine* engine)
{
    vyra_guc* guc = guc_of(engine);
    if (!submission_set_up(guc))
        return;
    bool found = false;
    for_each_table_context(guc, true, [&](intel_context* ce) {
        // The walk cannot be stopped from inside, so later visits return at once and the first
        // match stands. Comparing masks also finds a virtual context that may have been running on
        // this engine.
        if (found || !(ce->engine->mask & engine->mask))
            return;
        irq_lock_guard guc_lock;
        list_head* pos;
        for (pos = ce->guc_requests.next; pos != &ce->guc_requests && !found; pos = pos->next) {
            if (vyra_request_state(rq_of_link(pos)) == request_state_on_ring) {
                engine->hung.context = ce;
                found = true;
            }
        }
    });
}

void intel_guc_dump_engine_requests(gt_engine* engine, vyra_request*, drm_print_sink* p)
{
    vyra_guc* guc = guc_of(engine);
    for_each_table_context(guc, true, [&](intel_context* ce) {
        // Compares the engine itself and not its mask, so requests of a virtual engine are not
        // listed under its siblings.
        if (ce->engine != engine)
            return;
        irq_lock_guard guc_lock;
        list_head* pos;
        for (pos = ce->guc_requests.next; pos != &ce->guc_requests; pos = pos->next)
            vyra_request_show(p, rq_of_link(pos), "\t\t", 0);
    });
}

bool intel_guc_virtual_has_heartbeat(gt_engine* engine)
{
    gt_engine* sibling;
    u32 id;
    // One sibling with a nonzero interval is enough, since a virtual engine has no heartbeat
    // setting of its own to look at.
    for_each_gt_engine(sibling, engine->gt, id)
        if ((engine->mask & sibling->mask) && sibling->props.heartbeat_interval_ms)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Dumps.

void intel_guc_print_submission_state(vyra_guc* guc, drm_print_sink* p)
{
    vyra_sched_engine* se = guc->sched;
    if (!se)
        return;
    drm_printer_printf(p, "GuC Number Outstanding Submission G2H: %u\n",
                       static_cast<u32>(__atomic_load_n(&guc->owed_replies, __ATOMIC_ACQUIRE)));
    drm_printer_printf(p, "GuC tasklet count: %u\n\n", se->tasklet.count);
    irq_lock_guard sched_lock;
    drm_printer_printf(p, "Requests in GuC submit tasklet:\n");
    // The lists are walked in tree order and left in place, which is the order the tasklet would
    // take them in. The guard keeps it from removing a list in the middle of the walk.
    for (vyra_priolist* pl = vyra_sched_first_priolist(se); pl;) {
        list_head* pos;
        for (pos = pl->requests.next; pos != &pl->requests; pos = pos->next) {
            vyra_request* rq = rq_of_link(pos);
            drm_printer_printf(p, "guc_id=%u, seqno=%llu\n", rq->context->guc_id,
                               static_cast<unsigned long long>(rq->fence.seqno));
        }
        rb_tree_node* next = rb_successor(&pl->node);
        pl = next ? container_of(next, &vyra_priolist::node) : nullptr;
    }
    drm_printer_printf(p, "\n");
}

void intel_guc_print_context_table(vyra_guc* guc, drm_print_sink* p)
{
    for_each_table_context(guc, false, [p](intel_context* ce) {
        drm_printer_printf(p, "GuC lrc descriptor %u:\n", ce->guc_id);
        drm_printer_printf(p, "\tHW Context Desc: 0x%08x\n", static_cast<u32>(ce->lrc.desc));
        // The image can be read only while its register state is mapped, so a context without a
        // ring or mapping prints neither head nor tail.
        if (ce->ring && ce->lrc.reg_state) {
            drm_printer_printf(p, "\t\tLRC Head: Internal %u, Memory %u\n", ce->ring->head,
                               ce->lrc.reg_state[CTX_RING_HEAD]);
            drm_printer_printf(p, "\t\tLRC Tail: Internal %u, Memory %u\n", ce->ring->tail,
                               ce->lrc.reg_state[CTX_RING_TAIL]);
        }
        drm_printer_printf(p, "\t\tContext Pin Count: %u\n", static_cast<u32>(ce->pin_count));
        drm_printer_printf(p, "\t\tGuC ID Ref Count: %u\n", static_cast<u32>(ce->guc_id_users));
        drm_printer_printf(p, "\t\tSchedule State: 0x%x, 0x%x\n\n", ce->guc_sched, flags_of(ce));
        drm_printer_printf(p, "\t\tPriority: %d\n", ce->guc_band);
        drm_printer_printf(p, "\t\tNumber Requests (lower index == higher priority)\n");
        for (int b = 0; b < GUC_BAND_COUNT; b++)
            drm_printer_printf(p, "\t\tNumber requests in priority band[%d]: %d\n", b,
                               static_cast<int>(ce->guc_band_counts[b]));
        drm_printer_printf(p, "\n");
    });
}

// Used for contexts on physical engines. get_sibling is null because such an engine has no
// siblings to choose from, and create_virtual is the way to a context that uses the second table.
const context_ops guc_ctx_ops = {
    .flags = 0,
    .alloc = guc_context_alloc,
    .ban = guc_context_ban,
    .pre_pin = guc_context_pre_pin,
    .pin = guc_context_pin,
    .unpin = guc_context_unpin,
    .post_unpin = guc_context_post_unpin,
    .cancel_request = guc_context_cancel_request,
    .enter = intel_context_enter_engine,
    .exit = intel_context_exit_engine,
    .sched_disable = guc_context_sched_disable,
    .reset = lrc_reset_context,
    .destroy = guc_context_destroy,
    .create_virtual = guc_create_virtual_engine,
    .get_sibling = nullptr,
};

// Allocation, pre-pin and pin differ from the table above because a virtual engine has no
// registers of its own: they use its first sibling. Enter and exit handle the siblings together,
// while ban, cancel, disable and destroy are shared, as the GuC sees one ordinary context.
const context_ops guc_virtual_ctx_ops = {
    .flags = 0,
    .alloc = guc_virtual_context_alloc,
    .ban = guc_context_ban,
    .pre_pin = guc_virtual_context_pre_pin,
    .pin = guc_virtual_context_pin,
    .unpin = guc_context_unpin,
    .post_unpin = guc_context_post_unpin,
    .cancel_request = guc_context_cancel_request,
    .enter = guc_virtual_context_enter,
    .exit = guc_virtual_context_exit,
    .sched_disable = guc_context_sched_disable,
    .reset = nullptr,
    .destroy = guc_context_destroy,
    .create_virtual = nullptr,
    .get_sibling = guc_virtual_get_sibling,
};

intel_context* guc_create_virtual_engine(gt_engine** siblings, u32 count, unsigned long)
{
    auto* ve = static_cast<guc_virtual_engine*>(kzalloc(sizeof(guc_virtual_engine), ALLOC_KERNEL));
    if (!ve)
        return ERR_PTR<intel_context>(-ENOMEM);
    gt_engine* base = &ve->base;
    // Read before the loop, so the caller must pass at least one sibling.
    gt_engine* first = siblings[0];
    base->device = first->device;
    base->gt = first->gt;
    base->uncore = first->uncore;
    base->id = VIRTUAL_ENGINE_ID;
    base->legacy_index = -1;
    base->user_class = VIRTUAL_ENGINE_USER_CLASS_NONE;
    base->instance = VIRTUAL_ENGINE_INSTANCE;
    base->user_instance = VIRTUAL_ENGINE_USER_INSTANCE;
    base->late_semaphore_mask = ~0u;
    str_printf(base->name, sizeof(base->name), "%s", "virtual");
    // The virtual engine holds its own reference to the shared queue, so its requests are ordered
    // with those of the physical engines.
    base->sched_engine = vyra_sched_engine_get(guc_of(first)->sched);
    base->ctx_ops = &guc_virtual_ctx_ops;
    base->request_setup = guc_request_setup;
    base->serial_bump = guc_virtual_serial_bump;
    base->request_submit = guc_submit_request;
    base->flags = VYRA_ENGINE_IS_VIRTUAL;
    // The context is set up before the siblings are checked, so that the error path can undo
    // everything by putting it.
    intel_context_setup(&ve->context, base);

    for (u32 n = 0; n < count; n++) {
        gt_engine* sibling = siblings[n];
        // Masks of distinct engines do not overlap, so a bit that is already set means the same
        // sibling was passed twice, and the GuC would be given fewer engines than the caller
        // counted.
        if (sibling->mask & base->mask) {
            drm_debug_print(DRM_DBG_CAT_CORE, "duplicate %s entry in load balancer\n", sibling->name);
            goto err_put;
        }
        base->mask |= sibling->mask;
        if (n > 0) {
            if (sibling->engine_class != base->engine_class) {
                drm_debug_print(DRM_DBG_CAT_CORE, "invalid mixing of engine class, sibling %d, already %d\n",
                                sibling->engine_class, base->engine_class);
                goto err_put;
            }
            continue;
        }
        // The first sibling supplies the kind, the signaler and the time limits, and later ones of
        // the same class only widen the mask. With siblings at bits 2 and 3, the mask ends as
        // 0b1100.
        virtual_engine_take_sibling_kind(base, sibling, count);
        base->breadcrumbs = gt_signaler_get(sibling->breadcrumbs);
        base->flags |= sibling->flags;
        base->props.timeslice_duration_ms = sibling->props.timeslice_duration_ms;
        base->props.preempt_timeout_ms = sibling->props.preempt_timeout_ms;
    }
    return &ve->context;

err_put:
    // Dropping the last reference leads to guc_context_destroy. The context has no id yet, so
    // guc_context_free runs at once and frees the whole struct with the references the base engine
    // took.
    intel_context_put(&ve->context);
    return ERR_PTR<intel_context>(-EINVAL);
}

}  // namespace vmod
