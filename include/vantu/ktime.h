// The nanosecond clock: signed 64-bit nanoseconds read from the processor's
// time-stamp counter (or from the host when the counter cannot be used), and
// the arithmetic on such values.
#pragma once

#include <vantu/types.h>

namespace vmod {

using ktime_t = s64;

inline constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffll;

inline constexpr s64 NSEC_PER_USEC = 1000;
inline constexpr s64 NSEC_PER_MSEC = 1'000'000;
inline constexpr s64 NSEC_PER_SEC = 1'000'000'000;
inline constexpr s64 USEC_PER_MSEC = 1000;
inline constexpr s64 USEC_PER_SEC = 1'000'000;
inline constexpr s64 MSEC_PER_SEC = 1000;

// Seconds and the nanoseconds within the second (always 0 .. 999 999 999).
struct timespec64 {
    s64 tv_sec;
    s32 tv_nsec;
};

// The processor frequency in kHz, set at start-up. Two copies: the GPU
// frequency code reads tsc_khz.
extern u32 cpu_khz;
extern u32 tsc_khz;

// Nanoseconds since start-up on the calibrated time-stamp counter, or the
// host's clock.
u64 zuv_clock_ns();
// The same clock under the names its users ask for it by; every one answers
// the identical value.
u64 zuv_clock_monotonic_ns();  // time stamps; the high-resolution timers' clock
u64 zuv_clock_raw_ns();        // time-outs of register polling
u64 zuv_clock_boot_ns();       // panel power-cycle stamps
u64 zuv_clock_local_ns();      // busy waits in atomic context
u64 zuv_clock_fast_ns();       // performance counters
u64 zuv_clock_real_ns();
u64 zuv_clock_tai_ns();

u64 zuv_clock_seconds();
void zuv_clock_timespec(timespec64* out);

// Floor division: -1 ns is -1 s and 999 999 999 ns.
void timespec64_from_ns(timespec64* out, s64 ns);

// dividend / divisor truncated toward zero. A divisor wider than 32 bits is
// halved, with the dividend, until it fits, so the quotient is close, not
// exact, for such divisors.
s64 ktime_div_ns(s64 dividend, s64 divisor);

// a + b, or KTIME_MAX when the sum overflows, is negative or is below
// either operand.
ktime_t ktime_add_saturating(ktime_t a, ktime_t b);

inline ktime_t ktime_now() { return static_cast<ktime_t>(zuv_clock_monotonic_ns()); }

// Wrap-free arithmetic: a time stamp difference never overflows in practice,
// but the compiler must not be allowed to assume so.
inline ktime_t ktime_add(ktime_t a, ktime_t b) { return static_cast<ktime_t>(static_cast<u64>(a) + static_cast<u64>(b)); }
inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return static_cast<ktime_t>(static_cast<u64>(a) - static_cast<u64>(b)); }
inline bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
inline bool ktime_before(ktime_t a, ktime_t b) { return a < b; }

inline constexpr ktime_t ktime_from_us(s64 us) { return us * NSEC_PER_USEC; }
inline constexpr ktime_t ktime_from_ms(s64 ms) { return ms * NSEC_PER_MSEC; }
inline s64 ktime_to_us(ktime_t t) { return ktime_div_ns(t, NSEC_PER_USEC); }
inline s64 ktime_to_ms(ktime_t t) { return ktime_div_ns(t, NSEC_PER_MSEC); }
inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return ktime_to_us(ktime_sub(later, earlier)); }
inline s64 ktime_ms_delta(ktime_t later, ktime_t earlier) { return ktime_to_ms(ktime_sub(later, earlier)); }

}  // namespace vmod
