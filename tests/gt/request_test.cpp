// Timelines, rings, contexts and requests on the test's back end: a
// request's whole life, seqnos and their slot on a wrap, ring reservations
// that wrap and wait for space, the pin protocol, waits that time out and
// the payload of a failed request.
#include "gem/ggtt_support.h"
#include "support/gt_backend.h"
#include "support/plain_fence.h"

#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_syncmap.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/jiffies.h>
#include <vantu/workqueue.h>

#include <string>
#include <vector>

using namespace vmod;
using gt_test::backend;

// Tests on a pinned context of the render engine, released after body.
class Requests : public ggtt_test::GgttTest {
protected:
    void run_on_context(std::function<void(vyra_device*, intel_context*)> body)
    {
        run_engines([&](vyra_device* dev) {
            intel_context* ce = gt_test::pinned_context(gt_test::engine(dev, RCS0));
            ASSERT_NE(ce, nullptr);
            body(dev, ce);
            gt_test::release_context(ce);
        });
    }
};

namespace {

u32 ring_word(const intel_ring* ring, u32 offset) { return static_cast<const u32*>(ring->vaddr)[offset / 4]; }

// Whether [from, to) of the ring holds only zeros / only the given word.
bool ring_all(const intel_ring* ring, u32 from, u32 to, u32 word)
{
    for (u32 at = from; at < to; at += 4)
        if (ring_word(ring, at) != word)
            return false;
    return true;
}

void ring_fill(intel_ring* ring, u32 from, u32 to, u32 word)
{
    for (u32 at = from; at < to; at += 4)
        static_cast<u32*>(ring->vaddr)[at / 4] = word;
}

bool on_list(list_head* head, list_head* node)
{
    for (list_head* pos = head->next; pos != head; pos = pos->next)
        if (pos == node)
            return true;
    return false;
}

u32 slot_in_page(const gt_timeline* tl) { return tl->hwsp_offset - static_cast<u32>(vyra_vma_offset(tl->hwsp_ggtt)); }

// Completes the request from the system queue a few ticks from now, as
// the GPU and its interrupt would.
struct late_completion {
    delayed_work_item work;
    vyra_request* rq;
};

void late_completion_run(work_item* w)
{
    auto* c = container_of(to_delayed_work(w), &late_completion::work);
    gt_test::complete(c->rq);
    dma_fence_mark_signaled(&c->rq->fence);
}

std::string request_line(const vyra_request* rq)
{
    char buf[256] = {};
    drm_dump_window w = {buf, 0, sizeof(buf) - 1, 0};
    drm_print_sink p = drm_dump_window_sink(&w);
    vyra_request_show(&p, rq, "rq:", 2);
    return buf;
}

}  // namespace

TEST_F(Requests, ARequestGoesFromBuildToRetirementAndItsRecordBecomesTheEnginesReserve)
{
    run_on_context([&](vyra_device* dev, intel_context* ce) {
        vyra_gt* gt = to_gt(dev);
        gt_engine* e = ce->engine;
        gt_timeline* tl = ce->timeline;
        intel_ring* ring = ce->ring;
        u32 enters = backend.enters;
        u32 exits = backend.exits;
        // The pin's preallocated idle barrier holds the engine awake too.
        s32 awake = static_cast<s32>(e->wakeref.count);

        // Built: the timeline mutex held, the header at its head, the
        // context busy and its timeline on the GT's list.
        vyra_request* rq = vyra_request_new_on_context(ce);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_TRUE(mutex_is_locked(&tl->mutex));
        EXPECT_EQ(rq->fence.seqno, 2u) << "a private timeline: the initial breadcrumb takes a seqno";
        EXPECT_EQ(rq->fence.context, tl->fence_context);
        EXPECT_EQ(rq->head, 0u);
        EXPECT_EQ(rq->infix, 8u) << "after the back end's header";
        EXPECT_EQ(ring_word(ring, 0), gt_test::header_marker);
        EXPECT_EQ(rq->reserved_space, 2 * gt_test::breadcrumb_dwords * 4);
        EXPECT_TRUE(on_list(&tl->requests, &rq->link));
        EXPECT_EQ(backend.enters, enters + 1);
        EXPECT_EQ(static_cast<s32>(e->wakeref.count), awake + 1);
        EXPECT_TRUE(on_list(&gt->active_timelines, &tl->link));
        EXPECT_EQ(*rq->hwsp_seqno, 0u);

        u32* cs = intel_ring_reserve_dwords(rq, 2);
        ASSERT_FALSE(IS_ERR(cs));
        cs[0] = cs[1] = ~0u;

        // Committed and queued: the mutex released, the breadcrumb's room
        // kept after the payload, handed to the engine at once.
        gt_test::end_request(rq);
        EXPECT_FALSE(mutex_is_locked(&tl->mutex));
        EXPECT_EQ(rq->reserved_space, 0u);
        EXPECT_EQ(rq->postfix, 16u);
        EXPECT_EQ(ring->emit, 16u + 4 * gt_test::breadcrumb_dwords);
        ASSERT_EQ(backend.nqueued[RCS0], 1u);
        EXPECT_EQ(backend.queued[RCS0][0], rq);

        // Submitted: the final breadcrumb written at the postfix.
        EXPECT_EQ(gt_test::run(e), 1u);
        EXPECT_TRUE(dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_ACTIVE));
        EXPECT_EQ(ring_word(ring, rq->postfix), gt_test::breadcrumb_marker);
        EXPECT_EQ(ring_word(ring, rq->postfix + 4), 2u);
        EXPECT_FALSE(vyra_request_started(rq));
        EXPECT_EQ(vyra_request_state(rq), 2);

        gt_test::start(rq);
        EXPECT_TRUE(vyra_request_is_running(rq));
        EXPECT_FALSE(vyra_request_completed(rq));
        gt_test::complete(rq);
        EXPECT_TRUE(vyra_request_completed(rq));
        EXPECT_EQ(vyra_request_state(rq), 1);
        EXPECT_FALSE(vyra_request_signaled(rq)) << "no interrupt: retirement signals";
        EXPECT_EQ(request_line(rq).substr(0, 6), "rq:  E") << request_line(rq);

        // Retired: signalled, the ring consumed up to the postfix, the
        // context idle and its timeline off the GT's list.
        gt_test::retire_upto(rq);
        EXPECT_TRUE(vyra_request_signaled(rq));
        EXPECT_EQ(ring->head, rq->postfix);
        EXPECT_TRUE(list_empty(&tl->requests));
        EXPECT_EQ(ce->active_count, 0u);
        EXPECT_EQ(backend.exits, exits + 1);
        EXPECT_EQ(static_cast<s32>(e->wakeref.count), awake);
        EXPECT_FALSE(on_list(&gt->active_timelines, &tl->link));
        EXPECT_TRUE(vyra_request_completed(rq)) << "it reads its own seqno from now on";
        EXPECT_NE(request_line(rq).find("!+"), std::string::npos) << request_line(rq);

        // The last reference: the engine keeps the record for allocations
        // that may not sleep.
        EXPECT_EQ(e->request_pool, nullptr);
        vyra_request_put(rq);
        EXPECT_EQ(e->request_pool, rq);
    });
}

TEST_F(Requests, SeqnosStepByTimelineKindAndAPrivateTimelineMovesToItsNextSlotOnAWrap)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        gt_engine* e = ce->engine;
        gt_timeline* tl = ce->timeline;

        // An engine timeline (the kernel context's, in the status page)
        // hands out 1, 2, 3; a private one 2, 4, 6.
        for (intel_context* c : {e->kernel_context, ce}) {
            u32 step = c == ce ? 2 : 1;
            for (u32 i = 1; i <= 3; i++) {
                vyra_request* rq = gt_test::queued_request(c);
                ASSERT_FALSE(IS_ERR(rq));
                EXPECT_EQ(rq->fence.seqno, step * i);
                gt_test::finish(rq);
            }
        }

        // A wrap to 0: the request before it keeps the old slot, the one
        // after it gets seqno 2 in the next slot, which starts at 0.
        tl->seqno = 0xfffffffc;
        vyra_request* before = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(before));
        EXPECT_EQ(before->fence.seqno, 0xfffffffeu);
        EXPECT_EQ(slot_in_page(tl), 0u);
        vyra_request* after = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(after));
        EXPECT_EQ(after->fence.seqno, 2u);
        EXPECT_EQ(slot_in_page(tl), 8u);
        EXPECT_NE(before->hwsp_seqno, after->hwsp_seqno);
        EXPECT_EQ(*after->hwsp_seqno, 0u);
        gt_test::complete(before);
        EXPECT_TRUE(vyra_request_completed(before));
        EXPECT_FALSE(vyra_request_completed(after)) << "the new slot still reads 0";
        gt_test::finish(before);
        gt_test::finish(after);

        // Slots take the first half of each 64-byte line: 16, 24, then 64.
        for (u32 next : {16u, 24u, 64u}) {
            tl->seqno = 0xfffffffe;
            vyra_request* rq = gt_test::queued_request(ce);
            ASSERT_FALSE(IS_ERR(rq));
            EXPECT_EQ(rq->fence.seqno, 2u);
            EXPECT_EQ(slot_in_page(tl), next);
            gt_test::finish(rq);
        }

        // An engine timeline wraps in place.
        gt_timeline* kernel = e->kernel_context->timeline;
        u32 kernel_slot = slot_in_page(kernel);
        kernel->seqno = 0xffffffff;
        vyra_request* rq = gt_test::queued_request(e->kernel_context);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_EQ(rq->fence.seqno, 0u);
        EXPECT_EQ(slot_in_page(kernel), kernel_slot);
        EXPECT_EQ(kernel_slot, 256u) << "the kernel context's offset in the status page";
        gt_test::finish(rq);
    });
}

TEST_F(Requests, TimelinePinsCountEnteringRewritesTheSlotAndAnotherEnginesSemaphoreFindsTheSlot)
{
    run_engines([&](vyra_device* dev) {
        vyra_gt* gt = to_gt(dev);
        gt_timeline* tl = gt_timeline_setup(gt, nullptr, 0);
        ASSERT_FALSE(IS_ERR(tl));
        EXPECT_TRUE(tl->has_initial_breadcrumb);
        drm_vyra_gem_object* page = gt_timeline_hwsp_object(tl);
        ASSERT_EQ(vyra_gem_object_lock(page, nullptr), 0);
        ASSERT_EQ(gt_timeline_pin(tl, nullptr), 0);
        u32 ggtt_pins = vyra_vma_pin_count(tl->hwsp_ggtt);
        ASSERT_EQ(gt_timeline_pin(tl, nullptr), 0);
        vyra_gem_object_unlock(page);
        EXPECT_EQ(tl->pin_count, 2);
        EXPECT_EQ(vyra_vma_pin_count(tl->hwsp_ggtt), ggtt_pins) << "a pinned timeline only counts";
        EXPECT_EQ(*tl->hwsp_seqno, 0u) << "a fresh slot reads 0";
        EXPECT_EQ(tl->hwsp_offset, static_cast<u32>(vyra_vma_offset(tl->hwsp_ggtt)));

        // Idle, the page may hold anything; entering writes the last seqno
        // handed out. Leaving forgets every seqno awaited.
        const_cast<u32*>(tl->hwsp_seqno)[0] = 0xdead;
        tl->seqno = 40;
        {
            mutex_guard lock(&tl->mutex);
            gt_timeline_enter(tl);
            EXPECT_EQ(*tl->hwsp_seqno, 40u);
            EXPECT_TRUE(on_list(&gt->active_timelines, &tl->link));
            ASSERT_EQ(vyra_syncmap_store(&tl->sync, 77, 5), 0);
            gt_timeline_exit(tl);
            EXPECT_FALSE(on_list(&gt->active_timelines, &tl->link));
            EXPECT_EQ(tl->sync, nullptr);
        }
        gt_timeline_unpin(tl);
        gt_timeline_unpin(tl);
        EXPECT_EQ(vyra_vma_pin_count(tl->hwsp_ggtt), ggtt_pins - 2) << "the pin and the tracker's";
        gt_timeline_put(tl);

        // A semaphore of one request on another: the slot's GGTT address
        // while `from` runs, nothing once it is complete, never on an
        // engine timeline.
        intel_context* ce = gt_test::pinned_context(gt_test::engine(dev, RCS0));
        ASSERT_NE(ce, nullptr);
        vyra_request* from = gt_test::queued_request(ce);
        vyra_request* to = gt_test::begin_request(gt_test::engine(dev, BCS0));
        ASSERT_FALSE(IS_ERR(from));
        ASSERT_FALSE(IS_ERR(to));
        gt_timeline* from_tl = from->timeline;
        u32 addr = 0;
        EXPECT_EQ(gt_timeline_read_hwsp(from, to, &addr), 0);
        EXPECT_EQ(addr, from_tl->hwsp_offset);
        s32 busy = atomic_read(&from_tl->active.count);
        gt_test::complete(from);
        EXPECT_EQ(gt_timeline_read_hwsp(from, to, &addr), 1);
        EXPECT_EQ(atomic_read(&from_tl->active.count), busy) << "no reference left behind";
        vyra_request* kernel = gt_test::queued_request(gt_test::engine(dev, RCS0)->kernel_context);
        ASSERT_FALSE(IS_ERR(kernel));
        EXPECT_EQ(gt_timeline_read_hwsp(kernel, to, &addr), -EINVAL);
        gt_test::end_request(to);
        for (vyra_request* rq : {kernel, to, from})
            gt_test::finish(rq);
        gt_test::release_context(ce);
    });
}

TEST_F(Requests, RingReservationsWrapWithZerosAndKeepTheBreadcrumbsRoom)
{
    run_engines([&](vyra_device* dev) {
        gt_engine* e = gt_test::engine(dev, RCS0);
        intel_ring* ring = intel_engine_create_ring(e, 4096);
        ASSERT_FALSE(IS_ERR(ring));
        drm_vyra_gem_object* obj = ring->vma->obj;
        ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
        ASSERT_EQ(intel_ring_pin(ring, nullptr), 0);
        vyra_gem_object_unlock(obj);
        EXPECT_EQ(ring->space, 4032u) << "one cacheline stays free";
        EXPECT_EQ(ring->wrap, 20u);

        // A request frame of its own: the ring and the room it keeps back.
        gt_timeline tl = {};
        list_init(&tl.requests);
        vyra_request rq = {};
        rq.ring = ring;
        rq.timeline = &tl;

        struct reserve_case {
            const char* why;
            u32 effective_size;
            u32 emit;  // an empty ring there
            u32 reserved;
            u32 dwords;
            u32 at;         // where the commands go
            u32 emit_after;
            u32 zeros_from;  // the zero-filled tail, up to the end (none: 0)
        };
        const reserve_case cases[] = {
            {"the commands do not fit before the end", 4096, 4072, 0, 8, 0, 32, 4072},
            {"only the reservation crosses the end: no wrap yet", 4096, 4064, 32, 4, 4064, 4080, 0},
            {"fits before the end", 4096, 1000, 32, 8, 1000, 1032, 0},
            {"the two cachelines the I830 keeps clear", 3968, 3960, 0, 4, 0, 16, 3960},
        };
        for (const reserve_case& c : cases) {
            SCOPED_TRACE(c.why);
            ring->effective_size = c.effective_size;
            intel_ring_reset(ring, c.emit);
            rq.reserved_space = c.reserved;
            ring_fill(ring, 0, 4096, 0x55555555);
            u32* cs = intel_ring_reserve_dwords(&rq, c.dwords);
            ASSERT_FALSE(IS_ERR(cs));
            EXPECT_EQ(intel_ring_offset(&rq, cs), c.at);
            EXPECT_EQ(ring->emit, c.emit_after);
            if (c.zeros_from)
                EXPECT_TRUE(ring_all(ring, c.zeros_from, 4096, 0));
            else
                EXPECT_TRUE(ring_all(ring, c.emit_after, 4096, 0x55555555)) << "nothing filled";
            EXPECT_TRUE(ring_all(ring, 0, c.at, 0x55555555)) << "nothing before the commands";
        }
        ring->effective_size = 4096;

        // Commands that end exactly at the end: the next ones start over at
        // 0 with nothing to skip, never past the buffer.
        intel_ring_reset(ring, 4080);
        rq.reserved_space = 0;
        ASSERT_FALSE(IS_ERR(intel_ring_reserve_dwords(&rq, 4)));
        EXPECT_EQ(ring->emit, 4096u);
        u32* next = intel_ring_reserve_dwords(&rq, 2);
        ASSERT_FALSE(IS_ERR(next));
        EXPECT_EQ(next, ring->vaddr);
        EXPECT_EQ(ring->emit, 8u);
        EXPECT_EQ(ring->space, 4032u - 24) << "nothing skipped";

        // Padding to the next cacheline.
        intel_ring_reset(ring, 72);
        rq.reserved_space = 0;
        ring_fill(ring, 0, 4096, 0x55555555);
        ASSERT_EQ(intel_ring_cacheline_align(&rq), 0);
        EXPECT_EQ(ring->emit, 128u);
        EXPECT_TRUE(ring_all(ring, 72, 128, 0)) << "14 zero dwords";
        ASSERT_EQ(intel_ring_cacheline_align(&rq), 0);
        EXPECT_EQ(ring->emit, 128u) << "aligned already";

        // More than the ring holds, with nothing to retire.
        intel_ring_reset(ring, 0);
        EXPECT_EQ(PTR_ERR(intel_ring_reserve_dwords(&rq, 1024)), -ENOSPC);
        intel_ring_unpin(ring);
        intel_ring_put(ring);

        // The platforms that keep the tail out of the last two cachelines.
        const device_info_record saved = dev->__info;
        const runtime_info_record saved_runtime = dev->__runtime;
        use_record(dev, i830_info);
        intel_ring* old = intel_engine_create_ring(e, 4096);
        dev->__info = saved;
        dev->__runtime = saved_runtime;
        ASSERT_FALSE(IS_ERR(old));
        EXPECT_EQ(old->effective_size, 3968u);
        intel_ring_put(old);
    });
}

TEST_F(Requests, AFullRingWaitsForTheOldestRequestThatFreesEnoughAndRetiresUpToIt)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        intel_ring* ring = ce->ring;

        // Two requests of 1528 bytes each fill most of the 4096-byte ring.
        vyra_request* a = gt_test::queued_request(ce, 376);
        vyra_request* b = gt_test::queued_request(ce, 376);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        EXPECT_EQ(a->postfix, 1512u);
        EXPECT_EQ(b->head, 1528u);
        EXPECT_EQ(ring->emit, 3056u);

        // 1200 bytes do not fit before the end: they wrap, and the room
        // needed comes from retiring a, which the GPU has finished by now;
        // b is still running.
        vyra_request* c = vyra_request_new_on_context(ce);
        ASSERT_FALSE(IS_ERR(c));
        gt_test::complete(a);
        ring_fill(ring, ring->emit, 4096, 0x55555555);
        u32 tail = ring->emit;
        u32* cs = intel_ring_reserve_dwords(c, 300);
        ASSERT_FALSE(IS_ERR(cs));
        EXPECT_EQ(intel_ring_offset(c, cs), 0u);
        EXPECT_TRUE(ring_all(ring, tail, 4096, 0)) << "the skipped tail holds no-ops";
        EXPECT_TRUE(vyra_request_signaled(a)) << "retired by the wait";
        EXPECT_FALSE(vyra_request_signaled(b));
        EXPECT_EQ(ring->head, a->postfix);
        for (u32 i = 0; i < 300; i++)
            cs[i] = ~0u;
        gt_test::end_request(c);

        for (vyra_request* rq : {a, b, c})
            gt_test::finish(rq);
    });
}

TEST_F(Requests, TheFirstPinAllocatesAndPinsOnceAndTheLastUnpinLetsTheTrackerHoldTheRest)
{
    run_engines([&](vyra_device* dev) {
        gt_engine* e = gt_test::engine(dev, RCS0);

        // Pins after the first only count.
        intel_context* ce = intel_context_new(e);
        ASSERT_FALSE(IS_ERR(ce));
        gt_test::backend_record before = backend;
        ASSERT_EQ(intel_context_pin(ce), 0);
        ASSERT_EQ(intel_context_pin(ce), 0);
        EXPECT_EQ(backend.allocs - before.allocs, 1u);
        EXPECT_EQ(backend.pins - before.pins, 1u);
        EXPECT_EQ(backend.pre_pins - before.pre_pins, 1u);
        EXPECT_EQ(backend.post_unpins - before.post_unpins, 0u) << "the pre-pin was handed over";
        EXPECT_EQ(ce->pin_count, 2);
        intel_ring* ring = ce->ring;
        gt_timeline* tl = ce->timeline;
        EXPECT_GT(ring->pin_count, 0);
        EXPECT_GT(tl->pin_count, 0);
        intel_context_unpin(ce);
        EXPECT_EQ(backend.unpins - before.unpins, 0u);

        // A request keeps a pin; after the last unpin the ring and the
        // timeline stay with the tracker until the request has retired and
        // the engine has let the context go (it parked).
        vyra_request* rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        intel_context_unpin(ce);
        EXPECT_EQ(backend.unpins - before.unpins, 0u) << "the request's pin";
        gt_test::finish(rq);
        EXPECT_EQ(ce->pin_count, 0);
        EXPECT_EQ(backend.unpins - before.unpins, 1u);
        EXPECT_EQ(backend.post_unpins - before.post_unpins, 1u);
        EXPECT_GT(ring->pin_count, 0) << "held by the tracker";
        EXPECT_GT(tl->pin_count, 0);
        EXPECT_FALSE(intel_context_test_flag(ce, CONTEXT_VALID_BIT));
        gt_test::park(e);
        gt_test::settle();
        EXPECT_EQ(ring->pin_count, 0);
        EXPECT_EQ(tl->pin_count, 0);
        EXPECT_TRUE(intel_context_test_flag(ce, CONTEXT_VALID_BIT));

        // Closed: no new pins, but the request in flight still retires.
        ASSERT_EQ(intel_context_pin(ce), 0);
        rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        intel_context_unpin(ce);
        intel_context_close(ce);
        gt_test::finish(rq);
        EXPECT_EQ(intel_context_pin(ce), -ENOENT);
        EXPECT_EQ(ce->pin_count, 0);
        intel_context_put(ce);

        // Failures leave nothing pinned; a banned context is never
        // allocated.
        struct fail_case {
            const char* why;
            int alloc, pre_pin, pin;
            bool banned;
            int result;
        };
        const fail_case fails[] = {
            {"allocation", -ENOMEM, 0, 0, false, -ENOMEM},
            {"the back end's pre-pin", 0, -EIO, 0, false, -EIO},
            {"the back end's pin", 0, 0, -ENODEV, false, -ENODEV},
            {"a ban", 0, 0, 0, true, -EIO},
        };
        for (const fail_case& f : fails) {
            SCOPED_TRACE(f.why);
            intel_context* c = intel_context_new(e);
            ASSERT_FALSE(IS_ERR(c));
            if (f.banned)
                intel_context_set_flag(c, CONTEXT_BANNED);
            backend.alloc_result = f.alloc;
            backend.pre_pin_result = f.pre_pin;
            backend.pin_result = f.pin;
            EXPECT_EQ(intel_context_pin(c), f.result);
            backend.alloc_result = backend.pre_pin_result = backend.pin_result = 0;
            EXPECT_EQ(c->pin_count, 0);
            // A failed back-end pin has installed its idle barriers.
            gt_test::park(e);
            gt_test::settle();
            if (c->ring) {
                EXPECT_EQ(c->ring->pin_count, 0);
                EXPECT_EQ(c->timeline->pin_count, 0);
                // The same context pins once the cause has gone.
                ASSERT_EQ(intel_context_pin(c), 0);
                intel_context_unpin(c);
                gt_test::park(e);
            }
            gt_test::settle();
            intel_context_put(c);
        }

        // A back end that takes over the last pin keeps the count at 2 and
        // drops it itself.
        intel_context* sd = intel_context_new(e);
        ASSERT_FALSE(IS_ERR(sd));
        sd->ops = &gt_test::context_ops_sched_disable;
        ASSERT_EQ(intel_context_pin(sd), 0);
        ASSERT_EQ(intel_context_pin(sd), 0);
        u32 disables = backend.sched_disables;
        intel_context_unpin(sd);
        EXPECT_EQ(sd->pin_count, 1);
        intel_context_unpin(sd);
        EXPECT_EQ(sd->pin_count, 2);
        EXPECT_EQ(backend.sched_disables, disables + 1);
        intel_context_drop_pins(sd, 2);
        EXPECT_EQ(sd->pin_count, 0);
        gt_test::park(e);
        gt_test::settle();
        intel_context_put(sd);
    });
}

TEST_F(Requests, WaitsEndWithTheTimeLeftOrMinus62WhenItRunsOut)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        gt_engine* e = ce->engine;
        vyra_request* rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        gt_test::run(e);

        EXPECT_EQ(vyra_request_wait_complete(rq, 0, 0), -ETIME) << "no time: at once";
        EXPECT_EQ(vyra_request_wait_complete(rq, VYRA_WAIT_INTERRUPTIBLE, 2), -ETIME);
        EXPECT_EQ(dma_fence_wait_jiffies(&rq->fence, true, 2), -ETIME) << "the fence's own wait";

        // Completed while the waiter sleeps.
        late_completion late;
        late.rq = rq;
        delayed_work_setup(&late.work, late_completion_run);
        queue_delayed_work(WORK_CPU_ANY, system_wq, &late.work, 3);
        s32 left = vyra_request_wait_complete(rq, VYRA_WAIT_PRIORITY, 50);
        EXPECT_GT(left, 0);
        EXPECT_LT(left, 50);

        // Once signalled, the whole time-out comes back, 0 included.
        EXPECT_EQ(vyra_request_wait_complete(rq, 0, 0), 0);
        EXPECT_EQ(vyra_request_wait_complete(rq, 0, 7), 7);
        gt_test::finish(rq);
    });
}

TEST_F(Requests, AFailedRequestRunsOnlyItsBreadcrumbsItsPayloadZeroFilledOnce)
{
    run_engines([&](vyra_device* dev) {
        gt_engine* e = gt_test::engine(dev, RCS0);
        struct error_case {
            const char* why;
            int error;
            bool banned;
            bool filled;
            int fence_error;
        };
        const error_case cases[] = {
            {"a fatal error", -EIO, false, true, -EIO},
            {"a banned context", 0, true, true, -EIO},
            {"an error the request may still run with", -EAGAIN, false, false, -EAGAIN},
            {"no error", 0, false, false, 0},
        };
        for (const error_case& c : cases) {
            SCOPED_TRACE(c.why);
            intel_context* ce = gt_test::pinned_context(e);
            ASSERT_NE(ce, nullptr);
            vyra_request* rq = gt_test::queued_request(ce, 6);
            ASSERT_FALSE(IS_ERR(rq));
            if (c.error)
                EXPECT_TRUE(vyra_request_set_error_once(rq, c.error));
            if (c.banned)
                intel_context_set_flag(ce, CONTEXT_BANNED);
            intel_ring* ring = ce->ring;
            u32 infix = rq->infix;
            gt_test::run(e);
            EXPECT_EQ(ring_all(ring, infix, rq->postfix, 0), c.filled);
            EXPECT_EQ(ring_all(ring, infix, rq->postfix, ~0u), !c.filled);
            EXPECT_EQ(ring_word(ring, rq->head), gt_test::header_marker) << "the header stays";
            EXPECT_EQ(ring_word(ring, rq->postfix), gt_test::breadcrumb_marker) << "the breadcrumb is written";

            // Taken back and submitted again: nothing is filled twice.
            vyra_request_unsubmit(rq);
            ring_fill(ring, infix, rq->postfix, ~0u);
            (void)vyra_request_submit(rq);
            EXPECT_EQ(ring_all(ring, infix, rq->postfix, ~0u), true);

            gt_test::finish(rq);
            EXPECT_EQ(rq->fence.error, c.fence_error);
            gt_test::release_context(ce);
        }
        // An error set once stays: a later one does not replace a fatal one.
        intel_context* ce = gt_test::pinned_context(e);
        ASSERT_NE(ce, nullptr);
        vyra_request* rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        EXPECT_TRUE(vyra_request_set_error_once(rq, -EAGAIN));
        EXPECT_TRUE(vyra_request_set_error_once(rq, -EIO));
        EXPECT_FALSE(vyra_request_set_error_once(rq, -ENODEV));
        EXPECT_EQ(rq->fence.error, -EIO);
        gt_test::finish(rq);
        EXPECT_FALSE(vyra_request_set_error_once(rq, -EAGAIN)) << "signalled";
        gt_test::release_context(ce);
    });
}

TEST_F(Requests, ANewRequestRetiresTheOldestCompletedOneUnlessItIsTheOnlyOne)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        vyra_request* first = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(first));
        gt_test::complete(first);
        vyra_request* second = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(second));
        EXPECT_FALSE(vyra_request_signaled(first)) << "the only request: kept";
        vyra_request* third = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(third));
        EXPECT_TRUE(vyra_request_signaled(first)) << "complete, with others behind it: retired";
        EXPECT_FALSE(vyra_request_signaled(second));
        vyra_request_put(first);
        for (vyra_request* rq : {second, third})
            gt_test::finish(rq);
    });
}

TEST_F(Requests, ARequestThatMayNotSleepWithoutAReserveTriesTheCacheOnceMore)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        gt_engine* e = ce->engine;
        gt_timeline* tl = ce->timeline;

        // Nothing to hand out without new memory: the cache's free records
        // and the allocator's free objects of their size are all taken, and
        // the engine has no reserve.
        std::vector<void*> held;
        machine().fail_calls("KernelAlloc", ~0u);
        while (void* p = obj_cache_alloc(vyra_request_cache(), ALLOC_NOWAIT))
            held.push_back(p);
        machine().fail_calls("KernelAlloc", 0);
        if (vyra_request* reserve = __atomic_exchange_n(&e->request_pool, nullptr, __ATOMIC_ACQ_REL))
            held.push_back(reserve);

        // The quiet first try finds no memory; the plain one that follows
        // does, as an engine parking on its kernel context would need.
        machine().fail_calls("KernelAlloc", 1);
        zuv_mutex_acquire(&tl->mutex);
        intel_context_enter(ce);
        vyra_request* rq = vyra_request_build(ce, ALLOC_NOWAIT);
        intel_context_exit(ce);
        machine().fail_calls("KernelAlloc", 0);
        if (IS_ERR(rq))
            zuv_mutex_release(&tl->mutex);
        EXPECT_FALSE(IS_ERR(rq)) << PTR_ERR(rq);
        if (!IS_ERR(rq)) {
            gt_test::end_request(rq);
            gt_test::finish(rq);
        }
        for (void* p : held)
            obj_cache_free(vyra_request_cache(), p);
    });
}

TEST_F(Requests, ARequestReachesTheEngineOnlyAfterTheOneBeforeItOnItsTimelineAndAFailedAwaitSkipsItsPayload)
{
    // The fence from outside lives past the run: its waiters let go of it
    // from the GT's own threads, after the test's steps.
    dma_fence_base outside;
    run_on_context([&](vyra_device*, intel_context* ce) {
        gt_engine* e = ce->engine;

        // The first request waits for a fence from outside; the second,
        // free of waits itself, follows it on the timeline.
        plain_fence::setup(&outside, dma_fence_alloc_contexts(1), 1);
        vyra_request* first = vyra_request_new_on_context(ce);
        ASSERT_FALSE(IS_ERR(first));
        ASSERT_EQ(vyra_request_depend_on_fence(first, &outside), 0);
        u32* cs = intel_ring_reserve_dwords(first, 4);
        ASSERT_FALSE(IS_ERR(cs));
        for (u32 i = 0; i < 4; i++)
            cs[i] = ~0u;
        gt_test::end_request(first);
        vyra_request* second = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(second));
        EXPECT_EQ(backend.nqueued[RCS0], 0u) << "neither reaches the engine while the fence is pending";

        // The fence fails: both go to the engine in timeline order, the
        // first with the error, which empties its payload on submission.
        dma_fence_set_error(&outside, -EIO);
        ASSERT_EQ(dma_fence_mark_signaled(&outside), 0);
        ASSERT_EQ(backend.nqueued[RCS0], 2u);
        EXPECT_EQ(backend.queued[RCS0][0], first);
        EXPECT_EQ(backend.queued[RCS0][1], second);
        EXPECT_EQ(first->fence.error, -EIO);
        gt_test::run(e);
        intel_ring* ring = ce->ring;
        EXPECT_TRUE(ring_all(ring, first->infix, first->postfix, 0));
        EXPECT_EQ(first->infix, first->postfix) << "skipped";
        EXPECT_EQ(ring_word(ring, first->postfix), gt_test::breadcrumb_marker) << "its breadcrumb still runs";

        gt_test::complete(second);
        gt_test::retire_upto(second);
        EXPECT_EQ(dma_fence_read_status(&first->fence), -EIO) << "it signals with the error";
        for (vyra_request* rq : {first, second})
            gt_test::finish(rq);
    });
}

TEST_F(Requests, MarkingEioCancellingAndTheEngineARequestIsActiveOn)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        gt_engine* e = ce->engine;
        vyra_request* rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));

        // Queued, not yet on the hardware; then on it.
        gt_engine* active = nullptr;
        EXPECT_FALSE(vyra_request_active_engine(rq, &active));
        EXPECT_EQ(active, nullptr);
        gt_test::run(e);
        EXPECT_TRUE(vyra_request_active_engine(rq, &active));
        EXPECT_EQ(active, e);

        // Cancelled: the error sticks, the back end hears of it once; a
        // second cancel with a fatal error standing does nothing.
        u32 cancels = backend.cancels;
        vyra_request_cancel(rq, -EINTR);
        EXPECT_EQ(rq->fence.error, -EINTR);
        EXPECT_TRUE(dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_SENTINEL));
        vyra_request_cancel(rq, -EIO);
        EXPECT_EQ(backend.cancels, cancels + 1);
        EXPECT_EQ(rq->fence.error, -EINTR);

        // Marked as failed: it reads complete without the GPU, and a
        // complete one is not marked.
        vyra_request* marked = vyra_request_mark_eio(rq);
        EXPECT_EQ(marked, rq) << "with a reference";
        EXPECT_TRUE(vyra_request_completed(rq));
        EXPECT_FALSE(vyra_seqno_passed(*rq->timeline->hwsp_seqno, static_cast<u32>(rq->fence.seqno)))
            << "the timeline's slot untouched";
        active = nullptr;
        EXPECT_TRUE(vyra_request_active_engine(rq, &active));
        EXPECT_EQ(active, nullptr) << "complete: no engine reported";
        EXPECT_EQ(vyra_request_mark_eio(rq), nullptr);
        vyra_request_put(marked);

        gt_test::retire_upto(rq);
        EXPECT_TRUE(vyra_request_signaled(rq));
        EXPECT_EQ(rq->fence.error, -EINTR);
        vyra_request_put(rq);

        // A fresh request on the same timeline: mark_eio sets -EIO.
        rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        marked = vyra_request_mark_eio(rq);
        ASSERT_EQ(marked, rq);
        EXPECT_EQ(rq->fence.error, -EIO);
        vyra_request_put(marked);
        gt_test::finish(rq);
    });
}

TEST_F(Requests, AContextsWatchdogIsCancelledByRetirementOrHandsTheOverrunningRequestToTheGt)
{
    run_on_context([&](vyra_device* dev, intel_context* ce) {
        vyra_gt* gt = to_gt(dev);
        ce->watchdog.timeout_us = 5000;

        // Retired in time: the timer goes, and with it its reference.
        vyra_request* quick = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(quick));
        EXPECT_NE(quick->watchdog.timer.function, nullptr) << "started once ready to run";
        u32 refs = refcount_get_value(&quick->fence.refcount);
        gt_test::complete(quick);
        gt_test::retire_upto(quick);
        EXPECT_LE(refcount_get_value(&quick->fence.refcount), refs - 2) << "retirement's and the timer's";
        msleep(20);
        EXPECT_TRUE(llist_empty(&gt->fence_watchdog.list));
        vyra_request_put(quick);

        // Still running when it expires: the GT's work cancels it with
        // -EINTR, says so, and drops the timer's reference.
        vyra_request* slow = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(slow));
        u32 cancels = backend.cancels;
        u32 refs_before = refcount_get_value(&slow->fence.refcount);
        msleep(20);
        (void)flush_work(&gt->fence_watchdog.work);
        EXPECT_TRUE(llist_empty(&gt->fence_watchdog.list));
        EXPECT_EQ(slow->fence.error, -EINTR);
        EXPECT_EQ(backend.cancels, cancels + 1) << "the back end takes it off the engine";
        EXPECT_EQ(refcount_get_value(&slow->fence.refcount), refs_before - 1);
        EXPECT_TRUE(board_has("Fence expiration time out vyra-0000:00:02.0:[vyra]:")) << board();
        gt_test::finish(slow);

        // Complete by the time the work runs: neither cancelled nor reported.
        vyra_request* late = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(late));
        gt_test::complete(late);
        cancels = backend.cancels;
        size_t reports = count_of(board(), "Fence expiration time out");
        msleep(20);
        (void)flush_work(&gt->fence_watchdog.work);
        EXPECT_EQ(late->fence.error, 0);
        EXPECT_EQ(backend.cancels, cancels);
        EXPECT_EQ(count_of(board(), "Fence expiration time out"), reports);
        gt_test::finish(late);
    });
}

TEST_F(Requests, ARequestsStateTellsWhetherTheEngineRunsItsRing)
{
    run_on_context([&](vyra_device*, intel_context* ce) {
        // The render engine's ring-start register.
        constexpr u32 render_ring_start = gt_test::render_mmio_base + 0x38;
        auto set_ring_start = [&](u32 value) { gpu().mmio_write(gpu().register_bar(), render_ring_start, 4, value); };
        u32 ring_start = static_cast<u32>(vyra_vma_offset(ce->ring->vma));

        vyra_request* rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        gt_test::run(ce->engine);
        EXPECT_EQ(vyra_request_state(rq), 2) << "not started";
        gt_test::start(rq);
        set_ring_start(ring_start + 0x10000);
        EXPECT_EQ(vyra_request_state(rq), 3) << "started, another ring on the engine";
        set_ring_start(ring_start);
        EXPECT_EQ(vyra_request_state(rq), 4) << "its ring on the engine";
        gt_test::complete(rq);
        EXPECT_EQ(vyra_request_state(rq), 1);
        gt_test::finish(rq);
    });
}
