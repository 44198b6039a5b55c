// 32-bit atomic counters: plain words changed inside short interrupts-off
// sections (the caller's flag restored afterwards, so they nest and run in
// interrupt handlers). On the one processor no thread or handler sees half
// of an update; a read is a plain load. Arithmetic wraps modulo 2^32.
#pragma once

#include <vantu/cpu.h>
#include <vantu/types.h>

namespace vmod {

struct atomic_counter {
    s32 counter;
};

#if defined(__i386__)
VMOD_CHECK_SIZE(atomic_counter, 4);
#endif

// For static and member initialisers.
constexpr atomic_counter atomic_initial(s32 v) { return {v}; }

// Compares a word with expected and stores desired when they match, in one
// instruction: on the one processor no interrupt comes between its read and
// its write, so it needs neither a bus lock nor an interrupt-off section.
// Returns the value found.
inline u32 cmpxchg_local_u32(u32* word, u32 expected, u32 desired)
{
    u32 found = expected;
    __asm__ __volatile__("cmpxchgl %2, %1" : "+a"(found), "+m"(*word) : "r"(desired) : "memory", "cc");
    return found;
}

// The same for a pointer-sized word.
inline void* cmpxchg_local_ptr(void** word, void* expected, void* desired)
{
    void* found = expected;
    __asm__ __volatile__("cmpxchg %2, %1" : "+a"(found), "+m"(*word) : "r"(desired) : "memory", "cc");
    return found;
}

inline s32 atomic_read(const atomic_counter* v) { return *static_cast<const volatile s32*>(&v->counter); }
inline void atomic_set(atomic_counter* v, s32 i) { *static_cast<volatile s32*>(&v->counter) = i; }

namespace atomic_detail {

inline s32 wrap_add(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(a) + static_cast<u32>(b)); }
inline s32 wrap_sub(s32 a, s32 b) { return static_cast<s32>(static_cast<u32>(a) - static_cast<u32>(b)); }

// Applies op to the value in one section; returns the old value.
template <typename Op>
inline s32 fetch_apply(atomic_counter* v, Op op)
{
    u32 flags = cpu_irq_save();
    s32 old = v->counter;
    v->counter = op(old);
    cpu_flags_restore(flags);
    return old;
}

}  // namespace atomic_detail

inline s32 atomic_fetch_add(s32 i, atomic_counter* v)
{
    return atomic_detail::fetch_apply(v, [i](s32 x) { return atomic_detail::wrap_add(x, i); });
}
inline s32 atomic_fetch_sub(s32 i, atomic_counter* v)
{
    return atomic_detail::fetch_apply(v, [i](s32 x) { return atomic_detail::wrap_sub(x, i); });
}
inline s32 atomic_add_return(s32 i, atomic_counter* v) { return atomic_detail::wrap_add(atomic_fetch_add(i, v), i); }
inline s32 atomic_sub_return(s32 i, atomic_counter* v) { return atomic_detail::wrap_sub(atomic_fetch_sub(i, v), i); }
inline void atomic_add(s32 i, atomic_counter* v) { atomic_fetch_add(i, v); }
inline void atomic_sub(s32 i, atomic_counter* v) { atomic_fetch_sub(i, v); }
inline void atomic_inc(atomic_counter* v) { atomic_fetch_add(1, v); }
inline void atomic_dec(atomic_counter* v) { atomic_fetch_sub(1, v); }
inline s32 atomic_inc_return(atomic_counter* v) { return atomic_add_return(1, v); }
inline s32 atomic_dec_return(atomic_counter* v) { return atomic_sub_return(1, v); }
// True when the new value is 0.
inline bool atomic_dec_and_test(atomic_counter* v) { return atomic_dec_return(v) == 0; }
inline bool atomic_sub_and_test(s32 i, atomic_counter* v) { return atomic_sub_return(i, v) == 0; }

inline s32 atomic_fetch_and(s32 i, atomic_counter* v)
{
    return atomic_detail::fetch_apply(v, [i](s32 x) { return x & i; });
}
inline s32 atomic_fetch_or(s32 i, atomic_counter* v)
{
    return atomic_detail::fetch_apply(v, [i](s32 x) { return x | i; });
}
inline s32 atomic_fetch_xor(s32 i, atomic_counter* v)
{
    return atomic_detail::fetch_apply(v, [i](s32 x) { return x ^ i; });
}
inline s32 atomic_fetch_andnot(s32 i, atomic_counter* v) { return atomic_fetch_and(~i, v); }
inline void atomic_and(s32 i, atomic_counter* v) { atomic_fetch_and(i, v); }
inline void atomic_or(s32 i, atomic_counter* v) { atomic_fetch_or(i, v); }
inline void atomic_xor(s32 i, atomic_counter* v) { atomic_fetch_xor(i, v); }
inline void atomic_andnot(s32 i, atomic_counter* v) { atomic_fetch_and(~i, v); }

// Stores desired; returns the old value.
inline s32 atomic_xchg(atomic_counter* v, s32 desired)
{
    return atomic_detail::fetch_apply(v, [desired](s32) { return desired; });
}
// Stores desired when the value equals expected; returns the old value.
inline s32 atomic_cmpxchg(atomic_counter* v, s32 expected, s32 desired)
{
    return atomic_detail::fetch_apply(v, [expected, desired](s32 x) { return x == expected ? desired : x; });
}
// The same; true when it stored, else the value found goes to *expected.
inline bool atomic_try_cmpxchg(atomic_counter* v, s32* expected, s32 desired)
{
    s32 old = atomic_cmpxchg(v, *expected, desired);
    if (old == *expected)
        return true;
    *expected = old;
    return false;
}
// Adds i unless the value equals unless; returns the old value.
inline s32 atomic_fetch_add_unless(atomic_counter* v, s32 i, s32 unless)
{
    return atomic_detail::fetch_apply(v, [i, unless](s32 x) { return x == unless ? x : atomic_detail::wrap_add(x, i); });
}
// Whether it added.
inline bool atomic_add_unless(atomic_counter* v, s32 i, s32 unless) { return atomic_fetch_add_unless(v, i, unless) != unless; }
inline bool atomic_inc_not_zero(atomic_counter* v) { return atomic_add_unless(v, 1, 0); }
// Stores value - 1 only when that is not negative; returns value - 1 either
// way.
inline s32 atomic_dec_if_positive(atomic_counter* v)
{
    s32 old = atomic_detail::fetch_apply(v, [](s32 x) { return x > 0 ? x - 1 : x; });
    return atomic_detail::wrap_sub(old, 1);
}

// Decrements; true, with the interrupt-off nesting section of the task code
// entered, only when the counter reached 0 from 1. Any other value is
// decremented without the section.
[[nodiscard]] bool atomic_drop_and_lock(atomic_counter* v);
// The same; the interrupt flags from before the section go to *flags (and
// are restored here on the false result, by the caller after leaving the
// section on the true one).
[[nodiscard]] bool atomic_drop_and_lock_irqsave(atomic_counter* v, u32* flags);

}  // namespace vmod
