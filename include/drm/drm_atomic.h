// Atomic updates, as the object model sees them.
//
// So far only the private object's list link and lock, which the modeset
// locks walk, the connector state, and the property read from an object's
// current state; the atomic state joins it with the atomic code.
#pragma once

#include <drm/drm_modeset_lock.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_object;
struct drm_kms_property;

// A property's value in the object's current state.
[[nodiscard]] int drm_atomic_get_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val);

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

// Driver state outside CRTCs, planes and connectors that updates lock too.
struct drm_kms_private_obj {
    list_head head;  // in the mode configuration's private-object list
    drm_kms_lock lock;
};

}  // namespace vmod
