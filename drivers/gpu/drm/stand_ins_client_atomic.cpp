// Temporary stand-ins for the atomic updates that client mode setting
// commits through, until the atomic code exists: no update can be made.
#include <drm/drm_atomic.h>
#include <vantu/errno.h>

namespace vmod {

drm_kms_atomic_state* drm_atomic_state_create(drm_dev*) { return nullptr; }
void drm_atomic_state_put(drm_kms_atomic_state*) {}
void drm_atomic_state_empty(drm_kms_atomic_state*) {}
drm_kms_crtc_state* drm_atomic_fetch_crtc_state(drm_kms_atomic_state*, drm_kms_crtc*)
{
    return ERR_PTR<drm_kms_crtc_state>(-EOPNOTSUPP);
}
drm_kms_plane_state* drm_atomic_fetch_plane_state(drm_kms_atomic_state*, drm_kms_plane*)
{
    return ERR_PTR<drm_kms_plane_state>(-EOPNOTSUPP);
}
int drm_atomic_plane_state_disable(drm_kms_plane_state*) { return -EOPNOTSUPP; }
int drm_atomic_state_apply_set_config(drm_kms_mode_set*, drm_kms_atomic_state*) { return -EOPNOTSUPP; }
int drm_atomic_state_check(drm_kms_atomic_state*) { return -EOPNOTSUPP; }
int drm_atomic_commit_blocking(drm_kms_atomic_state*) { return -EOPNOTSUPP; }

}  // namespace vmod
