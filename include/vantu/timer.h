// Timers on the tick clock, and the "ktimer" thread that runs every timer,
// the high-resolution timers, the RCU callbacks and the work-queue kick
// once per tick.
//
// Callbacks run in the "ktimer" thread with interrupts enabled; one that
// sleeps holds up every other timer of that tick. The resolution is one
// tick.
#pragma once

#include <vantu/sched.h>
#include <vantu/types.h>

namespace vmod {

struct timer_list;

using timer_list_fn = void (*)(timer_list* timer);

// Links in the one global list: the next timer, and the address of the
// word that points to this one (null while the timer is not pending).
struct timer_list_link {
    timer_list* next;
    timer_list** pprev;
};

struct timer_list {
    timer_list_link entry;
    u32 expires;  // tick of expiry
    timer_list_fn function;
    u32 flags;    // kept for the owner; the runtime never reads them
};

#if defined(__i386__)
VMOD_CHECK_OFFSET(timer_list, expires, 8);
VMOD_CHECK_OFFSET(timer_list, function, 12);
VMOD_CHECK_OFFSET(timer_list, flags, 16);
VMOD_CHECK_SIZE(timer_list, 20);
#endif

// Flag of the timers behind delayed work items.
inline constexpr u32 TIMER_IRQSAFE = 0x200000;

inline bool timer_list_pending(const timer_list* timer) { return timer->entry.pprev != nullptr; }

// Not pending; `expires` is left as it is.
void timer_list_setup(timer_list* timer, timer_list_fn function, u32 flags);
// (Re)arms for `expires`; 1 when it was pending, else 0.
int timer_list_arm(timer_list* timer, u32 expires);
// Arms for the expiry already stored in the timer.
void timer_list_start(timer_list* timer);
// Leaves a pending timer that expires no later alone (1); else arms it.
int timer_list_arm_earlier(timer_list* timer, u32 expires);
// Re-arms only a pending timer; 0 without change for an idle one.
int timer_list_rearm_pending(timer_list* timer, u32 expires);
// 1 when it was pending; does not wait for a running callback.
int timer_list_disarm(timer_list* timer);
// -1 while its callback runs, else as timer_list_disarm.
int timer_list_try_disarm(timer_list* timer);
// As timer_list_disarm once its callback is not running (checked once per
// tick); from the "ktimer" thread it does not wait.
int del_timer_sync(timer_list* timer);
// Whether the timer's callback is running now.
bool timer_list_callback_running(const timer_list* timer);

template <typename T>
inline T* timer_container(timer_list* timer, timer_list T::*member) { return container_of(timer, member); }

// Calibrates the clock and starts "ktimer"; 0 or the thread creation's
// error.
[[nodiscard]] int zuv_time_init();
// Whether the caller is the "ktimer" thread.
bool zuv_in_ktimer();

}  // namespace vmod
