// Managed device resources: records that hang on a device and are released
// newest first when the device's driver binding fails or goes, or when the
// device itself is released. Groups bracket a run of records so that part
// of a set-up can be undone alone.
//
// Callers hold only payload addresses; each record's header sits just
// before its payload.
#pragma once

#include <vantu/slab.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct zuv_device;

using devres_release_fn = void (*)(zuv_device* dev, void* payload);
// Non-zero when payload is the record looked for.
using devres_match_fn = int (*)(zuv_device* dev, void* payload, void* match_data);
using devres_visit_fn = void (*)(zuv_device* dev, void* payload, void* data);
using devm_action_fn = void (*)(void* data);

// ---------------------------------------------------------------------------
// Records.

// A zeroed record of size payload bytes on no list; its payload, or null
// without memory. node is ignored.
[[nodiscard]] void* devres_record(devres_release_fn release, usize size, alloc_flags flags, int node, const char* name);
// Null passes. A record still on a list is a fatal error.
void devres_free_record(void* payload);
// Appends the record to the device's list; a record already on a list is a
// fatal error.
void devres_add_record(zuv_device* dev, void* payload);

// The newest record with this release for which match (none: any) holds.
void* devres_find_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data);
// The same, taken off the list.
void* devres_remove_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data);
// Taken off and freed without its release: 0, or -ENOENT when none.
int devres_destroy_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data);
// Taken off, released and freed: 0, or -ENOENT when none.
int devres_release_record(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data);
// The existing matching record (new_payload is freed), else new_payload,
// now added.
void* devres_get_record(zuv_device* dev, void* new_payload, devres_match_fn match, void* match_data);
// Calls fn for every record with this release (and match), newest first,
// inside the interrupt-off section.
void devres_for_each(zuv_device* dev, devres_release_fn release, devres_match_fn match, void* match_data,
                     devres_visit_fn fn, void* data);
// Releases every record of the device, newest first: their number, or
// -ENODEV (with a warning) for a device whose list was never set up.
int devres_release_all(zuv_device* dev);

// ---------------------------------------------------------------------------
// Groups.

// Opens a group: its id (id, or the group's own address when id is null),
// or null without memory.
void* devres_group_open(zuv_device* dev, void* id, alloc_flags flags);
// Closes the group; a null id closes the newest open group.
void devres_group_close(zuv_device* dev, void* id);
// Forgets the group; the records inside stay on the list.
void devres_group_remove(zuv_device* dev, void* id);
// Releases the records of the group (everything after it while it is open)
// together with the group and the groups wholly inside it; their number.
int devres_group_release(zuv_device* dev, void* id);

// ---------------------------------------------------------------------------
// Managed allocators. Each is released with the device.

// size 0 gives ZERO_SIZE_PTR; the block is cleared only with ALLOC_ZERO.
[[nodiscard]] void* devm_memory_alloc(zuv_device* dev, usize size, alloc_flags flags);
inline void* devm_memory_zalloc(zuv_device* dev, usize size, alloc_flags flags)
{
    return devm_memory_alloc(dev, size, flags | ALLOC_ZERO);
}
// Null and ZERO_SIZE_PTR pass; a block the device does not manage warns.
void devm_memory_free(zuv_device* dev, const void* p);
// The block with its contents at new_size (p itself when it still fits);
// null on failure, p staying valid.
[[nodiscard]] void* devm_memory_resize(zuv_device* dev, void* p, usize new_size, alloc_flags flags);
[[nodiscard]] void* devm_memdup(zuv_device* dev, const void* src, usize len, alloc_flags flags);
// Null gives null.
[[nodiscard]] char* devm_strdup(zuv_device* dev, const char* s, alloc_flags flags);
[[nodiscard]] const char* devm_strdup_const(zuv_device* dev, const char* s, alloc_flags flags);
[[nodiscard]] char* devm_vasprintf(zuv_device* dev, alloc_flags flags, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
[[nodiscard]] char* devm_asprintf(zuv_device* dev, alloc_flags flags, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// 2^order pages at a kernel address, or null.
[[nodiscard]] void* devm_pages_alloc(zuv_device* dev, alloc_flags flags, u32 order);
void devm_pages_free(zuv_device* dev, void* addr);

[[nodiscard]] void* devm_percpu_alloc(zuv_device* dev, usize size, usize align);
void devm_percpu_free(zuv_device* dev, void* p);

// fn (data) runs when the device releases its resources. 0, or -ENOMEM
// (fn is then not called).
[[nodiscard]] int devm_action_add(zuv_device* dev, devm_action_fn fn, void* data);
// Forgets the action without calling it.
void devm_action_remove(zuv_device* dev, devm_action_fn fn, void* data);
// Calls the action now and forgets it.
void devm_action_release_now(zuv_device* dev, devm_action_fn fn, void* data);

}  // namespace vmod
