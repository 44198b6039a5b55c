// 64-bit division, product-then-quotient and greatest common divisor. On
// i386 the only divide instruction takes a 64-bit dividend whose high word is
// below a 32-bit divisor, so every routine here is built from that step (or
// from shifts and subtractions) and never from the C operators on 64-bit
// values, which would call into the compiler's support library.
#include <vantu/math64.h>

#include <vantu/bitops.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

constexpr u64 all_ones = ~0ull;
constexpr u32 word_bits = 32;

inline u32 high_word(u64 v) { return static_cast<u32>(v >> word_bits); }
inline u32 low_word(u64 v) { return static_cast<u32>(v); }
inline u64 make_u64(u32 high, u32 low) { return static_cast<u64>(high) << word_bits | low; }

// (high:low) / d, which fits in 32 bits because high < d: one divide
// instruction on i386.
inline u32 div_step(u32 high, u32 low, u32 d, u32* rem)
{
#if defined(__i386__)
    u32 q, r;
    asm("divl %4" : "=a"(q), "=d"(r) : "a"(low), "d"(high), "rm"(d) : "cc");
    *rem = r;
    return q;
#else
    // A 64-bit processor divides this in one instruction as well.
    u64 n = make_u64(high, low);
    *rem = static_cast<u32>(n % d);
    return static_cast<u32>(n / d);
#endif
}

// n / d for d != 0 in two steps: the high word alone, then its remainder
// with the low word.
u64 div_by_u32(u64 n, u32 d, u32* rem)
{
    u32 high = high_word(n);
    u32 q_high = high / d;
    u32 q_low = div_step(high % d, low_word(n), d, rem);
    return make_u64(q_high, q_low);
}

u64 div_rem_nonzero(u64 dividend, u64 divisor, u64* rem)
{
    u32 d_high = high_word(divisor);
    if (d_high == 0) {
        u32 r;
        u64 q = div_by_u32(dividend, low_word(divisor), &r);
        *rem = r;
        return q;
    }
    // Both sides shifted until the divisor fits a word: the estimate is the
    // quotient or one above it. One below that, the product cannot exceed
    // the dividend, and the remainder needs at most one correction.
    u32 n = word_highest_set(d_high) + 1;
    u32 unused;
    u64 q = div_by_u32(dividend >> n, low_word(divisor >> n), &unused);
    if (q)
        q--;
    u64 r = dividend - q * divisor;
    if (r >= divisor) {
        q++;
        r -= divisor;
    }
    *rem = r;
    return q;
}

struct u128 {
    u64 high;
    u64 low;
};

// The full product from four 32 x 32 -> 64 multiplications.
u128 mul_wide(u64 a, u64 b)
{
    u64 ll = static_cast<u64>(low_word(a)) * low_word(b);
    u64 lh = static_cast<u64>(low_word(a)) * high_word(b);
    u64 hl = static_cast<u64>(high_word(a)) * low_word(b);
    u64 hh = static_cast<u64>(high_word(a)) * high_word(b);
    u64 mid = static_cast<u64>(high_word(ll)) + low_word(lh) + low_word(hl);
    return {hh + high_word(lh) + high_word(hl) + high_word(mid), make_u64(low_word(mid), low_word(ll))};
}

// (n.high:n.low) / d for a divisor of two words and n.high < d, so that the
// quotient fits in 64 bits. Long division in base 2^32 with the divisor
// normalised to its top bit; with a two-word divisor the test of each
// quotient digit against the divisor's low word is exact, so no digit needs
// adding back.
u64 div_wide(u128 n, u64 d)
{
    constexpr u64 base = 1ull << word_bits;
    u32 s = static_cast<u32>(__builtin_clz(high_word(d)));
    d <<= s;
    u32 d1 = high_word(d);
    u32 d0 = low_word(d);
    u64 top = s ? (n.high << s) | (n.low >> (64 - s)) : n.high;
    u64 rest = n.low << s;
    u32 n1 = high_word(rest);
    u32 n0 = low_word(rest);

    u32 unused;
    u64 q1 = div_by_u32(top, d1, &unused);
    u64 rhat = top - q1 * d1;
    while (q1 >= base || q1 * d0 > make_u64(low_word(rhat), n1)) {
        q1--;
        rhat += d1;
        if (rhat >= base)
            break;
    }
    u64 mid = make_u64(low_word(top), n1) - q1 * d;

    u64 q0 = div_by_u32(mid, d1, &unused);
    rhat = mid - q0 * d1;
    while (q0 >= base || q0 * d0 > make_u64(low_word(rhat), n0)) {
        q0--;
        rhat += d1;
        if (rhat >= base)
            break;
    }
    return make_u64(low_word(q1), low_word(q0));
}

inline u64 magnitude(s64 v) { return v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v); }

inline u32 lowest_set_bit(u32 v) { return v & (0u - v); }

}  // namespace

u32 u64_div_u32_inplace(u64* n, u32 base)
{
    if (WARN_ONCE(base == 0, "u64_div_u32_inplace: division by zero\n")) {
        *n = all_ones;
        return 0;
    }
    u32 r;
    *n = div_by_u32(*n, base, &r);
    return r;
}

s64 s64_div_s32_rem(s64 dividend, s32 divisor, s32* rem)
{
    if (WARN_ONCE(divisor == 0, "s64_div_s32_rem: division by zero\n")) {
        *rem = 0;
        return -1;
    }
    u32 d = divisor < 0 ? 0u - static_cast<u32>(divisor) : static_cast<u32>(divisor);
    u32 r;
    u64 q = div_by_u32(magnitude(dividend), d, &r);
    // r < |divisor| <= 2^31, so its negation fits.
    *rem = dividend < 0 ? -static_cast<s32>(r) : static_cast<s32>(r);
    return static_cast<s64>((dividend < 0) != (divisor < 0) ? 0 - q : q);
}

u64 u64_div_rem(u64 dividend, u64 divisor, u64* rem)
{
    if (WARN_ONCE(divisor == 0, "u64_div_rem: division by zero\n")) {
        *rem = 0;
        return all_ones;
    }
    return div_rem_nonzero(dividend, divisor, rem);
}

u64 u64_div(u64 dividend, u64 divisor)
{
    // Both in one word (most callers): one plain divide.
    if (!high_word(dividend) && !high_word(divisor) && low_word(divisor))
        return low_word(dividend) / low_word(divisor);
    if (WARN_ONCE(divisor == 0, "u64_div: division by zero\n"))
        return all_ones;
    u64 unused;
    return div_rem_nonzero(dividend, divisor, &unused);
}

s64 s64_div(s64 dividend, s64 divisor)
{
    if (WARN_ONCE(divisor == 0, "s64_div: division by zero\n"))
        return -1;
    u64 unused;
    u64 q = div_rem_nonzero(magnitude(dividend), magnitude(divisor), &unused);
    return static_cast<s64>((dividend ^ divisor) < 0 ? 0 - q : q);
}

u32 u64_div_u32_by_subtraction(u64 dividend, u32 divisor, u64* rem)
{
    if (WARN_ONCE(divisor == 0, "u64_div_u32_by_subtraction: division by zero\n")) {
        *rem = 0;
        return ~0u;
    }
    // A quotient of 2^32 or more would take billions of rounds and wrap the
    // count: give the same low word and remainder at once.
    if (WARN_ONCE(high_word(dividend) >= divisor, "u64_div_u32_by_subtraction: quotient above 32 bits\n")) {
        u32 r;
        u64 q = div_by_u32(dividend, divisor, &r);
        *rem = r;
        return low_word(q);
    }
    u32 q = 0;
    while (dividend >= divisor) {
        dividend -= divisor;
        q++;
    }
    *rem = dividend;
    return q;
}

u64 u64_mul_div(u64 a, u64 b, u64 c)
{
    if (WARN_ONCE(c == 0, "u64_mul_div: division by zero\n"))
        return all_ones;
    u128 p = mul_wide(a, b);
    u64 unused;
    if (p.high == 0)
        return div_rem_nonzero(p.low, c, &unused);
    if (WARN_ONCE(p.high >= c, "u64_mul_div: result above 64 bits\n"))
        return all_ones;
    if (high_word(c) == 0) {
        // p.high < c < 2^32: three words over one.
        u32 d = low_word(c);
        u32 r;
        u32 q1 = div_step(low_word(p.high), high_word(p.low), d, &r);
        u32 q0 = div_step(r, low_word(p.low), d, &r);
        return make_u64(q1, q0);
    }
    return div_wide(p, c);
}

// Binary method: no division at all, only shifts and subtractions of odd
// values; the common power of two comes from the lowest set bit of a | b.
u32 greatest_common_divisor(u32 a, u32 b)
{
    u32 r = a | b;
    if (a == 0 || b == 0)
        return r;
    b >>= word_lowest_set(b);
    if (b == 1)
        return lowest_set_bit(r);
    for (;;) {
        a >>= word_lowest_set(a);
        if (a == 1)
            return lowest_set_bit(r);
        if (a == b)
            return a << word_lowest_set(r);
        // The smaller odd value stays in b; a takes the even difference.
        if (a < b) {
            u32 t = a;
            a = b;
            b = t;
        }
        a -= b;
    }
}

}  // namespace vmod
