// 64-bit counters for a processor whose code uses no 64-bit atomic
// instruction: every operation is one interrupts-off section, so neither
// another thread nor an interrupt handler ever sees half of an update.
//
// The operand comes before the counter in the increase, decrease and mask
// forms and after it everywhere else. Arithmetic wraps around modulo 2^64.
#pragma once

#include <vantu/types.h>

namespace vmod {

// One signed 64-bit value stored as two 32-bit words, low word first.
struct atomic64_counter {
    u32 low;
    u32 high;
};

#if defined(__i386__)
VMOD_CHECK_OFFSET(atomic64_counter, low, 0);
VMOD_CHECK_OFFSET(atomic64_counter, high, 4);
VMOD_CHECK_SIZE(atomic64_counter, 8);
#endif

// For static and member initialisers.
constexpr atomic64_counter atomic64_initial(s64 v)
{
    return {static_cast<u32>(static_cast<u64>(v)), static_cast<u32>(static_cast<u64>(v) >> 32)};
}

s64 atomic64_get(const atomic64_counter* c);
void atomic64_assign(atomic64_counter* c, s64 v);

void atomic64_increase(s64 v, atomic64_counter* c);
s64 atomic64_increase_return(s64 v, atomic64_counter* c);  // the new value
s64 atomic64_fetch_increase(s64 v, atomic64_counter* c);   // the old value

void atomic64_decrease(s64 v, atomic64_counter* c);
s64 atomic64_decrease_return(s64 v, atomic64_counter* c);
s64 atomic64_fetch_decrease(s64 v, atomic64_counter* c);

void atomic64_mask_and(s64 v, atomic64_counter* c);
s64 atomic64_mask_and_return(s64 v, atomic64_counter* c);
s64 atomic64_fetch_mask_and(s64 v, atomic64_counter* c);

void atomic64_mask_or(s64 v, atomic64_counter* c);
s64 atomic64_mask_or_return(s64 v, atomic64_counter* c);
s64 atomic64_fetch_mask_or(s64 v, atomic64_counter* c);

void atomic64_mask_xor(s64 v, atomic64_counter* c);
s64 atomic64_mask_xor_return(s64 v, atomic64_counter* c);
s64 atomic64_fetch_mask_xor(s64 v, atomic64_counter* c);

// Stores value - 1 only when that is not negative; returns value - 1 either
// way (-2^63, still negative, for a counter already at -2^63).
s64 atomic64_decrease_if_positive(atomic64_counter* c);

// Stores desired when the value equals expected; returns the old value.
s64 atomic64_compare_exchange(atomic64_counter* c, s64 expected, s64 desired);
// Stores desired; returns the old value.
s64 atomic64_exchange(atomic64_counter* c, s64 desired);
// Adds v unless the value equals unless; returns the old value.
s64 atomic64_fetch_increase_unless(atomic64_counter* c, s64 v, s64 unless);

}  // namespace vmod
