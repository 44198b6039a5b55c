// CRTCs: the scan-out engines, each reading its planes into one timing
// stream: set-up with the primary and cursor planes, naming, teardown,
// registration hooks, the out-fence timeline, the legacy set-configuration
// path and the CRTC requests.
//
// The CRTC's modeset lock guards its state and its legacy fields.
#pragma once

#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/ktime.h>
#include <vantu/spinlock.h>
#include <vantu/list.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_crtc;
struct drm_self_refresh_record;
struct drm_kms_connector;
struct drm_kms_crtc_state;
struct drm_kms_crtc_helper_ops;
struct dma_fence_base;
struct drm_kms_framebuffer;
struct drm_kms_mode_set;
struct drm_kms_plane;
struct drm_kms_vblank_event;
struct drm_print_sink;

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
    bool (*vblank_timestamp_read)(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq);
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
    // Legacy state of non-atomic paths.
    bool enabled;
    drm_kms_mode mode;
    drm_kms_mode hwmode;  // as the hardware runs it (after the fix-ups)
    int x;
    int y;
    int cursor_x;  // last position of the legacy cursor request
    int cursor_y;
    const drm_kms_crtc_funcs* funcs;
    const drm_kms_crtc_helper_ops* helper_private;
    u32 gamma_size;
    u16* gamma_store;
    drm_kms_object_props properties;
    drm_kms_crtc_state* state;
    list_head commit_list;
    spinlock commit_lock;
    drm_kms_property* scaling_filter_property;
    // Out-fence timeline.
    u64 fence_context;
    spinlock fence_lock;
    u64 fence_seqno;
    char timeline_name[32];
    // Self-refresh averages and entry work (drm_self_refresh_helper.h);
    // null for CRTCs that never enter self refresh.
    drm_self_refresh_record* self_refresh_data;
};

inline u32 drm_crtc_index(const drm_kms_crtc* crtc) { return crtc->index; }
inline u32 drm_crtc_mask(const drm_kms_crtc* crtc) { return 1u << crtc->index; }

// A legacy configuration: fb shown by crtc at x, y in mode, driving the
// connectors. Only crtc set switches the CRTC off.
struct drm_kms_mode_set {
    drm_kms_framebuffer* fb;
    drm_kms_crtc* crtc;
    drm_kms_mode* mode;
    u32 x;
    u32 y;
    drm_kms_connector** connectors;
    usize num_connectors;
};
// The same record under the name the set-config request gives it.
using drm_kms_set_config = drm_kms_mode_set;

inline constexpr u32 DRM_MAX_CRTCS = 32;

// Sets up a CRTC the driver embeds, with its planes (either may be null);
// name_fmt null names it "crtc-%d".
[[nodiscard]] int drm_crtc_setup_with_planes(drm_dev* dev, drm_kms_crtc* crtc, drm_kms_plane* primary,
                                             drm_kms_plane* cursor, const drm_kms_crtc_funcs* funcs,
                                             const char* name_fmt, ...) __attribute__((format(printf, 6, 7)));
[[nodiscard]] int drm_crtc_setup_core(drm_dev* dev, drm_kms_crtc* crtc, drm_kms_plane* primary,
                                      drm_kms_plane* cursor, const drm_kms_crtc_funcs* funcs, const char* name_fmt,
                                      va_list ap) __attribute__((format(printf, 6, 0)));
// A CRTC inside a device-lifetime container of size bytes at offset; the
// table must have no destroy slot. The container or an error pointer.
void* drmm_crtc_new_with_planes(drm_dev* dev, usize size, usize offset, drm_kms_plane* primary,
                                drm_kms_plane* cursor, const drm_kms_crtc_funcs* funcs, const char* name_fmt, ...)
    __attribute__((format(printf, 7, 8)));
void drm_crtc_teardown(drm_kms_crtc* crtc);

// Registration hooks of every CRTC: late register in list order, the first
// error returned; early unregister of every CRTC.
[[nodiscard]] int drm_crtc_publish_all(drm_dev* dev);
void drm_crtc_unpublish_all(drm_dev* dev);

drm_kms_crtc* drm_crtc_find_by_index(drm_dev* dev, u32 index);
// The next fence of the CRTC's timeline, or null without memory.
dma_fence_base* drm_crtc_new_out_fence(drm_kms_crtc* crtc);

// The legacy configuration path; the caller holds every modeset lock.
[[nodiscard]] int drm_crtc_apply_set_config(drm_kms_mode_set* set);
[[nodiscard]] int drm_crtc_apply_set_config_ctx(drm_kms_mode_set* set, drm_kms_acquire_ctx* ctx);
[[nodiscard]] int drm_crtc_disable_legacy(drm_kms_crtc* crtc);
// The viewport at x, y of the mode's size (swapped for 90 and 270 degree
// rotation) inside fb: 0, else -ENOSPC.
[[nodiscard]] int drm_crtc_check_scanout_viewport(const drm_kms_crtc* crtc, int x, int y, const drm_kms_mode* mode,
                                                  const drm_kms_framebuffer* fb);
[[nodiscard]] int drm_crtc_set_property_legacy(drm_kms_object* obj, drm_kms_property* property, u64 value);
[[nodiscard]] int drm_crtc_add_scaling_filter_prop(drm_kms_crtc* crtc, u32 supported_filters);

// The CRTC request record (GETCRTC and SETCRTC).
struct drm_mode_crtc_arg {
    u64 set_connectors_ptr;
    u32 count_connectors;
    u32 crtc_id;
    u32 fb_id;
    u32 x;
    u32 y;
    u32 gamma_size;
    u32 mode_valid;
    drm_kms_mode_info mode;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_crtc_arg, mode, 36);
VMOD_CHECK_SIZE(drm_mode_crtc_arg, 104);
#endif

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_getcrtc(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_setcrtc(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
