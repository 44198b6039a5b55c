// The radix tree: the node cache and the preload list, lookup, growth,
// insert, delete with shrinking, replace with accounting, tags, chunk walks
// and the free-slot search of id maps.
#include <vantu/radix-tree.h>

#include "lib/radix-tree-internal.h"

#include <vantu/bitmap.h>
#include <vantu/cpu.h>
#include <vantu/cpuhotplug.h>
#include <vantu/errno.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Entries are kept under 32-bit indices in nodes of 64 slots, and a lone entry at index 0 of an
// ordinary tree sits in the root's head. Insertion adds top nodes until the index is covered and
// then fills in the path; removal and replacement adjust counts and tag summaries, then give back
// emptied nodes and lower the tree. Walks hand a cursor from chunk to chunk, and id maps use the
// same nodes with a tag that marks free slots. Nodes come from one cache, created by
// radix_tree_setup, with a shared spare list behind it. The interrupt-off guards here cover that
// list and the node counter, not a tree.
constexpr const char* radix_tree_label = "lib/radix-tree";

constexpr u32 node_cache_flags = 0x60000;

// The longest path is six nodes; a preload covers two such paths less one.
constexpr u32 preload_max = 11;

// Null until radix_tree_setup has run; until then radix_tree_node_from_cache warns and returns
// null, which insertion reports as -ENOMEM.
obj_cache* node_cache;

// Spare nodes for allocations that may not sleep, chained through their
// parent fields.
struct preload_list {
    // Equals the length of the chain at nodes, so both change together inside one interrupt-off
    // section.
    u32 count;
    radix_tree_node* nodes;
};
preload_list preload;

// Nodes taken from the cache and not yet given back. Spares on the preload list count too, and so
// do released nodes still waiting for their RCU callback.
u32 nodes_out;

// One-time warnings by source line.
bool warned_preload_flags;    // 366
bool warned_busy_given_back;  // 533
bool warned_busy_released;    // 570
bool warned_busy_torn_down;   // 671
bool warned_headless_count;   // 887

void radix_warn_once(bool* warned, int line) { zuv_warn_once(warned, radix_tree_label, line); }

[[noreturn]] void fatal(int line) { zuv_bug(radix_tree_label, line); }

// Tags index the node's three tag sets: anything larger is refused.
bool valid_tag(u32 tag) { return !WARN_ON_ONCE(tag >= radix_tree_max_tags); }

bool is_idr(const xa_tree* root) { return root->flags & ROOT_IS_IDR; }

// Returns the number of index bits the tree covers and stores its largest index. A top node with
// shift 6 gives 12 bits and index 4095. A tree without a node gives 0 and 0 whether the head is
// empty or holds an entry, so callers look at *head to tell the two apart.
u32 load_root(const xa_tree* root, void** head, u64* maxindex)
{
    void* entry = xa_slot_read(&root->head);
    *head = entry;
    if (xa_is_node(entry)) {
        radix_tree_node* node = xa_entry_to_node(entry);
        *maxindex = radix_tree_node_maxindex(node);
        return node->shift + radix_tree_map_shift;
    }
    *maxindex = 0;
    return 0;
}

// The first index of the node that holds index.
u64 node_first_index(const radix_tree_node* node, u64 index) { return index & ~radix_tree_node_maxindex(node); }

// Sets the state that cached nodes must have: zero slots and tags, an empty user_list.
// radix_tree_node_new fills in the other fields but does not clear these, so a used node has to be
// put back into this state before it returns to the cache.
void radix_tree_node_init(void* object)
{
    auto* node = static_cast<radix_tree_node*>(object);
    memset(node, 0, sizeof *node);
    list_init(&node->user_list);
}

// Runs after the grace period. The slots are wiped here and not at release because a reader that
// reached the node earlier may still be following them, or may have to find the retry entry that
// shrink left.
void radix_tree_node_reclaim(rcu_head* head)
{
    auto* node = reinterpret_cast<radix_tree_node*>(reinterpret_cast<u8*>(head) - offsetof(radix_tree_node, rcu));
    memset(node->slots, 0, sizeof node->slots);
    memset(node->tag_sets, 0, sizeof node->tag_sets);
    list_init(&node->user_list);
    radix_tree_node_to_cache(node);
}

// A node still on somebody's user_list is reported once, but the release goes ahead. The node must
// already be unreachable for new readers, since the grace period covers just those that found it
// before.
void release_checked(radix_tree_node* node, bool* warned, int line)
{
    if (!list_empty(&node->user_list))
        radix_warn_once(warned, line);
    call_rcu(&node->rcu, radix_tree_node_reclaim);
}

// With interrupts off, a handler cannot take the same node between the read of the list and its
// update. The returned node's parent field still points at the next spare, so the caller has to
// overwrite it.
radix_tree_node* preload_take()
{
    cpu_irq_off_guard guard;
    radix_tree_node* node = preload.nodes;
    if (node) {
        preload.nodes = node->parent;
        preload.count--;
    }
    return node;
}

// Without sleeping and outside interrupt context the preload list stands
// behind the cache.
radix_tree_node* radix_tree_node_new(alloc_flags flags, radix_tree_node* parent, xa_tree* root, u32 shift, u32 offset,
                                     u32 count)
{
    radix_tree_node* node;
    if (!(flags & ALLOC_MAY_SLEEP) && !in_interrupt()) {
        // A failure here is not final, as the preload list is tried next, hence ALLOC_NOWARN. In
        // interrupt context or with a sleeping allocation the cache's answer stands.
        node = radix_tree_node_from_cache(flags | ALLOC_NOWARN);
        if (!node)
            node = preload_take();
    } else {
        node = radix_tree_node_from_cache(flags);
    }
    if (!node)
        return nullptr;
    // Slots and tags are taken to be zero already, from the constructor or from
    // radix_tree_node_reclaim. The shift is at most 30 and the offset at most 63, so both fit a
    // byte.
    node->shift = static_cast<u8>(shift);
    node->offset = static_cast<u8>(offset);
    node->count = static_cast<u8>(count);
    node->value_count = 0;
    node->parent = parent;
    node->owner_root = root;
    return node;
}

int radix_tree_fill_preload(alloc_flags flags, u32 wanted)
{
    flags &= ~ALLOC_ACCOUNT;
    while (preload.count < wanted) {
        // Allocated outside the guard because the flags may permit sleeping. If this fails, the
        // nodes chained in earlier rounds stay on the list for later use.
        radix_tree_node* node = radix_tree_node_from_cache(flags);
        if (!node)
            return -ENOMEM;
        bool kept = false;
        {
            cpu_irq_off_guard guard;
            // The allocation may have let another thread fill the list.
            if (preload.count < wanted) {
                node->parent = preload.nodes;
                preload.nodes = node;
                preload.count++;
                kept = true;
            }
        }
        if (!kept)
            radix_tree_node_to_cache(node);
    }
    return 0;
}

// Grows the tree until it covers index; the new index bits, or -ENOMEM.
int radix_tree_grow(xa_tree* root, alloc_flags flags, u32 index, u32 bits)
{
    // Adds six bits at a time. For bits 6 and index 5000, 63 and then 4095 are too small and 18
    // bits, up to 262143, suffice. The largest 32-bit index needs 36 bits, which makes six levels.
    u32 needed = bits;
    while (index > radix_tree_bits_maxindex(needed))
        needed += radix_tree_map_shift;

    void* entry = xa_slot_read(&root->head);
    // An empty tree gets no nodes here; the caller creates its top node directly at the returned
    // height. An id map with a clear free tag is different: index 0 is taken although its entry is
    // null, and a node has to be built to record that.
    if (!entry && (!is_idr(root) || xa_root_tag_test(root, idr_free_tag)))
        return static_cast<int>(needed);

    while (bits < needed) {
        // The new top node takes the whole old tree as its slot 0, hence offset 0 and count 1.
        // Each round leaves a complete tree, so running out of memory half way leaves it taller
        // but still valid.
        radix_tree_node* node = radix_tree_node_new(flags, nullptr, root, bits, 0, 1);
        if (!node)
            return -ENOMEM;
        if (is_idr(root)) {
            radix_tree_node_tag_fill(node, idr_free_tag);
            // A full old tree: its slot is not free, the new ones are.
            if (!xa_root_tag_test(root, idr_free_tag)) {
                radix_tree_node_tag_clear(node, idr_free_tag, 0);
                xa_root_tag_set(root, idr_free_tag);
            }
        } else {
            // The root's tags summarise the old tree, which is now slot 0, so they are copied
            // there. Without this a tag walk or test would stop at the new top node and miss the
            // tagged entries below.
            for (u32 tag = 0; tag < radix_tree_max_tags; tag++)
                if (xa_root_tag_test(root, tag))
                    radix_tree_node_tag_set(node, tag, 0);
        }
        entry = xa_slot_read(&root->head);
        if (xa_is_node(entry))
            xa_entry_to_node(entry)->parent = node;
        else if (xa_is_value(entry))
            node->value_count = 1;
        // The node is filled before it is written to the head, so a reader that loads the new head
        // finds the old tree under slot 0.
        node->slots[0] = entry;
        xa_slot_write(&root->head, xa_node_to_entry(node));
        bits += radix_tree_map_shift;
    }
    return static_cast<int>(bits);
}

// The slot of index, making every missing node on the way.
int create_path(xa_tree* root, u32 index, radix_tree_node** node_out, void*** slot_out)
{
    void* child;
    u64 maxindex;
    u32 bits = load_root(root, &child, &maxindex);
    alloc_flags flags = root->flags & ROOT_ALLOC_FLAGS_MASK;
    if (index > maxindex) {
        int grown = radix_tree_grow(root, flags, index, bits);
        if (grown < 0)
            return grown;
        bits = static_cast<u32>(grown);
        child = xa_slot_read(&root->head);
    }

    radix_tree_node* node = nullptr;
    // Starting at the head makes the result right for a tree of 0 bits: the loop does not run, and
    // the caller gets the head's slot with a null node.
    void** slot = &root->head;
    u32 offset = 0;
    while (bits > 0) {
        // Now the shift of the node at this level. With 12 bits the first node has shift 6 and the
        // next has shift 0, where the loop ends.
        bits -= radix_tree_map_shift;
        if (!child) {
            radix_tree_node* fresh = radix_tree_node_new(flags, node, root, bits, offset, 0);
            if (!fresh)
                return -ENOMEM;
            child = xa_node_to_entry(fresh);
            xa_slot_write(slot, child);
            // Child nodes count like entries, so a parent is not taken for empty while a child
            // hangs below it. The head has no count to keep.
            if (node)
                node->count++;
        } else if (!xa_is_node(child)) {
            // An entry above the lowest level ends the path. Its slot is returned, and insertion
            // then answers -EEXIST.
            break;
        }
        node = xa_entry_to_node(child);
        offset = radix_tree_index_offset(node, index);
        slot = &node->slots[offset];
        child = xa_slot_read(slot);
    }
    *node_out = node;
    *slot_out = slot;
    return 0;
}

// Moves a lone entry of slot 0 of the top node into the head while it can;
// a reader still on an old top node finds the retry entry there.
bool shrink(xa_tree* root)
{
    bool shrunk = false;
    for (;;) {
        void* head = xa_slot_read(&root->head);
        if (!xa_is_node(head))
            break;
        radix_tree_node* node = xa_entry_to_node(head);
        if (node->count != 1)
            break;
        // The single occupied slot must be slot 0. An entry elsewhere has an index that a lower
        // tree could not reach, so the node stays.
        void* child = node->slots[0];
        if (!child)
            break;
        // An id map keeps its lowest level as a node: its tags live there.
        if (is_idr(root) && node->shift == 0)
            break;
        if (xa_is_node(child))
            xa_entry_to_node(child)->parent = nullptr;
        // The root's free tag was set because of the top node's other slots. Once those are gone,
        // a full subtree must leave the root untagged, or the next search would look for a free
        // slot that does not exist.
        if (is_idr(root) && !radix_tree_node_tag_test(node, idr_free_tag, 0))
            xa_root_tag_clear(root, idr_free_tag);
        xa_slot_write(&root->head, child);
        node->count = 0;
        // A reader on the old node that meets the retry entry starts again from the head. When the
        // child is a node, slot 0 is left alone, since it still leads such a reader to the right
        // place.
        if (!xa_is_node(child))
            xa_slot_write(&node->slots[0], xa_retry_entry);
        radix_tree_node_release(node);
        shrunk = true;
    }
    return shrunk;
}

// Frees emptied nodes from node upward, then shrinks the tree; whether a
// node was freed.
bool radix_tree_free_empty_nodes(xa_tree* root, radix_tree_node* node)
{
    bool freed = false;
    while (node) {
        if (node->count) {
            if (xa_slot_read(&root->head) == xa_node_to_entry(node))
                freed |= shrink(root);
            return freed;
        }
        radix_tree_node* parent = node->parent;
        if (parent) {
            xa_slot_write(&parent->slots[node->offset], nullptr);
            parent->count--;
        } else {
            // With the last node gone an ordinary tree has nothing tagged. An id map keeps its
            // root tag, because an empty map is entirely free.
            if (!is_idr(root))
                root->flags &= ~ROOT_TAGS_MASK;
            xa_slot_write(&root->head, nullptr);
        }
        radix_tree_node_release(node);
        freed = true;
        node = parent;
    }
    return freed;
}

}  // namespace

bool radix_tree_delete_slot(xa_tree* root, radix_tree_node* node, void** slot)
{
    void* old = *slot;
    u32 offset = radix_tree_slot_offset(node, slot);
    // The tags are settled first, while node and its parents are still linked; the upward walk
    // needs those links, and the freeing at the end may release the nodes.
    if (is_idr(root)) {
        radix_tree_tag_set_upward(root, node, idr_free_tag, offset);
    } else {
        for (u32 tag = 0; tag < radix_tree_max_tags; tag++)
            radix_tree_clear_tag_upward(root, node, tag, offset);
    }
    xa_slot_write(slot, nullptr);
    if (!node)
        return false;
    node->count--;
    if (xa_is_value(old))
        node->value_count--;
    return radix_tree_free_empty_nodes(root, node);
}

namespace {

// The change of a node's count when slot goes from old to item. An id map
// counts allocated ids: an allocated slot stays counted whatever it holds,
// and a free one becomes counted.
int replace_count(const xa_tree* root, const radix_tree_node* node, void** slot, const void* item, const void* old)
{
    if (is_idr(root)) {
        if (!radix_tree_slot_tag_test(root, node, idr_free_tag, radix_tree_slot_offset(node, slot)))
            return 0;
        // Storing null under a fresh id still adds 1, so a node that holds just reserved ids is
        // not freed as empty. This relies on the free tag being still set: the tag has to be
        // cleared after the replacement, or the slot goes uncounted.
        if (!old)
            return 1;
    }
    return static_cast<int>(item != nullptr) - static_cast<int>(old != nullptr);
}

// The lowest occupied slot of node at or after offset; 64 for none.
u32 next_occupied(const radix_tree_node* node, u32 offset)
{
    for (; offset < radix_tree_map_size; offset++)
        if (xa_slot_read(&node->slots[offset]))
            break;
    return offset;
}

// Walks depth first without recursion, using parent and offset to climb back. Slots above top are
// not cleared, so the caller must have detached it. The entries themselves are left alone.
void free_subtree(radix_tree_node* top, bool* warned, int line)
{
    radix_tree_node* node = top;
    u32 offset = 0;
    for (;;) {
        void* entry = node->slots[offset];
        // Slots of the lowest level hold users' entries, so they are not followed whatever they
        // look like.
        if (node->shift && xa_is_node(entry)) {
            node = xa_entry_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        // A loop and not a single test, because finishing a child in slot 63 moves the parent to
        // 64 and finishes it too. Parent, offset and the comparison with top are read before the
        // node is released.
        while (offset == radix_tree_map_size) {
            radix_tree_node* parent = node->parent;
            u32 next = node->offset + 1u;
            bool last = node == top;
            release_checked(node, warned, line);
            if (last)
                return;
            node = parent;
            offset = next;
        }
    }
}

u32 gather_walk(const xa_tree* root, void** entries, void*** slots, u32 first, u32 count, u32 flags)
{
    // The limit is tested after a result is stored, so without this check a count of 0 would still
    // write one.
    if (!count)
        return 0;
    radix_tree_cursor cursor;
    radix_tree_cursor_start(&cursor, first);
    u32 found = 0;
    void** slot = nullptr;
    void* entry;
    while ((slot = radix_tree_seek_present(root, &cursor, slot, flags, &entry))) {
        if (entries)
            entries[found] = entry;
        else
            slots[found] = slot;
        if (++found == count)
            break;
        slot = radix_tree_next_slot(&cursor, slot, flags);
    }
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared with the xarray and the id allocators.

void** radix_tree_seek_present(const xa_tree* root, radix_tree_cursor* cursor, void** slot, u32 flags, void** entry)
{
    for (;;) {
        if (!slot) {
            slot = radix_tree_scan_chunk(root, cursor, flags);
            if (!slot)
                return nullptr;
        }
        void* found = xa_slot_read(slot);
        if (xa_is_retry(found)) {
            slot = radix_tree_iter_retry(cursor);
            continue;
        }
        if (found) {
            *entry = found;
            return slot;
        }
        // A chunk may contain empty slots, as the scan just finds its first occupied one. When the
        // chunk runs out this yields null and the loop scans for the next.
        slot = radix_tree_next_slot(cursor, slot, flags);
    }
}

// ---------------------------------------------------------------------------
// Nodes, the cache and the preload list.

radix_tree_node* radix_tree_node_from_cache(alloc_flags flags)
{
    if (WARN_ON_ONCE(!node_cache))
        return nullptr;
    auto* node = static_cast<radix_tree_node*>(obj_cache_alloc(node_cache, flags));
    if (node) {
        cpu_irq_off_guard guard;
        nodes_out++;
    }
    return node;
}

// Takes the node back at once, without a grace period, so it suits nodes no reader can reach:
// unused spares and those coming from radix_tree_node_reclaim. Slots and tags must be zero
// already.
void radix_tree_node_to_cache(radix_tree_node* node)
{
    if (!list_empty(&node->user_list))
        radix_warn_once(&warned_busy_given_back, 533);
    {
        cpu_irq_off_guard guard;
        nodes_out--;
    }
    obj_cache_free(node_cache, node);
}

void radix_tree_node_release(radix_tree_node* node) { release_checked(node, &warned_busy_released, 570); }

u32 radix_tree_nodes_out() { return nodes_out; }

void radix_tree_setup()
{
    if (!node_cache)
        node_cache = obj_cache_create("radix_tree_node", sizeof(radix_tree_node), 0, node_cache_flags,
                                      radix_tree_node_init);
    WARN_ON(!node_cache);
    int err = cpu_hotplug_state_setup(CPU_HOTPLUG_RADIX_DEAD, "lib/radix:dead", false, nullptr,
                                      radix_tree_drain_preload);
    if (err)
        zuv_warn(radix_tree_label, 1605, taint_warn, nullptr);
}

// Takes interrupts off once per node rather than for the whole list. The parent field served as
// the list link, so it is cleared before the node goes back.
int radix_tree_drain_preload(unsigned)
{
    while (radix_tree_node* node = preload_take()) {
        node->parent = nullptr;
        radix_tree_node_to_cache(node);
    }
    return 0;
}

// Flags that forbid sleeping are reported once, but the list is filled all the same if the cache
// can supply the nodes.
int radix_tree_preload_checked(alloc_flags flags)
{
    if (!(flags & ALLOC_MAY_SLEEP))
        radix_warn_once(&warned_preload_flags, 366);
    return radix_tree_fill_preload(flags, preload_max);
}

// Returns 0 without filling anything when the flags forbid sleeping, so success does not promise
// that spares are there.
int radix_tree_preload_if_sleeping(alloc_flags flags)
{
    if (flags & ALLOC_MAY_SLEEP)
        return radix_tree_fill_preload(flags, preload_max);
    return 0;
}

int idr_preload_nodes(alloc_flags flags) { return radix_tree_fill_preload(flags, preload_max); }

// ---------------------------------------------------------------------------
// Lookup, insert, delete and replace.

int radix_tree_insert_item(xa_tree* root, u32 index, void* item)
{
    // Internal entries stand for nodes and retry marks; one stored as an item would be followed or
    // retried by later walks.
    if (xa_is_internal(item))
        fatal(708);
    radix_tree_node* node;
    void** slot;
    int err = create_path(root, index, &node, &slot);
    if (err)
        return err;
    if (xa_slot_read(slot))
        return -EEXIST;
    if (node) {
        u32 offset = radix_tree_slot_offset(node, slot);
        constexpr int tag_lines[radix_tree_max_tags] = {720, 721, 722};
        // A tag left on an empty slot would silently apply to the new entry, so it stops the
        // system. An id map's free slots carry the free tag, which rules out this insert for them.
        for (u32 tag = 0; tag < radix_tree_max_tags; tag++)
            if (radix_tree_node_tag_test(node, tag, offset))
                fatal(tag_lines[tag]);
        node->count++;
        if (xa_is_value(item))
            node->value_count++;
    } else if (root->flags & ROOT_TAGS_MASK) {
        fatal(724);
    }
    xa_slot_write(slot, item);
    return 0;
}

// An index beyond the tree gives a null slot. Within the tree the slot is set even if the entry is
// null, and then it may belong to a node above the lowest level, where the path breaks off. The
// node is null when the slot is the head.
void* radix_tree_walk_to(const xa_tree* root, u32 index, radix_tree_node** node_out, void*** slot_out)
{
    radix_tree_node* node;
    void** slot;
    void* entry;
restart:
    node = nullptr;
    slot = const_cast<void**>(&root->head);
    entry = xa_slot_read(slot);
    if (xa_is_node(entry)) {
        if (index > radix_tree_node_maxindex(xa_entry_to_node(entry)))
            goto beyond;
        while (xa_is_node(entry)) {
            node = xa_entry_to_node(entry);
            slot = &node->slots[radix_tree_index_offset(node, index)];
            entry = xa_slot_read(slot);
            // The entry moved into the head while this walk was under way, so the walk begins
            // again there.
            if (xa_is_retry(entry))
                goto restart;
            if (node->shift == 0)
                break;
        }
    } else if (index) {
        goto beyond;
    }
    if (node_out)
        *node_out = node;
    if (slot_out)
        *slot_out = slot;
    return entry;

beyond:
    if (node_out)
        *node_out = nullptr;
    if (slot_out)
        *slot_out = nullptr;
    return nullptr;
}

// The walk alone, without the node and slot of radix_tree_walk_to.
void* radix_tree_find(const xa_tree* root, u32 index)
{
restart:
    void* entry = xa_slot_read(&root->head);
    if (!xa_is_node(entry))
        return index ? nullptr : entry;
    radix_tree_node* node = xa_entry_to_node(entry);
    if (index > radix_tree_node_maxindex(node))
        return nullptr;
    for (;;) {
        entry = xa_slot_read(&node->slots[radix_tree_index_offset(node, index)]);
        if (xa_is_retry(entry))
            goto restart;
        if (node->shift == 0 || !xa_is_node(entry))
            return entry;
        node = xa_entry_to_node(entry);
    }
}

void** radix_tree_find_slot(const xa_tree* root, u32 index)
{
    void** slot;
    radix_tree_walk_to(root, index, nullptr, &slot);
    return slot;
}

// A null item matches whatever is stored; otherwise a different entry stays and null is returned.
// Removing a reserved id returns null as well, so null does not prove that nothing changed.
void* radix_tree_remove_if(xa_tree* root, u32 index, void* item)
{
    radix_tree_node* node;
    void** slot;
    void* entry = radix_tree_walk_to(root, index, &node, &slot);
    if (!slot)
        return nullptr;
    // An id map's reserved id holds null and is still removed.
    if (!entry &&
        (!is_idr(root) || radix_tree_slot_tag_test(root, node, idr_free_tag, radix_tree_slot_offset(node, slot))))
        return nullptr;
    if (item && entry != item)
        return nullptr;
    radix_tree_delete_slot(root, node, slot);
    return entry;
}

void* radix_tree_remove(xa_tree* root, u32 index) { return radix_tree_remove_if(root, index, nullptr); }

void radix_tree_replace_in_slot(xa_tree* root, radix_tree_node* node, void** slot, void* item)
{
    void* old = xa_slot_read(slot);
    int values = static_cast<int>(xa_is_value(item)) - static_cast<int>(xa_is_value(old));
    // Worked out before the tags and the slot change, since it depends on the slot's free tag and
    // its old entry.
    int count = replace_count(root, node, slot, item, old);
    // Without its node, a slot inside the tree can be given a new entry but the counts cannot
    // follow. Swapping one pointer for another changes neither count and passes quietly.
    if (!node && slot != &root->head && (count || values))
        radix_warn_once(&warned_headless_count, 887);
    // An entry replaced by nothing takes its tags along, as a delete does:
    // the summaries above (and the root's copies) must not claim a tagged
    // slot that no longer exists. An id map's free tag stays as it is.
    if (old && !item && !is_idr(root) && (node || slot == &root->head)) {
        for (u32 tag = 0; tag < radix_tree_max_tags; tag++)
            radix_tree_clear_tag_upward(root, node, tag, radix_tree_slot_offset(node, slot));
    }
    xa_slot_write(slot, item);
    if (!node)
        return;
    node->count = static_cast<u8>(node->count + count);
    node->value_count = static_cast<u8>(node->value_count + values);
    // May free node if the replacement emptied it, so node and slot must not be used afterwards
    // when null was stored.
    radix_tree_free_empty_nodes(root, node);
}

void radix_tree_replace_root_slot(xa_tree* root, void** slot, void* item)
{
    radix_tree_replace_in_slot(root, nullptr, slot, item);
}

// ---------------------------------------------------------------------------
// Tags.

void* radix_tree_set_tag(xa_tree* root, u32 index, u32 tag)
{
    if (!valid_tag(tag))
        return nullptr;
    void* entry;
    u64 maxindex;
    u32 bits = load_root(root, &entry, &maxindex);
    if (index > maxindex)
        fatal(972);
    // An empty tree has no path at all, not even the head's entry.
    if (!entry)
        fatal(979);
    while (bits > 0 && xa_is_node(entry)) {
        radix_tree_node* parent = xa_entry_to_node(entry);
        u32 offset = radix_tree_index_offset(parent, index);
        entry = xa_slot_read(&parent->slots[offset]);
        if (!entry)
            fatal(979);
        if (!radix_tree_node_tag_test(parent, tag, offset))
            radix_tree_node_tag_set(parent, tag, offset);
        // Counting the bits down ends the loop after the lowest node, so the user's entry there is
        // not taken for another node.
        bits -= radix_tree_map_shift;
    }
    if (!xa_root_tag_test(root, tag))
        xa_root_tag_set(root, tag);
    return entry;
}

void* radix_tree_clear_tag(xa_tree* root, u32 index, u32 tag)
{
    if (!valid_tag(tag))
        return nullptr;
    void* entry;
    u64 maxindex;
    load_root(root, &entry, &maxindex);
    if (index > maxindex)
        return nullptr;
    radix_tree_node* parent = nullptr;
    u32 offset = 0;
    while (xa_is_node(entry)) {
        parent = xa_entry_to_node(entry);
        offset = radix_tree_index_offset(parent, index);
        entry = xa_slot_read(&parent->slots[offset]);
    }
    // A missing entry leaves the tags as they are. For an entry in the head, parent is null and
    // just the root's copy is cleared.
    if (entry)
        radix_tree_clear_tag_upward(root, parent, tag, offset);
    return entry;
}

int radix_tree_test_tag(const xa_tree* root, u32 index, u32 tag)
{
    if (!valid_tag(tag) || !xa_root_tag_test(root, tag))
        return 0;
    void* entry;
    u64 maxindex;
    load_root(root, &entry, &maxindex);
    if (index > maxindex)
        return 0;
    while (xa_is_node(entry)) {
        radix_tree_node* parent = xa_entry_to_node(entry);
        u32 offset = radix_tree_index_offset(parent, index);
        if (!radix_tree_node_tag_test(parent, tag, offset))
            return 0;
        entry = xa_slot_read(&parent->slots[offset]);
        // The slot carried the tag before its entry moved to the head, so the answer is still 1.
        if (xa_is_retry(entry))
            break;
    }
    return 1;
}

u32 radix_tree_has_tag(const xa_tree* root, u32 tag)
{
    if (!valid_tag(tag))
        return 0;
    // Returns the flag bit itself, not 1, so the result is to be tested for zero and not compared
    // with 1.
    return root->flags & (1u << (ROOT_TAG_SHIFT + tag));
}

void radix_tree_iter_clear_tag(xa_tree* root, const radix_tree_cursor* cursor, u32 tag)
{
    if (!valid_tag(tag))
        return;
    radix_tree_node* node = cursor->node;
    radix_tree_clear_tag_upward(root, node, tag, node ? radix_tree_index_offset(node, cursor->index) : 0);
}

// ---------------------------------------------------------------------------
// Chunk walks.

void** radix_tree_scan_chunk(const xa_tree* root, radix_tree_cursor* cursor, u32 flags)
{
    u32 tag = flags & RADIX_SCAN_TAG_MASK;
    bool tagged = flags & RADIX_SCAN_TAGGED;
    if (tagged && (tag >= radix_tree_max_tags || !xa_root_tag_test(root, tag)))
        return nullptr;
    // A chunk_end of 0 after the first chunk: the walk passed the last index.
    u64 index = cursor->chunk_end;
    if (!index && cursor->index)
        return nullptr;

    radix_tree_node* node;
    u32 offset;
restart:
    void* child;
    u64 maxindex;
    load_root(root, &child, &maxindex);
    if (index > maxindex || !child)
        return nullptr;
    if (!xa_is_node(child)) {
        // The head is a chunk of one slot. The next scan starts at index 1, which is above the
        // largest index 0, and ends the walk.
        cursor->index = 0;
        cursor->chunk_end = 1;
        cursor->tag_window = 1;
        cursor->node = nullptr;
        return const_cast<void**>(&root->head);
    }
    for (;;) {
        node = xa_entry_to_node(child);
        offset = radix_tree_index_offset(node, index);
        child = xa_slot_read(&node->slots[offset]);
        if (!child || (tagged && !radix_tree_node_tag_test(node, tag, offset))) {
            if (flags & RADIX_SCAN_CONTIG)
                return nullptr;
            offset = tagged ? bitmap_find_next_set(node->tag_sets[tag], radix_tree_map_size, offset + 1)
                            : next_occupied(node, offset + 1);
            // Moves to the first index under the slot found. In a node of shift 6 starting at 0,
            // going from index 130 to slot 5 gives 320. Offset 64 gives the first index after the
            // node: a lowest node starting at 64 leads to 128.
            index = node_first_index(node, index) + (static_cast<u64>(offset) << node->shift);
            if (index >= radix_tree_index_end)
                return nullptr;
            // Nothing left in this node: descend again at the parent's next span.
            if (offset == radix_tree_map_size)
                goto restart;
            // Read again because the slot may have been emptied since the search; then the descent
            // starts over from the new index.
            child = xa_slot_read(&node->slots[offset]);
            if (!child)
                goto restart;
        }
        if (xa_is_retry(child))
            goto restart;
        if (node->shift == 0 || !xa_is_node(child))
            break;
    }

    cursor->index = static_cast<u32>(index);
    // The node's last index plus one. For the last node of the index space this wraps to 0, which
    // the check at the start of the next scan takes as the end.
    cursor->chunk_end = static_cast<u32>((index | radix_tree_node_maxindex(node)) + 1);
    cursor->node = node;
    if (tagged)
        radix_tree_set_tag_window(cursor, node, offset, tag);
    return &node->slots[offset];
}

// Returns null so that the caller's slot becomes null and a new scan follows. At index 4294967295
// the sum wraps to 0, which ends the walk.
void** radix_tree_iter_restart_after(void**, radix_tree_cursor* cursor)
{
    cursor->chunk_end = cursor->index + 1;
    cursor->tag_window = 0;
    return nullptr;
}

void radix_tree_iter_remove(xa_tree* root, radix_tree_cursor* cursor, void** slot)
{
    radix_tree_delete_slot(root, cursor->node, slot);
    // The node may be gone: the next slot is found by a fresh scan.
    radix_tree_iter_restart_after(slot, cursor);
}

// Storing null can free the cursor's node; the walk then has to go on from a fresh scan, as after
// radix_tree_iter_remove.
void radix_tree_iter_replace_slot(xa_tree* root, const radix_tree_cursor* cursor, void** slot, void* item)
{
    radix_tree_replace_in_slot(root, cursor->node, slot, item);
}

u32 radix_tree_gather(const xa_tree* root, void** results, u32 first, u32 count)
{
    return gather_walk(root, results, nullptr, first, count, 0);
}

u32 radix_tree_gather_tagged(const xa_tree* root, void** results, u32 first, u32 count, u32 tag)
{
    return gather_walk(root, results, nullptr, first, count, RADIX_SCAN_TAGGED | tag);
}

// The results point into the nodes themselves, so they lose their meaning once an entry's removal
// frees or shrinks those nodes.
u32 radix_tree_gather_tagged_slots(const xa_tree* root, void*** results, u32 first, u32 count, u32 tag)
{
    return gather_walk(root, nullptr, results, first, count, RADIX_SCAN_TAGGED | tag);
}

// ---------------------------------------------------------------------------
// Id maps.

void** idr_find_free_slot(xa_tree* root, radix_tree_cursor* cursor, alloc_flags flags, u32 max)
{
    u64 start = cursor->chunk_end;
    radix_tree_node* node;
    u32 offset;
restart:
    void* head;
    u64 maxindex;
    u32 bits = load_root(root, &head, &maxindex);
    // A full tree has nothing free below its end.
    if (!xa_root_tag_test(root, idr_free_tag) && start < maxindex + 1)
        start = maxindex + 1;
    // The 64-bit start can pass the last 32-bit index without wrapping, so a full index space ends
    // here with -ENOSPC.
    if (start > max)
        return ERR_PTR<void*>(-ENOSPC);
    if (start > maxindex) {
        int grown = radix_tree_grow(root, flags, static_cast<u32>(start), bits);
        if (grown < 0)
            return ERR_PTR<void*>(grown);
        bits = static_cast<u32>(grown);
    }
    // Index 0 of an id map lives in a node too: its free tag needs one.
    if (bits == 0) {
        if (xa_slot_read(&root->head)) {
            int grown = radix_tree_grow(root, flags, 1, 0);
            if (grown < 0)
                return ERR_PTR<void*>(grown);
            bits = static_cast<u32>(grown);
        } else {
            bits = radix_tree_map_shift;
        }
    }
    head = xa_slot_read(&root->head);
    if (!head) {
        node = radix_tree_node_new(flags, nullptr, root, bits - radix_tree_map_shift, 0, 0);
        if (!node)
            return ERR_PTR<void*>(-ENOMEM);
        radix_tree_node_tag_fill(node, idr_free_tag);
        xa_slot_write(&root->head, xa_node_to_entry(node));
    } else {
        node = xa_entry_to_node(head);
    }

    offset = radix_tree_index_offset(node, start);
    for (;;) {
        if (offset == radix_tree_map_size) {
            // This node has nothing free from start on: the parent's next slot.
            if (!node->parent)
                goto restart;
            // start needs no change: the search that returned 64 already moved it past this node.
            // A lowest node starting at 64 leaves start at 128, which is slot 2 of its parent.
            offset = node->offset + 1u;
            node = node->parent;
            continue;
        }
        if (!radix_tree_node_tag_test(node, idr_free_tag, offset)) {
            u64 first = node_first_index(node, start);
            offset = idr_next_free_tagged(node, offset + 1);
            start = first + (static_cast<u64>(offset) << node->shift);
            if (start > max)
                return ERR_PTR<void*>(-ENOSPC);
            continue;
        }
        if (node->shift == 0)
            break;
        void* child = xa_slot_read(&node->slots[offset]);
        if (!child) {
            // A slot tagged free without a child stands for a whole range of unused ids, so the
            // new node begins with its slots tagged free and a count of 0.
            radix_tree_node* fresh =
                radix_tree_node_new(flags, node, root, node->shift - radix_tree_map_shift, offset, 0);
            if (!fresh)
                return ERR_PTR<void*>(-ENOMEM);
            radix_tree_node_tag_fill(fresh, idr_free_tag);
            xa_slot_write(&node->slots[offset], xa_node_to_entry(fresh));
            node->count++;
            node = fresh;
        } else if (xa_is_node(child)) {
            node = xa_entry_to_node(child);
        } else {
            break;
        }
        offset = radix_tree_index_offset(node, start);
    }

    cursor->index = static_cast<u32>(start);
    u64 last = start | radix_tree_node_maxindex(node);
    cursor->chunk_end = static_cast<u32>((last < max ? last : max) + 1);
    cursor->node = node;
    radix_tree_set_tag_window(cursor, node, offset, idr_free_tag);
    // Nothing is claimed yet. Until the caller clears the slot's free tag, another search from the
    // same start finds it again.
    return &node->slots[offset];
}

void radix_tree_free_nodes(radix_tree_node* top) { free_subtree(top, &warned_busy_torn_down, 671); }

}  // namespace vmod
