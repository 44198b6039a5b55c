// Temporary stand-ins for parts of the mode-setting core that are not built
// yet. Each is replaced by its real implementation.
#include <drm/drm_atomic.h>
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_displayid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <vantu/errno.h>
#include <vantu/idr.h>
#include <vantu/slab.h>
#include <vantu/spinlock.h>
#include <vantu/string.h>

namespace vmod {

// No atomic states yet: the value kept on the object.
int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val)
{
    drm_kms_object_props* props = obj->properties;
    for (s32 i = 0; props && i < props->count; i++) {
        if (props->properties[i] == property) {
            *val = props->values[i];
            return 0;
        }
    }
    return -EINVAL;
}



// No in-kernel client exists yet.
void drm_device_clients_release(drm_dev*) {}
void drm_kms_clients_restore(drm_dev*) {}

// ---------------------------------------------------------------------------
// Mode-setting and vblank requests: the core's ioctl table names them until
// their own code is in place. None of them is served yet.

int drm_ioctl_modeset_ctl(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_wait_vblank(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_crtc_get_sequence(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_crtc_queue_sequence(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_getgamma(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_setgamma(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_setproperty(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_obj_setproperty(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_atomic(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }

}  // namespace vmod
