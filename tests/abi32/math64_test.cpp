// 64-bit division, product-then-quotient and greatest common divisor in the
// 32-bit build, where the divisions run on the processor's 64-by-32 divide:
// the native tables, and random operands against the compiler's own
// operators (its support library).
#include "host_stubs.h"

#include "tests/lib/math64_cases.h"

#include <vantu/math64.h>

using namespace vmod;
using namespace math64_cases;

TEST(Math64, UnsignedDivisionFollowsTheTable) { check_u64_div_table(); }

TEST(Math64, InPlaceDivisionByAWordFollowsTheTable) { check_u64_div_u32_inplace_table(); }

TEST(Math64, SignedDivisionTruncatesTowardZero) { check_signed_div_tables(); }

TEST(Math64, ProductThenQuotientIsExactOverTheWholeProduct) { check_mul_div_table(); }

TEST(Math64, GreatestCommonDivisorFollowsTheTable) { check_gcd_table(); }

TEST(Math64, DivisionBySubtractionFollowsTheTable) { check_subtraction_table(); }

TEST(Math64, RandomOperandsAgreeWithTheOperators)
{
    operand_source src;
    for (int i = 0; i < 50000; i++) {
        u64 n = src.next();
        u64 d = src.next();
        if (d == 0)
            continue;
        SCOPED_TRACE(hex_row(n, d));
        ASSERT_NO_FATAL_FAILURE(check_division_operands(n, d));
    }
}

TEST(Math64, DivisionByZeroAndOverflowWarnInsteadOfTrapping)
{
    abi32_board().clear();
    check_fault_table([] { return abi32_board(); });
}
