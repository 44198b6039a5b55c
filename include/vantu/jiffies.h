// The tick clock: jiffies at 100 per second, read from the host's tick
// counter, and the conversions to and from it.
#pragma once

#include <vantu/types.h>

#include <quarnevel/host.h>

namespace vmod {

inline constexpr u32 zuv_tick_ns = host_tick_ns;
inline constexpr u32 zuv_hz = 1'000'000'000 / zuv_tick_ns;
inline constexpr u32 zuv_tick_ms = 1000 / zuv_hz;
inline constexpr u32 zuv_tick_us = 1'000'000 / zuv_hz;

// The largest offset a wait in ticks may be given.
inline constexpr u32 zuv_max_jiffy_offset = 0x3ffffffe;

// The tick count. Refreshed by zuv_jiffies_update (every tick by the timer
// thread, and by timed sleeps); everyone else reads it directly.
extern u32 zuv_jiffies;

// Refreshes zuv_jiffies from the host, counting the wraps of its 32-bit
// tick counter.
void zuv_jiffies_update();
// The refreshed 64-bit tick count.
u64 zuv_jiffies64_read();

// Wrap-safe comparisons of tick values.
inline bool time_after(u32 a, u32 b) { return static_cast<s32>(b - a) < 0; }
inline bool time_before(u32 a, u32 b) { return time_after(b, a); }
inline bool time_after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }
inline bool time_before_eq(u32 a, u32 b) { return time_after_eq(b, a); }

inline constexpr u32 zuv_jiffies_to_ms(u32 j) { return j * zuv_tick_ms; }
inline constexpr u32 zuv_jiffies_to_us(u32 j) { return j * zuv_tick_us; }
inline constexpr u64 zuv_jiffies64_to_ns(u64 j) { return j * zuv_tick_ns; }
inline constexpr u64 zuv_jiffies64_to_ms(u64 j) { return j * zuv_tick_ms; }

// Rounded up; a negative time is the largest offset.
inline constexpr u32 zuv_ms_to_jiffies(s32 ms)
{
    if (ms < 0)
        return zuv_max_jiffy_offset;
    return (static_cast<u32>(ms) + zuv_tick_ms - 1) / zuv_tick_ms;
}

// Rounded up; beyond the last value whose rounding fits, the largest offset.
inline constexpr u32 zuv_us_to_jiffies(u32 us)
{
    if (us > 0xffffb1e0u)
        return zuv_max_jiffy_offset;
    return (us + zuv_tick_us - 1) / zuv_tick_us;
}

inline constexpr u64 zuv_ns_to_jiffies64(u64 ns) { return ns / zuv_tick_ns; }
inline constexpr u32 zuv_ns_to_jiffies(u64 ns) { return static_cast<u32>(ns / zuv_tick_ns); }

}  // namespace vmod
