// Unix time to calendar date: the Neri-Schneider computation, which works
// on years that start on 1 March (so the leap day ends the year) and finds
// the century, the year and the day with multiplications instead of
// searches.
#include <vantu/calendar.h>

#include <vantu/math64.h>

namespace vmod {

namespace {

constexpr s32 seconds_per_day = 86400;
constexpr u32 days_per_400_years = 146097;
// Shifts every day number of the 64-bit range to a positive one, a whole
// number of 400-year cycles away, so the computation is unsigned.
constexpr u64 day_shift = 2305843009213814918ull;
constexpr s64 year_shift = 6313183731940000ll;
constexpr u64 year_scale = 2939745;
constexpr u32 month_scale = 2141;
constexpr u32 month_offset = 132377;
// Days of the March-based year at which January starts.
constexpr u32 january = 306;
constexpr u32 march_to_january_days = 59;

}  // namespace

void seconds_to_calendar(s64 seconds, s32 offset, calendar_time* out)
{
    s32 rem32;
    s64 days = s64_div_s32_rem(seconds, seconds_per_day, &rem32);
    s64 rem = static_cast<s64>(rem32) + offset;
    while (rem < 0) {
        rem += seconds_per_day;
        days--;
    }
    while (rem >= seconds_per_day) {
        rem -= seconds_per_day;
        days++;
    }

    u32 r = static_cast<u32>(rem);
    out->hour = static_cast<s32>(r / 3600);
    out->minute = static_cast<s32>(r % 3600 / 60);
    out->second = static_cast<s32>(r % 60);

    // 1970-01-01 was a Thursday.
    s32 weekday;
    s64_div_s32_rem(days + 4, 7, &weekday);
    out->weekday = weekday < 0 ? weekday + 7 : weekday;

    u64 n = 4 * (static_cast<u64>(days) + day_shift) + 3;
    u32 century_days = u64_div_u32_inplace(&n, days_per_400_years);
    u64 century = n;
    u32 day_of_century = century_days / 4;

    u64 t = year_scale * (4 * static_cast<u64>(day_of_century) + 3);
    u32 year_of_century = static_cast<u32>(t >> 32);
    u32 day_of_year = static_cast<u32>(t) / static_cast<u32>(year_scale) / 4;
    // The March-based year ends with the leap day of the next calendar year.
    bool leap = year_of_century ? year_of_century % 4 == 0 : century % 4 == 0;

    u32 m = month_scale * day_of_year + month_offset;
    u32 month = m >> 16;
    u32 day = (m & 0xffff) / month_scale + 1;
    bool january_or_february = day_of_year >= january;
    if (january_or_february)
        month -= 12;

    s64 year = static_cast<s64>(100 * century + year_of_century + january_or_february) - year_shift - 1900;
    out->year = static_cast<s32>(static_cast<u32>(static_cast<u64>(year)));
    out->month = static_cast<s32>(month);
    out->day_of_month = static_cast<s32>(day);
    out->day_of_year = static_cast<s32>(january_or_february ? day_of_year - january
                                                            : day_of_year + march_to_january_days + leap);
}

}  // namespace vmod
