// In-kernel clients of a DRM device: code inside the system that uses the
// device the way a program would, through a private DRM file. A client
// allocates dumb buffers, wraps them in framebuffers, maps them for the CPU
// and owns one mode set per CRTC, which client mode setting fills from the
// probed outputs and commits.
//
// Lock order: a client's modeset_mutex, then mode_config.mutex, then the
// modeset locks of an acquire context. The device's client list and its
// internal-file list have mutexes of their own.
#pragma once

#include <drm/drm_cache.h>
#include <drm/drm_crtc.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_kms_client;
struct drm_kms_framebuffer;
struct drm_kms_rect;

// A client's hooks, in their fixed slot order; any may be null.
struct drm_kms_client_funcs {
    void* owner;  // not used here
    // The device goes away; without it the client is torn down and freed.
    void (*unregister)(drm_kms_client* client);
    // The last client file closed: show the client's display again.
    int (*restore)(drm_kms_client* client);
    // Outputs changed.
    int (*hotplug)(drm_kms_client* client);
};

// One CRTC's part of a client's configuration, in the form the set-config
// paths take: the CRTC, an owned copy of its mode (or null), the
// framebuffer its user sets before committing, the scan-out offset in it
// and the connectors (references held). The array has one entry per CRTC
// in device order and ends with an entry without a CRTC.
using drm_kms_client_modeset = drm_kms_mode_set;

// Connector slots of an entry: a single-CRTC device clones onto its one
// CRTC, any other drives one connector per CRTC.
inline constexpr usize drm_client_max_clones = 8;

struct drm_kms_client {
    drm_dev* dev;
    const char* name;  // not copied
    list_head list;    // in the device's client list
    const drm_kms_client_funcs* funcs;
    drm_file_priv* file;
    mutex modeset_mutex;  // guards the mode sets
    drm_kms_client_modeset* modesets;
};

// A framebuffer of a client on a dumb buffer of its file.
struct drm_kms_client_buffer {
    drm_kms_client* client;
    u32 handle;  // the dumb buffer's handle, 0 when none
    u32 pitch;   // bytes
    drm_gem_obj* gem;  // one reference held
    drm_kernel_map map;
    drm_kms_framebuffer* fb;
};

// ---------------------------------------------------------------------------
// Clients.

// -EOPNOTSUPP unless the device sets modes and its driver makes dumb
// buffers; else sets the client up with its mode sets and its own file on
// the primary minor and takes a device reference. The client is not in the
// device's client list yet.
[[nodiscard]] int drm_client_init(drm_dev* dev, drm_kms_client* client, const char* name,
                                  const drm_kms_client_funcs* funcs);
// Puts the client on the device's client list: it then hears of hot-plugs,
// restores and the device's end.
void drm_client_add_to_device(drm_kms_client* client);
// Undoes drm_client_init.
void drm_client_teardown(drm_kms_client* client);

// Unlinks every in-kernel client and runs its unregister hook, or tears it
// down and frees it (mode-setting devices only).
void drm_device_clients_release(drm_dev* dev);
// Calls every client's hotplug hook (mode-setting devices only).
void drm_device_clients_hotplug(drm_dev* dev);
// Calls every client's restore hook (mode-setting devices only); the last
// step of the last close.
void drm_kms_clients_restore(drm_dev* dev);

// ---------------------------------------------------------------------------
// Client framebuffers.

// A framebuffer of width x height in the format on a new dumb buffer of the
// client's file, owned by the client; an error pointer when any step fails.
drm_kms_client_buffer* drm_client_fb_create(drm_kms_client* client, u32 width, u32 height, u32 fourcc);
// Removes the framebuffer and frees the buffer; null passes.
void drm_client_fb_destroy(drm_kms_client_buffer* buffer);
// Maps the buffer for the CPU and copies the mapping into *map; a mapped
// buffer gives its mapping again.
[[nodiscard]] int drm_client_buffer_map(drm_kms_client_buffer* buffer, drm_kernel_map* map);
void drm_client_buffer_unmap(drm_kms_client_buffer* buffer);
// Has the framebuffer's dirty hook flush rect (null: all of it); 0 without
// a hook.
[[nodiscard]] int drm_client_fb_flush(drm_kms_client_buffer* buffer, const drm_kms_rect* rect);

// ---------------------------------------------------------------------------
// Client mode setting.

// The mode-set array of the client: 0 or -ENOMEM (nothing left behind).
[[nodiscard]] int drm_client_modesets_create(drm_kms_client* client);
void drm_client_modesets_free(drm_kms_client* client);
// Frees every entry's mode and drops its framebuffer and connectors; the
// caller holds modeset_mutex.
void drm_client_modesets_clear(drm_kms_client* client);

// Probes every output and fills the mode sets with a CRTC, a mode, an
// offset and the connectors for each output to light; width and height 0
// mean the configuration's limits. 0, -ENOMEM or -EINVAL.
[[nodiscard]] int drm_client_modeset_probe(drm_kms_client* client, u32 width, u32 height);
// Commits the mode sets: 0, -EBUSY when a master owns the device, or the
// commit's error.
[[nodiscard]] int drm_client_modesets_commit(drm_kms_client* client);
// Checks the mode sets with an atomic test (atomic drivers; others 0).
[[nodiscard]] int drm_client_modesets_test(drm_kms_client* client);
// Sets the outputs of the mode sets to a power state (DRM_MODE_DPMS_*).
[[nodiscard]] int drm_client_modesets_power(drm_kms_client* client, int mode);

}  // namespace vmod
