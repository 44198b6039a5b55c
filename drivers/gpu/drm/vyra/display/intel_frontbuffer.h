// Frontbuffer tracking: the tracker of an object that is scanned out, and
// the notifications that writes to it begin or are done, passed on to the
// display's power-saving features (PSR, DRRS, FBC).
#pragma once

#include "drivers/gpu/drm/vyra/vyra_active.h"

#include <vantu/atomic.h>
#include <vantu/rcupdate.h>
#include <vantu/refcount.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>

namespace vmod {

struct drm_vyra_gem_object;
struct vyra_device;

// Who caused an invalidation or a flush.
enum frontbuffer_origin : u32 {
    FB_ORIGIN_GTT_WRITE = 0,
    FB_ORIGIN_CPU_WRITE = 1,
    FB_ORIGIN_GPU_WRITE = 2,
    FB_ORIGIN_FLIP = 3,
    FB_ORIGIN_DIRTY = 4,
};

// Frontbuffer bits: eight per pipe, one per plane id (cursor and overlay
// share id 7).
inline constexpr u32 INTEL_FRONTBUFFER_BITS_PER_PIPE = 8;
constexpr u32 intel_frontbuffer_bit(u32 plane_id, u32 pipe)
{
    return 1u << (plane_id + INTEL_FRONTBUFFER_BITS_PER_PIPE * pipe);
}
constexpr u32 intel_frontbuffer_all_mask(u32 pipe) { return 0xffu << (INTEL_FRONTBUFFER_BITS_PER_PIPE * pipe); }

// One per object that is or was a display framebuffer; the object's own
// pointer holds no reference, its framebuffers and outstanding GPU writes
// do.
struct frontbuffer_tracker {
    refcount_t refcount;
    atomic_counter bits;  // the planes scanning the object out
    vyra_active write_activity;
    drm_vyra_gem_object* object;  // with a reference
    rcu_head rcu;
};

// The object's tracker with one more reference, made on first use; null
// only without memory.
frontbuffer_tracker* intel_frontbuffer_get_ref(drm_vyra_gem_object* obj);
void intel_frontbuffer_release_ref(frontbuffer_tracker* front);
// A plane's bits move from the tracker it scanned out (may be null) to the
// one it scans out now (may be null).
void intel_frontbuffer_move_bits(frontbuffer_tracker* old_front, frontbuffer_tracker* new_front,
                                 u32 frontbuffer_bits);

void intel_frontbuffer_invalidate_bits(frontbuffer_tracker* front, u32 origin, u32 frontbuffer_bits);
void intel_frontbuffer_flush_bits(frontbuffer_tracker* front, u32 origin, u32 frontbuffer_bits);
// Outstanding GPU writes to the object: busy until they retire.
vyra_active* intel_frontbuffer_write_activity(frontbuffer_tracker* front);

// Flips: queued, completed, and done (the commit tail, with the CRTC's
// flip bits).
void intel_frontbuffer_prepare_flip(vyra_device* dev, u32 frontbuffer_bits);
void intel_frontbuffer_complete_flip(vyra_device* dev, u32 frontbuffer_bits);
void intel_frontbuffer_flipped(vyra_device* dev, u32 frontbuffer_bits);

// The consumers of the notifications.
void intel_psr_frontbuffer_invalidate(vyra_device* dev, u32 frontbuffer_bits, u32 origin);
void intel_psr_frontbuffer_flush(vyra_device* dev, u32 frontbuffer_bits, u32 origin);
void intel_drrs_frontbuffer_invalidate(vyra_device* dev, u32 frontbuffer_bits);
void intel_drrs_frontbuffer_flush(vyra_device* dev, u32 frontbuffer_bits);
void intel_fbc_frontbuffer_invalidate(vyra_device* dev, u32 frontbuffer_bits, u32 origin);
void intel_fbc_frontbuffer_flush(vyra_device* dev, u32 frontbuffer_bits, u32 origin);

}  // namespace vmod
