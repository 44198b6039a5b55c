// Temporary stand-ins for the property interface until it exists: the
// property read and the property requests.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_object.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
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

// The property requests: the core's ioctl table names them until the
// property interface is in place. None of them is served yet.
int drm_ioctl_mode_setproperty(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_obj_setproperty(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_atomic(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }

}  // namespace vmod
