// Temporary stand-ins for the self-refresh helper until it is built: no
// CRTC has a self-refresh record, so commit times feed no average.
#include <drm/drm_self_refresh_helper.h>

namespace vmod {

void drm_self_refresh_record_commit_time(drm_kms_atomic_state*, u32, u32) {}

}  // namespace vmod
