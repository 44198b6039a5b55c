// A keyed hash table with sorted buckets: 2^order buckets, each list in
// ascending key order, items embedded by their users. Callers serialise.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_keyed_item {
    drm_keyed_item* next;
    drm_keyed_item** pprev;  // null while not linked
    u32 key;
};

struct drm_keyed_table {
    drm_keyed_item** buckets;
    u8 order;
};

// 0, or -ENOMEM with an error line.
[[nodiscard]] int drm_keyed_table_setup(drm_keyed_table* table, u8 order);
void drm_keyed_table_teardown(drm_keyed_table* table);

// -EINVAL when the key is taken.
[[nodiscard]] int drm_keyed_table_insert(drm_keyed_table* table, drm_keyed_item* item);
// Gives the item the key (h << shift) + add for the first free h from the
// seed's bits-wide hash on, wrapping; -EINVAL when every h is taken.
[[nodiscard]] int drm_keyed_table_insert_unique(drm_keyed_table* table, drm_keyed_item* item, u32 seed, u32 bits,
                                                u32 shift, u32 add);
// 0 and the item, or -EINVAL.
[[nodiscard]] int drm_keyed_table_find(drm_keyed_table* table, u32 key, drm_keyed_item** item);
int drm_keyed_table_remove_key(drm_keyed_table* table, u32 key);
int drm_keyed_table_remove_item(drm_keyed_table* table, drm_keyed_item* item);
// Debug lines of the key's bucket.
void drm_keyed_table_dump_bucket(drm_keyed_table* table, u32 key);

}  // namespace vmod
