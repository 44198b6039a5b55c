// The "drm" class, the device records of minors and connectors, the
// connector attributes and the change events.
#include <drm/drm_sysfs.h>

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/sysfs.h>

namespace vmod {

// Publishes graphics devices and their connectors as device records under one class, and reports
// changes to user space. drm_class_setup must run before minors are registered, as drm_class is
// shared by the minor and connector paths and is null outside its lifetime. A connector's record
// hangs below the primary minor's and carries the connector as driver data, which the attribute
// callbacks use to find their way back. Change events also go out through the primary minor's
// record, so it must exist before one is sent.
zuv_class* drm_class;

namespace {

constexpr const char* sysfs_warn_label = "drm_sysfs";
constexpr int warn_line_property_detached = 364;
constexpr int uevent_change = 2;

const zuv_device_type drm_minor_device_type = {"drm_minor", nullptr};

s32 version_show(zuv_class*, const class_attribute*, char* buf)
{
    return str_printf_clamped(buf, sysfs_page_size, "%s\n", "drm 1.1.0 20060810");
}

const class_attribute class_attr_version = {{"version", 0444}, version_show, nullptr};

// Places the node in the dri directory, so card0 becomes dri/card0. init_name wins when set;
// otherwise the kobject's name is used. The string is allocated for the caller.
char* drm_devnode(const zuv_device* dev, u16*)
{
    return alloc_printf(ALLOC_KERNEL, "dri/%s", dev->init_name ? dev->init_name : dev->kobj.name);
}

// Runs when the last reference to a minor's record goes, and frees the memory that
// drm_minor_device_new allocated.
void drm_sysfs_release(zuv_device* dev) { kfree(dev); }

// ---------------------------------------------------------------------------
// Connector attributes.

drm_kms_connector* sysfs_connector_of(zuv_device* kdev) { return static_cast<drm_kms_connector*>(device_get_drvdata(kdev)); }

s32 status_store(zuv_device* kdev, device_attribute*, const char* buf, usize count)
{
    drm_kms_connector* connector = sysfs_connector_of(kdev);
    drm_dev* dev = connector->dev;
    // Interruptible, so a writer stuck behind a long mode-setting operation can be killed or
    // interrupted; nothing has changed at that point.
    int ret = zuv_mutex_acquire_intr(&dev->mode_config.mutex);
    if (ret)
        return ret;

    // Kept to tell whether the write changed anything. An unknown word leaves force as it was and
    // returns -EINVAL.
    int old_force = connector->force;
    if (string_equal_lines(buf, "detect"))
        connector->force = DRM_FORCE_UNSPECIFIED;
    else if (string_equal_lines(buf, "on"))
        connector->force = DRM_FORCE_ON;
    else if (string_equal_lines(buf, "on-digital"))
        connector->force = DRM_FORCE_ON_DIGITAL;
    else if (string_equal_lines(buf, "off"))
        connector->force = DRM_FORCE_OFF;
    else
        ret = -EINVAL;

    // DRM_FORCE_UNSPECIFIED is 0, so writing "detect" probes again even when nothing changed,
    // while repeating "on" does not.
    if (old_force != connector->force || !connector->force) {
        drm_device_debug(dev, DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] force updated from %d to %d or reprobing\n",
                         connector->base.id, connector->name, old_force, connector->force);
        // Called with the mode_config mutex still held, so the probe and the new force value are
        // seen together by others that take it.
        connector->funcs->fill_modes(connector, static_cast<u32>(dev->mode_config.max_width),
                                     static_cast<u32>(dev->mode_config.max_height));
    }
    zuv_mutex_release(&dev->mode_config.mutex);
    return ret ? ret : static_cast<s32>(count);
}

// The reads below format nothing on this host; the names are still looked
// up, as the mode-setting core expects of its readers.
s32 status_show(zuv_device* kdev, device_attribute*, char*)
{
    (void)drm_connector_status_text(sysfs_connector_of(kdev)->status);
    return 0;
}

s32 dpms_show(zuv_device* kdev, device_attribute*, char*)
{
    (void)drm_dpms_mode_text(sysfs_connector_of(kdev)->dpms);
    return 0;
}

s32 enabled_show(zuv_device*, device_attribute*, char*) { return 0; }

s32 modes_show(zuv_device* kdev, device_attribute*, char* buf)
{
    drm_kms_connector* connector = sysfs_connector_of(kdev);
    // Keeps the mode list from changing during the walk; a probe started by status_store rewrites
    // it under the same mutex.
    mutex_guard lock(&connector->dev->mode_config.mutex);
    // Clamped: a long list stops at the page instead of running past it.
    usize written = 0;
    for (list_head* l = connector->modes.next; l != &connector->modes; l = l->next) {
        const drm_kms_mode* mode = container_of(l, &drm_kms_mode::head);
        // Each name goes after the last one within the space left: "1920x1080" and its newline
        // take 10 bytes, so the next starts at buf + 10 with 10 bytes less.
        written += static_cast<usize>(str_printf_clamped(buf + written, sysfs_page_size - written, "%s\n", mode->name));
    }
    return static_cast<s32>(written);
}

s32 edid_read(zuv_file*, zuv_kobject* kobj, bin_attribute*, char* buf, s64 offset, usize count)
{
    drm_kms_connector* connector = sysfs_connector_of(container_of(kobj, &zuv_device::kobj));
    // The blob pointer can be replaced by a new probe, so it is read and copied from under the
    // mutex.
    mutex_guard lock(&connector->dev->mode_config.mutex);
    const drm_kms_blob* blob = connector->edid_blob_ptr;
    // The sign is tested before the cast, since a negative offset would turn into a huge unsigned
    // one. Returning 0 tells the reader that it has reached the end.
    if (!blob || !blob->data || offset < 0 || static_cast<u64>(offset) >= blob->length)
        return 0;
    // With a 256-byte blob, a read of 4096 at offset 128 is cut to 128 bytes, and the next one at
    // 256 returns 0.
    usize left = blob->length - static_cast<u32>(offset);
    if (count > left)
        count = left;
    memcpy(buf, static_cast<const u8*>(blob->data) + offset, count);
    return static_cast<s32>(count);
}

// The only writable attribute here, and only for the owner; its mode must agree with the store
// callback being set.
device_attribute dev_attr_status = {{"status", 0644}, status_show, status_store};
device_attribute dev_attr_enabled = {{"enabled", 0444}, enabled_show, nullptr};
device_attribute dev_attr_dpms = {{"dpms", 0444}, dpms_show, nullptr};
device_attribute dev_attr_modes = {{"modes", 0444}, modes_show, nullptr};
bin_attribute bin_attr_edid = {{"edid", 0444}, 0, edid_read, nullptr};

// The list ends at the null entry; a new attribute must go before it.
attribute* const connector_dev_attrs[] = {&dev_attr_status.attr, &dev_attr_enabled.attr, &dev_attr_dpms.attr,
                                          &dev_attr_modes.attr, nullptr};
bin_attribute* const connector_bin_attrs[] = {&bin_attr_edid, nullptr};
// The group has no name, so its attributes appear directly in the connector's directory.
const attribute_group connector_dev_group = {nullptr, connector_dev_attrs, connector_bin_attrs};
const attribute_group* const connector_dev_groups[] = {&connector_dev_group, nullptr};

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// from the sixth on against the fifth.
zuv_device* create_with_groups(zuv_class* cls, zuv_device* parent, void* data, const attribute_group* const* groups,
                               const char* fmt, ...) __attribute__((format(printf, 5, 6)));

zuv_device* create_with_groups(zuv_class* cls, zuv_device* parent, void* data, const attribute_group* const* groups,
                               const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The device number is 0, so a connector gets a directory and attributes but no device node.
    zuv_device* dev = device_create_with_groups(cls, parent, 0, data, groups, fmt, args);
    va_end(args);
    return dev;
}

void send_change_event(drm_dev* dev, char** env)
{
    uevent_send_stub(&dev->primary->kdev->kobj, uevent_change, env);
}

}  // namespace

// ---------------------------------------------------------------------------
// The class.

int drm_class_setup()
{
    zuv_class* cls = device_class_create(nullptr, "drm");
    if (IS_ERR(cls))
        return static_cast<int>(PTR_ERR(cls));
    int err = class_file_create_stub(cls, &class_attr_version);
    // On failure the class is freed again and drm_class stays null, which makes later
    // registrations fail with -ENOENT.
    if (err) {
        device_class_free(cls);
        drm_class = nullptr;
        return err;
    }
    cls->devnode = drm_devnode;
    // Published last, when the class is complete.
    drm_class = cls;
    return 0;
}

void drm_class_teardown()
{
    // Lets teardown run after a failed setup or a second time.
    if (!drm_class)
        return;
    class_file_remove_nop(drm_class, &class_attr_version);
    device_class_free(drm_class);
    drm_class = nullptr;
}

// Builds the record for a minor without making it visible; drm_class_register_device does that
// later. The caller receives the initial reference or an error pointer.
zuv_device* drm_minor_device_new(drm_minor* minor)
{
    auto* kdev = static_cast<zuv_device*>(kzalloc(sizeof(zuv_device), ALLOC_KERNEL));
    if (!kdev)
        return ERR_PTR<zuv_device>(-ENOMEM);
    device_init_record(kdev);
    kdev->type = &drm_minor_device_type;
    kdev->devt = dev_make(DRM_MAJOR, minor->index);
    kdev->cls = drm_class;
    kdev->parent = minor->dev->dev;
    kdev->driver_data = minor;
    // Must be set before anything below can fail, because dropping the last reference is what
    // frees the record.
    kdev->release = drm_sysfs_release;
    // The prefix follows the minor's type: a render minor with index 128 becomes renderD128, any
    // other with index 0 becomes card0.
    int err = device_name_set(kdev, minor->type == DRM_MINOR_RENDER ? "renderD%d" : "card%d", minor->index);
    if (err) {
        // Once initialised, the record is reference counted, so it is released by dropping the
        // reference and not by kfree.
        device_put_ref(kdev);
        return ERR_PTR<zuv_device>(err);
    }
    return kdev;
}

int drm_class_register_device(zuv_device* dev)
{
    if (!drm_class)
        return -ENOENT;
    dev->cls = drm_class;
    return device_add_record(dev);
}

// Only takes the record out of the system; the memory stays until its last reference is dropped.
void drm_class_unregister_device(zuv_device* dev) { device_del_record(dev); }

// ---------------------------------------------------------------------------
// Connectors.

int drm_sysfs_add_connector(drm_kms_connector* connector)
{
    // A second call is harmless, as a connector has at most one record.
    if (connector->kdev)
        return 0;
    drm_dev* dev = connector->dev;
    drm_device_debug(dev, DRM_DBG_CAT_KMS, "adding \"%s\" to sysfs\n", connector->name);
    // Connector HDMI-A-1 on minor 0 becomes card0-HDMI-A-1. The connector passed as data is what
    // sysfs_connector_of returns in the callbacks.
    zuv_device* kdev = create_with_groups(drm_class, dev->primary->kdev, connector, connector_dev_groups, "card%d-%s",
                                          dev->primary->index, connector->name);
    if (IS_ERR(kdev)) {
        drm_error_print("failed to register connector device: %ld\n", PTR_ERR(kdev));
        return static_cast<int>(PTR_ERR(kdev));
    }
    // Stored only on success, so drm_sysfs_remove_connector does nothing after a failed add.
    connector->kdev = kdev;
    return 0;
}

void drm_sysfs_remove_connector(drm_kms_connector* connector)
{
    if (!connector->kdev)
        return;
    drm_device_debug(connector->dev, DRM_DBG_CAT_KMS, "removing \"%s\" from sysfs\n", connector->name);
    device_unregister_record(connector->kdev);
    // Cleared so that a repeated removal does nothing and the connector can be added again.
    connector->kdev = nullptr;
}

// ---------------------------------------------------------------------------
// Events.

void drm_sysfs_send_hotplug(drm_dev* dev)
{
    // A writable local array, because the environment is passed as char**; the list ends with a
    // null pointer.
    char event[] = "HOTPLUG=1";
    char* env[] = {event, nullptr};
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "generating hotplug event\n");
    send_change_event(dev, env);
}

void drm_sysfs_send_lease_event(drm_dev* dev)
{
    char event[] = "LEASE=1";
    char* env[] = {event, nullptr};
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "generating lease event\n");
    send_change_event(dev, env);
}

void drm_sysfs_send_connector_property_event(drm_kms_connector* connector, drm_kms_property* property)
{
    drm_dev* dev = connector->dev;
    // A property not attached to the connector only raises a warning; the event is still sent.
    if (!drm_object_find_attached_property(&connector->base, property->base.id))
        zuv_warn(sysfs_warn_label, warn_line_property_detached, taint_warn, nullptr);

    char hotplug[] = "HOTPLUG=1";
    // "CONNECTOR=" is 10 characters, a 32-bit id at most 10 digits, and the terminator makes 21.
    // "PROPERTY=" needs one less.
    char conn_id[21];
    char prop_id[21];
    str_printf(conn_id, sizeof conn_id, "CONNECTOR=%u", connector->base.id);
    str_printf(prop_id, sizeof prop_id, "PROPERTY=%u", property->base.id);
    // HOTPLUG=1 comes along with the two ids, so a listener that knows only the general event
    // still reacts.
    char* env[] = {hotplug, conn_id, prop_id, nullptr};
    drm_device_debug(dev, DRM_DBG_CAT_CORE, "generating connector status event\n");
    send_change_event(dev, env);
}

}  // namespace vmod
