// Time: the tick clock, the nanosecond clock on the calibrated time-stamp
// counter, delays, timers, high-resolution timers and the "ktimer" thread
// that drives them all once per tick.
#include <vantu/delay.h>
#include <vantu/hrtimer.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/timer.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/string.h>
#include <vantu/workqueue.h>

#include <quarnevel/host.h>

namespace vmod {

u32 zuv_jiffies;
u32 cpu_khz;
u32 tsc_khz;

namespace {

// Below this the counter's frequency is not trusted (and the multiplier
// would not fit in 32 bits).
constexpr u64 tsc_min_hz = 4'000'000;
// Nanoseconds per count, scaled by 2^24.
constexpr u32 tsc_mult_shift = 24;
constexpr u64 tsc_scaled_ns_per_sec = 1'000'000'000ull << tsc_mult_shift;

// The longest sleep msleep makes for a "negative" time: the largest offset
// plus its partial first tick.
constexpr u32 msleep_longest_ticks = zuv_max_jiffy_offset + 1;
// From one tick on the range sleep sleeps instead of spinning.
constexpr u32 delay_sleep_min_us = zuv_tick_us;

// The host's tick count in the low half, the times it wrapped in the high.
u64 jiffies_64;

u64 tsc_base;
u32 tsc_mult;  // 0: the host's clock is used

zuv_task* ktimer_task;  // or the error of its creation

// The jiffies timers: one list, newest first.
timer_list* timer_head;
timer_list* running_timer;

constinit hrtimer_clock_base clock_base = {HRTIMER_CLOCK_MONOTONIC, zuv_clock_monotonic_ns};

hrtimer* hrtimer_table[hrtimer_table_slots];
// Timers beyond the table. They run in the same pass after the table, so a
// caller that relies on its timer firing is not let down by a full table.
constinit list_head hrtimer_overflow = {&hrtimer_overflow, &hrtimer_overflow};
hrtimer* running_hrtimer;

// --- Jiffies timers (caller holds the interrupt-off section). ---

void timer_unlink(timer_list* t)
{
    timer_list* next = t->entry.next;
    *t->entry.pprev = next;
    if (next)
        next->entry.pprev = t->entry.pprev;
    t->entry.next = nullptr;
    t->entry.pprev = nullptr;
}

void timer_link_first(timer_list* t)
{
    t->entry.next = timer_head;
    if (timer_head)
        timer_head->entry.pprev = &t->entry.next;
    timer_head = t;
    t->entry.pprev = &timer_head;
}

int timer_unlink_if_pending(timer_list* t)
{
    if (!timer_list_pending(t))
        return 0;
    timer_unlink(t);
    return 1;
}

// The first timer whose tick has come, or null.
timer_list* timer_first_expired()
{
    for (timer_list* t = timer_head; t; t = t->entry.next)
        if (static_cast<s32>(zuv_jiffies - t->expires) >= 0)
            return t;
    return nullptr;
}

// After each fired timer the walk starts again from the head: the callback
// may have changed the list in any way.
void run_timers()
{
    irq_lock_guard irq;
    while (timer_list* t = timer_first_expired()) {
        timer_unlink(t);
        running_timer = t;
        zuv_irq_unlock();
        t->function(t);
        zuv_irq_lock();
        running_timer = nullptr;
    }
}

// --- High-resolution timers (caller holds the interrupt-off section). ---

bool hrtimer_in_overflow(const hrtimer* t) { return t->overflow.next && !list_unlinked(&t->overflow); }

bool hrtimer_in_table(const hrtimer* t)
{
    for (hrtimer* slot : hrtimer_table)
        if (slot == t)
            return true;
    return false;
}

void hrtimer_insert(hrtimer* t)
{
    if (hrtimer_in_table(t) || hrtimer_in_overflow(t))
        return;
    for (hrtimer*& slot : hrtimer_table) {
        if (!slot) {
            slot = t;
            t->active = 1;
            return;
        }
    }
    WARN_ONCE(true, "hrtimer: all %u slots taken, later timers wait in the overflow list\n", hrtimer_table_slots);
    list_add_tail(&t->overflow, &hrtimer_overflow);
    t->active = 1;
}

// Whether it was in the table.
bool hrtimer_remove(hrtimer* t)
{
    bool found = false;
    for (hrtimer*& slot : hrtimer_table) {
        if (slot == t) {
            slot = nullptr;
            found = true;
        }
    }
    if (hrtimer_in_overflow(t)) {
        list_del_init(&t->overflow);
        found = true;
    }
    t->active = 0;
    return found;
}

// Runs an expired timer with the section opened around its callback.
void hrtimer_fire(hrtimer* t)
{
    hrtimer_remove(t);
    running_hrtimer = t;
    zuv_irq_unlock();
    hrtimer_restart restart = t->function(t);
    zuv_irq_lock();
    running_hrtimer = nullptr;
    if (restart == HRTIMER_RESTART)
        hrtimer_insert(t);
}

void run_hrtimers()
{
    ktime_t now = static_cast<ktime_t>(zuv_clock_ns());
    irq_lock_guard irq;
    for (u32 i = 0; i < hrtimer_table_slots; i++) {
        hrtimer* t = hrtimer_table[i];
        if (t && t->expires <= now)
            hrtimer_fire(t);
    }

    // The overflow list moves to a list of this pass, so that a timer that
    // restarts itself runs at most once per pass. Cancelling a timer still
    // waiting in it unlinks it from there just the same.
    list_head pass;
    list_init(&pass);
    list_splice_init(&hrtimer_overflow, &pass);
    while (!list_empty(&pass)) {
        hrtimer* t = list_first_entry(&pass, &hrtimer::overflow);
        list_del_init(&t->overflow);
        if (t->expires <= now) {
            hrtimer_fire(t);
        } else {
            list_add_tail(&t->overflow, &hrtimer_overflow);
        }
    }
}

s32 ktimer_loop(void*)
{
    while (!kthread_stop_requested()) {
        zuv_jiffies_update();
        run_timers();
        run_hrtimers();
        rcu_run_callbacks();
        zuv_workqueue_kick();
        Delay(1);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The tick clock.

void zuv_jiffies_update()
{
    irq_lock_guard irq;
    u32 now = GetTimerTicks();
    u32 wraps = static_cast<u32>(jiffies_64 >> 32);
    if (now < static_cast<u32>(jiffies_64))
        wraps++;
    zuv_jiffies = now;
    jiffies_64 = static_cast<u64>(wraps) << 32 | now;
}

u64 zuv_jiffies64_read()
{
    zuv_jiffies_update();
    // A 64-bit load is two on the target; the clock may move in between.
    irq_lock_guard irq;
    return jiffies_64;
}

// ---------------------------------------------------------------------------
// The nanosecond clock.

u64 zuv_clock_ns()
{
    if (!tsc_mult)
        return GetClockNs();
    u64 delta = cpu_rdtsc() - tsc_base;
    u64 low = static_cast<u64>(static_cast<u32>(delta)) * tsc_mult;
    u64 high = (delta >> 32) * tsc_mult;
    return (low >> tsc_mult_shift) + (high << (32 - tsc_mult_shift));
}

u64 zuv_clock_monotonic_ns() { return zuv_clock_ns(); }
u64 zuv_clock_raw_ns() { return zuv_clock_ns(); }
u64 zuv_clock_boot_ns() { return zuv_clock_ns(); }
u64 zuv_clock_local_ns() { return zuv_clock_ns(); }
u64 zuv_clock_fast_ns() { return zuv_clock_ns(); }
u64 zuv_clock_real_ns() { return zuv_clock_ns(); }
u64 zuv_clock_tai_ns() { return zuv_clock_ns(); }

u64 zuv_clock_seconds() { return u64_div(zuv_clock_ns(), NSEC_PER_SEC); }

void zuv_clock_timespec(timespec64* out) { timespec64_from_ns(out, static_cast<s64>(zuv_clock_ns())); }

void timespec64_from_ns(timespec64* out, s64 ns)
{
    s32 rem = 0;
    s64 sec = s64_div_s32_rem(ns, static_cast<s32>(NSEC_PER_SEC), &rem);
    if (rem < 0) {
        sec--;
        rem += static_cast<s32>(NSEC_PER_SEC);
    }
    out->tv_sec = sec;
    out->tv_nsec = rem;
}

s64 ktime_div_ns(s64 dividend, s64 divisor)
{
    // Magnitudes in unsigned arithmetic: -2^63 has no positive s64.
    u64 n = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
    u64 d = divisor < 0 ? 0 - static_cast<u64>(divisor) : static_cast<u64>(divisor);
    while (d >> 32) {
        d >>= 1;
        n >>= 1;
    }
    u64_div_u32_inplace(&n, static_cast<u32>(d));
    bool negative = (dividend < 0) != (divisor < 0);
    return static_cast<s64>(negative ? 0 - n : n);
}

ktime_t ktime_add_saturating(ktime_t a, ktime_t b)
{
    ktime_t sum = ktime_add(a, b);
    if (sum < 0 || sum < a || sum < b)
        return KTIME_MAX;
    return sum;
}

// ---------------------------------------------------------------------------
// Delays.

void zuv_busy_wait_ns(u64 ns)
{
    u64 deadline = zuv_clock_ns() + ns;
    while (static_cast<s64>(zuv_clock_ns() - deadline) < 0)
        cpu_pause();
}

void udelay_us(u32 us) { zuv_busy_wait_ns(static_cast<u64>(us) * NSEC_PER_USEC); }

void ndelay_ns(u32 ns) { zuv_busy_wait_ns(ns); }

void udelay_scaled(u32 x) { zuv_busy_wait_ns((static_cast<u64>(x) * NSEC_PER_SEC) >> 32); }

void delay_loops(u32 n)
{
    while (n--)
        cpu_pause();
}

void zuv_delay_us(u32 min_us, u32)
{
    if (min_us < delay_sleep_min_us) {
        zuv_busy_wait_ns(static_cast<u64>(min_us) * NSEC_PER_USEC);
        return;
    }
    // Rounded up without the sum that could overflow.
    msleep(min_us / 1000 + (min_us % 1000 != 0));
}

void msleep(u32 ms)
{
    s32 signed_ms = static_cast<s32>(ms);
    u32 ticks = signed_ms < 0 ? msleep_longest_ticks : zuv_ms_to_jiffies(signed_ms) + 1;
    // A sleep may end early (a stale wake-up); the rest is slept again.
    s32 left = static_cast<s32>(ticks);
    while (left > 0)
        left = zuv_sleep_ticks_uninterruptible(left);
}

u32 msleep_remaining(u32 ms)
{
    msleep(ms);
    return 0;
}

// ---------------------------------------------------------------------------
// Jiffies timers.

void timer_list_setup(timer_list* timer, timer_list_fn function, u32 flags)
{
    timer->entry.next = nullptr;
    timer->entry.pprev = nullptr;
    timer->function = function;
    timer->flags = flags;
}

int timer_list_arm(timer_list* timer, u32 expires)
{
    irq_lock_guard guard;
    int was_pending = timer_unlink_if_pending(timer);
    timer->expires = expires;
    timer_link_first(timer);
    return was_pending;
}

void timer_list_start(timer_list* timer) { timer_list_arm(timer, timer->expires); }

int timer_list_arm_earlier(timer_list* timer, u32 expires)
{
    irq_lock_guard guard;
    if (timer_list_pending(timer) && static_cast<s32>(expires - timer->expires) >= 0)
        return 1;
    return timer_list_arm(timer, expires);
}

int timer_list_rearm_pending(timer_list* timer, u32 expires)
{
    irq_lock_guard guard;
    if (!timer_list_pending(timer))
        return 0;
    return timer_list_arm(timer, expires);
}

int timer_list_disarm(timer_list* timer)
{
    irq_lock_guard guard;
    return timer_unlink_if_pending(timer);
}

int timer_list_try_disarm(timer_list* timer)
{
    irq_lock_guard guard;
    if (running_timer == timer)
        return -1;
    return timer_unlink_if_pending(timer);
}

int del_timer_sync(timer_list* timer)
{
    // From "ktimer" the running callback is the caller's own context.
    bool own_thread = zuv_in_ktimer();
    for (;;) {
        {
            // The test and the unlink in one section: a callback that
            // re-arms the timer cannot slip in between.
            irq_lock_guard guard;
            if (own_thread || running_timer != timer)
                return timer_unlink_if_pending(timer);
        }
        zuv_sleep_ticks_uninterruptible(1);
    }
}

bool timer_list_callback_running(const timer_list* timer)
{
    irq_lock_guard guard;
    return running_timer == timer;
}

// ---------------------------------------------------------------------------
// High-resolution timers.

void hrtimer_prepare(hrtimer* timer, s32, u32 mode)
{
    memset(timer, 0, sizeof *timer);
    timer->base = &clock_base;
    timer->is_rel = mode & HRTIMER_MODE_REL;
}

void hrtimer_arm_range(hrtimer* timer, ktime_t time, u64 slack, u32 mode)
{
    ktime_t slack_ns = slack > static_cast<u64>(KTIME_MAX) ? KTIME_MAX : static_cast<ktime_t>(slack);
    irq_lock_guard guard;
    if (mode & HRTIMER_MODE_REL)
        time = ktime_add_saturating(static_cast<ktime_t>(zuv_clock_monotonic_ns()), time);
    timer->soft_expires = time;
    timer->expires = ktime_add_saturating(time, slack_ns);
    hrtimer_insert(timer);
}

int hrtimer_try_cancel(hrtimer* timer)
{
    irq_lock_guard guard;
    // A running callback may restart its timer: report it as running, so
    // that hrtimer_cancel waits for it instead of returning too early.
    if (running_hrtimer == timer)
        return -1;
    if (!timer->active)
        return 0;
    hrtimer_remove(timer);
    return 1;
}

int hrtimer_cancel(hrtimer* timer)
{
    for (;;) {
        int r = hrtimer_try_cancel(timer);
        if (r >= 0)
            return r;
        if (zuv_in_ktimer()) {
            // Within its own callback: nothing to wait for, but a restart
            // made by the callback is still taken back.
            irq_lock_guard guard;
            return timer->active && hrtimer_remove(timer) ? 1 : 0;
        }
        zuv_sleep_ticks_uninterruptible(1);
    }
}

bool hrtimer_is_active(const hrtimer* timer)
{
    irq_lock_guard guard;
    return timer->active || running_hrtimer == timer;
}

ktime_t hrtimer_remaining(const hrtimer* timer)
{
    ktime_t now = static_cast<ktime_t>(zuv_clock_monotonic_ns());
    // Two loads on the target: the expiry may be moved in between.
    irq_lock_guard guard;
    return ktime_sub(timer->expires, now);
}

u64 hrtimer_advance(hrtimer* timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = ktime_sub(now, timer->expires);
    if (delta < 0)
        return 0;
    if (WARN_ON(timer->active))
        return 0;
    // Nothing fires more often than once per tick.
    if (interval < static_cast<ktime_t>(zuv_tick_ns))
        interval = zuv_tick_ns;

    u64 n = 1;
    if (delta >= interval) {
        n = static_cast<u64>(ktime_div_ns(delta, interval));
        ktime_t step = static_cast<ktime_t>(n * static_cast<u64>(interval));
        timer->expires = ktime_add(timer->expires, step);
        timer->soft_expires = ktime_add(timer->soft_expires, step);
        if (timer->expires > now)
            return n;
        n++;
    }
    timer->expires = ktime_add_saturating(timer->expires, interval);
    timer->soft_expires = ktime_add_saturating(timer->soft_expires, interval);
    return n;
}

// ---------------------------------------------------------------------------
// Start-up.

int zuv_time_init()
{
    u64 hz = GetCpuFreq();
    u32 khz = static_cast<u32>(u64_div(hz, 1000));
    cpu_khz = khz;
    tsc_khz = khz;
    if (hz >= tsc_min_hz) {
        tsc_base = cpu_rdtsc();
        tsc_mult = static_cast<u32>(u64_div(tsc_scaled_ns_per_sec, hz));
    }
    zuv_jiffies_update();

    zuv_task* t = kthread_spawn(ktimer_loop, nullptr, -1, "ktimer");
    ktimer_task = t;
    if (IS_ERR(t))
        return PTR_ERR(t);
    wake_task(t);
    return 0;
}

bool zuv_in_ktimer()
{
    zuv_task* t = ktimer_task;
    return !IS_ERR_OR_NULL(t) && zuv_current_task() == t;
}

}  // namespace vmod
