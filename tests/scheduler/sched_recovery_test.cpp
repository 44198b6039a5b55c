// The scheduler's time-out in virtual time, recovery by halting,
// resubmitting and restarting, blame, and the draining of an entity.
#include "scheduler/sched_support.h"

#include <vantu/jiffies.h>
#include <vantu/kthread.h>

using namespace vmod;

namespace {

using SchedulerRecovery = SchedTest;

}  // namespace

// Two jobs that never finish sit on a ring with a 150-tick time-out. The hook's answer decides
// what follows the first report: nominal arms the clock again, so job 2 is reported about 150
// ticks later, while a gone device leaves job 2 unreported.
TEST_F(SchedulerRecovery, AHungJobTimesOutAfterTheTimeOutInVirtualTime)
{
    struct {
        const char* what;
        s32 answer;
        std::vector<std::string> timeouts;
    } cases[] = {
        {"the time-out is armed again for the next job", drm_sched_status_nominal, {"timeout 1", "timeout 2"}},
        {"a device that is gone arms nothing", drm_sched_status_device_gone, {"timeout 1"}},
    };
    run_sched([&] {
        for (const auto& c : cases) {
            log.calls.clear();
            log.timeout_answer = c.answer;
            // Longer than a second: the thread's periodic look must not
            // restart it.
            one_ring ring(2, 150);
            drm_sched_entity& e = ring.entity;
            // The jobs are declared after the ring and so die before it. The ring must not refer
            // to them by then, which is why finish_after_timeouts tears down the entity and the
            // instance while the jobs still exist.
            test_job jobs[2] = {};
            u32 start = zuv_jiffies;
            submit(&jobs[0], &e, 1);
            submit(&jobs[1], &e, 2);
            ASSERT_TRUE(settle([&] { return calls_of("timeout").size() == 1; }, 400)) << c.what;
            u32 fired = zuv_jiffies - start;
            EXPECT_GE(fired, 150u) << c.what;
            EXPECT_LE(fired, 153u) << c.what;
            // A second time-out is due around tick 300, so 400 more ticks leave room for it and
            // would also show an unwanted third.
            Delay(400);
            EXPECT_EQ(calls_of("timeout"), c.timeouts) << c.what;
            finish_after_timeouts(ring, jobs);
        }
    });
}

TEST_F(SchedulerRecovery, HaltResubmitAndRestartRecoverFromAHang)
{
    struct {
        const char* what;
        bool finished_meanwhile;  // the hardware ends the job between the time-out and the halt
        std::vector<std::string> calls;
        s32 first_error;
    } cases[] = {
        {"the guilty job runs again, cancelled", false,
         {"run 1", "timeout 1", "run 1", "free 1", "run 2", "free 2"}, -ECANCELED},
        {"a job done meanwhile is freed by the time-out work", true,
         {"run 1", "timeout 1", "free 1", "run 2", "free 2"}, 0},
    };
    run_sched([&] {
        for (const auto& c : cases) {
            log.calls.clear();
            atomic_counter guilty = atomic_initial(0);
            one_ring ring(1, 50, &guilty);
            drm_sched_instance& sched = ring.sched;
            drm_sched_entity& e = ring.entity;
            // Runs inside the time-out hook, after "timeout 1" was noted. Halting comes first, so
            // that the thread hands out no jobs while the pending ones are blamed and run again. A
            // job that completed in between is not run a second time and keeps its error of 0.
            log.on_timeout = [&](test_job* job) {
                if (c.finished_meanwhile) {
                    // Parked first, so that the thread cannot take the slot
                    // the finished job frees.
                    kthread_park_thread(sched.thread);
                    complete(job);
                }
                drm_sched_halt(&sched, &job->base);
                drm_sched_blame_add(&job->base);
                drm_sched_resubmit_all(&sched);
                drm_sched_restart(&sched, true);
            };
            test_job jobs[2] = {};
            submit(&jobs[0], &e, 1);
            submit(&jobs[1], &e, 2);
            ASSERT_TRUE(settle([&] { return !calls_of("timeout").empty(); })) << c.what;
            EXPECT_EQ(atomic_read(&guilty), 1) << c.what << ": past the hang limit of 0";
            if (!c.finished_meanwhile) {
                // The second run puts the hung run's fence into old_hw and stores a new one in hw.
                // Completing before runs reaches 2 would signal the old fence and leave the new
                // run hanging.
                ASSERT_TRUE(settle([&] { return jobs[0].runs == 2; })) << c.what;
                complete(&jobs[0]);
            }
            ASSERT_TRUE(settle([&] { return jobs[0].freed; })) << c.what;
            EXPECT_EQ(finished(&jobs[0])->error, c.first_error) << c.what;
            // The entity has been guilty since job 1 was blamed, so job 2 still passes through the
            // run hook but ends with -ECANCELED in both cases.
            complete_when_run(&jobs[1]);
            ASSERT_TRUE(settle([&] { return jobs[1].freed; })) << c.what;
            EXPECT_EQ(finished(&jobs[1])->error, -ECANCELED) << c.what << ": its entity is guilty";
            EXPECT_EQ(calls(), c.calls) << c.what;
            EXPECT_EQ(atomic_read(&sched.hw_jobs), 0) << c.what;

            // The hook captures this iteration's ring and case by reference, so it must be gone
            // before they are.
            log.on_timeout = nullptr;
            drm_sched_entity_teardown(&e);
            drop_refs(jobs);
        }
    });
}

TEST_F(SchedulerRecovery, BlameMarksTheEntityAndSparesKernelJobs)
{
    run_sched([&] {
        instance_scope ring(1);
        drm_sched_instance* list[] = {&ring.sched};
        atomic_counter guilty[2] = {atomic_initial(0), atomic_initial(0)};
        drm_sched_entity entities[2];
        ASSERT_EQ(drm_sched_entity_setup(&entities[0], drm_sched_priority_normal, list, 1, &guilty[0]), 0);
        ASSERT_EQ(drm_sched_entity_setup(&entities[1], drm_sched_priority_kernel, list, 1, &guilty[1]), 0);
        test_job done[2] = {}, blamed[2] = {};
        for (int i = 0; i < 2; i++) {
            // In its run queue once it has submitted.
            submit(&done[i], &entities[i], 1 + i);
            complete_when_run(&done[i]);
            ASSERT_TRUE(settle([&] { return done[i].freed; }));
            // The job to blame is set up but not submitted, so it stays off the hardware and the
            // test has to tear it down itself.
            prepare(&blamed[i], &entities[i], 11 + i);
        }
        // The steps build on one another and cannot be reordered: the first job's blame goes 1, 2
        // and back to 0. With a hang limit of 0, a blame of 1 is already past it and sets the
        // flag; clearing resets both count and flag.
        struct {
            const char* what;
            int entity;
            bool add;
            s32 blame;
            s32 flag;
        } steps[] = {
            {"added", 0, true, 1, 1},
            {"added again", 0, true, 2, 1},
            {"cleared", 0, false, 0, 0},
            {"a kernel job", 1, true, 0, 0},
        };
        for (const auto& s : steps) {
            drm_sched_submission* job = &blamed[s.entity].base;
            if (s.add)
                drm_sched_blame_add(job);
            else
                drm_sched_blame_clear(job);
            EXPECT_EQ(atomic_read(&job->blame), s.blame) << s.what;
            EXPECT_EQ(atomic_read(&guilty[s.entity]), s.flag) << s.what;
        }
        for (int i = 0; i < 2; i++) {
            drm_sched_submission_teardown(&blamed[i].base);
            drm_sched_entity_teardown(&entities[i]);
        }
        drop_refs(done);
        drop_refs(blamed);
    });
}

TEST_F(SchedulerRecovery, AParkedTimeOutKeepsWhatWasLeftAndAFaultRunsItAtOnce)
{
    run_sched([&] {
        log.timeout_answer = drm_sched_status_device_gone;
        one_ring ring(2, 100);
        drm_sched_instance& sched = ring.sched;
        drm_sched_entity& e = ring.entity;
        EXPECT_EQ(drm_sched_timeout_park(&sched), 100) << "nothing pending: the full time-out";
        drm_sched_timeout_unpark(&sched, 100);
        test_job jobs[2] = {};
        submit(&jobs[0], &e, 1);
        ASSERT_TRUE(settle([&] { return ran(jobs[0]); }));
        Delay(30);
        s32 left = drm_sched_timeout_park(&sched);
        // About 30 of the 100 ticks have passed, which leaves 70; the bounds allow for tick-wise
        // waiting and rounding.
        EXPECT_GE(left, 68);
        EXPECT_LE(left, 71);
        Delay(300);
        EXPECT_TRUE(calls_of("timeout").empty()) << "parked";

        u32 start = zuv_jiffies;
        drm_sched_timeout_unpark(&sched, left);
        ASSERT_TRUE(settle([&] { return calls_of("timeout").size() == 1; }));
        EXPECT_GE(zuv_jiffies - start, static_cast<u32>(left));
        EXPECT_LE(zuv_jiffies - start, static_cast<u32>(left) + 2);

        submit(&jobs[1], &e, 2);
        ASSERT_TRUE(settle([&] { return ran(jobs[1]); }));
        start = zuv_jiffies;
        // The first time-out took job 1 off the pending list, so the fault is put on job 2, and
        // within 2 ticks instead of 100.
        drm_sched_report_fault(&sched);
        ASSERT_TRUE(settle([&] { return calls_of("timeout").size() == 2; }));
        EXPECT_LE(zuv_jiffies - start, 2u);
        EXPECT_EQ(calls_of("timeout"), (std::vector<std::string>{"timeout 1", "timeout 2"}));
        finish_after_timeouts(ring, jobs);
    });
}

TEST_F(SchedulerRecovery, AKilledLastSubmitterStopsTheEntityItDrains)
{
    constexpr u32 exiting = 0x4;
    constexpr u64 kill = 1ull << 8;
    struct {
        const char* what;
        bool submitted_elsewhere;
        bool stopped;
    } cases[] = {
        {"the caller submitted last", false, true},
        {"another process submitted last", true, false},
    };
    run_sched([&] {
        for (const auto& c : cases) {
            one_ring ring(1);
            drm_sched_entity& e = ring.entity;
            test_job jobs[2] = {};
            submit(&jobs[0], &e, 1);
            ASSERT_TRUE(settle([&] { return ran(jobs[0]); }));
            if (c.submitted_elsewhere) {
                bool done = false;
                spawn(machine(), "other", [&] {
                    submit(&jobs[1], &e, 2);
                    done = true;
                });
                // The other task writes through references to locals of this one, so it must be
                // past its submit before the test goes on.
                wait_until(done);
            } else {
                submit(&jobs[1], &e, 2);
            }

            // The slot stays taken: an exiting caller waits only so long.
            zuv_task* me = zuv_current_task();
            me->flags |= exiting;
            u32 start = zuv_jiffies;
            // Job 2 cannot leave the queue while job 1 holds the slot, so the drain uses up its 30
            // ticks and returns 0.
            EXPECT_EQ(drm_sched_entity_drain(&e, 30), 0) << c.what;
            EXPECT_GE(zuv_jiffies - start, 30u) << c.what;
            EXPECT_FALSE(e.stopped) << c.what << ": exiting, but not killed";

            me->pending_signals |= kill;
            // With no time to wait the result is 0 in both cases. What differs is whether the
            // entity is stopped and unlinked, which takes a killed caller that was also the last
            // to submit.
            EXPECT_EQ(drm_sched_entity_drain(&e, 0), 0) << c.what;
            me->flags &= ~exiting;
            me->pending_signals &= ~kill;
            EXPECT_EQ(static_cast<bool>(e.stopped), c.stopped) << c.what;
            EXPECT_EQ(list_unlinked(&e.link), c.stopped) << c.what;

            // Whatever the drain did, teardown gives up job 2 without running it. Its -ESRCH is
            // read after job 1 has left the hardware, since given-up jobs finish no earlier than
            // that.
            drm_sched_entity_teardown(&e);
            complete(&jobs[0]);
            ASSERT_TRUE(settle([&] { return jobs[0].freed; })) << c.what;
            EXPECT_EQ(finished(&jobs[1])->error, -ESRCH) << c.what;
            EXPECT_EQ(jobs[1].runs, 0) << c.what;
            drop_refs(jobs);
        }
    });
}
