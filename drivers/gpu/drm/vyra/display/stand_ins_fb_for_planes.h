// Temporary stand-ins for the scan-out pinning and frontbuffer calls the
// cursor fast path needs, until the framebuffer code provides them (the
// declarations match its own).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_framebuffer;
struct frontbuffer_tracker;
struct plane_state;

// Binds the plane state's framebuffer for scan-out: 0 or the error,
// nothing left pinned on failure.
[[nodiscard]] int intel_plane_pin_framebuffer(plane_state* state);
void intel_plane_unpin_framebuffer(plane_state* state);

// A plane's bits move from the tracker it scanned out (may be null) to the
// one it scans out now (may be null).
void intel_frontbuffer_move_bits(frontbuffer_tracker* old_front, frontbuffer_tracker* new_front,
                                 u32 frontbuffer_bits);

// The framebuffer's frontbuffer tracker (null: none).
frontbuffer_tracker* intel_fb_frontbuffer_stand_in(const drm_kms_framebuffer* fb);

// What a test counts: pins and unpins of plane states.
struct intel_fb_pin_stand_in_record {
    int pins;
    int unpins;
    int fail_next_pin;  // an error the next pin returns (0: none)
};
extern intel_fb_pin_stand_in_record intel_fb_pin_stand_in;

}  // namespace vmod
