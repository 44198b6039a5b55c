// Reference counters: the misuse reports and the drop forms that may take a
// lock for the last reference.
#include <vantu/refcount.h>

#include "lib/drop_and_lock.h"

#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

constexpr const char* refcount_label = "lib/refcount";

struct misuse_report {
    int line;
    const char* message;
};

constexpr misuse_report misuse_reports[] = {
    {19, "refcount_t: saturated; leaking memory.\n"},
    {22, "refcount_t: saturated; leaking memory.\n"},
    {25, "refcount_t: addition on 0; use-after-free.\n"},
    {28, "refcount_t: underflow; use-after-free.\n"},
    {31, "refcount_t: decrement hit 0; leaking memory.\n"},
};
constexpr u32 misuse_kinds = sizeof misuse_reports / sizeof misuse_reports[0];
constexpr misuse_report unknown_misuse = {34, "refcount_t: unknown saturation event!?.\n"};
constexpr misuse_report drop_unless_one_underflow = {87, "refcount_t: underflow; use-after-free.\n"};

// Each kind reports once for the whole run, so a hot saturated counter
// cannot flood the log.
bool misuse_reported[misuse_kinds + 1];
bool drop_unless_one_reported;

void report_once(bool* reported, const misuse_report& report)
{
    if (*reported)
        return;
    *reported = true;
    zuv_warn(refcount_label, report.line, taint_warn, "%s", report.message);
}

}  // namespace

void refcount_report_misuse(refcount_t* r, u32 kind)
{
    refcount_set_to(r, refcount_saturated);
    if (kind < misuse_kinds)
        report_once(&misuse_reported[kind], misuse_reports[kind]);
    else
        report_once(&misuse_reported[misuse_kinds], unknown_misuse);
}

bool refcount_drop_if_one(refcount_t* r)
{
    u32 flags = cpu_irq_save();
    bool was_one = r->refs == 1;
    if (was_one)
        r->refs = 0;
    cpu_flags_restore(flags);
    return was_one;
}

bool refcount_drop_unless_one(refcount_t* r)
{
    u32 value = refcount_get_value(r);
    for (;;) {
        if (value == refcount_saturated)
            return true;
        if (value == 1)
            return false;
        if (value == 0) {
            // Left as it is: the caller goes on as if a reference remained.
            report_once(&drop_unless_one_reported, drop_unless_one_underflow);
            return true;
        }
        u32 flags = cpu_irq_save();
        u32 found = r->refs;
        if (found == value)
            r->refs = value - 1;
        cpu_flags_restore(flags);
        if (found == value)
            return true;
        value = found;
    }
}

namespace {

// The decrement that may take the last reference, with the lock held.
bool refcount_drop_last_locked(refcount_t* r) { return refcount_release_test(r); }

}  // namespace

bool refcount_drop_and_mutex_lock(refcount_t* r, mutex* lock)
{
    if (refcount_drop_unless_one(r))
        return false;
    zuv_mutex_acquire(lock);
    if (refcount_drop_last_locked(r))
        return true;
    zuv_mutex_release(lock);
    return false;
}

bool refcount_drop_and_lock(refcount_t* r)
{
    return counter_drop_and_lock([r] { return refcount_drop_unless_one(r); }, [r] { return refcount_drop_last_locked(r); });
}

bool refcount_drop_and_lock_irqsave(refcount_t* r, u32* flags)
{
    return counter_drop_and_lock_irqsave(
        flags, [r] { return refcount_drop_unless_one(r); }, [r] { return refcount_drop_last_locked(r); });
}

}  // namespace vmod
