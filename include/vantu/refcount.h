// Reference counters that saturate instead of wrapping: a misused counter
// pins at refcount_saturated, so its object leaks rather than being freed
// while still in use, and each kind of misuse is reported once.
//
// One processor: every read-modify-write is a short interrupt-off section.
#pragma once

#include <vantu/cpu.h>
#include <vantu/types.h>

namespace vmod {

struct mutex;

struct refcount_t {
    u32 refs;
};

inline constexpr u32 refcount_saturated = 0xc0000000u;

// The kinds of misuse, each with its own once-only report.
enum refcount_misuse : u32 {
    refcount_misuse_saturated_get_unless_zero = 0,  // add-unless-zero saw a negative count
    refcount_misuse_saturated_get = 1,              // add saw a negative count
    refcount_misuse_get_on_zero = 2,                // add on 0: use after free
    refcount_misuse_underflow = 3,                  // drop with nothing left
    refcount_misuse_drop_hit_zero = 4,              // plain drop took the last reference
};

// Saturates the counter and reports the kind of misuse the first time.
void refcount_report_misuse(refcount_t* r, u32 kind);

inline void refcount_set_to(refcount_t* r, u32 value) { r->refs = value; }
inline u32 refcount_get_value(const refcount_t* r) { return r->refs; }

inline void refcount_acquire(refcount_t* r)
{
    u32 flags = cpu_irq_save();
    u32 old = r->refs;
    r->refs = old + 1;
    cpu_flags_restore(flags);
    if (old == 0)
        refcount_report_misuse(r, refcount_misuse_get_on_zero);
    else if (static_cast<s32>(old) < 0)
        refcount_report_misuse(r, refcount_misuse_saturated_get);
}

// Takes a reference unless the count is 0; true when it took one.
[[nodiscard]] inline bool refcount_acquire_unless_zero(refcount_t* r)
{
    u32 flags = cpu_irq_save();
    u32 old = r->refs;
    if (old != 0)
        r->refs = old + 1;
    cpu_flags_restore(flags);
    if (old == 0)
        return false;
    if (static_cast<s32>(old) < 0)
        refcount_report_misuse(r, refcount_misuse_saturated_get_unless_zero);
    return true;
}

// Drops a reference; true when it was the last one.
[[nodiscard]] inline bool refcount_release_test(refcount_t* r)
{
    u32 flags = cpu_irq_save();
    u32 old = r->refs;
    r->refs = old - 1;
    cpu_flags_restore(flags);
    if (old == 1)
        return true;
    if (static_cast<s32>(old) <= 0)
        refcount_report_misuse(r, refcount_misuse_underflow);
    return false;
}

// Drops a reference that is known not to be the last one.
inline void refcount_release(refcount_t* r)
{
    u32 flags = cpu_irq_save();
    u32 old = r->refs;
    r->refs = old - 1;
    cpu_flags_restore(flags);
    if (old == 1)
        refcount_report_misuse(r, refcount_misuse_drop_hit_zero);
    else if (static_cast<s32>(old) <= 0)
        refcount_report_misuse(r, refcount_misuse_underflow);
}

// 1 becomes 0; true when the count was exactly 1.
[[nodiscard]] bool refcount_drop_if_one(refcount_t* r);
// Drops a reference unless it is the last one; false only for a count of 1.
[[nodiscard]] bool refcount_drop_unless_one(refcount_t* r);
// Drops a reference; true, with the interrupt-off nesting section entered,
// when it was the last one.
[[nodiscard]] bool refcount_drop_and_lock(refcount_t* r);
// The same; the interrupt flags from before the section are in *flags
// (restored here on the false result, by the caller after unlocking on the
// true one).
[[nodiscard]] bool refcount_drop_and_lock_irqsave(refcount_t* r, u32* flags);
// Drops a reference; true, with the mutex held, when it was the last one.
[[nodiscard]] bool refcount_drop_and_mutex_lock(refcount_t* r, mutex* lock);

}  // namespace vmod
