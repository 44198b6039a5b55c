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

struct drm_kms_framebuffer;
struct vyra_vma;

// Scan-out bindings: until VMAs carry their place in the GGTT, a test
// names the GGTT address of each binding it hands a plane state.
struct intel_scanout_stand_in_record {
    const vyra_vma* vma[8];
    u32 ggtt_offset[8];
    int count;
    // The framebuffer each binding belongs to, when a commit is to prepare
    // the plane with it (else null).
    const drm_kms_framebuffer* fb[8];
};
extern intel_scanout_stand_in_record intel_scanout_stand_in;

}  // namespace vmod
