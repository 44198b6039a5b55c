// Timers on the tick clock and high-resolution timers, run by "ktimer".
#include "support/sim_test.h"

#include "tests/runtime/ktime_cases.h"

#include <vantu/delay.h>
#include <vantu/hrtimer.h>
#include <vantu/jiffies.h>
#include <vantu/kthread.h>
#include <vantu/timer.h>

#include <quarnevel/host.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// A timer that notes the ticks it ran at.
struct tick_timer {
    // container_of in tick_timer_fn goes from this member back to the record, so the timer has to
    // be embedded here and the record must stay put while it is armed.
    timer_list timer;
    // One entry per run, read on entry to the callback and so before a sleep_ms sleep.
    std::vector<u32> runs;
    u32 rearm_every = 0;  // re-arms itself this many ticks on ...
    u32 rearms_left = 0;  // ... this many times
    u32 sleep_ms = 0;     // sleeps in the callback first
    // Covers the sleep and the re-arm, so a test polling from another task can catch the callback
    // halfway.
    bool in_callback = false;
};

// The re-arm counts from the clock after the sleep, so a sleeping timer's period is the sleep plus
// rearm_every. in_callback drops last: whoever sees it false again after a run also finds the
// re-arm done.
void tick_timer_fn(timer_list* t)
{
    auto* self = container_of(t, &tick_timer::timer);
    self->in_callback = true;
    self->runs.push_back(zuv_jiffies);
    if (self->sleep_ms)
        msleep(self->sleep_ms);
    // rearms_left = 3 gives four runs: the first one and three more.
    if (self->rearms_left) {
        self->rearms_left--;
        timer_list_arm(t, zuv_jiffies + self->rearm_every);
    }
    self->in_callback = false;
}

}  // namespace

using TimerList = SimTest;

// Every case plays its steps on a timer of its own within the tick `base`, checking each return
// value. The timers are then left to run out, so the tick of the real run is checked as well as
// the pending state.
TEST_F(TimerList, ArmingReportsWhetherItWasPendingAndOnlyAPendingTimerFires)
{
    enum op { arm, arm_earlier, rearm_pending, disarm, try_disarm };
    struct step {
        op what;
        u32 in;  // ticks from now
        // 1 if the timer was pending when the call came, 0 if it was idle, whichever call it is.
        int result;
    };
    struct {
        const char* what;
        std::vector<step> steps;
        bool pending;
        // Ticks from base to the one expected run; it is read only where pending is true.
        u32 expires_in;
    } cases[] = {
        {"arm an idle timer", {{arm, 5, 0}}, true, 5},
        {"arm a pending timer moves it", {{arm, 5, 0}, {arm, 9, 1}}, true, 9},
        {"arm earlier keeps an earlier expiry", {{arm, 5, 0}, {arm_earlier, 9, 1}}, true, 5},
        {"arm earlier moves a later expiry", {{arm, 9, 0}, {arm_earlier, 5, 1}}, true, 5},
        {"arm earlier arms an idle timer", {{arm_earlier, 6, 0}}, true, 6},
        {"re-arm leaves an idle timer alone", {{rearm_pending, 5, 0}}, false, 0},
        {"re-arm moves a pending timer", {{arm, 5, 0}, {rearm_pending, 7, 1}}, true, 7},
        {"armed for the next tick, disarmed at once", {{arm, 1, 0}, {disarm, 0, 1}, {disarm, 0, 0}}, false, 0},
        {"try to disarm an idle timer", {{try_disarm, 0, 0}}, false, 0},
        {"try to disarm a pending timer", {{arm, 3, 0}, {try_disarm, 0, 1}}, false, 0},
    };
    // Sized before anything is armed: armed timers are known by their address, which growth of the
    // vector would change.
    std::vector<tick_timer> timers(std::size(cases));
    u32 base = 0;
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        // Starting just after a tick leaves nearly a whole tick for the set-up. Were zuv_jiffies
        // to move on halfway, the later steps would no longer be "from now".
        Delay(1);
        base = zuv_jiffies;
        for (size_t i = 0; i < std::size(cases); i++) {
            timer_list* t = &timers[i].timer;
            timer_list_setup(t, tick_timer_fn, 0);
            for (const step& s : cases[i].steps) {
                int r = 0;
                switch (s.what) {
                case arm: r = timer_list_arm(t, base + s.in); break;
                case arm_earlier: r = timer_list_arm_earlier(t, base + s.in); break;
                case rearm_pending: r = timer_list_rearm_pending(t, base + s.in); break;
                case disarm: r = timer_list_disarm(t); break;
                case try_disarm: r = timer_list_try_disarm(t); break;
                }
                EXPECT_EQ(r, s.result) << cases[i].what;
            }
            EXPECT_EQ(timer_list_pending(t), cases[i].pending) << cases[i].what;
        }
        EXPECT_EQ(zuv_jiffies, base) << "all set up within one tick";
        // The latest expiry in the table is base + 9, so twelve ticks outlast every case.
        Delay(12);
    });
    for (size_t i = 0; i < std::size(cases); i++) {
        // The whole list is compared, so a moved timer must not run at its old expiry too: the
        // second case has to give {base + 9}, not {base + 5, base + 9}.
        if (cases[i].pending)
            EXPECT_EQ(timers[i].runs, std::vector<u32>{base + cases[i].expires_in}) << cases[i].what;
        else
            EXPECT_TRUE(timers[i].runs.empty()) << cases[i].what;
        EXPECT_FALSE(timer_list_pending(&timers[i].timer)) << cases[i].what;
    }
}

// Both timers first expire two ticks after arming and re-arm three times, which makes four runs
// each. Only distances from the first run are compared, so the tick at which the test starts does
// not matter.
TEST_F(TimerList, ACallbackThatReArmsItselfRunsAgainAtItsNewExpiry)
{
    struct {
        const char* what;
        u32 every;
        std::vector<u32> runs_after_first;  // ticks after the first run
    } cases[] = {
        {"every three ticks", 3, {0, 3, 6, 9}},
        // Re-armed for a tick that has come: again in the same pass.
        {"for the present tick", 0, {0, 0, 0, 0}},
    };
    std::vector<tick_timer> timers(std::size(cases));
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        for (size_t i = 0; i < std::size(cases); i++) {
            timers[i].rearm_every = cases[i].every;
            timers[i].rearms_left = 3;
            timer_list_setup(&timers[i].timer, tick_timer_fn, 0);
            timer_list_arm(&timers[i].timer, zuv_jiffies + 2);
        }
        // The slower timer runs 2, 5, 8 and 11 ticks after arming, all within these fifteen.
        Delay(15);
    });
    for (size_t i = 0; i < std::size(cases); i++) {
        const tick_timer& t = timers[i];
        ASSERT_FALSE(t.runs.empty()) << cases[i].what;
        std::vector<u32> after;
        // Runs at ticks 102, 105, 108 and 111 become 0, 3, 6 and 9.
        for (u32 tick : t.runs)
            after.push_back(tick - t.runs[0]);
        EXPECT_EQ(after, cases[i].runs_after_first) << cases[i].what;
        EXPECT_FALSE(timer_list_pending(&t.timer)) << cases[i].what;
    }
}

// The disarm is called while the callback sleeps. It has to wait for the callback to return and
// then take out the arming the callback made on its way out; otherwise the timer would run on
// after a "sync" disarm.
TEST_F(TimerList, DelTimerSyncWaitsForTheRunningCallbackAndItsReArm)
{
    tick_timer t;
    t.sleep_ms = 50;
    t.rearm_every = 1;
    // More re-arms than the test has time for, so the series can end only through the disarm.
    t.rearms_left = 100;
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        timer_list_setup(&t.timer, tick_timer_fn, 0);
        timer_list_arm(&t.timer, zuv_jiffies + 1);
        // The callback sleeps 50 ms, several ticks of 10 ms, so a look once a tick finds the flag
        // still set.
        while (!t.in_callback)
            Delay(1);
        EXPECT_TRUE(timer_list_callback_running(&t.timer));
        EXPECT_EQ(timer_list_try_disarm(&t.timer), -1) << "its callback runs now";

        EXPECT_EQ(del_timer_sync(&t.timer), 1) << "the callback re-armed it before the wait ended";
        EXPECT_FALSE(t.in_callback);
        EXPECT_FALSE(timer_list_pending(&t.timer));
        // A round of sleep and re-arm takes about six ticks, so an arming that survived would show
        // up as further runs within the next twenty.
        size_t runs = t.runs.size();
        Delay(20);
        EXPECT_EQ(t.runs.size(), runs) << "no run after the sync disarm";
        EXPECT_EQ(del_timer_sync(&t.timer), 0);
    });
    // A disarm that does not run the moment the callback returns may see the
    // re-armed timer run again before it takes it out.
    if (stress_mode())
        EXPECT_GE(t.runs.size(), 1u);
    else
        EXPECT_EQ(t.runs.size(), 1u);
}

// A callback that waited for its own end would never return. Here the call has to come back at
// once and still remove the fresh arming, which leaves a single run.
TEST_F(TimerList, DelTimerSyncFromItsOwnCallbackDoesNotWait)
{
    struct self_stop {
        timer_list timer;
        // None of the values the disarm calls return in these tests (1, 0, -1), so a callback that
        // never got this far shows.
        int result = -2;
        int runs = 0;
    } s;
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        timer_list_setup(
            &s.timer,
            [](timer_list* t) {
                auto* self = container_of(t, &self_stop::timer);
                self->runs++;
                // Gives the disarm something pending to take out, which its result of 1 then
                // reports.
                timer_list_arm(t, zuv_jiffies + 1);
                self->result = del_timer_sync(t);
            },
            0);
        timer_list_arm(&s.timer, zuv_jiffies + 1);
        // Leaves room for a second run at the next tick, should the arming survive.
        Delay(5);
    });
    EXPECT_EQ(s.runs, 1);
    EXPECT_EQ(s.result, 1);
}

// ---------------------------------------------------------------------------
// High-resolution timers.

namespace {

// The high-resolution counterpart of tick_timer. Its callback does not arm the timer itself but
// asks for a restart through its return value.
struct hr_probe {
    hrtimer timer;
    std::vector<u64> fired_at;  // the clock at each run
    // The expiry as the callback finds it, before the advance, so fired_at less this value is how
    // late the run came.
    std::vector<ktime_t> expiry_at_run;
    int restarts_left = 0;
    // In nanoseconds; the default is one tick, the same as tick_ns.
    ktime_t period = 10'000'000;
    u32 sleep_ms = 0;
    bool in_callback = false;
};

// A restart takes two steps: the expiry is moved on by whole periods, then HRTIMER_RESTART asks
// for the timer to be queued again.
hrtimer_restart hr_probe_fn(hrtimer* t)
{
    auto* self = container_of(t, &hr_probe::timer);
    self->in_callback = true;
    self->fired_at.push_back(zuv_clock_ns());
    self->expiry_at_run.push_back(t->expires);
    if (self->sleep_ms)
        msleep(self->sleep_ms);
    // Cleared before the restart is settled, so a false flag does not yet mean that the timer is
    // idle.
    self->in_callback = false;
    if (self->restarts_left == 0)
        return HRTIMER_NORESTART;
    self->restarts_left--;
    // Has to come before the restart is returned: without it the timer would go back with an
    // expiry that has already passed.
    hrtimer_advance_now(t, self->period);
    return HRTIMER_RESTART;
}

// One tick is 10 ms. These timers fire from the tick, so a run may come up to this much after its
// expiry.
constexpr u64 tick_ns = 10'000'000;

}  // namespace

using Hrtimer = SimTest;

// Neither the 25 ms start nor the 15 ms period is a whole number of ticks, so the runs have to
// follow the expiries rather than a fixed count of ticks.
TEST_F(Hrtimer, ARestartingTimerFiresAtTheFirstTickAfterEachNewExpiry)
{
    hr_probe p;
    p.restarts_left = 3;
    p.period = 15'000'000;
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        hrtimer_prepare(&p.timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        EXPECT_EQ(p.timer.is_rel, 1);
        p.timer.function = hr_probe_fn;
        hrtimer_start(&p.timer, 25'000'000, HRTIMER_MODE_REL);
        EXPECT_TRUE(hrtimer_is_active(&p.timer));
        // Some time has gone by since the start, but less than 1 ms is allowed for it.
        ktime_t left = hrtimer_remaining(&p.timer);
        EXPECT_GT(left, 24'000'000);
        EXPECT_LE(left, 25'000'000);
        // The last expiry is 25 + 3 * 15 = 70 ms after the start; twenty ticks are 200 ms.
        Delay(20);
        EXPECT_FALSE(hrtimer_is_active(&p.timer)) << "the last run did not restart";
        EXPECT_EQ(hrtimer_try_cancel(&p.timer), 0);
    });
    ASSERT_EQ(p.fired_at.size(), 4u) << "the first run and three restarts";
    for (size_t i = 0; i < p.fired_at.size(); i++) {
        auto due = static_cast<u64>(p.expiry_at_run[i]);
        EXPECT_GE(p.fired_at[i], due) << "run " << i;
        // The pass of the first tick after the expiry, a little after the
        // tick itself.
        EXPECT_LT(p.fired_at[i], due + tick_ns + 1'000'000) << "run " << i;
        // A run is at most 11 ms late, less than one period, so each advance adds exactly one: the
        // expiries lie 25, 40, 55 and 70 ms after the start.
        if (i) {
            EXPECT_EQ(p.expiry_at_run[i] - p.expiry_at_run[i - 1], 15'000'000) << "run " << i;
        }
    }
}

// Needs neither the fixture nor run(), so it is a plain TEST.
TEST(HrtimerAdvance, AddsWholeIntervalsOfAtLeastOneTick) { ktime_cases::check_advance_table(); }

TEST_F(Hrtimer, AdvancingAnActiveTimerWarnsAndChangesNothing)
{
    constexpr ktime_t ms = 1'000'000;
    run([&] {
        // It has no function and lives on the stack, so it must be cancelled before it is due and
        // before the lambda ends.
        hrtimer active;
        hrtimer_prepare(&active, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_start(&active, 1000 * ms, HRTIMER_MODE_ABS);
        // The given time is 50 ms past the expiry, so there is an advance to refuse; 0 says that
        // no interval was added.
        EXPECT_EQ(hrtimer_advance(&active, 1050 * ms, 10 * ms), 0u);
        EXPECT_EQ(active.expires, 1000 * ms);
        EXPECT_EQ(hrtimer_cancel(&active), 1);
        EXPECT_NE(machine().debug_board().text().find("WARNING: at runtime/time:"), std::string::npos);
    });
}

// Timers 0 to 63 fill the table. Timer 64 restarts twice and timer 65 is cancelled while it waits,
// so both paths are covered for timers without a slot. Two go beyond the table, yet one warning is
// expected.
TEST_F(Hrtimer, EveryTimerFiresEvenBeyondTheTableOf64)
{
    constexpr u32 count = 66;  // one more than the table holds, and one to cancel
    std::vector<hr_probe> probes(count);
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        for (u32 i = 0; i < count; i++) {
            hrtimer_prepare(&probes[i].timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_REL);
            probes[i].timer.function = hr_probe_fn;
            // The expiries cycle through one to five ticks: i = 4 gives five, i = 5 gives one
            // again.
            hrtimer_start(&probes[i].timer, static_cast<ktime_t>((i % 5 + 1) * tick_ns), HRTIMER_MODE_REL);
        }
        EXPECT_EQ(hrtimer_try_cancel(&probes[count - 1].timer), 1) << "a waiting timer can be cancelled";
        EXPECT_FALSE(hrtimer_is_active(&probes[count - 1].timer));

        // One beyond the table restarts: it runs again, once per restart.
        probes[count - 2].restarts_left = 2;
        // Timer 64 first expires after 64 % 5 + 1 = 5 ticks, and each restart adds about one more,
        // so its third run fits in twelve.
        Delay(12);
        for (u32 i = 0; i < count; i++)
            EXPECT_FALSE(hrtimer_is_active(&probes[i].timer)) << "timer " << i;
    });
    for (u32 i = 0; i < count - 2; i++)
        EXPECT_EQ(probes[i].fired_at.size(), 1u) << "timer " << i;
    EXPECT_EQ(probes[count - 2].fired_at.size(), 3u);
    EXPECT_TRUE(probes[count - 1].fired_at.empty());
    EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING:"), 1u) << "warned once";
}

// The callback is caught in its 40 ms sleep and goes on to return HRTIMER_RESTART. The cancel has
// to outwait it and then remove the restarted timer, or the next run would follow.
TEST_F(Hrtimer, CancelWaitsForARunningCallbackThatRestarts)
{
    hr_probe p;
    size_t runs = 0;
    p.restarts_left = 100;
    p.sleep_ms = 40;
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        hrtimer_prepare(&p.timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        p.timer.function = hr_probe_fn;
        hrtimer_start(&p.timer, 5'000'000, HRTIMER_MODE_REL);
        while (!p.in_callback)
            Delay(1);
        EXPECT_TRUE(hrtimer_is_active(&p.timer)) << "running counts as active";
        EXPECT_EQ(hrtimer_try_cancel(&p.timer), -1);
        EXPECT_EQ(hrtimer_cancel(&p.timer), 1) << "the callback restarted it";
        EXPECT_FALSE(p.in_callback);
        EXPECT_FALSE(hrtimer_is_active(&p.timer));
        runs = p.fired_at.size();
        // A round takes about five ticks, so a timer that was still queued would run again in this
        // time.
        Delay(20);
        EXPECT_EQ(p.fired_at.size(), runs) << "no run after the cancel";
    });
    // A canceller that does not run the moment the callback returns may see
    // the restarted timer run again before it takes it out.
    if (stress_mode())
        EXPECT_GE(p.fired_at.size(), 1u);
    else
        EXPECT_EQ(p.fired_at.size(), 1u);
}
