// Work queues and their workers, delayed and RCU-deferred items, flushing
// and cancelling, interrupt-deferred work and kernel-thread workers.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include "host/memory.h"

#include <vantu/cpu.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/kthread.h>
#include <vantu/preempt.h>
#include <vantu/rcupdate.h>
#include <vantu/runtime.h>
#include <vantu/workqueue.h>

#include <quarnevel/host.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// A work item that notes its runs and can sleep, queue itself again and
// flush itself from within.
struct work_probe {
    // probe_fn gets from this member back to its probe with container_of, so a probe has to stay
    // at its address until its last run has ended.
    work_item work;
    int id = 0;
    int runs = 0;
    u32 ran_at = 0;
    u32 sleep_ms = 0;
    // How many more times probe_fn queues the item from inside its own run; wq has to be set when
    // this is not zero.
    int requeues_left = 0;
    workqueue* wq = nullptr;
    bool flush_self = false;
    // Starts as true so that a later false shows the flush inside the run really happened and
    // returned false.
    bool flush_self_result = true;
    // True from the start of a run until its very last step. The tests poll it to catch the item
    // in the middle of its sleep.
    bool running = false;
    work_item* current_seen = nullptr;
    // The answer to each attempt to queue the item again, in order; false marks one that was
    // refused.
    std::vector<bool> requeue_results;
    std::vector<int>* order = nullptr;
};

// The id is noted before the sleep and the run is counted after it, so order shows the sequence of
// starts while runs counts bodies whose sleep is over.
void probe_fn(work_item* w)
{
    auto* p = container_of(w, &work_probe::work);
    p->running = true;
    p->current_seen = current_work_item();
    p->ran_at = zuv_jiffies;
    if (p->order)
        p->order->push_back(p->id);
    // The item is running at this point, so this flush would be waiting for its own caller. Each
    // run overwrites the result, which leaves the answer of the last run.
    if (p->flush_self)
        p->flush_self_result = flush_work(w);
    if (p->sleep_ms)
        msleep(p->sleep_ms);
    p->runs++;
    if (p->requeues_left) {
        // The attempt is used up whether or not the queue accepts the item. With one requeue left
        // and a refusal, the next run finds 0 here and does not try again.
        p->requeues_left--;
        p->requeue_results.push_back(queue_work_item(WORK_CPU_ANY, p->wq, w));
    }
    // Cleared after the requeue, so a test that sees false can already read runs and
    // requeue_results for this run.
    p->running = false;
}

}  // namespace

using WorkQueues = SimTest;

TEST_F(WorkQueues, TheRuntimeStartsTheTimerThreadAndTheSystemQueues)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        Delay(1);
        EXPECT_TRUE(thread_running(machine(), "@zuv-ktimer"));
        // An ASSERT, because the following lines read through the pointer.
        ASSERT_NE(system_events_wq, nullptr);
        EXPECT_STREQ(system_events_wq->name, "events");
        EXPECT_EQ(system_events_wq->max_workers, 8u);
        EXPECT_EQ(system_events_wq->nr_workers, 0u) << "workers come on demand";
        // The comparison is of pointers: these names all have to lead to one and the same queue,
        // not to separate queues set up alike.
        for (workqueue* alias : {system_wq, system_highpri_wq, system_long_wq, system_freezable_wq,
                                 system_power_efficient_wq, system_freezable_power_efficient_wq})
            EXPECT_EQ(alias, system_events_wq);
        ASSERT_NE(system_unbound_wq, nullptr);
        EXPECT_NE(system_unbound_wq, system_events_wq);
        EXPECT_STREQ(system_unbound_wq->name, "events_unbound");
        EXPECT_EQ(system_unbound_wq->flags, WQ_UNBOUND);
    });
}

TEST_F(WorkQueues, AFailedTimerThreadFailsTheStartUp)
{
    run([&] {
        // Makes thread creation fail during the start-up. The queue pointer checked below must
        // still be null, which shows that the failure stopped the start-up before the queues were
        // made.
        machine().fail_calls("CreateThread", 1);
        EXPECT_EQ(zuv_runtime_init(nullptr), -EAGAIN);
        EXPECT_EQ(system_events_wq, nullptr) << "the queues come after the timer thread";
    });
}

TEST_F(WorkQueues, QueueingAPendingItemFailsAndTheItemRunsOnce)
{
    work_probe p;
    rcu_work_item r;
    int rcu_runs = 0;
    // The RCU callback is a lambda without captures, passed as a plain function, so it cannot
    // reach a local variable. It goes through this static pointer, which is set on each run of the
    // test because the local has a new life each time.
    static int* rcu_counter;
    rcu_counter = &rcu_runs;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        work_item_setup(&p.work, probe_fn);
        EXPECT_EQ(p.work.data, WORK_DATA_IDLE);
        EXPECT_FALSE(flush_work(&p.work)) << "nothing to wait for";

        // From here to the flush the test does not sleep, and the checks in between expect the
        // item still to be waiting: the second and third attempts are refused and the state is
        // pending, not running.
        EXPECT_TRUE(queue_work_item(WORK_CPU_ANY, system_events_wq, &p.work));
        EXPECT_FALSE(queue_work_item(WORK_CPU_ANY, system_events_wq, &p.work));
        EXPECT_FALSE(queue_work_item(WORK_CPU_ANY, system_unbound_wq, &p.work)) << "pending on any queue";
        EXPECT_TRUE(workqueue_has_queued(WORK_CPU_ANY, system_events_wq));
        EXPECT_EQ(work_busy_state(&p.work), WORK_BUSY_PENDING);
        // True means there was an instance to wait for, in contrast to the flush of the idle item
        // above. The run is over on return, so the count can be read at once.
        EXPECT_TRUE(flush_work(&p.work));
        EXPECT_EQ(p.runs, 1);
        EXPECT_EQ(p.current_seen, &p.work) << "the worker knew its item";
        // The test's own thread is not running an item, so it gets null where the worker got the
        // item's address.
        EXPECT_EQ(current_work_item(), nullptr);
        EXPECT_EQ(work_busy_state(&p.work), 0u);
        EXPECT_EQ(p.work.data, WORK_DATA_IDLE);

        rcu_work_setup(&r, [](work_item*) { (*rcu_counter)++; });
        EXPECT_TRUE(queue_rcu_work(system_events_wq, &r));
        // Refused although the item is not on a queue yet: the wait for the grace period already
        // counts as pending.
        EXPECT_FALSE(queue_rcu_work(system_events_wq, &r));
        // Waiting for the grace period first: until then the item is
        // pending but on no queue, and a flush has nothing to wait for.
        rcu_wait_for_callbacks();
        // The result is not checked, because the item may have finished before this call and then
        // there is nothing left to wait for.
        flush_work(&r.work);
        EXPECT_EQ(rcu_runs, 1);
    });
}

TEST_F(WorkQueues, FlushWaitsOnlyForTheInstanceRunningAtTheCall)
{
    work_probe p;
    p.sleep_ms = 30;
    // Three requeues after the first queueing make four runs, and each of them sleeps 30 ms.
    p.requeues_left = 3;
    p.flush_self = true;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        p.wq = system_events_wq;
        work_item_setup(&p.work, probe_fn);
        queue_work_item(WORK_CPU_ANY, p.wq, &p.work);
        // The flush below is about a running instance, so the test waits until the body has begun.
        // The 30 ms sleep then leaves time to call it before the run ends.
        while (!p.running)
            Delay(1);
        EXPECT_TRUE(flush_work(&p.work));
        EXPECT_EQ(p.runs, 1) << "returns after the first run, though the item is queued again";
        // Checked only for not being zero: the second instance may still be waiting or may have
        // started already.
        EXPECT_NE(work_busy_state(&p.work), 0u);
        // Each pass waits for one more instance. The loop ends when a run has no requeue left and
        // the flush finds the item idle.
        while (flush_work(&p.work)) {
        }
    });
    EXPECT_EQ(p.runs, 4);
    EXPECT_EQ(p.requeue_results, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(p.flush_self_result) << "a flush from within the item's own run";
}

TEST_F(WorkQueues, CancelSyncRefusesARequeueAndLeavesTheItemIdle)
{
    work_probe running, blocker, queued;
    running.sleep_ms = 30;
    running.requeues_left = 1;
    blocker.sleep_ms = 30;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        running.wq = system_events_wq;
        work_item_setup(&running.work, probe_fn);
        queue_work_item(WORK_CPU_ANY, running.wq, &running.work);
        while (!running.running)
            Delay(1);
        // The run is still in its sleep when this is called, so its requeue attempt falls inside
        // the cancel. That attempt has to be refused, or the item would run again after the cancel
        // had returned.
        EXPECT_FALSE(cancel_work_sync(&running.work)) << "running, not pending";
        EXPECT_FALSE(running.running) << "the cancel waited for the run";
        EXPECT_EQ(running.requeue_results, std::vector<bool>{false}) << "re-queue during the cancel";
        EXPECT_EQ(running.work.data, WORK_DATA_IDLE);
        // Gives a requeue that slipped through time to run, so that a count still at 1 means
        // something.
        Delay(10);
        EXPECT_EQ(running.runs, 1);
        // The refusal lasts only as long as the cancel. The probe spent its single requeue on the
        // refused attempt, so this run adds exactly one and the count ends at 2.
        EXPECT_TRUE(queue_work_item(WORK_CPU_ANY, running.wq, &running.work)) << "queueable again after";
        EXPECT_TRUE(flush_work(&running.work));
        EXPECT_EQ(running.runs, 2);

        // An item queued behind a busy worker is taken back before it runs.
        workqueue* ordered = workqueue_create("ordered", WQ_ORDERED, 0);
        ASSERT_NE(ordered, nullptr);
        work_item_setup(&blocker.work, probe_fn);
        work_item_setup(&queued.work, probe_fn);
        // An ordered queue has one worker, so while blocker sleeps the second item has to stay in
        // the queue, where it can be cancelled.
        queue_work_item(WORK_CPU_ANY, ordered, &blocker.work);
        queue_work_item(WORK_CPU_ANY, ordered, &queued.work);
        while (!blocker.running)
            Delay(1);
        // The first cancel takes the item out and reports it. The two after it find an idle item,
        // so both return false, the waiting kind as well.
        EXPECT_TRUE(cancel_work_nowait(&queued.work));
        EXPECT_FALSE(cancel_work_nowait(&queued.work));
        EXPECT_FALSE(cancel_work_sync(&queued.work));
        // The blocker may still be asleep here. Its count of 1 after the run shows that destroying
        // the queue lets a started item finish.
        workqueue_destroy(ordered);
    });
    EXPECT_EQ(blocker.runs, 1);
    EXPECT_EQ(queued.runs, 0);
}

namespace {

struct delayed_probe {
    delayed_work_item dwork;
    int runs = 0;
    u32 ran_at = 0;
};

void delayed_probe_fn(work_item* w)
{
    // Two steps back: from the plain item to the delayed item around it, then from that to the
    // probe.
    auto* p = container_of(to_delayed_work(w), &delayed_probe::dwork);
    p->runs++;
    // Read from the same clock as start in the test, so that the two can be subtracted.
    p->ran_at = GetTimerTicks();
}

}  // namespace

TEST_F(WorkQueues, DelayedItemsRunAfterTheirDelayUnlessTakenBack)
{
    enum action { none, cancel_sync, cancel_nowait, requeue_now, flush_now };
    struct {
        const char* what;
        u32 delay;
        action act;
        // For the "cancelled after it ran" row, the delay of 2 puts the run at tick 1 to 3, so a
        // cancel at tick 6 comes too late and returns false.
        u32 act_after;  // ticks after queueing
        bool result;    // of the action
        int runs;
        // Checked only when runs is not zero. A requeue at tick 2 replaces the delay of 50 with 0,
        // so that row's run is due at tick 2 to 4 instead of near 50.
        u32 ran_after_min, ran_after_max;  // ticks from queueing to the run
    } cases[] = {
        // The tick word may still be the last tick's when a thread runs
        // before "ktimer" in a tick: a delay of n ticks is n - 1 at least.
        {"runs after its delay", 5, none, 0, false, 1, 4, 6},
        {"delay 0 runs at once", 0, none, 0, false, 1, 0, 2},
        {"cancelled before its timer", 10, cancel_sync, 2, true, 0, 0, 0},
        {"cancelled without waiting before its timer", 10, cancel_nowait, 2, true, 0, 0, 0},
        {"cancelled after it ran", 2, cancel_sync, 6, false, 1, 1, 3},
        {"requeued for now while its timer waits", 50, requeue_now, 2, true, 1, 2, 4},
        {"flushed while its timer waits", 50, flush_now, 2, true, 1, 2, 3},
        {"flushed when idle", 0, flush_now, 6, false, 1, 0, 2},
    };
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        for (const auto& c : cases) {
            // A new probe for each row, living on the stack. Its timer and its item must both be
            // idle before the end of the pass, which the last two checks of the loop confirm.
            delayed_probe p;
            delayed_work_setup(&p.dwork, delayed_probe_fn);
            EXPECT_EQ(p.dwork.timer.flags, TIMER_IRQSAFE);
            u32 start = GetTimerTicks();
            EXPECT_TRUE(queue_delayed_work(WORK_CPU_ANY, system_events_wq, &p.dwork, c.delay)) << c.what;
            // Refused with a delay of 0 too, where the item waits for a worker rather than for a
            // timer.
            EXPECT_FALSE(queue_delayed_work(WORK_CPU_ANY, system_events_wq, &p.dwork, c.delay)) << c.what;
            EXPECT_EQ(p.dwork.wq, system_events_wq);
            if (c.act != none) {
                Delay(c.act_after);
                bool r = false;
                switch (c.act) {
                case none: break;
                case cancel_sync: r = cancel_delayed_work_sync(&p.dwork); break;
                case cancel_nowait: r = cancel_delayed_work_nowait(&p.dwork); break;
                case requeue_now: r = requeue_delayed_work(WORK_CPU_ANY, system_events_wq, &p.dwork, 0); break;
                case flush_now: r = flush_delayed_work_now(&p.dwork); break;
                }
                EXPECT_EQ(r, c.result) << c.what;
            }
            // Longer than the longest delay in the table, 50 ticks. An old timer that was left
            // armed by a cancel, requeue or flush would fire in this time and show up as a wrong
            // count.
            Delay(60);
            EXPECT_EQ(p.runs, c.runs) << c.what;
            if (c.runs) {
                // The subtraction is unsigned, so the distance stays right even if the tick
                // counter wraps between the two readings.
                EXPECT_GE(p.ran_at - start, c.ran_after_min) << c.what;
                EXPECT_LE(p.ran_at - start, c.ran_after_max) << c.what;
            }
            EXPECT_FALSE(timer_list_pending(&p.dwork.timer)) << c.what;
            EXPECT_EQ(work_busy_state(&p.dwork.work), 0u) << c.what;
        }
    });
}

TEST_F(WorkQueues, EventsGrowsToEightWorkersAndShrinksFromTheTop)
{
    // Two more than the eight workers, so two items must wait until a worker has finished its
    // first.
    constexpr int items = 10;
    // Sized once and not grown afterwards: the queue holds pointers to the items inside, and a
    // reallocation would move them.
    std::vector<work_probe> probes(items);
    std::vector<int> counts;  // workers after each departure
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        workqueue* events = system_events_wq;
        for (auto& p : probes) {
            // Long enough that no worker is free again while the ten items are queued and the
            // workers are counted.
            p.sleep_ms = 200;
            work_item_setup(&p.work, probe_fn);
            queue_work_item(WORK_CPU_ANY, events, &p.work);
            EXPECT_LE(events->nr_workers, 8u);
        }
        Delay(5);
        ASSERT_EQ(events->nr_workers, 8u);
        std::vector<u32> stacks;
        for (u32 n = 0; n < 8; n++) {
            ASSERT_NE(events->workers[n], nullptr);
            EXPECT_EQ(host_thread_name(events->workers[n]), "@zuv-ev" + std::to_string(n));
            EXPECT_EQ(std::string(events->workers[n]->comm), "events/" + std::to_string(n));
            // Noted now, because the worker pointers are gone from their slots by the time the
            // stacks are checked.
            stacks.push_back(sim::memory::addr(events->workers[n]->stack_base));
        }
        workqueue_wait_idle(events);
        for (auto& p : probes)
            EXPECT_EQ(p.runs, 1);

        // Idle, but not for long enough yet.
        Delay(450);
        EXPECT_EQ(events->nr_workers, 8u);

        u32 last = 8;
        u32 idle_ticks = 450;
        // The second condition bounds the wait, so workers that do not leave make the test fail
        // rather than hang. It allows 8 * 520 = 4160 ticks, counted from the 450 already spent.
        while (last > 0 && idle_ticks < 8 * 520) {
            Delay(1);
            idle_ticks++;
            u32 now = events->nr_workers;
            if (now == last)
                continue;
            EXPECT_LT(now, last);
            counts.push_back(static_cast<int>(now));
            // Slots below the count must be filled and those from it upwards empty: going from 8
            // to 7 has to empty slot 7 and no other.
            for (u32 n = 0; n < 8; n++)
                EXPECT_EQ(events->workers[n] != nullptr, n < now) << "slots stay contiguous";
            // More than one worker may have left since the last look, so all slots from now up to
            // last are checked. Each gets a further tick before its stack has to be gone.
            for (u32 n = now; n < last; n++) {
                Delay(1);
                EXPECT_FALSE(machine().mem().kernel_space_range(stacks[n]))
                    << "the stack of events/" << n << " is freed when it leaves";
            }
            // The loop above waited one tick for each departed worker; adding them keeps
            // idle_ticks in step with the time that really passed.
            idle_ticks += last - now;
            last = now;
        }
        EXPECT_EQ(events->nr_workers, 0u);
        for (u32 n = 0; n < 8; n++)
            EXPECT_FALSE(thread_running(machine(), "@zuv-ev" + std::to_string(n)));

        // The next queueing brings a worker back.
        work_probe again;
        work_item_setup(&again.work, probe_fn);
        // All slots are empty by now, so this has to create a worker, and the checks below expect
        // it in slot 0 under the first name again.
        queue_work_item(WORK_CPU_ANY, events, &again.work);
        EXPECT_TRUE(flush_work(&again.work));
        EXPECT_EQ(again.runs, 1);
        EXPECT_EQ(events->nr_workers, 1u);
        EXPECT_EQ(host_thread_name(events->workers[0]), "@zuv-ev0");
    });
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 0);
}

TEST_F(WorkQueues, OrderedQueuesKeepOneWorkerAndRunInQueueOrder)
{
    struct {
        const char* what;
        u32 flags;
        s32 max_active;
    } cases[] = {{"ordered flag", WQ_ORDERED, 0}, {"max_active 1", 0, 1}};
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        int index = 0;
        for (const auto& c : cases) {
            // The trailing argument fills the name's format, giving ord_0 and then ord_1.
            workqueue* wq = workqueue_create("ord_%d", c.flags, c.max_active, index++);
            ASSERT_NE(wq, nullptr) << c.what;
            EXPECT_EQ(wq->max_workers, 1u) << c.what;
            std::vector<int> order;
            std::vector<work_probe> probes(5);
            for (int i = 0; i < 5; i++) {
                probes[i].id = i;
                // A second worker would start the next item during this sleep, and the worker
                // count checked after each queueing would go above 1.
                probes[i].sleep_ms = 10;
                probes[i].order = &order;
                work_item_setup(&probes[i].work, probe_fn);
                queue_work_item(WORK_CPU_ANY, wq, &probes[i].work);
                EXPECT_LE(wq->nr_workers, 1u) << c.what;
            }
            workqueue_wait_idle(wq);
            EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << c.what;
            EXPECT_EQ(wq->nr_workers, 1u) << c.what;
            ASSERT_NE(wq->workers[0], nullptr);
            EXPECT_EQ(std::string(wq->workers[0]->comm), std::string(wq->name) + "/0") << c.what;
            // Taken before the destroy, since the worker cannot be reached through the queue
            // afterwards.
            u32 tid = static_cast<u32>(wq->workers[0]->pid);
            workqueue_destroy(wq);
            Delay(1);
            EXPECT_FALSE(thread_alive(tid)) << c.what << ": destroying stops the workers";
        }
    });
}

namespace {

// An item that sleeps 20 ticks, either once (a bare sleep, which any wake
// ends) or through msleep, which sleeps again until the time is up, and notes
// how long it slept.
struct item_sleep {
    // One item for each kind of worker. A given item_sleep is queued through just one of the two,
    // and both lead to the same body.
    work_item work;
    kthread_work_item kwork;
    bool bare = true;
    u32 slept = 0;
    bool started = false;  // stays set: a short run may end before anyone looks
};

void item_sleep_body(item_sleep* s)
{
    s->started = true;
    u32 before = GetTimerTicks();
    if (s->bare)
        zuv_sleep_ticks_uninterruptible(20);
    else
        msleep(190);  // 20 ticks and the partial first one
    // Measured inside the item, so time spent waiting for a worker does not count towards the
    // sleep.
    s->slept = GetTimerTicks() - before;
}

}  // namespace

// Queueing wakes every worker of the queue, a busy one too: a bare sleep
// inside its item ends early, a sleep that re-tests its time (as every sleep
// of the system does) lasts its whole time.
TEST_F(WorkQueues, QueueingWakesBusyWorkersWithoutCuttingLoopedSleepsShort)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        for (bool bare : {true, false}) {
            SCOPED_TRACE(bare ? "bare sleep" : "msleep");
            item_sleep on_queue, on_runner;
            on_queue.bare = on_runner.bare = bare;
            work_probe next;
            kthread_work_item knext;

            // With a single worker, the item queued next cannot be given to another one; the only
            // worker to wake is the one asleep in its item.
            workqueue* wq = workqueue_create("single", WQ_ORDERED, 0);
            ASSERT_NE(wq, nullptr);
            work_item_setup(&on_queue.work, [](work_item* w) { item_sleep_body(container_of(w, &item_sleep::work)); });
            work_item_setup(&next.work, probe_fn);
            queue_work_item(WORK_CPU_ANY, wq, &on_queue.work);
            while (!on_queue.started)
                Delay(1);
            // The item sets started just before it goes to sleep, so two more ticks make sure that
            // the wake arrives during the sleep, well before its 20 ticks are over.
            Delay(2);
            queue_work_item(WORK_CPU_ANY, wq, &next.work);
            workqueue_wait_idle(wq);
            workqueue_destroy(wq);

            kthread_work_runner* runner = kthread_work_runner_create(0, "runner");
            ASSERT_FALSE(IS_ERR(runner));
            kthread_work_item_setup(&on_runner.kwork,
                                    [](kthread_work_item* w) { item_sleep_body(container_of(w, &item_sleep::kwork)); });
            // The body is empty because the act of queueing this item is what matters, not its
            // run.
            kthread_work_item_setup(&knext, [](kthread_work_item*) {});
            kthread_worker_queue(runner, &on_runner.kwork);
            while (!on_runner.started)
                Delay(1);
            Delay(2);
            kthread_worker_queue(runner, &knext);
            kthread_work_runner_flush(runner);
            kthread_work_runner_destroy(runner);

            EXPECT_EQ(next.runs, 1);
            // Both kinds of worker are held to the same limits: a bare sleep ends before its 20
            // ticks, a looped one lasts 20 or 21.
            for (u32 slept : {on_queue.slept, on_runner.slept}) {
                if (bare) {
                    EXPECT_LT(slept, 20u) << "the queueing woke the busy worker";
                } else {
                    EXPECT_GE(slept, 20u);
                    EXPECT_LE(slept, 21u);
                }
            }
        }
    });
}

namespace {

struct irq_work_probe {
    irq_work_item work;
    int index = 0;
    int runs = 0;
    std::vector<int>* order = nullptr;
};

void irq_work_probe_fn(irq_work_item* w)
{
    auto* p = container_of(w, &irq_work_probe::work);
    p->runs++;
    if (p->order)
        p->order->push_back(p->index);
}

}  // namespace

TEST_F(WorkQueues, AnIrqDeferredItemQueuedTwiceBeforeTheDrainRunsOnce)
{
    irq_work_probe p;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        irq_work_item_setup(&p.work, irq_work_probe_fn);

        // In interrupt context no worker can be created; the next tick's
        // kick creates the one the drain needs. The handler runs with
        // interrupts off, as the host calls it: nothing else runs while
        // the hard-interrupt level is raised.
        u32 flags = cpu_irq_save();
        // Raised by hand to make the code below see interrupt context. It is lowered again before
        // the interrupt flags are restored, the reverse of the order in which they were taken.
        zuv_preempt_count += HARDIRQ_OFFSET;
        bool first = irq_work_enqueue(&p.work);
        bool second = irq_work_enqueue(&p.work);
        // Only sampled here and compared after interrupts are back on, so that no test macro does
        // its work inside the raised section.
        u32 workers = system_events_wq->nr_workers;
        zuv_preempt_count -= HARDIRQ_OFFSET;
        cpu_flags_restore(flags);
        EXPECT_TRUE(first);
        EXPECT_FALSE(second);
        EXPECT_EQ(workers, 0u);

        irq_work_wait(&p.work);
        EXPECT_EQ(p.runs, 1);
        // The mark that refused the second enqueue is cleared by the run, which is why the item
        // can be queued again below.
        EXPECT_EQ(p.work.flags & IRQ_WORK_PENDING, 0u);
        EXPECT_EQ(system_events_wq->nr_workers, 1u);

        EXPECT_TRUE(irq_work_enqueue(&p.work)) << "idle again once it ran";
        irq_work_wait(&p.work);
        EXPECT_EQ(p.runs, 2);
    });
}

TEST_F(WorkQueues, EveryAcceptedIrqDeferredItemRunsOnceEvenBeyondTheTable)
{
    constexpr int count = 66;  // two beyond the table of 64
    std::vector<irq_work_probe> probes(count);
    std::vector<int> order;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        // All accepted before the drain can run.
        u32 flags = cpu_irq_save();
        // The waiting items pile up while interrupts are off: 0 to 63 fill the table and 64 and 65
        // go beyond it, yet each enqueue must report success.
        for (int i = 0; i < count; i++) {
            probes[i].index = i;
            probes[i].order = &order;
            irq_work_item_setup(&probes[i].work, irq_work_probe_fn);
            EXPECT_TRUE(irq_work_enqueue(&probes[i].work)) << i;
        }
        cpu_flags_restore(flags);
        // The last item queued is also the last one to be drained, so once it has run the other 65
        // have run as well.
        irq_work_wait(&probes[count - 1].work);
    });
    for (int i = 0; i < count; i++)
        EXPECT_EQ(probes[i].runs, 1) << "item " << i;
    // The expected sequence is simply 0 to 65: table slots were filled in index order, and the
    // overflow follows oldest first.
    std::vector<int> expected(count);
    for (int i = 0; i < count; i++)
        expected[i] = i;
    EXPECT_EQ(order, expected) << "the table in slot order, then the overflow oldest first";
    // Two items went past the table, but a single warning is expected on the debug board.
    EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING:"), 1u) << "warned once";
}

// ---------------------------------------------------------------------------
// Kernel-thread workers.

namespace {

struct kprobe {
    kthread_work_item work;
    int id = 0;
    int runs = 0;
    u32 sleep_ms = 0;
    bool running = false;
    std::vector<int>* order = nullptr;
};

// The same order of steps as probe_fn: the id on starting, the count after the sleep, and running
// cleared last.
void kprobe_fn(kthread_work_item* w)
{
    auto* p = container_of(w, &kprobe::work);
    p->running = true;
    if (p->order)
        p->order->push_back(p->id);
    if (p->sleep_ms)
        msleep(p->sleep_ms);
    p->runs++;
    p->running = false;
}

}  // namespace

using KthreadWorkers = SimTest;

TEST_F(KthreadWorkers, ARunnerRunsItsItemsInOrderUntilDestroyed)
{
    std::vector<int> order;
    std::vector<kprobe> probes(5);
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        for (int i = 0; i < 5; i++) {
            probes[i].id = i;
            probes[i].order = &order;
            probes[i].sleep_ms = 20;
            kthread_work_item_setup(&probes[i].work, kprobe_fn);
        }
        kthread_work_runner* runner = kthread_work_runner_create(0, "card%d-crtc%d", 0, 1);
        ASSERT_FALSE(IS_ERR(runner));
        // The name given expands to card0-crtc1, of which the host thread name keeps the part
        // after the dash.
        EXPECT_EQ(host_thread_name(runner->task), "@zuv-crtc1");

        // The runner is busy with the first item (it sleeps) while the second
        // waits in its list.
        probes[0].sleep_ms = 100;
        EXPECT_TRUE(kthread_worker_queue(runner, &probes[0].work));
        while (!probes[0].running)
            Delay(1);
        EXPECT_TRUE(kthread_worker_queue(runner, &probes[1].work));
        EXPECT_FALSE(kthread_worker_queue(runner, &probes[1].work)) << "queued already";
        EXPECT_TRUE(kthread_worker_queue(runner, &probes[2].work));
        // Flushing the last of the three is enough for the check below, because a runner takes its
        // items one at a time in order: 0 and 1 must be done before 2.
        kthread_work_flush(&probes[2].work);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

        // One runs, one waits behind it: cancelling waits for the first and
        // takes the second back.
        kthread_worker_queue(runner, &probes[3].work);
        kthread_worker_queue(runner, &probes[4].work);
        // Item 3 has to be inside its 20 ms sleep before the cancels, so that item 4 is still
        // waiting behind it.
        while (!probes[3].running)
            Delay(1);
        // The waiting item goes first. Were the running one cancelled first, that call would wait
        // for its end and the runner could start item 4 in the meantime.
        EXPECT_TRUE(kthread_work_cancel_sync(&probes[4].work));
        EXPECT_FALSE(kthread_work_cancel_sync(&probes[3].work)) << "running, not queued";
        EXPECT_FALSE(probes[3].running) << "the cancel waited for the run";
        kthread_work_runner_flush(runner);

        // Saved before the destroy, because the runner and its task must not be read afterwards.
        u32 tid = static_cast<u32>(runner->task->pid);
        kthread_work_runner_destroy(runner);
        Delay(1);
        EXPECT_FALSE(thread_alive(tid));

        machine().fail_calls("CreateThread", 1);
        kthread_work_runner* failed = kthread_work_runner_create(0, "nothread");
        // The failure comes back as an error pointer, not as null, so it has to be tested with
        // IS_ERR before the code is taken out of it.
        ASSERT_TRUE(IS_ERR(failed));
        EXPECT_EQ(PTR_ERR(failed), -EAGAIN);
    });
    // Item 4 is missing from the list because it was cancelled while waiting, so its body did not
    // start.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(probes[4].runs, 0);
}
