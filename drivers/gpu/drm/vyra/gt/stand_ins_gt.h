// What the GT stand-ins record, for the tests of GPU memory until the GT
// code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

// GPU TLB invalidations asked for so far.
extern u32 intel_gt_stand_in_tlb_invalidations;

}  // namespace vmod
