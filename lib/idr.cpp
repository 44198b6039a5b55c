// Id maps on the radix tree with its free tag, and id pools on the xarray
// with value-entry and bitmap chunks.
#include <vantu/idr.h>

#include "lib/radix-tree-internal.h"

#include <vantu/atomic.h>
#include <vantu/bitmap.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr const char* idr_label = "lib/idr";

// A chunk made inside the pool's lock: no sleeping, zero-filled.
constexpr alloc_flags chunk_flags_locked = 0x900;

// One-time warnings by source line.
bool warned_untracked;   // 41
bool warned_negative;    // 86
bool warned_iterate_id;  // 208
bool warned_next_id;     // 271

void idr_warn_once(bool* warned, int line) { zuv_warn_once(warned, idr_label, line); }

u32 max_for_end(int end) { return end > 0 ? static_cast<u32>(end) - 1 : IDR_ID_MAX; }

// Ids below the base have no index (the subtraction would wrap).
bool index_of(const idr_map* idr, u32 id, u32* index)
{
    if (id < idr->base)
        return false;
    *index = id - idr->base;
    return true;
}

u32 value_bits_mask() { return (1u << IDA_VALUE_BITS) - 1; }

// The lowest clear bit at or after bit among the 31 of a value entry; 31
// for none.
u32 value_next_clear(u32 value, u32 bit)
{
    u32 clear = ~value & value_bits_mask() & (~0u << bit);
    return clear ? static_cast<u32>(__builtin_ctz(clear)) : IDA_VALUE_BITS;
}

bool chunk_test(const ida_chunk* chunk, u32 bit) { return (chunk->words[bit / 32] >> (bit % 32)) & 1; }
void chunk_set(ida_chunk* chunk, u32 bit) { chunk->words[bit / 32] |= 1u << (bit % 32); }
void chunk_clear(ida_chunk* chunk, u32 bit) { chunk->words[bit / 32] &= ~(1u << (bit % 32)); }
bool chunk_full(const ida_chunk* chunk) { return bitmap_find_first_clear(chunk->words, IDA_CHUNK_BITS) == IDA_CHUNK_BITS; }
bool chunk_empty(const ida_chunk* chunk) { return bitmap_find_first_set(chunk->words, IDA_CHUNK_BITS) == IDA_CHUNK_BITS; }

}  // namespace

// ---------------------------------------------------------------------------
// Id maps.

int idr_alloc_ranged_u32(idr_map* idr, void* ptr, u32* next, u32 max, alloc_flags flags)
{
    // A pointer that looks internal would be taken for a node link.
    if (WARN_ON_ONCE(xa_is_internal(ptr)))
        return -EINVAL;
    if (!(idr->root.flags & ROOT_IS_IDR)) {
        idr_warn_once(&warned_untracked, 41);
        idr->root.flags |= IDR_INIT_FLAGS;
    }
    if (max < idr->base)
        return -ENOSPC;

    u32 start = *next < idr->base ? 0 : *next - idr->base;
    // Mostly the nodes are there: a free id of a leaf is counted and its tag
    // cleared here, without the general search's cursor and replacement.
    idr_free_slot spot;
    if (idr_find_free_direct(&idr->root, start, max - idr->base, &spot)) {
        radix_tree_node* leaf = spot.leaf;
        void** slot = &leaf->slots[spot.offset];
        if (!xa_slot_read(slot)) {
            *next = spot.index + idr->base;
            leaf->count++;
            if (xa_is_value(ptr))
                leaf->value_count++;
            xa_slot_write(slot, ptr);
            radix_tree_clear_tag_upward(&idr->root, leaf, idr_free_tag, spot.offset);
            return 0;
        }
    }

    radix_tree_cursor cursor;
    radix_tree_cursor_start(&cursor, start);
    void** slot = idr_find_free_slot(&idr->root, &cursor, flags, max - idr->base);
    if (IS_ERR(slot))
        return static_cast<int>(PTR_ERR(slot));

    *next = cursor.index + idr->base;
    radix_tree_iter_replace_slot(&idr->root, &cursor, slot, ptr);
    radix_tree_iter_clear_tag(&idr->root, &cursor, idr_free_tag);
    return 0;
}

int idr_alloc_in_range(idr_map* idr, void* ptr, int start, int end, alloc_flags flags)
{
    if (start < 0) {
        idr_warn_once(&warned_negative, 86);
        return -EINVAL;
    }
    u32 id = static_cast<u32>(start);
    int err = idr_alloc_ranged_u32(idr, ptr, &id, max_for_end(end), flags);
    if (err)
        return err;
    return static_cast<int>(id);
}

int idr_alloc_cyclic_range(idr_map* idr, void* ptr, int start, int end, alloc_flags flags)
{
    u32 id = idr->next;
    if (static_cast<int>(id) < start)
        id = static_cast<u32>(start);
    u32 max = max_for_end(end);
    int err = idr_alloc_ranged_u32(idr, ptr, &id, max, flags);
    if (err == -ENOSPC && static_cast<int>(id) > start) {
        id = static_cast<u32>(start);
        err = idr_alloc_ranged_u32(idr, ptr, &id, max, flags);
    }
    if (err)
        return err;
    idr->next = id + 1;
    return static_cast<int>(id);
}

void* idr_remove_id(idr_map* idr, u32 id)
{
    u32 index;
    if (!index_of(idr, id, &index))
        return nullptr;
    radix_tree_node* leaf;
    void** slot;
    void* entry = radix_tree_walk_to(&idr->root, index, &leaf, &slot);
    // An id of a leaf that keeps other ids: freed in place, the leaf stays.
    if (leaf && leaf->count > 1 && !xa_is_value(entry)) {
        u32 offset = radix_tree_slot_offset(leaf, slot);
        if (radix_tree_node_tag_test(leaf, idr_free_tag, offset))
            return nullptr;
        radix_tree_tag_set_upward(&idr->root, leaf, idr_free_tag, offset);
        xa_slot_write(slot, nullptr);
        leaf->count--;
        return entry;
    }
    return radix_tree_remove_if(&idr->root, index, nullptr);
}

void* idr_lookup(const idr_map* idr, u32 id)
{
    u32 index;
    if (!index_of(idr, id, &index))
        return nullptr;
    return radix_tree_find(&idr->root, index);
}

int idr_iterate(const idr_map* idr, int (*fn)(int id, void* ptr, void* data), void* data)
{
    radix_tree_cursor cursor;
    radix_tree_cursor_start(&cursor, 0);
    void* entry;
    while (void** slot = radix_tree_seek_present(&idr->root, &cursor, nullptr, 0, &entry)) {
        u32 id = cursor.index + idr->base;
        if (id > IDR_ID_MAX) {
            idr_warn_once(&warned_iterate_id, 208);
            return 0;
        }
        int ret = fn(static_cast<int>(id), entry, data);
        if (ret)
            return ret;
        // The callback may have changed the map: go on from a fresh scan.
        radix_tree_iter_restart_after(slot, &cursor);
    }
    return 0;
}

void* idr_next_entry_ul(const idr_map* idr, u32* id)
{
    radix_tree_cursor cursor;
    radix_tree_cursor_start(&cursor, *id < idr->base ? 0 : *id - idr->base);
    void* entry;
    if (!radix_tree_seek_present(&idr->root, &cursor, nullptr, 0, &entry))
        return nullptr;
    *id = cursor.index + idr->base;
    return entry;
}

void* idr_next_entry(const idr_map* idr, int* id)
{
    u32 found = static_cast<u32>(*id);
    void* entry = idr_next_entry_ul(idr, &found);
    if (entry && found > IDR_ID_MAX) {
        idr_warn_once(&warned_next_id, 271);
        return nullptr;
    }
    *id = static_cast<int>(found);
    return entry;
}

namespace {

// The old pointer of an allocated id replaced by ptr, its position in *pos;
// ERR_PTR(-ENOENT) for a free id.
void* replace_allocated(idr_map* idr, void* ptr, u32 id, idr_position* pos)
{
    u32 index;
    radix_tree_node* node;
    void** slot;
    if (!index_of(idr, id, &index))
        return ERR_PTR(-ENOENT);
    void* entry = radix_tree_walk_to(&idr->root, index, &node, &slot);
    if (!slot)
        return ERR_PTR(-ENOENT);
    if (radix_tree_slot_tag_test(&idr->root, node, idr_free_tag, radix_tree_slot_offset(node, slot)))
        return ERR_PTR(-ENOENT);
    *pos = {node, slot, index};
    // An allocated id of a leaf stays counted whatever it holds: only a
    // change between pointer and value entry touches the node.
    if (node && !xa_is_value(entry) && !xa_is_value(ptr)) {
        xa_slot_write(slot, ptr);
        return entry;
    }
    radix_tree_replace_in_slot(&idr->root, node, slot, ptr);
    return entry;
}

}  // namespace

void* idr_replace_entry(idr_map* idr, void* ptr, u32 id)
{
    if (WARN_ON_ONCE(xa_is_internal(ptr)))
        return ERR_PTR(-EINVAL);
    idr_position pos;
    return replace_allocated(idr, ptr, id, &pos);
}

void* idr_reserve_id(idr_map* idr, u32 id, idr_position* pos) { return replace_allocated(idr, nullptr, id, pos); }

void* idr_take_entry(idr_map* idr, u32 id, idr_position* pos)
{
    u32 index;
    if (!index_of(idr, id, &index))
        return nullptr;
    for (;;) {
        radix_tree_node* leaf;
        void** slot;
        void* entry;
        {
            // Nodes that leave the tree meanwhile are freed only after it.
            rcu_read_guard reader;
            entry = radix_tree_walk_to(&idr->root, index, &leaf, &slot);
            if (!entry)
                return nullptr;
            // A free id holds null, so a slot that still holds the pointer
            // is the allocated id's, in a leaf of the tree.
            if (leaf && !xa_is_value(entry) && cmpxchg_local_ptr(slot, entry, nullptr) == entry) {
                *pos = {leaf, slot, index};
                return entry;
            }
        }
        if (!leaf || xa_is_value(entry)) {
            // Held in the head, or a value entry: changed in a section.
            cpu_irq_off_guard section;
            entry = idr_reserve_id(idr, id, pos);
            return IS_ERR(entry) ? nullptr : entry;
        }
        // The slot changed between the walk and the exchange: again.
    }
}

void idr_remove_at(idr_map* idr, const idr_position* pos)
{
    radix_tree_node* leaf = pos->leaf;
    // The head may have become a node since: look the id up again.
    if (!leaf) {
        (void)radix_tree_remove_if(&idr->root, pos->index, nullptr);
        return;
    }
    // A leaf that keeps other ids stays: the slot is freed in place.
    void* entry = xa_slot_read(pos->slot);
    if (leaf->count > 1 && !xa_is_value(entry)) {
        radix_tree_tag_set_upward(&idr->root, leaf, idr_free_tag, radix_tree_slot_offset(leaf, pos->slot));
        xa_slot_write(pos->slot, nullptr);
        leaf->count--;
        return;
    }
    (void)radix_tree_delete_slot(&idr->root, leaf, pos->slot);
}

void idr_teardown(idr_map* idr)
{
    void* head = xa_slot_read(&idr->root.head);
    xa_slot_write(&idr->root.head, nullptr);
    xa_root_tag_set(&idr->root, idr_free_tag);
    if (xa_is_node(head))
        radix_tree_free_nodes(xa_entry_to_node(head));
}

// ---------------------------------------------------------------------------
// Id pools.

int ida_alloc_in_range(ida_pool* ida, u32 min, u32 max, alloc_flags flags)
{
    if (min > IDR_ID_MAX)
        return -ENOSPC;
    if (max > IDR_ID_MAX)
        max = IDR_ID_MAX;

    xa_tree* xa = &ida->xa;
    ida_chunk* spare = nullptr;
    xa_cursor xas = xa_cursor_at(xa, min / IDA_CHUNK_BITS);
    u32 bit;
    int err;

retry:
    xa_cursor_set(&xas, min / IDA_CHUNK_BITS);
    bit = min % IDA_CHUNK_BITS;
    xa_lock(xa);
next:
    {
        void* entry = xa_cursor_seek_marked(&xas, max / IDA_CHUNK_BITS, XA_FREE_MARK);
        if (xas.node == XA_CURSOR_RESTART)
            goto nospc;
        if (xas.index > min / IDA_CHUNK_BITS)
            bit = 0;
        u64 first_id = static_cast<u64>(xas.index) * IDA_CHUNK_BITS;
        if (first_id + bit > max)
            goto nospc;

        if (xa_is_value(entry)) {
            u32 value = xa_to_value(entry);
            if (bit < IDA_VALUE_BITS) {
                bit = value_next_clear(value, bit);
                if (first_id + bit > max)
                    goto nospc;
                if (bit < IDA_VALUE_BITS) {
                    xa_cursor_write(&xas, xa_mk_value(value | 1u << bit));
                    goto out;
                }
            }
            // The 32nd id of the chunk: it becomes a bitmap.
            ida_chunk* chunk = spare ? spare : static_cast<ida_chunk*>(kmalloc(sizeof(ida_chunk), chunk_flags_locked));
            if (!chunk)
                goto alloc;
            spare = nullptr;
            chunk->words[0] = value;
            xa_cursor_write(&xas, chunk);
            if (xa_cursor_error(&xas)) {
                chunk->words[0] = 0;
                spare = chunk;
                goto out;
            }
            entry = chunk;
        }

        if (entry) {
            auto* chunk = static_cast<ida_chunk*>(entry);
            bit = bitmap_find_next_clear(chunk->words, IDA_CHUNK_BITS, bit);
            if (first_id + bit > max)
                goto nospc;
            if (bit == IDA_CHUNK_BITS)
                goto next;
            chunk_set(chunk, bit);
            if (chunk_full(chunk))
                xa_cursor_mark_clear(&xas, XA_FREE_MARK);
        } else if (bit < IDA_VALUE_BITS) {
            xa_cursor_write(&xas, xa_mk_value(1u << bit));
        } else {
            ida_chunk* chunk = spare ? spare : static_cast<ida_chunk*>(kmalloc(sizeof(ida_chunk), chunk_flags_locked));
            if (!chunk)
                goto alloc;
            spare = nullptr;
            chunk_set(chunk, bit);
            xa_cursor_write(&xas, chunk);
            // A chunk the store could not take waits, cleared, for the retry.
            if (xa_cursor_error(&xas)) {
                chunk_clear(chunk, bit);
                spare = chunk;
            }
        }
    }
out:
    xa_unlock(xa);
    if (xa_cursor_nomem(&xas, flags))
        goto retry;
    kfree(spare);
    err = xa_cursor_error(&xas);
    if (err)
        return err;
    return static_cast<int>(xas.index * IDA_CHUNK_BITS + bit);

alloc:
    xa_unlock(xa);
    spare = static_cast<ida_chunk*>(kmalloc(sizeof(ida_chunk), flags | ALLOC_ZERO));
    if (!spare) {
        xa_cursor_nomem(&xas, 0);  // gives a spare node back
        return -ENOMEM;
    }
    goto retry;

nospc:
    xa_unlock(xa);
    xa_cursor_nomem(&xas, 0);  // gives a spare node back
    kfree(spare);
    return -ENOSPC;
}

void ida_free(ida_pool* ida, u32 id)
{
    if (id > IDR_ID_MAX)
        return;
    xa_tree* xa = &ida->xa;
    u32 bit = id % IDA_CHUNK_BITS;
    xa_cursor xas = xa_cursor_at(xa, id / IDA_CHUNK_BITS);
    xa_lock(xa);
    void* entry = xa_cursor_read(&xas);
    if (xa_is_value(entry)) {
        u32 value = xa_to_value(entry);
        if (bit >= IDA_VALUE_BITS || !(value & 1u << bit))
            goto err;
        value &= ~(1u << bit);
        xa_cursor_write(&xas, value ? xa_mk_value(value) : nullptr);
    } else {
        auto* chunk = static_cast<ida_chunk*>(entry);
        if (!chunk || xa_is_internal(chunk) || !chunk_test(chunk, bit))
            goto err;
        chunk_clear(chunk, bit);
        xa_cursor_mark_set(&xas, XA_FREE_MARK);
        if (chunk_empty(chunk)) {
            xa_cursor_write(&xas, nullptr);
            kfree(chunk);
        }
    }
    xa_unlock(xa);
    return;

err:
    xa_unlock(xa);
    zuv_warn(idr_label, 527, taint_warn, "ida_free called for id=%d which is not allocated.\n",
             static_cast<int>(id));
}

void ida_teardown(ida_pool* ida)
{
    xa_tree* xa = &ida->xa;
    xa_cursor xas = xa_cursor_at(xa, 0);
    xa_lock(xa);
    for (;;) {
        void* entry = xa_cursor_seek(&xas, 0xffffffffu);
        if (!entry)
            break;
        u32 index = xas.index;
        if (!xa_is_value(entry))
            kfree(entry);
        xa_cursor_write(&xas, nullptr);
        // Removing may free or move nodes: look again from the root.
        if (index == 0xffffffffu)
            break;
        xa_cursor_set(&xas, index + 1);
    }
    xa_unlock(xa);
}

}  // namespace vmod
