// Attributes of objects, classes and devices. This host has no sysfs: the
// records exist so that owners can describe their attributes, and the
// create calls (shims.h) accept them without making any file.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_class;
struct zuv_device;
struct zuv_file;
struct zuv_kobject;

struct attribute {
    const char* name;
    u16 mode;  // 0444 read-only, 0644 read-write
};

struct device_attribute {
    attribute attr;
    s32 (*show)(zuv_device* dev, device_attribute* attr, char* buf);
    s32 (*store)(zuv_device* dev, device_attribute* attr, const char* buf, usize count);
};

struct class_attribute {
    attribute attr;
    s32 (*show)(zuv_class* cls, const class_attribute* attr, char* buf);
    s32 (*store)(zuv_class* cls, const class_attribute* attr, const char* buf, usize count);
};

struct bin_attribute {
    attribute attr;
    usize size;  // 0: not known in advance
    s32 (*read)(zuv_file* file, zuv_kobject* kobj, bin_attribute* attr, char* buf, s64 offset, usize count);
    s32 (*write)(zuv_file* file, zuv_kobject* kobj, bin_attribute* attr, char* buf, s64 offset, usize count);
};

// Null-terminated arrays of attributes under an optional directory name.
struct attribute_group {
    const char* name;
    attribute* const* attrs;
    bin_attribute* const* bin_attrs;
};

// The room an attribute's show has: one page.
inline constexpr usize sysfs_page_size = 4096;

}  // namespace vmod
