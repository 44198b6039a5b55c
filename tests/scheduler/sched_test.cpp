// The GPU scheduler with a test backend: hardware slots, the order in which
// entities and priorities are served, dependencies, the fence pairs and
// their cache, run-queue choice and the instance's messages.
#include "scheduler/sched_support.h"

#include <vantu/jiffies.h>
#include <vantu/slab.h>

using namespace vmod;

namespace {

using Scheduler = SchedTest;

// Runs fn while blocks of the size cannot be had: the host gives no pages
// and the free blocks of that size are taken.
template <typename Fn>
int without_memory_for(usize size, Fn fn)
{
    // The host's refusal comes first: otherwise the loop below would be given fresh pages and go
    // on taking blocks. The size has to match the object whose allocation in fn is meant to fail,
    // since blocks of other sizes may still be free.
    sim::machine::current().fail_calls("KernelAlloc", 1000);
    std::vector<void*> held;
    while (void* p = kmalloc(size, ALLOC_KERNEL))
        held.push_back(p);
    int result = fn();
    sim::machine::current().fail_calls("KernelAlloc", 0);
    for (void* p : held)
        kfree(p);
    return result;
}

}  // namespace

// With one slot, job 2 stays queued until job 1's hardware fence signals. A scheduled fence
// signals when its job goes to the hardware and a finished fence when the hardware is done, so
// after 20 ticks job 1 has the first but not the second.
TEST_F(Scheduler, WithOneSlotTheNextJobWaitsForTheHardwareFenceOfTheFirst)
{
    run_sched([&] {
        one_ring ring(1);
        drm_sched_entity& e = ring.entity;
        test_job jobs[2] = {};
        submit(&jobs[0], &e, 1);
        submit(&jobs[1], &e, 2);
        EXPECT_EQ(jobs[0].base.id, 1u);
        EXPECT_EQ(jobs[1].base.id, 2u);
        // A fence pair uses two timelines: the entity's context for the scheduled fence and the
        // next number for the finished one. Both jobs share them, so the second job has seqno 2.
        EXPECT_EQ(scheduled(&jobs[1])->context, e.fence_context);
        EXPECT_EQ(finished(&jobs[1])->context, e.fence_context + 1);
        EXPECT_EQ(finished(&jobs[1])->seqno, 2u);

        ASSERT_TRUE(settle([&] { return ran(jobs[0]); }));
        Delay(20);
        EXPECT_FALSE(ran(jobs[1])) << "the one slot is taken";
        EXPECT_TRUE(fence_signaled(scheduled(&jobs[0])));
        EXPECT_FALSE(fence_signaled(scheduled(&jobs[1])));
        EXPECT_FALSE(fence_signaled(finished(&jobs[0])));

        complete(&jobs[0]);
        ASSERT_TRUE(settle([&] { return ran(jobs[1]); }));
        EXPECT_TRUE(fence_signaled(finished(&jobs[0])));
        EXPECT_EQ(finished(&jobs[0])->error, 0);
        complete(&jobs[1]);
        ASSERT_TRUE(settle([&] { return jobs[1].freed; }));
        EXPECT_EQ(calls(), (std::vector<std::string>{"run 1", "free 1", "run 2", "free 2"}));
        EXPECT_EQ(atomic_read(&ring.sched.own_score), 1) << "the entity stays in its run queue";
        EXPECT_EQ(atomic_read(&ring.sched.hw_jobs), 0);

        drm_sched_entity_teardown(&e);
        EXPECT_EQ(atomic_read(&ring.sched.own_score), 0);

        // The last reference to a job's fences lets its hardware fence go.
        for (test_job& j : jobs) {
            // The run hook keeps one reference to the hardware fence for the test and hands
            // another to the scheduler. With the fence pair gone the count must be back at 1.
            // Clearing done keeps drop_refs from dropping the same reference twice.
            dma_fence_drop(j.done);
            j.done = nullptr;
            EXPECT_EQ(refs(j.hw), 1u) << j.id;
        }
        drop_refs(jobs);
    });
}

TEST_F(Scheduler, TheNextJobOnTheHardwareStartsItsClockWhenTheOneBeforeEnds)
{
    run_sched([&] {
        one_ring ring(2);
        drm_sched_entity& e = ring.entity;
        test_job jobs[2] = {};
        submit(&jobs[0], &e, 1);
        submit(&jobs[1], &e, 2);
        ASSERT_TRUE(settle([&] { return ran(jobs[0]) && ran(jobs[1]); })) << "two slots: both on the hardware";
        // The pause puts the end of job 1 well after both starts, so job 2's scheduled timestamp
        // can equal that end only by having been moved forward.
        Delay(10);
        complete(&jobs[0]);
        ASSERT_TRUE(settle([&] { return jobs[0].freed; }));
        EXPECT_EQ(scheduled(&jobs[1])->timestamp, finished(&jobs[0])->timestamp);
        // Two timestamps that were never set would be equal as well.
        EXPECT_NE(finished(&jobs[0])->timestamp, 0);
        complete(&jobs[1]);
        ASSERT_TRUE(settle([&] { return jobs[1].freed; }));
        drm_sched_entity_teardown(&e);
        drop_refs(jobs);
    });
}

TEST_F(Scheduler, ReadyEntitiesAreServedInTurnAndHigherPrioritiesFirst)
{
    run_sched([&] {
        instance_scope ring(1);
        drm_sched_instance* list[] = {&ring.sched};
        drm_sched_entity a, b, high;
        ASSERT_EQ(drm_sched_entity_setup(&a, drm_sched_priority_normal, list, 1, nullptr), 0);
        ASSERT_EQ(drm_sched_entity_setup(&b, drm_sched_priority_normal, list, 1, nullptr), 0);
        ASSERT_EQ(drm_sched_entity_setup(&high, drm_sched_priority_high, list, 1, nullptr), 0);
        test_job ja[3] = {}, jb[3] = {}, jh[1] = {};
        for (int i = 0; i < 3; i++)
            submit(&ja[i], &a, 11 + i);
        for (int i = 0; i < 3; i++)
            submit(&jb[i], &b, 21 + i);
        // Job 11 must have the slot before 31 is queued, or 31 would go first. From then on the
        // high queue is served before the normal one, and a and b take turns, which gives 11, 31,
        // 21, 12, 22, 13, 23.
        ASSERT_TRUE(settle([&] { return ran(ja[0]); }));
        // Queued while a's first job holds the slot: it goes next.
        submit(&jh[0], &high, 31);
        // The order of this list does not matter: drive completes whichever job has an unsignalled
        // hardware fence, one for each entry.
        drive({&ja[0], &ja[1], &ja[2], &jb[0], &jb[1], &jb[2], &jh[0]});
        EXPECT_EQ(calls_of("run"), (std::vector<std::string>{"run 11", "run 31", "run 21", "run 12", "run 22",
                                                               "run 13", "run 23"}));
        ASSERT_TRUE(settle([&] { return jb[2].freed; }));
        for (drm_sched_entity* e : {&a, &b, &high})
            drm_sched_entity_teardown(e);
        drop_refs(ja);
        drop_refs(jb);
        drop_refs(jh);
    });
}

TEST_F(Scheduler, DependenciesAreWaitedForExceptTheEntitysOwnAndOnlyUntilScheduledOnTheSameInstance)
{
    run_sched([&] {
        // Four slots, because four jobs stay on the hardware until the end; with fewer, a job
        // could be held back by a full ring and not by its dependency.
        instance_scope ring(4);
        drm_sched_instance* list[] = {&ring.sched};
        drm_sched_entity a, b;
        ASSERT_EQ(drm_sched_entity_setup(&a, drm_sched_priority_normal, list, 1, nullptr), 0);
        ASSERT_EQ(drm_sched_entity_setup(&b, drm_sched_priority_normal, list, 1, nullptr), 0);

        // A fence of another timeline is waited for.
        test_job foreign_waiter = {};
        dma_fence_base* foreign = test_fence_new(dma_fence_alloc_contexts(1), 1);
        // Set up and submitted in two steps, so that the dependency is in place before the thread
        // can ask for it. The dependency hook gives its reference away, hence the extra take; the
        // test's own is dropped at the end.
        prepare(&foreign_waiter, &a, 1);
        foreign_waiter.deps.push_back(dma_fence_take(foreign));
        drm_sched_entity_submit(&foreign_waiter.base, &a);
        Delay(20);
        EXPECT_FALSE(ran(foreign_waiter));
        EXPECT_FALSE(fence_signaled(scheduled(&foreign_waiter)));
        dma_fence_mark_signaled(foreign);
        ASSERT_TRUE(settle([&] { return ran(foreign_waiter); }));

        // Its own scheduled fence would never signal before it runs.
        test_job self_waiter = {};
        prepare(&self_waiter, &a, 2);
        // The job's fences exist once it is set up. Waiting for either would block the job on
        // itself, so both must be passed over, as the run and the empty deps show.
        self_waiter.deps.push_back(dma_fence_take(scheduled(&self_waiter)));
        self_waiter.deps.push_back(dma_fence_take(finished(&self_waiter)));
        drm_sched_entity_submit(&self_waiter.base, &a);
        ASSERT_TRUE(settle([&] { return ran(self_waiter); }));
        EXPECT_TRUE(self_waiter.deps.empty());

        // A job of the same instance that hangs on the hardware: going to
        // the hardware after it is enough.
        test_job hung = {}, follower = {};
        submit(&hung, &b, 3);
        prepare(&follower, &a, 4);
        // The dependency is the finished fence of a job that stays unfinished, yet the follower
        // runs: within one instance it is enough that the other job has been scheduled.
        follower.deps.push_back(dma_fence_take(finished(&hung)));
        drm_sched_entity_submit(&follower.base, &a);
        ASSERT_TRUE(settle([&] { return ran(follower); }));
        EXPECT_TRUE(ran(hung));
        EXPECT_FALSE(fence_signaled(finished(&hung)));

        for (test_job* j : {&foreign_waiter, &self_waiter, &hung, &follower})
            complete(j);
        ASSERT_TRUE(settle([&] { return follower.freed && hung.freed && self_waiter.freed; }));
        drm_sched_entity_teardown(&a);
        drm_sched_entity_teardown(&b);
        for (test_job* j : {&foreign_waiter, &self_waiter, &hung, &follower})
            drop_refs(j);
        dma_fence_drop(foreign);
    });
}

TEST_F(Scheduler, DependencyNearnessFollowsTimelinesAndInstances)
{
    run_sched([&] {
        instance_scope ring(1), other(1, drm_sched_no_timeout, "ring1");
        drm_sched_instance* list[] = {&ring.sched};
        drm_sched_instance* other_list[] = {&other.sched};
        drm_sched_entity a, b, c;
        ASSERT_EQ(drm_sched_entity_setup(&a, drm_sched_priority_normal, list, 1, nullptr), 0);
        ASSERT_EQ(drm_sched_entity_setup(&b, drm_sched_priority_normal, list, 1, nullptr), 0);
        ASSERT_EQ(drm_sched_entity_setup(&c, drm_sched_priority_normal, other_list, 1, nullptr), 0);
        // These pairs belong to no job; they stand for work of a and b on ring0 and of c on ring1.
        drm_sched_fence* fa = drm_sched_fence_new(&a, nullptr);
        drm_sched_fence* fb = drm_sched_fence_new(&b, nullptr);
        drm_sched_fence* fc = drm_sched_fence_new(&c, nullptr);
        dma_fence_base* foreign = test_fence_new(dma_fence_alloc_contexts(1), 1);
        dma_fence_base* done = test_fence_signaled(dma_fence_alloc_contexts(1), 1);
        // Nearness is asked from the view of a. An absent or signalled fence is not near; an
        // unsignalled one is near when it comes from a itself or from another entity on the same
        // instance.
        struct {
            const char* what;
            dma_fence_base* fence;
            bool near;
        } cases[] = {
            {"none", nullptr, false},
            {"signalled", done, false},
            {"the entity's own scheduled fence", &fa->scheduled, true},
            {"a job of another entity of the instance", &fb->finished, true},
            {"a job of another instance", &fc->finished, false},
            {"another timeline", foreign, false},
        };
        for (const auto& t : cases)
            EXPECT_EQ(drm_sched_dependency_is_near(t.fence, &a), t.near) << t.what;

        EXPECT_EQ(drm_sched_fence_from_fence(&fb->scheduled), fb);
        EXPECT_EQ(drm_sched_fence_from_fence(&fb->finished), fb);
        EXPECT_EQ(drm_sched_fence_from_fence(foreign), nullptr);
        EXPECT_STREQ(fc->finished.ops->get_driver_name(&fc->finished), "drm_sched");
        EXPECT_STREQ(fc->scheduled.ops->get_timeline_name(&fc->scheduled), "ring1");
        // No job will signal these pairs, so the test does it, scheduled before finished as for a
        // job that runs. Dropping the finished fence gives up the test's reference to the whole
        // pair.
        for (drm_sched_fence* f : {fa, fb, fc}) {
            drm_sched_fence_signal_scheduled(f);
            drm_sched_fence_signal_finished(f);
            dma_fence_drop(&f->finished);
        }
        dma_fence_drop(foreign);
        dma_fence_drop(done);
        for (drm_sched_entity* e : {&a, &b, &c})
            drm_sched_entity_teardown(e);
    });
}

TEST_F(Scheduler, RunHookErrorsAndJobsWithoutAHardwareFenceFinishAtOnce)
{
    struct {
        const char* what;
        s32 run_error;
        bool none;
        s32 error;
    } cases[] = {
        {"error pointer", -EIO, false, -EIO},
        {"no fence", 0, true, 0},
    };
    run_sched([&] {
        one_ring ring(1);
        drm_sched_entity& e = ring.entity;
        // Both cases share one ring with one slot. A job that kept its slot after getting no
        // hardware fence would show in hw_jobs and keep the second case from running.
        for (const auto& c : cases) {
            test_job job = {};
            job.run_error = c.run_error;
            job.run_returns_none = c.none;
            submit(&job, &e, 1);
            // Nothing is completed by hand: the run hook returns before making a fence, so hw
            // stays null and the job has to finish without one. The code in an error pointer, here
            // -EIO, becomes the error of the finished fence.
            ASSERT_TRUE(settle([&] { return job.freed; })) << c.what;
            EXPECT_TRUE(fence_signaled(finished(&job))) << c.what;
            EXPECT_EQ(finished(&job)->error, c.error) << c.what;
            EXPECT_EQ(atomic_read(&ring.sched.hw_jobs), 0) << c.what;
            drop_refs(&job);
        }
        drm_sched_entity_teardown(&e);
    });
}

TEST_F(Scheduler, TearingDownAnEntityGivesItsQueuedJobsESRCH)
{
    run_sched([&] {
        instance_scope ring(1), other(1, drm_sched_no_timeout, "ring1");
        drm_sched_instance* list[] = {&ring.sched};
        drm_sched_instance* other_list[] = {&other.sched};
        drm_sched_entity e, waiting;
        ASSERT_EQ(drm_sched_entity_setup(&e, drm_sched_priority_normal, list, 1, nullptr), 0);
        ASSERT_EQ(drm_sched_entity_setup(&waiting, drm_sched_priority_normal, other_list, 1, nullptr), 0);
        test_job jobs[3] = {};
        submit(&jobs[0], &e, 1);
        ASSERT_TRUE(settle([&] { return ran(jobs[0]); }));
        dma_fence_base* settled = test_fence_signaled(dma_fence_alloc_contexts(1), 1);
        prepare(&jobs[1], &e, 2);
        // This fence has signalled already, so it cannot hold job 2 back. It is there to show that
        // giving up a queued job still asks the hook for its dependencies.
        jobs[1].deps.push_back(dma_fence_take(settled));
        drm_sched_entity_submit(&jobs[1].base, &e);
        submit(&jobs[2], &e, 3);

        // An entity that never had a job on the hardware: its queued job,
        // stuck behind a dependency, goes at once.
        test_job stuck = {};
        dma_fence_base* never = test_fence_new(dma_fence_alloc_contexts(1), 1);
        prepare(&stuck, &waiting, 9);
        stuck.deps.push_back(dma_fence_take(never));
        drm_sched_entity_submit(&stuck.base, &waiting);
        // The entity must already be waiting for the fence, so that teardown has an awaited
        // dependency to let go. The checks after teardown follow without a wait: the stuck job
        // must be finished and freed when it returns.
        ASSERT_TRUE(settle([&] { return waiting.dependency != nullptr; }));
        drm_sched_entity_teardown(&waiting);
        EXPECT_TRUE(stuck.freed);
        EXPECT_TRUE(fence_signaled(scheduled(&stuck)));
        EXPECT_TRUE(fence_signaled(finished(&stuck)));
        EXPECT_EQ(finished(&stuck)->error, -ESRCH);
        EXPECT_EQ(refs(never), 1u) << "the awaited dependency was let go";

        // The others are freed once the job on the hardware is done.
        drm_sched_entity_teardown(&e);
        EXPECT_TRUE(jobs[1].deps.empty()) << "the dependency was consulted";
        for (int i : {1, 2}) {
            EXPECT_TRUE(fence_signaled(scheduled(&jobs[i]))) << i;
            EXPECT_FALSE(fence_signaled(finished(&jobs[i]))) << i;
            EXPECT_FALSE(jobs[i].freed) << i;
        }
        complete(&jobs[0]);
        // There is no wait here either: signalling job 1's hardware fence has to finish and free
        // the two given-up jobs. Job 1 itself may be freed a little later, hence the settle below.
        for (int i : {1, 2}) {
            EXPECT_TRUE(fence_signaled(finished(&jobs[i]))) << i;
            EXPECT_EQ(finished(&jobs[i])->error, -ESRCH) << i;
            EXPECT_TRUE(jobs[i].freed) << i;
        }
        ASSERT_TRUE(settle([&] { return jobs[0].freed; }));
        EXPECT_EQ(calls_of("run"), (std::vector<std::string>{"run 1"}));
        EXPECT_EQ(atomic_read(&ring.sched.own_score), 0) << "jobs given up no longer count as load";
        drop_refs(jobs);
        drop_refs(&stuck);
        dma_fence_drop(never);
        dma_fence_drop(settled);
    });
}

TEST_F(Scheduler, JobsGoToTheLeastLoadedReadyCandidate)
{
    run_sched([&] {
        instance_scope r0(1, drm_sched_no_timeout, "ring0"), r1(1, drm_sched_no_timeout, "ring1"),
            r2(1, drm_sched_no_timeout, "ring2");
        drm_sched_instance* three[] = {&r0.sched, &r1.sched, &r2.sched};
        struct {
            int scores[3];
            int picked;
        } cases[] = {
            {{3, 1, 1}, 1},  // the first of equals
            {{0, 0, 0}, 0},
            {{5, 4, 2}, 2},
        };
        for (const auto& c : cases) {
            for (int i = 0; i < 3; i++)
                atomic_set(&three[i]->own_score, c.scores[i]);
            EXPECT_EQ(drm_sched_choose_least_loaded(three, 3), three[c.picked]) << c.picked;
        }
        EXPECT_EQ(drm_sched_choose_least_loaded(three, 0), nullptr);

        // The entity starts on the first candidate and moves at its job's
        // set-up; the load follows it.
        atomic_set(&r0.sched.own_score, 5);
        atomic_set(&r1.sched.own_score, 3);
        atomic_set(&r2.sched.own_score, 7);
        drm_sched_entity e;
        ASSERT_EQ(drm_sched_entity_setup(&e, drm_sched_priority_high, three, 3, nullptr), 0);
        EXPECT_EQ(e.rq, &r0.sched.runqueues[drm_sched_priority_high]);
        test_job job = {};
        submit(&job, &e, 1);
        EXPECT_EQ(job.base.instance, &r1.sched);
        EXPECT_EQ(job.base.priority, drm_sched_priority_high);
        EXPECT_EQ(e.rq, &r1.sched.runqueues[drm_sched_priority_high]);
        EXPECT_EQ(atomic_read(&r1.sched.own_score), 5) << "the job and the entity";
        complete_when_run(&job);
        drm_sched_entity_teardown(&e);
        EXPECT_EQ(atomic_read(&r1.sched.own_score), 3);
        drop_refs(&job);
    });
}

TEST_F(Scheduler, EntitySetUpRefusesMissingArgumentsAndJobsNeedARunQueue)
{
    run_sched([&] {
        instance_scope ring(1);
        drm_sched_instance* list[] = {&ring.sched};
        drm_sched_instance* hole[] = {nullptr};
        drm_sched_entity e;
        struct {
            const char* what;
            drm_sched_entity* entity;
            drm_sched_instance** list;
            u32 count;
            int result;
        } cases[] = {
            {"no entity", nullptr, list, 1, -EINVAL},
            {"no list", &e, nullptr, 0, -EINVAL},
            {"no first instance", &e, hole, 1, -EINVAL},
            {"an empty list", &e, list, 0, 0},
        };
        for (const auto& c : cases)
            EXPECT_EQ(drm_sched_entity_setup(c.entity, drm_sched_priority_normal, c.list, c.count, nullptr), c.result)
                << c.what;

        // The last case left an entity with nowhere to run.
        test_job job = {};
        EXPECT_EQ(drm_sched_submission_setup(&job.base, &e, nullptr), -ENOENT);
        // Without a run queue the drain returns 0 and not the 50 ticks it was given, unlike a
        // stopped entity, which gets its whole time-out back.
        EXPECT_EQ(drm_sched_entity_drain(&e, 50), 0);
        // TearDown fails a test whose board holds a warning unless this is set. The text expected
        // below includes the place the warning names, so it has to follow when that place moves.
        warnings_expected = true;
        drm_sched_entity_set_candidates(&e, list, 0);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/scheduler/sched_entity:100\n")) << board();
        drm_sched_entity_set_candidates(&e, list, 1);
        // The job that was refused before is accepted now that the entity has a candidate. Setting
        // it up directly, not through prepare, takes no extra fence reference, so the teardown
        // below is enough without drop_refs.
        ASSERT_EQ(drm_sched_submission_setup(&job.base, &e, nullptr), 0);
        EXPECT_EQ(e.candidates, nullptr) << "a single candidate is not kept";
        drm_sched_submission_teardown(&job.base);
        drm_sched_entity_teardown(&e);
    });
}

TEST_F(Scheduler, AnInstanceWithoutItsThreadSaysSoAndIsSkipped)
{
    run_sched([&] {
        instance_scope good(1, drm_sched_no_timeout, "ring0");
        drm_sched_instance bad = {};
        // Armed after the good instance is up, or that one would be refused its thread.
        machine().fail_calls("CreateThread", 1);
        EXPECT_LT(drm_sched_instance_setup(&bad, &test_hooks, 1, 0, drm_sched_no_timeout, nullptr, nullptr, "ring9"), 0);
        EXPECT_TRUE(board_has("*ERROR* Failed to create scheduler for ring9.\n")) << board();
        EXPECT_EQ(bad.thread, nullptr);
        drm_sched_instance* both[] = {&bad, &good.sched};
        // The bad instance comes first and carries no load, so going by scores alone would pick
        // it; the missing thread is what rules it out.
        EXPECT_EQ(drm_sched_choose_least_loaded(both, 2), &good.sched);
        EXPECT_TRUE(board_has("[drm] scheduler ring9 is not ready, skipping")) << board();
        drm_sched_instance_teardown(&bad);
    });
}

TEST_F(Scheduler, ATornDownInstanceStopsItsEntities)
{
    run_sched([&] {
        test_job first = {}, late = {};
        drm_sched_instance sched = {};
        // Set up by hand, without instance_scope, because the instance has to go in the middle of
        // the test, before its entity.
        ASSERT_EQ(drm_sched_instance_setup(&sched, &test_hooks, 1, 0, drm_sched_no_timeout, nullptr, nullptr, "ring0"), 0);
        drm_sched_instance* list[] = {&sched};
        drm_sched_entity e;
        ASSERT_EQ(drm_sched_entity_setup(&e, drm_sched_priority_normal, list, 1, nullptr), 0);
        submit(&first, &e, 1);
        complete_when_run(&first);
        ASSERT_TRUE(settle([&] { return first.freed; }));
        drm_sched_instance_teardown(&sched);
        EXPECT_TRUE(e.stopped);
        // Setting the job up still succeeds on the stopped entity; it is the push that is refused
        // with a message. The job does not reach the run hook, and its -ESRCH is checked after the
        // entity's teardown.
        submit(&late, &e, 2);
        EXPECT_TRUE(board_has("*ERROR* Trying to push to a killed entity\n")) << board();
        EXPECT_EQ(drm_sched_entity_drain(&e, 10), 10) << "a stopped entity is idle";
        drm_sched_entity_teardown(&e);
        EXPECT_EQ(finished(&late)->error, -ESRCH);
        EXPECT_EQ(late.runs, 0);
        drop_refs(&first);
        drop_refs(&late);
    });
}

TEST_F(Scheduler, TheFenceCacheFailsWithoutMemoryAndCanBeMadeAgain)
{
    // The body runs under run_rt because run_sched would make the fence cache before the test can
    // make that fail.
    run_rt([&] {
        // The blocks taken away have the size of a cache object here and of a fence pair further
        // down, to match what is being made. The first failure must leave nothing behind that
        // stops the next attempt.
        EXPECT_EQ(without_memory_for(sizeof(obj_cache), [] { return drm_sched_fence_cache_init(); }), -ENOMEM);
        EXPECT_EQ(drm_sched_fence_cache_init(), 0);

        one_ring ring(1);
        drm_sched_entity& e = ring.entity;
        test_job job = {};
        EXPECT_EQ(without_memory_for(sizeof(drm_sched_fence),
                                     [&] { return drm_sched_submission_setup(&job.base, &e, nullptr); }),
                  -ENOMEM);
    });
}
