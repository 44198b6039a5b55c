// Division, product-then-quotient and greatest-common-divisor cases with
// their answers written out, shared by the native tests and the 32-bit run
// (where no 128-bit type exists to compute them), and the checks that walk
// them.
#pragma once

#include <vantu/math64.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace math64_cases {

using namespace vmod;

// Holds fixed operands and answers for the 64-bit arithmetic routines, and the checkers that walk
// them and report mismatches through gtest. A checker names the row's operands, calls the routine,
// and compares the returned value and any value that came back through a pointer.
// check_division_operands does the same for a single pair against the compiler's operators, and
// operand_source can supply such pairs. check_fault_table covers zero divisors and results that do
// not fit; it is handed a callable for the debug text, so the table does not depend on where that
// text comes from.
constexpr s64 s64_max = 0x7fffffffffffffffll;
// Built by subtraction because the literal 9223372036854775808 is one too large for s64 before a
// minus sign could apply to it.
constexpr s64 s64_min = -s64_max - 1;

// Labels a row for SCOPED_TRACE; rows with two operands show the third as 0. Three values of at
// most 18 characters, two separators of two and the terminator make 59 bytes, so 80 is enough.
inline std::string hex_row(u64 a, u64 b, u64 c = 0)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "%#llx, %#llx, %#llx", a, b, c);
    return buf;
}

// The two answers belong together: divisor x quotient + rem gives back the dividend, with rem
// below the divisor. For instance 0x8000000000000001 x 1 + 0x7ffffffffffffffe is
// 0xffffffffffffffff.
struct u64_div_case {
    u64 dividend, divisor, quotient, rem;
};

// Divisors of one word (the two-step path), of two words (the estimate and
// its correction) and at both ends of each range.
constexpr u64_div_case u64_div_cases[] = {
    {0xffffffffffffffffull, 0x100000000ull, 0xffffffffull, 0xffffffffull},
    {0xffffffffffffffffull, 0x3ull, 0x5555555555555555ull, 0x0ull},
    {0x0ull, 0x1ull, 0x0ull, 0x0ull},
    {0xffffffffffffffffull, 0x1ull, 0xffffffffffffffffull, 0x0ull},
    {0xffffffffffffffffull, 0xffffffffffffffffull, 0x1ull, 0x0ull},
    {0xfffffffffffffffeull, 0xffffffffffffffffull, 0x0ull, 0xfffffffffffffffeull},
    {0x3039ull, 0xffffffffffffffffull, 0x0ull, 0x3039ull},
    {0xffffffffffffffffull, 0xffffffffull, 0x100000001ull, 0x0ull},
    {0xffffffffffffffffull, 0x100000001ull, 0xffffffffull, 0x0ull},
    {0x8000000000000000ull, 0x8000000000000000ull, 0x1ull, 0x0ull},
    {0x7fffffffffffffffull, 0x8000000000000000ull, 0x0ull, 0x7fffffffffffffffull},
    {0x8ac7230489e80000ull, 0x3b9aca07ull, 0x2540be3baull, 0x1eaull},
    {0xffffffffffffffffull, 0x8000000000000001ull, 0x1ull, 0x7ffffffffffffffeull},
    {0xfffffffffffffffeull, 0x1ffffffffull, 0x80000000ull, 0x7ffffffeull},
    {0x123456789abcdef0ull, 0x100000000ull, 0x12345678ull, 0x9abcdef0ull},
    {0xfedcba9876543210ull, 0x180000000ull, 0xa9e87c65ull, 0xf6543210ull},
    {0xffffffff00000000ull, 0xffffffffull, 0x100000000ull, 0x0ull},
    {0xfffffffeffffffffull, 0xffffffffull, 0xffffffffull, 0xfffffffeull},
    {0x8000000000000000ull, 0x80000001ull, 0xfffffffeull, 0x2ull},
    {0x8ac7230489e80000ull, 0x29a2241af62c0001ull, 0x3ull, 0xde0b6b3a763fffdull},
    {0xffffffffffffffffull, 0xfffffffffffffffeull, 0x1ull, 0x1ull},
    {0x7fffffffffffffffull, 0x100000001ull, 0x7fffffffull, 0x80000000ull},
};

// The remainder is below the divisor and so fits 32 bits, while the quotient can need all 64, as
// dividing by 1 shows.
struct u64_div_u32_case {
    u64 dividend;
    u32 divisor;
    u64 quotient;
    u32 rem;
};

// Several rows need the high word's remainder carried into the low word. For 0x8000000000000000 /
// 3 the high word gives 0x2aaaaaaa, remainder 2, and then 0x200000000 / 3 gives 0xaaaaaaaa,
// remainder 2.
constexpr u64_div_u32_case u64_div_u32_cases[] = {
    {0xffffffffffffffffull, 0x1u, 0xffffffffffffffffull, 0x0u},
    {0xffffffffffffffffull, 0xffffffffu, 0x100000001ull, 0x0u},
    {0xffffffffffffffffull, 0x2u, 0x7fffffffffffffffull, 0x1u},
    {0x5ull, 0x7u, 0x0ull, 0x5u},
    {0x0ull, 0x5u, 0x0ull, 0x0u},
    {0xffffffff00000000ull, 0xffffffffu, 0x100000000ull, 0x0u},
    {0x8000000000000000ull, 0x3u, 0x2aaaaaaaaaaaaaaaull, 0x2u},
    {0x8ac7230489e80000ull, 0x3b9aca00u, 0x2540be400ull, 0x0u},
    {0x7fffffffffffffffull, 0x80000000u, 0xffffffffull, 0x7fffffffu},
    {0xffffffffffffffffull, 0x80000001u, 0x1fffffffcull, 0x3u},
    {0xffffffffull, 0x10000u, 0xffffull, 0xffffu},
    {0x100000000ull, 0xffffffffu, 0x1ull, 0x1u},
    {0xfedcba9876543210ull, 0xau, 0x197c790f3f086b68ull, 0x0u},
    {0xffffffffffffffffull, 0x80000000u, 0x1ffffffffull, 0x7fffffffu},
    {0xffffffffffffffffull, 0xfffffffeu, 0x100000002ull, 0x3u},
};

// The remainder is smaller in size than the divisor, so s32 holds it even when the divisor is
// -2^31. The quotient stays 64 bits wide: s64_max / 2147483647 is 4294967298.
struct s64_div_s32_case {
    s64 dividend;
    s32 divisor;
    s64 quotient;
    s32 rem;
};

// Truncation toward zero, the remainder signed like the dividend.
constexpr s64_div_s32_case s64_div_s32_cases[] = {
    {-7ll, 2, -3ll, -1},
    {7ll, -2, -3ll, 1},
    {-7ll, -2, 3ll, -1},
    {7ll, 2, 3ll, 1},
    {s64_min, -1, s64_min, 0},  // the one quotient that does not fit wraps
    {s64_min, 1, s64_min, 0},
    {s64_min, -2147483647 - 1, 4294967296ll, 0},
    {s64_max, -2147483647 - 1, -4294967295ll, 2147483647},
    {s64_max, 2147483647, 4294967298ll, 1},
    {-1ll, 2147483647, 0ll, -1},
    {0ll, -5, 0ll, 0},
    {-1099511627779ll, 1000, -1099511627ll, -779},
    {s64_min, 3, -3074457345618258602ll, -2},
    {s64_max, -1, -9223372036854775807ll, 0},
    {-9223372036854775807ll, -2147483647 - 1, 4294967295ll, -2147483647},
};

// Rounding is what the signs test here: -9 / 4 is -2, where rounding down would give -3.
struct s64_div_case {
    s64 dividend, divisor, quotient;
};

// s64_min / -1 would be 2^63, one above s64_max, and is expected to wrap back to s64_min.
constexpr s64_div_case s64_div_cases[] = {
    {-9ll, 4ll, -2ll},
    {9ll, -4ll, -2ll},
    {-9ll, -4ll, 2ll},
    {9ll, 4ll, 2ll},
    {s64_min, -1ll, s64_min},
    {s64_min, s64_min, 1ll},
    {s64_max, s64_min, 0ll},
    {s64_min, s64_max, -1ll},
    {-1ll, s64_max, 0ll},
    {s64_min, 4294967296ll, -2147483648ll},
    {s64_min, 3ll, -3074457345618258602ll},
    {s64_max, -4294967297ll, -2147483647ll},
    {0ll, -7ll, 0ll},
    {-1000000000000000000ll, 7000000003ll, -142857142ll},
};

// The result is a x b / c rounded down, so 6 x 7 / 4 gives 10. The product may need 128 bits, but
// the result has to fit 64 for a row to belong here.
struct mul_div_case {
    u64 a, b, c, result;
};

// Products of up to 128 bits; several would come out far too low if the
// operands were shifted down to make the product fit 64 bits.
constexpr mul_div_case mul_div_cases[] = {
    {0x10000000000ull, 0x10000000000ull, 0x10000000000ull, 0x10000000000ull},
    {0x0ull, 0xffffffffffffffffull, 0x3ull, 0x0ull},
    {0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull, 0xffffffffffffffffull},
    {0x7fffffffffffffffull, 0xffffffffull, 0x100000000ull, 0x7fffffff7fffffffull},
    {1000000000000000000ull, 3000000000ull, 7000000000ull, 428571428571428571ull},
    {0x7735940e00000000ull, 0x3b9ac9c1ull, 0x800000003ull, 0x3782da9a614e272ull},
    {0x100000000ull, 0x100000000ull, 0xffffffffull, 0x100000001ull},
    {0xffffffffffffffffull, 0x100000000ull, 0x100000001ull, 0xffffffff00000000ull},
    {0x6ull, 0x7ull, 0x4ull, 0xaull},
    {0xffffffffffffffffull, 0x8000000000000000ull, 0x8000000000000000ull, 0xffffffffffffffffull},
    {0xffffffffffffffffull, 0xfffffffffffffffeull, 0xffffffffffffffffull, 0xfffffffffffffffeull},
    {0x123456789abcdefull, 0xfedcba987654321ull, 0xffffffffffffffull, 0x121fa00ad77d7434ull},
    {0xffffffffffffffffull, 0x3ull, 0x5ull, 0x9999999999999999ull},
    {148500000ull, 0x10000000000ull, 1000000007ull, 0x2604188efdull},
    {0x200000000ull, 0x1ffffffffull, 0x8ull, 0x7fffffffc0000000ull},
    {0xdeadbeefcafebabeull, 0x123456789abcdefull, 0x8000000000000000ull, 0x1fab7bddd65403aull},
};

// Zero paired with a number gives that number, and two zeros give 0.
struct gcd_case {
    u32 a, b, gcd;
};

// Rows mix shared powers of two with shared odd factors: 48 is 2^4 x 3 and 180 is 2^2 x 3^2 x 5,
// which share 2^2 x 3 = 12.
constexpr gcd_case gcd_cases[] = {
    {0u, 0u, 0u},
    {0u, 12u, 12u},
    {12u, 0u, 12u},
    {12u, 18u, 6u},
    {1024u, 768u, 256u},
    {1u, 0xffffffffu, 1u},
    {0x80000000u, 0x40000000u, 0x40000000u},
    {0xffffffffu, 0xffffffffu, 0xffffffffu},
    {17u, 19u, 1u},
    {3u, 9u, 3u},  // the larger odd value must not stay behind in b
    {9u, 3u, 3u},
    {0x80000000u, 3u, 1u},
    {0xffffffffu, 0xffffu, 0xffffu},
    {48u, 180u, 12u},
    {6144u, 36864u, 6144u},
    {0x80000000u, 0x80000000u, 0x80000000u},
    {111546435u, 47328u, 51u},
};

// The quotient has only 32 bits, so a row must keep dividend / divisor below 2^32. Taking
// 1000000000 from 3000000017 three times leaves 17.
struct subtraction_case {
    u64 dividend;
    u32 divisor;
    u32 quotient;
    u64 rem;
};

constexpr subtraction_case subtraction_cases[] = {
    {10ull, 3u, 3u, 1ull},
    {0ull, 5u, 0u, 0ull},
    {4ull, 5u, 0u, 4ull},
    {5ull, 5u, 1u, 0ull},
    {3000000017ull, 1000000000u, 3u, 17ull},
    {0x10000000007ull, 0x4000000u, 0x4000u, 7ull},
    {0x186a0fffe795eull, 0xffffffffu, 100000u, 0xfffffffeull},  // a divisor of a full word, remainder just below it
};

inline void check_u64_div_table()
{
    for (auto& c : u64_div_cases) {
        SCOPED_TRACE(hex_row(c.dividend, c.divisor));
        // No row expects 0x5a5a, so a routine that fails to store the remainder is caught.
        u64 rem = 0x5a5a;
        EXPECT_EQ(u64_div_rem(c.dividend, c.divisor, &rem), c.quotient);
        EXPECT_EQ(rem, c.rem);
        EXPECT_EQ(u64_div(c.dividend, c.divisor), c.quotient);
    }
    // One-word divisors go through the same routines.
    for (auto& c : u64_div_u32_cases) {
        SCOPED_TRACE(hex_row(c.dividend, c.divisor));
        u64 rem = 0x5a5a;
        EXPECT_EQ(u64_div_rem(c.dividend, c.divisor, &rem), c.quotient);
        EXPECT_EQ(rem, c.rem);
    }
}

inline void check_u64_div_u32_inplace_table()
{
    for (auto& c : u64_div_u32_cases) {
        SCOPED_TRACE(hex_row(c.dividend, c.divisor));
        // The routine overwrites its operand with the quotient and returns the remainder, so it
        // gets a copy of the constant row, and n is compared only after the call.
        u64 n = c.dividend;
        EXPECT_EQ(u64_div_u32_inplace(&n, c.divisor), c.rem);
        EXPECT_EQ(n, c.quotient);
    }
}

inline void check_signed_div_tables()
{
    for (auto& c : s64_div_s32_cases) {
        // The casts serve the label only: -7 shows as 0xfffffffffffffff9, and a negative 32-bit
        // divisor is sign-extended in the same way.
        SCOPED_TRACE(hex_row(static_cast<u64>(c.dividend), static_cast<u64>(c.divisor)));
        s32 rem = 0x5a5a;
        EXPECT_EQ(s64_div_s32_rem(c.dividend, c.divisor, &rem), c.quotient);
        EXPECT_EQ(rem, c.rem);
    }
    for (auto& c : s64_div_cases) {
        SCOPED_TRACE(hex_row(static_cast<u64>(c.dividend), static_cast<u64>(c.divisor)));
        EXPECT_EQ(s64_div(c.dividend, c.divisor), c.quotient);
    }
}

inline void check_mul_div_table()
{
    for (auto& c : mul_div_cases) {
        SCOPED_TRACE(hex_row(c.a, c.b, c.c));
        EXPECT_EQ(u64_mul_div(c.a, c.b, c.c), c.result);
        // The product does not depend on the order of its factors, so each row also tries its
        // operands in each other's place.
        EXPECT_EQ(u64_mul_div(c.b, c.a, c.c), c.result);
    }
}

// One random pair (d not zero) against the compiler's operators: the full
// division, the in-place division by the low word (1 when that is zero) and
// the signed forms, except the quotient that overflows.
inline void check_division_operands(u64 n, u64 d)
{
    u64 rem;
    // A failed ASSERT_EQ returns from this helper only; a caller that loops must wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(u64_div_rem(n, d, &rem), n / d);
    ASSERT_EQ(rem, n % d);

    // A nonzero d can still have a zero low word, as 0x100000000 does, and the operators below
    // must not divide by it.
    u32 d32 = static_cast<u32>(d) ? static_cast<u32>(d) : 1;
    u64 in_place = n;
    ASSERT_EQ(u64_div_u32_inplace(&in_place, d32), n % d32);
    ASSERT_EQ(in_place, n / d32);

    s64 sn = static_cast<s64>(n);
    s32 sd32 = static_cast<s32>(d32);
    // This quotient overflows in the compiler's own operators too, which is undefined behaviour,
    // so the pair is left to the table with its wrapped answer.
    if (!(sn == s64_min && sd32 == -1)) {
        s32 srem;
        ASSERT_EQ(s64_div_s32_rem(sn, sd32, &srem), sn / sd32);
        ASSERT_EQ(srem, sn % sd32);
    }
    s64 sd = static_cast<s64>(d);
    if (!(sn == s64_min && sd == -1)) {
        ASSERT_EQ(s64_div(sn, sd), sn / sd);
    }
}

inline void check_gcd_table()
{
    for (auto& c : gcd_cases) {
        EXPECT_EQ(greatest_common_divisor(c.a, c.b), c.gcd) << c.a << ", " << c.b;
        // Both orders are tried because a zero or the smaller value may arrive in either argument.
        EXPECT_EQ(greatest_common_divisor(c.b, c.a), c.gcd) << c.b << ", " << c.a;
    }
}

inline void check_subtraction_table()
{
    for (auto& c : subtraction_cases) {
        SCOPED_TRACE(hex_row(c.dividend, c.divisor));
        u64 rem = 0x5a5a;
        EXPECT_EQ(u64_div_u32_by_subtraction(c.dividend, c.divisor, &rem), c.quotient);
        EXPECT_EQ(rem, c.rem);
    }
}

// A caller's fault: no trap, a fixed answer and a warning naming the routine.
// Routines without a remainder leave the place as the check set it.
constexpr u64 untouched = 0x5a5a;

// One signature for all routines: each lambda captures nothing, so it converts to a plain function
// pointer, widens the quotient to u64 and passes on a remainder if there is one. call is only a
// label, while message is searched for in the debug text.
struct fault_case {
    const char* call;
    u64 (*run)(u64* rem);
    u64 result;
    u64 rem;
    const char* message;
};

// A zero divisor answers all ones in the quotient's own width and a remainder of 0. That is ~0ull
// for the 64-bit routines, but 0xffffffff for the 32-bit quotient, which is widened without sign.
inline const fault_case fault_cases[] = {
    {"u64_div_rem(7, 0)", [](u64* rem) { return u64_div_rem(7, 0, rem); }, ~0ull, 0, "u64_div_rem: division by zero\n"},
    {"u64_div(7, 0)", [](u64*) { return u64_div(7, 0); }, ~0ull, untouched, "u64_div: division by zero\n"},
    {"s64_div(-7, 0)", [](u64*) { return static_cast<u64>(s64_div(-7, 0)); }, ~0ull, untouched,
     "s64_div: division by zero\n"},
    {"s64_div_s32_rem(-7, 0)",
     [](u64* rem) {
         // Starts nonzero so that the expected 0 proves the routine stored it.
         s32 r = 5;
         u64 q = static_cast<u64>(s64_div_s32_rem(-7, 0, &r));
         *rem = static_cast<u64>(r);
         return q;
     },
     ~0ull, 0, "s64_div_s32_rem: division by zero\n"},
    {"u64_div_u32_inplace(7, 0)",
     [](u64* rem) {
         u64 n = 7;
         *rem = u64_div_u32_inplace(&n, 0);
         // n went in as the dividend 7 and now holds the quotient, so it must be read after the
         // call.
         return n;
     },
     ~0ull, 0, "u64_div_u32_inplace: division by zero\n"},
    {"u64_div_u32_by_subtraction(7, 0)",
     [](u64* rem) { return static_cast<u64>(u64_div_u32_by_subtraction(7, 0, rem)); }, 0xffffffffull, 0, "u64_div_u32_by_subtraction: division by zero\n"},
    // 2^32 x (2^32 - 1) + 5: the same low word and remainder as counting
    // would give, without the 2^32 rounds.
    {"u64_div_u32_by_subtraction(0xffffffff00000005, 0xffffffff)",
     [](u64* rem) {
         return static_cast<u64>(u64_div_u32_by_subtraction(0xffffffff00000005ull, 0xffffffffu, rem));
     },
     0, 5, "u64_div_u32_by_subtraction: quotient above 32 bits\n"},
    {"u64_mul_div(1, 2, 0)", [](u64*) { return u64_mul_div(1, 2, 0); }, ~0ull, untouched,
     "u64_mul_div: division by zero\n"},
    {"u64_mul_div(2^64 - 1, 2, 1)", [](u64*) { return u64_mul_div(~0ull, 2, 1); }, ~0ull, untouched,
     "u64_mul_div: result above 64 bits\n"},
};

// Runs every fault case; board() answers the debug board's text so far.
template <typename Board>
void check_fault_table(Board board)
{
    for (auto& c : fault_cases) {
        SCOPED_TRACE(c.call);
        u64 rem = untouched;
        EXPECT_EQ(c.run(&rem), c.result);
        EXPECT_EQ(rem, c.rem);
        // Fetched after the call so that it includes this row's warning. No row's message is
        // contained in another's, so an earlier message cannot satisfy a later search.
        std::string text = board();
        EXPECT_NE(text.find(std::string("WARNING: at lib/math64:")), std::string::npos);
        EXPECT_NE(text.find(c.message), std::string::npos);
    }
}

// Operands of every width from 1 to 64 bits, so that random pairs reach both
// division paths, the estimate's correction and quotients of every size.
struct operand_source {
    // Must not be zero, since the shifts and xors would then yield zero for ever. The fixed start
    // makes every run draw the same operands.
    u64 state = 0x9e3779b97f4a7c15ull;

    u64 next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The product is only the output; the next call goes on from the unmultiplied state.
        u64 v = state * 0x2545f4914f6cdd1dull;
        // The low six bits choose a shift of 0 to 63: a shift of 60 leaves at most four bits. The
        // result can be zero, so whoever divides by it has to check first.
        return v >> (v & 63);
    }
};

}  // namespace math64_cases
