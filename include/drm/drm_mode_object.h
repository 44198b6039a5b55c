// Mode objects: the header every nameable display resource starts with (its
// device-wide id and type tag, its property list, and a reference count for
// the kinds freed on demand), and the property and blob records.
//
// Ids come from the mode configuration's id map, lowest free first from 1,
// under mode_config.idr_mutex. An id may be reserved (taken, but lookups do
// not find it) until its object is complete and published.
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

// Adds an object with the lowest free id; with register_now false the id
// is reserved until drm_mode_object_publish. A free callback makes the
// object counted, with one reference. 0 or the id map's error.
[[nodiscard]] int drm_mode_object_new_counted(drm_dev* dev, drm_kms_object* obj, u32 type, bool register_now,
                                              void (*free_cb)(drm_kms_object* obj));
// Registered at once, not counted: CRTCs, planes, encoders, properties.
[[nodiscard]] int drm_mode_object_new(drm_dev* dev, drm_kms_object* obj, u32 type);
void drm_mode_object_publish(drm_dev* dev, drm_kms_object* obj);
// Gives the id back; harmless twice.
void drm_mode_object_retire(drm_dev* dev, drm_kms_object* obj);

// The registered object of that id and tag (0: any), with a reference for
// counted kinds, or null. CRTCs, connectors and planes outside the file's
// lease are not found.
drm_kms_object* drm_mode_object_lookup(drm_dev* dev, drm_file_priv* file, u32 id, u32 type);
// Counted objects only; others are left alone.
void drm_mode_object_ref(drm_kms_object* obj);
void drm_mode_object_unref(drm_kms_object* obj);

// Attaches a property with its initial value; the 25th is refused with a
// warning.
void drm_object_add_property(drm_kms_object* obj, drm_kms_property* property, u64 init_val);
[[nodiscard]] int drm_object_store_property_value(drm_kms_object* obj, drm_kms_property* property, u64 val);
[[nodiscard]] int drm_object_fetch_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val);
[[nodiscard]] int drm_object_query_property_value(drm_kms_object* obj, drm_kms_property* property, u64* val);
// Copies the ids and values of the properties the client sees to the
// client's arrays while *count allows, then sets *count to how many it
// sees; -EFAULT when a copy fails.
[[nodiscard]] int drm_object_list_properties(drm_kms_object* obj, bool atomic, u32* user_ids, u64* user_values,
                                             u32* count);

// The property attached to obj whose own id is property_id, or null.
drm_kms_property* drm_object_find_attached_property(drm_kms_object* obj, u32 property_id);
// CRTCs, connectors and planes can be leased.
bool drm_mode_object_type_leasable(u32 type);

// Request records; pointers are the client's, as 64-bit numbers.
struct drm_mode_obj_get_props_arg {
    u64 props_ptr;
    u64 prop_values_ptr;
    u32 count_props;
    u32 obj_id;
    u32 obj_type;
};
struct drm_mode_obj_set_prop_arg {
    u64 value;
    u32 prop_id;
    u32 obj_id;
    u32 obj_type;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_obj_get_props_arg, count_props, 16);
VMOD_CHECK_OFFSET(drm_mode_obj_get_props_arg, obj_type, 24);
VMOD_CHECK_SIZE(drm_mode_obj_get_props_arg, 28);
VMOD_CHECK_OFFSET(drm_mode_obj_set_prop_arg, obj_type, 16);
VMOD_CHECK_SIZE(drm_mode_obj_set_prop_arg, 20);
#endif

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_obj_getproperties(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_obj_setproperty(drm_dev* dev, void* data, drm_file_priv* file);

// Unlinks every blob the file created and drops the file's reference.
void drm_property_blobs_drop_for_file(drm_dev* dev, drm_file_priv* file);

}  // namespace vmod
