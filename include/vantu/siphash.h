// Keyed hashing of short inputs: SipHash-2-4 (64-bit result, 128-bit key)
// and HalfSipHash-1-3 (32-bit result, 64-bit key), over the little-endian
// bytes of the message. The word forms hash the words' bytes in order:
// siphash_u64x2(a, b) equals siphash_bytes of the 16 bytes of a then b.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct siphash_key {
    u64 k0;
    u64 k1;
};
static_assert(sizeof(siphash_key) == 16);

struct halfsiphash_key {
    u32 k0;
    u32 k1;
};
static_assert(sizeof(halfsiphash_key) == 8);

u64 siphash_u32x1(u32 word, const siphash_key& key);
u64 siphash_u32x3(u32 a, u32 b, u32 c, const siphash_key& key);
u64 siphash_u64x1(u64 a, const siphash_key& key);
u64 siphash_u64x2(u64 a, u64 b, const siphash_key& key);
u64 siphash_u64x3(u64 a, u64 b, u64 c, const siphash_key& key);
u64 siphash_u64x4(u64 a, u64 b, u64 c, u64 d, const siphash_key& key);
// Any alignment of data is accepted by both.
u64 siphash_bytes(const void* data, usize length, const siphash_key& key);
u64 siphash_bytes_unaligned(const void* data, usize length, const siphash_key& key);

u32 halfsiphash_u32x1(u32 a, const halfsiphash_key& key);
u32 halfsiphash_u32x2(u32 a, u32 b, const halfsiphash_key& key);
u32 halfsiphash_u32x3(u32 a, u32 b, u32 c, const halfsiphash_key& key);
u32 halfsiphash_u32x4(u32 a, u32 b, u32 c, u32 d, const halfsiphash_key& key);
u32 halfsiphash_bytes(const void* data, usize length, const halfsiphash_key& key);
u32 halfsiphash_bytes_unaligned(const void* data, usize length, const halfsiphash_key& key);

// The same constructions with other round counts (c compression rounds per
// block, d finalisation rounds), which the forms above fix at 2-4 and 1-3.
u64 siphash_rounds(const void* data, usize length, const siphash_key& key, int c_rounds, int d_rounds);
u32 halfsiphash_rounds(const void* data, usize length, const halfsiphash_key& key, int c_rounds, int d_rounds);

}  // namespace vmod
