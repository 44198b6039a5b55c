// Wait queues, completions, bit and variable waits, and the wait-event
// loops.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <vantu/completion.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/wait.h>

#include <quarnevel/host.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {


// An entry whose wake function only records the walk.
struct probe_entry {
    // Embedded so that probe_wake, which is handed only the queue entry, can get back to the
    // probe.
    waitq_entry wq;
    int id;
    // Above 0 counts as a wake-up, 0 is a refusal that does not count, and below 0 ends the walk.
    int answer;  // what the wake function returns
    // Shared by the probes of a test, so the list shows the order across all of them; it must
    // outlive the entries.
    std::vector<int>* walked;
    bool leaves = false;  // unlinks itself when it answers yes
};

// Notes the visit before it answers, so entries that refuse or end the walk are in the list too.
int probe_wake(waitq_entry* e, u32, int, void*)
{
    auto* p = container_of(e, &probe_entry::wq);
    p->walked->push_back(p->id);
    // list_del_init points the entry at itself, so a walk cannot go on from this entry's links and
    // must already know the next one.
    if (p->leaves && p->answer > 0)
        list_del_init(&e->entry);
    return p->answer;
}

// Does not touch `leaves`; a test that wants it sets it separately.
void probe_setup(probe_entry* p, int id, std::vector<int>* walked, int answer = 1)
{
    wait_entry_setup(&p->wq, 0);
    // Comes after the entry's setup, so that nothing written there can replace the probe's
    // function.
    p->wq.func = probe_wake;
    p->id = id;
    p->answer = answer;
    p->walked = walked;
}

}  // namespace

using Completions = SimTest;

// A completion counts its signals. Two signals sent ahead let two waits through without sleeping,
// and the third wait runs into its timeout.
TEST_F(Completions, EachSignalLetsOneWaitPass)
{
    run([&] {
        completion x;
        completion_setup(&x);
        completion_signal(&x);
        completion_signal(&x);
        u32 before = ticks_now();
        completion_wait(&x);
        // No tick passes, so the whole timeout of 50 comes back.
        EXPECT_EQ(completion_wait_timeout(&x, 50), 50);
        EXPECT_EQ(ticks_now(), before) << "both passed at once";
        EXPECT_FALSE(completion_is_done(&x));
        EXPECT_EQ(completion_wait_timeout(&x, 5), 0) << "a third waits";
        EXPECT_GE(ticks_now() - before, 5u);
        // A wait that timed out must not have left anything to take.
        EXPECT_FALSE(completion_try_take(&x));
        completion_signal(&x);
        EXPECT_TRUE(completion_try_take(&x));
        EXPECT_FALSE(completion_try_take(&x));
    });
}

// After signal_all, `done` holds completion_done_all, which waits do not count down. Waiters
// already asleep and those that come later all pass, until the reset.
TEST_F(Completions, SignalAllLetsEveryWaitPassUntilReset)
{
    run([&] {
        completion x;
        completion_setup(&x);
        std::vector<int> woke;
        // i is captured by value, since the loop variable may have moved on by the time a waiter
        // runs.
        for (int i = 0; i < 5; i++)
            spawn(machine(), "waiter", [&, i] {
                completion_wait(&x);
                woke.push_back(i);
            });
        // Lets all five run and fall asleep in the order they were spawned.
        Delay(1);
        EXPECT_TRUE(woke.empty());
        completion_signal_all(&x);
        Delay(1);
        EXPECT_EQ(woke, (std::vector<int>{0, 1, 2, 3, 4})) << "woken first come, first served";
        u32 before = ticks_now();
        // Ten waits are more than the five waiters that were released, so a plain count of those
        // would have run out.
        for (int i = 0; i < 10; i++)
            completion_wait(&x);
        EXPECT_EQ(ticks_now(), before);
        EXPECT_TRUE(completion_try_take(&x));
        EXPECT_EQ(x.done, completion_done_all) << "never taken";
        completion_reset(&x);
        EXPECT_FALSE(completion_try_take(&x));
    });
}

// Each signal must release one waiter, the one that has waited longest. Waking several would show
// in the count, waking another in the order.
TEST_F(Completions, ASignalWakesOnlyTheFirstWaiter)
{
    run([&] {
        completion x;
        completion_setup(&x);
        std::vector<int> woke;
        for (int i = 0; i < 3; i++)
            spawn(machine(), "waiter", [&, i] {
                completion_wait(&x);
                woke.push_back(i);
            });
        Delay(1);
        for (int n = 1; n <= 3; n++) {
            completion_signal(&x);
            // Lets the woken waiter record itself before the next signal, so after signal n the
            // list has n entries.
            Delay(1);
            EXPECT_EQ(woke.size(), static_cast<size_t>(n));
        }
        EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
        // Three signals met three waits, so nothing is left over.
        EXPECT_EQ(x.done, 0u);
    });
}

// Runs every timed form through the same table; with no signal pending, all four have to give the
// same results.
TEST_F(Completions, TimedWaitsReturnTheTicksLeft)
{
    using timed_wait = s32 (*)(completion*, s32);
    struct {
        const char* what;
        timed_wait wait;
    } forms[] = {
        {"completion_wait_timeout", completion_wait_timeout},
        {"completion_wait_io_timeout", completion_wait_io_timeout},
        {"completion_wait_intr_timeout", completion_wait_intr_timeout},
        {"completion_wait_killable_timeout", completion_wait_killable_timeout},
    };
    // The result is the timeout less the ticks waited: signalled after 3 of 20 leaves 17,
    // signalled beforehand leaves all 7, never signalled gives 0. The 150-tick case outlasts the
    // 100 ticks after which a sleeper looks again, and the count must carry on across that.
    struct {
        s32 signal_after;  // ticks; -1: never
        s32 timeout;
        s32 expected;
    } cases[] = {{3, 20, 17}, {-1, 4, 0}, {0, 7, 7}, {150, 300, 150}};
    run([&] {
        for (const auto& f : forms) {
            for (const auto& c : cases) {
                completion x;
                completion_setup(&x);
                if (c.signal_after == 0)
                    completion_signal(&x);
                else if (c.signal_after > 0)
                    spawn(machine(), "signaller", [&x, &c] {
                        Delay(c.signal_after);
                        completion_signal(&x);
                    });
                zuv_yield();  // the signaller starts its delay first
                s32 left = f.wait(&x, c.timeout);
                EXPECT_EQ(left, c.expected) << f.what << " signalled after " << c.signal_after;
                // The signaller holds x by reference and may still be inside completion_signal
                // when the wait returns, so it gets time to finish before x goes out of scope.
                Delay(c.signal_after > 0 ? 2 : 0);
            }
        }
    });
}

// No ticks are left here (5 - 5 = 0), but 0 would read as a timeout, so the wait reports 1.
TEST_F(Completions, SignalledAsTheTimeRunsOutCountsAsSignalled)
{
    run([&] {
        completion x;
        completion_setup(&x);
        // Both the signaller's delay and the wait end at the same tick; the
        // signaller, first in line, signals before the waiter looks again.
        spawn(machine(), "signaller", [&] {
            Delay(5);
            completion_signal(&x);
        });
        // The signaller has to start its delay first to be ahead of the waiter when the shared
        // tick comes.
        zuv_yield();
        EXPECT_EQ(completion_wait_timeout(&x, 5), 1);
    });
}

// The forms that return nothing are wrapped to return 0, so one table can hold all four.
TEST_F(Completions, UntimedWaitsOutlastTheSleepCapAndAreNeverInterrupted)
{
    using untimed_wait = int (*)(completion*);
    struct {
        const char* what;
        untimed_wait wait;
    } forms[] = {
        {"completion_wait", [](completion* x) { completion_wait(x); return 0; }},
        {"completion_wait_io", [](completion* x) { completion_wait_io(x); return 0; }},
        {"completion_wait_intr", completion_wait_intr},
        {"completion_wait_killable", completion_wait_killable},
    };
    run([&] {
        for (const auto& f : forms) {
            completion x;
            completion_setup(&x);
            spawn(machine(), "signaller", [&] {
                // Long enough for a sleeper to look again twice, at about 100 and 200 ticks, and
                // find nothing; neither look may end the wait.
                Delay(250);
                completion_signal(&x);
            });
            u32 before = ticks_now();
            EXPECT_EQ(f.wait(&x), 0) << f.what;
            u32 waited = ticks_now() - before;
            EXPECT_GE(waited, 250u) << f.what;
            // A waiter that found the signal only at its next look would return after about 300
            // ticks.
            EXPECT_LE(waited, 252u) << f.what << ": the signal wakes it";
        }
    });
}

// The test writes the flags into its own task's record and runs three kinds of wait under each
// setting. -ERESTARTSYS means that the wait gave up, 0 that it ran to its timeout.
TEST_F(Completions, APendingSignalEndsTheInterruptibleAndKillableForms)
{
    // No signal is ever posted; a task record that says otherwise shows
    // which forms would give up.
    struct {
        const char* what;
        u32 thread_flags;
        // Signal n is bit n - 1, so bit 8 is signal 9, SIGKILL. The killable form gives up only
        // when that bit is set as well as the flag.
        u64 pending;
        int intr;
        int killable;
        // 0 in each row: this form ignores the flags and waits out its time.
        s32 uninterruptible_left;
    } cases[] = {
        {"nothing pending", 0, 0, 0, 0, 0},
        {"signal pending", TIF_SIGPENDING, 0, -ERESTARTSYS, 0, 0},
        {"kill pending", TIF_SIGPENDING, 1ull << 8, -ERESTARTSYS, -ERESTARTSYS, 0},
        {"notification", TIF_NOTIFY_SIGNAL, 0, -ERESTARTSYS, 0, 0},
    };
    run([&] {
        zuv_task* me = zuv_current_task();
        for (const auto& c : cases) {
            me->thread_flags = c.thread_flags;
            me->pending_signals = c.pending;
            completion x;
            completion_setup(&x);
            EXPECT_EQ(completion_wait_intr_timeout(&x, 2), c.intr) << c.what;
            EXPECT_EQ(completion_wait_killable_timeout(&x, 2), c.killable) << c.what;
            EXPECT_EQ(completion_wait_timeout(&x, 2), c.uninterruptible_left) << c.what;
            // A wait that gives up must also take its entry off, since the completion is about to
            // go out of scope.
            EXPECT_TRUE(list_empty(&x.wait.head)) << c.what;
        }
        // This task goes on after the table, and left-over flags could end its later waits early.
        me->thread_flags = 0;
        me->pending_signals = 0;
    });
}

using WaitQueues = SimTest;

// Wake functions that only record make the queue order visible, and changing their answers shows
// where a walk stops.
TEST_F(WaitQueues, EntriesQueueBehindPriorityEntriesAndExclusiveOnesAtTheTail)
{
    run([&] {
        waitq_head q;
        wait_queue_head_setup(&q, "q", nullptr);
        std::vector<int> walked;
        probe_entry normal_a, prio_p, normal_b, excl_e, prio_q;
        probe_setup(&normal_a, 1, &walked);
        probe_setup(&prio_p, 2, &walked);
        probe_setup(&normal_b, 3, &walked);
        probe_setup(&excl_e, 4, &walked);
        probe_setup(&prio_q, 5, &walked);
        // Step by step, by id: {1}, {2, 1}, {2, 3, 1}, {2, 3, 1, 4}, {2, 5, 3, 1, 4}. A normal
        // entry goes ahead of older normal ones but behind the priority ones, and a later priority
        // entry goes behind an earlier one.
        wait_queue_entry_add(&q, &normal_a.wq);
        wait_queue_entry_add_priority(&q, &prio_p.wq);
        wait_queue_entry_add(&q, &normal_b.wq);
        wait_queue_entry_add_exclusive(&q, &excl_e.wq);
        wait_queue_entry_add_priority(&q, &prio_q.wq);

        // One exclusive waiter: the first priority entry takes the wake-up.
        wait_queue_wake(&q, TASK_NORMAL, 1, nullptr);
        EXPECT_EQ(walked, std::vector<int>{2});

        walked.clear();
        // A count of 0 sets no limit, so the walk visits every entry.
        wait_queue_wake(&q, TASK_NORMAL, 0, nullptr);
        EXPECT_EQ(walked, (std::vector<int>{2, 5, 3, 1, 4}));

        // A walk with two exclusive wake-ups passes the non-exclusive ones.
        walked.clear();
        wait_queue_wake(&q, TASK_NORMAL, 2, nullptr);
        EXPECT_EQ(walked, (std::vector<int>{2, 5}));

        // A wake function that refuses does not count; a negative one ends the walk.
        walked.clear();
        prio_p.answer = 0;
        normal_b.answer = -1;
        wait_queue_wake(&q, TASK_NORMAL, 1, nullptr);
        // Entry 2 refuses and is not counted; entry 5 accepts and uses up the one wake-up, so the
        // walk ends before entry 3 can answer -1.
        EXPECT_EQ(walked, (std::vector<int>{2, 5}));
        walked.clear();
        // With both priority entries refusing, the walk gets as far as entry 3, whose -1 ends it
        // before 1 and 4.
        prio_q.answer = 0;
        wait_queue_wake(&q, TASK_NORMAL, 1, nullptr);
        EXPECT_EQ(walked, (std::vector<int>{2, 5, 3}));

        wait_queue_entry_remove(&q, &prio_p.wq);
        // A removed entry has its links poisoned rather than pointed at itself, so it has to be
        // added afresh before it can be walked again.
        EXPECT_EQ(prio_p.wq.entry.next, list_poison_next);
        EXPECT_EQ(prio_p.wq.entry.prev, list_poison_prev);
    });
}

namespace {

// Records how far the walk had come whenever an interrupt got through.
std::vector<int>* g_walked;
// Both are globals because count_irq is attached without a context pointer. They point at locals
// of the test below and are valid only while it runs.
std::vector<size_t>* g_seen_at_irq;

u32 HOSTCALL count_irq(void*)
{
    g_seen_at_irq->push_back(g_walked->size());
    return 1;
}

// Raises the interrupt at the first entry alone, before that entry is recorded. It stays pending
// until the walk lets interrupts in, and the length count_irq notes then tells where that was.
int raising_wake(waitq_entry* e, u32 mode, int flags, void* key)
{
    if (g_walked->empty())
        sim::machine::current().raise_irq(5);
    return probe_wake(e, mode, flags, key);
}

}  // namespace

// 150 entries make two full stretches of 64 and a rest. Only one interrupt is raised, so one
// length is expected.
TEST_F(WaitQueues, ALongWalkLetsInterruptsInEvery64Entries)
{
    run([&] {
        std::vector<int> walked;
        std::vector<size_t> seen_at_irq;
        g_walked = &walked;
        g_seen_at_irq = &seen_at_irq;
        AttachIntHandler(5, count_irq, nullptr);

        waitq_head q;
        wait_queue_head_setup(&q, "long", nullptr);
        // Created at full size, because the queue links the entries by address and growth would
        // move them.
        std::vector<probe_entry> entries(150);
        for (int i = 0; i < 150; i++) {
            probe_setup(&entries[i], i, &walked);
            entries[i].wq.func = raising_wake;
            // Exclusive entries go to the tail, so the walk meets them in the order of i.
            wait_queue_entry_add_exclusive(&q, &entries[i].wq);
        }
        wait_queue_wake(&q, TASK_NORMAL, 0, nullptr);
        ASSERT_EQ(walked.size(), 150u);
        for (int i = 0; i < 150; i++)
            EXPECT_EQ(walked[i], i);
        // The interrupt raised by the first entry got in after 64.
        EXPECT_EQ(seen_at_irq, std::vector<size_t>{64});

        // The walk left no bookmark behind.
        size_t queued = 0;
        // Counts the raw links, so a marker left in the queue would make it 151.
        for (list_head* p = q.head.next; p != &q.head; p = p->next)
            queued++;
        EXPECT_EQ(queued, 150u);
    });
}

// The condition lets one waiter through per release: with released = 1 and an empty list, 1 > 0
// holds, and once that waiter has recorded itself, 1 > 1 fails for the rest.
TEST_F(WaitQueues, HundredExclusiveWaitersAreWokenInTheOrderTheyCame)
{
    run([&] {
        waitq_head q;
        wait_queue_head_setup(&q, "fifo", nullptr);
        int released = 0;
        std::vector<int> order;
        for (int i = 0; i < 100; i++)
            spawn(machine(), "waiter", [&, i] {
                EXPECT_EQ(wait_event_interruptible_exclusive(&q, [&] { return released > static_cast<int>(order.size()); }), 0);
                order.push_back(i);
            });
        Delay(1);
        for (int n = 1; n <= 100; n++) {
            released++;
            wake_up(&q);
            // The woken waiter has to record itself before the next release, because the length of
            // the list is part of the condition.
            Delay(1);
            ASSERT_EQ(order.size(), static_cast<size_t>(n)) << "one wake-up, one waiter";
        }
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(order[i], i);
        EXPECT_FALSE(wait_queue_active(&q));
    });
}

// A hundred entries are more than one stretch of 64, so this walk has to pause and pick up again
// without losing anyone. The wake-up and all hundred waiters have to fit into one tick.
TEST_F(WaitQueues, WakeAllReachesAHundredWaiters)
{
    run([&] {
        waitq_head q;
        wait_queue_head_setup(&q, "all", nullptr);
        bool go = false;
        std::vector<int> order;
        for (int i = 0; i < 100; i++)
            spawn(machine(), "waiter", [&, i] {
                wait_event(&q, [&] { return go; });
                order.push_back(i);
            });
        Delay(1);
        // Set before the wake-up: a waiter that still found it false would go back to sleep.
        go = true;
        u32 before = ticks_now();
        wake_up_all(&q);
        Delay(1);
        ASSERT_EQ(order.size(), 100u);
        EXPECT_LE(ticks_now() - before, 1u);
        // Non-exclusive waiters queue at the front: the newest is woken first.
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(order[i], 99 - i);
    });
}

TEST_F(WaitQueues, WaitEventFormsReturnTheTicksLeft)
{
    using timed_form = s32 (*)(waitq_head*, bool*, s32);
    // Lambdas without captures fit a plain function pointer. The condition comes in by address, so
    // each look reads its present value.
    struct {
        const char* what;
        timed_form wait;
    } forms[] = {
        {"wait_event_timeout", [](waitq_head* q, bool* c, s32 t) { return wait_event_timeout(q, [c] { return *c; }, t); }},
        {"wait_event_interruptible_timeout",
         [](waitq_head* q, bool* c, s32 t) { return wait_event_interruptible_timeout(q, [c] { return *c; }, t); }},
    };
    // The result is the timeout less the ticks waited: 10 - 2 = 8 and 400 - 120 = 280. With a
    // timeout of 0, a true condition gives 1, because 0 means that it was still false when the
    // time ran out.
    struct {
        s32 true_after;  // ticks; 0: true from the start; -1: never
        s32 timeout;
        s32 expected;
    } cases[] = {{2, 10, 8}, {0, 10, 10}, {0, 0, 1}, {-1, 6, 0}, {-1, 0, 0}, {120, 400, 280}};
    run([&] {
        for (const auto& f : forms) {
            for (const auto& c : cases) {
                waitq_head q;
                wait_queue_head_setup(&q, "q", nullptr);
                bool cond = c.true_after == 0;
                if (c.true_after > 0)
                    spawn(machine(), "waker", [&q, &cond, &c] {
                        Delay(c.true_after);
                        cond = true;
                        wake_up_all(&q);
                    });
                // Lets the waker start its delay in the same tick as the wait, or the ticks left
                // would be off.
                zuv_yield();
                EXPECT_EQ(f.wait(&q, &cond, c.timeout), c.expected) << f.what << " after " << c.true_after;
                EXPECT_FALSE(wait_queue_active(&q));
                // The waker uses q and cond by reference, so it must be done before they go out of
                // scope.
                Delay(c.true_after > 0 ? 2 : 0);
            }
        }
    });
}

// The sleep is cut into stretches of at most 100 ticks with a look at the condition after each.
// Here it turns true at tick 30 and is seen at about tick 100; 101 allows one tick of slack.
TEST_F(WaitQueues, AWaiterWhoseWakeUpIsLostLooksAgainWithin100Ticks)
{
    run([&] {
        waitq_head q;
        wait_queue_head_setup(&q, "lossy", nullptr);
        bool cond = false;
        spawn(machine(), "forgetful", [&] {
            Delay(30);
            cond = true;  // and no wake-up
        });
        u32 before = ticks_now();
        EXPECT_EQ(wait_event_interruptible(&q, [&] { return cond; }), 0);
        u32 waited = ticks_now() - before;
        EXPECT_GE(waited, 30u);
        EXPECT_LE(waited, 101u);
    });
}

// This kind of entry keeps the wake-up in a flag, so one that comes before the sleep is not lost.
TEST_F(WaitQueues, AWokenEntryMakesTheNextSleepReturnAtOnce)
{
    run([&] {
        waitq_head q;
        wait_queue_head_setup(&q, "woken", nullptr);
        waitq_entry e;
        wait_entry_setup(&e, 0);
        e.func = wait_entry_woken_wake;
        wait_queue_entry_add(&q, &e);
        // The wake-up comes while the waiter is still running: only the
        // entry remembers it.
        wake_up(&q);
        EXPECT_TRUE(e.flags & WQ_FLAG_WOKEN);
        u32 before = ticks_now();
        // Finds the flag set, clears it and returns the full 50 without sleeping; the next call
        // has no flag to find and sleeps out its 3 ticks.
        EXPECT_EQ(wait_woken_sleep(&e, TASK_INTERRUPTIBLE, 50), 50);
        EXPECT_EQ(ticks_now(), before);
        EXPECT_FALSE(e.flags & WQ_FLAG_WOKEN);
        EXPECT_EQ(wait_woken_sleep(&e, TASK_INTERRUPTIBLE, 3), 0) << "nothing left to consume";
        EXPECT_GE(ticks_now() - before, 3u);
        // The entry and the queue are both locals, so the entry is unlinked before they go.
        wait_queue_entry_remove(&q, &e);
    });
}

// In each round one entry unlinks itself as it is woken, while the other answers 0 and stays
// queued, which brings the warning. The second round, on a new queue, must wake both again but add
// no second warning.
TEST_F(WaitQueues, PollfreeWakesEveryoneAndWarnsOnceAboutWhoStays)
{
    run([&] {
        std::vector<int> walked;
        for (int round = 0; round < 2; round++) {
            waitq_head q;
            wait_queue_head_setup(&q, "dying", nullptr);
            probe_entry leaves, stays;
            probe_setup(&leaves, 1, &walked);
            probe_setup(&stays, 2, &walked, 0);
            leaves.leaves = true;
            // Added first and so walked last: a later normal entry goes in front, which gives the
            // order 1, 2.
            wait_queue_entry_add(&q, &stays.wq);
            wait_queue_entry_add(&q, &leaves.wq);
            wait_queue_wake_pollfree(&q);
        }
        EXPECT_EQ(walked, (std::vector<int>{1, 2, 1, 2}));
    });
    EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING: at runtime/upstream/sched_wait:"), 1u)
        << machine().debug_board().text();
}

// Drives the simple wait queue by hand, with the prepare, check, sleep and finish steps written
// out.
TEST_F(WaitQueues, SimpleWakeAllWakesEveryWaiterOneByOne)
{
    run([&] {
        waitq_head q;
        swait_head_setup(&q, "simple", nullptr);
        bool go = false;
        std::vector<int> order;
        for (int i = 0; i < 3; i++)
            spawn(machine(), "waiter", [&, i] {
                swait_entry e;
                swait_entry_setup(&e);
                for (;;) {
                    // Queues the entry before looking at `go`. In the other order, a wake-up
                    // between the look and the sleep would find nobody, and the waiter would sleep
                    // on.
                    swait_prepare_exclusive(&q, &e, TASK_UNINTERRUPTIBLE);
                    if (go)
                        break;
                    zuv_task_sleep();
                }
                // The loop is left just after a prepare, so the entry may be queued; it is a local
                // of this task and has to come off first.
                swait_finish(&q, &e);
                order.push_back(i);
            });
        Delay(1);
        go = true;
        swait_wake_all(&q);
        // The caller had interrupts on, and the wake-up must leave them on.
        EXPECT_TRUE(cpu_irqs_enabled());
        Delay(1);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(list_empty(&q.head));
    });
}

using BitWaits = SimTest;

TEST_F(BitWaits, ABitWaiterIsWokenOnlyOnceTheBitIsClear)
{
    run([&] {
        unsigned long word[2] = {0, 1ul << 3};
        // Bit numbers run on across the array: with 64-bit words this is bit 67, with 32-bit words
        // bit 35, and both are bit 3 of word[1].
        const s32 bit = sizeof(unsigned long) * 8 + 3;
        u32 start = ticks_now();
        // 0 stands for "not back yet", which the check before the bit is cleared relies on.
        u32 returned_at = 0;
        int result = -1;
        spawn(machine(), "bit-waiter", [&] {
            result = bit_wait_on(word, bit, bit_wait_action, TASK_UNINTERRUPTIBLE);
            returned_at = ticks_now() - start;
        });
        Delay(2);
        bit_wake(word, bit);  // still set: the waiter stays asleep
        Delay(3);
        EXPECT_EQ(returned_at, 0u);
        // Cleared before the wake: the waiter checks the bit again when woken and would otherwise
        // go back to sleep.
        word[1] &= ~(1ul << 3);
        bit_wake(word, bit);
        Delay(1);
        EXPECT_EQ(result, 0);
        // The delays of 2 and 3 ticks before the second wake add up to 5.
        EXPECT_EQ(returned_at, 5u);
        EXPECT_FALSE(wait_queue_active(bit_wait_queue(word, bit)));

        // Clear from the start: no wait at all.
        EXPECT_EQ(bit_wait_on(word, bit, bit_wait_action, TASK_UNINTERRUPTIBLE), 0);
    });
}

// Nobody clears the bit, so the wait has to end by its timeout of 7, with one tick of slack.
TEST_F(BitWaits, ATimedBitWaitGivesUpAtItsDeadline)
{
    struct {
        bit_wait_action_fn action;
        const char* what;
    } cases[] = {{bit_wait_action_timeout, "timeout"}, {bit_wait_action_io_timeout, "io timeout"}};
    run([&] {
        for (const auto& c : cases) {
            unsigned long word = 1;
            u32 before = ticks_now();
            EXPECT_EQ(bit_wait_on_timeout(&word, 0, c.action, TASK_UNINTERRUPTIBLE, 7), -EAGAIN) << c.what;
            u32 waited = ticks_now() - before;
            EXPECT_GE(waited, 7u) << c.what;
            EXPECT_LE(waited, 8u) << c.what;
        }
    });
}

// bit_wait_on_lock waits for the bit to be clear and sets it again for the caller. The first call
// finds it clear and takes it at once; the second task has to wait until the holder clears the bit
// and wakes it.
TEST_F(BitWaits, BitLockHolderHandsTheBitOnThroughAWake)
{
    run([&] {
        unsigned long word = 0;
        std::vector<std::string> log;
        EXPECT_EQ(bit_wait_on_lock(&word, 2, bit_wait_action, TASK_UNINTERRUPTIBLE), 0);
        EXPECT_EQ(word, 1ul << 2);
        spawn(machine(), "second", [&] {
            EXPECT_EQ(bit_wait_on_lock(&word, 2, bit_wait_action, TASK_UNINTERRUPTIBLE), 0);
            log.push_back("second holds it");
        });
        Delay(3);
        EXPECT_TRUE(log.empty());
        word &= ~(1ul << 2);
        // Logged before the wake so that the log shows the true order of the hand-over.
        log.push_back("first let go");
        bit_wake(&word, 2);
        Delay(1);
        EXPECT_EQ(log, (std::vector<std::string>{"first let go", "second holds it"}));
        // Set once more, this time by the second task.
        EXPECT_EQ(word, 1ul << 2);
    });
}

TEST_F(BitWaits, AVariableWakeReachesOnlyWaitersOnThatVariable)
{
    run([&] {
        // Two variables that share a hashed head.
        static u32 vars[4096];
        u32* a = &vars[0];
        u32* b = nullptr;
        // Looks for another variable that hashes to the head of a. With both waiters on one queue,
        // it takes a check of the variable, not a separate queue, to keep on-b asleep.
        for (u32* p = &vars[1]; p < vars + 4096 && !b; p++)
            if (var_wait_queue(p) == var_wait_queue(a))
                b = p;
        ASSERT_NE(b, nullptr);

        u32 start = ticks_now();
        // 0 stands for "still waiting".
        u32 a_done = 0, b_done = 0;
        spawn(machine(), "on-a", [&] {
            wait_var_event(a, [&] { return *a == 1; });
            a_done = ticks_now() - start;
        });
        spawn(machine(), "on-b", [&] {
            wait_var_event(b, [&] { return *b == 1; });
            b_done = ticks_now() - start;
        });
        Delay(3);
        *a = 1;
        *b = 1;  // without a wake of its own
        var_wake(a);
        Delay(1);
        EXPECT_EQ(a_done, 3u);
        // b's condition already holds at this point, so a wake that reached on-b would have let it
        // through.
        EXPECT_EQ(b_done, 0u) << "the wake of a does not reach b";
        // A sleeper looks again within 100 ticks, so by the end of this delay on-b has seen its
        // variable without a wake.
        Delay(100);
        EXPECT_GT(b_done, 3u) << "b sees its variable at its next look";

        *a = 0;
        EXPECT_EQ(wait_var_event_timeout(a, [&] { return *a == 1; }, 4), 0);
        spawn(machine(), "setter", [&] {
            Delay(2);
            *a = 1;
            var_wake(a);
        });
        zuv_yield();
        // Set and woken after 2 of 10 ticks, which leaves 8.
        EXPECT_EQ(wait_var_event_timeout(a, [&] { return *a == 1; }, 10), 8);
    });
}
