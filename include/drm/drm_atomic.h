// Atomic updates, as the object model sees them.
//
// So far the private objects with their states, the part of an update and
// of a CRTC state that bridges read, the connector state, and the property
// read from an object's current state; the rest joins with the atomic code.
#pragma once

#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_object;
struct drm_kms_property;

// A property's value in the object's current state.
[[nodiscard]] int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val);

struct drm_dev;
struct drm_kms_atomic_state;
struct drm_kms_blob;
struct drm_kms_connector;
struct drm_kms_crtc;
struct drm_kms_crtc_commit;
struct drm_kms_encoder;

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
    void* wb_job;
    u8 max_requested_bpc;
    u8 max_bpc;
    drm_kms_blob* hdr_metadata_blob;  // "HDR_OUTPUT_METADATA"
};

struct drm_kms_private_obj;
struct drm_kms_private_state;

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

// One private object in an update.
struct drm_kms_private_obj_entry {
    drm_kms_private_obj* ptr;
    drm_kms_private_state* state;
    drm_kms_private_state* old_state;
    drm_kms_private_state* new_state;
};

// One update. So far only its private objects; the rest joins with the
// atomic code.
struct drm_kms_atomic_state {
    drm_dev* dev;
    int num_private_objs;
    drm_kms_private_obj_entry* private_objs;
};

struct drm_kms_crtc;

// A CRTC's state. So far only the routing and the modes; the rest joins
// with the atomic code.
struct drm_kms_crtc_state {
    drm_kms_crtc* crtc;
    u8 enable;
    u8 active;
    u8 changed;  // planes, mode, active, connectors, ...
    u32 plane_mask;
    u32 connector_mask;
    u32 encoder_mask;
    drm_kms_mode adjusted_mode;
    drm_kms_mode mode;
    drm_kms_atomic_state* owner_state;
};

// Clears obj, sets up its lock, stores its initial state and operations
// and appends it to the configuration's private-object list.
void drm_private_obj_setup(drm_dev* dev, drm_kms_private_obj* obj, drm_kms_private_state* state,
                           const drm_kms_private_state_funcs* funcs);
// Unlinks obj and destroys its current state.
void drm_private_obj_teardown(drm_kms_private_obj* obj);

// The object's state before and after the update, or null when the update
// does not hold the object.
drm_kms_private_state* drm_atomic_get_old_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj);
drm_kms_private_state* drm_atomic_get_new_private_obj_state(const drm_kms_atomic_state* state,
                                                            const drm_kms_private_obj* obj);

}  // namespace vmod
