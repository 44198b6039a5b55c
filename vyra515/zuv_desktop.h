// The desktop: parking the host's screen while the driver starts, the
// takeover by the in-kernel client "zuv", desktop mode sets and scale
// changes, and what the service, the clients and the cursor read of it.
//
// The host reaches its framebuffer through a record with eight
// page-directory entries: a 32 MB window of 8192 pages. The window's page
// tables are the driver's; a mode set points them at the new framebuffer's
// pages and then switches the host to the record.
//
// kd.lock serialises every mode set, scale change and desktop request; a
// mode set runs inside the floating-point bracket of its thread.
#pragma once

#include <drm/drm_client.h>
#include <quarnevel/host.h>
#include <runtime/host_integration.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_connector;
struct drm_kms_mode;
struct zuv_desktop_info_record;

inline constexpr u32 kd_window_tables = 8;
inline constexpr u32 kd_table_entries = 1024;
inline constexpr u32 kd_window_pages = kd_window_tables * kd_table_entries;  // 32 MB

// Modes beyond this are never offered to the desktop.
inline constexpr s32 kd_max_width = 3840;
inline constexpr s32 kd_max_height = 2160;
// The smallest framebuffer a desktop scale may leave.
inline constexpr s32 kd_min_scaled_width = 640;
inline constexpr s32 kd_min_scaled_height = 360;

struct zuv_desktop {
    drm_dev* dev;
    drm_kms_client client;       // "zuv"
    drm_kms_client_buffer* fb;   // shown, or none
    drm_kms_connector* connector;  // drives the desktop; one reference held

    host_framebuffer_record* host_fb;  // handed to SetFramebuffer
    u32* tables[kd_window_tables];     // the window's page tables
    u32 dummy_page;                    // what unused entries map

    host_addr_t saved_host_fb;  // the host's own record, once parked
    u32* parked_pages;
    u32 parked_count;
    u32 parked_width;
    u32 parked_height;
    u32 parked_pitch;

    // What the host sees, and the mode chosen before any scaling.
    s32 fb_width;
    s32 fb_height;
    s32 fb_pitch;
    s32 refresh;
    s32 mode_width;
    s32 mode_height;

    u32 scale;             // percent, 0 when unscaled
    bool stretched;        // a smaller framebuffer stretched over the mode
    bool scaled;           // a smaller mode chosen for the scale
    bool stretch_refused;  // for good
    bool scale_supported;  // the host answers scale queries

    mutex lock;
    bool ready;  // the takeover's first mode set succeeded; never cleared
};

extern zuv_desktop kd;

// Start-up: 0, -EINVAL for a screen that does not fit the window, -ENOMEM.
[[nodiscard]] int kd_park_desktop();
// Gives the host its own screen back unless the takeover completed.
void kd_restore_desktop();
[[nodiscard]] int kd_takeover(drm_dev* dev);

// Width and height 0 ask for the default mode, refresh 0 for any. The
// caller holds kd.lock inside the floating-point bracket.
[[nodiscard]] int kd_set_mode(s32 width, s32 height, s32 refresh);
// -ENODEV before the takeover, else kd_set_mode under the lock.
int kd_mode_test(s32 width, s32 height, s32 refresh);

// The host's scale-change hook: 0 when the desktop now follows the scale,
// -1 otherwise.
s32 HOSTCALL kd_scale_hook(u32 scale);
s32 kd_scale_change(u32 scale);

// The smaller mode the scale asks for on the desktop connector (native
// size and refresh given), or none; mode_config.mutex held.
const drm_kms_mode* kd_pick_scaled_mode(s32 width, s32 height, s32 refresh);

// Fills the zeroed record with the desktop framebuffer's global name and
// geometry and the CRTC driving it.
int kd_desktop_info(zuv_desktop_info_record* rec);

// The desktop client's file once the desktop has a framebuffer, else none.
drm_file_priv* kd_client_file();
// The CRTC of the desktop connector's current state, 0 when none.
u32 kd_output_crtc_id();
// The mode and framebuffer sizes when stretched, else 1, 1, 1, 1.
void kd_mode_geometry(s32* mode_width, s32* mode_height, s32* fb_width, s32* fb_height);

}  // namespace vmod
