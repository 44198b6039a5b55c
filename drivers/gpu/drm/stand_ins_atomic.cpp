// Temporary stand-ins for the private-object part of atomic updates until
// the atomic code exists.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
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

}  // namespace vmod
