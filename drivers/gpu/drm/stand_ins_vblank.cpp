// Temporary stand-ins for vblank counting, which is not built yet: no CRTC
// has vblank support, so a reference is refused as the real code refuses
// it for such a device.
#include <drm/drm_crtc.h>
#include <drm/drm_vblank.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/wait.h>

namespace vmod {

int drm_crtc_vblank_get(drm_kms_crtc*) { return -EINVAL; }
void drm_crtc_vblank_unref(drm_kms_crtc*) {}
u64 drm_crtc_vblank_read_count(drm_kms_crtc*) { return 0; }
bool drm_dev_has_vblank(const drm_dev*) { return false; }
void drm_crtc_vblank_reset_state(drm_kms_crtc*) {}
void drm_crtc_vblank_set_timing(drm_kms_crtc*, const drm_kms_mode*) {}

waitq_head* drm_crtc_vblank_waiters(drm_kms_crtc*)
{
    static waitq_head nobody = {{&nobody.head, &nobody.head}};
    return &nobody;
}

// Without vblank support an event goes out at once with count 0.
void drm_crtc_deliver_vblank_event(drm_kms_crtc* crtc, drm_kms_vblank_event* e)
{
    e->pipe = crtc->index;
    e->event.sequence = 0;
    drm_event_deliver_at(crtc->dev, &e->base, ktime_now());
}

// The vblank requests: the core's ioctl table names them until vblank
// counting is in place. None of them is served yet.
int drm_ioctl_modeset_ctl(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_wait_vblank(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_crtc_get_sequence(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_crtc_queue_sequence(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }

}  // namespace vmod
