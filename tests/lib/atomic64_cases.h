// Cases of the 64-bit counters shared by the native tests (on the simulated
// machine's processor layer) and the 32-bit run (on the test program's
// stand-in interrupt flag), and the check that walks them.
#pragma once

#include <vantu/atomic64.h>
#include <vantu/cpu.h>

#include <gtest/gtest.h>

namespace atomic64_cases {

using namespace vmod;

constexpr s64 s64_max = 0x7fffffffffffffffll;
constexpr s64 s64_min = -s64_max - 1;

// One call on a counter: the operation, the value before, its operands, what
// it answers (0 for the forms that answer nothing) and the value after.
struct counter_case {
    const char* call;
    s64 (*run)(atomic64_counter* c, s64 a, s64 b);
    s64 before, a, b, result, after;
};

#define OPERATION(fn) #fn, [](atomic64_counter* c, s64 a, s64) -> s64 { return fn(a, c); }
#define PLAIN(fn) #fn, [](atomic64_counter* c, s64 a, s64) -> s64 { fn(a, c); return 0; }
#define ON_COUNTER(fn) #fn, [](atomic64_counter* c, s64 a, s64 b) -> s64 { return fn(c, a, b); }

inline const counter_case read_and_set_cases[] = {
    {"atomic64_get", [](atomic64_counter* c, s64, s64) { return atomic64_get(c); }, -2, 0, 0, -2, -2},
    {"atomic64_get", [](atomic64_counter* c, s64, s64) { return atomic64_get(c); }, s64_min, 0, 0, s64_min, s64_min},
    {"atomic64_assign", [](atomic64_counter* c, s64 a, s64) -> s64 { atomic64_assign(c, a); return 0; }, 1,
     0x123456789abcdef0ll, 0, 0, 0x123456789abcdef0ll},
    {"atomic64_assign", [](atomic64_counter* c, s64 a, s64) -> s64 { atomic64_assign(c, a); return 0; }, s64_max, -1,
     0, 0, -1},
};

// Carries and borrows between the two words, and wrapping at both ends.
inline const counter_case add_and_subtract_cases[] = {
    {PLAIN(atomic64_increase), 5, 3, 0, 0, 8},
    {OPERATION(atomic64_increase_return), 5, 3, 0, 8, 8},
    {OPERATION(atomic64_fetch_increase), 5, 3, 0, 5, 8},
    {OPERATION(atomic64_increase_return), 0xffffffffll, 1, 0, 0x100000000ll, 0x100000000ll},
    {OPERATION(atomic64_increase_return), 10, -20, 0, -10, -10},
    {OPERATION(atomic64_fetch_increase), s64_max, 1, 0, s64_max, s64_min},
    {OPERATION(atomic64_increase_return), -1, 1, 0, 0, 0},
    {PLAIN(atomic64_decrease), 5, 3, 0, 0, 2},
    {OPERATION(atomic64_decrease_return), 5, 3, 0, 2, 2},
    {OPERATION(atomic64_fetch_decrease), 5, 3, 0, 5, 2},
    {OPERATION(atomic64_decrease_return), 0x100000000ll, 1, 0, 0xffffffffll, 0xffffffffll},
    {OPERATION(atomic64_decrease_return), 0, 1, 0, -1, -1},
    {OPERATION(atomic64_fetch_decrease), s64_min, 1, 0, s64_min, s64_max},
    {OPERATION(atomic64_decrease_return), -1, -1, 0, 0, 0},
};

constexpr s64 pattern = 0x0f0f0f0ff0f0f0f0ll;
constexpr s64 mask = 0x00ff00ff00ff00ffll;

inline const counter_case mask_cases[] = {
    {PLAIN(atomic64_mask_and), pattern, mask, 0, 0, 0x000f000f00f000f0ll},
    {OPERATION(atomic64_mask_and_return), pattern, mask, 0, 0x000f000f00f000f0ll, 0x000f000f00f000f0ll},
    {OPERATION(atomic64_fetch_mask_and), pattern, mask, 0, pattern, 0x000f000f00f000f0ll},
    {PLAIN(atomic64_mask_or), pattern, mask, 0, 0, 0x0fff0ffff0fff0ffll},
    {OPERATION(atomic64_mask_or_return), pattern, mask, 0, 0x0fff0ffff0fff0ffll, 0x0fff0ffff0fff0ffll},
    {OPERATION(atomic64_fetch_mask_or), pattern, mask, 0, pattern, 0x0fff0ffff0fff0ffll},
    {PLAIN(atomic64_mask_xor), pattern, mask, 0, 0, 0x0ff00ff0f00ff00fll},
    {OPERATION(atomic64_mask_xor_return), pattern, mask, 0, 0x0ff00ff0f00ff00fll, 0x0ff00ff0f00ff00fll},
    {OPERATION(atomic64_fetch_mask_xor), pattern, mask, 0, pattern, 0x0ff00ff0f00ff00fll},
    {OPERATION(atomic64_mask_and_return), -1, s64_min, 0, s64_min, s64_min},
    {OPERATION(atomic64_mask_xor_return), -1, -1, 0, 0, 0},
};

inline const counter_case exchange_cases[] = {
    {"atomic64_exchange", [](atomic64_counter* c, s64 a, s64) { return atomic64_exchange(c, a); }, 7,
     0x100000000ll, 0, 7, 0x100000000ll},
    {"atomic64_exchange", [](atomic64_counter* c, s64 a, s64) { return atomic64_exchange(c, a); }, s64_min, -1, 0,
     s64_min, -1},
    {ON_COUNTER(atomic64_compare_exchange), 7, 7, 9, 7, 9},
    {ON_COUNTER(atomic64_compare_exchange), 7, 8, 9, 7, 7},
    // Expected values that match one word only.
    {ON_COUNTER(atomic64_compare_exchange), 0x100000007ll, 7, 9, 0x100000007ll, 0x100000007ll},
    {ON_COUNTER(atomic64_compare_exchange), 0x100000007ll, 0x100000008ll, 9, 0x100000007ll, 0x100000007ll},
    {ON_COUNTER(atomic64_compare_exchange), s64_min, s64_min, s64_max, s64_min, s64_max},
};

// The conditional forms: decrease only to a value that is not negative,
// increase unless the value is the given one.
inline const counter_case conditional_cases[] = {
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     0, 0, 0, -1, 0},
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     5, 0, 0, 4, 4},
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     1, 0, 0, 0, 0},
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     -3, 0, 0, -4, -3},
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     0x100000000ll, 0, 0, 0xffffffffll, 0xffffffffll},
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     s64_max, 0, 0, s64_max - 1, s64_max - 1},
    // -2^63 - 1 must not wrap into a large positive success.
    {"atomic64_decrease_if_positive", [](atomic64_counter* c, s64, s64) { return atomic64_decrease_if_positive(c); },
     s64_min, 0, 0, s64_min, s64_min},
    {ON_COUNTER(atomic64_fetch_increase_unless), 5, 2, 5, 5, 5},
    {ON_COUNTER(atomic64_fetch_increase_unless), 5, 2, 4, 5, 7},
    {ON_COUNTER(atomic64_fetch_increase_unless), 0x100000005ll, 2, 5, 0x100000005ll, 0x100000007ll},
    {ON_COUNTER(atomic64_fetch_increase_unless), 0, -1, 0, 0, 0},
    {ON_COUNTER(atomic64_fetch_increase_unless), s64_max, 1, 0, s64_max, s64_min},
};

#undef OPERATION
#undef PLAIN
#undef ON_COUNTER

// Runs each case with interrupts on and with interrupts off: the answer and
// the stored words are right, and the caller's interrupt flag is what it was.
template <usize N>
void check_counter_table(const counter_case (&cases)[N])
{
    for (bool irqs_on : {true, false}) {
        for (auto& k : cases) {
            SCOPED_TRACE(testing::Message() << k.call << " on " << k.before << " with " << k.a << ", " << k.b
                                            << (irqs_on ? ", interrupts on" : ", interrupts off"));
            u32 flags = cpu_irq_save();
            if (irqs_on)
                cpu_irq_enable();
            atomic64_counter c = atomic64_initial(k.before);
            EXPECT_EQ(k.run(&c, k.a, k.b), k.result);
            EXPECT_EQ(c.low, static_cast<u32>(static_cast<u64>(k.after)));
            EXPECT_EQ(c.high, static_cast<u32>(static_cast<u64>(k.after) >> 32));
            EXPECT_EQ(cpu_irqs_enabled(), irqs_on);
            cpu_flags_restore(flags);
        }
    }
}

}  // namespace atomic64_cases
