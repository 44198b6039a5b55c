// CRTCs: the scan-out engines, each reading its planes into one timing
// stream.
//
// So far only what the mode configuration and the modeset locks use: the
// record's list link, lock, object header, planes, index, operations and
// properties. Initialisation, naming and the requests join it with the CRTC
// code.
#pragma once

#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_crtc;
struct drm_kms_crtc_state;
struct drm_kms_framebuffer;
struct drm_kms_mode_set;
struct drm_kms_plane;
struct drm_kms_vblank_event;
struct drm_print_sink;
struct ktime_val;

// The CRTC's operations, in their fixed slot order.
struct drm_kms_crtc_funcs {
    void (*reset)(drm_kms_crtc* crtc);
    int (*cursor_set)(drm_kms_crtc* crtc, drm_file_priv* file, u32 handle, u32 width, u32 height);
    int (*cursor_set2)(drm_kms_crtc* crtc, drm_file_priv* file, u32 handle, u32 width, u32 height,
                       s32 hot_x, s32 hot_y);
    int (*cursor_move)(drm_kms_crtc* crtc, int x, int y);
    int (*gamma_set)(drm_kms_crtc* crtc, u16* r, u16* g, u16* b, u32 size, drm_kms_acquire_ctx* ctx);
    void (*destroy)(drm_kms_crtc* crtc);
    int (*set_config)(drm_kms_mode_set* set, drm_kms_acquire_ctx* ctx);
    int (*page_flip)(drm_kms_crtc* crtc, drm_kms_framebuffer* fb, drm_kms_vblank_event* event, u32 flags,
                     drm_kms_acquire_ctx* ctx);
    int (*page_flip_target)(drm_kms_crtc* crtc, drm_kms_framebuffer* fb, drm_kms_vblank_event* event,
                            u32 flags, u32 target, drm_kms_acquire_ctx* ctx);
    int (*set_property)(drm_kms_crtc* crtc, drm_kms_property* property, u64 value);
    drm_kms_crtc_state* (*atomic_duplicate_state)(drm_kms_crtc* crtc);
    void (*atomic_destroy_state)(drm_kms_crtc* crtc, drm_kms_crtc_state* state);
    int (*atomic_set_property)(drm_kms_crtc* crtc, drm_kms_crtc_state* state, drm_kms_property* property,
                               u64 value);
    int (*atomic_get_property)(drm_kms_crtc* crtc, const drm_kms_crtc_state* state, drm_kms_property* property,
                               u64* value);
    int (*late_register)(drm_kms_crtc* crtc);
    void (*early_unregister)(drm_kms_crtc* crtc);
    void (*reserved_17)();
    void (*reserved_18)();
    void (*reserved_19)();
    void (*atomic_print_state)(drm_print_sink* p, const drm_kms_crtc_state* state);
    u32 (*vblank_counter_read)(drm_kms_crtc* crtc);
    int (*vblank_irq_on)(drm_kms_crtc* crtc);
    void (*vblank_irq_off)(drm_kms_crtc* crtc);
    bool (*vblank_timestamp_read)(drm_kms_crtc* crtc, int* max_error, ktime_val* vblank_time, bool in_irq);
};

struct drm_kms_crtc {
    drm_dev* dev;
    list_head head;  // in the mode configuration's CRTC list
    char* name;
    drm_kms_lock mutex;
    drm_kms_object base;
    drm_kms_plane* primary;
    drm_kms_plane* cursor;
    u32 index;
    const drm_kms_crtc_funcs* funcs;
    drm_kms_object_props properties;
    drm_kms_crtc_state* state;
};

inline u32 drm_crtc_index(const drm_kms_crtc* crtc) { return crtc->index; }
inline u32 drm_crtc_mask(const drm_kms_crtc* crtc) { return 1u << crtc->index; }

// Registration hooks of every CRTC: late register in list order; a failure
// is returned after the CRTCs registered so far are unregistered again.
[[nodiscard]] int drm_crtc_publish_all(drm_dev* dev);
void drm_crtc_unpublish_all(drm_dev* dev);

}  // namespace vmod
