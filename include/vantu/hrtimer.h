// High-resolution timers: timers on the nanosecond clock, kept in a table of
// 64 slots that the "ktimer" thread scans once per tick, so their resolution
// is one tick too.
#pragma once

#include <vantu/ktime.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct hrtimer;

enum hrtimer_restart : int {
    HRTIMER_NORESTART = 0,
    HRTIMER_RESTART = 1,
};

using hrtimer_fn = hrtimer_restart (*)(hrtimer* timer);

// Modes: only bit 0 is read.
inline constexpr u32 HRTIMER_MODE_ABS = 0x0;
inline constexpr u32 HRTIMER_MODE_REL = 0x1;
inline constexpr u32 HRTIMER_MODE_PINNED = 0x2;
inline constexpr u32 HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED;

// Clock ids: there is one clock, whatever is asked for. (The name keeps
// clear of the C library's macro in code that sees both.)
inline constexpr s32 HRTIMER_CLOCK_MONOTONIC = 1;

// The one clock base: every timer's `base`.
struct hrtimer_clock_base {
    s32 clock_id;
    u64 (*get_time)();
};

struct hrtimer {
    // A timer started while all 64 slots are taken waits in the overflow
    // list on these links; otherwise they stay zero.
    union {
        u8 reserved[16];
        list_head overflow;
    };
    ktime_t expires;       // fires at this time: the soft expiry plus slack
    ktime_t soft_expires;  // the time asked for
    hrtimer_fn function;
    hrtimer_clock_base* base;
    u8 active;  // in the table (or the overflow list)
    u8 is_rel;
};

#if defined(__i386__)
VMOD_CHECK_OFFSET(hrtimer, expires, 16);
VMOD_CHECK_OFFSET(hrtimer, soft_expires, 24);
VMOD_CHECK_OFFSET(hrtimer, function, 32);
VMOD_CHECK_OFFSET(hrtimer, base, 36);
VMOD_CHECK_OFFSET(hrtimer, active, 40);
VMOD_CHECK_OFFSET(hrtimer, is_rel, 41);
VMOD_CHECK_SIZE(hrtimer, 44);
#endif

inline constexpr u32 hrtimer_table_slots = 64;

// Zeroes the timer and ties it to the clock base; the clock id is not used.
void hrtimer_prepare(hrtimer* timer, s32 clock_id, u32 mode);
// Starts (or moves) the timer: time is absolute, or relative to now with
// HRTIMER_MODE_REL; it fires at time + slack.
void hrtimer_arm_range(hrtimer* timer, ktime_t time, u64 slack, u32 mode);
inline void hrtimer_start(hrtimer* timer, ktime_t time, u32 mode) { hrtimer_arm_range(timer, time, 0, mode); }
// 1 when it was active (now stopped), -1 while its callback runs, else 0.
int hrtimer_try_cancel(hrtimer* timer);
// Stops the timer, waiting one tick at a time for a running callback; from
// the "ktimer" thread it does not wait.
int hrtimer_cancel(hrtimer* timer);
bool hrtimer_is_active(const hrtimer* timer);
ktime_t hrtimer_remaining(const hrtimer* timer);
// Moves an inactive timer's expiry on by whole intervals (at least one
// tick each) until it lies after now; the number of intervals added.
u64 hrtimer_advance(hrtimer* timer, ktime_t now, ktime_t interval);

inline ktime_t hrtimer_base_now(const hrtimer* timer) { return static_cast<ktime_t>(timer->base->get_time()); }
// Advances from the clock's present time.
inline u64 hrtimer_advance_now(hrtimer* timer, ktime_t interval)
{
    return hrtimer_advance(timer, hrtimer_base_now(timer), interval);
}
inline ktime_t hrtimer_expires(const hrtimer* timer) { return timer->expires; }

}  // namespace vmod
