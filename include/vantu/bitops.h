// Operations on single words: population counts and the positions of the
// lowest and highest set bits.
//
// The counts use the parallel method with fixed masks: no table, and no
// compiler helper that would pull one in from the support library.
#pragma once

#include <vantu/types.h>

namespace vmod {

inline constexpr u32 bits_per_word = 32;

// Set bits of a 32-bit word, 0 to 32.
constexpr u32 __arch_hweight32(u32 w)
{
    w = w - ((w >> 1) & 0x55555555u);
    w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
    w = (w + (w >> 4)) & 0x0f0f0f0fu;
    // Fold the four byte sums into the low byte.
    w += w >> 8;
    w += w >> 16;
    return w & 0x3f;
}

// Set bits among the low 16 bits.
constexpr u32 popcount16(u32 w) { return __arch_hweight32(w & 0xffffu); }

// Set bits among the low 8 bits.
constexpr u32 __arch_hweight8(u32 w) { return __arch_hweight32(w & 0xffu); }

constexpr u32 popcount64(u64 v)
{
    return __arch_hweight32(static_cast<u32>(v)) + __arch_hweight32(static_cast<u32>(v >> 32));
}

// Index of the lowest set bit; the word must not be 0.
constexpr u32 word_lowest_set(u32 w) { return static_cast<u32>(__builtin_ctz(w)); }

// Index of the highest set bit; the word must not be 0.
constexpr u32 word_highest_set(u32 w) { return 31u - static_cast<u32>(__builtin_clz(w)); }

constexpr u32 byte_swap32(u32 w) { return __builtin_bswap32(w); }

}  // namespace vmod
