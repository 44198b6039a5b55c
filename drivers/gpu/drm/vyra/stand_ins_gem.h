// What the GPU-memory stand-ins record, and how a test makes them fail,
// until the real code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

// DMA preparations of pages so far; the next this many fail with -ENOSPC.
extern u32 vyra_gem_stand_in_prepare_calls;
extern u32 vyra_gem_stand_in_prepare_failures;

}  // namespace vmod
