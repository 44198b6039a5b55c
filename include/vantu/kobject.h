// Named, reference-counted objects: the base of every device record. An
// object lives until its last reference goes; then its type's release runs,
// its name is freed and the reference it held on its parent is dropped.
#pragma once

#include <vantu/list.h>
#include <vantu/refcount.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct zuv_kobject;

// What kind of object it is; release runs when the last reference goes.
struct kobject_type {
    void (*release)(zuv_kobject* obj);
};

// State flags.
inline constexpr u8 KOBJECT_INITIALISED = 0x01;
inline constexpr u8 KOBJECT_ADDED = 0x02;

struct zuv_kobject {
    const char* name;  // allocated; freed with the object or when renamed
    list_head entry;
    zuv_kobject* parent;
    void* set;  // never set here
    const kobject_type* type;
    void* dirent;  // never set here
    refcount_t refcount;
    u8 state;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(zuv_kobject, entry, 4);
VMOD_CHECK_OFFSET(zuv_kobject, parent, 12);
VMOD_CHECK_OFFSET(zuv_kobject, type, 20);
VMOD_CHECK_OFFSET(zuv_kobject, refcount, 28);
VMOD_CHECK_OFFSET(zuv_kobject, state, 32);
VMOD_CHECK_SIZE(zuv_kobject, 36);
#endif

inline const char* kobject_name(const zuv_kobject* obj) { return obj->name; }

// Clears the object: no name, no parent, one reference, initialised.
void kobject_setup(zuv_kobject* obj, const kobject_type* type);

// Names the object from a format; with a null format an existing name
// stays. 0, -ENOMEM (the old name stays), or -EINVAL for a null format on an
// object without a name.
[[nodiscard]] int kobject_name_vset(zuv_kobject* obj, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
[[nodiscard]] int kobject_name_set(zuv_kobject* obj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Names the object (when fmt is given), takes a reference on the parent and
// marks it added; a failed naming changes nothing and is returned.
[[nodiscard]] int kobject_add_named(zuv_kobject* obj, zuv_kobject* parent, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] int kobject_setup_and_add(zuv_kobject* obj, const kobject_type* type, zuv_kobject* parent,
                                        const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// A plain named object under parent (which may be null), freed with its
// last reference; null without memory.
[[nodiscard]] zuv_kobject* kobject_create_named(const char* name, zuv_kobject* parent);

// Null passes. Misuse (a count at 0 or saturated) is reported and the
// counter saturates.
zuv_kobject* kobject_get_ref(zuv_kobject* obj);
// Null passes; the last reference releases the object and, in turn, every
// parent whose last reference it held.
void kobject_ref_drop(zuv_kobject* obj);
void kobject_del_flag(zuv_kobject* obj);

}  // namespace vmod
