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

struct drm_dev;
struct drm_kms_mode;
struct ktime_val;
struct waitq_head;

// Per-CRTC vblank records for num_crtcs CRTCs, for the device's lifetime:
// 0 or -ENOMEM.
[[nodiscard]] int drm_vblank_setup(drm_dev* dev, u32 num_crtcs);
bool drm_dev_has_vblank(const drm_dev* dev);
// Frame and line durations and the hardware mode used for timestamps.
void drm_crtc_vblank_set_timing(drm_kms_crtc* crtc, const drm_kms_mode* mode);
void drm_crtc_vblank_set_hw_counter_mask(drm_kms_crtc* crtc, u32 mask);
waitq_head* drm_crtc_vblank_waiters(drm_kms_crtc* crtc);

// A vblank reference keeps the CRTC's vblank interrupt on: 0 or an error
// (-EINVAL while the CRTC is off or has no vblank support).
[[nodiscard]] int drm_vblank_ref(drm_dev* dev, u32 pipe);
void drm_vblank_unref(drm_dev* dev, u32 pipe);
[[nodiscard]] int drm_crtc_vblank_get(drm_kms_crtc* crtc);
void drm_crtc_vblank_unref(drm_kms_crtc* crtc);

// The stored count (and the time of that vblank, in ns).
u64 drm_vblank_read_count(drm_dev* dev, u32 pipe);
u64 drm_crtc_vblank_read_count(drm_kms_crtc* crtc);
u64 drm_vblank_read_count_and_time(drm_dev* dev, u32 pipe, ktime_val* vblanktime);
u64 drm_crtc_vblank_read_count_and_time(drm_kms_crtc* crtc, ktime_val* vblanktime);
// Brings the count up to date from the hardware and returns it.
u64 drm_crtc_vblank_count_now(drm_kms_crtc* crtc);

// Sends the event now with the current count and time.
void drm_crtc_deliver_vblank_event(drm_kms_crtc* crtc, drm_kms_vblank_event* e);
// Arms the event for the next vblank; the caller holds the event lock and
// a vblank reference, which the send drops.
void drm_crtc_vblank_event_arm_next(drm_kms_crtc* crtc, drm_kms_vblank_event* e);

// Waits up to 100 ms for the next vblank.
void drm_vblank_wait_next(drm_dev* dev, u32 pipe);
void drm_crtc_wait_next_vblank(drm_kms_crtc* crtc);

// Modeset transitions: off (the driver disables the pipe), reset to off
// without touching the hardware, back on (the count goes up by one),
// resync.
void drm_crtc_vblank_off(drm_kms_crtc* crtc);
void drm_crtc_vblank_reset_state(drm_kms_crtc* crtc);
void drm_crtc_vblank_resume(drm_kms_crtc* crtc);
void drm_crtc_vblank_resync_missed(drm_kms_crtc* crtc);

// The driver's interrupt reports a vblank of crtc.
bool drm_crtc_vblank_irq(drm_kms_crtc* crtc);
bool drm_vblank_handle_irq(drm_dev* dev, u32 pipe);

}  // namespace vmod
