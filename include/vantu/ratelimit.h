// Rate limiting: at most `burst` events per window of `interval` ticks; the
// events held back are counted and reported when the next window starts.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct ratelimit_window {
    u32 interval;      // ticks; 0 turns limiting off
    u32 burst;         // events let through per window
    u32 passed;        // let through in this window
    u32 suppressed;    // held back, not yet reported
    u32 window_start;  // ticks; 0 until the first event
    u32 flags;
};

// The owner reports what was held back itself: a new window neither prints
// nor clears the count.
inline constexpr u32 ratelimit_quiet = 0x1;

inline constexpr u32 ratelimit_default_interval = 500;  // five seconds
inline constexpr u32 ratelimit_default_burst = 10;

// The window of every rate-limited site of the system.
inline constexpr ratelimit_window ratelimit_default_window = {ratelimit_default_interval, ratelimit_default_burst, 0, 0, 0, 0};

// 1 to let the event through, 0 to hold it back; name names the site in
// the report of held-back events.
int ratelimit_allow(ratelimit_window* window, const char* name);

}  // namespace vmod
