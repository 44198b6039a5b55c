// Keyed hashing of short inputs: SipHash-2-4 with a 128-bit key.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct siphash_key {
    u64 k0;
    u64 k1;
};
static_assert(sizeof(siphash_key) == 16);

// The 64-bit hash of the four little-endian bytes of word.
u64 siphash_u32x1(u32 word, const siphash_key& key);

}  // namespace vmod
