// Temporary stand-ins for atomic updates until the atomic code exists: the
// private-object part, the property read and the property requests.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_object.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

void drm_private_obj_setup(drm_dev* dev, drm_kms_private_obj* obj, drm_kms_private_state* state,
                           const drm_kms_private_state_funcs* funcs)
{
    memset(obj, 0, sizeof(*obj));
    drm_kms_lock_setup(&obj->lock);
    list_add_tail(&obj->head, &dev->mode_config.privobj_list);
    obj->state = state;
    obj->funcs = funcs;
}

void drm_private_obj_teardown(drm_kms_private_obj* obj)
{
    list_del(&obj->head);
    obj->funcs->atomic_destroy_state(obj, obj->state);
    WARN_ON(!list_empty(&obj->lock.head));
}

static const drm_kms_private_obj_entry* private_entry(const drm_kms_atomic_state* state,
                                                      const drm_kms_private_obj* obj)
{
    for (int i = 0; i < state->num_private_objs; i++)
        if (state->private_objs[i].ptr == obj)
            return &state->private_objs[i];
    return nullptr;
}

drm_kms_private_state* drm_atomic_get_old_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj)
{
    const drm_kms_private_obj_entry* entry = private_entry(state, obj);
    return entry ? entry->old_state : nullptr;
}

drm_kms_private_state* drm_atomic_get_new_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj)
{
    const drm_kms_private_obj_entry* entry = private_entry(state, obj);
    return entry ? entry->new_state : nullptr;
}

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
