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

// Self-refresh: the encoders with self-refresh a test sets up (their
// count and transcoders), and per encoder the interrupts handled with the
// last IIR value.
struct intel_psr_stand_in_record {
    int encoders;
    transcoder trans[VYRA_MAX_PIPES];
    u32 irqs[VYRA_MAX_PIPES];
    u32 last_iir[VYRA_MAX_PIPES];
};
extern intel_psr_stand_in_record intel_psr_stand_in;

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
