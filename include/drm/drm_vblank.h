// Vblank counting and events, as page flips use them: the pending vblank
// or flip event and the per-CRTC vblank reference and count.
#pragma once

#include <drm/drm_file.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_crtc;

inline constexpr u32 DRM_EVENT_VBLANK = 0x01;
inline constexpr u32 DRM_EVENT_FLIP_COMPLETE = 0x02;

// The payload of a vblank or flip-complete event.
struct drm_event_vblank {
    drm_event_header base;
    u64 user_data;
    u32 tv_sec;
    u32 tv_usec;
    u32 sequence;
    u32 crtc_id;  // 0 when unknown
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_event_vblank, user_data, 8);
VMOD_CHECK_SIZE(drm_event_vblank, 32);
#endif

// A pending vblank or flip event, freed with its header.
struct drm_kms_vblank_event {
    drm_pending_evt base;
    u32 pipe;
    u64 sequence;  // the target count
    drm_event_vblank event;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_kms_vblank_event, pipe, 36);
VMOD_CHECK_OFFSET(drm_kms_vblank_event, event, 48);
VMOD_CHECK_SIZE(drm_kms_vblank_event, 80);
#endif

// A vblank reference keeps the CRTC's vblank interrupt on: 0 or an error
// (-EINVAL while the CRTC is off or has no vblank support).
[[nodiscard]] int drm_crtc_vblank_get(drm_kms_crtc* crtc);
void drm_crtc_vblank_unref(drm_kms_crtc* crtc);
u64 drm_crtc_vblank_read_count(drm_kms_crtc* crtc);

}  // namespace vmod
