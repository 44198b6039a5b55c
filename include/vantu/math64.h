// 64-bit division on a processor that divides a 64-bit value only by a
// 32-bit divisor, a product-then-quotient without intermediate overflow and
// the greatest common divisor. Code of the module divides 64-bit values
// through these routines, never with the C operators, so that the i386
// object needs no compiler-generated division.
//
// A division by zero is a caller's fault: it warns once per routine and
// answers the all-ones quotient (-1 for the signed forms) with remainder 0,
// instead of stopping the processor.
#pragma once

#include <vantu/types.h>

namespace vmod {

// *n := *n / base; returns the remainder.
u32 u64_div_u32_inplace(u64* n, u32 base);

// Quotient truncated toward zero; *rem takes the sign of the dividend.
// The one quotient that does not fit, -2^63 / -1, wraps to -2^63.
s64 s64_div_s32_rem(s64 dividend, s32 divisor, s32* rem);

u64 u64_div_rem(u64 dividend, u64 divisor, u64* rem);
u64 u64_div(u64 dividend, u64 divisor);

// Quotient of the magnitudes with the sign of dividend ^ divisor
// (truncated toward zero); -2^63 / -1 wraps to -2^63.
s64 s64_div(s64 dividend, s64 divisor);

// Repeated subtraction, for quotients known to be tiny. A quotient of 2^32
// or more warns and is computed by division instead of by billions of
// subtractions; the low 32 bits are returned and *rem stays exact.
u32 u64_div_u32_by_subtraction(u64 dividend, u32 divisor, u64* rem);

// a * b / c rounded down, exact over the whole 128-bit product. A result
// above 64 bits warns once and answers the all-ones value.
u64 u64_mul_div(u64 a, u64 b, u64 c);

// If either value is 0, the other one (0 for two zeros).
u32 greatest_common_divisor(u32 a, u32 b);

}  // namespace vmod
