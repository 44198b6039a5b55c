// Temporary stand-ins for vblank counting, which is not built yet: no CRTC
// has vblank support, so a reference is refused as the real code refuses
// it for such a device.
#include <drm/drm_vblank.h>
#include <vantu/errno.h>

namespace vmod {

int drm_crtc_vblank_get(drm_kms_crtc*) { return -EINVAL; }
void drm_crtc_vblank_unref(drm_kms_crtc*) {}
u64 drm_crtc_vblank_read_count(drm_kms_crtc*) { return 0; }

// The vblank requests: the core's ioctl table names them until vblank
// counting is in place. None of them is served yet.
int drm_ioctl_modeset_ctl(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_wait_vblank(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_crtc_get_sequence(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_crtc_queue_sequence(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }

}  // namespace vmod
