// Tasklets: their order, scheduling, disabling, the run lock and killing;
// bottom halves and the "ksoftirqd" thread.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <vantu/errno.h>
#include <vantu/preempt.h>
#include <vantu/runtime.h>
#include <vantu/sched.h>
#include <vantu/tasklet.h>

#include <quarnevel/host.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// A tasklet that notes its runs: where, when, with what preemption word.
// It may sleep, schedule itself again, or try to run the lists itself.
struct tasklet_probe {
    tasklet t;
    int id = 0;
    int runs = 0;
    u32 ran_at = 0;
    u32 preempt_seen = 0xdead;
    u32 state_seen = 0;
    std::string thread;
    u32 sleep_ticks = 0;
    int reschedules = 0;
    int nested_run_all = -1;  // what tasklet_run_all gave from inside
    bool try_nested = false;
    std::vector<int>* order = nullptr;
};

void tasklet_probe_body(tasklet_probe* p)
{
    p->runs++;
    p->ran_at = ticks_now();
    p->preempt_seen = zuv_preempt_count;
    p->state_seen = p->t.state;
    p->thread = zuv_current_task()->comm;
    if (p->order)
        p->order->push_back(p->id);
    if (p->try_nested)
        p->nested_run_all = tasklet_run_all() ? 1 : 0;
    if (p->sleep_ticks)
        Delay(p->sleep_ticks);
    if (p->reschedules > 0) {
        p->reschedules--;
        tasklet_schedule(&p->t);
    }
}

void probe_callback(tasklet* t) { tasklet_probe_body(container_of(t, &tasklet_probe::t)); }

void probe_func(unsigned long data) { tasklet_probe_body(reinterpret_cast<tasklet_probe*>(data)); }

void setup(tasklet_probe* p, int id, std::vector<int>* order = nullptr)
{
    p->id = id;
    p->order = order;
    // Both forms of the function, by the parity of the id.
    if (id % 2)
        tasklet_setup_func(&p->t, probe_func, reinterpret_cast<unsigned long>(p));
    else
        tasklet_setup_callback(&p->t, probe_callback);
}

using Tasklets = SimTest;
using BottomHalves = SimTest;

}  // namespace

TEST_F(Tasklets, NormalTaskletsOfAPassRunBeforeHighPriorityOnesAndTwiceScheduledRunsOnce)
{
    std::vector<int> order;
    tasklet_probe p[5];
    run([&] {
        for (int i = 0; i < 5; i++)
            setup(&p[i], i, &order);
        // No "ksoftirqd": the enable below is the only runner.
        local_bh_disable();
        tasklet_hi_schedule(&p[0].t);
        tasklet_schedule(&p[1].t);
        tasklet_hi_schedule(&p[2].t);
        tasklet_schedule(&p[3].t);
        tasklet_schedule(&p[1].t);
        tasklet_hi_schedule(&p[0].t);
        tasklet_schedule(&p[4].t);
        EXPECT_TRUE(tasklets_pending());
        EXPECT_EQ(p[1].t.state, TASKLET_STATE_SCHED);
        local_bh_enable();

        EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 0, 2}));
        for (const tasklet_probe& q : p) {
            EXPECT_EQ(q.runs, 1) << q.id;
            EXPECT_EQ(q.state_seen, TASKLET_STATE_RUN) << "running, no longer scheduled";
            EXPECT_EQ(q.t.state, 0u);
        }
        EXPECT_FALSE(tasklets_pending());
        EXPECT_TRUE(tasklet_run_all()) << "nothing to run still counts as a run";
    });
}

TEST_F(BottomHalves, DisablingCountsInTheSoftirqBitsAndTheLastEnableRunsPendingTasklets)
{
    tasklet_probe p;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        setup(&p, 0);
        struct {
            u32 word;
            bool softirq, interrupt, serving;
        } seen[3];
        local_bh_disable();
        seen[0] = {zuv_preempt_count, in_softirq(), in_interrupt(), in_serving_softirq()};
        local_bh_disable();
        seen[1] = {zuv_preempt_count, in_softirq(), in_interrupt(), in_serving_softirq()};
        tasklet_schedule(&p.t);
        Delay(5);
        EXPECT_EQ(p.runs, 0) << "\"ksoftirqd\" waits while bottom halves are off";
        local_bh_enable();
        seen[2] = {zuv_preempt_count, in_softirq(), in_interrupt(), in_serving_softirq()};
        EXPECT_EQ(p.runs, 0) << "still off";
        local_bh_enable();
        EXPECT_EQ(zuv_preempt_count, 0u);
        // The last enable runs the pending tasklet itself, unless another
        // thread ("ksoftirqd", or one that enabled its own bottom halves)
        // was preempted inside a run and finishes it.
        for (int tick = 0; tick < 5 && p.runs == 0; tick++)
            Delay(1);
        EXPECT_EQ(seen[1].word, 0x400u);
        EXPECT_EQ(seen[2].word, 0x200u);
        for (const auto& s : seen) {
            EXPECT_TRUE(s.softirq);
            EXPECT_TRUE(s.interrupt);
            EXPECT_FALSE(s.serving);
        }
        EXPECT_EQ(p.runs, 1);
        if (!stress_mode())
            EXPECT_EQ(p.thread, zuv_current_task()->comm) << "run by the enabling thread";
        EXPECT_EQ(p.preempt_seen, 0u) << "the runner adds no softirq unit";

        // An enable without a disable warns and leaves the word alone.
        local_bh_enable();
        EXPECT_EQ(zuv_preempt_count, 0u);
        EXPECT_NE(machine().debug_board().text().find("WARNING: at runtime/softirq:"), std::string::npos);
    });
}

TEST_F(Tasklets, KsoftirqdRunsScheduledTaskletsAndOnesScheduledWhileRunning)
{
    tasklet_probe p;
    p.reschedules = 2;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        setup(&p, 1);
        tasklet_hi_schedule(&p.t);
        for (int i = 0; i < 10 && p.runs < 3; i++)
            Delay(1);
        EXPECT_EQ(p.runs, 3) << "scheduled again from its own run, it runs again";
        EXPECT_EQ(p.thread, "ksoftirqd");
        EXPECT_EQ(p.preempt_seen, 0u) << "the runner adds no softirq unit";
        EXPECT_EQ(p.t.state, 0u);
    });
}

TEST_F(Tasklets, ADisabledTaskletStaysScheduledAndRunsOnceEnabled)
{
    tasklet_probe p;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        setup(&p, 0);
        tasklet_disable(&p.t);
        tasklet_schedule(&p.t);
        Delay(10);
        EXPECT_EQ(p.runs, 0);
        EXPECT_EQ(p.t.state, TASKLET_STATE_SCHED) << "still scheduled";
        // Not lost: a pass takes the list and puts it back, so between two
        // passes it is pending again (a pass may be running right now).
        bool pending = false;
        for (int i = 0; i < 5 && !pending; i++) {
            pending = tasklets_pending();
            if (!pending)
                Delay(1);
        }
        EXPECT_TRUE(pending) << "put back on its list at every pass";

        tasklet_enable(&p.t);
        u32 enabled = ticks_now();
        for (int i = 0; i < 5 && !p.runs; i++)
            Delay(1);
        EXPECT_EQ(p.runs, 1);
        EXPECT_LE(p.ran_at - enabled, 2u);
        EXPECT_EQ(p.t.state, 0u);
    });
}

TEST_F(Tasklets, OneRunnerAtATimeAndATaskletWhoseRunLockIsHeldWaits)
{
    tasklet_probe slow, other, locked;
    slow.sleep_ticks = 10;
    slow.try_nested = true;
    run([&] {
        // No "ksoftirqd": every run below is explicit.
        setup(&slow, 0);
        setup(&other, 1);
        setup(&locked, 2);
        tasklet_schedule(&slow.t);
        bool runner_done = false;
        spawn(machine(), "runner", [&] {
            EXPECT_TRUE(tasklet_run_all());
            runner_done = true;
        });
        Delay(2);
        ASSERT_EQ(slow.runs, 1);
        tasklet_schedule(&other.t);
        EXPECT_FALSE(tasklet_run_all()) << "another thread runs the lists";
        EXPECT_EQ(other.runs, 0);
        while (!runner_done)
            Delay(1);
        EXPECT_EQ(slow.nested_run_all, 0) << "nor does the runner itself run them twice";
        EXPECT_EQ(other.runs, 0) << "scheduled after that pass took its list";

        // A user holding the run lock keeps the tasklet from running; it is
        // put back and runs after the unlock.
        ASSERT_TRUE(tasklet_trylock(&locked.t));
        EXPECT_FALSE(tasklet_trylock(&locked.t));
        tasklet_schedule(&locked.t);
        EXPECT_TRUE(tasklet_run_all());
        EXPECT_EQ(other.runs, 1);
        EXPECT_EQ(locked.runs, 0);
        EXPECT_EQ(locked.t.state, TASKLET_STATE_SCHED | TASKLET_STATE_RUN);
        tasklet_unlock_run(&locked.t);
        EXPECT_TRUE(tasklet_run_all());
        EXPECT_EQ(locked.runs, 1);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Tasklets, ASpinForARunningTaskletIsBoundedAndWarns)
{
    tasklet_probe p;
    run([&] {
        setup(&p, 1);
        // Held by a thread that lets go after a tick: a spin in a section
        // with bottom halves off and interrupts on waits for it quietly.
        ASSERT_TRUE(tasklet_trylock(&p.t));
        spawn(machine(), "holder", [&] {
            Delay(1);
            tasklet_unlock_run(&p.t);
        });
        local_bh_disable();
        tasklet_spin_until_idle(&p.t);
        zuv_preempt_count -= SOFTIRQ_DISABLE_OFFSET;
        EXPECT_FALSE(p.t.state & TASKLET_STATE_RUN);
        EXPECT_EQ(board(), "");

        // Held by the caller's own thread, with interrupts off: nothing can
        // let go, so the spin gives up with a warning, once.
        ASSERT_TRUE(tasklet_trylock(&p.t));
        cpu_irq_disable();
        tasklet_disable_in_atomic(&p.t);
        cpu_irq_enable();
        EXPECT_EQ(p.t.state & TASKLET_STATE_RUN, TASKLET_STATE_RUN);
        EXPECT_TRUE(board_has("WARNING: at runtime/softirq:")) << board();
        EXPECT_TRUE(board_has("zuv515: tasklet 0x")) << board();
        EXPECT_TRUE(board_has(" still running, not waiting for it\n")) << board();
        EXPECT_EQ(count_of(board(), "WARNING"), 1u);
        tasklet_unlock_run(&p.t);
        tasklet_enable(&p.t);
    });
}

TEST_F(Tasklets, KillWaitsUntilAScheduledOrRunningTaskletIsDoneAndLeavesItIdle)
{
    tasklet_probe p;
    p.sleep_ticks = 5;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        machine().debug_board().clear();  // the start-up's own PCI line
        setup(&p, 0);

        // Scheduled: it runs first.
        tasklet_schedule(&p.t);
        tasklet_kill(&p.t);
        EXPECT_EQ(p.runs, 1);
        EXPECT_GE(ticks_now() - p.ran_at, 5u) << "its run had ended";
        EXPECT_EQ(p.t.state, 0u);

        // Running: the kill waits for the end of the run.
        tasklet_schedule(&p.t);
        while (p.runs < 2)
            Delay(1);
        EXPECT_EQ(p.t.state, TASKLET_STATE_RUN);
        tasklet_kill(&p.t);
        EXPECT_GE(ticks_now() - p.ran_at, 5u);
        EXPECT_EQ(p.t.state, 0u);

        // Idle: at once.
        u32 before = ticks_now();
        tasklet_kill(&p.t);
        EXPECT_EQ(ticks_now(), before);
        EXPECT_EQ(p.t.state, 0u);

        // And it can be scheduled again.
        p.sleep_ticks = 0;
        tasklet_schedule(&p.t);
        for (int i = 0; i < 5 && p.runs < 3; i++)
            Delay(1);
        EXPECT_EQ(p.runs, 3);
        EXPECT_EQ(machine().debug_board().text(), "");

        // From interrupt context it is noted, and does the same.
        zuv_preempt_count += SOFTIRQ_OFFSET;
        tasklet_kill(&p.t);
        zuv_preempt_count -= SOFTIRQ_OFFSET;
        EXPECT_EQ(machine().debug_board().text(), "Attempt to kill tasklet from interrupt\n");
    });
}

TEST_F(Tasklets, ATaskletOnAListWithoutItsSchedBitWarnsOnceAndDoesNotRun)
{
    tasklet_probe p[2];
    run([&] {
        setup(&p[0], 0);
        setup(&p[1], 1);
        tasklet_enqueue(&p[0].t);
        tasklet_enqueue_hi(&p[1].t);
        EXPECT_TRUE(tasklet_run_all());
        EXPECT_EQ(p[0].runs, 0);
        EXPECT_EQ(p[1].runs, 0);
        EXPECT_EQ(p[0].t.state, 0u);
        const std::string& text = machine().debug_board().text();
        EXPECT_NE(text.find("zuv515: tasklet SCHED state not set: callback 0x"), std::string::npos) << text;
        EXPECT_EQ(text.find("not set: func"), std::string::npos) << "one warning only";
    });
}

TEST_F(Tasklets, WithoutKsoftirqdSchedulingOnlyQueuesAndStartUpReturnsTheThreadError)
{
    tasklet_probe p;
    run([&] {
        setup(&p, 0);
        // "ktimer" is the first thread of the start-up, "ksoftirqd" the second.
        machine().fail_calls("CreateThread", 1, 1);
        EXPECT_EQ(zuv_runtime_init(nullptr), -EAGAIN);
        tasklet_schedule(&p.t);
        Delay(10);
        EXPECT_EQ(p.runs, 0);
        local_bh_disable();
        local_bh_enable();
        EXPECT_EQ(p.runs, 1);

        EXPECT_EQ(zuv_softirq_start(), 0);
        tasklet_schedule(&p.t);
        for (int i = 0; i < 5 && p.runs < 2; i++)
            Delay(1);
        EXPECT_EQ(p.runs, 2);
        // Preempted, a thread that enables its bottom halves may get there
        // first.
        if (!stress_mode())
            EXPECT_EQ(p.thread, "ksoftirqd");
    });
}
