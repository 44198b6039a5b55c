// DRM clients of host programs: one per host process, found by the
// process's address-space key, made at its first request that needs one
// and released when the process gives it up (code 60) or is found gone.
// The dispatcher serves the client request codes of the "DISPLAY" service.
//
// Every record a program hands in is copied through the checked copy
// helpers and must be at least as long as the code's record.
#pragma once

#include <quarnevel/host.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_mmap_offset_manager;

inline constexpr u32 zuv_client_thread_count = 8;

struct zuv_drm_client {
    list_head link;      // in the client list, newest first
    refcount_t ref;      // the list's and one per request in progress
    drm_file_priv* file; // on the device's primary minor
    u32 cr3;             // address-space key of the process
    u32 pid;             // GetPid at creation
    list_head maps;      // zuv_user_map, newest first
    // The host numbers threads, not processes: the process lives while a
    // thread of it that made a request does (0: a free entry).
    u32 threads[zuv_client_thread_count];
    u32 next_thread;     // the entry to reuse when all hold live threads
};

// One buffer object mapped into a process; holds an object reference.
struct zuv_user_map {
    list_head link;
    drm_gem_obj* obj;
    u32 user_addr;
    u32 size;
    void (*release)(drm_gem_obj* obj, void* data);  // none: a pinned TTM buffer
    void* data;
};

// Guards the client list and every client's mapping list.
extern mutex zuv_client_list_lock;

// The driver's request hooks, null at load.
extern bool (*zuv_request_filter_hook)(u32 code);
extern s32 (*zuv_request_handler_hook)(drm_dev* dev, drm_file_priv* file, u32 code, void* input);
extern void (*zuv_code59_hook)(drm_dev* dev);

// The driver's handler answers this when it did not handle a code.
inline constexpr s32 zuv_request_not_handled = -515;

// Client records, byte-exact as programs lay them out.
struct zuv_pci_info_record {
    u16 zero;
    u8 bus;
    u8 device;
    u8 function;
    u8 pad5;
    u16 vendor;
    u16 device_id;
    u16 subsystem_vendor;
    u16 subsystem_id;
    u16 pad14;
    u32 class_code;
    u8 revision;
    u8 pad21[3];
};
VMOD_CHECK_OFFSET(zuv_pci_info_record, vendor, 6);
VMOD_CHECK_OFFSET(zuv_pci_info_record, class_code, 16);
VMOD_CHECK_OFFSET(zuv_pci_info_record, revision, 20);
VMOD_CHECK_SIZE(zuv_pci_info_record, 24);

struct zuv_driver_version_record {
    u32 major;
    u32 minor;
    u32 patchlevel;
    char name[16];
};
VMOD_CHECK_SIZE(zuv_driver_version_record, 28);

struct zuv_desktop_info_record {
    u32 name;
    u32 width;
    u32 height;
    u32 pitch;
    u32 zero16;
    u32 crtc_id;
    u32 zero24;
};
VMOD_CHECK_SIZE(zuv_desktop_info_record, 28);

struct __attribute__((packed, aligned(4))) zuv_bo_create_record {
    u64 size;    // in: bytes wanted; out: bytes allocated
    u32 handle;  // out
};
VMOD_CHECK_OFFSET(zuv_bo_create_record, handle, 8);
VMOD_CHECK_SIZE(zuv_bo_create_record, 12);

struct zuv_bo_map_handle_record {
    u32 handle;
    u32 pad;
    u64 offset;  // must be 0
    u64 size;
    u64 user_addr;  // out
};
VMOD_CHECK_OFFSET(zuv_bo_map_handle_record, size, 16);
VMOD_CHECK_SIZE(zuv_bo_map_handle_record, 32);

struct zuv_bo_map_record {
    u64 offset;  // mmap offset of the object
    u64 size;
    u64 user_addr;  // out
};
VMOD_CHECK_SIZE(zuv_bo_map_record, 24);

struct zuv_window_mask_record {
    u32 handle;  // an object to wait for; unknown handles are skipped
    u32 x;       // relative to the window
    u32 y;
    u32 width;   // in: wanted; out: visible
    u32 height;
    u32 pitch;   // of the mask buffer
    u32 mask;    // address of the mask buffer, a byte per pixel
    u32 full;
};
VMOD_CHECK_SIZE(zuv_window_mask_record, 32);

// Whether the code goes to the client dispatcher.
bool zuv_client_code_accepted(u32 code);
// Serves an accepted code for the calling host thread.
s32 zuv_drm_client_request(drm_dev* dev, const zuv_service_request* req);
// The last reference: mappings released without unmapping (the process
// is gone or going), the DRM file destroyed, the record freed.
void zuv_drm_client_release(zuv_drm_client* client);

// The client of a DRM file, or null; zuv_client_list_lock held.
zuv_drm_client* zuv_client_of_file_locked(const drm_file_priv* file);

// The user mappings (the mapping code). 0, -ENOENT without a client of
// that file, -ENOMEM; the mapping takes over the caller's object reference.
[[nodiscard]] int zuv_user_map_add(drm_file_priv* file, drm_gem_obj* obj, u32 user_addr, u32 size,
                                   void (*release)(drm_gem_obj*, void*), void* data);
// Releases a mapping that is off its list.
void zuv_user_map_release(zuv_user_map* map, bool unmap);
// Maps an object by its mmap offset into the client's process.
[[nodiscard]] int zuv_user_map_bo(drm_mmap_offset_manager* mgr, zuv_drm_client* client, zuv_bo_map_record* rec);

}  // namespace vmod
