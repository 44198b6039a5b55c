// Delays: busy waits on the nanosecond clock and sleeps in ticks.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Spins with the pause hint until the clock has moved on by ns.
void zuv_busy_wait_ns(u64 ns);

void udelay_us(u32 us);
void ndelay_ns(u32 ns);
// x is microseconds times 4295 (2^32 / 10^6, rounded up): the constant
// delay form of callers that scale at compile time.
void udelay_scaled(u32 x);
// n pause hints, however long they take.
void delay_loops(u32 n);

// The range sleep: the maximum is not used. Below 10 ms it busy-waits the
// minimum; from 10 ms on it sleeps whole milliseconds.
void zuv_delay_us(u32 min_us, u32 max_us);

// Sleeps uninterruptibly for at least ms: the ticks rounded up plus one, so
// that a partial first tick does not count. ms with the top bit set sleeps
// the longest offset.
void msleep(u32 ms);
// As msleep; nothing ends the sleep early, so 0 ms are left.
u32 msleep_remaining(u32 ms);

}  // namespace vmod
