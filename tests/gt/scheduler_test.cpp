// Scheduling and dependencies on the test's back end: priority inheritance
// along dependencies, priority lists, sync-map squashing, semaphores,
// breadcrumb signalling in seqno order, and early retirement.
#include "gem/ggtt_support.h"
#include "support/gt_backend.h"
#include "dma-buf/fence_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"

#include <vantu/dma-fence-array.h>
#include <vantu/dma-fence-chain.h>
#include <vantu/workqueue.h>

#include <string>
#include <vector>

using namespace vmod;
using gt_test::backend;

namespace {

// What the priority hooks of the engines' queues saw, in order.
struct prio_event {
    char what;  // 'b' bump, 'k' kick
    // Kept only as an address to compare, so an event names its request without holding a
    // reference to it.
    const vyra_request* rq;
    s32 prio;
    // Whole vectors of events can be compared with it: kind, request, priority and position must
    // all match.
    bool operator==(const prio_event&) const = default;
};
// One log serves both engines, so the order of hooks across engines can be checked as well. It
// outlives a single test, which is why it is cleared in run_sched and again just before a step
// under examination.
std::vector<prio_event> prio_events;

void record_bump(vyra_request* rq, s32 prio) { prio_events.push_back({'b', rq, prio}); }
void record_kick(const vyra_request* rq, s32 prio) { prio_events.push_back({'k', rq, prio}); }

// A reordering back end: ready requests wait in their queue's priority
// lists until the test takes them.
void prio_submit(vyra_request* rq)
{
    // The priority is read once, here. A request raised later has to be moved to another list by
    // the scheduler, because this back end does not look at it again.
    vyra_sched_engine* se = rq->engine->sched_engine;
    irq_lock_guard queue_lock;
    // Lookup, linking and the flag below sit under one guard, so a request on a list and its
    // queued flag change together. Adding at the tail keeps requests of equal priority in
    // submission order.
    list_add_tail(&rq->sched.link, vyra_sched_lookup_priolist(se, rq->sched.attr.priority));
    rq->fence.flags |= 1u << VYRA_FENCE_FLAG_PQUEUE;
}

void prio_unqueue(vyra_request* rq)
{
    // Takes the request off its list but leaves the list itself in the tree. The re-initialised
    // link points to itself, so list_empty() on it reads as not queued, and a request that sits on
    // no list may be passed here too.
    irq_lock_guard queue_lock;
    list_del_init(&rq->sched.link);
    rq->fence.flags &= ~(1u << VYRA_FENCE_FLAG_PQUEUE);
}

// The priority of the list a queued request sits on.
s32 queued_priority(vyra_request* rq)
{
    // Searches the lists themselves instead of reading the request's own priority. A request whose
    // attribute was raised from 0 to 5 but which was left on the old list would still give 0 here.
    vyra_sched_engine* se = rq->engine->sched_engine;
    for (rb_tree_node* rb = rb_leftmost_node(&se->queue.root); rb; rb = rb_successor(rb)) {
        vyra_priolist* p = rb_entry(rb, &vyra_priolist::node);
        for (list_head* pos = p->requests.next; pos != &p->requests; pos = pos->next)
            if (pos == &rq->sched.link)
                return p->priority;
    }
    // Reached when the link is on none of the lists in the tree, as for a request still held back
    // by a dependency.
    return VYRA_PRIORITY_INVALID;
}

}  // namespace

class Scheduling : public ggtt_test::GgttTest {
protected:
    // Runs a test body on a device whose two engines use the real vyra_schedule with recording
    // hooks and the priority queue above. The hooks must be in place before the body creates its
    // first request.
    void run_sched(std::function<void(vyra_device*)> body)
    {
        run_engines([&](vyra_device* dev) {
            // Paired with the exit call after the body. A failed ASSERT inside the body returns
            // only from the body's own lambda, so the exit call is still reached.
            ASSERT_EQ(vyra_sched_cache_init(), 0);
            prio_events.clear();
            for (u32 id : {RCS0, BCS0}) {
                gt_engine* e = gt_test::engine(dev, id);
                e->sched_engine->schedule = vyra_schedule;
                e->sched_engine->bump_inflight_request_prio = record_bump;
                e->sched_engine->kick_backend = record_kick;
                // Replaces the engine's submission, so a request that becomes ready stays on a
                // list where the test can look at it.
                e->request_submit = prio_submit;
            }
            body(dev);
            vyra_sched_cache_exit();
        });
    }

    // A queued request at a priority on its own context of the engine.
    static vyra_request* at_priority(gt_engine* e, s32 prio)
    {
        vyra_request* rq = gt_test::begin_request(e);
        // The error pointer is handed on unchanged, so callers check the result with IS_ERR()
        // before using it.
        if (IS_ERR(rq))
            return rq;
        // Set between begin and end, while the request is not queued yet, so that prio_submit
        // files it directly on the list of this priority.
        vyra_request_set_priority(rq, prio);
        return gt_test::end_request(rq);
    }

    static void done(std::initializer_list<vyra_request*> rqs)
    {
        // Each request leaves its list before it is finished, so that no priority list still links
        // to it afterwards. Requests that others wait for are passed ahead of their waiters.
        for (vyra_request* rq : rqs) {
            prio_unqueue(rq);
            gt_test::finish(rq);
        }
    }
};

TEST_F(Scheduling, RaisingAPriorityRaisesWhatTheRequestWaitsForFirst)
{
    run_sched([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        gt_engine* bcs = gt_test::engine(dev, BCS0);

        // Never queued, nothing to wait for: only its priority is set.
        vyra_request* lone = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(lone));
        // The request is still open at this point, so it sits on no list and there is nothing for
        // a back end to reorder.
        vyra_request_set_priority(lone, 3);
        EXPECT_EQ(lone->sched.attr.priority, 3);
        EXPECT_TRUE(prio_events.empty()) << "no back end hook";
        gt_test::end_request(lone);
        done({lone});

        // A waiter on the render engine raised to 5 raises the copy
        // engine's request it waits for first, moves it to its queue's
        // priority-5 list and kicks that back end.
        vyra_request* signaler = at_priority(bcs, 0);
        ASSERT_FALSE(IS_ERR(signaler));
        EXPECT_EQ(queued_priority(signaler), 0);
        vyra_request* waiter = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(waiter));
        // Added while the waiter is still open. Once it is ended, the unmet dependency keeps it
        // out of prio_submit, and its link stays empty.
        ASSERT_EQ(vyra_request_depend_on_fence(waiter, &signaler->fence), 0);
        vyra_request_set_priority(waiter, 0);
        gt_test::end_request(waiter);
        EXPECT_TRUE(list_empty(&waiter->sched.link)) << "held back by its dependency";

        // Drops the events of the setup, so that the list compared below holds only those of the
        // raise from 0 to 5.
        prio_events.clear();
        vyra_request_set_priority(waiter, 5);
        // The signaler is bumped and its back end kicked before the waiter is touched. The waiter
        // gets a bump but no kick, since it is on no list yet.
        std::vector<prio_event> want = {{'b', signaler, 5}, {'k', signaler, 5}, {'b', waiter, 5}};
        EXPECT_EQ(prio_events, want);
        EXPECT_EQ(queued_priority(signaler), 5);
        // The first list is the one of highest priority, so the copy engine would now take the
        // signaler before anything at 0.
        EXPECT_EQ(vyra_sched_first_priolist(bcs->sched_engine)->priority, 5);

        // A lower priority changes nothing.
        prio_events.clear();
        // 2 is below the 5 already held, so neither the waiter nor its signaler is visited.
        vyra_request_set_priority(waiter, 2);
        EXPECT_TRUE(prio_events.empty());
        EXPECT_EQ(waiter->sched.attr.priority, 5);
        done({signaler, waiter});
    });
}

TEST_F(Scheduling, ARequestReachedTwiceIsRaisedOnceBeforeEveryoneWaitingOnIt)
{
    run_sched([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        // top waits on left and right, which both wait on root.
        vyra_request* root = at_priority(rcs, 0);
        vyra_request* left = at_priority(rcs, 0);
        vyra_request* right = at_priority(rcs, 0);
        vyra_request* top = at_priority(rcs, 0);
        for (vyra_request* rq : {root, left, right, top})
            ASSERT_FALSE(IS_ERR(rq));
        // Each pair is waiter, then signaler. The links are made on the scheduling nodes alone,
        // after all four requests were queued at 0, so they steer priority without holding back a
        // submission.
        for (auto [w, s] : {std::pair{left, root}, {right, root}, {top, left}, {top, right}})
            ASSERT_EQ(vyra_sched_node_add_dependency(&w->sched, &s->sched, 0), 0);

        prio_events.clear();
        // Root can be reached through left and through right. It must be raised once, ahead of
        // both, and top comes last; the order between left and right is left open.
        vyra_request_set_priority(top, 9);
        std::vector<const vyra_request*> bumped;
        // Kicks are filtered out, because only the bumps tell how often and in which order the
        // requests were raised.
        for (const prio_event& e : prio_events)
            if (e.what == 'b')
                bumped.push_back(e.rq);
        // Has to be an ASSERT: front() and back() below need a vector that is not empty.
        ASSERT_EQ(bumped.size(), 4u) << "each once";
        EXPECT_EQ(bumped.front(), root);
        EXPECT_EQ(bumped.back(), top);
        for (vyra_request* rq : {root, left, right, top})
            EXPECT_EQ(queued_priority(rq), 9);

        // Complete requests are not raised, nor waited for any more.
        gt_test::complete(root);
        vyra_request* late = at_priority(rcs, 0);
        ASSERT_FALSE(IS_ERR(late));
        // Returns 0 although no link is made. A signaler that is already complete counts as
        // success, and the list of signalers stays empty.
        ASSERT_EQ(vyra_sched_node_add_dependency(&late->sched, &root->sched, 0), 0);
        EXPECT_TRUE(list_empty(&late->sched.signalers_list));
        done({root, left, right, top, late});
    });
}

TEST_F(Scheduling, AQueueWithoutPriorityListsKeepsOneFifoAtPriorityZero)
{
    run_sched([&](vyra_device* dev) {
        vyra_sched_engine* se = gt_test::engine(dev, RCS0)->sched_engine;
        // Held for the whole body, because it works on the queue directly, under the same kind of
        // guard that prio_submit takes.
        irq_lock_guard queue_lock;
        // The first lookup of a priority creates its list and later ones find it. With 7 and -3
        // present, 7 is the first list.
        list_head* seven = vyra_sched_lookup_priolist(se, 7);
        EXPECT_EQ(vyra_sched_lookup_priolist(se, 7), seven) << "one list per priority";
        EXPECT_NE(vyra_sched_lookup_priolist(se, -3), seven);
        EXPECT_EQ(vyra_sched_first_priolist(se)->priority, 7) << "highest first";
        // Priority 0 uses the list embedded in the queue itself, which is why it can also serve as
        // the fallback below.
        EXPECT_EQ(vyra_sched_lookup_priolist(se, 0), &se->default_priolist.requests);

        // What a failed list allocation leaves behind.
        se->no_priolist = true;
        // With the flag set, 11 no longer gets a list of its own. Its requests would join the
        // priority 0 list, which gives up reordering but still queues them.
        EXPECT_EQ(vyra_sched_lookup_priolist(se, 11), &se->default_priolist.requests);
        // Removes the first list until none is left, so the queue is handed back without the lists
        // created above.
        while (vyra_priolist* p = vyra_sched_first_priolist(se))
            vyra_sched_remove_priolist(se, p);
    });
}

TEST_F(Scheduling, RepeatedWaitsOnOneTimelineAreSquashed)
{
    run_sched([&](vyra_device* dev) {
        u64 ctx = dma_fence_alloc_contexts(1);
        // Both fences share one context, and so one timeline, where point 2 implies point 1.
        dma_fence_base* later = test_fence_new(ctx, 2);
        dma_fence_base* earlier = test_fence_new(ctx, 1);
        // Counts the callbacks hanging on a fence. A wait that was really set up adds one, a
        // squashed wait adds none.
        auto waiters = [](dma_fence_base* f) {
            u32 n = 0;
            for (list_head* pos = f->cb_list.next; pos != &f->cb_list; pos = pos->next)
                n++;
            return n;
        };

        vyra_request* rq = gt_test::begin_request(gt_test::engine(dev, RCS0));
        ASSERT_FALSE(IS_ERR(rq));
        ASSERT_EQ(vyra_request_depend_on_fence(rq, later), 0);
        ASSERT_EQ(vyra_request_depend_on_fence(rq, later), 0);
        // The order of the calls matters. Point 2 is already waited for, so point 1 is covered and
        // gets no callback; had point 1 come first, point 2 would still have needed its own.
        ASSERT_EQ(vyra_request_depend_on_fence(rq, earlier), 0);
        EXPECT_EQ(waiters(later), 1u) << "the second wait is squashed";
        EXPECT_EQ(waiters(earlier), 0u) << "an earlier point of a timeline waited for";
        gt_test::end_request(rq);

        // A fence array counts as its members: signalled ones are skipped.
        dma_fence_base* members[2] = {test_fence_new(ctx + 0, 3), test_fence_new(dma_fence_alloc_contexts(1), 1)};
        // Must happen before the request looks at the array, so that this member is found
        // signalled and is skipped.
        dma_fence_mark_signaled(members[0]);
        auto** owned = static_cast<dma_fence_base**>(kmalloc(sizeof(members), ALLOC_KERNEL));
        // The array is given the table and a separate reference to each member. The test keeps its
        // own references and drops them at the end.
        owned[0] = dma_fence_take(members[0]);
        owned[1] = dma_fence_take(members[1]);
        dma_fence_array* array = dma_fence_array_new(2, owned, dma_fence_alloc_contexts(1), 1, false);
        ASSERT_NE(array, nullptr);
        vyra_request* second = gt_test::begin_request(gt_test::engine(dev, RCS0));
        ASSERT_FALSE(IS_ERR(second));
        ASSERT_EQ(vyra_request_depend_on_fence(second, &array->base), 0);
        EXPECT_EQ(waiters(members[1]), 1u);
        EXPECT_TRUE(gt_test::timeline_awaited(second, members[1]));
        EXPECT_FALSE(gt_test::timeline_awaited(second, members[0])) << "signalled: skipped";
        gt_test::end_request(second);

        // The fences still pending are signalled before the requests that wait on them are
        // finished. The first member is left out because it was signalled earlier.
        for (dma_fence_base* f : {earlier, later, members[1]})
            dma_fence_mark_signaled(f);
        done({rq, second});
        dma_fence_drop(&array->base);
        for (dma_fence_base* f : {earlier, later, members[0], members[1]})
            dma_fence_drop(f);
    });
}

TEST_F(Scheduling, ASemaphoreWaitIsFourDwordsAndSixWithTheTokenOfVersion12)
{
    run_sched([&](vyra_device* dev) {
        struct {
            u32 gen;
            std::vector<u32> header;
        } cases[] = {{11, {0x0E409002}}, {12, {0x0E409003}}};
        // The loop overwrites the device's version, so the real one is kept here and put back
        // after the last case.
        u32 ver = dev->__info.graphics_ver;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.gen);
            dev->__info.graphics_ver = static_cast<u8>(c.gen);
            vyra_request* from = at_priority(gt_test::engine(dev, BCS0), 0);
            ASSERT_FALSE(IS_ERR(from));
            vyra_request* rq = gt_test::begin_request(gt_test::engine(dev, RCS0));
            ASSERT_FALSE(IS_ERR(rq));
            // The ring position is in bytes. An advance of 16 bytes gives 4 dwords and one of 24
            // gives 6; the same division turns the start into an index into the u32 view of the
            // ring.
            u32 at = rq->ring->emit;
            ASSERT_EQ(vyra_request_emit_semaphore_wait(rq, from, 77), 0);
            u32 len = (rq->ring->emit - at) / 4;
            EXPECT_EQ(len, c.gen >= 12 ? 6u : 4u);
            EXPECT_EQ(len, vyra_semaphore_wait_dwords(rq));
            const u32* cs = static_cast<const u32*>(rq->ring->vaddr) + at / 4;
            EXPECT_EQ(cs[0], c.header[0]);
            // The value to wait for follows the header, and the address it is compared at comes
            // next.
            EXPECT_EQ(cs[1], 77u);
            EXPECT_EQ(cs[2], vyra_request_hwsp_address(from)) << "the other request's slot";
            gt_test::end_request(rq);

            // Done already: nothing to wait for.
            gt_test::complete(from);
            vyra_request* after = gt_test::begin_request(gt_test::engine(dev, RCS0));
            ASSERT_FALSE(IS_ERR(after));
            // Tells the two successful outcomes apart: 0 means that a wait was written to the
            // ring, 1 that the source request was already complete.
            EXPECT_EQ(vyra_request_emit_semaphore_wait(after, from, 77), 1);
            gt_test::end_request(after);
            done({from, rq, after});
        }
        dev->__info.graphics_ver = static_cast<u8>(ver);
    });
}

TEST_F(Scheduling, ASecondRequestOfTheSameSourceEngineIsWaitedForWithAFence)
{
    run_sched([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        gt_engine* bcs = gt_test::engine(dev, BCS0);
        // The engine flag is only half of the setup; the context gets its own flag below. This one
        // is cleared again at the end of the test.
        rcs->flags |= VYRA_ENGINE_HAS_SEMAPHORES;
        vyra_request* first = at_priority(bcs, 0);
        vyra_request* second = at_priority(bcs, 0);
        ASSERT_FALSE(IS_ERR(first));
        ASSERT_FALSE(IS_ERR(second));
        // Taking both requests off their lists also clears their queued flag before the new
        // request starts to depend on them.
        prio_unqueue(first);
        prio_unqueue(second);
        gt_test::start(first);

        vyra_request* rq = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(rq));
        intel_context_set_flag(rq->context, CONTEXT_USE_SEMAPHORES);
        u32 at = rq->ring->emit;
        ASSERT_EQ(vyra_request_depend_on_fence(rq, &first->fence), 0);
        // The mask records which engines this request already has a semaphore on. The copy
        // engine's bit, set here, is what sends the next wait on that engine down the fence path.
        EXPECT_EQ(rq->sched.semaphores, bcs->mask) << "a semaphore on the copy engine";
        EXPECT_EQ((rq->ring->emit - at) / 4, vyra_semaphore_wait_dwords(rq));
        EXPECT_FALSE(vyra_sw_fence_done(&rq->semaphore)) << "the semaphore fence waits instead";
        // Read again after the first wait, so that the check below measures the second wait alone.
        // It must add nothing to the ring.
        at = rq->ring->emit;
        ASSERT_EQ(vyra_request_depend_on_fence(rq, &second->fence), 0);
        EXPECT_EQ(rq->ring->emit, at) << "no second semaphore on that engine";
        gt_test::end_request(rq);
        EXPECT_TRUE(list_empty(&rq->sched.link)) << "the second is waited for before submission";

        // Both reach the hardware: the semaphore's execute callback runs.
        (void)vyra_request_submit(first);
        (void)vyra_request_submit(second);
        // Lets the work deferred by the two submissions run before the requests are completed.
        drain_deferred_work();
        gt_test::complete(first);
        gt_test::complete(second);
        done({first, second, rq});
        rcs->flags &= ~VYRA_ENGINE_HAS_SEMAPHORES;
    });
}

// Breadcrumbs, with the test back end handing requests to the hardware and
// the GPU's final breadcrumb raising the user interrupt.
class Breadcrumbs : public ggtt_test::GgttTest {};

TEST_F(Breadcrumbs, RequestsAreSignalledInSeqnoOrderFromTheUserInterrupt)
{
    run_engines([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        intel_context* ce = gt_test::pinned_context(rcs);
        ASSERT_NE(ce, nullptr);
        vyra_request* rq[3];
        for (vyra_request*& r : rq) {
            // All three requests share one context, so they carry rising seqnos on one timeline
            // and are listed on the same signals list.
            r = gt_test::queued_request(ce);
            ASSERT_FALSE(IS_ERR(r));
        }

        // Waited on before it runs: nothing is listed until it is submitted.
        std::vector<int> order;
        noted_callback cbs[3];
        // Callbacks are attached in the order 2, 0, 1, so a list that merely kept the order of
        // enabling would fail the seqno check below.
        for (int i : {2, 0, 1}) {
            cbs[i] = {{}, i, &order, 0};
            ASSERT_EQ(dma_fence_attach_callback(&rq[i]->fence, &cbs[i].cb, note_run), 0);
        }
        EXPECT_TRUE(list_empty(&ce->signals));
        gt_test::run(rcs);
        // Without this, an empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(list_empty(&ce->signals));
        u64 prev = 0;
        for (list_head* pos = ce->signals.next; pos != &ce->signals; pos = pos->next) {
            u64 seqno = container_of(pos, &vyra_request::signal_link)->fence.seqno;
            EXPECT_GT(seqno, prev) << "seqno order, though enabled out of order";
            prev = seqno;
        }
        EXPECT_FALSE(list_empty(&rcs->breadcrumbs->signalers));

        // The GPU completes the first two; the interrupt signals them in order.
        gt_test::gpu_write_slot(rq[1], static_cast<u32>(rq[1]->fence.seqno));
        // The slot now holds the seqno of the second request. The first has a lower one and so
        // counts as complete too, while the third is still ahead of it. Writing the slot signals
        // nobody by itself, so the signaler is queued by hand.
        gt_signaler_queue(rcs->breadcrumbs);
        // The callbacks run from deferred work, so the recorded order can be read only after
        // draining it.
        drain_deferred_work();
        EXPECT_EQ(order, (std::vector<int>{0, 1}));
        EXPECT_TRUE(dma_fence_flag_test(&rq[0]->fence, fence_flag_timestamp));
        EXPECT_FALSE(dma_fence_test_signaled(&rq[2]->fence));
        gt_test::complete(rq[2]);
        drain_deferred_work();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(list_empty(&ce->signals));
        EXPECT_TRUE(list_empty(&rcs->breadcrumbs->signalers)) << "the context left with its last request";

        for (vyra_request* r : rq)
            gt_test::finish(r);
        gt_test::release_context(ce);
    });
}

TEST_F(Breadcrumbs, AnUnsubmittedRequestLeavesItsContextsSignals)
{
    run_engines([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        vyra_request* rq = gt_test::queued_request(gt_test::pinned_context(rcs));
        ASSERT_FALSE(IS_ERR(rq));
        gt_test::run(rcs);
        // Armed after the request was handed to the hardware, so it is listed at once instead of
        // waiting for a submission.
        dma_fence_arm_signaling(&rq->fence);
        // Taken from the request while it is still held, since the context is needed after the
        // request is finished.
        intel_context* ce = rq->context;
        EXPECT_FALSE(list_empty(&ce->signals));
        // Taking the request back removes it from the context's list, and the context, left with
        // no other request to signal, leaves the engine's list as well.
        vyra_request_unsubmit(rq);
        EXPECT_TRUE(list_empty(&ce->signals));
        EXPECT_TRUE(list_empty(&rcs->breadcrumbs->signalers));
        (void)vyra_request_submit(rq);
        EXPECT_FALSE(list_empty(&ce->signals)) << "back on submit";
        gt_test::finish(rq);
        drain_deferred_work();
        gt_test::release_context(ce);
    });
}

class Retirement : public ggtt_test::GgttTest {};

TEST_F(Retirement, ATimelineQueuedTwiceIsRetiredOnceAndBusyOnesCount)
{
    run_engines([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        intel_context* ce = gt_test::pinned_context(rcs);
        ASSERT_NE(ce, nullptr);
        vyra_request* rq = gt_test::queued_request(ce);
        ASSERT_FALSE(IS_ERR(rq));
        gt_test::run(rcs);
        gt_timeline* tl = rq->timeline;
        vyra_gt* gt = to_gt(dev);

        // Busy: the worker's pass (no time) says so.
        EXPECT_EQ(intel_gt_retire_requests_wait(gt, 0, nullptr), -ETIME);
        {
            mutex_guard builder(&tl->mutex);
            // Completes the request while the mutex is held, so the -ETIME that follows can come
            // only from the mutex and not from unfinished work. The guard ends with this block,
            // leaving the mutex free for the engine's work.
            gt_test::gpu_write_slot(rq, static_cast<u32>(rq->fence.seqno));
            EXPECT_EQ(intel_gt_retire_requests_wait(gt, 0, nullptr), -ETIME) << "a held mutex counts as busy";
        }

        u32 refs = kref_read(&tl->kref);
        intel_engine_add_retire(rcs, tl);
        // The second call finds the timeline already queued and takes no further reference. With a
        // count of n before, it is n + 1 after both calls.
        intel_engine_add_retire(rcs, tl);
        EXPECT_EQ(kref_read(&tl->kref), refs + 1) << "one reference for one queuing";
        (void)flush_work(&rcs->retire_work);
        EXPECT_TRUE(list_empty(&tl->requests)) << "retired by the engine's work";
        // The cleared link shows that the timeline is off the engine's retire queue.
        EXPECT_EQ(tl->retire, nullptr);
        EXPECT_EQ(intel_gt_retire_requests_wait(gt, 0, nullptr), 0);

        // The engine's work has already retired the request, so only the test's own reference is
        // left to put.
        vyra_request_put(rq);
        gt_test::release_context(ce);
    });
}

TEST_F(Scheduling, AFenceChainIsAwaitedLinkByLinkUpToItsFirstForeignLink)
{
    run_sched([&](vyra_device* dev) {
        gt_engine* bcs = gt_test::engine(dev, BCS0);
        vyra_request* older = at_priority(bcs, 0);
        vyra_request* newer = at_priority(bcs, 0);
        ASSERT_FALSE(IS_ERR(older));
        ASSERT_FALSE(IS_ERR(newer));
        dma_fence_base* foreign = test_fence_new(dma_fence_alloc_contexts(1), 1);

        // Newest first: newer's request, then the foreign fence, then older's.
        auto link = [](dma_fence_base* prev, dma_fence_base* fence, u64 point) {
            auto* chain = static_cast<dma_fence_chain*>(kmalloc(sizeof(dma_fence_chain), ALLOC_KERNEL));
            // The link gets its own reference to the fence but takes over the caller's reference
            // to the previous link. Each link thus owns the one before it, and dropping the head
            // releases the whole chain.
            dma_fence_chain_setup(chain, prev, dma_fence_take(fence), point);
            return &chain->base;
        };
        dma_fence_base* first = link(nullptr, &older->fence, 1);
        dma_fence_base* middle = link(first, foreign, 2);
        dma_fence_base* head = link(middle, &newer->fence, 3);

        vyra_request* rq = gt_test::begin_request(gt_test::engine(dev, RCS0));
        ASSERT_FALSE(IS_ERR(rq));
        // The walk starts at point 3, whose request is waited for on its own. Point 2 holds a
        // foreign fence, so the walk stops there and waits for that link as a whole. Point 1 needs
        // no separate wait, because a chain link signals only after the links before it.
        ASSERT_EQ(vyra_request_depend_on_fence(rq, head), 0);
        EXPECT_TRUE(gt_test::timeline_awaited(rq, &newer->fence)) << "the driver's request before it, alone";
        EXPECT_FALSE(gt_test::timeline_awaited(rq, &older->fence)) << "behind the foreign link";
        EXPECT_FALSE(list_empty(&middle->cb_list)) << "the chain from the foreign link on, as one fence";
        EXPECT_TRUE(rq->sched.flags & VYRA_SCHED_HAS_EXTERNAL_CHAIN);
        gt_test::end_request(rq);

        dma_fence_mark_signaled(foreign);
        gt_test::complete(older);
        gt_test::complete(newer);
        // The middle link needs both the foreign fence and the older request. Both are signalled
        // by now, and draining lets the rest follow before the requests are finished.
        drain_deferred_work();
        done({older, newer, rq});
        dma_fence_drop(head);
        // This is the reference from creating the fence; the one held by the middle link went with
        // the chain.
        dma_fence_drop(foreign);
    });
}
