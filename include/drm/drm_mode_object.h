// Mode objects: the header every nameable display resource starts with (its
// device-wide id and type tag, its property list, and a reference count for
// the kinds freed on demand), and the property and blob records.
//
// Only the records are here so far; ids, lookups and property values join
// them with the mode-object code.
#pragma once

#include <vantu/list.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_object;
struct drm_kms_object_props;

// Type tags. A lookup with tag 0 accepts any kind.
inline constexpr u32 DRM_MODE_OBJECT_CRTC = 0xcccccccc;
inline constexpr u32 DRM_MODE_OBJECT_CONNECTOR = 0xc0c0c0c0;
inline constexpr u32 DRM_MODE_OBJECT_ENCODER = 0xe0e0e0e0;
inline constexpr u32 DRM_MODE_OBJECT_PLANE = 0xeeeeeeee;
inline constexpr u32 DRM_MODE_OBJECT_PROPERTY = 0xb0b0b0b0;
inline constexpr u32 DRM_MODE_OBJECT_BLOB = 0xbbbbbbbb;
inline constexpr u32 DRM_MODE_OBJECT_FB = 0xfbfbfbfb;

struct drm_kms_object {
    u32 id;  // 0: not registered, or removed
    u32 type;
    drm_kms_object_props* properties;  // none for kinds without properties
    refcount_t refcount;               // used only with a free callback
    void (*free_cb)(drm_kms_object* obj);
};

struct drm_kms_property;

inline constexpr u32 DRM_OBJECT_MAX_PROPERTY = 24;

// The properties attached to an object, in attachment order.
struct drm_kms_object_props {
    s32 count;
    drm_kms_property* properties[DRM_OBJECT_MAX_PROPERTY];
    u64 values[DRM_OBJECT_MAX_PROPERTY];
};

inline constexpr u32 DRM_PROP_NAME_LEN = 32;

struct drm_kms_property {
    list_head head;  // in the mode configuration's property list
    drm_kms_object base;
    u32 flags;
    char name[DRM_PROP_NAME_LEN];
    u32 num_values;
    u64* values;
    drm_dev* dev;
    list_head enum_list;
};

// A counted byte array with an id; the data follows the record.
struct drm_kms_blob {
    drm_kms_object base;
    drm_dev* dev;
    list_head head_global;  // every blob of the device
    list_head head_file;    // the creating client's blobs
    u32 length;
    void* data;
};

// The property attached to obj whose own id is property_id, or null.
drm_kms_property* drm_object_find_attached_property(drm_kms_object* obj, u32 property_id);

// Unlinks every blob the file created and drops the file's reference.
void drm_property_blobs_drop_for_file(drm_dev* dev, drm_file_priv* file);

}  // namespace vmod
