// What the display core's stand-ins record, for the tests until the real
// code exists.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

// Underruns handed to frame-buffer compression.
struct intel_fbc_stand_in_record {
    u32 underruns;
};
extern intel_fbc_stand_in_record intel_fbc_stand_in;

// Frontbuffer notifications that reached the consumers: invalidations
// (one per notification) and flushes that got through, with their bits.
struct intel_frontbuffer_stand_in_record {
    u32 invalidates;
    u32 last_invalidate_bits;
    u32 flushes;
    u32 last_flush_bits;
    u32 last_flush_origin;
};
extern intel_frontbuffer_stand_in_record intel_frontbuffer_stand_in;

}  // namespace vmod
