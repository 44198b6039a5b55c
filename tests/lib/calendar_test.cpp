// Calendar conversion: known dates, then a sweep against a different
// computation (era-based civil-from-days) over a wide range.
#include <vantu/calendar.h>

#include <gtest/gtest.h>

#include <random>

using namespace vmod;

namespace {

struct civil {
    long long year;
    int month;  // 1-12
    int day;
};

// The era-based conversion of days since 1970-01-01 to a date.
civil civil_from_days(long long z)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

TEST(Calendar, KnownDates)
{
    struct {
        s64 seconds;
        s32 offset;
        calendar_time want;  // second, minute, hour, day, month, year, weekday, day of year
    } cases[] = {
        {0, 0, {0, 0, 0, 1, 0, 70, 4, 0}},
        {-1, 0, {59, 59, 23, 31, 11, 69, 3, 364}},
        {951782400, 0, {0, 0, 0, 29, 1, 100, 2, 59}},     // 2000 is a leap year
        {86399, 3600, {59, 59, 0, 2, 0, 70, 5, 1}},       // the offset carries into the next day
        {3600, -7200, {0, 0, 23, 31, 11, 69, 3, 364}},    // and back into the previous one
        {1000000000, 0, {40, 46, 1, 9, 8, 101, 0, 251}},
        {1234567890, 0, {30, 31, 23, 13, 1, 109, 5, 43}},
        {2147483647, 0, {7, 14, 3, 19, 0, 138, 2, 18}},
        {2147483648LL, 0, {8, 14, 3, 19, 0, 138, 2, 18}},
        {-2147483648LL, 0, {52, 45, 20, 13, 11, 1, 5, 346}},
        {4107542400LL, 0, {0, 0, 0, 1, 2, 200, 1, 59}},   // 2100 is not a leap year
        {4102444799LL, 0, {59, 59, 23, 31, 11, 199, 4, 364}},
        {253402300799LL, 0, {59, 59, 23, 31, 11, 8099, 5, 364}},
        {-62135596800LL, 0, {0, 0, 0, 1, 0, -1899, 1, 0}},  // 0001-01-01
        {1709164800, 0, {0, 0, 0, 29, 1, 124, 4, 59}},
        {1735689599, 0, {59, 59, 23, 31, 11, 124, 2, 365}},  // the last day of a leap year
    };
    for (auto& c : cases) {
        calendar_time got;
        seconds_to_calendar(c.seconds, c.offset, &got);
        EXPECT_EQ(got.second, c.want.second) << c.seconds;
        EXPECT_EQ(got.minute, c.want.minute) << c.seconds;
        EXPECT_EQ(got.hour, c.want.hour) << c.seconds;
        EXPECT_EQ(got.day_of_month, c.want.day_of_month) << c.seconds;
        EXPECT_EQ(got.month, c.want.month) << c.seconds;
        EXPECT_EQ(got.year, c.want.year) << c.seconds;
        EXPECT_EQ(got.weekday, c.want.weekday) << c.seconds;
        EXPECT_EQ(got.day_of_year, c.want.day_of_year) << c.seconds;
    }
}

TEST(Calendar, AgreesWithEraArithmeticOverMillionsOfYears)
{
    static const int month_start[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    std::mt19937_64 rng(108);
    for (int i = 0; i < 200000; i++) {
        // Mostly within a few thousand years, some far out.
        s64 span = i % 10 ? 400LL * 366 * 86400 * 10 : 400LL * 366 * 86400 * 100000;
        s64 seconds = static_cast<s64>(rng() % static_cast<u64>(2 * span)) - span;
        s32 offset = static_cast<s32>(rng() % 200001) - 100000;
        calendar_time got;
        seconds_to_calendar(seconds, offset, &got);

        long long t = seconds + offset;
        long long days = floor_div(t, 86400);
        long long rem = t - days * 86400;
        civil want = civil_from_days(days);
        ASSERT_EQ(got.year, want.year - 1900) << seconds;
        ASSERT_EQ(got.month, want.month - 1) << seconds;
        ASSERT_EQ(got.day_of_month, want.day) << seconds;
        ASSERT_EQ(got.hour * 3600 + got.minute * 60 + got.second, rem) << seconds;
        ASSERT_EQ(got.weekday, static_cast<int>(((days + 4) % 7 + 7) % 7)) << seconds;
        int yday = month_start[want.month - 1] + want.day - 1 + (want.month > 2 && leap(want.year));
        ASSERT_EQ(got.day_of_year, yday) << seconds;
    }
}
