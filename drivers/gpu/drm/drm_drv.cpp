// The DRM core's init call, devices, minors and registration.
#include <drm/drm_drv.h>

#include <drm/drm_auth.h>
#include <drm/drm_cache.h>
#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_managed.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <drm/drm_sysfs.h>
#include <vantu/devres.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/idr.h>
#include <vantu/kasprintf.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/radix-tree.h>
#include <vantu/sched.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/srcu.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Brings up the DRM core and carries each device from setup through publication to its final
// release. Core init has to succeed first, since device setup refuses to run without it. Setup
// creates the minors with reserved but empty index entries; publishing fills the entries, which is
// what lets an open reach the device, and withdrawing empties them again. A reference count
// decides when the device goes: the last drop runs the driver's release, then the managed actions,
// then the final free. The index map and the unplug SRCU domain are shared by all devices.
constexpr const char* drv_warn_label = "drm_drv";
constexpr int bug_line_minor_type = 93;
constexpr int warn_line_minor_owner = 102;
constexpr int warn_line_no_parent = 600;
constexpr int warn_line_no_final_free = 880;

constexpr u32 drm_chrdev_minors = 256;
// The control node's name is made and dropped; no such node exists.
constexpr u32 drm_control_minor_base = 64;
constexpr u32 drm_fs_magic = 0x010203ff;

// Minor index -> minor. An allocated index maps to nothing until its minor
// is registered. Changed and read inside interrupt-off sections.
idr_map drm_minor_ids = idr_map_initial();
// Sections opened by drm_dev_enter_section are what the grace-period waits in drm_dev_detach and
// in a failed drm_dev_publish wait for. With one domain for all devices, a wait for one device
// also waits for readers of another.
constinit srcu_domain drm_unplug_srcu = srcu_domain_initial(&drm_unplug_srcu);
bool drm_core_ready;

// The pseudo file system "drm": one mount for the anonymous inodes of every
// device, pinned while a device holds one.
int drm_fs_init_context(void* context) { return pseudo_fs_context_stub(context, drm_fs_magic) ? 0 : -ENOMEM; }
const zuv_fs_type drm_fs_type = {"drm", drm_fs_init_context};
zuv_mount* drm_fs_mnt;
s32 drm_fs_cnt;

// The open of the character-device range: it finds the device behind the
// node and hands over to the device's own file operations.
int drm_stub_open(zuv_inode* inode, zuv_file* filp)
{
    // The lookup takes a device reference that is held until drm_minor_dev_put below, so the
    // device cannot be freed while the driver's open runs.
    drm_minor* minor = drm_minor_acquire_by_id(dev_minor_of(inode->rdev));
    if (IS_ERR(minor))
        return static_cast<int>(PTR_ERR(minor));
    const drm_file_ops* fops = minor->dev->driver->fops;
    int err = -ENODEV;
    if (fops) {
        // The ops are replaced before open is called, so later calls on this file go to the driver
        // and not to this stub. A driver with fops but no open callback opens with 0; one without
        // fops gives -ENODEV.
        filp->ops = fops;
        err = fops->open ? fops->open(inode, filp) : 0;
    }
    drm_minor_dev_put(minor);
    return err;
}

const drm_file_ops drm_stub_fops = {nullptr, nullptr, nullptr, nullptr, drm_stub_open, nullptr};

// Returns the address of the slot, so that creation can store through it and registration can read
// it. A null in the slot means the device has no minor of that type.
drm_minor** minor_slot(drm_dev* dev, u32 type)
{
    switch (type) {
    case DRM_MINOR_PRIMARY:
        return &dev->primary;
    case DRM_MINOR_RENDER:
        return &dev->render;
    default:
        zuv_bug(drv_warn_label, bug_line_minor_type);
    }
}

// Undoes drm_minor_create from whatever point it reached: kdev may still be null or hold an error
// pointer, and neither is put. The minor's memory is not freed here because it is a managed
// allocation of the device.
void drm_minor_alloc_release(drm_dev* dev, void* data)
{
    auto* minor = static_cast<drm_minor*>(data);
    if (minor->dev != dev)
        zuv_warn(drv_warn_label, warn_line_minor_owner, taint_warn, nullptr);
    if (!IS_ERR_OR_NULL(minor->kdev))
        device_put_ref(minor->kdev);
    irq_lock_guard irq;
    idr_remove_id(&drm_minor_ids, minor->index);
}

int drm_minor_create(drm_dev* dev, u32 type)
{
    auto* minor = static_cast<drm_minor*>(drm_managed_zalloc(dev, sizeof(drm_minor), ALLOC_KERNEL));
    if (!minor)
        return -ENOMEM;
    minor->type = type;
    minor->dev = dev;

    // A failed preload leaves the allocation below to fail with -ENOMEM.
    (void)idr_preload_nodes(ALLOC_KERNEL);
    int id;
    {
        irq_lock_guard irq;
        // Each type owns a block of indices: with N minors per type, type t gets N*t up to but not
        // including N*(t+1). The entry starts as null, so an open of this index fails with -ENODEV
        // until registration. The allocation must not sleep because interrupts are off.
        id = idr_alloc_in_range(&drm_minor_ids, nullptr, static_cast<int>(drm_minors_per_type * type),
                                static_cast<int>(drm_minors_per_type * (type + 1)), ALLOC_ATOMIC);
    }
    if (id < 0)
        return id;
    minor->index = static_cast<u32>(id);

    // Added as soon as the index is known and before the device record is made, so that a later
    // failure still gives the index back.
    int err = drm_managed_add_action_or_run(dev, drm_minor_alloc_release, minor, "drm_minor_alloc_release");
    if (err)
        return err;

    minor->kdev = drm_minor_device_new(minor);
    // On failure the error pointer stays in kdev, where the release action recognises it. The
    // device's slot is filled only after success, so registration never meets a half-made minor.
    if (IS_ERR(minor->kdev))
        return static_cast<int>(PTR_ERR(minor->kdev));

    *minor_slot(dev, type) = minor;
    return 0;
}

// A missing minor counts as success, so drm_dev_publish can ask for the render type on devices
// that have none. The index entry is filled only after the device record is added; an open
// arriving in between finds null and fails with -ENODEV.
int drm_minor_register(drm_dev* dev, u32 type)
{
    drm_minor* minor = *minor_slot(dev, type);
    if (!minor)
        return 0;
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "\n");
    int err = device_add_record(minor->kdev);
    if (err)
        return err;
    {
        irq_lock_guard irq;
        idr_replace_entry(&drm_minor_ids, minor, minor->index);
    }
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "new minor registered %d\n", minor->index);
    return 0;
}

// Reverses the order of registration: emptying the entry first stops new lookups before the device
// record goes. A minor that was never added is skipped, which the failure path of drm_dev_publish
// relies on. The index stays reserved until the release action runs.
void drm_minor_unregister(drm_dev* dev, u32 type)
{
    drm_minor* minor = *minor_slot(dev, type);
    if (!minor || !device_is_added(minor->kdev))
        return;
    {
        irq_lock_guard irq;
        idr_replace_entry(&drm_minor_ids, nullptr, minor->index);
    }
    device_del_record(minor->kdev);
    device_set_drvdata(minor->kdev, nullptr);
}

// The node name of the old control minors is still made and dropped, so
// that running out of memory there fails registration as it always did.
int control_name_check(drm_dev* dev)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET) || !dev->primary)
        return 0;
    // A primary minor with index 0 gives "controlD64".
    char* name = alloc_printf(ALLOC_KERNEL, "controlD%d", dev->primary->index + drm_control_minor_base);
    if (!name)
        return -ENOMEM;
    kfree(name);
    return 0;
}

// The inode and the mount pin are held as a pair, so a null anon_inode means that neither is held.
// The parent reference dropped here is the one taken in drm_dev_setup.
void drm_dev_init_release(drm_dev* dev, void*)
{
    if (dev->anon_inode) {
        zuv_inode_put(dev->anon_inode);
        internal_mount_put(&drm_fs_mnt, &drm_fs_cnt);
        dev->anon_inode = nullptr;
    }
    device_put_ref(dev->dev);
    dev->dev = nullptr;
}

// On success the caller owns an inode and one mount pin; on error it owns neither.
zuv_inode* drm_fs_inode_new()
{
    int err = zuv_internal_mount_pin(&drm_fs_type, &drm_fs_mnt, &drm_fs_cnt);
    if (err) {
        drm_error_print("Cannot mount pseudo fs: %d\n", err);
        return ERR_PTR<zuv_inode>(err);
    }
    zuv_inode* inode = zuv_inode_alloc(drm_fs_mnt->sb);
    if (IS_ERR(inode))
        internal_mount_put(&drm_fs_mnt, &drm_fs_cnt);
    return inode;
}

const char* parent_name(const zuv_device* parent)
{
    return parent->init_name ? parent->init_name : parent->kobj.name;
}

// The driver's release runs while the managed resources still exist. The memory goes last because
// dev itself may lie inside it, so nothing may touch dev afterwards. If final_kfree was never set
// in a zeroed allocation, kfree gets null and the memory stays with the caller.
void drm_dev_final_release(drm_dev* dev)
{
    if (dev->driver->release)
        dev->driver->release(dev);
    drm_managed_release_all(dev);
    kfree(dev->managed.final_kfree);
}

}  // namespace

// The wait list points at itself, the empty state of a circular list, so the mutex needs no setup
// at run time.
constinit mutex drm_core_global_mutex = {nullptr, {&drm_core_global_mutex.waiters, &drm_core_global_mutex.waiters}};

// ---------------------------------------------------------------------------
// The core.

int drm_subsystem_init()
{
    drm_connector_types_setup();
    drm_minor_ids = idr_map_initial();
    drm_memcpy_detect_early();

    int err = drm_class_setup();
    if (err < 0) {
        drm_error_print("Cannot create DRM class: %d\n", err);
        drm_core_teardown();
        return err;
    }
    err = chrdev_register_stub(DRM_MAJOR, "drm", &drm_stub_fops);
    if (err < 0) {
        drm_core_teardown();
        return err;
    }
    // Set last, because drm_dev_setup takes this flag as proof that the steps above have
    // succeeded.
    drm_core_ready = true;
    drm_debug_print(DRM_DBG_CAT_CORE, "Initialized\n");
    return 0;
}

// Also called from the error paths of drm_subsystem_init, so a step here can meet a part that was
// never set up.
void drm_core_teardown()
{
    chrdev_unregister_nop(DRM_MAJOR, "drm");
    drm_class_teardown();
    idr_teardown(&drm_minor_ids);
    drm_connector_types_teardown();
    drm_core_ready = false;
}

const char* zuv_drm_driver_name(const drm_dev* dev) { return dev->driver->name; }

// ---------------------------------------------------------------------------
// Devices.

int drm_dev_setup(drm_dev* dev, const drm_driver_desc* driver, zuv_device* parent)
{
    if (!drm_core_ready) {
        drm_error_print("DRM core is not initialized\n");
        return -ENODEV;
    }
    if (!parent) {
        zuv_warn(drv_warn_label, warn_line_no_parent, taint_warn, nullptr);
        return -EINVAL;
    }

    // The returns above have taken nothing, so they undo nothing. From here the device has one
    // reference, owned by the caller, and the managed list must be initialized before anything is
    // added to it.
    refcount_set_to(&dev->ref, 1);
    dev->dev = device_get_ref(parent);
    dev->driver = driver;
    dev->driver_features = ~0u;
    list_init(&dev->managed.resources);
    list_init(&dev->filelist);
    list_init(&dev->filelist_internal);
    list_init(&dev->vblank_event_list);
    list_init(&dev->clientlist);
    mutex_setup(&dev->struct_mutex, "&dev->struct_mutex", nullptr);
    mutex_setup(&dev->filelist_mutex, "&dev->filelist_mutex", nullptr);
    mutex_setup(&dev->clientlist_mutex, "&dev->clientlist_mutex", nullptr);
    mutex_setup(&dev->master_mutex, "&dev->master_mutex", nullptr);

    // Comes before the other resources, so that one call at err_release can undo any later
    // failure.
    int err = drm_managed_add_action_or_run(dev, drm_dev_init_release, nullptr, "drm_dev_init_release");
    if (err)
        return err;

    zuv_inode* inode = drm_fs_inode_new();
    if (IS_ERR(inode)) {
        err = static_cast<int>(PTR_ERR(inode));
        drm_error_print("Cannot allocate anonymous inode: %d\n", err);
        goto err_release;
    }
    dev->anon_inode = inode;

    if (drm_core_check_feature(dev, DRIVER_RENDER)) {
        err = drm_minor_create(dev, DRM_MINOR_RENDER);
        if (err)
            goto err_release;
    }
    // The primary minor is made for every device; the success message in drm_dev_publish reads its
    // index without a null test.
    err = drm_minor_create(dev, DRM_MINOR_PRIMARY);
    if (err)
        goto err_release;

    if (drm_core_check_feature(dev, DRIVER_GEM)) {
        err = drm_gem_setup(dev);
        if (err) {
            drm_error_print("Cannot initialize graphics execution manager (GEM)\n");
            goto err_release;
        }
    }

    err = drm_dev_store_unique_name(dev, parent_name(parent));
    if (err)
        goto err_release;
    return 0;

err_release:
    // Releases what hangs off the device but not its own memory, which the caller must free. The
    // driver's release callback does not run on this path.
    drm_managed_release_all(dev);
    return err;
}

// The drm_dev lies offset bytes into a larger zeroed container, and the container is what gets
// returned. The action added to the parent drops the first reference, so the caller must not drop
// it as well.
void* drm_dev_alloc_embedded(zuv_device* parent, const drm_driver_desc* driver, usize size, usize offset)
{
    void* container = kzalloc(size, ALLOC_KERNEL);
    if (!container)
        return ERR_PTR<void>(-ENOMEM);
    auto* dev = reinterpret_cast<drm_dev*>(static_cast<u8*>(container) + offset);

    int err = drm_dev_setup(dev, driver, parent);
    if (err)
        goto err_free;
    err = devm_action_add(parent, drm_dev_put_action, dev);
    if (err) {
        // final_kfree is not set yet, so this last drop runs the releases and leaves the container
        // to the kfree below. Setting it any earlier would free the container twice.
        drm_device_unref(dev);
        goto err_free;
    }
    drm_managed_set_final_free(dev, container);
    return container;

err_free:
    kfree(container);
    return ERR_PTR<void>(err);
}

// Nothing is tied to the parent's cleanup here: the caller holds the first reference and has to
// drop it with drm_device_unref.
drm_dev* drm_dev_alloc_plain(const drm_driver_desc* driver, zuv_device* parent)
{
    auto* dev = static_cast<drm_dev*>(kzalloc(sizeof(drm_dev), ALLOC_KERNEL));
    if (!dev)
        return ERR_PTR<drm_dev>(-ENOMEM);
    int err = drm_dev_setup(dev, driver, parent);
    if (err) {
        kfree(dev);
        return ERR_PTR<drm_dev>(err);
    }
    drm_managed_set_final_free(dev, dev);
    return dev;
}

bool drm_dev_needs_global_lock(const drm_dev* dev)
{
    return drm_core_check_feature(dev, DRIVER_LEGACY) || dev->driver->load || dev->driver->unload ||
           dev->driver->lastclose;
}

int drm_dev_publish(drm_dev* dev, unsigned long flags)
{
    const drm_driver_desc* driver = dev->driver;
    if (!driver->load)
        drm_mode_config_check(dev);
    if (!dev->managed.final_kfree)
        zuv_warn(drv_warn_label, warn_line_no_final_free, taint_warn, nullptr);

    bool locked = drm_dev_needs_global_lock(dev);
    if (locked)
        zuv_mutex_acquire(&drm_core_global_mutex);

    int err = drm_minor_register(dev, DRM_MINOR_RENDER);
    if (!err)
        err = drm_minor_register(dev, DRM_MINOR_PRIMARY);
    if (!err)
        err = control_name_check(dev);
    if (!err) {
        // Both flags are set before the driver's load, so entry sections succeed while it runs. A
        // failed earlier attempt leaves unplugged set, which is why it is cleared here.
        dev->registered = true;
        dev->unplugged = false;
        if (driver->load)
            err = driver->load(dev, flags);
        if (!err && drm_core_check_feature(dev, DRIVER_MODESET)) {
            err = drm_mode_config_publish_all(dev);
            // Unload runs only when publishing the mode objects fails. A load that returns an
            // error gets no unload call and has to clean up after itself.
            if (err && driver->unload)
                driver->unload(dev);
        }
    }

    if (!err) {
        zuv_printk(KERN_INFO "[drm] Initialized %s %d.%d.%d %s for %s on minor %d\n", driver->name, driver->major,
                   driver->minor, driver->patchlevel, driver->date,
                   dev->dev ? parent_name(dev->dev) : "virtual device", dev->primary->index);
    } else {
        // Nobody may keep using what registration half made.
        dev->unplugged = true;
        dev->registered = false;
        // Waits for the sections that still saw the device as plugged before the nodes are taken
        // away. Both minors are then unregistered whichever step failed.
        srcu_wait_grace_period(&drm_unplug_srcu);
        (void)control_name_check(dev);
        drm_minor_unregister(dev, DRM_MINOR_PRIMARY);
        drm_minor_unregister(dev, DRM_MINOR_RENDER);
    }

    if (locked)
        zuv_mutex_release(&drm_core_global_mutex);
    return err;
}

// Neither marks the device unplugged nor drops a reference; drm_dev_detach and
// drm_dev_withdraw_and_unref each add one of these. Clients and mode objects go before the
// driver's unload, and the minors go last.
void drm_dev_withdraw(drm_dev* dev)
{
    if (drm_core_check_feature(dev, DRIVER_LEGACY))
        drm_dev_run_lastclose(dev);
    dev->registered = false;
    drm_device_clients_release(dev);
    if (drm_core_check_feature(dev, DRIVER_MODESET))
        drm_mode_config_unpublish_all(dev);
    if (dev->driver->unload)
        dev->driver->unload(dev);
    (void)control_name_check(dev);
    drm_minor_unregister(dev, DRM_MINOR_PRIMARY);
    drm_minor_unregister(dev, DRM_MINOR_RENDER);
}

void drm_dev_detach(drm_dev* dev)
{
    // Entry sections begun before this see the device whole; later ones fail.
    dev->unplugged = true;
    // After this wait no section that began before the flag was set is still running, so the
    // withdrawal cannot pull the device from under one. Calling this from inside such a section
    // would wait for itself.
    srcu_wait_grace_period(&drm_unplug_srcu);
    drm_dev_withdraw(dev);
    if (dev->anon_inode)
        mapping_unmap_range_nop(dev->anon_inode->mapping, 0, 0, 1);
}

void drm_dev_withdraw_and_unref(drm_dev* dev)
{
    if (!dev) {
        drm_error_print("cleanup called no dev\n");
        return;
    }
    drm_dev_withdraw(dev);
    drm_device_unref(dev);
}

void drm_device_ref(drm_dev* dev)
{
    if (dev)
        refcount_acquire(&dev->ref);
}

void drm_device_unref(drm_dev* dev)
{
    if (dev && refcount_release_test(&dev->ref))
        drm_dev_final_release(dev);
}

void drm_dev_put_action(void* dev) { drm_device_unref(static_cast<drm_dev*>(dev)); }

// On true the section is open and idx must be handed to drm_dev_exit_section; on false it is
// already closed. The flag is read only after the section begins, so a grace-period wait covers
// any reader that saw it clear.
bool drm_dev_enter_section(drm_dev* dev, int* idx)
{
    *idx = srcu_read_section_begin(&drm_unplug_srcu);
    if (dev->unplugged) {
        srcu_read_section_end(&drm_unplug_srcu, *idx);
        return false;
    }
    return true;
}

void drm_dev_exit_section(int idx) { srcu_read_section_end(&drm_unplug_srcu, idx); }

// The reference is taken in the same interrupt-off section as the lookup, so the device is already
// held when that section ends. On success the caller owes a drm_minor_dev_put.
drm_minor* drm_minor_acquire_by_id(u32 id)
{
    drm_minor* minor;
    {
        irq_lock_guard irq;
        minor = static_cast<drm_minor*>(idr_lookup(&drm_minor_ids, id));
        if (minor && minor->dev)
            drm_device_ref(minor->dev);
        else
            minor = nullptr;
    }
    if (!minor)
        return ERR_PTR<drm_minor>(-ENODEV);

    int idx;
    // This is only a test: the section is closed again at once, so the device can still be
    // detached after the return. The reference keeps its memory, not its plugged state.
    if (!drm_dev_enter_section(minor->dev, &idx)) {
        drm_device_unref(minor->dev);
        return ERR_PTR<drm_minor>(-ENODEV);
    }
    drm_dev_exit_section(idx);
    return minor;
}

void drm_minor_dev_put(drm_minor* minor) { drm_device_unref(minor->dev); }

// The copy is made before the old name is freed, so running out of memory keeps the old name, and
// name may even point at dev->unique.
int drm_dev_store_unique_name(drm_dev* dev, const char* name)
{
    char* copy = drm_managed_strdup(dev, name, ALLOC_KERNEL);
    if (!copy)
        return -ENOMEM;
    drm_managed_free(dev, dev->unique);
    dev->unique = copy;
    return 0;
}

// Requires dev->dev to be part of a PCI device. The first number is always 0, so bus 3, slot 0,
// function 1 gives "pci:0000:03:00.1". The old string is freed only once the new one exists, and
// unique_len leaves out the terminating null.
int drm_pci_unique_name(drm_dev* dev, drm_master_state* master)
{
    const zuv_pci_dev* pdev = to_pci_dev(dev->dev);
    char* unique = alloc_printf(ALLOC_KERNEL, "pci:%04x:%02x:%02x.%d", 0, pdev->bus->number, pci_slot(pdev->devfn),
                                pci_func(pdev->devfn));
    if (!unique)
        return -ENOMEM;
    kfree(master->unique);
    master->unique = unique;
    master->unique_len = static_cast<u32>(strlen(unique));
    return 0;
}

}  // namespace vmod
