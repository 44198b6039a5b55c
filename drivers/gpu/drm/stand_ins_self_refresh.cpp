// Temporary stand-ins for the self-refresh helper until it is built: no
// CRTC has a self-refresh record, so commit times feed no average.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_self_refresh_helper.h>

namespace vmod {

void drm_self_refresh_record_commit_time(drm_kms_atomic_state*, u32, u32) {}


// Only leaving self refresh is handled: no CRTC has a record to re-arm.
void drm_self_refresh_adjust_state(drm_kms_atomic_state* state)
{
    if (!(state->flags & DRM_ATOMIC_ASYNC_PLANE_UPDATE) && (state->flags & DRM_ATOMIC_MODESET_ALLOWED))
        return;
    for (int i = 0; i < state->dev->mode_config.num_crtc; i++) {
        drm_kms_crtc_entry* e = &state->crtcs[i];
        if (e->ptr && e->old_state->self_refresh_active) {
            state->flags &= ~DRM_ATOMIC_ASYNC_PLANE_UPDATE;
            state->flags |= DRM_ATOMIC_MODESET_ALLOWED;
            return;
        }
    }
}

}  // namespace vmod
