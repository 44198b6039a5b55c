// The runtime's random source.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Fills length bytes of buffer; returns the count filled (always length).
u32 zuv_random_fill_len(void* buffer, u32 length);

}  // namespace vmod
