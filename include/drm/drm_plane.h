// Planes: the layers of scan-out, each placing a framebuffer on a CRTC.
//
// So far only what the mode configuration and the modeset locks use: the
// record's list link, lock, object header, possible CRTCs, operations,
// properties, type and index. Formats, initialisation and the requests join
// it with the plane code.
#pragma once

#include <drm/drm_mode_object.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_crtc;
struct drm_kms_framebuffer;
struct drm_kms_plane;
struct drm_kms_plane_state;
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

struct drm_kms_plane {
    drm_dev* dev;
    list_head head;  // in the mode configuration's plane_list
    char* name;
    drm_kms_lock mutex;
    drm_kms_object base;
    u32 possible_crtcs;
    const drm_kms_plane_funcs* funcs;
    drm_kms_object_props properties;
    drm_plane_type type;
    u32 index;
    drm_kms_plane_state* state;
};

// Registration hooks of every plane, as for CRTCs.
[[nodiscard]] int drm_plane_publish_all(drm_dev* dev);
void drm_plane_unpublish_all(drm_dev* dev);

}  // namespace vmod
