// The DRM device record: what every part of the graphics stack hangs from.
// A driver embeds it in its own device record (anywhere in it); the record
// lives until its last reference goes.
#pragma once

#include <drm/drm_mode_config.h>
#include <vantu/idr.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct drm_driver_desc;
struct drm_master_state;
struct drm_minor;
struct drm_kms_vblank;
struct drm_mmap_offset_manager;
struct zuv_device;
struct zuv_inode;

// Managed resources of the device: release nodes, newest first, and the
// allocation freed after them.
struct drm_managed_state {
    list_head resources;
    void* final_kfree;
};

// Switch power states; any other value refuses file opens.
inline constexpr u32 DRM_SWITCH_POWER_ON = 0;
inline constexpr u32 DRM_SWITCH_POWER_OFF = 1;
inline constexpr u32 DRM_SWITCH_POWER_DYNAMIC_OFF = 3;

struct drm_dev {
    u32 if_version;  // raised by the set-version request
    refcount_t ref;
    zuv_device* dev;  // the parent, held from set-up to the init release
    drm_managed_state managed;
    const drm_driver_desc* driver;
    drm_minor* primary;
    drm_minor* render;
    bool registered;
    drm_master_state* master;  // the current master, or null
    u32 driver_features;       // all ones at set-up; and'ed with the driver's
    bool unplugged;            // once true, entry sections fail
    zuv_inode* anon_inode;     // its mapping is shared by every open file
    const char* unique;        // managed copy of the parent's name
    mutex struct_mutex;
    mutex master_mutex;  // the master, every master's magic map, files' master fields
    s32 open_count;      // changed inside interrupt-off sections
    mutex filelist_mutex;
    list_head filelist;           // client files opened through the file operations
    list_head filelist_internal;  // files of in-kernel clients
    mutex clientlist_mutex;
    list_head clientlist;  // in-kernel clients
    vmod::mode_config mode_config;
    mutex object_name_lock;
    idr_map object_name_idr;  // global names of buffer objects
    drm_mmap_offset_manager* vma_offset_manager;
    u32 switch_power_state;

    // Vblank counting: one record per CRTC once set up (num_crtcs 0 until
    // then), the device-wide hardware counter mask, and the armed events.
    drm_kms_vblank* vblank;
    u32 num_crtcs;
    u32 max_vblank_count;          // 0: no hardware counter
    bool vblank_disable_immediate;  // the interrupt goes off at the next vblank
    list_head vblank_event_list;   // guarded by the event section
};

}  // namespace vmod
