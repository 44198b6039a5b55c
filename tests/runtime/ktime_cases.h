// Nanosecond arithmetic with its answers written out, shared by the native
// tests and the 32-bit run (where every 64-bit division goes through the
// processor's 64-by-32 divide), and the checks that walk the tables.
#pragma once

#include <vantu/hrtimer.h>
#include <vantu/ktime.h>

#include <gtest/gtest.h>

namespace ktime_cases {

using namespace vmod;

// Seconds round down and nsec stays within 0 to 999,999,999, also for negative times: -1 ns is
// second -1 plus 999,999,999 ns.
struct timespec_case {
    s64 ns;
    s64 sec;
    s32 nsec;
};

inline const timespec_case timespec_cases[] = {
    {0, 0, 0},
    {-1, -1, 999'999'999},
    {1'000'000'000, 1, 0},
    {999'999'999, 0, 999'999'999},
    {-1'000'000'000, -1, 0},
    {-1'000'000'001, -2, 999'999'999},
    {KTIME_MAX, 9'223'372'036, 854'775'807},
    {-KTIME_MAX - 1, -9'223'372'037, 145'224'192},
};

inline void check_timespec_table()
{
    for (const auto& c : timespec_cases) {
        timespec64 ts{};
        timespec64_from_ns(&ts, c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
}

// Quotients drop the fraction towards zero, so -10 / 3 is -3.
struct div_case {
    s64 dividend;
    s64 divisor;
    s64 quotient;
};

// In the last row the exact quotient is 1. Halving both sides gives 4,294,967,296 / 2,147,483,648,
// which is 2.
inline const div_case div_cases[] = {
    {10, 3, 3},
    {-10, 3, -3},
    {10, -3, -3},
    {-7, 7, -1},
    {0, 5, 0},
    {-KTIME_MAX - 1, 1, -KTIME_MAX - 1},
    {KTIME_MAX, 1'000'000'000, 9'223'372'036},
    {12'884'901'891, 0x100000001ll, 3},
    // Halving the divisor to 32 bits takes the dividend's low bit with it:
    // close, not exact.
    {8'589'934'593, 0x100000001ll, 2},
};

inline void check_div_table()
{
    for (const auto& c : div_cases)
        EXPECT_EQ(ktime_div_ns(c.dividend, c.divisor), c.quotient) << c.dividend << " / " << c.divisor;
    // -2.5 ms becomes -2, cut towards zero rather than down.
    EXPECT_EQ(ktime_to_ms(-2'500'000), -2);
    EXPECT_EQ(ktime_us_delta(5'000, 2'000), 3);
}

struct add_case {
    ktime_t a, b, sum;
};

// A sum that is negative or smaller than an operand counts as overflow. 100 + -50 is 50, less than
// 100, so it gives KTIME_MAX.
inline const add_case add_cases[] = {
    {1, 2, 3},
    {0, 0, 0},
    {KTIME_MAX - 1, 1, KTIME_MAX},
    {KTIME_MAX, 1, KTIME_MAX},
    {KTIME_MAX, KTIME_MAX, KTIME_MAX},
    {-5, 3, KTIME_MAX},     // negative sum
    {100, -50, KTIME_MAX},  // below an operand
};

inline void check_add_table()
{
    for (const auto& c : add_cases)
        EXPECT_EQ(ktime_add_saturating(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

constexpr ktime_t ms = 1'000'000;
constexpr ktime_t start = 1'000 * ms;

struct advance_case {
    const char* what;
    ktime_t expires;
    ktime_t now;
    ktime_t interval;
    // Counts steps of the interval really used, which is at least 10 ms even when a shorter one is
    // passed.
    u64 added;
    ktime_t new_expires;
};

// The new expiry lands after now: exactly 30 ms late in 10 ms steps takes 4 steps, not 3. In the
// long row, 10^15 ns / 17 ms is 58,823,529 and a fraction, so 58,823,530 steps are added.
inline const advance_case advance_cases[] = {
    {"not expired yet", start, start - 1, 10 * ms, 0, start},
    {"1 ms steps are 10 ms steps", start, start, 1 * ms, 1, start + 10 * ms},
    {"1 ms steps, 25 ms late", start, start + 25 * ms, 1 * ms, 3, start + 30 * ms},
    {"exactly three intervals late", start, start + 30 * ms, 10 * ms, 4, start + 40 * ms},
    {"less than one interval late", start, start + 5 * ms, 20 * ms, 1, start + 20 * ms},
    {"days late in 17 ms steps", start, start + 1'000'000'000'000'000, 17 * ms, 58'823'530,
     start + 1'000'000'010'000'000},
    {"saturates at the end of time", KTIME_MAX - 5 * ms, KTIME_MAX - 1 * ms, 10 * ms, 1, KTIME_MAX},
};

inline void check_advance_table()
{
    for (const auto& c : advance_cases) {
        hrtimer t;
        hrtimer_prepare(&t, HRTIMER_CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        t.expires = c.expires;
        // Both expiry fields start equal and must move together. They are written directly, as the
        // timer is never started.
        t.soft_expires = c.expires;
        EXPECT_EQ(hrtimer_advance(&t, c.now, c.interval), c.added) << c.what;
        EXPECT_EQ(t.expires, c.new_expires) << c.what;
        EXPECT_EQ(t.soft_expires, c.new_expires) << c.what;
    }
}

}  // namespace ktime_cases
