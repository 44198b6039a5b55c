// 64-bit division, product-then-quotient and greatest common divisor: the
// written-out tables, random operands against the compiler's own 64- and
// 128-bit operators, and the answers to a caller's faults.
#include "support/sim_test.h"
#include "tests/lib/math64_cases.h"

#include <vantu/math64.h>

#include <numeric>

using namespace vmod;
using namespace math64_cases;

// Runs the shared tables and then compares the routines with the compiler's operators on random
// operands. The table tests only call a checker. The fault test uses the SimTest fixture, because
// its warnings are read back from the machine's debug board while run is still active.
TEST(Math64, UnsignedDivisionFollowsTheTable) { check_u64_div_table(); }

TEST(Math64, InPlaceDivisionByAWordFollowsTheTable) { check_u64_div_u32_inplace_table(); }

TEST(Math64, SignedDivisionTruncatesTowardZero) { check_signed_div_tables(); }

TEST(Math64, ProductThenQuotientIsExactOverTheWholeProduct) { check_mul_div_table(); }

TEST(Math64, GreatestCommonDivisorFollowsTheTable) { check_gcd_table(); }

TEST(Math64, DivisionBySubtractionFollowsTheTable) { check_subtraction_table(); }

TEST(Math64, RandomOperandsAgreeWithTheOperators)
{
    using u128 = unsigned __int128;
    operand_source src;
    for (int i = 0; i < 200000; i++) {
        u64 n = src.next();
        u64 d = src.next();
        if (d == 0)
            continue;
        SCOPED_TRACE(hex_row(n, d));
        ASSERT_NO_FATAL_FAILURE(check_division_operands(n, d));

        u64 c = src.next();
        // Two 64-bit factors cannot overflow 128 bits, so this is the true quotient; a zero c is
        // kept away from the division.
        u128 exact = c ? static_cast<u128>(n) * d / c : 0;
        // A quotient above 64 bits gets a warning and a fixed answer, which the fault table checks
        // instead.
        if (c && exact >> 64 == 0) {
            ASSERT_EQ(u64_mul_div(n, d, c), static_cast<u64>(exact)) << "c " << c;
        }

        u32 d32 = static_cast<u32>(d) ? static_cast<u32>(d) : 1;
        u32 a32 = static_cast<u32>(n >> (n & 31));
        ASSERT_EQ(greatest_common_divisor(a32, d32), std::gcd(a32, d32)) << a32 << ", " << d32;
    }
}

using Math64Faults = SimTest;

TEST_F(Math64Faults, DivisionByZeroAndOverflowWarnInsteadOfTrapping)
{
    run([&] { check_fault_table([&] { return machine().debug_board().text(); }); });
}
