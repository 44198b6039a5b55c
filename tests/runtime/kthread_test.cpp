// Kernel threads: life, stop and park, host thread names, the bounded wait
// for a host thread that does not start, and the big-stack runner.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include "host/memory.h"

#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// What a test thread does, and what it saw.
struct thread_job {
    // What test_thread returns once its loop ends. The tests pick values that differ from -EINTR,
    // so the result of kthread_stop shows whether the function ran.
    s32 result = 0;
    bool loop_until_stopped = false;
    // Looked at only inside the loop, so it has no effect unless loop_until_stopped is set too.
    bool park_when_asked = false;
    int calls = 0;
    std::vector<std::string> log;
    // Keeps 0xffff until the thread comes back from a park, so a thread that never got that far is
    // not mistaken for one seen in TASK_RUNNING.
    u32 state_after_park = 0xffff;
};

// The body most kernel threads here run. Without loop_until_stopped it skips the loop and returns
// at once, looking at neither stop nor park requests. With it, the thread sleeps between wake-ups
// until a stop is requested. The job belongs to the test and must outlive the thread.
s32 test_thread(void* data)
{
    auto* job = static_cast<thread_job*>(data);
    job->calls++;
    while (job->loop_until_stopped && !kthread_stop_requested()) {
        if (job->park_when_asked && kthread_park_requested()) {
            job->log.push_back("parking");
            kthread_park_self();
            // Read straight after the park returns, before the loop can set TASK_INTERRUPTIBLE
            // again.
            job->state_after_park = zuv_current_task()->state;
            job->log.push_back("unparked");
            // Back to the loop condition without sleeping: a stop may be what ended the park, and
            // the sleep below has no time-out to recover from a request missed here.
            continue;
        }
        // A sleep without a time-out: only a wake-up ends it early.
        zuv_set_current_state(TASK_INTERRUPTIBLE);
        zuv_task_sleep();
    }
    return job->result;
}


// The host thread of a creation the host stalled.
u32 stalled_thread(sim::machine& m)
{
    // Threads are recognised by the text of what they wait for. The first match wins, so a caller
    // that wants a certain thread must ask while only one is stalled; 0 means none.
    for (auto& t : m.sched().threads())
        if (t->state == sim::thread_state::blocked && std::string(t->wait_what) == "stalled start")
            return t->tid;
    return 0;
}

}  // namespace

using KernelThreads = SimTest;

// Each case creates a thread, optionally wakes it, then stops it. In the first one the function
// would return 5, but the thread is never woken, so the stop gives -EINTR and the call count stays
// 0.
TEST_F(KernelThreads, StopReturnsTheResultOrMinusFourBeforeTheFirstWake)
{
    struct {
        const char* what;
        bool wake;
        bool loop;
        s32 result;
        s32 expected;
        int calls;
    } cases[] = {
        {"never woken", false, true, 5, -EINTR, 0},
        {"looping until stopped", true, true, 42, 42, 1},
        {"returned before the stop", true, false, -7, -7, 1},
        {"largest result", true, false, INT_MAX, INT_MAX, 1},
    };
    run([&] {
        for (const auto& c : cases) {
            thread_job job;
            job.loop_until_stopped = c.loop;
            job.result = c.result;
            zuv_task* t = kthread_spawn(test_thread, &job, -1, "test/%d", 1);
            ASSERT_FALSE(IS_ERR(t)) << c.what;
            EXPECT_EQ(t->flags & PF_KTHREAD, PF_KTHREAD);
            // One reference belongs to the creator and one to the thread itself; the thread drops
            // its own on exit and kthread_stop drops the creator's.
            EXPECT_EQ(refcount_get_value(&t->usage), 2u) << c.what;
            Delay(3);
            EXPECT_EQ(job.calls, 0) << c.what << ": runs only once woken";
            if (c.wake) {
                EXPECT_EQ(wake_task(t), 1) << c.what;
            }
            // Gives a woken thread time to get where its case needs it: asleep in the loop, or
            // already returned before the stop.
            Delay(3);
            u32 before = ticks_now();
            EXPECT_EQ(kthread_stop(t), c.expected) << c.what;
            EXPECT_LE(ticks_now() - before, 1u) << c.what << ": the stop wakes a sleeping thread";
            EXPECT_EQ(job.calls, c.calls) << c.what;
        }
    });
}

// Covers both orders in which the two references can go: the thread's first, or the creator's stop
// while the thread still runs.
TEST_F(KernelThreads, TheRecordAndStackAreFreedOnceBothReferencesAreDropped)
{
    struct {
        const char* what;
        bool exits_first;
    } cases[] = {{"thread exits, then the stop", true}, {"the stop ends the thread", false}};
    run([&] {
        for (const auto& c : cases) {
            thread_job job;
            job.loop_until_stopped = !c.exits_first;
            zuv_task* t = kthread_spawn(test_thread, &job, -1, "ref");
            ASSERT_FALSE(IS_ERR(t));
            // Noted while the record is certain to exist; after the stop, t may no longer be read.
            u32 stack = sim::memory::addr(t->stack_base);
            wake_task(t);
            Delay(2);
            if (c.exits_first) {
                EXPECT_EQ(refcount_get_value(&t->usage), 1u) << c.what << ": the thread dropped its own";
                EXPECT_TRUE(t->exited);
                EXPECT_TRUE(machine().mem().kernel_space_range(stack)) << c.what << ": the creator still holds it";
            }
            // Gives up the creator's reference. From here on t serves only as an address to
            // compare with.
            kthread_stop(t);
            Delay(1);
            EXPECT_FALSE(machine().mem().kernel_space_range(stack)) << c.what << ": stack freed";
            // Relies on the allocator handing the block just freed to the next request of the same
            // size. Another allocation of that size in between would break the comparison.
            void* again = kmalloc(sizeof(zuv_task), ALLOC_KERNEL);
            EXPECT_EQ(again, t) << c.what << ": the record's block is free again";
            kfree(again);
        }
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

TEST_F(KernelThreads, ParkWaitsForTheParkPointAndUnparkContinuesAfterIt)
{
    run([&] {
        thread_job job;
        job.loop_until_stopped = true;
        job.park_when_asked = true;
        job.result = 3;
        zuv_task* t = kthread_spawn(test_thread, &job, -1, "parker");
        ASSERT_FALSE(IS_ERR(t));
        wake_task(t);
        Delay(2);

        // The park returns only once the thread has reached its park point, so the log can be
        // checked without a delay.
        EXPECT_EQ(kthread_park_thread(t), 0);
        EXPECT_EQ(job.log, std::vector<std::string>{"parking"});
        EXPECT_TRUE(t->parked);
        EXPECT_EQ(t->state, TASK_PARKED);

        u64 before = machine().now_ns();
        EXPECT_EQ(kthread_park_thread(t), 0) << "already asked";
        // The limit is 10 ms of simulated time, in nanoseconds.
        EXPECT_LT(machine().now_ns() - before, 10'000'000u) << "the second park does not wait";

        Delay(150);  // longer than one sleep: the thread stays parked
        EXPECT_EQ(job.log, std::vector<std::string>{"parking"});

        kthread_unpark_thread(t);
        Delay(1);
        EXPECT_EQ(job.log, (std::vector<std::string>{"parking", "unparked"}));
        EXPECT_EQ(job.state_after_park, TASK_RUNNING);
        EXPECT_FALSE(t->parked);

        // Parked again, then stopped: the stop ends the park.
        EXPECT_EQ(kthread_park_thread(t), 0);
        // The stop brings the thread out of kthread_park_self, the continue leads to the loop
        // condition, which now sees the request, and the function returns 3.
        EXPECT_EQ(kthread_stop(t), 3);
    });
}

TEST_F(KernelThreads, ParkingAThreadThatExitedGivesMinus38)
{
    run([&] {
        // Exited before the park.
        thread_job done_job;
        zuv_task* done = kthread_spawn(test_thread, &done_job, -1, "done");
        ASSERT_FALSE(IS_ERR(done));
        wake_task(done);
        // Lets the thread run to its end. Its record stays valid because the creator's reference
        // is held until kthread_stop.
        Delay(2);
        EXPECT_EQ(kthread_park_thread(done), -ENOSYS);
        kthread_stop(done);

        // Asked to park, but returns instead of reaching a park point: the
        // parker is not left waiting for ever.
        thread_job ignorer_job;
        // Makes the function return without ever checking for a park request.
        ignorer_job.loop_until_stopped = false;
        zuv_task* ignorer = kthread_spawn(test_thread, &ignorer_job, -1, "ignorer");
        ASSERT_FALSE(IS_ERR(ignorer));
        wake_task(ignorer);
        // No delay after the wake-up, so the request can be made before the thread has run; its
        // exit must then release the waiting parker.
        EXPECT_EQ(kthread_park_thread(ignorer), -ENOSYS);
        kthread_stop(ignorer);
    });
}

// In these rows comm holds at most 15 characters, the short name 6 and the host name 11. The short
// name comes from the full name, not from the cut comm: "events_unbound/12" loses its number in
// comm, yet gives "evub12", and with the prefix "@vyra-evub1".
TEST_F(KernelThreads, HostThreadNamesCarryTheLogPrefixAndAShortName)
{
    struct {
        const char* name;
        const char* comm;
        const char* short_name;
        const char* host_name;
    } cases[] = {
        {"events_unbound/12", "events_unbound/", "evub12", "@vyra-evub1"},
        {"ktimer", "ktimer", "ktimer", "@vyra-ktime"},
        {"events/0", "events/0", "ev0", "@vyra-ev0"},
        {"card1-crtc0", "card1-crtc0", "card1-", "@vyra-card1"},
        {"card0-crtc1", "card0-crtc1", "crtc1", "@vyra-crtc1"},
        {"irq/12345678", "irq/12345678", "123456", "@vyra-12345"},
        {"irq/11", "irq/11", "irq11", "@vyra-irq11"},
        {"vyra/3", "vyra/3", "wq3", "@vyra-wq3"},
        {"vyra_modeset/12", "vyra_modeset/12", "mdse12", "@vyra-mdse1"},
        {"events_highpri/a1b2", "events_highpri/", "evhi12", "@vyra-evhi1"},
        {"rosmek_dm_hpd_rx", "rosmek_dm_hpd_r", "hpdrx", "@vyra-hpdrx"},
        {"rosmek_dm_hpd", "rosmek_dm_hpd", "hpd", "@vyra-hpd"},
        {"ksoftirqd", "ksoftirqd", "sirq", "@vyra-sirq"},
        {"klog", "klog", "klog", "@vyra-klog"},
    };
    run([&] {
        // The prefix is shared by the whole runtime, so it is set before the loop creates the
        // threads whose host names are compared.
        string_copy_bounded(zuv_log_prefix, "vyra", sizeof zuv_log_prefix);
        for (const auto& c : cases) {
            thread_job job;
            zuv_task* t = kthread_spawn(test_thread, &job, -1, "%s", c.name);
            ASSERT_FALSE(IS_ERR(t)) << c.name;
            EXPECT_STREQ(t->comm, c.comm) << c.name;
            EXPECT_STREQ(t->short_name, c.short_name) << c.name;
            EXPECT_EQ(host_thread_name(t), c.host_name) << c.name;
            // These threads are never woken, so the stop gives -EINTR and the job is left
            // untouched.
            EXPECT_EQ(kthread_stop(t), -EINTR);
        }
        // Before the entry sets it, the prefix is the runtime's own.
        string_copy_bounded(zuv_log_prefix, "zuv", sizeof zuv_log_prefix);
        thread_job job;
        zuv_task* t = kthread_spawn(test_thread, &job, -1, "events/%d", 5);
        ASSERT_FALSE(IS_ERR(t));
        EXPECT_EQ(host_thread_name(t), "@zuv-ev5");
        kthread_stop(t);
    });
}

TEST_F(KernelThreads, TheThreadIsTheCurrentTaskOfItsHostThread)
{
    run([&] {
        struct seen {
            zuv_task* current = nullptr;
            u32 pid = 0;
        } s;
        zuv_task* t = kthread_spawn(
            [](void* data) -> s32 {
                auto* s = static_cast<seen*>(data);
                s->current = zuv_current_task();
                s->pid = GetPid();
                return 0;
            },
            &s, -1, "whoami");
        ASSERT_FALSE(IS_ERR(t));
        wake_task(t);
        // The thread fills s during this tick; the checks below read it afterwards.
        Delay(1);
        EXPECT_EQ(s.current, t);
        EXPECT_EQ(static_cast<u32>(t->pid), s.pid);
        EXPECT_EQ(t->tgid, t->pid);
        EXPECT_NE(t, zuv_current_task());
        // Asked from the test's own thread, which has a current task but was not made by
        // kthread_spawn.
        EXPECT_FALSE(kthread_stop_requested()) << "not a kernel thread";
        EXPECT_EQ(kthread_data_of(t), &s);
        kthread_stop(t);
    });
}

TEST_F(KernelThreads, CreationFailuresLeaveNothingBehind)
{
    struct {
        const char* fault;
        // How many calls succeed before the one that fails: with 3, the fourth AllocPage fails,
        // when earlier pages have already been taken and must be given back.
        u32 skip;
        long expected;
    } cases[] = {
        {"AllocKernelSpace", 0, -ENOMEM},
        {"AllocPage", 3, -ENOMEM},
        {"CreateThread", 0, -EAGAIN},
    };
    run([&] {
        thread_job job;
        // The first creation sets up what stays (the caller's own record,
        // the host's event storage).
        kthread_stop(kthread_spawn(test_thread, &job, -1, "warm-up"));
        for (const auto& c : cases) {
            // Counted anew for each case, after the warm-up, so that only pages kept by the failed
            // creation show up as a difference.
            u32 free_before = machine().mem().free_pages();
            machine().fail_calls(c.fault, 1, c.skip);
            zuv_task* t = kthread_spawn(test_thread, &job, -1, "fails");
            ASSERT_TRUE(IS_ERR(t)) << c.fault;
            EXPECT_EQ(PTR_ERR(t), c.expected) << c.fault;
            EXPECT_EQ(machine().mem().free_pages(), free_before) << c.fault << ": no page kept";

            // The hand-off word is free: the next creation goes through at once.
            u32 before = ticks_now();
            zuv_task* next = kthread_spawn(test_thread, &job, -1, "next");
            ASSERT_FALSE(IS_ERR(next)) << c.fault;
            EXPECT_LE(ticks_now() - before, 2u) << c.fault;
            EXPECT_EQ(kthread_stop(next), -EINTR);
            // Nothing in this test is woken, so the function must not have run, whether its
            // creation failed or succeeded.
            EXPECT_EQ(job.calls, 0);
        }
    });
}

TEST_F(KernelThreads, ACreatorGivesUpAHostThreadThatDoesNotStart)
{
    // Declared outside the run so that the call counts can be checked after it has ended.
    thread_job stalled_job, second_job, third_job;
    u32 stalled = 0, second_stalled = 0;
    run([&] {
        // The host answers with a thread id but does not start the thread.
        machine().fail_calls("CreateThreadStall", 1);
        u32 before = ticks_now();
        zuv_task* t = kthread_spawn(test_thread, &stalled_job, -1, "stalled");
        u32 waited = ticks_now() - before;
        ASSERT_TRUE(IS_ERR(t));
        EXPECT_EQ(PTR_ERR(t), -EAGAIN);
        // The creator waits about 500 ticks before giving up; the margins allow for tick rounding.
        EXPECT_GE(waited, 499u);
        EXPECT_LE(waited, 502u);
        stalled = stalled_thread(machine());
        ASSERT_NE(stalled, 0u);

        // A second stalled creation is in progress when the first host
        // thread finally starts: that one must not take its record.
        machine().fail_calls("CreateThreadStall", 1);
        // This creation waits out its own time limit as well, and the first stalled thread starts
        // during that wait.
        zuv_task* second = kthread_spawn(test_thread, &second_job, -1, "stalled2");
        ASSERT_TRUE(IS_ERR(second));
        EXPECT_EQ(PTR_ERR(second), -EAGAIN);
        EXPECT_FALSE(thread_alive(stalled)) << "the late thread ended at once";
        second_stalled = stalled_thread(machine());
        ASSERT_NE(second_stalled, 0u);

        // Creations go on as usual, before and after the late start.
        zuv_task* third = kthread_spawn(test_thread, &third_job, -1, "third");
        ASSERT_FALSE(IS_ERR(third));
        // Long enough for the second stalled thread to start late and end, while the third exists
        // but has not been woken.
        Delay(500);
        EXPECT_FALSE(thread_alive(second_stalled));
        // Can still be set here because the thread holds a pointer to the job and reads the result
        // only when it returns.
        third_job.result = 9;
        wake_task(third);
        Delay(1);
        EXPECT_EQ(kthread_stop(third), 9);
    });
    // Neither late thread may have called its function, even though both did start in the end.
    EXPECT_EQ(stalled_job.calls, 0);
    EXPECT_EQ(second_job.calls, 0);
    EXPECT_EQ(third_job.calls, 1);
}

using BigStack = SimTest;

namespace {

struct stack_probe {
    s32 result;
    int calls = 0;
    u32 local_addr = 0;
};

// Needs 98,304 bytes for the array alone, which fits a 128 KB stack. Writing the first and last
// byte through volatile keeps the array real and touches both ends of it.
s32 probe_stack(void* arg)
{
    auto* p = static_cast<stack_probe*>(arg);
    p->calls++;
    volatile char big[96 * 1024];  // more than the host thread's own stack would take lightly
    big[0] = 1;
    big[sizeof big - 1] = 2;
    // Kept as a number so the caller can ask, after the return, whether that address is still
    // mapped.
    p->local_addr = sim::memory::addr(const_cast<const char*>(&big[0]));
    return p->result;
}

}  // namespace

// The extremes and the negative values show that a result is passed through whole, even when it
// looks like an error code.
TEST_F(BigStack, ReturnsExactlyTheFunctionsResultFromAFreshStack)
{
    const s32 results[] = {0, 1, -1, -ENOMEM, INT_MAX, INT_MIN};
    run([&] {
        for (s32 r : results) {
            stack_probe p{r};
            EXPECT_EQ(zuv_run_on_big_stack(probe_stack, &p), r);
            EXPECT_EQ(p.calls, 1);
            EXPECT_FALSE(machine().mem().kernel_space_range(p.local_addr)) << "the stack is freed";
        }
    });
}

TEST_F(BigStack, TheStackIsFreshKernelSpaceOf128KB)
{
    run([&] {
        struct where {
            u32 local = 0;
            std::optional<std::pair<u32, u32>> range;
        } w;
        zuv_run_on_big_stack(
            [](void* arg) -> s32 {
                auto* w = static_cast<where*>(arg);
                int local = 0;
                w->local = sim::memory::addr(&local);
                // Looked up while the function still runs, because the stack is freed by the time
                // zuv_run_on_big_stack returns.
                w->range = sim::machine::current().mem().kernel_space_range(w->local);
                return 0;
            },
            &w);
        ASSERT_TRUE(w.range);
        // A lower bound: the range may be larger than the stack size asked for.
        EXPECT_GE(w.range->second, kthread_stack_size);
    });
}

TEST_F(BigStack, NoStackMeansMinus12WithoutCallingTheFunction)
{
    struct {
        // The skip of 10 makes the allocation fail part way through the stack's pages, so those
        // already taken have to be returned.
        const char* fault;
        u32 skip;
    } cases[] = {{"AllocKernelSpace", 0}, {"AllocPage", 0}, {"AllocPage", 10}};
    run([&] {
        // Run once first, so that anything set up on first use is not counted as a page kept by a
        // failure.
        stack_probe warm_up{0};
        zuv_run_on_big_stack(probe_stack, &warm_up);
        for (const auto& c : cases) {
            stack_probe p{5};
            u32 free_before = machine().mem().free_pages();
            machine().fail_calls(c.fault, 1, c.skip);
            EXPECT_EQ(zuv_run_on_big_stack(probe_stack, &p), -ENOMEM) << c.fault << " after " << c.skip;
            EXPECT_EQ(p.calls, 0) << c.fault;
            EXPECT_EQ(machine().mem().free_pages(), free_before) << c.fault << ": no page kept";
        }
    });
}
