// Temporary stand-ins for atomic updates until the atomic code exists: the
// private-object part, the property read and the property requests.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_object.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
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

// Commit records and update references, as the commit helpers use them.
drm_kms_crtc_commit* drm_crtc_commit_get(drm_kms_crtc_commit* commit)
{
    irq_lock_guard irq;
    commit->ref++;
    return commit;
}

void drm_crtc_commit_free_ref(drm_kms_crtc_commit* commit) { kfree(commit); }

void drm_crtc_commit_put(drm_kms_crtc_commit* commit)
{
    {
        irq_lock_guard irq;
        if (WARN_ON(commit->ref == 0) || --commit->ref != 0)
            return;
    }
    drm_crtc_commit_free_ref(commit);
}

int drm_crtc_commit_wait_done(drm_kms_crtc_commit* commit)
{
    if (!commit)
        return 0;
    if (completion_wait_timeout(&commit->hw_done, 1000) == 0) {
        zuv_printk(KERN_ERR "[drm] *ERROR* hw_done timed out\n");
        return -ETIMEDOUT;
    }
    if (completion_wait_timeout(&commit->flip_done, 1000) == 0) {
        zuv_printk(KERN_ERR "[drm] *ERROR* flip_done timed out\n");
        return -ETIMEDOUT;
    }
    return 0;
}

drm_kms_atomic_state* drm_atomic_state_get(drm_kms_atomic_state* state)
{
    irq_lock_guard irq;
    state->ref++;
    return state;
}

// No update is torn down yet.
void drm_atomic_state_put(drm_kms_atomic_state* state)
{
    irq_lock_guard irq;
    WARN_ON(state->ref == 0);
    state->ref--;
}

void drm_atomic_plane_state_set_in_fence(drm_kms_plane_state* plane_state, dma_fence_base* fence)
{
    if (plane_state->in_fence) {
        dma_fence_drop(fence);
        return;
    }
    plane_state->in_fence = fence;
}

// The property requests: the core's ioctl table names them until the
// property interface is in place. None of them is served yet.
int drm_ioctl_mode_setproperty(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_obj_setproperty(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }
int drm_ioctl_mode_atomic(drm_dev*, void*, drm_file_priv*) { return -EOPNOTSUPP; }

}  // namespace vmod
