// Frontbuffer tracking as GPU memory sees it: the tracker of a scanned-out
// object and the notifications that writes to it begin or are done.
#pragma once

#include <vantu/atomic.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct vyra_active;
struct vyra_device;

// Who caused an invalidation or a flush.
inline constexpr u32 FB_ORIGIN_GTT_WRITE = 0;
inline constexpr u32 FB_ORIGIN_CPU_WRITE = 1;
inline constexpr u32 FB_ORIGIN_GPU_WRITE = 2;
inline constexpr u32 FB_ORIGIN_FLIP = 3;
inline constexpr u32 FB_ORIGIN_DIRTY = 4;

// The first fields of the tracker; the tracking code adds the rest.
struct frontbuffer_tracker {
    refcount_t refcount;  // the object's pointer holds none
    atomic_counter bits;  // the planes scanning the object out
};

void intel_frontbuffer_invalidate_bits(frontbuffer_tracker* front, u32 origin, u32 frontbuffer_bits);
void intel_frontbuffer_flush_bits(frontbuffer_tracker* front, u32 origin, u32 frontbuffer_bits);
void intel_frontbuffer_release_ref(frontbuffer_tracker* front);
// Outstanding GPU writes to the object: busy until they retire.
vyra_active* intel_frontbuffer_write_activity(frontbuffer_tracker* front);

// A flip (or switch-off) of these planes is done: their pending writes are
// flushed.
void intel_frontbuffer_flipped(vyra_device* dev, u32 frontbuffer_bits);

}  // namespace vmod
