// Properties and blobs: the typed, named knobs of mode objects, and
// counted byte arrays with an id for values larger than 64 bits.
//
// Properties are made while the device initialises and live until the
// mode configuration is torn down. mode_config.blob_lock guards the
// device's blob list and every client's blob list.
#pragma once

#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;

// Property flags.
inline constexpr u32 DRM_MODE_PROP_PENDING = 0x1;  // obsolete, refused
inline constexpr u32 DRM_MODE_PROP_RANGE = 0x2;
inline constexpr u32 DRM_MODE_PROP_IMMUTABLE = 0x4;
inline constexpr u32 DRM_MODE_PROP_ENUM = 0x8;
inline constexpr u32 DRM_MODE_PROP_BLOB = 0x10;
inline constexpr u32 DRM_MODE_PROP_BITMASK = 0x20;
inline constexpr u32 DRM_MODE_PROP_LEGACY_TYPE = 0x3a;
inline constexpr u32 DRM_MODE_PROP_EXTENDED_TYPE = 0xffc0;
inline constexpr u32 DRM_MODE_PROP_OBJECT = 0x40;
inline constexpr u32 DRM_MODE_PROP_SIGNED_RANGE = 0x80;
inline constexpr u32 DRM_MODE_PROP_ATOMIC = 0x80000000;

inline bool drm_property_type_is(const drm_kms_property* property, u32 type)
{
    if (property->flags & DRM_MODE_PROP_EXTENDED_TYPE)
        return (property->flags & DRM_MODE_PROP_EXTENDED_TYPE) == type;
    return (property->flags & type) != 0;
}

// The largest blob.
inline constexpr u32 DRM_BLOB_MAX_LENGTH = 0x7fffffcf;

struct drm_kms_property_enum {
    u64 value;
    list_head head;  // in the property's enumeration list
    char name[DRM_PROP_NAME_LEN];
};

// One entry of an enumeration or bitmask creator's list.
struct drm_prop_enum_item {
    int type;  // the value, or the bit number of a bitmask
    const char* name;
};

// Creators: the property, or null after a warning (bad flags or name) or
// without memory.
drm_kms_property* drm_property_new(drm_dev* dev, u32 flags, const char* name, u32 num_values);
drm_kms_property* drm_property_new_range(drm_dev* dev, u32 flags, const char* name, u64 min, u64 max);
drm_kms_property* drm_property_new_signed_range(drm_dev* dev, u32 flags, const char* name, s64 min, s64 max);
// Object properties must carry the atomic flag.
drm_kms_property* drm_property_new_object(drm_dev* dev, u32 flags, const char* name, u32 type);
drm_kms_property* drm_property_new_bool(drm_dev* dev, u32 flags, const char* name);
drm_kms_property* drm_property_new_enum(drm_dev* dev, u32 flags, const char* name, const drm_prop_enum_item* list,
                                        int count);
// Only the entries whose bit is in supported_bits.
drm_kms_property* drm_property_new_bitmask(drm_dev* dev, u32 flags, const char* name,
                                           const drm_prop_enum_item* list, int count, u64 supported_bits);
// One row of a table of device-wide properties: what to make and the
// mode-configuration field that keeps it.
struct drm_standard_prop {
    const char* name;
    u32 flags;  // the kind (range, signed range, enumeration, object, blob) and its modifiers
    u64 min;    // ranges; the type tag of an object property
    u64 max;
    const drm_prop_enum_item* items;  // enumerations
    int count;
    drm_kms_property* mode_config::*slot;
};
// Makes the rows in order; -ENOMEM at the first that cannot be made.
[[nodiscard]] int drm_property_new_table(drm_dev* dev, const drm_standard_prop* rows, usize count);

// -EINVAL (with a warning) for a long name, a property of another kind, a
// bit above 63, a value already there or no room left; -ENOMEM.
[[nodiscard]] int drm_property_add_enum_value(drm_kms_property* property, u64 value, const char* name);
void drm_property_free(drm_dev* dev, drm_kms_property* property);

// Whether a client may set value; for object and blob properties *ref gets
// the referenced object with a reference (null for 0).
[[nodiscard]] bool drm_property_value_check_and_ref(drm_kms_property* property, u64 value, drm_kms_object** ref);
void drm_property_value_unref(drm_kms_property* property, drm_kms_object* ref);

// Blobs: the blob with the caller's one reference, or an error pointer.
// A length of 0 or above DRM_BLOB_MAX_LENGTH is -EINVAL.
drm_kms_blob* drm_property_blob_new(drm_dev* dev, usize length, const void* data);
drm_kms_blob* drm_property_blob_alloc(drm_dev* dev, usize length, const void* data);
drm_kms_blob* drm_property_blob_ref(drm_kms_blob* blob);
void drm_property_blob_unref(drm_kms_blob* blob);
drm_kms_blob* drm_property_blob_lookup(drm_dev* dev, u32 id);
// False when the slot holds that blob already.
bool drm_property_blob_swap(drm_kms_blob** slot, drm_kms_blob* blob);
// Replaces the slot's blob by a new one of the data (none without length
// and data) and, with an object, stores its id as the property's value.
[[nodiscard]] int drm_property_blob_replace_global(drm_dev* dev, drm_kms_blob** slot, usize length,
                                                   const void* data, drm_kms_object* obj,
                                                   drm_kms_property* property);

// Request records; pointers are the client's, as 64-bit numbers.
struct drm_mode_get_property_arg {
    u64 values_ptr;
    u64 enum_blob_ptr;
    u32 prop_id;
    u32 flags;
    char name[DRM_PROP_NAME_LEN];
    u32 count_values;
    u32 count_enum_blobs;
};
// One entry of the enumeration array.
struct drm_mode_property_enum_arg {
    u64 value;
    char name[DRM_PROP_NAME_LEN];
};
struct drm_mode_get_blob_arg {
    u32 blob_id;
    u32 length;
    u64 data;
};
struct drm_mode_create_blob_arg {
    u64 data;
    u32 length;
    u32 blob_id;
};
struct drm_mode_destroy_blob_arg {
    u32 blob_id;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_get_property_arg, name, 24);
VMOD_CHECK_OFFSET(drm_mode_get_property_arg, count_enum_blobs, 60);
VMOD_CHECK_SIZE(drm_mode_get_property_arg, 64);
VMOD_CHECK_SIZE(drm_mode_property_enum_arg, 40);
VMOD_CHECK_OFFSET(drm_mode_get_blob_arg, data, 8);
VMOD_CHECK_SIZE(drm_mode_get_blob_arg, 16);
VMOD_CHECK_SIZE(drm_mode_create_blob_arg, 16);
#endif

// Request handlers (device, copied argument record, file).
int drm_ioctl_mode_getproperty(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_getpropblob(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_createpropblob(drm_dev* dev, void* data, drm_file_priv* file);
int drm_ioctl_mode_destroypropblob(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
