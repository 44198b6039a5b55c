// Mode objects: ids, lookups, references and attached property values, and
// the two object-property requests.
#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_lease.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/uaccess.h>

namespace vmod {

// Gives obj an id and, with register_now, makes it findable at once. Otherwise the slot holds null
// and drm_mode_object_lookup misses it until drm_mode_object_publish. A non-null free_cb makes the
// object counted, starting with one reference for the creator; a null one turns ref and unref into
// no-ops.
int drm_mode_object_new_counted(drm_dev* dev, drm_kms_object* obj, u32 type, bool register_now,
                                void (*free_cb)(drm_kms_object* obj))
{
    mode_config* config = &dev->mode_config;
    // Objects the device owns must all exist before clients can see it.
    WARN_ON(!dev->driver->load && dev->registered && !free_cb);

    // Held until return: lookup takes the same mutex, so it can't meet obj in the table before its
    // id, type and count are set.
    mutex_guard guard(&config->idr_mutex);
    // Ids start at 1, which leaves 0 to mean "no id"; drm_mode_object_retire relies on that.
    int ret = idr_alloc_in_range(&config->object_idr, register_now ? obj : nullptr, 1, 0, ALLOC_KERNEL);
    if (ret < 0)
        return ret;
    obj->id = static_cast<u32>(ret);
    obj->type = type;
    if (free_cb) {
        refcount_set_to(&obj->refcount, 1);
        obj->free_cb = free_cb;
    }
    return 0;
}

int drm_mode_object_new(drm_dev* dev, drm_kms_object* obj, u32 type)
{
    return drm_mode_object_new_counted(dev, obj, type, true, nullptr);
}

// Puts obj in the slot that was reserved with null. Call it once the object is fully set up, since
// lookups can return it from here on.
void drm_mode_object_publish(drm_dev* dev, drm_kms_object* obj)
{
    mutex_guard guard(&dev->mode_config.idr_mutex);
    (void)idr_replace_entry(&dev->mode_config.object_idr, obj, obj->id);
}

// Takes the id out of use but leaves the memory and the reference count alone: holders of a
// reference keep a valid object until their unref.
void drm_mode_object_retire(drm_dev* dev, drm_kms_object* obj)
{
    WARN_ON(!dev->driver->load && dev->registered && !obj->free_cb);

    mutex_guard guard(&dev->mode_config.idr_mutex);
    // The cleared id makes a second call do nothing, and keeps it from removing an id that another
    // object has been given since.
    if (obj->id) {
        idr_remove_id(&dev->mode_config.object_idr, obj->id);
        obj->id = 0;
    }
}

// Finds an object by id; a type of 0 accepts every kind. A counted object comes back with a new
// reference that the caller must drop with drm_mode_object_unref. Every failure gives null, so a
// wrong type looks the same as a missing id.
drm_kms_object* drm_mode_object_lookup(drm_dev* dev, drm_file_priv* file, u32 id, u32 type)
{
    // Covers the reference as well as the search, so the object can't be retired between being
    // found and being held.
    mutex_guard guard(&dev->mode_config.idr_mutex);
    auto* obj = static_cast<drm_kms_object*>(idr_lookup(&dev->mode_config.object_idr, id));
    // A retired header still in a reused slot no longer carries the id.
    if (!obj || (type && obj->type != type) || obj->id != id)
        return nullptr;
    if (drm_mode_object_type_leasable(obj->type) && !drm_lease_held_unlocked(file, id))
        return nullptr;
    // An object whose last reference is gone is on its way out.
    if (obj->free_cb && !refcount_acquire_unless_zero(&obj->refcount))
        return nullptr;
    return obj;
}

// The caller must already hold a reference, as this one doesn't test for a count of zero the way
// the lookup does. Uncounted objects pass through untouched, so callers needn't ask which kind
// they have.
void drm_mode_object_ref(drm_kms_object* obj)
{
    if (!obj->free_cb)
        return;
    drm_debug_print(DRM_DBG_CAT_CORE, "OBJ ID: %d (%d)\n", obj->id, refcount_get_value(&obj->refcount));
    refcount_acquire(&obj->refcount);
}

// Dropping the last reference runs free_cb, after which obj must not be touched; the debug line
// therefore reads the id and count before the drop.
void drm_mode_object_unref(drm_kms_object* obj)
{
    if (!obj->free_cb)
        return;
    drm_debug_print(DRM_DBG_CAT_CORE, "OBJ ID: %d (%d)\n", obj->id, refcount_get_value(&obj->refcount));
    if (refcount_release_test(&obj->refcount))
        obj->free_cb(obj);
}

// Appends to two parallel arrays: properties[i] and values[i] belong together. It doesn't look for
// duplicates, and searches stop at the first match.
void drm_object_add_property(drm_kms_object* obj, drm_kms_property* property, u64 init_val)
{
    drm_kms_object_props* props = obj->properties;
    drm_dev* dev = property->dev;
    if (WARN_ON(!props))
        return;

    // A connector is judged by its own registration state, because it can be added while the
    // device is already registered.
    if (obj->type == DRM_MODE_OBJECT_CONNECTOR) {
        const drm_kms_connector* connector = container_of(obj, &drm_kms_connector::base);
        WARN_ON(!dev->driver->load && connector->registration_state == DRM_CONNECTOR_REGISTERED);
    } else {
        WARN_ON(!dev->driver->load && dev->registered);
    }

    // A full table drops the property with only a warning; the caller gets no error.
    if (props->count == static_cast<s32>(DRM_OBJECT_MAX_PROPERTY)) {
        WARN(true,
             "Failed to attach object property (type: 0x%x). Please increase DRM_OBJECT_MAX_PROPERTY by 1 for "
             "each time you see this message on the same object type.\n",
             obj->type);
        return;
    }
    props->properties[props->count] = property;
    props->values[props->count] = init_val;
    props->count++;
}

// The slot of an attached property, or -1.
static s32 attached_slot(const drm_kms_object* obj, const drm_kms_property* property)
{
    // An object without a property table gives -1, so the callers that store or read values report
    // -EINVAL for it.
    const drm_kms_object_props* props = obj->properties;
    if (!props)
        return -1;
    for (s32 i = 0; i < props->count; i++)
        if (props->properties[i] == property)
            return i;
    return -1;
}

// Changes only the object's own table; nothing is sent to the driver. The warning doesn't stop the
// store.
int drm_object_store_property_value(drm_kms_object* obj, drm_kms_property* property, u64 val)
{
    // Atomic drivers keep mutable values in their states.
    WARN_ON(drm_drv_uses_atomic_modeset(property->dev) && !(property->flags & DRM_MODE_PROP_IMMUTABLE));
    s32 slot = attached_slot(obj, property);
    if (slot < 0)
        return -EINVAL;
    obj->properties->values[slot] = val;
    return 0;
}

// Reads the table alone, whatever kind of driver it is.
static int stored_value(drm_kms_object* obj, drm_kms_property* property, u64* val)
{
    s32 slot = attached_slot(obj, property);
    if (slot < 0)
        return -EINVAL;
    *val = obj->properties->values[slot];
    return 0;
}

// For an atomic driver a mutable property's current value comes from the atomic state, as its
// table entry isn't kept up to date. Immutable ones, and all those of other drivers, come from the
// table.
int drm_object_fetch_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val)
{
    if (drm_drv_uses_atomic_modeset(property->dev) && !(property->flags & DRM_MODE_PROP_IMMUTABLE))
        return drm_atomic_get_property_value(obj, property, val);
    return stored_value(obj, property, val);
}

int drm_object_query_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val)
{
    WARN_ON(drm_drv_uses_atomic_modeset(property->dev));
    return stored_value(obj, property, val);
}

// On entry *count is the room in the user arrays, on success the number of visible properties.
// With 5 visible and room for 3, three pairs are copied and *count becomes 5, so a client can ask
// with 0 first and call again. On error *count is unchanged. The caller must make sure
// obj->properties isn't null.
int drm_object_list_properties(drm_kms_object* obj, bool atomic, u32* user_ids, u64* user_values, u32* count)
{
    drm_kms_object_props* props = obj->properties;
    u32 seen = 0;
    for (s32 i = 0; i < props->count; i++) {
        drm_kms_property* property = props->properties[i];
        // Left out of the count too, so a client without atomic support can't tell that the
        // property exists.
        if ((property->flags & DRM_MODE_PROP_ATOMIC) && !atomic)
            continue;
        if (seen < *count) {
            u64 val;
            int ret = drm_object_fetch_property_value(obj, property, &val);
            if (ret)
                return ret;
            if (copy_to_user_element(user_ids, seen, &property->base.id, sizeof(u32)) ||
                copy_to_user_element(user_values, seen, &val, sizeof(u64)))
                return -EFAULT;
        }
        // The output index is seen, not i, so that skipped properties leave no gaps.
        seen++;
    }
    *count = seen;
    return 0;
}

// Searches only what is attached to this object; the property comes back without a reference of
// its own.
drm_kms_property* drm_object_find_attached_property(drm_kms_object* obj, u32 property_id)
{
    drm_kms_object_props* props = obj->properties;
    if (!props)
        return nullptr;
    for (s32 i = 0; i < props->count; i++)
        if (props->properties[i]->base.id == property_id)
            return props->properties[i];
    return nullptr;
}

bool drm_mode_object_type_leasable(u32 type)
{
    return type == DRM_MODE_OBJECT_CRTC || type == DRM_MODE_OBJECT_CONNECTOR || type == DRM_MODE_OBJECT_PLANE;
}

int drm_ioctl_mode_obj_getproperties(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_obj_get_props_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;

    // Without atomic states the values live in the tables, which obj_set_property_legacy changes
    // under this same mutex.
    bool legacy = !drm_drv_uses_atomic_modeset(dev);
    if (legacy)
        zuv_mutex_acquire(&dev->mode_config.mutex);
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int ret;
    for (;;) {
        ret = drm_modeset_lock_every_object(dev, &ctx);
        if (ret == 0) {
            // Looked up and released within one pass, so a retry holds no leftover reference.
            // count_props is written only on success, and a retry therefore still sees the
            // client's own room.
            drm_kms_object* obj = drm_mode_object_lookup(dev, file, arg->obj_id, arg->obj_type);
            if (!obj) {
                ret = -ENOENT;
            } else {
                ret = obj->properties ? drm_object_list_properties(obj, file->atomic != 0,
                                                                    static_cast<u32*>(user_ptr_from_u64(arg->props_ptr)),
                                                                    static_cast<u64*>(user_ptr_from_u64(arg->prop_values_ptr)),
                                                                    &arg->count_props)
                                      : -EINVAL;
                drm_mode_object_unref(obj);
            }
        }
        if (ret != -EDEADLK)
            break;
        // Backing off lets the other holder finish; the next pass takes all the locks again.
        drm_modeset_acquire_backoff(&ctx);
    }
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    if (legacy)
        zuv_mutex_release(&dev->mode_config.mutex);
    return ret;
}

namespace {

// One property set as a one-shot blocking commit; DPMS goes through its
// legacy form.
int obj_set_property_atomic(drm_dev* dev, drm_file_priv* file, drm_kms_object* obj, drm_kms_property* property,
                            u64 value)
{
    // The lambda works only from its captured arguments and the state it is given, so it can be
    // run again after a backoff.
    return drm_atomic_run_with_backoff(dev, 0, [&](drm_kms_atomic_state* state) {
        if (property == dev->mode_config.dpms_property) {
            return obj->type == DRM_MODE_OBJECT_CONNECTOR
                       ? drm_atomic_connector_apply_dpms(state, container_of(obj, &drm_kms_connector::base),
                                                         static_cast<int>(value))
                       : -EINVAL;
        }
        int ret = drm_atomic_set_property_value(state, file, obj, property, value);
        return ret ? ret : drm_atomic_commit_blocking(state);
    });
}

// The value is checked, and what it refers to is held, before any lock is taken. From then on each
// path reaches the unref below.
int obj_set_property_legacy(drm_dev* dev, drm_kms_object* obj, drm_kms_property* property, u64 value)
{
    drm_kms_object* ref;
    if (!drm_property_value_check_and_ref(property, value, &ref))
        return -EINVAL;

    zuv_mutex_acquire(&dev->mode_config.mutex);
    int ret = drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
        // -EDEADLK must be returned as it is, so that the wrapper can back off and call again.
        int err = drm_modeset_lock_every_object(dev, ctx);
        if (err)
            return err;
        switch (obj->type) {
        case DRM_MODE_OBJECT_CRTC:
            return drm_crtc_set_property_legacy(obj, property, value);
        case DRM_MODE_OBJECT_PLANE:
            return drm_plane_set_property_legacy(container_of(obj, &drm_kms_plane::base), property, value);
        case DRM_MODE_OBJECT_CONNECTOR:
            return drm_connector_set_property_legacy(obj, property, value);
        default:
            return -EINVAL;  // no other kind carries properties
        }
    });
    drm_property_value_unref(property, ref);
    zuv_mutex_release(&dev->mode_config.mutex);
    return ret;
}

}  // namespace

int drm_ioctl_mode_obj_setproperty(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_obj_set_prop_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, arg->obj_id, arg->obj_type);
    if (!obj)
        return -ENOENT;

    // A property that exists on the device but isn't attached to this object gives -EINVAL.
    drm_kms_property* property = drm_object_find_attached_property(obj, arg->prop_id);
    int ret;
    if (!property)
        ret = -EINVAL;
    else if (drm_drv_uses_atomic_modeset(dev))
        ret = obj_set_property_atomic(dev, file, obj, property, arg->value);
    else
        ret = obj_set_property_legacy(dev, obj, property, arg->value);
    // Ends the reference from the lookup, on success and failure alike.
    drm_mode_object_unref(obj);
    return ret;
}

}  // namespace vmod
