// The tick clock and its conversions, the nanosecond clock and its
// arithmetic, and the delays.
#include "support/sim_test.h"

#include "tests/runtime/ktime_cases.h"

#include <vantu/delay.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/timer.h>

#include <quarnevel/host.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

using namespace vmod;

// A tick is 10 ms. Times in ms and us round up, so a wait is never shorter than asked: 11 ms give
// 2 ticks. Negative ms mean the longest wait, 0x3ffffffe. For us the cap starts at 0xffffb1e1,
// while the value just below it still converts, to 429495.
TEST(Jiffies, ConversionsRoundUpAndCap)
{
    struct {
        s32 ms;
        u32 jiffies;
    } from_ms[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {-1, 0x3ffffffe}, {0x7fffffff, 214748365}};
    for (const auto& c : from_ms)
        EXPECT_EQ(zuv_ms_to_jiffies(c.ms), c.jiffies) << c.ms << " ms";

    struct {
        u32 us;
        u32 jiffies;
    } from_us[] = {{0, 0}, {1, 1}, {10000, 1}, {10001, 2}, {0xffffb1e0u, 429495}, {0xffffb1e1u, 0x3ffffffe}};
    for (const auto& c : from_us)
        EXPECT_EQ(zuv_us_to_jiffies(c.us), c.jiffies) << c.us << " us";

    EXPECT_EQ(zuv_jiffies_to_ms(7), 70u);
    EXPECT_EQ(zuv_jiffies_to_us(7), 70000u);
    EXPECT_EQ(zuv_jiffies64_to_ns(0x100000000ull), 0x100000000ull * 10'000'000);
    EXPECT_EQ(zuv_jiffies64_to_ms(0x100000000ull), 0x100000000ull * 10);
    // Nanoseconds round down, unlike ms and us: one short of 20 ms is still 1 tick.
    EXPECT_EQ(zuv_ns_to_jiffies64(19'999'999), 1u);
    // The argument is 2^32 + 3 ticks' worth of nanoseconds, so the 32-bit result keeps just the 3.
    EXPECT_EQ(zuv_ns_to_jiffies(10'000'000ull << 32 | 30'000'000), 3u) << "the low 32 bits of the count";
}

// 0xfffffffb is 5 ticks before the wrap and 5 is 5 ticks after it, so 5 is the later one by 10
// ticks, though a plain comparison says the opposite. Equal times satisfy only the _eq forms.
TEST(Jiffies, ComparisonsSurviveTheWrap)
{
    EXPECT_TRUE(time_after(5, 0xfffffffbu));
    EXPECT_TRUE(time_before(0xfffffffbu, 5));
    EXPECT_TRUE(time_after_eq(7, 7));
    EXPECT_FALSE(time_after(7, 7));
    EXPECT_TRUE(time_before_eq(7, 7));
}

// Starts the host's tick count 16 ticks before the 32-bit wrap, so that a short delay is enough to
// cross it.
class JiffiesWrap : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.start_ticks = 0xfffffff0u;
        return c;
    }
};

// zuv_time_init() is not called, so no timer thread refreshes zuv_jiffies, and the word stays at
// its old value through the delay. The 64-bit read brings it up to date, and on finding that the
// count has wrapped, moves the upper half from 0 to 1.
TEST_F(JiffiesWrap, TheClockFollowsTheHostAndCountsItsWraps)
{
    run([&] {
        zuv_jiffies_update();
        EXPECT_EQ(zuv_jiffies, GetTimerTicks());
        u64 before = zuv_jiffies64_read();
        EXPECT_EQ(before >> 32, 0u);
        Delay(32);
        EXPECT_EQ(zuv_jiffies, static_cast<u32>(before)) << "read directly, the word is not refreshed";
        u64 after = zuv_jiffies64_read();
        EXPECT_EQ(after - before, 32u);
        EXPECT_EQ(after >> 32, 1u);
        EXPECT_EQ(zuv_jiffies, GetTimerTicks());
    });
}

// Here zuv_time_init() is called, and the clock has to move without being read. The timer must
// fire exactly at its wrapped expiry: a plain comparison would take that small number for a time
// long past and fire at once.
TEST_F(JiffiesWrap, TheTimerThreadCarriesTheClockAndTimersAcrossTheWrap)
{
    struct wrap_timer {
        timer_list timer;
        u32 fired_at = 0;
        int runs = 0;
    } w;
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        timer_list_setup(
            &w.timer,
            [](timer_list* t) {
                // The callback gets only the timer, so it finds the surrounding record, with the
                // fields to fill in, from the timer's place inside it.
                auto* self = container_of(t, &wrap_timer::timer);
                self->fired_at = zuv_jiffies;
                self->runs++;
            },
            0);
        u32 expires = zuv_jiffies + 30;
        ASSERT_LT(expires, zuv_jiffies) << "the expiry lies beyond the wrap";
        timer_list_arm(&w.timer, expires);
        Delay(40);
        // Refreshed every tick without anyone asking (this thread may run
        // before "ktimer" in the tick they both wake in).
        EXPECT_LE(GetTimerTicks() - zuv_jiffies, 1u);
        EXPECT_EQ(w.runs, 1);
        EXPECT_EQ(w.fired_at, expires);
        EXPECT_EQ(zuv_jiffies64_read() >> 32, 1u);
    });
}

TEST(Ktime, TimespecFromNsFloorsTowardMinusInfinity) { ktime_cases::check_timespec_table(); }

TEST(Ktime, DivNsTruncatesAndHalvesWideDivisors) { ktime_cases::check_div_table(); }

TEST(Ktime, AdditionSaturatesOnOverflowAndOnANegativeOrShrinkingSum) { ktime_cases::check_add_table(); }

namespace {

// One processor frequency and what calibration should make of it. The kHz value is cut, not
// rounded: 3'999'999 Hz give 3999.
struct clock_case {
    const char* what;
    u64 cpu_hz;
    u32 khz;
    bool counter;  // the time-stamp counter drives the clock
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// clock_case. It makes failures show the case's name instead of its raw bytes.
void PrintTo(const clock_case& c, std::ostream* os) { *os << c.what; }

}  // namespace

class ClockCalibration : public SimTest, public ::testing::WithParamInterface<clock_case> {
protected:
    sim::machine_config config() override
    {
        sim::machine_config c;
        c.cpu_hz = GetParam().cpu_hz;
        return c;
    }
};

TEST_P(ClockCalibration, TheCounterIsUsedFromFourMegahertzOn)
{
    const clock_case& c = GetParam();
    run([&] {
        Delay(100);  // the host's clock is a second ahead of a fresh counter
        ASSERT_EQ(zuv_time_init(), 0);
        EXPECT_EQ(cpu_khz, c.khz);
        EXPECT_EQ(tsc_khz, c.khz);

        u64 host_before = GetClockNs();
        u64 clock = zuv_clock_ns();
        u64 host_after = GetClockNs();
        // The delay above put the host's clock at a second or more, so a value under 100 ms can
        // only come from a counter that began at start-up. Without the counter the clock is the
        // host's own and must lie between the two host readings around it.
        if (c.counter) {
            EXPECT_LT(clock, 100'000'000u) << "counts from start-up";
        } else {
            EXPECT_GE(clock, host_before);
            EXPECT_LE(clock, host_after);
        }

        u64 host0 = GetClockNs(), clock0 = zuv_clock_ns();
        Delay(100);
        u64 host1 = GetClockNs(), clock1 = zuv_clock_ns();
        // Whichever source is used, it must keep pace with the host: at most 1000 ns apart over a
        // second, one part in a million.
        EXPECT_NEAR(static_cast<double>(clock1 - clock0), static_cast<double>(host1 - host0), 1000.0);

        // A braced list is evaluated from left to right, so these readings are in time order. If
        // one ran backwards, the unsigned difference below would be huge and fail as well.
        const u64 flavours[] = {zuv_clock_monotonic_ns(), zuv_clock_raw_ns(), zuv_clock_boot_ns(),
                                zuv_clock_local_ns(), zuv_clock_fast_ns()};
        for (u32 i = 1; i < sizeof flavours / sizeof flavours[0]; i++) {
            EXPECT_GE(flavours[i], flavours[i - 1]) << "one clock under every name";
            EXPECT_LT(flavours[i] - flavours[i - 1], 1000u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Frequencies, ClockCalibration,
                         ::testing::Values(clock_case{"2.4 GHz", 2'400'000'000ull, 2'400'000, true},
                                           clock_case{"4 MHz", 4'000'000, 4000, true},
                                           clock_case{"just below 4 MHz", 3'999'999, 3999, false},
                                           clock_case{"no frequency", 0, 0, false}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "2.4 GHz" becomes "2_4_GHz". The names must still differ
                             // after that.
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

using Delays = SimTest;

// Sleeps round up to whole ticks and add one, so that a start in mid-tick cannot cut them short:
// 100 ms are 10 + 1 ticks, and msleep(0) still takes 1. zuv_delay_us goes by its lower bound: from
// 10'000 us, one tick, it sleeps, and at 9'999 it spins.
TEST_F(Delays, SleepsTakeWholeTicksAndBusyWaitsTheirNanoseconds)
{
    struct {
        const char* what;
        std::function<void()> act;
        u32 ticks;     // sleeps: exactly this many tick boundaries
        u64 min_ns;    // busy waits: at least this long, and not much longer
    } cases[] = {
        {"msleep(0)", [] { msleep(0); }, 1, 0},
        {"msleep(1)", [] { msleep(1); }, 2, 0},
        {"msleep(10)", [] { msleep(10); }, 2, 0},
        {"msleep(100)", [] { msleep(100); }, 11, 0},
        {"msleep_remaining(30)", [] { EXPECT_EQ(msleep_remaining(30), 0u); }, 4, 0},
        {"zuv_delay_us(10000, 20000)", [] { zuv_delay_us(10'000, 20'000); }, 2, 0},
        {"zuv_delay_us(10001, 10001)", [] { zuv_delay_us(10'001, 10'001); }, 3, 0},
        {"zuv_delay_us(9999, 50000)", [] { zuv_delay_us(9'999, 50'000); }, 0, 9'999'000},
        {"udelay_us(500)", [] { udelay_us(500); }, 0, 500'000},
        {"udelay_scaled(500 us)", [] { udelay_scaled(2'147'500); }, 0, 500'003},
        {"ndelay_ns(750)", [] { ndelay_ns(750); }, 0, 750},
    };
    run([&] {
        ASSERT_EQ(zuv_time_init(), 0);
        for (const auto& c : cases) {
            // Read directly, the word can be behind the host, so it is refreshed before both
            // readings. A stale start would add a tick to the count.
            zuv_jiffies_update();
            u32 start = zuv_jiffies;
            u64 start_ns = machine().now_ns();
            c.act();
            u64 took = machine().now_ns() - start_ns;
            zuv_jiffies_update();
            // A tick count of 0 marks a busy wait, which is measured in nanoseconds. Its margin of
            // 100 us is a hundredth of a tick, too little for a sleep of whole ticks to pass.
            if (c.ticks) {
                EXPECT_EQ(zuv_jiffies - start, c.ticks) << c.what;
            } else {
                EXPECT_GE(took, c.min_ns) << c.what;
                EXPECT_LT(took, c.min_ns + 100'000) << c.what << ": a busy wait, not a sleep";
            }
        }
    });
}
