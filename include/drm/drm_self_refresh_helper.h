// Self refresh: per-CRTC averages of entry and exit times and the work that
// puts an idle CRTC into self refresh.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kms_atomic_state;

// Feeds a commit's duration (ms) into the averages of the CRTCs of the
// update; new_self_refresh_mask has bit i for CRTC entry i that is in self
// refresh in the new state.
void drm_self_refresh_record_commit_time(drm_kms_atomic_state* state, u32 commit_time_ms, u32 new_self_refresh_mask);

// Run at the end of the default check: an update that leaves self refresh
// is made synchronous and may do a modeset.
void drm_self_refresh_adjust_state(drm_kms_atomic_state* state);

}  // namespace vmod
