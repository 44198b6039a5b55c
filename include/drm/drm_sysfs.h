// The "drm" device class, the device records of minors and connectors with
// the connector attributes, and the change events of a device. This host's
// device model keeps the records but exposes no attribute files and
// delivers no events: events are built and handed over all the same.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_connector;
struct drm_kms_property;
struct drm_minor;
struct zuv_class;
struct zuv_device;

// The class, with its "version" attribute; null outside set-up.
extern zuv_class* drm_class;

[[nodiscard]] int drm_class_setup();
void drm_class_teardown();

// A minor's device record in the class (not added yet), or an error pointer.
zuv_device* drm_minor_device_new(drm_minor* minor);
// For other users of the class: -ENOENT when it does not exist.
[[nodiscard]] int drm_class_register_device(zuv_device* dev);
void drm_class_unregister_device(zuv_device* dev);

// A connector's device record "card%d-%s" under the primary minor's.
[[nodiscard]] int drm_sysfs_add_connector(drm_kms_connector* connector);
void drm_sysfs_remove_connector(drm_kms_connector* connector);

void drm_sysfs_send_hotplug(drm_dev* dev);
void drm_sysfs_send_lease_event(drm_dev* dev);
void drm_sysfs_send_connector_property_event(drm_kms_connector* connector, drm_kms_property* property);

}  // namespace vmod
