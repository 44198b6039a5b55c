// The keyed hash table with sorted buckets.
#include <drm/drm_hashtab.h>

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Stores caller-owned items by 32-bit key in 2^order buckets, each a list in ascending key order.
// The multiplicative hash picks the bucket, and the ordering lets insertion and lookup stop early.
// Items link through next and pprev, the address of the pointer that leads to them, so removal
// needs no search. No locking is done here.
constexpr u32 golden_ratio_32 = 0x61c88647;
constexpr u32 kmalloc_bucket_limit = 1024;

// The top bits of the key's multiplicative hash.
u32 hash_bits(u32 key, u32 bits)
{
    // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined. Key 1 with 4
    // bits gives 0x61c88647 >> 28 = 6.
    return bits ? static_cast<u32>(static_cast<u32>(key * golden_ratio_32) >> (32 - bits)) : 0;
}

drm_keyed_item** bucket_of(drm_keyed_table* table, u32 key) { return &table->buckets[hash_bits(key, table->order)]; }

void unlink(drm_keyed_item* item)
{
    *item->pprev = item->next;
    if (item->next)
        item->next->pprev = item->pprev;
    // A null pprev marks the item as out of the table, which drm_keyed_table_remove_item relies
    // on.
    item->next = nullptr;
    item->pprev = nullptr;
}

}  // namespace

int drm_keyed_table_setup(drm_keyed_table* table, u8 order)
{
    // order must stay below 32. Order 10 gives 1024 buckets, the last count that uses kzalloc;
    // order 11 goes to vzalloc.
    u32 count = 1u << order;
    table->order = order;
    usize bytes = count * sizeof(drm_keyed_item*);
    table->buckets = static_cast<drm_keyed_item**>(count <= kmalloc_bucket_limit ? kzalloc(bytes, ALLOC_KERNEL)
                                                                                : vzalloc(bytes));
    if (!table->buckets) {
        drm_error_print("Out of memory for hash table\n");
        return -ENOMEM;
    }
    return 0;
}

void drm_keyed_table_teardown(drm_keyed_table* table)
{
    // Frees just the bucket array, by whichever allocator made it; the items are left alone.
    kfree_or_vfree(table->buckets);
    table->buckets = nullptr;
}

int drm_keyed_table_insert(drm_keyed_table* table, drm_keyed_item* item)
{
    drm_keyed_item** link = bucket_of(table, item->key);
    // link is the pointer to be rewritten, so head and middle need no separate cases: adding 5 to
    // 3, 7 stops with link at 3's next.
    for (; *link; link = &(*link)->next) {
        if ((*link)->key == item->key)
            return -EINVAL;
        if ((*link)->key > item->key)
            break;
    }
    item->next = *link;
    item->pprev = link;
    if (*link)
        (*link)->pprev = &item->next;
    *link = item;
    return 0;
}

int drm_keyed_table_insert_unique(drm_keyed_table* table, drm_keyed_item* item, u32 seed, u32 bits, u32 shift,
                                  u32 add)
{
    u32 mask = bits >= 32 ? ~0u : (1u << bits) - 1;
    u32 h = hash_bits(seed, bits);
    u32 first = h;
    // Probes upwards from the seed's hash and wraps: with 2 bits and a start of 3 it tries 3, 0,
    // 1, 2, then gives up.
    do {
        item->key = (h << shift) + add;
        if (!drm_keyed_table_insert(table, item))
            return 0;
        h = (h + 1) & mask;
    } while (h != first);
    drm_error_print("Available key bit space exhausted\n");
    return -EINVAL;
}

int drm_keyed_table_find(drm_keyed_table* table, u32 key, drm_keyed_item** item)
{
    for (drm_keyed_item* it = *bucket_of(table, key); it && it->key <= key; it = it->next) {
        if (it->key == key) {
            *item = it;
            return 0;
        }
    }
    return -EINVAL;
}

int drm_keyed_table_remove_key(drm_keyed_table* table, u32 key)
{
    drm_keyed_item* item;
    if (drm_keyed_table_find(table, key, &item))
        return -EINVAL;
    unlink(item);
    return 0;
}

int drm_keyed_table_remove_item(drm_keyed_table*, drm_keyed_item* item)
{
    // An item not in the table must have a null pprev; removing it then succeeds without effect.
    if (item->pprev)
        unlink(item);
    return 0;
}

void drm_keyed_table_dump_bucket(drm_keyed_table* table, u32 key)
{
    drm_debug_print(DRM_DBG_CAT_CORE, "Key is 0x%08lx, Hashed key is 0x%08x\n", static_cast<unsigned long>(key),
                    hash_bits(key, table->order));
    int count = 0;
    for (drm_keyed_item* it = *bucket_of(table, key); it; it = it->next)
        drm_debug_print(DRM_DBG_CAT_CORE, "count %d, key: 0x%08lx\n", count++, static_cast<unsigned long>(it->key));
}

}  // namespace vmod
