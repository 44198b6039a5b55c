// The device model: device records with parents, buses, drivers and
// classes, and the device messages. There is no sysfs, no uevent and no bus
// matching here; devices are found through the records that own them.
#pragma once

#include <vantu/kobject.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct zuv_device;
struct zuv_device_driver;
struct attribute_group;

// A kind of device; its release serves devices that have none of their own.
struct zuv_device_type {
    const char* name;
    void (*release)(zuv_device* dev);
};

struct zuv_bus_type {
    const char* name;
    int (*match)(zuv_device* dev, zuv_device_driver* drv);
    int (*probe)(zuv_device* dev);
    void (*remove)(zuv_device* dev);
};

// The generic part of a driver; bus drivers embed it.
struct zuv_device_driver {
    const char* name;
    zuv_bus_type* bus;
    int (*probe)(zuv_device* dev);
    int (*remove)(zuv_device* dev);
    void (*shutdown)(zuv_device* dev);
    const void* pm;  // power-management operations of the bus driver
};

// A device class: 60 bytes, zeroed, named.
struct zuv_class {
    const char* name;
    const attribute_group* const* class_groups;
    const attribute_group* const* dev_groups;
    int (*dev_uevent)(const zuv_device* dev, void* env);
    char* (*devnode)(const zuv_device* dev, u16* mode);
    void (*class_release)(zuv_class* cls);
    void (*dev_release)(zuv_device* dev);
    u32 reserved[8];
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(zuv_class, devnode, 16);
VMOD_CHECK_OFFSET(zuv_class, dev_release, 24);
VMOD_CHECK_SIZE(zuv_class, 60);
#endif

struct zuv_device {
    zuv_kobject kobj;  // the device's name and reference count
    zuv_device* parent;
    const char* init_name;  // taken as the name when the device is added
    const zuv_device_type* type;
    zuv_bus_type* bus;
    zuv_device_driver* driver;
    void* driver_data;
    mutex lock;  // "&dev->mutex"
    list_head links[3];
    u64* dma_mask;
    u64 coherent_dma_mask;
    list_head dma_pools;
    u32 devt;
    list_head devres_head;  // managed resources, oldest first
    zuv_class* cls;
    const attribute_group* const* groups;
    void (*release)(zuv_device* dev);
    void* fwnode;  // never set here
    u32 reserved[22];
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(zuv_device, parent, 36);
VMOD_CHECK_OFFSET(zuv_device, init_name, 40);
VMOD_CHECK_OFFSET(zuv_device, type, 44);
VMOD_CHECK_OFFSET(zuv_device, bus, 48);
VMOD_CHECK_OFFSET(zuv_device, driver, 52);
VMOD_CHECK_OFFSET(zuv_device, driver_data, 56);
VMOD_CHECK_OFFSET(zuv_device, lock, 60);
VMOD_CHECK_OFFSET(zuv_device, dma_mask, 96);
VMOD_CHECK_OFFSET(zuv_device, coherent_dma_mask, 100);
VMOD_CHECK_OFFSET(zuv_device, devt, 116);
VMOD_CHECK_OFFSET(zuv_device, devres_head, 120);
VMOD_CHECK_OFFSET(zuv_device, cls, 128);
VMOD_CHECK_OFFSET(zuv_device, release, 136);
VMOD_CHECK_SIZE(zuv_device, 232);
#endif

// Devices of the platform bus. The host has no platform devices: the bus
// type exists so that callers can tell such a device apart.
struct platform_device {
    const char* name;
    s32 id;
    zuv_device dev;
    void* platform_data;  // the registration's copy of the data
};
struct io_resource;
// What registering a platform device takes; the resources and the data
// are copied.
struct platform_device_info {
    zuv_device* parent;
    const char* name;
    s32 id;
    const io_resource* res;
    u32 num_res;
    const void* data;
    usize size_data;
    u64 dma_mask;
};
extern zuv_bus_type platform_bus_type;

// The name messages show: the init name until the device is added.
inline const char* device_name(const zuv_device* dev) { return dev->init_name ? dev->init_name : dev->kobj.name; }
inline void* device_get_drvdata(const zuv_device* dev) { return dev->driver_data; }
inline void device_set_drvdata(zuv_device* dev, void* data) { dev->driver_data = data; }
inline bool device_is_added(const zuv_device* dev) { return (dev->kobj.state & KOBJECT_ADDED) != 0; }

// ---------------------------------------------------------------------------
// Records.

// One reference, the device type, the mutex, empty lists.
void device_init_record(zuv_device* dev);
[[nodiscard]] int device_name_set(zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Names the device from its init name (else "dev" and its address when it
// has no name), holds its parent and marks it added. 0, or -ENOMEM when it
// cannot be named; the device is then left as it was.
[[nodiscard]] int device_add_record(zuv_device* dev);
// Lets go of the parent that adding held and clears the added flag.
void device_del_record(zuv_device* dev);
[[nodiscard]] int device_register_record(zuv_device* dev);
void device_unregister_record(zuv_device* dev);
zuv_device* device_get_ref(zuv_device* dev);
// The last reference releases the managed resources, then the device.
void device_put_ref(zuv_device* dev);

// A new added device freed with its last reference, or ERR_PTR(-ENOMEM).
[[nodiscard]] zuv_device* device_create_with_groups(zuv_class* cls, zuv_device* parent, u32 devt, void* driver_data,
                                                    const attribute_group* const* groups, const char* fmt,
                                                    va_list args) __attribute__((format(printf, 6, 0)));
[[nodiscard]] zuv_device* device_create_named(zuv_class* cls, zuv_device* parent, u32 devt, void* driver_data,
                                              const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// The driver's name, else the bus's, else the class's, else "".
const char* device_driver_label(const zuv_device* dev);
// 1 when the device is bound to drv.
int device_bound_to(const zuv_device* dev, const zuv_device_driver* drv);

// A class record holding name (not copied), or ERR_PTR(-ENOMEM).
[[nodiscard]] zuv_class* device_class_create(void* owner, const char* name);
// Null and error values pass.
void device_class_free(zuv_class* cls);

// ---------------------------------------------------------------------------
// Device messages: "<level><driver label> <device name>: <message>", or
// "<level>(NULL device *): <message>" without a device.

void dev_vprint(const char* level, const zuv_device* dev, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
void dev_print_level(const char* level, const zuv_device* dev, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dev_print_emerg(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_alert(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_crit(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_err(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_warn(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_notice(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_info(const zuv_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vmod
