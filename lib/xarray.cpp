// The xarray over the radix-tree nodes: cursor reads and writes with path
// creation, growth and shrinking, marks, searches, the out-of-memory retry
// step and the array operations built on them.
#include <vantu/xarray.h>

#include "lib/radix-tree-internal.h"

#include <vantu/bitmap.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>

namespace vmod {

namespace {

// Each operation drives a cursor whose node field is its whole state: a node it stands on, null
// for the array head, or a restart, bounds or error value. Reads descend from the head one node
// level per six index bits; writes build the missing levels, swap the slot, then keep counts and
// marks in step and free emptied nodes. Failures are parked in the cursor, so the store operations
// run their body in a loop until the out-of-memory step declines another round. Searches can run
// under RCU without the lock, which is why freed nodes are left holding retry entries.
constexpr const char* xarray_label = "lib/xarray";

// Node creation inside the lock never sleeps and never warns.
constexpr alloc_flags node_flags_locked = 0x2800;

// A freed node's owner: readers that still hold it can tell.
xa_tree* const owner_freed = reinterpret_cast<xa_tree*>(static_cast<uptr>(1));

// One-time warnings by source line.
bool warned_store;        // 1542
bool warned_cmpxchg;      // 1608
bool warned_insert;       // 1645
bool warned_alloc_entry;  // 1814
bool warned_alloc_array;  // 1816

void xa_warn_once(bool* warned, int line) { zuv_warn_once(warned, xarray_label, line); }

// In such an array XA_FREE_MARK on a slot means the index is free, so a store has to clear it and
// an erase has to set it again.
bool track_free(const xa_tree* xa) { return xa->flags & XA_FLAGS_TRACK_FREE; }
bool zero_busy(const xa_tree* xa) { return xa->flags & XA_FLAGS_ZERO_BUSY; }
// Index 0 of an array that keeps it busy: never free, whatever is erased.
// A cursor on a node's slot in its parent (shift above 0) works on a whole
// subtree, not on index 0 alone.
bool reserved_zero(const xa_cursor* xas) { return xas->shift == 0 && xas->index == 0 && zero_busy(xas->array); }

alloc_flags with_account(const xa_tree* xa, alloc_flags flags)
{
    return xa->flags & XA_FLAGS_ACCOUNT ? flags | ALLOC_ACCOUNT : flags;
}

// Restart, bounds and the head: the root's side of the tree.
bool cursor_at_top(const radix_tree_node* node) { return reinterpret_cast<uptr>(node) <= 3; }

// Rounds up to the first index of the following slot at this node's level. With shift 6, index 70
// gives ((70 >> 6) + 1) << 6 = 128. The 64-bit result lets the slot after the last 32-bit index be
// expressed without wrapping to 0.
u64 next_slot_index(u64 index, const radix_tree_node* node)
{
    return ((index >> node->shift) + 1) << node->shift;
}

// Moves the cursor one level down and returns what the slot holds, which may be null, an entry or
// a link to the next node.
void* descend(xa_cursor* xas, radix_tree_node* node)
{
    u32 offset = radix_tree_index_offset(node, xas->index);
    xas->node = node;
    xas->offset = static_cast<u8>(offset);
    return xa_slot_read(&node->slots[offset]);
}

// Valid only while the cursor stands on a node or the head; a restart, bounds or error value in
// node would be dereferenced here, so callers rule those out first.
void** cursor_slot(const xa_cursor* xas)
{
    return xas->node ? &xas->node->slots[xas->offset] : &xas->array->head;
}

// The hook is optional. It runs after a node's counts have changed, so it sees the new numbers.
void update_node(const xa_cursor* xas, radix_tree_node* node)
{
    if (xas->update)
        xas->update(node);
}

// Callers bring the node's count to zero first, so the hook sees it empty. The hook has to come
// before the release, while the node still belongs to this code.
void xa_node_free(const xa_cursor* xas, radix_tree_node* node)
{
    update_node(xas, node);
    node->owner_root = owner_freed;
    radix_tree_node_release(node);
}

// An error travels to the caller as the entry-shaped value already held in the cursor's node
// field. A zero entry is shown as null, so a reserved index looks empty from outside.
void* cursor_result(const xa_cursor* xas, void* entry)
{
    if (xa_cursor_error(xas))
        return xas->node;
    return xa_is_zero(entry) ? nullptr : entry;
}

// Grows the tree until it covers the cursor's index; the index bits of the
// tree afterwards (the top node's shift plus 6), or -ENOMEM.
int expand(xa_cursor* xas, void* head)
{
    xa_tree* xa = xas->array;
    u32 bits = 0;
    // With no head there is nothing to carry down, so no node is made here; only the needed size
    // is worked out. Index 70 is past 0 and past 63 but within 4095, so the result is 12, and
    // xa_cursor_make_path then builds two levels.
    if (!head) {
        if (xas->index == 0)
            return 0;
        while (xas->index > radix_tree_bits_maxindex(bits))
            bits += radix_tree_map_shift;
        return static_cast<int>(bits);
    }
    // A plain entry in the head covers index 0 alone, so bits stays 0 and the first new node has
    // shift 0.
    if (xa_is_node(head))
        bits = xa_entry_to_node(head)->shift + radix_tree_map_shift;
    // With a null node, xa_cursor_node_new gives the new top no parent and counts it in none.
    xas->node = nullptr;
    while (xas->index > radix_tree_bits_maxindex(bits)) {
        radix_tree_node* node = xa_cursor_node_new(xas, bits);
        // Levels added in earlier rounds stay, as the tree is complete after each one; a retry
        // reads the new head and goes on from there.
        if (!node)
            return -ENOMEM;
        // The old head becomes the one child in slot 0, so the counts are set by hand to match it.
        node->count = 1;
        if (xa_is_value(head))
            node->value_count = 1;
        node->slots[0] = head;
        u32 mark = XA_FREE_MARK;
        // Apart from slot 0 the new slots are all free. Slot 0 must repeat what the root said
        // about the old tree, and the root then gains the mark because the new slots are free.
        if (track_free(xa)) {
            radix_tree_node_tag_fill(node, XA_FREE_MARK);
            // A root without the free mark has nothing free in the old tree.
            if (!xa_root_tag_test(xa, XA_FREE_MARK)) {
                radix_tree_node_tag_clear(node, XA_FREE_MARK, 0);
                xa_root_tag_set(xa, XA_FREE_MARK);
            }
            // The free mark is settled above, so the copying below starts at the next mark.
            mark++;
        }
        for (; mark <= XA_MARK_MAX; mark++)
            if (xa_root_tag_test(xa, mark))
                radix_tree_node_tag_set(node, mark, 0);
        // The old top must point back to its new parent, because upward walks for marks, searches
        // and freeing follow parent and offset.
        if (xa_is_node(head)) {
            radix_tree_node* old_top = xa_entry_to_node(head);
            old_top->offset = 0;
            old_top->parent = node;
        }
        head = xa_node_to_entry(node);
        // Published only once slot, counts and marks are filled in, as lockless readers can enter
        // the node from here on.
        xa_slot_write(&xa->head, head);
        update_node(xas, node);
        bits += radix_tree_map_shift;
    }
    return static_cast<int>(bits);
}

// Removes top nodes that have nothing but slot 0 in use, so a tree that has lost its high indexes
// gets shallower again. It can drop several levels, down to a single entry in the head.
void xa_shrink(xa_cursor* xas, radix_tree_node* node)
{
    xa_tree* xa = xas->array;
    for (;;) {
        // A count of 1 together with a filled slot 0 proves that the other slots are empty.
        if (node->count != 1)
            break;
        void* entry = node->slots[0];
        if (!entry)
            break;
        // An entry in a slot of a higher node stands for more than index 0, which is all a plain
        // head entry can cover, so it has to stay where it is.
        if (!xa_is_node(entry) && node->shift)
            break;
        // For an array that keeps index 0 busy, an empty head already means that, so the zero
        // entry need not be kept.
        if (xa_is_zero(entry) && zero_busy(xa))
            entry = nullptr;
        // The cursor may stand on the node about to be freed, so it is moved off first.
        xas->node = XA_CURSOR_BOUNDS;
        xa_slot_write(&xa->head, entry);
        // The free slots above slot 0 vanish with the node, so the root's free mark must follow
        // slot 0 alone. If index 0 is in use the root mark goes, and xa_cursor_seek_marked then
        // offers index 1.
        if (track_free(xa) && !radix_tree_node_tag_test(node, XA_FREE_MARK, 0))
            xa_root_tag_clear(xa, XA_FREE_MARK);
        node->count = 0;
        node->value_count = 0;
        // A reader still on the old node starts again from the head.
        if (!xa_is_node(entry))
            xa_slot_write(&node->slots[0], xa_retry_entry);
        // If slot 0 held a node link, the link is left in place, so a reader on the old top can
        // still go down into the subtree that lives on.
        xa_node_free(xas, node);
        if (!xa_is_node(entry))
            break;
        node = xa_entry_to_node(entry);
        node->parent = nullptr;
    }
}

// Frees emptied nodes from the cursor's node upward, then shrinks.
void delete_node(xa_cursor* xas)
{
    radix_tree_node* node = xas->node;
    for (;;) {
        if (node->count)
            break;
        radix_tree_node* parent = node->parent;
        // Parent and offset are taken before the node is released, and the cursor moves up so that
        // it never points at a freed node.
        xas->offset = node->offset;
        xas->node = parent;
        xa_node_free(xas, node);
        if (!parent) {
            xa_slot_write(&xas->array->head, nullptr);
            xas->node = XA_CURSOR_BOUNDS;
            return;
        }
        xa_slot_write(&parent->slots[xas->offset], nullptr);
        parent->count--;
        node = parent;
        update_node(xas, node);
    }
    // Only a top node may be collapsed into the head; a node with a parent that still has entries
    // ends the work.
    if (!node->parent)
        xa_shrink(xas, node);
}

// A spare that the last round did not use goes back to the node cache, so the cursor can be
// dropped without leaking it.
void give_back_spare(xa_cursor* xas)
{
    if (xas->spare) {
        radix_tree_node_to_cache(xas->spare);
        xas->spare = nullptr;
    }
}

bool valid_mark(u32 mark) { return !WARN_ON_ONCE(mark > XA_MARK_MAX); }

// A filter above XA_MARK_MAX is not a mark and selects every present entry.
void* seek_filtered(xa_cursor* xas, u32 max, u32 filter)
{
    return filter <= XA_MARK_MAX ? xa_cursor_seek_marked(xas, max, filter) : xa_cursor_seek(xas, max);
}

// The first entry from start to max that passes the filter, its index in
// *index; zero entries are skipped, and a retry entry seeks again from the
// root.
void* xa_find_entry(xa_tree* xa, u32 start, u32* index, u32 max, u32 filter)
{
    rcu_read_guard reader;
    xa_cursor xas = xa_cursor_at(xa, start);
    void* entry;
    for (;;) {
        entry = seek_filtered(&xas, max, filter);
        if (xa_cursor_invalid(&xas))
            break;
        // The cursor already stands on this slot, so the next seek moves past it.
        if (xa_is_zero(entry))
            continue;
        if (xa_is_retry(entry)) {
            // The index is kept, so the new walk looks at this same index again instead of
            // skipping it.
            xas.node = XA_CURSOR_RESTART;
            continue;
        }
        break;
    }
    // The caller's index is left as it was when nothing is found.
    if (entry)
        *index = xas.index;
    return entry;
}

}  // namespace

// ---------------------------------------------------------------------------
// Cursor reads and writes.

void* xa_cursor_begin(xa_cursor* xas)
{
    if (!xa_cursor_invalid(xas))
        return xa_slot_read(cursor_slot(xas));
    if (xa_cursor_error(xas))
        return nullptr;
    void* entry = xa_slot_read(&xas->array->head);
    if (xa_is_node(entry)) {
        if (xas->index > radix_tree_node_maxindex(xa_entry_to_node(entry)))
            goto bounds;
    } else if (xas->index) {
        goto bounds;
    }
    xas->node = nullptr;
    return entry;

bounds:
    xas->node = XA_CURSOR_BOUNDS;
    return nullptr;
}

// Walks down from wherever the cursor stands and never creates nodes. The result may be a node
// link, a zero entry or a retry entry, so callers have to filter it.
void* xa_cursor_read(xa_cursor* xas)
{
    void* entry = xa_cursor_begin(xas);
    while (xa_is_node(entry)) {
        radix_tree_node* node = xa_entry_to_node(entry);
        // A cursor with a shift above this node's wants the link itself, not something inside the
        // node; xa_node_remove depends on this stop.
        if (xas->shift > node->shift)
            break;
        entry = descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

// The new node becomes the child of the cursor's node at the cursor's offset. The parent's count
// is raised here, so the caller must go on to store the link in that slot, which must have been
// empty.
radix_tree_node* xa_cursor_node_new(xa_cursor* xas, u32 shift)
{
    radix_tree_node* parent = xas->node;
    // A spare fetched by the out-of-memory step is used first, which is how a retry gets past a
    // failed allocation under the lock.
    radix_tree_node* node = xas->spare;
    if (node) {
        xas->spare = nullptr;
    } else {
        node = radix_tree_node_from_cache(with_account(xas->array, node_flags_locked));
        if (!node) {
            xa_cursor_set_error(xas, -ENOMEM);
            return nullptr;
        }
    }
    node->offset = 0;
    if (parent) {
        node->offset = xas->offset;
        parent->count++;
        update_node(xas, parent);
    }
    node->shift = static_cast<u8>(shift);
    node->count = 0;
    node->value_count = 0;
    node->parent = parent;
    node->owner_root = xas->array;
    return node;
}

// Returns what the target slot holds now, building missing nodes on the way. On failure the error
// is in the cursor and the return value says nothing, so callers must check the cursor.
void* xa_cursor_make_path(xa_cursor* xas, bool allow_root)
{
    xa_tree* xa = xas->array;
    void* entry;
    void** slot;
    u32 bits;
    // Out of bounds counts as the top too: an index past the tree makes it grow. xa_alloc_id_held
    // relies on this when its search ends beyond the last node.
    if (cursor_at_top(xas->node)) {
        xas->node = nullptr;
        entry = xa_slot_read(&xa->head);
        // An empty head stands for a busy index 0 here. Passing it on as a zero entry makes expand
        // carry it into slot 0, so the reservation survives growth.
        if (!entry && zero_busy(xa))
            entry = xa_zero_entry;
        int grown = expand(xas, entry);
        if (grown < 0)
            return nullptr;
        bits = static_cast<u32>(grown);
        // A node link or a zero entry never goes into the head.
        if (!bits && !allow_root)
            bits = radix_tree_map_shift;
        xas->node = nullptr;
        // Read again, because expand may have put new nodes on top.
        entry = xa_slot_read(&xa->head);
        slot = &xa->head;
    } else if (xa_cursor_error(xas)) {
        return nullptr;
    } else {
        // A cursor already inside the tree goes on from its own slot, without a walk from the
        // head.
        slot = cursor_slot(xas);
        entry = xa_slot_read(slot);
        bits = xas->node->shift;
    }

    // Example: index 70 with bits 12 and shift 0 takes slot 1 of a node with shift 6, then slot 6
    // of a node with shift 0, and stops there.
    while (bits > xas->shift) {
        bits -= radix_tree_map_shift;
        radix_tree_node* node;
        if (!entry) {
            node = xa_cursor_node_new(xas, bits);
            if (!node)
                break;
            // Nothing in a new node is used yet, so all its slots are marked free before the link
            // makes it reachable.
            if (track_free(xa))
                radix_tree_node_tag_fill(node, XA_FREE_MARK);
            xa_slot_write(slot, xa_node_to_entry(node));
        } else if (xa_is_node(entry)) {
            node = xa_entry_to_node(entry);
        } else {
            // An entry above the wanted level ends the walk; it is not split.
            break;
        }
        entry = descend(xas, node);
        slot = &node->slots[xas->offset];
    }
    return entry;
}

// Returns the previous content of the slot. Erasing uses the plain read, so it allocates nothing
// and stops early when the index lies outside the tree.
void* xa_cursor_write(xa_cursor* xas, void* entry)
{
    void* first;
    if (entry)
        first = xa_cursor_make_path(xas, !xa_is_node(entry) && !xa_is_zero(entry));
    else
        first = xa_cursor_read(xas);
    if (xa_cursor_invalid(xas))
        return first;
    // Erasing a reserved index 0 in a node leaves the zero entry; an empty
    // head already counts as one.
    bool erasing = !entry;
    if (erasing && xas->node && reserved_zero(xas))
        entry = xa_zero_entry;
    // Storing the same entry again changes neither counts nor marks.
    if (first == entry)
        return first;

    radix_tree_node* node = xas->node;
    // Replacing one entry by another keeps the marks; erasing resets them. The test uses the flag
    // and not the entry, since a reserved index 0 has had its null turned into a zero entry.
    if (erasing)
        xa_cursor_marks_reset(xas);
    xa_slot_write(cursor_slot(xas), entry);
    // The subtree is freed only after its link has left the slot, so no new walk can enter it.
    if (xa_is_node(first))
        xa_cursor_free_subtree(xas, xa_entry_to_node(first));
    if (!node)
        return first;

    // Each difference is -1, 0 or 1. Filling an empty slot gives 1 - 0 = 1, and erasing gives 0 -
    // 1 = -1. Replacing a value by a pointer leaves count alone and lowers value_count by 1.
    int count = static_cast<int>(!first) - static_cast<int>(!entry);
    int values = static_cast<int>(!xa_is_value(first)) - static_cast<int>(!xa_is_value(entry));
    node->count = static_cast<u8>(node->count + count);
    node->value_count = static_cast<u8>(node->value_count + values);
    update_node(xas, node);
    // A node can only become empty, or a top node collapsible, when a slot was emptied.
    if (count < 0)
        delete_node(xas);
    return first;
}

// ---------------------------------------------------------------------------
// Marks.

bool xa_cursor_mark_test(const xa_cursor* xas, u32 mark)
{
    if (xa_cursor_invalid(xas) || !valid_mark(mark))
        return false;
    // The head has no slot in a node, so its marks are kept on the array itself.
    if (!xas->node)
        return xa_root_tag_test(xas->array, mark);
    return radix_tree_node_tag_test(xas->node, mark, xas->offset);
}

void xa_cursor_mark_set(const xa_cursor* xas, u32 mark)
{
    if (xa_cursor_invalid(xas) || !valid_mark(mark))
        return;
    // xa_cursor_seek_marked goes down only through marked slots, so a mark must also stand on the
    // levels above or the entry would not be found.
    radix_tree_tag_set_upward(xas->array, xas->node, mark, xas->offset);
}

void xa_cursor_mark_clear(const xa_cursor* xas, u32 mark)
{
    if (xa_cursor_invalid(xas) || !valid_mark(mark))
        return;
    radix_tree_clear_tag_upward(xas->array, xas->node, mark, xas->offset);
}

// Puts a slot's marks in the state of an empty index: everything clear, except the free mark in an
// array that tracks free indexes. A reserved index 0 does not get that mark, so it is never handed
// out.
void xa_cursor_marks_reset(const xa_cursor* xas)
{
    for (u32 mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (track_free(xas->array) && mark == XA_FREE_MARK && !reserved_zero(xas))
            xa_cursor_mark_set(xas, mark);
        else
            xa_cursor_mark_clear(xas, mark);
    }
}

// ---------------------------------------------------------------------------
// Freeing and the out-of-memory step.

void xa_cursor_free_subtree(xa_cursor* xas, radix_tree_node* top)
{
    radix_tree_node* node = top;
    u32 offset = 0;
    for (;;) {
        void* entry = node->slots[offset];
        // Slots of a node with shift 0 hold entries, so they are not followed.
        if (node->shift && xa_is_node(entry)) {
            node = xa_entry_to_node(entry);
            offset = 0;
            continue;
        }
        // Readers that still walk the freed nodes start over.
        if (entry)
            xa_slot_write(&node->slots[offset], xa_retry_entry);
        offset++;
        // A loop, because finishing a child in the parent's last slot finishes the parent as well.
        while (offset == radix_tree_map_size) {
            // These fields must be read before the node is released.
            radix_tree_node* parent = node->parent;
            u32 parent_offset = node->offset;
            bool last = node == top;
            node->count = 0;
            node->value_count = 0;
            xa_node_free(xas, node);
            // The parent of top belongs to the tree that stays, so the climb ends here.
            if (last)
                return;
            node = parent;
            xa_slot_write(&node->slots[parent_offset], xa_retry_entry);
            offset = parent_offset + 1;
        }
    }
}

// True means the caller must run its body again. This form leaves the lock alone, so the flags
// must suit the context it is called from.
bool xa_cursor_nomem(xa_cursor* xas, alloc_flags flags)
{
    if (xa_cursor_error(xas) != -ENOMEM) {
        give_back_spare(xas);
        return false;
    }
    xas->spare = radix_tree_node_from_cache(with_account(xas->array, flags));
    if (!xas->spare)
        return false;
    // Replaces the parked error, so the next round walks again from the head with the spare in
    // hand.
    xas->node = XA_CURSOR_RESTART;
    return true;
}

// Meant as the condition of a loop around the cursor work, with the lock held on entry and on
// return. Each round supplies one node, so a deep path can take several, and nodes linked in
// earlier rounds are kept.
bool xa_cursor_nomem_locked(xa_cursor* xas, alloc_flags flags)
{
    if (xa_cursor_error(xas) != -ENOMEM) {
        give_back_spare(xas);
        return false;
    }
    xa_tree* xa = xas->array;
    flags = with_account(xa, flags);
    // The lock is dropped while the allocation may sleep, so others can change the array
    // meanwhile. Loop bodies must therefore repeat their reads and checks.
    if (flags & ALLOC_MAY_SLEEP) {
        xa_unlock(xa);
        if (xa->flags & XA_FLAGS_LOCK_IRQ)
            cpu_irq_enable();
        xas->spare = radix_tree_node_from_cache(flags);
        xa_lock(xa);
    } else {
        xas->spare = radix_tree_node_from_cache(flags);
    }
    // The -ENOMEM stays in the cursor, where the caller's result picks it up.
    if (!xas->spare)
        return false;
    xas->node = XA_CURSOR_RESTART;
    return true;
}

// ---------------------------------------------------------------------------
// Searches.

void* xa_cursor_seek(xa_cursor* xas, u32 max)
{
    if (xa_cursor_error(xas) || xas->node == XA_CURSOR_BOUNDS)
        return nullptr;
    if (xas->index > max) {
        xas->node = XA_CURSOR_BOUNDS;
        return nullptr;
    }
    if (xas->node == XA_CURSOR_RESTART) {
        void* entry = xa_cursor_read(xas);
        if (entry)
            return entry;
        // Nothing at a node-less index 0 or beyond the tree: nothing after.
        if (xa_cursor_invalid(xas) || !xas->node) {
            xas->node = XA_CURSOR_BOUNDS;
            return nullptr;
        }
    } else if (!xas->node) {
        xas->node = XA_CURSOR_BOUNDS;
        return nullptr;
    }

    radix_tree_node* node = xas->node;
    u64 index = next_slot_index(xas->index, node);
    u32 offset = xas->offset + 1u;
    for (;;) {
        // Climbing needs no change to the index: after slot 63 of the first leaf it is already 64,
        // the start of the parent's slot 1.
        if (offset == radix_tree_map_size) {
            offset = node->offset + 1u;
            node = node->parent;
            if (!node)
                break;
            continue;
        }
        if (index > max)
            break;
        void* entry = xa_slot_read(&node->slots[offset]);
        if (xa_is_node(entry)) {
            node = xa_entry_to_node(entry);
            // The index is at the start of this slot's range here, so the child is searched from
            // its first slot.
            offset = 0;
            continue;
        }
        if (entry) {
            xas->node = node;
            xas->offset = static_cast<u8>(offset);
            xas->index = static_cast<u32>(index);
            return entry;
        }
        // An empty slot is skipped with its whole range, so one with shift 6 passes 64 indexes at
        // once.
        index = next_slot_index(index, node);
        offset++;
    }
    if (index < radix_tree_index_end)
        xas->index = static_cast<u32>(index);
    xas->node = XA_CURSOR_BOUNDS;
    return nullptr;
}

// With a valid mark and no earlier error, a null result has three meanings, told apart by the
// cursor. On a slot or the head, a marked index is empty. Out of bounds, the index lies past the
// tree but within max. Restart, there is nothing up to max. xa_alloc_id_held depends on this
// difference.
void* xa_cursor_seek_marked(xa_cursor* xas, u32 max, u32 mark)
{
    xa_tree* xa = xas->array;
    if (xa_cursor_error(xas) || !valid_mark(mark))
        return nullptr;
    radix_tree_node* node;
    u32 offset;
    u64 index = xas->index;
    if (xas->node == XA_CURSOR_RESTART || xas->node == XA_CURSOR_BOUNDS) {
        if (index > max)
            goto none;
        void* head = xa_slot_read(&xa->head);
        if (!xa_is_node(head)) {
            if (index)
                goto beyond;
            if (xa_root_tag_test(xa, mark)) {
                xas->node = nullptr;
                xas->offset = 0;
                return head;
            }
            // Index 0 is taken: allocation goes on at index 1.
            index = 1;
            goto beyond;
        }
        node = xa_entry_to_node(head);
        if (index > radix_tree_node_maxindex(node))
            goto beyond;
        offset = radix_tree_index_offset(node, index);
    } else if (!xas->node) {
        index = 1;
        goto beyond;
    } else {
        node = xas->node;
        index = next_slot_index(index, node);
        offset = xas->offset + 1u;
    }

    for (;;) {
        if (offset == radix_tree_map_size) {
            offset = node->offset + 1u;
            node = node->parent;
            // Past the top node: the index lies beyond the tree.
            if (!node)
                goto beyond;
            continue;
        }
        // Gives the map size when no further slot is marked, which then sends the loop up to the
        // parent.
        u32 found = bitmap_find_next_set(node->tag_sets[mark], radix_tree_map_size, offset);
        if (found != offset) {
            // Keeps the index bits above this node and puts the found slot below them. In a leaf,
            // index 70 with slot 9 found gives 64 + 9 = 73; with none found it gives 64 + 64 =
            // 128, the start of the next leaf.
            index = (index & ~radix_tree_node_maxindex(node)) + (static_cast<u64>(found) << node->shift);
            offset = found;
            continue;
        }
        if (index > max)
            goto none;
        void* entry = xa_slot_read(&node->slots[offset]);
        if (xa_is_node(entry)) {
            node = xa_entry_to_node(entry);
            // Taken from the index and not set to 0, because the search may start in the middle of
            // the child's range.
            offset = radix_tree_index_offset(node, index);
            continue;
        }
        // A marked slot: an entry, or a free index of an allocating array.
        xas->node = node;
        xas->offset = static_cast<u8>(offset);
        xas->index = static_cast<u32>(index);
        return entry;
    }

beyond:
    // Indexes beyond the tree hold nothing; an allocation may use them.
    if (index > max)
        goto none;
    xas->index = static_cast<u32>(index);
    xas->node = XA_CURSOR_BOUNDS;
    return nullptr;

none:
    xas->node = XA_CURSOR_RESTART;
    return nullptr;
}

// Builds the nodes for all indexes from the cursor's to last without storing entries, then puts
// the cursor back at the first one.
void xa_cursor_make_range(xa_cursor* xas, u32 last)
{
    u32 first = xas->index;
    // 64 bits wide, so the loop also ends when last is the highest 32-bit index.
    u64 index = first;
    while (index <= last) {
        xa_cursor_set(xas, static_cast<u32>(index));
        // From 70 to 200 this runs for 70, 128 and 192; the next step, 256, is past the end.
        xa_cursor_make_path(xas, true);
        if (xa_cursor_error(xas))
            return;
        // One path per lowest-level node; the head alone covers index 0.
        index = xas->node && !xa_cursor_invalid(xas) ? (index | radix_tree_map_mask) + 1 : index + 1;
    }
    xa_cursor_set(xas, first);
}

// Moves on to the next index and gives up the node, so the caller may let go of the lock or the
// read section between two steps of a walk.
void xa_cursor_pause(xa_cursor* xas)
{
    if (xa_cursor_invalid(xas))
        return;
    // There is no next index; adding 1 would wrap to 0 and start the walk over.
    if (xas->index == 0xffffffffu) {
        xas->node = XA_CURSOR_BOUNDS;
        return;
    }
    xa_cursor_set(xas, xas->index + 1);
}

// The cursor is set anew, so each step is a full walk from the head. From index 0 the subtraction
// wraps to 0xffffffff.
void* xa_cursor_step_back(xa_cursor* xas)
{
    if (xa_cursor_error(xas))
        return nullptr;
    xa_cursor_set(xas, xas->index - 1);
    return xa_cursor_read(xas);
}

void* xa_cursor_step_forward(xa_cursor* xas)
{
    if (xa_cursor_error(xas))
        return nullptr;
    xa_cursor_set(xas, xas->index + 1);
    return xa_cursor_read(xas);
}

void* xa_cursor_seek_conflict(xa_cursor* xas)
{
    // Every entry covers one index: the only conflict is the entry there.
    void* entry = xa_cursor_read(xas);
    return xa_is_zero(entry) ? nullptr : entry;
}

// ---------------------------------------------------------------------------
// Array operations.

void* xa_lookup(xa_tree* xa, u32 index)
{
    rcu_read_guard reader;
    xa_cursor xas = xa_cursor_at(xa, index);
    void* entry;
    for (;;) {
        entry = xa_cursor_read(&xas);
        // A retry entry means the walk ended in a node that was taken out of the tree, so it
        // starts again from the head.
        if (!xa_is_retry(entry))
            break;
        xa_cursor_set(&xas, index);
    }
    return xa_is_zero(entry) ? nullptr : entry;
}

// The caller holds the lock, which may be dropped for a while if the flags allow sleeping. Returns
// the old entry, or an error in entry form.
void* xa_store_held(xa_tree* xa, u32 index, void* entry, alloc_flags flags)
{
    if (xa_is_advanced(entry)) {
        xa_warn_once(&warned_store, 1542);
        return xa_mk_internal(-EINVAL);
    }
    // Storing null here keeps the index reserved, not free: it holds a zero entry, which lookups
    // show as null. Freeing it takes an erase.
    if (track_free(xa) && !entry)
        entry = xa_zero_entry;
    xa_cursor xas = xa_cursor_at(xa, index);
    void* old;
    do {
        old = xa_cursor_write(&xas, entry);
        // After a failed write the cursor holds an error and this does nothing.
        if (track_free(xa))
            xa_cursor_mark_clear(&xas, XA_FREE_MARK);
    } while (xa_cursor_nomem_locked(&xas, flags));
    return cursor_result(&xas, old);
}

void* xa_set_entry(xa_tree* xa, u32 index, void* entry, alloc_flags flags)
{
    xa_lock(xa);
    void* old = xa_store_held(xa, index, entry, flags);
    xa_unlock(xa);
    return old;
}

void* xa_erase_held(xa_tree* xa, u32 index)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    // No retry loop is needed, since writing null never creates nodes.
    return cursor_result(&xas, xa_cursor_write(&xas, nullptr));
}

void* xa_remove_entry(xa_tree* xa, u32 index)
{
    xa_lock(xa);
    void* old = xa_erase_held(xa, index);
    xa_unlock(xa);
    return old;
}

// The store took place if the result equals expected and is not an error. The comparison is
// repeated in each round, because the lock may have been dropped in between.
void* xa_cmpxchg_held(xa_tree* xa, u32 index, void* expected, void* entry, alloc_flags flags)
{
    if (xa_is_advanced(entry)) {
        xa_warn_once(&warned_cmpxchg, 1608);
        return xa_mk_internal(-EINVAL);
    }
    xa_cursor xas = xa_cursor_at(xa, index);
    void* current;
    do {
        current = xa_cursor_read(&xas);
        // This compares the raw slot: a reserved index holds a zero entry and does not match an
        // expected null, although the result still reads as null.
        if (current == expected) {
            xa_cursor_write(&xas, entry);
            if (track_free(xa) && entry && !current)
                xa_cursor_mark_clear(&xas, XA_FREE_MARK);
        }
    } while (xa_cursor_nomem_locked(&xas, flags));
    return cursor_result(&xas, current);
}

int xa_insert_held(xa_tree* xa, u32 index, void* entry, alloc_flags flags)
{
    if (xa_is_advanced(entry)) {
        xa_warn_once(&warned_insert, 1645);
        return -EINVAL;
    }
    if (!entry)
        entry = xa_zero_entry;
    xa_cursor xas = xa_cursor_at(xa, index);
    do {
        // A zero entry counts as present, so a reserved index is busy too.
        if (xa_cursor_read(&xas)) {
            // The out-of-memory step declines any error but -ENOMEM, so this ends the loop and
            // becomes the return value.
            xa_cursor_set_error(&xas, -EBUSY);
        } else {
            xa_cursor_write(&xas, entry);
            if (track_free(xa))
                xa_cursor_mark_clear(&xas, XA_FREE_MARK);
        }
    } while (xa_cursor_nomem_locked(&xas, flags));
    return xa_cursor_error(&xas);
}

// Stores the entry at the lowest free index from min to max and reports it in *id. A null entry
// only reserves the index.
int xa_alloc_id_held(xa_tree* xa, u32* id, void* entry, u32 max, u32 min, alloc_flags flags)
{
    if (xa_is_advanced(entry)) {
        xa_warn_once(&warned_alloc_entry, 1814);
        return -EINVAL;
    }
    if (!track_free(xa)) {
        xa_warn_once(&warned_alloc_array, 1816);
        return -EINVAL;
    }
    if (!entry)
        entry = xa_zero_entry;
    xa_cursor xas = xa_cursor_at(xa, min);
    do {
        // The search starts over in each round, since the index found before may have been taken
        // while the lock was dropped.
        xa_cursor_set(&xas, min);
        xa_cursor_seek_marked(&xas, max, XA_FREE_MARK);
        // Once the error is set, the write and the mark change below do nothing. Otherwise *id is
        // written before the store, so it may have changed even when the call ends in -ENOMEM.
        if (xas.node == XA_CURSOR_RESTART)
            xa_cursor_set_error(&xas, -EBUSY);
        else
            *id = xas.index;
        xa_cursor_write(&xas, entry);
        xa_cursor_mark_clear(&xas, XA_FREE_MARK);
    } while (xa_cursor_nomem_locked(&xas, flags));
    return xa_cursor_error(&xas);
}

// Returns 0 for a plain success, 1 if the search has wrapped round, or a negative error. The
// caller keeps *next between calls.
int xa_alloc_cyclic_held(xa_tree* xa, u32* id, void* entry, u32 max, u32 min, u32* next, alloc_flags flags)
{
    u32 from = *next > min ? *next : min;
    int ret = xa_alloc_id_held(xa, id, entry, max, from, flags);
    // The previous call used the highest index and left *next at 0, so this success is the first
    // one after the wrap and reports it once.
    if (ret == 0 && (xa->flags & XA_FLAGS_ALLOC_WRAPPED)) {
        xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    // Nothing was stored from the starting point up, so the whole range is tried from min. With
    // from equal to min that would repeat the same search.
    if (ret < 0 && from > min) {
        ret = xa_alloc_id_held(xa, id, entry, max, min, flags);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        // After *id 0xffffffff the sum is 0, and the flag remembers the wrap for the next call.
        if (*next == 0)
            xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

void* xa_find_from(xa_tree* xa, u32* index, u32 max, u32 filter) { return xa_find_entry(xa, *index, index, max, filter); }

void* xa_find_next(xa_tree* xa, u32* index, u32 max, u32 filter)
{
    // The highest index has no successor, and adding 1 would begin again at 0.
    if (*index == 0xffffffffu)
        return nullptr;
    return xa_find_entry(xa, *index + 1, index, max, filter);
}

// Empties the array and releases its nodes. The entries themselves are not freed; they remain the
// caller's business. The array can be used again afterwards.
void xa_teardown(xa_tree* xa)
{
    xa_cursor xas = xa_cursor_at(xa, 0);
    xa_lock(xa);
    void* head = xa_slot_read(&xa->head);
    // The head is cleared before the nodes are freed, so new readers find an empty array.
    xa_slot_write(&xa->head, nullptr);
    for (u32 mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (track_free(xa) && mark == XA_FREE_MARK)
            xa_root_tag_set(xa, mark);
        else
            xa_root_tag_clear(xa, mark);
    }
    // The free mark on an empty head speaks for index 0, which this kind of array never gives out.
    if (zero_busy(xa))
        xa_root_tag_clear(xa, XA_FREE_MARK);
    if (xa_is_node(head))
        xa_cursor_free_subtree(&xas, xa_entry_to_node(head));
    xa_unlock(xa);
}

void xa_mark_set_held(xa_tree* xa, u32 index, u32 mark)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    // An empty index cannot be marked, since a mark there would lead searches to nothing.
    if (xa_cursor_read(&xas))
        xa_cursor_mark_set(&xas, mark);
}

void xa_mark_clear_held(xa_tree* xa, u32 index, u32 mark)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    if (xa_cursor_read(&xas))
        xa_cursor_mark_clear(&xas, mark);
}

void xa_mark_set_locked(xa_tree* xa, u32 index, u32 mark)
{
    xa_lock(xa);
    xa_mark_set_held(xa, index, mark);
    xa_unlock(xa);
}

void xa_mark_clear_locked(xa_tree* xa, u32 index, u32 mark)
{
    xa_lock(xa);
    xa_mark_clear_held(xa, index, mark);
    xa_unlock(xa);
}

int xa_mark_test(xa_tree* xa, u32 index, u32 mark)
{
    if (!valid_mark(mark))
        return 0;
    xa_lock(xa);
    xa_cursor xas = xa_cursor_at(xa, index);
    // Every level on the way down must carry the mark.
    void* entry = xa_cursor_begin(&xas);
    // This first test is on the array's own marks. An index beyond the tree has put the cursor out
    // of bounds, which tests as false.
    bool marked = xa_cursor_mark_test(&xas, mark);
    while (marked && xa_is_node(entry)) {
        entry = descend(&xas, xa_entry_to_node(entry));
        marked = xa_cursor_mark_test(&xas, mark);
    }
    xa_unlock(xa);
    return marked;
}

// Returns how many entries were written to results, in index order and without their indexes. The
// read section ends on return, so the caller needs its own means of keeping the entries alive.
u32 xa_collect(xa_tree* xa, void** results, u32 first, u32 max, u32 count, u32 filter)
{
    // The limit is checked after an entry is written, so a count of 0 must be caught here.
    if (!count)
        return 0;
    rcu_read_guard reader;
    xa_cursor xas = xa_cursor_at(xa, first);
    u32 found = 0;
    for (;;) {
        void* entry = seek_filtered(&xas, max, filter);
        if (!entry) {
            // A free slot of an allocating array is marked but empty.
            if (xa_cursor_invalid(&xas))
                break;
            continue;
        }
        if (xa_is_zero(entry))
            continue;
        if (xa_is_retry(entry)) {
            xas.node = XA_CURSOR_RESTART;
            continue;
        }
        results[found++] = entry;
        if (found == count)
            break;
    }
    return found;
}

// Cuts a node with all it holds out of its tree, given nothing but the node. The caller must hold
// the array's lock, as for other writes.
void xa_node_remove(radix_tree_node* node, void (*update)(radix_tree_node* node))
{
    // The cursor is built standing on the parent's slot that links to the node, one level above
    // it, so the write replaces the link and frees the subtree. Index 0 is no position here;
    // parent and offset give the place.
    xa_cursor xas = {
        node->owner_root,
        0,
        static_cast<u8>(node->shift + radix_tree_map_shift),
        0,
        node->offset,
        node->parent,
        nullptr,
        update,
    };
    xa_cursor_write(&xas, nullptr);
}

}  // namespace vmod
