// The core's and the driver's ioctl tables, the dispatcher that serves a
// command word through the device's file operations, the permission rule
// and the core's own small request handlers.
//
// Command word: nr in bits 0-7, type 0x64 in bits 8-15, the argument size
// in bits 16-29, in (the kernel reads the argument) bit 30, out bit 31.
// Numbers 0x40 to 0x9f belong to the driver's table (index nr - 0x40); the
// core's table covers 0x00 to 0xce.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct zuv_file;

using drm_ioctl_fn = int (*)(drm_dev* dev, void* data, drm_file_priv* file);

// Permission flags of a row.
inline constexpr u32 DRM_AUTH = 0x1;
inline constexpr u32 DRM_MASTER = 0x2;
inline constexpr u32 DRM_ROOT_ONLY = 0x4;
inline constexpr u32 DRM_UNLOCKED = 0x10;
inline constexpr u32 DRM_RENDER_ALLOW = 0x20;

struct drm_ioctl_row {
    u32 cmd;  // nr, type 0x64, argument size in bits 16-29, in (bit 30), out (bit 31)
    u32 flags;
    drm_ioctl_fn func;
    const char* name;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(drm_ioctl_row, 16);
#endif

// Fields of a command word.
inline constexpr u32 DRM_IOCTL_TYPE = 0x64;
inline constexpr u32 drm_ioctl_dir_in = 1u << 30;
inline constexpr u32 drm_ioctl_dir_out = 1u << 31;
inline constexpr u32 drm_ioctl_nr(u32 cmd) { return cmd & 0xff; }
inline constexpr u32 drm_ioctl_type(u32 cmd) { return (cmd >> 8) & 0xff; }
inline constexpr u32 drm_ioctl_size(u32 cmd) { return (cmd >> 16) & 0x3fff; }

// The driver's numbers and the core table's length.
inline constexpr u32 DRM_COMMAND_BASE = 0x40;
inline constexpr u32 DRM_COMMAND_END = 0xa0;
inline constexpr u32 drm_core_ioctl_count = 0xcf;

// The core's table, indexed by nr; rows without a handler are zero.
extern const drm_ioctl_row drm_core_ioctls[drm_core_ioctl_count];

// The ioctl file operation: the argument is the caller's address. -19 for
// an unplugged device, -25 for another command family, -22 for a number
// without a row or a row without a handler, -12, -13, or the handler's
// result after the copy back.
long drm_ioctl_dispatch(zuv_file* filp, u32 cmd, unsigned long arg);
// One handler with its argument already in kernel memory, after the device
// and permission checks.
int drm_ioctl_call(zuv_file* filp, drm_ioctl_fn func, void* data, u32 flags);
// 0 or -EACCES.
[[nodiscard]] int drm_ioctl_permit(u32 flags, drm_file_priv* file);
// The flags of a core row; false for driver numbers and numbers above 0xce.
bool drm_ioctl_core_flags(u32 nr, u32* flags);
// Copies min(strlen(value), *len) bytes, without a terminator, to the
// caller's buffer (none when that is 0 or there is no buffer) and stores
// the full length in *len. 0 or -EFAULT.
[[nodiscard]] int drm_ioctl_copy_string(char* user_buf, u32* len, const char* value);

// Argument records. Pointers are 32-bit addresses in the caller's space.
struct drm_version_arg {
    s32 version_major;
    s32 version_minor;
    s32 version_patchlevel;
    u32 name_len;  // in: room; out: the full length
    u32 name;
    u32 date_len;
    u32 date;
    u32 desc_len;
    u32 desc;
};
VMOD_CHECK_SIZE(drm_version_arg, 36);

struct drm_unique_arg {
    u32 unique_len;  // in: room; out: the full length
    u32 unique;
};
VMOD_CHECK_SIZE(drm_unique_arg, 8);

struct drm_client_arg {
    s32 idx;
    s32 auth;
    u32 pid;
    u32 uid;
    u32 magic;
    u32 iocs;
};
VMOD_CHECK_SIZE(drm_client_arg, 24);

struct drm_stats_arg {
    u32 words[31];
};
VMOD_CHECK_SIZE(drm_stats_arg, 124);

struct drm_get_cap_arg {
    u64 capability;
    u64 value;
};
VMOD_CHECK_SIZE(drm_get_cap_arg, 16);

struct drm_set_client_cap_arg {
    u64 capability;
    u64 value;
};
VMOD_CHECK_SIZE(drm_set_client_cap_arg, 16);

struct drm_set_version_arg {
    s32 di_major;  // interface; -1 leaves it
    s32 di_minor;
    s32 dd_major;  // driver; -1 leaves it
    s32 dd_minor;
};
VMOD_CHECK_SIZE(drm_set_version_arg, 16);

// Capabilities.
inline constexpr u64 DRM_CAP_DUMB_BUFFER = 0x1;
inline constexpr u64 DRM_CAP_VBLANK_HIGH_CRTC = 0x2;
inline constexpr u64 DRM_CAP_DUMB_PREFERRED_DEPTH = 0x3;
inline constexpr u64 DRM_CAP_DUMB_PREFER_SHADOW = 0x4;
inline constexpr u64 DRM_CAP_PRIME = 0x5;
inline constexpr u64 DRM_CAP_TIMESTAMP_MONOTONIC = 0x6;
inline constexpr u64 DRM_CAP_ASYNC_PAGE_FLIP = 0x7;
inline constexpr u64 DRM_CAP_CURSOR_WIDTH = 0x8;
inline constexpr u64 DRM_CAP_CURSOR_HEIGHT = 0x9;
inline constexpr u64 DRM_CAP_ADDFB2_MODIFIERS = 0x10;
inline constexpr u64 DRM_CAP_PAGE_FLIP_TARGET = 0x11;
inline constexpr u64 DRM_CAP_CRTC_IN_VBLANK_EVENT = 0x12;
inline constexpr u64 DRM_CAP_SYNCOBJ = 0x13;
inline constexpr u64 DRM_CAP_SYNCOBJ_TIMELINE = 0x14;
inline constexpr u64 DRM_PRIME_CAP_IMPORT = 0x1;
inline constexpr u64 DRM_PRIME_CAP_EXPORT = 0x2;

// Client capabilities.
inline constexpr u64 DRM_CLIENT_CAP_STEREO_3D = 1;
inline constexpr u64 DRM_CLIENT_CAP_UNIVERSAL_PLANES = 2;
inline constexpr u64 DRM_CLIENT_CAP_ATOMIC = 3;
inline constexpr u64 DRM_CLIENT_CAP_ASPECT_RATIO = 4;
inline constexpr u64 DRM_CLIENT_CAP_WRITEBACK_CONNECTORS = 5;

// The core's handlers (device, argument, file).
int drm_ioctl_version(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_get_unique(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_get_client(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_get_stats(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_get_cap(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_set_client_cap(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_set_version(drm_dev* dev, void* data, drm_file_priv* file);
// The shared rows: -EINVAL; a debug line and 0.
int drm_ioctl_refuse(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_noop(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
