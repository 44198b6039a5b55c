// 64-bit counters: each operation is one interrupts-off section on the one
// processor, with the caller's interrupt flag restored afterwards rather
// than set, so the operations nest inside other sections and run in
// interrupt handlers.
#include <vantu/atomic64.h>

#include <vantu/sched.h>

namespace vmod {

namespace {

constexpr s64 s64_min = static_cast<s64>(1ull << 63);

inline s64 load_counter(const atomic64_counter* c) { return static_cast<s64>(static_cast<u64>(c->high) << 32 | c->low); }

inline void store(atomic64_counter* c, s64 v)
{
    c->low = static_cast<u32>(static_cast<u64>(v));
    c->high = static_cast<u32>(static_cast<u64>(v) >> 32);
}

struct change {
    s64 old_value;
    s64 new_value;
};

template <typename Op>
change apply(atomic64_counter* c, Op op)
{
    irq_lock_guard section;
    s64 old_value = load_counter(c);
    s64 new_value = op(old_value);
    store(c, new_value);
    return {old_value, new_value};
}

// Wrapping arithmetic: a counter that runs over its range wraps as the
// hardware's would, instead of being undefined.
inline s64 plus(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }
inline s64 minus(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b)); }
inline s64 bit_and(s64 a, s64 b) { return a & b; }
inline s64 bit_or(s64 a, s64 b) { return a | b; }
inline s64 bit_xor(s64 a, s64 b) { return a ^ b; }

}  // namespace

s64 atomic64_get(const atomic64_counter* c)
{
    irq_lock_guard section;
    return load_counter(c);
}

void atomic64_assign(atomic64_counter* c, s64 v)
{
    irq_lock_guard section;
    store(c, v);
}

// The plain, the new-value and the old-value form of one operation.
#define ATOMIC64_OPERATION(name, fn)                                        \
    void atomic64_##name(s64 v, atomic64_counter* c)                        \
    {                                                                       \
        apply(c, [v](s64 x) { return fn(x, v); });                          \
    }                                                                       \
    s64 atomic64_##name##_return(s64 v, atomic64_counter* c)                \
    {                                                                       \
        return apply(c, [v](s64 x) { return fn(x, v); }).new_value;         \
    }                                                                       \
    s64 atomic64_fetch_##name(s64 v, atomic64_counter* c)                   \
    {                                                                       \
        return apply(c, [v](s64 x) { return fn(x, v); }).old_value;         \
    }

ATOMIC64_OPERATION(increase, plus)
ATOMIC64_OPERATION(decrease, minus)
ATOMIC64_OPERATION(mask_and, bit_and)
ATOMIC64_OPERATION(mask_or, bit_or)
ATOMIC64_OPERATION(mask_xor, bit_xor)

#undef ATOMIC64_OPERATION

s64 atomic64_decrease_if_positive(atomic64_counter* c)
{
    irq_lock_guard section;
    s64 v = load_counter(c);
    // -2^63 - 1 would wrap to the largest value and look like a success.
    if (v == s64_min)
        return v;
    s64 lowered = v - 1;
    if (lowered >= 0)
        store(c, lowered);
    return lowered;
}

s64 atomic64_compare_exchange(atomic64_counter* c, s64 expected, s64 desired)
{
    irq_lock_guard section;
    s64 old_value = load_counter(c);
    if (old_value == expected)
        store(c, desired);
    return old_value;
}

s64 atomic64_exchange(atomic64_counter* c, s64 desired)
{
    irq_lock_guard section;
    s64 old_value = load_counter(c);
    store(c, desired);
    return old_value;
}

s64 atomic64_fetch_increase_unless(atomic64_counter* c, s64 v, s64 unless)
{
    irq_lock_guard section;
    s64 old_value = load_counter(c);
    if (old_value != unless)
        store(c, plus(old_value, v));
    return old_value;
}

}  // namespace vmod
