// Activity tracking: busy periods that retire once, the slots of timelines
// and the exclusive slot, waiting and awaiting, shared trackers, and idle
// barriers handed from engines to kernel-context requests.
#include "gem_support.h"
#include "ggtt_support.h"

#include "dma-buf/fence_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/delay.h>
#include <vantu/jiffies.h>

using namespace vmod;
using namespace gem_test;

using ActivityTracking = GemTest;
// Trackers that requests of the test's back end use.
using ActivityTrackingRequests = ggtt_test::GgttTest;

namespace {

// A tracker that counts its callbacks.
struct counted_tracker {
    vyra_active ref;
    int activations;
    int retires;
    int activate_result;
    bool retire_sleeps;
    bool retire_finished;
};

counted_tracker* counted_of(vyra_active* ref) { return container_of(ref, &counted_tracker::ref); }

int counted_activate(vyra_active* ref)
{
    counted_tracker* t = counted_of(ref);
    t->activations++;
    return t->activate_result;
}

void counted_retire(vyra_active* ref)
{
    counted_tracker* t = counted_of(ref);
    t->retires++;
    if (t->retire_sleeps) {
        msleep(30);
        t->retire_finished = true;
    }
}

void counted_setup(counted_tracker* t, u32 flags = 0)
{
    *t = {};
    vyra_active_setup(&t->ref, counted_activate, counted_retire, flags);
}

s32 busy_count(vyra_active* ref) { return atomic_read(&ref->count); }

// Signals a fence from the system queue a few ticks from now.
struct late_signal {
    delayed_work_item work;
    dma_fence_base* fence;
};

void late_signal_run(work_item* w)
{
    auto* s = container_of(to_delayed_work(w), &late_signal::work);
    dma_fence_mark_signaled(s->fence);
}

void signal_later(late_signal* s, dma_fence_base* fence, u32 ticks)
{
    s->fence = fence;
    delayed_work_setup(&s->work, late_signal_run);
    queue_delayed_work(WORK_CPU_ANY, system_wq, &s->work, ticks);
}

// Notify callbacks carry flags in their low address bits.
__attribute__((aligned(4))) int sw_fence_noted(sw_fence_rec*, int) { return 0; }

}  // namespace

TEST_F(ActivityTracking, OneTimelineKeepsOneBusySlotAndTheTrackerRetiresOnceWhenItsFenceSignals)
{
    run_gem([](gem_device&) {
        counted_tracker t;
        counted_setup(&t);
        u64 ctx = dma_fence_alloc_contexts(2);
        dma_fence_base* first = test_fence_new(ctx, 1);
        dma_fence_base* second = test_fence_new(ctx, 2);

        ASSERT_EQ(vyra_active_track_fence(&t.ref, 7, first), 0);
        EXPECT_EQ(t.activations, 1);
        EXPECT_EQ(busy_count(&t.ref), 1);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, 7, second), 0);
        EXPECT_EQ(busy_count(&t.ref), 1) << "the same timeline's slot";
        EXPECT_EQ(t.activations, 1);
        EXPECT_TRUE(list_empty(&first->cb_list)) << "the callback moved to the newer fence";
        EXPECT_FALSE(list_empty(&second->cb_list));

        dma_fence_mark_signaled(first);
        EXPECT_EQ(t.retires, 0) << "the older fence no longer owns the slot";
        dma_fence_mark_signaled(second);
        EXPECT_EQ(t.retires, 1);
        EXPECT_TRUE(vyra_active_is_idle(&t.ref));

        // One node stays, unclaimed: the next busy period on another
        // timeline takes it instead of allocating.
        rb_tree_node* kept = t.ref.tree.node;
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->left, nullptr);
        EXPECT_EQ(kept->right, nullptr);
        dma_fence_base* third = test_fence_new(ctx + 1, 1);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, 9, third), 0);
        EXPECT_EQ(t.ref.tree.node, kept);
        EXPECT_EQ(t.activations, 2) << "a new busy period";
        dma_fence_mark_signaled(third);
        EXPECT_EQ(t.retires, 2);

        vyra_active_teardown(&t.ref);
        drop_last_references({first, second, third});
    });
}

TEST_F(ActivityTracking, EverySlotAndTheExclusiveOneMustSignalBeforeRetirement)
{
    run_gem([](gem_device&) {
        counted_tracker t;
        counted_setup(&t);
        u64 ctx = dma_fence_alloc_contexts(3);
        dma_fence_base* a = test_fence_new(ctx, 1);
        dma_fence_base* b = test_fence_new(ctx + 1, 1);
        dma_fence_base* excl = test_fence_new(ctx + 2, 1);
        dma_fence_base* excl2 = test_fence_new(ctx + 2, 2);

        ASSERT_EQ(vyra_active_track_fence(&t.ref, ctx, a), 0);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, ctx + 1, b), 0);
        EXPECT_EQ(vyra_active_set_exclusive(&t.ref, excl), nullptr);
        EXPECT_EQ(busy_count(&t.ref), 3);
        // Replacing the exclusive fence hands back the previous one.
        dma_fence_base* prev = vyra_active_set_exclusive(&t.ref, excl2);
        EXPECT_EQ(prev, excl);
        dma_fence_drop(prev);
        EXPECT_EQ(busy_count(&t.ref), 3);
        dma_fence_base* held = vyra_active_exclusive_get(&t.ref);
        EXPECT_EQ(held, excl2);
        dma_fence_drop(held);

        for (dma_fence_base* f : {b, excl, excl2}) {
            dma_fence_mark_signaled(f);
            EXPECT_EQ(t.retires, 0);
        }
        EXPECT_EQ(vyra_active_exclusive_get(&t.ref), nullptr);
        dma_fence_mark_signaled(a);
        EXPECT_EQ(t.retires, 1);
        EXPECT_TRUE(vyra_active_is_idle(&t.ref));
        vyra_active_teardown(&t.ref);
        drop_last_references({a, b, excl, excl2});
    });
}

TEST_F(ActivityTracking, AFailedActivationOrASignalledFenceLeavesTheTrackerIdle)
{
    run_gem([](gem_device&) {
        u64 ctx = dma_fence_alloc_contexts(1);
        counted_tracker t;
        counted_setup(&t);
        t.activate_result = -ENOENT;
        dma_fence_base* pending = test_fence_new(ctx, 1);
        EXPECT_EQ(vyra_active_track_fence(&t.ref, 3, pending), -ENOENT);
        EXPECT_TRUE(vyra_active_is_idle(&t.ref));
        EXPECT_TRUE(list_empty(&pending->cb_list)) << "no callback was attached";
        EXPECT_EQ(t.retires, 0);

        // A fence that has signalled already makes a busy period of no
        // length: one activation, one retirement, nothing linked.
        t.activate_result = 0;
        dma_fence_base* done = test_fence_signaled(ctx, 2);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, 3, done), 0);
        EXPECT_TRUE(vyra_active_is_idle(&t.ref));
        EXPECT_EQ(t.activations, 2);
        EXPECT_EQ(t.retires, 1);

        // Grabs count like slots: the activation runs once per period.
        ASSERT_EQ(vyra_active_grab(&t.ref), 0);
        ASSERT_EQ(vyra_active_grab(&t.ref), 0);
        EXPECT_EQ(t.activations, 3);
        EXPECT_TRUE(vyra_active_get_if_busy(&t.ref));
        for (int i = 0; i < 3; i++)
            vyra_active_drop(&t.ref);
        EXPECT_EQ(t.retires, 2);
        EXPECT_FALSE(vyra_active_get_if_busy(&t.ref));

        vyra_active_teardown(&t.ref);
        dma_fence_mark_signaled(pending);
        drop_last_references({pending, done});
    });
}

TEST_F(ActivityTracking, WaitIdleSleepsUntilTheFenceSignalsAndAfterARetirementThatSleeps)
{
    run_gem([](gem_device&) {
        u64 ctx = dma_fence_alloc_contexts(1);
        counted_tracker t;
        counted_setup(&t);
        u32 before = zuv_jiffies;
        EXPECT_EQ(vyra_active_wait_idle(&t.ref, TASK_INTERRUPTIBLE), 0) << "idle: at once";
        EXPECT_EQ(zuv_jiffies, before);

        // The wait enables signalling of the lazy fence and sleeps until a
        // worker signals it.
        dma_fence_base* f = test_fence_new(ctx, 1);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, 1, f), 0);
        EXPECT_EQ(to_test_fence(f)->enable_calls, 0) << "signalling is enabled lazily";
        late_signal s;
        signal_later(&s, f, 5);
        EXPECT_EQ(vyra_active_wait_idle(&t.ref, TASK_INTERRUPTIBLE), 0);
        EXPECT_GE(zuv_jiffies - before, 5u);
        EXPECT_EQ(to_test_fence(f)->enable_calls, 1);
        EXPECT_EQ(t.retires, 1);
        vyra_active_teardown(&t.ref);

        // A retire callback that may sleep runs from the work item; the
        // wait returns only once it has finished.
        counted_tracker slow;
        counted_setup(&slow, VYRA_ACTIVE_RETIRE_SLEEPS);
        slow.retire_sleeps = true;
        dma_fence_base* g = test_fence_new(ctx, 2);
        ASSERT_EQ(vyra_active_track_fence(&slow.ref, 1, g), 0);
        dma_fence_mark_signaled(g);
        EXPECT_EQ(slow.retires, 0) << "not in the signalling thread";
        EXPECT_EQ(vyra_active_wait_idle(&slow.ref, TASK_UNINTERRUPTIBLE), 0);
        EXPECT_TRUE(slow.retire_finished);
        EXPECT_EQ(slow.retires, 1);
        vyra_active_teardown(&slow.ref);
        drop_last_references({f, g});
    });
}

TEST_F(ActivityTrackingRequests, RequestsAndSoftwareFencesAwaitWhatTheTrackerHolds)
{
    run_engines([](vyra_device* dev) {
        u64 ctx = dma_fence_alloc_contexts(3);
        counted_tracker t;
        counted_setup(&t);
        dma_fence_base* a = test_fence_new(ctx, 1);
        dma_fence_base* b = test_fence_new(ctx + 1, 1);
        dma_fence_base* excl = test_fence_new(ctx + 2, 1);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, ctx, a), 0);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, ctx + 1, b), 0);
        EXPECT_EQ(vyra_active_set_exclusive(&t.ref, excl), nullptr);

        gt_engine* rcs = gt_test::engine(dev, RCS0);
        vyra_request* only_excl = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(only_excl));
        ASSERT_EQ(vyra_request_await_active(only_excl, &t.ref, VYRA_ACTIVE_AWAIT_EXCL), 0);
        EXPECT_TRUE(gt_test::timeline_awaited(only_excl, excl));
        EXPECT_FALSE(gt_test::timeline_awaited(only_excl, a));
        EXPECT_FALSE(gt_test::timeline_awaited(only_excl, b));
        gt_test::end_request(only_excl);

        vyra_request* all = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(all));
        ASSERT_EQ(vyra_request_await_active(all, &t.ref, VYRA_ACTIVE_AWAIT_EXCL | VYRA_ACTIVE_AWAIT_ACTIVE), 0);
        for (dma_fence_base* f : {excl, a, b})
            EXPECT_TRUE(gt_test::timeline_awaited(all, f));
        gt_test::end_request(all);
        EXPECT_EQ(gt_test::backend.nqueued[RCS0], 0u) << "neither reaches the engine before its fences";

        // A software fence that waits for the whole tracker to go idle.
        sw_fence_rec idle;
        vyra_sw_fence_setup(&idle, sw_fence_noted);
        ASSERT_EQ(vyra_sw_fence_await_active(&idle, &t.ref, VYRA_ACTIVE_AWAIT_BARRIER), 0);
        vyra_sw_fence_finalize(&idle);
        dma_fence_mark_signaled(a);
        dma_fence_mark_signaled(excl);
        EXPECT_FALSE(vyra_sw_fence_done(&idle));
        dma_fence_mark_signaled(b);
        EXPECT_TRUE(vyra_sw_fence_done(&idle));
        EXPECT_EQ(gt_test::backend.nqueued[RCS0], 2u) << "both reach the engine once their fences signalled";
        EXPECT_EQ(idle.error, 0);

        // A software fence that is complete already cannot wait any more;
        // an idle tracker has nothing to wait for.
        EXPECT_EQ(vyra_sw_fence_await_active(&idle, &t.ref, VYRA_ACTIVE_AWAIT_BARRIER), 0);
        dma_fence_base* again = test_fence_new(ctx, 2);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, ctx, again), 0);
        EXPECT_EQ(vyra_sw_fence_await_active(&idle, &t.ref, VYRA_ACTIVE_AWAIT_BARRIER), -EINVAL);
        dma_fence_mark_signaled(again);
        EXPECT_EQ(t.retires, 2);
        vyra_active_teardown(&t.ref);

        for (vyra_request* rq : {only_excl, all})
            gt_test::finish(rq);
        // Waits on foreign fences carry a time-out, whose record lets its
        // fence go from deferred work.
        drain_deferred_work();
        drop_last_references({a, b, excl, again});
    });
}

TEST_F(ActivityTracking, SharedTrackerLivesWhileBusyAndGoesWithItsLastReference)
{
    run_gem([](gem_device&) {
        vyra_auto_active* aa = vyra_active_create();
        ASSERT_NE(aa, nullptr);
        dma_fence_base* f = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ASSERT_EQ(vyra_active_track_fence(&aa->base, 1, f), 0);
        EXPECT_EQ(refcount_get_value(&aa->ref), 2u) << "the busy period holds one";
        vyra_active_put(aa);
        EXPECT_EQ(refcount_get_value(&aa->ref), 1u);
        // Retirement drops the last reference; the heap reports a use of
        // the record afterwards.
        dma_fence_mark_signaled(f);
        drop_last_references({f});
    });
}

TEST_F(ActivityTrackingRequests, IdleBarriersWaitOnTheirEngineUntilAKernelRequestOrAFenceTakesThemOver)
{
    run_engines([](vyra_device* dev) {
        vyra_gt* gt = to_gt(dev);
        gt_engine* e0 = intel_gt_engine(gt, 0);
        gt_engine* e1 = intel_gt_engine(gt, 1);
        counted_tracker t;
        counted_setup(&t);

        // A node per physical engine of the engine asked for: engine 0 only.
        ASSERT_EQ(vyra_active_preallocate_barriers(&t.ref, e0), 0);
        EXPECT_EQ(busy_count(&t.ref), 1);
        EXPECT_EQ(static_cast<s32>(e0->wakeref.count), 1) << "the engine stays awake until install";
        EXPECT_EQ(static_cast<s32>(e1->wakeref.count), 0);
        vyra_active_install_barriers(&t.ref);
        intel_engine_pm_await_idle(e0);
        EXPECT_EQ(static_cast<s32>(e0->wakeref.count), 0) << "let go a tick after install";
        EXPECT_FALSE(llist_empty(intel_engine_idle_barriers(e0)));
        EXPECT_EQ(t.activations, 0) << "barriers make the tracker busy without activating it";

        // A fence of the engine's kernel timeline takes the barrier over:
        // the count stays.
        u64 kernel = intel_engine_kernel_timeline_context(e0);
        dma_fence_base* f = test_fence_new(kernel, 1);
        ASSERT_EQ(vyra_active_track_fence(&t.ref, kernel, f), 0);
        EXPECT_EQ(busy_count(&t.ref), 1);
        EXPECT_TRUE(llist_empty(intel_engine_idle_barriers(e0)));
        dma_fence_mark_signaled(f);
        EXPECT_EQ(t.retires, 1);

        // Installed again, a kernel-context request of the engine takes the
        // barrier and retires it when it completes.
        ASSERT_EQ(vyra_active_preallocate_barriers(&t.ref, e0), 0);
        vyra_active_install_barriers(&t.ref);
        vyra_request* rq = vyra_request_new_on_context(e0->kernel_context);
        ASSERT_FALSE(IS_ERR(rq));
        vyra_request_attach_barriers(rq);
        gt_test::end_request(rq);
        EXPECT_TRUE(llist_empty(intel_engine_idle_barriers(e0)));
        EXPECT_FALSE(vyra_active_is_idle(&t.ref));
        gt_test::finish(rq);
        EXPECT_EQ(t.retires, 2);

        // Awaiting idleness kicks an engine whose barrier is still pending:
        // a kernel-context request, which takes the barrier over and
        // retires it when it completes.
        ASSERT_EQ(vyra_active_preallocate_barriers(&t.ref, e0), 0);
        vyra_active_install_barriers(&t.ref);
        sw_fence_rec idle;
        vyra_sw_fence_setup(&idle, sw_fence_noted);
        u32 queued = gt_test::backend.nqueued[e0->id];
        ASSERT_EQ(vyra_sw_fence_await_active(&idle, &t.ref, VYRA_ACTIVE_AWAIT_BARRIER), 0);
        ASSERT_EQ(gt_test::backend.nqueued[e0->id], queued + 1) << "the kick's kernel-context request";
        EXPECT_TRUE(llist_empty(intel_engine_idle_barriers(e0)));
        vyra_sw_fence_finalize(&idle);
        EXPECT_FALSE(vyra_sw_fence_done(&idle));
        vyra_request* kick = vyra_request_get(gt_test::backend.queued[e0->id][queued]);
        gt_test::run(e0);
        gt_test::finish(kick);
        EXPECT_TRUE(vyra_active_is_idle(&t.ref));
        EXPECT_TRUE(vyra_sw_fence_done(&idle));
        EXPECT_EQ(t.retires, 3);

        vyra_active_teardown(&t.ref);
        drop_last_references({f});
    });
}
