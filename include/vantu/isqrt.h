// Integer square roots, rounded down.
#pragma once

#include <vantu/types.h>

namespace vmod {

u32 isqrt32(u32 x);
// The root of a 64-bit value always fits 32 bits.
u32 isqrt64(u64 x);

}  // namespace vmod
