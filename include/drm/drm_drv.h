// The DRM core's devices, minors and driver registration: the driver
// description through which a driver tells the core what it is and which
// hooks it has, the device's minors (the "card%d" and "renderD%d" nodes),
// set-up, registration, unplugging, reference counting and the final
// release, and the core's init call.
#pragma once

#include <drm/drm_device.h>
#include <drm/drm_ioctl.h>
#include <vantu/types.h>

namespace vmod {

struct dma_buf_attach_rec;
struct dma_buf_obj;
struct drm_dev;
struct drm_dumb_create_args;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_master_state;
struct sg_list_table;
struct zuv_device;
struct zuv_file;
struct zuv_inode;
struct zuv_pci_dev;
struct zuv_poll_table;
struct zuv_vm_area;

// Feature bits, of the driver description and of the device alike.
inline constexpr u32 DRIVER_GEM = 0x1;
inline constexpr u32 DRIVER_MODESET = 0x2;
inline constexpr u32 DRIVER_RENDER = 0x8;
inline constexpr u32 DRIVER_ATOMIC = 0x10;
inline constexpr u32 DRIVER_SYNCOBJ = 0x20;
inline constexpr u32 DRIVER_SYNCOBJ_TIMELINE = 0x40;
inline constexpr u32 DRIVER_LEGACY = 0x4000000;

// The device's file operations; the slots not named here stay empty.
struct drm_file_ops {
    s32 (*read)(zuv_file* file, char* user_buf, usize count, s64* offset);
    u32 (*poll)(zuv_file* file, zuv_poll_table* table);
    long (*ioctl)(zuv_file* file, u32 cmd, unsigned long arg);
    int (*mmap)(zuv_file* file, zuv_vm_area* vma);
    int (*open)(zuv_inode* inode, zuv_file* file);
    int (*release)(zuv_inode* inode, zuv_file* file);
};

// What a driver is and which hooks it supplies; read-only, the driver's.
struct drm_driver_desc {
    int (*load)(drm_dev* dev, unsigned long flags);
    int (*open)(drm_dev* dev, drm_file_priv* file);
    void (*postclose)(drm_dev* dev, drm_file_priv* file);
    void (*lastclose)(drm_dev* dev);
    void (*unload)(drm_dev* dev);
    void (*release)(drm_dev* dev);  // first step of the final release
    void (*master_set)(drm_dev* dev, drm_file_priv* file, bool from_open);
    void (*master_drop)(drm_dev* dev, drm_file_priv* file);
    void (*reserved_hook_9)();
    void (*reserved_hook_10)();
    int (*prime_handle_to_fd)(drm_dev* dev, drm_file_priv* file, u32 handle, u32 flags, s32* fd);
    int (*prime_fd_to_handle)(drm_dev* dev, drm_file_priv* file, s32 fd, u32* handle);
    drm_gem_obj* (*gem_prime_import)(drm_dev* dev, dma_buf_obj* buf);
    drm_gem_obj* (*gem_prime_import_sg_table)(drm_dev* dev, dma_buf_attach_rec* attach, sg_list_table* sgt);
    int (*gem_prime_mmap)(drm_gem_obj* obj, zuv_vm_area* vma);
    int (*dumb_create)(drm_file_priv* file, drm_dev* dev, drm_dumb_create_args* args);
    int (*dumb_map_offset)(drm_file_priv* file, drm_dev* dev, u32 handle, u64* offset);
    int (*dumb_destroy)(drm_file_priv* file, drm_dev* dev, u32 handle);
    s32 major;
    s32 minor;
    s32 patchlevel;
    const char* name;
    const char* desc;
    const char* date;
    u32 driver_features;
    const drm_ioctl_row* ioctls;
    s32 num_ioctls;
    const drm_file_ops* fops;
};

// A feature is on when both the device and its driver have it.
inline bool drm_core_check_feature(const drm_dev* dev, u32 feature)
{
    return (dev->driver->driver_features & dev->driver_features & feature) != 0;
}

// Minor types; only primary and render minors are made.
inline constexpr u32 DRM_MINOR_PRIMARY = 0;
inline constexpr u32 DRM_MINOR_CONTROL = 1;
inline constexpr u32 DRM_MINOR_RENDER = 2;

// Minor indices of a type: type * 64 up to, not including, (type + 1) * 64.
inline constexpr u32 drm_minors_per_type = 64;
inline constexpr u32 DRM_MAJOR = 226;

// A device node of a device; managed memory of the device.
struct drm_minor {
    u32 index;
    u32 type;
    zuv_device* kdev;  // its own device record, "card%d" or "renderD%d"
    drm_dev* dev;
};

// ---------------------------------------------------------------------------
// The core.

// Orders registration, open, release and the last close of devices that
// need it (drm_dev_needs_global_lock).
extern mutex drm_core_global_mutex;

// The core's init call; the core's tear-down undoes it.
[[nodiscard]] int drm_subsystem_init();
void drm_core_teardown();

// The name of the driver bound to a DRM device.
const char* zuv_drm_driver_name(const drm_dev* dev);

// ---------------------------------------------------------------------------
// Devices.

// size zeroed bytes holding a device offset bytes in, set up and tied by one
// reference to the parent's managed resources; the allocation, or an error
// pointer.
[[nodiscard]] void* drm_dev_alloc_embedded(zuv_device* parent, const drm_driver_desc* driver, usize size,
                                           usize offset);
// A bare device record that is its own final-free allocation.
[[nodiscard]] drm_dev* drm_dev_alloc_plain(const drm_driver_desc* driver, zuv_device* parent);
// Sets up a caller-provided record. -ENODEV before the core's init call,
// -EINVAL without a parent; a failure releases what was acquired.
[[nodiscard]] int drm_dev_setup(drm_dev* dev, const drm_driver_desc* driver, zuv_device* parent);

// Registers the device; flags go to the driver's load hook.
[[nodiscard]] int drm_dev_publish(drm_dev* dev, unsigned long flags);
void drm_dev_withdraw(drm_dev* dev);
// Unplugs: marks the device unplugged, waits for entry sections, unregisters.
void drm_dev_detach(drm_dev* dev);
void drm_dev_withdraw_and_unref(drm_dev* dev);
// Whether the legacy global lock orders registration, open and close.
bool drm_dev_needs_global_lock(const drm_dev* dev);

// Null passes both. The last reference runs the final release: the
// driver's release hook, the managed resources newest first, the record.
void drm_device_ref(drm_dev* dev);
void drm_device_unref(drm_dev* dev);
// The device-managed action form of drm_device_unref.
void drm_dev_put_action(void* dev);

// A section in which the device cannot be unplugged under the caller; false
// (and no section) when it already is.
[[nodiscard]] bool drm_dev_enter_section(drm_dev* dev, int* idx);
void drm_dev_exit_section(int idx);

// A registered minor with a reference on its device, or ERR_PTR(-ENODEV).
drm_minor* drm_minor_acquire_by_id(u32 id);
void drm_minor_dev_put(drm_minor* minor);

[[nodiscard]] int drm_dev_store_unique_name(drm_dev* dev, const char* name);
// The master's unique name "pci:%04x:%02x:%02x.%d" of the parent PCI device.
[[nodiscard]] int drm_pci_unique_name(drm_dev* dev, drm_master_state* master);

}  // namespace vmod
