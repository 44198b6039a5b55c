// Temporary stand-ins for vblank counting, which is not built yet: no CRTC
// has vblank support, so a reference is refused as the real code refuses
// it for such a device.
#include <drm/drm_vblank.h>
#include <vantu/errno.h>

namespace vmod {

int drm_crtc_vblank_get(drm_kms_crtc*) { return -EINVAL; }
void drm_crtc_vblank_unref(drm_kms_crtc*) {}
u64 drm_crtc_vblank_read_count(drm_kms_crtc*) { return 0; }

}  // namespace vmod
