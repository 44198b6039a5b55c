// The device model: named objects and their release chain, device records,
// classes, device messages and backlight devices.
#include <vantu/backlight.h>
#include <vantu/device.h>
#include <vantu/kobject.h>

#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Objects of kobject_create_named are bare blocks.
void named_object_release(zuv_kobject* obj) { kfree(obj); }
constexpr kobject_type named_object_type = {named_object_release};

// Declared ahead because the type below needs its address, while the body uses the device's own
// release rules.
void device_object_release(zuv_kobject* obj);
constexpr kobject_type device_object_type = {device_object_release};

// obj's last reference is gone. Its release may free it, so the name and
// parent are read first; each parent whose last reference obj held goes
// the same way.
void kobject_release_chain(zuv_kobject* obj)
{
    // A loop instead of recursion keeps stack use flat however deep the parents go. If three
    // nested objects are held only by their children, dropping the innermost frees all three in
    // three turns.
    while (obj) {
        const char* name = obj->name;
        zuv_kobject* parent = obj->parent;
        const kobject_type* type = obj->type;
        if (type && type->release)
            type->release(obj);
        // Freed after the release callback, which may therefore still read the object's name.
        kfree_maybe_const(name);
        // The child's reference on its parent is given back here. Other holders of the parent end
        // the walk.
        if (!parent || !refcount_release_test(&parent->refcount))
            return;
        obj = parent;
    }
}

int kobject_add_vnamed(zuv_kobject* obj, zuv_kobject* parent, const char* fmt, va_list args)
{
    if (fmt) {
        int err = kobject_name_vset(obj, fmt, args);
        if (err)
            return err;
    }
    // Taken after naming, the one step that can fail. On an error obj->parent is left as it was,
    // so dropping a freshly set up object does not give back a reference it never took.
    kobject_get_ref(parent);
    obj->parent = parent;
    obj->state |= KOBJECT_ADDED;
    return 0;
}

// Managed resources go before the device itself, so that their release
// operations still find it whole.
void device_object_release(zuv_kobject* obj)
{
    zuv_device* dev = container_of(obj, &zuv_device::kobj);
    devres_release_all(dev);
    // Only the first release found runs: the device's own, then its type's, then its class's. With
    // none of them the record's memory is left alone, which suits a device embedded in storage
    // owned elsewhere.
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->cls && dev->cls->dev_release)
        dev->cls->dev_release(dev);
}

// Matches the kzalloc in device_create_with_groups.
void free_device_record(zuv_device* dev) { kfree(dev); }

zuv_device* device_create_with_groups_list(zuv_class* cls, zuv_device* parent, u32 devt, void* driver_data,
                                           const attribute_group* const* groups, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

zuv_device* device_create_with_groups_list(zuv_class* cls, zuv_device* parent, u32 devt, void* driver_data,
                                           const attribute_group* const* groups, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    zuv_device* dev = device_create_with_groups(cls, parent, devt, driver_data, groups, fmt, args);
    va_end(args);
    return dev;
}

// The device is embedded in the backlight record, so its last reference frees the whole record,
// not the device part.
void backlight_record_release(zuv_device* dev) { kfree(container_of(dev, &zuv_backlight_dev::dev)); }

}  // namespace

// ---------------------------------------------------------------------------
// Objects.

void kobject_setup(zuv_kobject* obj, const kobject_type* type)
{
    // Wipes the name, parent and count, so it must not be run on an object already in use. The
    // caller ends up owning the single reference.
    memset(obj, 0, sizeof *obj);
    list_init(&obj->entry);
    refcount_set_to(&obj->refcount, 1);
    obj->state = KOBJECT_INITIALISED;
    obj->type = type;
}

int kobject_name_vset(zuv_kobject* obj, const char* fmt, va_list args)
{
    // Without a format an existing name is kept and counts as success; an object with no name is
    // refused.
    if (!fmt)
        return obj->name ? 0 : -EINVAL;
    // The new text is built before the old name is freed. A failed allocation thus keeps the old
    // name, and the arguments may point into it.
    char* name = alloc_vprintf(ALLOC_KERNEL, fmt, args);
    if (!name)
        return -ENOMEM;
    kfree_maybe_const(obj->name);
    obj->name = name;
    return 0;
}

int kobject_name_set(zuv_kobject* obj, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_name_vset(obj, fmt, args);
    va_end(args);
    return err;
}

int kobject_add_named(zuv_kobject* obj, zuv_kobject* parent, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_vnamed(obj, parent, fmt, args);
    va_end(args);
    return err;
}

// After an error the object is still set up and holds its first reference, so the caller gets rid
// of it through kobject_ref_drop.
int kobject_setup_and_add(zuv_kobject* obj, const kobject_type* type, zuv_kobject* parent, const char* fmt, ...)
{
    kobject_setup(obj, type);
    va_list args;
    va_start(args, fmt);
    int err = kobject_add_vnamed(obj, parent, fmt, args);
    va_end(args);
    return err;
}

zuv_kobject* kobject_create_named(const char* name, zuv_kobject* parent)
{
    auto* obj = static_cast<zuv_kobject*>(kmalloc(sizeof(zuv_kobject), ALLOC_KERNEL));
    if (!obj)
        return nullptr;
    kobject_setup(obj, &named_object_type);
    // The name goes through "%s" so that a percent sign in it is taken literally. On failure the
    // drop frees the block through named_object_release.
    if (kobject_add_named(obj, parent, "%s", name)) {
        kobject_ref_drop(obj);
        return nullptr;
    }
    return obj;
}

zuv_kobject* kobject_get_ref(zuv_kobject* obj)
{
    if (obj)
        refcount_acquire(&obj->refcount);
    return obj;
}

void kobject_ref_drop(zuv_kobject* obj)
{
    if (obj && refcount_release_test(&obj->refcount))
        kobject_release_chain(obj);
}

// Clears the flag alone. The reference on the parent stays until the object's last reference goes
// and kobject_release_chain gives it back.
void kobject_del_flag(zuv_kobject* obj) { obj->state &= static_cast<u8>(~KOBJECT_ADDED); }

// ---------------------------------------------------------------------------
// Devices.

zuv_bus_type platform_bus_type = {"platform", nullptr, nullptr, nullptr};

// Clears the embedded object but not the rest of the device, so fields such as init_name and
// parent can be filled in before device_register_record.
void device_init_record(zuv_device* dev)
{
    kobject_setup(&dev->kobj, &device_object_type);
    mutex_setup(&dev->lock, "&dev->mutex", nullptr);
    for (list_head& link : dev->links)
        list_init(&link);
    list_init(&dev->dma_pools);
    list_init(&dev->devres_head);
}

int device_name_set(zuv_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_name_vset(&dev->kobj, fmt, args);
    va_end(args);
    return err;
}

// The parent is held through the device's own field, not the object's, so
// that deleting lets go of it exactly once.
int device_add_record(zuv_device* dev)
{
    // init_name is used once: its text is copied into the object's name and the pointer cleared,
    // so a later add does not rename the device.
    if (dev->init_name) {
        int err = kobject_name_set(&dev->kobj, "%s", dev->init_name);
        if (err)
            return err;
        dev->init_name = nullptr;
    }
    if (!dev->kobj.name) {
        int err = kobject_name_set(&dev->kobj, "dev%p", static_cast<void*>(dev));
        if (err)
            return err;
    }
    // Comes after the steps that can fail, so an error return leaves no reference on the parent
    // behind.
    device_get_ref(dev->parent);
    dev->kobj.state |= KOBJECT_ADDED;
    return 0;
}

void device_del_record(zuv_device* dev)
{
    // The flag shows that device_add_record took the parent reference. Since it is cleared below,
    // a second call gives nothing back.
    if ((dev->kobj.state & KOBJECT_ADDED) && dev->parent)
        device_put_ref(dev->parent);
    kobject_del_flag(&dev->kobj);
}

int device_register_record(zuv_device* dev)
{
    device_init_record(dev);
    return device_add_record(dev);
}

void device_unregister_record(zuv_device* dev)
{
    // Deleting comes first because the put may free the device. The put drops the reference that
    // device_init_record set up.
    device_del_record(dev);
    device_put_ref(dev);
}

zuv_device* device_get_ref(zuv_device* dev)
{
    if (dev)
        kobject_get_ref(&dev->kobj);
    return dev;
}

void device_put_ref(zuv_device* dev)
{
    if (dev)
        kobject_ref_drop(&dev->kobj);
}

// Failure is reported as an error pointer, not as null, so callers test with IS_ERR.
zuv_device* device_create_with_groups(zuv_class* cls, zuv_device* parent, u32 devt, void* driver_data,
                                      const attribute_group* const* groups, const char* fmt, va_list args)
{
    auto* dev = static_cast<zuv_device*>(kzalloc(sizeof(zuv_device), ALLOC_KERNEL));
    if (!dev)
        return ERR_PTR<zuv_device>(-ENOMEM);
    device_init_record(dev);
    // Set before anything below can fail, because the error path relies on it to free the record.
    dev->release = free_device_record;
    dev->driver_data = driver_data;
    dev->cls = cls;
    dev->parent = parent;
    dev->groups = groups;
    dev->devt = devt;
    int err = kobject_name_vset(&dev->kobj, fmt, args);
    if (!err)
        err = device_add_record(dev);
    if (err) {
        // A put instead of kfree, so that the name and managed resources go too. No delete is
        // needed: on these paths the parent reference has not been taken.
        device_put_ref(dev);
        return ERR_PTR<zuv_device>(err);
    }
    return dev;
}

zuv_device* device_create_named(zuv_class* cls, zuv_device* parent, u32 devt, void* driver_data, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* name = alloc_vprintf(ALLOC_KERNEL, fmt, args);
    va_end(args);
    // The finished text is passed as an argument to "%s", so percent signs in it are not expanded
    // again. The device formats its own copy, which lets the temporary be freed right after.
    zuv_device* dev = device_create_with_groups_list(cls, parent, devt, driver_data, nullptr, "%s", name ? name : "");
    kfree(name);
    return dev;
}

// The first name found wins, in the order driver, bus, class. The result is never null, so
// dev_vprint can print it directly.
const char* device_driver_label(const zuv_device* dev)
{
    if (dev->driver && dev->driver->name)
        return dev->driver->name;
    if (dev->bus && dev->bus->name)
        return dev->bus->name;
    if (dev->cls && dev->cls->name)
        return dev->cls->name;
    return "";
}

int device_bound_to(const zuv_device* dev, const zuv_device_driver* drv) { return dev->driver == drv ? 1 : 0; }

zuv_class* device_class_create(void* owner, const char* name)
{
    (void)owner;
    auto* cls = static_cast<zuv_class*>(kzalloc(sizeof(zuv_class), ALLOC_KERNEL));
    if (!cls)
        return ERR_PTR<zuv_class>(-ENOMEM);
    // The pointer is kept, not the text, so the string must outlive the class.
    cls->name = name;
    return cls;
}

void device_class_free(zuv_class* cls)
{
    // Accepts what device_class_create returned even when that was an error pointer.
    if (!IS_ERR_OR_NULL(cls))
        kfree(cls);
}

// ---------------------------------------------------------------------------
// Device messages.

void dev_vprint(const char* level, const zuv_device* dev, const char* fmt, va_list args)
{
    // The nested format needs an argument list of its own to point at.
    va_list nested;
    va_copy(nested, args);
    va_format vaf = {fmt, &nested};
    // With driver "foo" and device "card0" the text after the level reads "foo card0: " and then
    // the message.
    if (dev)
        zuv_printk("%s%s %s: %pV", level, device_driver_label(dev), device_name(dev), &vaf);
    else
        zuv_printk("%s(NULL device *): %pV", level, &vaf);
    va_end(nested);
}

void dev_print_level(const char* level, const zuv_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    dev_vprint(level, dev, fmt, args);
    va_end(args);
}

// A variadic function cannot hand its "..." on, so each expansion opens its own argument list and
// passes that to dev_vprint with a fixed level.
#define VMOD_DEV_PRINT_AT(name, level)                        \
    void name(const zuv_device* dev, const char* fmt, ...)    \
    {                                                         \
        va_list args;                                         \
        va_start(args, fmt);                                  \
        dev_vprint(level, dev, fmt, args);                    \
        va_end(args);                                         \
    }

VMOD_DEV_PRINT_AT(dev_print_emerg, KERN_EMERG)
VMOD_DEV_PRINT_AT(dev_print_alert, KERN_ALERT)
VMOD_DEV_PRINT_AT(dev_print_crit, KERN_CRIT)
VMOD_DEV_PRINT_AT(dev_print_err, KERN_ERR)
VMOD_DEV_PRINT_AT(dev_print_warn, KERN_WARNING)
VMOD_DEV_PRINT_AT(dev_print_notice, KERN_NOTICE)
VMOD_DEV_PRINT_AT(dev_print_info, KERN_INFO)

#undef VMOD_DEV_PRINT_AT

// ---------------------------------------------------------------------------
// Backlight devices.

zuv_backlight_dev* backlight_device_create(const char* name, zuv_device* parent, void* driver_data,
                                           const zuv_backlight_ops* ops, const backlight_properties* props)
{
    auto* bd = static_cast<zuv_backlight_dev*>(kzalloc(sizeof(zuv_backlight_dev), ALLOC_KERNEL));
    if (!bd)
        return ERR_PTR<zuv_backlight_dev>(-ENOMEM);
    mutex_setup(&bd->update_lock, "&bd->update_lock", nullptr);
    mutex_setup(&bd->ops_lock, "&bd->ops_lock", nullptr);
    list_init(&bd->entry);
    device_init_record(&bd->dev);
    bd->dev.parent = parent;
    // Must be in place before naming can fail, since the put below frees bd through it.
    bd->dev.release = backlight_record_release;
    // The device is named but not added, so no reference is taken on parent and dropping bd gives
    // none back.
    if (device_name_set(&bd->dev, "%s", name)) {
        device_put_ref(&bd->dev);
        return ERR_PTR<zuv_backlight_dev>(-ENOMEM);
    }
    device_set_drvdata(&bd->dev, driver_data);
    // Properties are copied and stay zero when none are given. The operations are kept by pointer
    // and must outlive the device.
    if (props)
        bd->props = *props;
    bd->ops = ops;
    return bd;
}

void backlight_device_drop(zuv_backlight_dev* bd)
{
    if (!IS_ERR_OR_NULL(bd))
        device_put_ref(&bd->dev);
}

// Gives the drop the void pointer signature that devm_action_add calls.
void backlight_device_drop_action(void* data) { backlight_device_drop(static_cast<zuv_backlight_dev*>(data)); }

zuv_backlight_dev* devm_backlight_device_create(zuv_device* dev, const char* name, zuv_device* parent,
                                                void* driver_data, const zuv_backlight_ops* ops,
                                                const backlight_properties* props)
{
    zuv_backlight_dev* bd = backlight_device_create(name, parent, driver_data, ops, props);
    if (IS_ERR(bd))
        return bd;
    // Once registered, the drop belongs to dev's managed resources and the caller must not repeat
    // it. If registering fails nothing else would drop bd, so it is done here.
    if (devm_action_add(dev, backlight_device_drop_action, bd)) {
        backlight_device_drop(bd);
        return ERR_PTR<zuv_backlight_dev>(-ENOMEM);
    }
    return bd;
}

}  // namespace vmod
