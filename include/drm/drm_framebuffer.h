// Framebuffers: buffer objects bound to a pixel layout (format, size,
// pitches, offsets, modifier) so that planes can scan them out. The checks
// every framebuffer request passes before the driver builds one,
// registration on the device and on the creating client, removal with the
// disabling of every plane that still shows it, and the requests.
//
// A framebuffer is counted: the creating client's list, planes and lookups
// hold references; the last one retires its id and calls its destroy slot,
// which unlinks it from the device list (drm_framebuffer_unlink) and frees it.
#pragma once

#include <drm/drm_mode_object.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_gem_obj;
struct drm_kms_format_info;
struct drm_kms_framebuffer;
struct drm_print_sink;

inline constexpr u32 DRM_MODE_FB_INTERLACED = 0x1;
inline constexpr u32 DRM_MODE_FB_MODIFIERS = 0x2;

// A dirty rectangle of the dirty request.
struct drm_clip_rect {
    u16 x1, y1, x2, y2;
};
VMOD_CHECK_SIZE(drm_clip_rect, 8);

struct drm_kms_framebuffer_funcs {
    void (*destroy)(drm_kms_framebuffer* fb);
    int (*create_handle)(drm_kms_framebuffer* fb, drm_file_priv* file, u32* handle);
    int (*dirty)(drm_kms_framebuffer* fb, drm_file_priv* file, u32 flags, u32 color, drm_clip_rect* clips,
                 u32 num_clips);
};

struct drm_kms_framebuffer {
    drm_dev* dev;
    list_head head;       // in the mode configuration's framebuffer list, newest first
    drm_kms_object base;  // counted; the free callback is the framebuffer release
    char comm[16];        // the task that set it up
    const drm_kms_format_info* format;
    const drm_kms_framebuffer_funcs* funcs;
    u32 pitches[4];
    u32 offsets[4];
    u64 modifier;
    u32 width;
    u32 height;
    u32 flags;
    int hot_x;
    int hot_y;
    list_head filp_head;  // in the creating client's framebuffer list
    drm_gem_obj* obj[4];
};

// The framebuffer request (the ADDFB2 record and the create hook's input).
struct drm_kms_fb_cmd {
    u32 fb_id;  // out
    u32 width;
    u32 height;
    u32 pixel_format;
    u32 flags;
    u32 handles[4];
    u32 pitches[4];
    u32 offsets[4];
    u64 modifier[4];
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_kms_fb_cmd, handles, 20);
VMOD_CHECK_OFFSET(drm_kms_fb_cmd, offsets, 52);
VMOD_CHECK_OFFSET(drm_kms_fb_cmd, modifier, 68);
VMOD_CHECK_SIZE(drm_kms_fb_cmd, 100);
#endif

// The legacy request (ADDFB and GETFB).
struct drm_kms_fb_legacy_cmd {
    u32 fb_id;
    u32 width;
    u32 height;
    u32 pitch;
    u32 bpp;
    u32 depth;
    u32 handle;
};
VMOD_CHECK_SIZE(drm_kms_fb_legacy_cmd, 28);

struct drm_mode_fb_dirty_cmd {
    u32 fb_id;
    u32 flags;
    u32 color;
    u32 num_clips;
    u64 clips_ptr;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_fb_dirty_cmd, clips_ptr, 16);
VMOD_CHECK_SIZE(drm_mode_fb_dirty_cmd, 24);
#endif

inline constexpr u32 DRM_MODE_FB_DIRTY_ANNOTATE_COPY = 0x1;
inline constexpr u32 DRM_MODE_FB_DIRTY_MAX_CLIPS = 256;

inline void drm_framebuffer_ref(drm_kms_framebuffer* fb) { drm_mode_object_ref(&fb->base); }
inline void drm_framebuffer_unref(drm_kms_framebuffer* fb) { drm_mode_object_unref(&fb->base); }
inline u32 drm_framebuffer_refcount(const drm_kms_framebuffer* fb) { return refcount_get_value(&fb->base.refcount); }

// Checks the request and has the configuration's create hook build the
// framebuffer; an error pointer when a check or the hook fails.
drm_kms_framebuffer* drm_framebuffer_create_checked(drm_dev* dev, const drm_kms_fb_cmd* cmd, drm_file_priv* file);
// Creates it and puts it on the file's list, which keeps the creation
// reference; the id is written into cmd.
[[nodiscard]] int drm_framebuffer_add_for_file(drm_dev* dev, drm_kms_fb_cmd* cmd, drm_file_priv* file);
[[nodiscard]] int drm_framebuffer_add_legacy(drm_dev* dev, drm_kms_fb_legacy_cmd* cmd, drm_file_priv* file);
// For the driver's create hook: registers fb (device, format and geometry
// filled in) on the device with one reference.
[[nodiscard]] int drm_framebuffer_setup(drm_dev* dev, drm_kms_framebuffer* fb, const drm_kms_framebuffer_funcs* funcs);
// With a reference the caller drops, or null.
drm_kms_framebuffer* drm_framebuffer_find_by_id(drm_dev* dev, drm_file_priv* file, u32 id);
// Off the device list; the destroy slot calls it before freeing.
void drm_framebuffer_unlink(drm_kms_framebuffer* fb);
void drm_framebuffer_retire_id(drm_kms_framebuffer* fb);
// Takes fb out of every plane and CRTC that shows it, then drops the
// caller's reference.
void drm_framebuffer_withdraw(drm_kms_framebuffer* fb);
// Removes one of the file's framebuffers; -ENOENT when the file did not
// create it.
[[nodiscard]] int drm_framebuffer_remove_for_file(drm_dev* dev, u32 id, drm_file_priv* file);
// Removes and releases every framebuffer the file created.
void drm_framebuffer_release_file(drm_file_priv* file);

// A 16.16 source rectangle inside the framebuffer: 0, else -ENOSPC.
[[nodiscard]] int drm_framebuffer_check_source_rect(u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                                                    const drm_kms_framebuffer* fb);
// A size in the format plane's own samples; 0 for a plane it does not have.
u32 drm_framebuffer_layer_width(u32 width, const drm_kms_framebuffer* fb, int plane);
u32 drm_framebuffer_layer_height(u32 height, const drm_kms_framebuffer* fb, int plane);

// Prints the framebuffer's description, each line indented.
void drm_framebuffer_describe(drm_print_sink* p, u32 indent, const drm_kms_framebuffer* fb);

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_addfb(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_addfb2(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_rmfb(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_getfb(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_getfb2(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_dirtyfb(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
