// Planes: the layers of scan-out, each placing a framebuffer on a CRTC.
// Every plane is universal; primary, cursor and overlay planes differ by
// type. A plane is set up with the formats and modifiers it accepts, which
// never change afterwards and are published in its "IN_FORMATS" blob.
//
// Each plane's modeset lock guards its state and its legacy fields.
#pragma once

#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/list.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_crtc;
struct drm_kms_framebuffer;
struct drm_kms_plane;
struct drm_kms_plane_state;
struct drm_kms_plane_helper_ops;
struct drm_print_sink;

enum drm_plane_type : int {
    DRM_PLANE_TYPE_OVERLAY = 0,
    DRM_PLANE_TYPE_PRIMARY = 1,
    DRM_PLANE_TYPE_CURSOR = 2,
};

// The plane's operations, in their fixed slot order.
struct drm_kms_plane_funcs {
    int (*update_plane)(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb, int crtc_x, int crtc_y,
                        u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y, u32 src_w, u32 src_h,
                        drm_kms_acquire_ctx* ctx);
    int (*disable_plane)(drm_kms_plane* plane, drm_kms_acquire_ctx* ctx);
    void (*destroy)(drm_kms_plane* plane);
    void (*reset)(drm_kms_plane* plane);
    int (*set_property)(drm_kms_plane* plane, drm_kms_property* property, u64 value);
    drm_kms_plane_state* (*atomic_duplicate_state)(drm_kms_plane* plane);
    void (*atomic_destroy_state)(drm_kms_plane* plane, drm_kms_plane_state* state);
    int (*atomic_set_property)(drm_kms_plane* plane, drm_kms_plane_state* state, drm_kms_property* property,
                               u64 value);
    int (*atomic_get_property)(drm_kms_plane* plane, const drm_kms_plane_state* state,
                               drm_kms_property* property, u64* value);
    int (*late_register)(drm_kms_plane* plane);
    void (*early_unregister)(drm_kms_plane* plane);
    void (*atomic_print_state)(drm_print_sink* p, const drm_kms_plane_state* state);
    bool (*format_mod_supported)(drm_kms_plane* plane, u32 format, u64 modifier);
};

inline constexpr u32 DRM_PLANE_MAX_FORMATS = 64;

struct drm_kms_plane {
    drm_dev* dev;
    list_head head;  // in the mode configuration's plane_list
    char* name;
    drm_kms_lock mutex;
    drm_kms_object base;
    u32 possible_crtcs;
    u32* format_types;
    u32 format_count;
    bool format_default;  // a generic list the hardware may not honour
    u64* modifiers;
    u32 modifier_count;
    // Legacy state.
    drm_kms_crtc* crtc;
    drm_kms_framebuffer* fb;  // with a reference
    drm_kms_framebuffer* old_fb;
    const drm_kms_plane_funcs* funcs;
    const drm_kms_plane_helper_ops* helper_private;
    drm_kms_object_props properties;
    drm_plane_type type;
    u32 index;
    drm_kms_plane_state* state;
    drm_kms_property* zpos_property;
    // Blending and colour properties, when the display code adds them.
    drm_kms_property* alpha_property;
    drm_kms_property* rotation_property;
    drm_kms_property* blend_mode_property;
    drm_kms_property* color_encoding_property;
    drm_kms_property* color_range_property;
    drm_kms_property* scaling_filter_property;
};

inline u32 drm_plane_index(const drm_kms_plane* plane) { return plane->index; }
inline u32 drm_plane_mask(const drm_kms_plane* plane) { return 1u << plane->index; }

// "IN_FORMATS" blob: a header, the format codes, then one entry per
// modifier with the formats it applies to.
struct drm_format_modifier_blob {
    u32 version;
    u32 flags;
    u32 count_formats;
    u32 formats_offset;
    u32 count_modifiers;
    u32 modifiers_offset;
};
VMOD_CHECK_SIZE(drm_format_modifier_blob, 24);
struct drm_format_modifier {
    u64 formats;
    u32 offset;
    u32 pad;
    u64 modifier;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_format_modifier, modifier, 16);
VMOD_CHECK_SIZE(drm_format_modifier, 24);
#endif

// Sets up a plane the driver embeds; modifiers (or null) end with
// DRM_FORMAT_MOD_INVALID; name_fmt null names it "plane-%d".
[[nodiscard]] int drm_plane_setup_universal(drm_dev* dev, drm_kms_plane* plane, u32 possible_crtcs,
                                            const drm_kms_plane_funcs* funcs, const u32* formats, u32 format_count,
                                            const u64* modifiers, drm_plane_type type, const char* name_fmt, ...)
    __attribute__((format(printf, 9, 10)));
[[nodiscard]] int drm_plane_setup_core(drm_dev* dev, drm_kms_plane* plane, u32 possible_crtcs,
                                       const drm_kms_plane_funcs* funcs, const u32* formats, u32 format_count,
                                       const u64* modifiers, drm_plane_type type, const char* name_fmt, va_list ap)
    __attribute__((format(printf, 9, 0)));
[[nodiscard]] int drm_plane_setup_legacy(drm_dev* dev, drm_kms_plane* plane, u32 possible_crtcs,
                                         const drm_kms_plane_funcs* funcs, const u32* formats, u32 format_count,
                                         bool is_primary);
// A plane inside a device-lifetime container of size bytes at offset; the
// table must have no destroy slot. The container or an error pointer.
void* drmm_plane_new_universal(drm_dev* dev, usize size, usize offset, u32 possible_crtcs,
                               const drm_kms_plane_funcs* funcs, const u32* formats, u32 format_count,
                               const u64* modifiers, drm_plane_type type, const char* name_fmt, ...)
    __attribute__((format(printf, 10, 11)));
void drm_plane_teardown(drm_kms_plane* plane);

// Registration hooks of every plane: late register in list order, the
// first error returned; early unregister of every plane.
[[nodiscard]] int drm_plane_publish_all(drm_dev* dev);
void drm_plane_unpublish_all(drm_dev* dev);

drm_kms_plane* drm_plane_find_by_index(drm_dev* dev, u32 index);

// 0 when the plane takes the format with the modifier, else -EINVAL.
[[nodiscard]] int drm_plane_check_format(drm_kms_plane* plane, u32 format, u64 modifier);
bool drm_any_plane_supports_format(drm_dev* dev, u32 format, u64 modifier);
[[nodiscard]] int drm_plane_check_update(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                         int crtc_x, int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x, u32 src_y,
                                         u32 src_w, u32 src_h);
// Updates (fb given) or disables the plane through its slots; the legacy
// form also keeps the plane's CRTC and framebuffer.
[[nodiscard]] int drm_plane_update_atomic_path(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                               int crtc_x, int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x,
                                               u32 src_y, u32 src_w, u32 src_h, drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_plane_update_legacy_path(drm_kms_plane* plane, drm_kms_crtc* crtc, drm_kms_framebuffer* fb,
                                               int crtc_x, int crtc_y, u32 crtc_w, u32 crtc_h, u32 src_x,
                                               u32 src_y, u32 src_w, u32 src_h, drm_kms_acquire_ctx* ctx);
void drm_plane_disable_legacy(drm_kms_plane* plane);
[[nodiscard]] int drm_plane_set_property_legacy(drm_kms_plane* plane, drm_kms_property* property, u64 value);

// Lets plane states carry "FB_DAMAGE_CLIPS".
void drm_plane_enable_fb_damage_clips(drm_kms_plane* plane);

// A damage rectangle of "FB_DAMAGE_CLIPS", in framebuffer pixels.
struct drm_mode_rect {
    s32 x1;
    s32 y1;
    s32 x2;
    s32 y2;
};
VMOD_CHECK_SIZE(drm_mode_rect, 16);
// The rectangles of a plane state's damage blob (none: 0 and null); the
// checked form warns once when the plane lacks the property.
u32 drm_plane_damage_clip_count(const drm_kms_plane_state* state);
drm_mode_rect* drm_plane_damage_clips_raw(const drm_kms_plane_state* state);
drm_mode_rect* drm_plane_damage_clips(const drm_kms_plane_state* state);

// Scaling filters: bit 0 "Default", bit 1 "Nearest Neighbor".
inline constexpr u32 DRM_SCALING_FILTER_DEFAULT = 0;
inline constexpr u32 DRM_SCALING_FILTER_NEAREST_NEIGHBOR = 1;
drm_kms_property* drm_scaling_filter_prop_new(drm_dev* dev, u32 supported_filters);
[[nodiscard]] int drm_plane_add_scaling_filter_prop(drm_kms_plane* plane, u32 supported_filters);

// The cursor request record; CURSOR is the same without the hotspot.
struct drm_mode_cursor2_arg {
    u32 flags;
    u32 crtc_id;
    s32 x;
    s32 y;
    u32 width;
    u32 height;
    u32 handle;
    s32 hot_x;
    s32 hot_y;
};
VMOD_CHECK_SIZE(drm_mode_cursor2_arg, 36);
struct drm_mode_cursor_arg {
    u32 flags;
    u32 crtc_id;
    s32 x;
    s32 y;
    u32 width;
    u32 height;
    u32 handle;
};
VMOD_CHECK_SIZE(drm_mode_cursor_arg, 28);
inline constexpr u32 DRM_MODE_CURSOR_BO = 0x1;
inline constexpr u32 DRM_MODE_CURSOR_MOVE = 0x2;

struct drm_mode_set_plane_arg {
    u32 plane_id;
    u32 crtc_id;
    u32 fb_id;
    u32 flags;
    s32 crtc_x;
    s32 crtc_y;
    u32 crtc_w;
    u32 crtc_h;
    u32 src_x;  // 16.16
    u32 src_y;
    u32 src_h;
    u32 src_w;
};
VMOD_CHECK_SIZE(drm_mode_set_plane_arg, 48);

struct drm_mode_get_plane_arg {
    u32 plane_id;
    u32 crtc_id;
    u32 fb_id;
    u32 possible_crtcs;
    u32 gamma_size;
    u32 count_format_types;
    u64 format_type_ptr;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_get_plane_arg, format_type_ptr, 24);
VMOD_CHECK_SIZE(drm_mode_get_plane_arg, 32);
#endif

struct drm_mode_get_plane_res_arg {
    u64 plane_id_ptr;
    u32 count_planes;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(drm_mode_get_plane_res_arg, 12);
#endif

struct drm_mode_crtc_page_flip_target_arg {
    u32 crtc_id;
    u32 fb_id;
    u32 flags;
    u32 sequence;
    u64 user_data;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(drm_mode_crtc_page_flip_target_arg, 24);
#endif
inline constexpr u32 DRM_MODE_PAGE_FLIP_EVENT = 0x1;
inline constexpr u32 DRM_MODE_PAGE_FLIP_ASYNC = 0x2;
inline constexpr u32 DRM_MODE_PAGE_FLIP_TARGET_ABSOLUTE = 0x4;
inline constexpr u32 DRM_MODE_PAGE_FLIP_TARGET_RELATIVE = 0x8;
inline constexpr u32 DRM_MODE_PAGE_FLIP_FLAGS = 0xf;

// The body of both cursor requests.
[[nodiscard]] int drm_crtc_cursor_request(drm_dev* dev, drm_mode_cursor2_arg* req, drm_file_priv* file);

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_cursor(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_cursor2(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_setplane(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_getplane(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_getplane_res(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_page_flip(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
