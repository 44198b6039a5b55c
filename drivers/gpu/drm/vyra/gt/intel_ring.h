// A context's command ring: creation, pinning, free-space accounting and
// the reservation of dwords for a request, which wraps to the start with
// zeros (no-ops) and waits for older requests of the timeline to retire
// when there is no room.
//
// Contract:
// - A ring is written only by the holder of its context's timeline mutex.
// - Pinning maps the buffer (the object locked by the caller) and discards
//   what was written but never submitted.
// - Commands are written as dwords through the pointer that
//   intel_ring_reserve_dwords returns, for an even count.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_ring_types.h"

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct gt_timeline;
struct vyra_gem_ww_ctx;
struct vyra_request;

// A ring of size bytes (a power of two), unpinned; an error value.
intel_ring* intel_engine_create_ring(gt_engine* engine, u32 size);
inline intel_ring* intel_ring_get(intel_ring* ring)
{
    kref_get(&ring->ref);
    return ring;
}
void intel_ring_put(intel_ring* ring);

// 0 or the error of the GGTT pin or the mapping (no pin left behind).
[[nodiscard]] int intel_ring_pin(intel_ring* ring, vyra_gem_ww_ctx* ww);
void intel_ring_pin_extra(intel_ring* ring);
void intel_ring_unpin(intel_ring* ring);

// head, tail and emit at offset (modulo the size): an empty ring there.
void intel_ring_reset(intel_ring* ring, u32 offset);
u32 intel_ring_update_space(intel_ring* ring);
// Waits for the oldest request of the timeline on this ring whose
// retirement leaves bytes free, and retires up to it: 0, -ENOSPC when none
// would, or the wait's error.
[[nodiscard]] int intel_ring_wait_for_space(intel_ring* ring, gt_timeline* tl, u32 bytes);

// Room for count dwords at emit (count even): the CPU pointer, or an error
// value (-ENOSPC, -ERESTARTSYS).
u32* intel_ring_reserve_dwords(vyra_request* rq, u32 count);
// Checks that the writer ended where its reservation did.
void intel_ring_advance(vyra_request* rq, u32* cs);
// Pads emit to the next 64-byte boundary with zeros: 0 or an error.
[[nodiscard]] int intel_ring_cacheline_align(vyra_request* rq);
// The ring offset of a CPU pointer into the ring.
u32 intel_ring_offset(const vyra_request* rq, const void* addr);

}  // namespace vmod
