// Self refresh: per-CRTC averages of entry and exit times and the work that
// puts an idle CRTC into self refresh.
#pragma once

#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_kms_atomic_state;
struct drm_kms_crtc;

// Moving averages of milliseconds with 4 fractional bits and weight 1/4.
struct drm_sr_ewma {
    u32 internal;
};
void drm_sr_ewma_add(drm_sr_ewma* avg, u32 ms);
inline u32 drm_sr_ewma_read(const drm_sr_ewma* avg) { return avg->internal >> 4; }

// Hung off a CRTC that may enter self refresh.
struct drm_self_refresh_record {
    drm_kms_crtc* crtc;
    delayed_work_item entry_work;
    mutex avg_mutex;  // guards the two averages
    drm_sr_ewma entry_avg_ms;
    drm_sr_ewma exit_avg_ms;
};

// 0, -EINVAL (with a warning) when the CRTC has a record already, -ENOMEM.
[[nodiscard]] int drm_self_refresh_setup(drm_kms_crtc* crtc);
// Stops the entry work and frees the record (nothing without one).
void drm_self_refresh_teardown(drm_kms_crtc* crtc);

// Feeds a commit's duration (ms) into the averages of the CRTCs of the
// update; new_self_refresh_mask has bit i for CRTC entry i that is in self
// refresh in the new state.
void drm_self_refresh_record_commit_time(drm_kms_atomic_state* state, u32 commit_time_ms, u32 new_self_refresh_mask);

// Run at the end of the default check: an update that leaves self refresh
// is made synchronous and may do a modeset; the entry work of every CRTC
// the update keeps out of self refresh is re-armed.
void drm_self_refresh_adjust_state(drm_kms_atomic_state* state);

// The entry work: puts the idle CRTC into self refresh when every connector
// on it is aware of it.
void drm_self_refresh_entry_work_fn(work_item* work);

}  // namespace vmod
