// Tasks: records per host thread, the interrupt-off nesting, sleeping and
// waking.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include <vantu/cpu.h>
#include <vantu/preempt.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>

#include <quarnevel/host.h>

#include <set>
#include <string>

using namespace vmod;

using Tasks = SimTest;

// The first zuv_current_task() in a thread makes its record, and later calls there must return the
// same pointer.
TEST_F(Tasks, EachThreadGetsItsOwnRecordOnFirstUse)
{
    run([&] {
        zuv_task* me = zuv_current_task();
        EXPECT_EQ(zuv_current_task(), me);
        EXPECT_STREQ(me->comm, "zuv");
        EXPECT_EQ(static_cast<u32>(me->pid), GetPid());
        EXPECT_EQ(static_cast<u32>(me->tgid), GetPid());
        EXPECT_EQ(refcount_get_value(&me->usage), 1u);
        EXPECT_EQ(me->state, TASK_RUNNING);
        EXPECT_NE(me->event.handle, 0u);

        zuv_task* other = nullptr;
        bool done = false;
        spawn(machine(), "other", [&] {
            other = zuv_current_task();
            done = true;
        });
        wait_until(done);
        // The other thread has ended, but its record can still be read: it goes only when a new
        // thread takes the slot, and none has started since.
        EXPECT_NE(other, me);
        EXPECT_NE(other->pid, me->pid);
    });
}

TEST_F(Tasks, NoMemoryMeansTheBootTaskUntilARecordCanBeMade)
{
    run([&] {
        // A small block first, so that the allocator's own tables exist and
        // the next host allocation is the refill for the task record.
        kfree(kmalloc(16, ALLOC_KERNEL));
        // One failed allocation is enough. The first lookup falls back to the boot task, and the
        // fallback must not stick, so the next lookup tries again and gets a real record with the
        // default name.
        machine().fail_calls("KernelAlloc", 1);
        zuv_task* t = zuv_current_task();
        EXPECT_EQ(t, zuv_boot_task());
        EXPECT_STREQ(t->comm, "boot");
        // A thread without a record shares the boot task, which is not asleep here, so waking it
        // reports 0.
        EXPECT_EQ(wake_task(t), 0);
        zuv_task* later = zuv_current_task();
        EXPECT_NE(later, zuv_boot_task());
        EXPECT_STREQ(later->comm, "zuv");
    });
}

// Run one after the other, the two threads land in the same slot. The first ends with a section
// open at depth 1, and the second must inherit neither the record nor that depth.
TEST_F(Tasks, ASlotTakenByAnotherThreadGetsAFreshRecordAndDepth)
{
    u32 first_slot = 0, second_slot = 0;
    zuv_task* first = nullptr;
    run([&] {
        first_slot = slot_number();
        first = zuv_current_task();
        zuv_task_set_name(first, "first owner");
        zuv_irq_lock();  // left open when the thread ends
    }, "first");
    run([&] {
        second_slot = slot_number();
        zuv_task* second = zuv_current_task();
        // Only the addresses are compared, since the first record may be gone by now. They can
        // differ only if the old block was not free yet when the new record was made.
        EXPECT_NE(second, first);
        EXPECT_STREQ(second->comm, "zuv");
        // A depth left over from the first owner would show here as 2, and the unlock below would
        // then leave interrupts off.
        EXPECT_EQ(zuv_irq_lock()->depth, 1);
        zuv_irq_unlock();
        EXPECT_TRUE(cpu_irqs_enabled());
    }, "second");
    // This proves the premise: in different slots the two threads would have had separate records
    // anyway, and the checks above would mean nothing.
    EXPECT_EQ(first_slot, second_slot);
    EXPECT_EQ(machine().debug_board().text(), "");
}

// A record left by a thread that ended goes when its slot is taken again,
// so short-lived programs do not pile records up.
TEST_F(Tasks, ShortLivedProgramsLeaveTheRecordCountFlat)
{
    // Runs a thread that does nothing but touch its record, and notes the record's address, so the
    // size of the set is the number of different blocks used.
    auto one_program = [&](const std::string& name, std::set<zuv_task*>* records) {
        run([&] { records->insert(zuv_current_task()); }, name);
    };
    // The warm-up makes the allocations that happen once, so that the page count taken after it is
    // a steady baseline and growth from there on is a leak.
    std::set<zuv_task*> warm_up;
    for (int i = 0; i < 10; i++)
        one_program("warm-up", &warm_up);
    u32 free_pages = machine().mem().free_pages();
    std::set<zuv_task*> records;
    for (int i = 0; i < 1000; i++)
        one_program("program", &records);
    // Two addresses are allowed, not one, because a new record may be made while the one it
    // replaces still holds its block. Records that piled up would give up to 1000.
    EXPECT_LE(records.size(), 2u) << "each record's block serves the next program";
    EXPECT_EQ(machine().mem().free_pages(), free_pages);
}

TEST_F(Tasks, NamesAreCutToTheRecordAndTheBuffer)
{
    run([&] {
        zuv_task* me = zuv_current_task();
        // The record keeps 15 characters and the terminator. The 5-byte buffer below keeps 4 and
        // the terminator, "a-na", so both copies are cut but still end properly.
        zuv_task_set_name(me, "a-name-longer-than-fifteen");
        EXPECT_STREQ(me->comm, "a-name-longer-t");
        char small[5];
        EXPECT_STREQ(zuv_task_get_name(small, sizeof small, me), "a-na");
        EXPECT_EQ(zuv_task_pid_nr(me), me->pid);
        EXPECT_EQ(zuv_task_pid_nr(me->thread_pid), 0);
    });
}

using IrqSections = SimTest;

// The outermost lock remembers the interrupt flag and the matching unlock puts it back. The cases
// that start with interrupts off make sure the unlock restores the flag rather than simply turning
// it on.
TEST_F(IrqSections, TheFlagComesBackOnlyAtTheOutermostUnlock)
{
    struct {
        bool enabled_before;
        int depth;
    } cases[] = {{true, 1}, {true, 2}, {true, 3}, {false, 1}, {false, 2}};
    run([&] {
        for (const auto& c : cases) {
            if (c.enabled_before)
                cpu_irq_enable();
            else
                cpu_irq_disable();
            for (int i = 1; i <= c.depth; i++) {
                EXPECT_EQ(zuv_irq_lock()->depth, i);
                EXPECT_FALSE(cpu_irqs_enabled());
            }
            // Closes the inner sections but not the last one. With depth 3 it runs for i = 3 and
            // 2, with interrupts off after both, and with depth 1 it does not run at all.
            for (int i = c.depth; i > 1; i--) {
                zuv_irq_unlock();
                EXPECT_FALSE(cpu_irqs_enabled()) << "depth " << c.depth << ", still " << i - 1 << " open";
            }
            zuv_irq_unlock();
            EXPECT_EQ(cpu_irqs_enabled(), c.enabled_before) << "depth " << c.depth;
        }
        // The last case starts and so also ends with interrupts off; turn them on again before the
        // thread ends.
        cpu_irq_enable();
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

// The guard is the same nesting section as the paired calls: code that
// holds it may leave it around a call that can sleep and enter it again
// (the timer runs, the queue kick, completion waits do).
TEST_F(IrqSections, AGuardedSectionCanBeLeftAndEnteredAgain)
{
    // The gap has interrupts on only if the guard is the outermost section and they were on before
    // it. In the third case spin_unlock takes the depth from 2 to 1, so the outer section keeps
    // them off.
    struct {
        bool enabled_before;
        bool inside_outer;  // the guard nests in a section opened earlier
        bool enabled_in_gap;
    } cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
    run([&] {
        for (const auto& c : cases) {
            if (c.enabled_before)
                cpu_irq_enable();
            else
                cpu_irq_disable();
            if (c.inside_outer)
                zuv_irq_lock();
            {
                // The inner block ends the guard's life before the checks below. Its destructor
                // does one unlock, so the section must have been entered again by then, or that
                // unlock would have no lock to match.
                spinlock lock;
                irq_lock_guard guard(&lock);
                EXPECT_FALSE(cpu_irqs_enabled());
                spin_unlock(&lock);
                EXPECT_EQ(cpu_irqs_enabled(), c.enabled_in_gap);
                spin_lock(&lock);
                EXPECT_FALSE(cpu_irqs_enabled());
            }
            if (c.inside_outer) {
                EXPECT_FALSE(cpu_irqs_enabled()) << "the outer section is still open";
                zuv_irq_unlock();
            }
            EXPECT_EQ(cpu_irqs_enabled(), c.enabled_before);
        }
        cpu_irq_enable();
    });
    EXPECT_EQ(machine().debug_board().text(), "");
}

TEST_F(IrqSections, EachThreadNestsOnItsOwn)
{
    run([&] {
        zuv_irq_nest* mine = zuv_irq_lock();
        zuv_irq_nest* theirs = nullptr;
        s32 their_depth = 0;
        bool done = false;
        // This sets the flag directly and leaves the nesting depth at 1, which is the state the
        // test needs: a section still open while another thread can run.
        cpu_irq_enable();  // let the other thread run while this one is nested
        spawn(machine(), "other", [&] {
            theirs = zuv_irq_lock();
            // Copied while the section is open, because the unlock on the next line brings the
            // depth down again.
            their_depth = theirs->depth;
            zuv_irq_unlock();
            done = true;
        });
        wait_until(done);
        EXPECT_NE(theirs, mine);
        EXPECT_EQ(their_depth, 1);
        EXPECT_EQ(mine->depth, 1);
        zuv_irq_unlock();
    });
}

// A stray unlock must neither touch the flag nor push the depth below zero, or the next lock would
// not give 1. The warning is limited across threads: three stray unlocks, one of them in a second
// thread, leave a single line.
TEST_F(IrqSections, UnlockWithoutLockWarnsOnceForTheWholeRun)
{
    run([&] {
        cpu_irq_disable();
        zuv_irq_unlock();
        EXPECT_FALSE(cpu_irqs_enabled()) << "the flag is left as it was";
        cpu_irq_enable();
        zuv_irq_unlock();
        EXPECT_EQ(zuv_irq_lock()->depth, 1);
        zuv_irq_unlock();
    });
    run([&] { zuv_irq_unlock(); }, "another");
    const std::string& board = machine().debug_board().text();
    EXPECT_EQ(count_of(board, "WARNING: at runtime/task:"), 1u) << board;
}

// No interrupt is raised here. Adding HARDIRQ_OFFSET to the preemption word is enough for
// zuv_current_task() and zuv_irq_lock() to switch to the interrupt's own task and nesting.
TEST_F(IrqSections, HardInterruptContextHasItsOwnTaskAndNesting)
{
    run([&] {
        zuv_irq_nest* thread_nest = zuv_irq_lock();
        zuv_task* thread_task = zuv_current_task();
        zuv_preempt_count += HARDIRQ_OFFSET;

        zuv_task* t = zuv_current_task();
        EXPECT_EQ(t, zuv_irq_task());
        EXPECT_STREQ(t->comm, "irq");
        zuv_irq_nest* irq_nest = zuv_irq_lock();
        EXPECT_NE(irq_nest, thread_nest);
        // The interrupted thread already has a section open at depth 1, so a shared counter would
        // give 2.
        EXPECT_EQ(irq_nest->depth, 1);
        zuv_irq_unlock();
        u32 ticks = GetTimerTicks();
        t->state = TASK_UNINTERRUPTIBLE;
        zuv_task_sleep();
        // The full 20 ticks come back as time left, because nothing was slept.
        EXPECT_EQ(zuv_task_sleep_timeout(20), 20);
        EXPECT_EQ(GetTimerTicks(), ticks) << "sleeps in interrupt context return at once";
        EXPECT_EQ(t->state, TASK_RUNNING);
        EXPECT_EQ(wake_task(t), 0);

        // The word must be restored before the last unlock, which would otherwise act on the
        // interrupt's nesting and leave the thread's section open.
        zuv_preempt_count -= HARDIRQ_OFFSET;
        EXPECT_EQ(zuv_current_task(), thread_task);
        EXPECT_EQ(thread_nest->depth, 1);
        zuv_irq_unlock();
    });
}

// ---------------------------------------------------------------------------
// Sleeping and waking.

using Sleep = SimTest;

// A sleeper sets its state first and sleeps afterwards. A wake that falls between the two puts the
// state back to running, so the sleep returns at once instead of missing the wake.
TEST_F(Sleep, AWakeBeforeTheSleepEndsItAtOnceAndOnlyThatOne)
{
    run([&] {
        zuv_task* me = zuv_current_task();
        me->state = TASK_UNINTERRUPTIBLE;
        EXPECT_EQ(wake_task(me), 1);
        EXPECT_EQ(me->state, TASK_RUNNING);
        u32 t0 = GetTimerTicks();
        zuv_task_sleep();
        EXPECT_EQ(GetTimerTicks(), t0);

        // The wake was used up: the next sleeps run their full time.
        EXPECT_EQ(zuv_sleep_ticks_uninterruptible(5), 0);
        EXPECT_EQ(GetTimerTicks() - t0, 5u);
        EXPECT_EQ(zuv_sleep_ticks_uninterruptible(5), 0);
        EXPECT_EQ(GetTimerTicks() - t0, 10u);
    });
}

// The same early wake with a timeout: no tick passes, so all 10 are returned as left. The 7-tick
// sleep after it would come back early if the wake were still pending.
TEST_F(Sleep, AWakeBeforeATimedSleepIsUsedUpByIt)
{
    run([&] {
        zuv_task* me = zuv_current_task();
        me->state = TASK_UNINTERRUPTIBLE;
        EXPECT_EQ(wake_task(me), 1);
        u32 t0 = GetTimerTicks();
        EXPECT_EQ(zuv_task_sleep_timeout(10), 10);
        EXPECT_EQ(GetTimerTicks(), t0);
        EXPECT_EQ(zuv_sleep_ticks_interruptible(7), 0);
        EXPECT_EQ(GetTimerTicks() - t0, 7u);
    });
}

// A sleep without a timeout ends by itself after 100 ticks, so its return does not prove that a
// wake came, and callers have to check their condition again.
TEST_F(Sleep, AnUntimedSleepLastsAtMostTheCap)
{
    run([&] {
        u32 t0 = GetTimerTicks();
        zuv_set_current_state(TASK_UNINTERRUPTIBLE);
        zuv_task_sleep();
        EXPECT_EQ(GetTimerTicks() - t0, 100u);
        EXPECT_EQ(zuv_current_task()->state, TASK_RUNNING);

        t0 = GetTimerTicks();
        // The first sleep left the task running, and without setting a sleeping state again there
        // is nothing to wait for.
        zuv_task_sleep();  // running: no sleep at all
        EXPECT_EQ(GetTimerTicks(), t0);
    });
}

// The result is the time asked for less the time slept: 10 ticks with a wake after 4 give 6. Zero
// and negative times return 0 at once. ZUV_MAX_SCHEDULE_TIMEOUT means no limit and comes back
// unchanged, whether the sleep ends by a wake after 3 ticks or by the 100-tick cap.
TEST_F(Sleep, TimedSleepsReturnTheTicksLeft)
{
    constexpr u32 never = 0;
    struct {
        s32 ticks;
        u32 wake_after;  // ticks; never: no wake
        s32 result;
        u32 slept;
    } cases[] = {
        {0, never, 0, 0},
        {-5, never, 0, 0},
        {10, never, 0, 10},
        {10, 4, 6, 4},
        {10, 9, 1, 9},
        {ZUV_MAX_SCHEDULE_TIMEOUT, never, ZUV_MAX_SCHEDULE_TIMEOUT, 100},
        {ZUV_MAX_SCHEDULE_TIMEOUT, 3, ZUV_MAX_SCHEDULE_TIMEOUT, 3},
    };
    run([&] {
        for (const auto& c : cases) {
            zuv_task* me = zuv_current_task();
            if (c.wake_after != never)
                spawn(machine(), "waker", [me, after = c.wake_after] {
                    Delay(after);
                    wake_task(me);
                });
            u32 t0 = GetTimerTicks();
            EXPECT_EQ(zuv_sleep_ticks_uninterruptible(c.ticks), c.result) << c.ticks << " ticks";
            EXPECT_EQ(GetTimerTicks() - t0, c.slept) << c.ticks << " ticks";
            EXPECT_EQ(me->state, TASK_RUNNING);
            Delay(1);  // the waker has ended
        }
    });
}

// Waking a running task or null reports 0 and leaves nothing behind, so the sleep that follows
// still takes its full 5 ticks.
TEST_F(Sleep, AWakeOfARunningTaskChangesNothing)
{
    run([&] {
        zuv_task* me = zuv_current_task();
        EXPECT_EQ(wake_task(me), 0);
        EXPECT_EQ(wake_task(nullptr), 0);
        u32 t0 = GetTimerTicks();
        EXPECT_EQ(zuv_sleep_ticks_uninterruptible(5), 0);
        EXPECT_EQ(GetTimerTicks() - t0, 5u);
    });
}

// A wake takes effect only if its mask matches the sleeper's state. TASK_NORMAL is expected to
// reach parked tasks as well, while TASK_INTERRUPTIBLE alone does not.
TEST_F(Sleep, TheMaskDecidesWhichSleepersWake)
{
    struct {
        u32 state;
        u32 mask;
        int woken;
    } cases[] = {
        {TASK_INTERRUPTIBLE, TASK_NORMAL, 1},
        {TASK_UNINTERRUPTIBLE, TASK_NORMAL, 1},
        {TASK_KILLABLE, TASK_NORMAL, 1},
        {TASK_PARKED, TASK_NORMAL, 1},
        {TASK_PARKED, TASK_NORMAL_OR_PARKED, 1},
        {TASK_UNINTERRUPTIBLE, TASK_INTERRUPTIBLE, 0},
        {TASK_PARKED, TASK_INTERRUPTIBLE, 0},
    };
    run([&] {
        for (const auto& c : cases) {
            zuv_task* sleeper = nullptr;
            s32 left = -1;
            bool done = false;
            spawn(machine(), "sleeper", [&] {
                sleeper = zuv_current_task();
                sleeper->state = c.state;
                left = zuv_task_sleep_timeout(50);
                done = true;
            });
            // Gives the sleeper time to publish its record and fall asleep. These 2 ticks are also
            // why a woken sleeper has 48 of its 50 left, while one the mask misses sleeps on to 0.
            Delay(2);
            ASSERT_NE(sleeper, nullptr);
            EXPECT_EQ(wake_task_state(sleeper, c.mask), c.woken) << std::hex << c.state << " by " << c.mask;
            wait_until(done);
            EXPECT_EQ(left, c.woken ? 48 : 0) << std::hex << c.state << " by " << c.mask;
        }
    });
}

namespace {

// Passes the sleeper to the handler, and carries back what the handler saw, to be checked once the
// thread has ended.
struct irq_wake {
    zuv_task* sleeper;
    zuv_task* seen_as_current;
    int woke;
};

// The handler marks hard interrupt context itself, by adding HARDIRQ_OFFSET. It must take the same
// amount off before returning, or the interrupted thread would go on looking like an interrupt.
u32 HOSTCALL wake_from_irq(void* data)
{
    auto* w = static_cast<irq_wake*>(data);
    zuv_preempt_count += HARDIRQ_OFFSET;
    w->seen_as_current = zuv_current_task();
    w->woke = wake_task(w->sleeper);
    zuv_preempt_count -= HARDIRQ_OFFSET;
    return 1;
}

}  // namespace

TEST_F(Sleep, AnInterruptHandlerWakesASleeper)
{
    irq_wake w = {};
    run([&] {
        w.sleeper = zuv_current_task();
        ASSERT_NE(AttachIntHandler(11, wake_from_irq, &w), 0u);
        // 35 ms is three and a half ticks of 10 ms, so depending on where in a tick the sleep
        // starts it crosses 3 or 4 boundaries, leaving 47 or 46 of the 50.
        machine().schedule_in(35'000'000, [&] { machine().raise_irq(11); });
        u32 t0 = GetTimerTicks();
        s32 left = zuv_sleep_ticks_uninterruptible(50);
        u32 slept = GetTimerTicks() - t0;
        EXPECT_GE(slept, 3u);
        EXPECT_LE(slept, 4u);
        EXPECT_EQ(left, 50 - static_cast<s32>(slept));
    });
    EXPECT_EQ(w.seen_as_current, zuv_irq_task());
    EXPECT_EQ(w.woke, 1);
}

TEST_F(Sleep, WithoutAnEventSleepsPollTheTick)
{
    run([&] {
        // Has to come before the first zuv_current_task(), because the event is made together with
        // the record.
        machine().fail_calls("CreateEvent", 1);
        zuv_task* me = zuv_current_task();
        EXPECT_EQ(me->event.handle, 0u);
        u32 t0 = GetTimerTicks();
        // With no event to wait on, the sleep returns after a single tick with 9 left, although
        // nobody woke it. Callers that loop until their condition holds then poll once a tick.
        EXPECT_EQ(zuv_sleep_ticks_uninterruptible(10), 9);
        EXPECT_EQ(GetTimerTicks() - t0, 1u);
        me->state = TASK_UNINTERRUPTIBLE;
        EXPECT_EQ(wake_task(me), 1) << "a task without an event can still be woken";
    });
}
