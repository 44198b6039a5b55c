// Atomic updates: one record per display change holding, for every object
// the change touches, the object's current state and the new state being
// edited; the per-object state records; private objects; the per-CRTC
// commit record; the property interface that edits states.
//
// Getters lock each object they add under the update's acquire context;
// connection_mutex guards every connector state.
#pragma once

#include <drm/drm_crtc.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_rect.h>
#include <vantu/completion.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct dma_fence_base;
struct drm_dev;
struct drm_file_priv;
struct drm_kms_atomic_state;
struct drm_kms_blob;
struct drm_kms_bridge;
struct drm_kms_connector;
struct drm_kms_crtc;
struct drm_kms_crtc_commit;
struct drm_kms_encoder;
struct drm_kms_framebuffer;
struct drm_kms_mode_set;
struct drm_kms_object;
struct drm_kms_plane;
struct drm_kms_property;
struct drm_kms_vblank_event;
struct drm_kms_writeback_job;
struct drm_print_sink;

// ---------------------------------------------------------------------------
// Commit record: one per CRTC per commit (plus a placeholder per update for
// planes and connectors without a CRTC), reference counted.

struct drm_kms_crtc_commit {
    drm_kms_crtc* crtc;  // null for the placeholder
    u32 ref;             // starts at 1; changed with interrupts off
    completion flip_done;
    completion hw_done;
    completion cleanup_done;
    list_head commit_entry;  // in the CRTC's commit list, newest first
    drm_kms_vblank_event* event;
    bool abort_completion;  // a vblank event holds a reference
};

// Drops one reference; the last frees the record. A count already at zero
// is reported as misuse and the record kept.
void drm_crtc_commit_put(drm_kms_crtc_commit* commit);
drm_kms_crtc_commit* drm_crtc_commit_get(drm_kms_crtc_commit* commit);
// Last-reference release: frees the record.
void drm_crtc_commit_free_ref(drm_kms_crtc_commit* commit);
// Waits up to 1000 ticks each for hw_done then flip_done: 0, or -ETIMEDOUT.
// A null record returns 0.
[[nodiscard]] int drm_crtc_commit_wait_done(drm_kms_crtc_commit* commit);

// ---------------------------------------------------------------------------
// States.

// CRTC state change bits.
inline constexpr u8 DRM_CRTC_PLANES_CHANGED = 1u << 0;
inline constexpr u8 DRM_CRTC_MODE_CHANGED = 1u << 1;
inline constexpr u8 DRM_CRTC_ACTIVE_CHANGED = 1u << 2;
inline constexpr u8 DRM_CRTC_CONNECTORS_CHANGED = 1u << 3;
inline constexpr u8 DRM_CRTC_ZPOS_REORDERED = 1u << 4;
inline constexpr u8 DRM_CRTC_COLOR_MGMT_CHANGED = 1u << 5;
inline constexpr u8 DRM_CRTC_SKIP_VBLANK_EVENT = 1u << 6;

// What a CRTC is set to in one update (or currently).
struct drm_kms_crtc_state {
    drm_kms_crtc* crtc;
    u8 enable;  // has a mode
    u8 active;  // powered and scanning out
    u8 changed;  // DRM_CRTC_*_CHANGED bits
    u32 plane_mask;
    u32 connector_mask;
    u32 encoder_mask;
    drm_kms_mode adjusted_mode;  // as the hardware runs it
    drm_kms_mode mode;           // as requested
    drm_kms_blob* mode_id_blob;  // the mode's 68-byte user form, null when off
    drm_kms_blob* degamma_lut_blob;
    drm_kms_blob* ctm_blob;
    drm_kms_blob* gamma_lut_blob;
    u32 target_vblank_count;
    u8 flip_async;
    u8 vrr_requested;
    u8 self_refresh_active;
    u32 scaling_filter_value;
    drm_kms_vblank_event* pending_vblank_event;
    drm_kms_crtc_commit* commit;
    drm_kms_atomic_state* owner_state;
};

// Needs a full modeset: mode, active or connectors changed.
inline bool drm_crtc_state_needs_modeset(const drm_kms_crtc_state* state)
{
    return state->changed & (DRM_CRTC_MODE_CHANGED | DRM_CRTC_ACTIVE_CHANGED | DRM_CRTC_CONNECTORS_CHANGED);
}

// What a plane is set to in one update (or currently).
struct drm_kms_plane_state {
    drm_kms_plane* plane;
    drm_kms_crtc* crtc;
    drm_kms_framebuffer* fb;  // with a reference
    dma_fence_base* in_fence;
    s32 crtc_x;
    s32 crtc_y;
    u32 crtc_w;
    u32 crtc_h;
    u32 src_x;  // 16.16
    u32 src_y;
    u32 src_h;
    u32 src_w;
    u16 alpha;
    u16 pixel_blend_mode;
    u32 rotation;
    u32 zpos;
    u32 zpos_normalized;
    u32 yuv_encoding;
    u32 yuv_range;
    drm_kms_blob* damage_clips_blob;  // "FB_DAMAGE_CLIPS"
    drm_kms_rect src;  // clipped, 16.16
    drm_kms_rect dst;
    u8 visible;
    u32 scaling_filter_value;
    drm_kms_crtc_commit* commit;
    drm_kms_atomic_state* owner_state;
};

// The TV settings of a connector state.
struct drm_kms_tv_margins {
    u32 bottom;
    u32 left;
    u32 right;
    u32 top;
};
struct drm_kms_tv_connector_state {
    int subconnector;
    drm_kms_tv_margins margins;
    u32 mode;
    u32 brightness;
    u32 contrast;
    u32 flicker_reduction;
    u32 overscan;
    u32 saturation;
    u32 hue;
};

// What a connector is set to in one update (or currently).
struct drm_kms_connector_state {
    drm_kms_connector* connector;
    drm_kms_crtc* crtc;
    drm_kms_encoder* routed_encoder;
    int link_health;  // DRM_MODE_LINK_STATUS_*
    drm_kms_atomic_state* owner_state;
    drm_kms_crtc_commit* commit;
    drm_kms_tv_connector_state tv;
    u8 self_refresh_aware;
    u32 aspect_ratio_value;
    u32 content_type_value;  // DRM_MODE_CONTENT_TYPE_*
    u32 scaling_mode;
    u32 colorspace;  // DRM_MODE_COLORIMETRY_*
    drm_kms_writeback_job* wb_job;
    u8 max_requested_bpc;
    u8 max_bpc;
    drm_kms_blob* hdr_metadata_blob;  // "HDR_OUTPUT_METADATA"
};

// ---------------------------------------------------------------------------
// Private objects.

struct drm_kms_private_obj;

// A private object's state; the object's own state record embeds it first.
struct drm_kms_private_state {
    drm_kms_atomic_state* owner_state;  // the update it belongs to
};

struct drm_kms_private_state_funcs {
    drm_kms_private_state* (*atomic_duplicate_state)(drm_kms_private_obj* obj);
    void (*atomic_destroy_state)(drm_kms_private_obj* obj, drm_kms_private_state* state);
};

// Driver state outside CRTCs, planes and connectors that updates lock too.
struct drm_kms_private_obj {
    list_head head;  // in the mode configuration's private-object list
    drm_kms_lock lock;
    drm_kms_private_state* state;
    const drm_kms_private_state_funcs* funcs;
};

// ---------------------------------------------------------------------------
// The update.

// In every entry, `state` is what the update works on (the new state until
// the update is installed, then the old one, which the final clear frees).
struct drm_kms_plane_entry {
    drm_kms_plane* ptr;
    drm_kms_plane_state* state;
    drm_kms_plane_state* old_state;
    drm_kms_plane_state* new_state;
};
struct drm_kms_crtc_entry {
    drm_kms_crtc* ptr;
    drm_kms_crtc_state* state;
    drm_kms_crtc_state* old_state;
    drm_kms_crtc_state* new_state;
    drm_kms_crtc_commit* commit;
    u64 out_fence_ptr;  // the client's address, 0 for none
    u64 last_vblank_count;
};
struct drm_kms_connector_entry {
    drm_kms_connector* ptr;
    drm_kms_connector_state* state;
    drm_kms_connector_state* old_state;
    drm_kms_connector_state* new_state;
    u64 out_fence_ptr;  // the client's address, 0 for none
};
struct drm_kms_private_obj_entry {
    drm_kms_private_obj* ptr;
    drm_kms_private_state* state;
    drm_kms_private_state* old_state;
    drm_kms_private_state* new_state;
};

// Update flag bits.
inline constexpr u8 DRM_ATOMIC_MODESET_ALLOWED = 1u << 0;
inline constexpr u8 DRM_ATOMIC_LEGACY_CURSOR = 1u << 1;
inline constexpr u8 DRM_ATOMIC_ASYNC_PLANE_UPDATE = 1u << 2;
inline constexpr u8 DRM_ATOMIC_IS_DUPLICATE = 1u << 3;

// One update; reference counted, the last drop destroys it.
struct drm_kms_atomic_state {
    u32 ref;
    drm_dev* dev;  // a device reference is held
    u8 flags;      // DRM_ATOMIC_* bits
    drm_kms_plane_entry* planes;  // one per plane, by plane index
    drm_kms_crtc_entry* crtcs;    // one per CRTC, by CRTC index
    int num_connector;
    drm_kms_connector_entry* connectors;  // grows on demand
    int num_private_objs;
    drm_kms_private_obj_entry* private_objs;
    drm_kms_acquire_ctx* acquire_ctx;
    drm_kms_crtc_commit* fake_commit;  // the placeholder commit record
    work_item commit_work;
};

// Takes a reference; the last put destroys the update.
drm_kms_atomic_state* drm_atomic_state_get(drm_kms_atomic_state* state);
void drm_atomic_state_put(drm_kms_atomic_state* state);

// ---------------------------------------------------------------------------
// Creation and lifetime.

// The config's allocation hook if set, else a zeroed default record set up
// by drm_atomic_state_setup_default; null without memory.
drm_kms_atomic_state* drm_atomic_state_create(drm_dev* dev);
// Reference 1, modeset allowed, the CRTC and plane arrays, a device
// reference: 0 or -ENOMEM (nothing left allocated).
[[nodiscard]] int drm_atomic_state_setup_default(drm_dev* dev, drm_kms_atomic_state* state);
// Frees the connector, CRTC, plane and private-object arrays.
void drm_atomic_state_release_arrays(drm_kms_atomic_state* state);
// Destroys every state the update holds; the arrays stay.
void drm_atomic_state_clear_default(drm_kms_atomic_state* state);
// The config's clear hook, else the default clear (before a retry).
void drm_atomic_state_empty(drm_kms_atomic_state* state);
// Last-reference release.
void drm_atomic_state_destroy(drm_kms_atomic_state* state);

// Runs body(state) on a new update under a new acquire context until it
// ends in anything but -EDEADLK, emptying the update and backing off in
// between; then drops the update and the context's locks. -ENOMEM when no
// update can be made.
template <typename F>
int drm_atomic_run_with_backoff(drm_dev* dev, u32 ctx_flags, F&& body)
{
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, ctx_flags);
    int ret = -ENOMEM;
    drm_kms_atomic_state* state = drm_atomic_state_create(dev);
    if (state) {
        state->acquire_ctx = &ctx;
        for (;;) {
            ret = body(state);
            if (ret != -EDEADLK)
                break;
            drm_atomic_state_empty(state);
            ret = drm_modeset_acquire_backoff(&ctx);
            if (ret)
                break;
        }
        drm_atomic_state_put(state);
    }
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    return ret;
}

// ---------------------------------------------------------------------------
// Adding objects: the object's state in the update, or an error pointer
// (-EDEADLK to back off, -ENOMEM).

drm_kms_crtc_state* drm_atomic_fetch_crtc_state(drm_kms_atomic_state* state, drm_kms_crtc* crtc);
drm_kms_plane_state* drm_atomic_fetch_plane_state(drm_kms_atomic_state* state, drm_kms_plane* plane);
drm_kms_connector_state* drm_atomic_fetch_connector_state(drm_kms_atomic_state* state,
                                                          drm_kms_connector* connector);
drm_kms_private_state* drm_atomic_fetch_private_obj_state(drm_kms_atomic_state* state, drm_kms_private_obj* obj);

[[nodiscard]] int drm_atomic_add_encoder_bridge_states(drm_kms_atomic_state* state, drm_kms_encoder* encoder);
[[nodiscard]] int drm_atomic_add_crtc_connectors(drm_kms_atomic_state* state, drm_kms_crtc* crtc);
[[nodiscard]] int drm_atomic_add_crtc_planes(drm_kms_atomic_state* state, drm_kms_crtc* crtc);

// Clears obj, sets up its lock, stores its initial state and operations
// and appends it to the configuration's private-object list.
void drm_private_obj_setup(drm_dev* dev, drm_kms_private_obj* obj, drm_kms_private_state* state,
                           const drm_kms_private_state_funcs* funcs);
// Unlinks obj and destroys its current state.
void drm_private_obj_teardown(drm_kms_private_obj* obj);

// ---------------------------------------------------------------------------
// Lookups without adding: null when the update does not hold the object.

inline drm_kms_crtc_state* drm_atomic_get_old_crtc_state(const drm_kms_atomic_state* state,
                                                         const drm_kms_crtc* crtc)
{
    return state->crtcs[crtc->index].old_state;
}
inline drm_kms_crtc_state* drm_atomic_get_new_crtc_state(const drm_kms_atomic_state* state,
                                                         const drm_kms_crtc* crtc)
{
    return state->crtcs[crtc->index].new_state;
}
inline drm_kms_plane_state* drm_atomic_get_old_plane_state(const drm_kms_atomic_state* state,
                                                           const drm_kms_plane* plane)
{
    return state->planes[plane->index].old_state;
}
inline drm_kms_plane_state* drm_atomic_get_new_plane_state(const drm_kms_atomic_state* state,
                                                           const drm_kms_plane* plane)
{
    return state->planes[plane->index].new_state;
}
drm_kms_connector_state* drm_atomic_get_old_connector_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_connector* connector);
drm_kms_connector_state* drm_atomic_get_new_connector_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_connector* connector);
drm_kms_private_state* drm_atomic_get_old_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj);
drm_kms_private_state* drm_atomic_get_new_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj);
// The connector whose old (new) state routes to encoder.
drm_kms_connector* drm_atomic_get_old_connector_for_encoder(const drm_kms_atomic_state* state,
                                                            const drm_kms_encoder* encoder);
drm_kms_connector* drm_atomic_get_new_connector_for_encoder(const drm_kms_atomic_state* state,
                                                            const drm_kms_encoder* encoder);

// ---------------------------------------------------------------------------
// Check and commit.

// The core check, then the driver's check hook: 0 or an error.
[[nodiscard]] int drm_atomic_state_check(drm_kms_atomic_state* state);
// The check, then the driver's commit hook.
[[nodiscard]] int drm_atomic_commit_blocking(drm_kms_atomic_state* state);
[[nodiscard]] int drm_atomic_commit_nonblocking(drm_kms_atomic_state* state);

// Unlinks the plane state from its CRTC, drops its framebuffer and zeroes
// both rectangles.
[[nodiscard]] int drm_atomic_plane_state_disable(drm_kms_plane_state* plane_state);
// Translates a legacy mode set into the update.
[[nodiscard]] int drm_atomic_state_apply_set_config(drm_kms_mode_set* set, drm_kms_atomic_state* state);

// ---------------------------------------------------------------------------
// Printing.

void drm_crtc_state_print(drm_print_sink* p, const drm_kms_crtc_state* state);
void drm_plane_state_print(drm_print_sink* p, const drm_kms_plane_state* state);
void drm_connector_state_print(drm_print_sink* p, const drm_kms_connector_state* state);
// The new state of every plane, CRTC and connector of the update.
void drm_atomic_state_print_new(const drm_kms_atomic_state* state, drm_print_sink* p);
// The current state of every plane, CRTC and connector of an atomic device.
void drm_kms_state_dump(drm_dev* dev, drm_print_sink* p);

// ---------------------------------------------------------------------------
// The property interface.

// Validates value against property, adds the object's state and applies it.
[[nodiscard]] int drm_atomic_set_property_value(drm_kms_atomic_state* state, drm_file_priv* file,
                                                drm_kms_object* obj, drm_kms_property* property, u64 value);
// A property's value in the object's current state (lock held).
[[nodiscard]] int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val);

// Setters that keep masks and references right.
[[nodiscard]] int drm_atomic_set_mode_for_crtc(drm_kms_crtc_state* crtc_state, const drm_kms_mode* mode);
[[nodiscard]] int drm_atomic_crtc_state_set_mode_blob(drm_kms_crtc_state* crtc_state, drm_kms_blob* blob);
[[nodiscard]] int drm_atomic_plane_state_link_crtc(drm_kms_plane_state* plane_state, drm_kms_crtc* crtc);
void drm_atomic_plane_state_set_fb(drm_kms_plane_state* plane_state, drm_kms_framebuffer* fb);
void drm_atomic_plane_state_set_in_fence(drm_kms_plane_state* plane_state, dma_fence_base* fence);
[[nodiscard]] int drm_atomic_connector_state_link_crtc(drm_kms_connector_state* conn_state, drm_kms_crtc* crtc);
// The legacy DPMS property as a one-shot commit.
[[nodiscard]] int drm_atomic_connector_apply_dpms(drm_kms_atomic_state* state, drm_kms_connector* connector,
                                                  int mode);
// Swaps *blob for the blob of blob_id (0: none) after the size checks (an
// expected size or element size of 0 or less is not checked).
[[nodiscard]] int drm_atomic_replace_blob_by_id(drm_dev* dev, drm_kms_blob** blob, u64 blob_id,
                                                s64 expected_size, s64 expected_elem_size, bool* replaced);

// The ATOMIC request record.
struct drm_mode_atomic_arg {
    u32 flags;
    u32 count_objs;
    u64 objs_ptr;
    u64 count_props_ptr;
    u64 props_ptr;
    u64 prop_values_ptr;
    u64 reserved;
    u64 user_data;
};
VMOD_CHECK_SIZE(drm_mode_atomic_arg, 56);
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_atomic_arg, objs_ptr, 8);
VMOD_CHECK_OFFSET(drm_mode_atomic_arg, user_data, 48);
#endif
inline constexpr u32 DRM_MODE_ATOMIC_TEST_ONLY = 0x0100;
inline constexpr u32 DRM_MODE_ATOMIC_NONBLOCK = 0x0200;
inline constexpr u32 DRM_MODE_ATOMIC_ALLOW_MODESET = 0x0400;
inline constexpr u32 DRM_MODE_ATOMIC_FLAGS = 0x1 | 0x2 | 0x0100 | 0x0200 | 0x0400;

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_atomic(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
