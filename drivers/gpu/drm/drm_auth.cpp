// Masters and magic authentication.
#include <drm/drm_auth.h>

#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_lease.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Tracks which master controls a device and lets files under one master authenticate each other by
// token. An opening file shares the device's master if there is one, otherwise it gets a new one
// and becomes current. Requests can later drop or retake that role, and closing the file gives
// back its token and its reference. Changes of the current master happen under master_mutex, while
// file->master is also written under the irq lock so that readers without the mutex can use it.
constexpr const char* auth_warn_label = "drm_auth";
constexpr int warn_line_master_twice = 172;

// Overwrites dev->master without releasing it, so callers must hold master_mutex and have found it
// null. The device takes its own reference, separate from the file's.
void drm_master_make_current(drm_dev* dev, drm_file_priv* file, bool from_open)
{
    dev->master = drm_master_ref(file->master);
    if (dev->driver->master_set)
        dev->driver->master_set(dev, file, from_open);
    file->was_master = 1;
}

void drm_master_drop_current(drm_dev* dev, drm_file_priv* file)
{
    // The driver hook runs first, while dev->master is still set.
    if (dev->driver->master_drop)
        dev->driver->master_drop(dev, file);
    drm_master_unref_clear(&dev->master);
}

// Needs master_mutex held and no current master. The hook is told from_open is true even when the
// set-master request leads here.
int drm_master_new_for_file(drm_dev* dev, drm_file_priv* file)
{
    if (file->is_master)
        zuv_warn(auth_warn_label, warn_line_master_twice, taint_warn, nullptr);
    drm_master_state* master = drm_master_create(dev);
    // Failing here leaves the file's old master and token untouched.
    if (!master)
        return -ENOMEM;
    drm_master_state* old = file->master;
    // A token is an id in the map of the master it came from; left there
    // after the file moves on, it would outlive the file and authenticate
    // freed memory.
    if (old && file->magic) {
        idr_remove_id(&old->magic_map, file->magic);
        file->magic = 0;
    }
    {
        irq_lock_guard irq;
        file->master = master;
    }
    file->is_master = 1;
    file->authenticated = 1;
    drm_master_make_current(dev, file, true);
    // Going through the local copy releases the old master without clearing the new pointer in
    // file->master.
    if (old)
        drm_master_unref_clear(&old);
    return 0;
}

}  // namespace

// The caller owns the single initial reference. Zeroed memory leaves lessor null, which the set
// and drop requests take to mean this is not a lessee.
drm_master_state* drm_master_create(drm_dev* dev)
{
    auto* master = static_cast<drm_master_state*>(kzalloc(sizeof(drm_master_state), ALLOC_KERNEL));
    if (!master)
        return nullptr;
    refcount_set_to(&master->refcount, 1);
    master->dev = dev;
    master->magic_map = idr_map_initial(1);
    list_init(&master->lessee_list);
    list_init(&master->lessees);
    master->leases = idr_map_initial();
    master->lessee_idr = idr_map_initial(1);
    return master;
}

drm_master_state* drm_master_ref(drm_master_state* master)
{
    refcount_acquire(&master->refcount);
    return master;
}

drm_master_state* drm_file_master_ref(drm_file_priv* file)
{
    irq_lock_guard irq;
    return file->master ? drm_master_ref(file->master) : nullptr;
}

void drm_master_unref_clear(drm_master_state** master)
{
    drm_master_state* m = *master;
    if (!m)
        return;
    {
        // The pointer is cleared before the count falls, so drm_file_master_ref either takes its
        // reference while this one still holds or sees null.
        irq_lock_guard irq;
        *master = nullptr;
    }
    if (refcount_release_test(&m->refcount))
        drm_master_free(m);
}

void drm_master_free(drm_master_state* master)
{
    if (drm_core_check_feature(master->dev, DRIVER_MODESET))
        drm_lease_destroy(master);
    idr_teardown(&master->magic_map);
    idr_teardown(&master->leases);
    idr_teardown(&master->lessee_idr);
    kfree(master->unique);
    kfree(master);
}

bool drm_file_is_current_master(drm_file_priv* file)
{
    irq_lock_guard irq;
    return file->is_master && file->master && drm_lease_owner(file->master) == file->minor->dev->master;
}

// On true the mutex stays held, keeping a master from being installed until
// drm_master_release_internal; on false it is already released.
bool drm_master_take_internal(drm_dev* dev)
{
    zuv_mutex_acquire(&dev->master_mutex);
    if (dev->master) {
        zuv_mutex_release(&dev->master_mutex);
        return false;
    }
    return true;
}

void drm_master_release_internal(drm_dev* dev) { zuv_mutex_release(&dev->master_mutex); }

int drm_master_on_open(drm_file_priv* file)
{
    drm_dev* dev = file->minor->dev;
    mutex_guard lock(&dev->master_mutex);
    if (dev->master) {
        irq_lock_guard irq;
        file->master = drm_master_ref(dev->master);
        return 0;
    }
    return drm_master_new_for_file(dev, file);
}

void drm_master_on_destroy(drm_file_priv* file)
{
    drm_dev* dev = file->minor->dev;
    mutex_guard lock(&dev->master_mutex);
    drm_master_state* master = file->master;
    if (file->magic && master)
        idr_remove_id(&master->magic_map, file->magic);
    // The second test matters for a lessee: its owner may be the device's master while its own
    // master is not, and closing it must not drop the owner's role.
    if (drm_file_is_current_master(file) && dev->master == file->master)
        drm_master_drop_current(dev, file);
    // Must precede the release below, since the file's reference keeps master alive.
    if (drm_core_check_feature(dev, DRIVER_MODESET) && file->is_master && master)
        drm_lease_revoke(master);
    if (file->master)
        drm_master_unref_clear(&file->master);
}

// ---------------------------------------------------------------------------
// Requests.

// A file without a master has no magic map to draw on or look in.
int drm_ioctl_get_magic(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* auth = static_cast<drm_auth_arg*>(data);
    int ret = 0;
    {
        mutex_guard lock(&dev->master_mutex);
        if (!file->master)
            return -EINVAL;
        // Ids start at 1, so zero means no token yet. Asking again returns the same token; a
        // failed allocation leaves zero and returns the error.
        if (!file->magic) {
            ret = idr_alloc_in_range(&file->master->magic_map, file, 1, 0, ALLOC_KERNEL);
            if (ret >= 0)
                file->magic = static_cast<u32>(ret);
        }
        auth->magic = file->magic;
    }
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "%u\n", auth->magic);
    return ret < 0 ? ret : 0;
}

int drm_ioctl_auth_magic(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* auth = static_cast<drm_auth_arg*>(data);
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "%u\n", auth->magic);
    mutex_guard lock(&dev->master_mutex);
    if (!file->master)
        return -EINVAL;
    auto* asker = static_cast<drm_file_priv*>(idr_lookup(&file->master->magic_map, auth->magic));
    if (!asker)
        return -EINVAL;
    // Each token authenticates once: its id stays taken but finds nothing.
    asker->authenticated = 1;
    idr_replace_entry(&file->master->magic_map, nullptr, auth->magic);
    return 0;
}

int drm_ioctl_set_master(drm_dev* dev, void*, drm_file_priv* file)
{
    mutex_guard lock(&dev->master_mutex);
    if (drm_file_is_current_master(file))
        return 0;
    if (dev->master)
        return -EBUSY;
    if (!file->master)
        return -EINVAL;
    // This file only shared another's master, so it gets a fresh one instead of taking that over.
    if (!file->is_master)
        return drm_master_new_for_file(dev, file);
    if (file->master->lessor) {
        drm_device_debug(dev, DRM_DBG_CAT_LEASE, "Attempt to set lessee %d as master\n", file->master->lessee_id);
        return -EINVAL;
    }
    drm_master_make_current(dev, file, false);
    return 0;
}

int drm_ioctl_drop_master(drm_dev* dev, void*, drm_file_priv* file)
{
    mutex_guard lock(&dev->master_mutex);
    if (!drm_file_is_current_master(file) || !dev->master)
        return -EINVAL;
    if (file->master->lessor) {
        drm_device_debug(dev, DRM_DBG_CAT_LEASE, "Attempt to drop lessee %d as master\n", file->master->lessee_id);
        return -EINVAL;
    }
    // The file keeps its master and is_master, so a later set request can make the same master
    // current again.
    drm_master_drop_current(dev, file);
    return 0;
}

}  // namespace vmod
