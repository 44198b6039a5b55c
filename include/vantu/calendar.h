// Calendar dates and times of Unix times.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct calendar_time {
    s32 second;       // 0-59
    s32 minute;       // 0-59
    s32 hour;         // 0-23
    s32 day_of_month; // 1-31
    s32 month;        // 0-11, 0 January
    s32 year;         // years since 1900
    s32 weekday;      // 0-6, 0 Sunday
    s32 day_of_year;  // 0-365, 0 the first of January
};
VMOD_CHECK_SIZE(calendar_time, 32);

// The date and time of seconds since 1970-01-01 00:00:00, offset seconds
// later (a time zone). Every 64-bit time gives a date; the year is the low
// 32 bits of the true one.
void seconds_to_calendar(s64 seconds, s32 offset, calendar_time* out);

}  // namespace vmod
