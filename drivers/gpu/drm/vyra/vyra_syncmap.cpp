/*
 * Keeps one sequence number per 64-bit id in a tree whose leaves hold 16 neighbouring ids and
 * whose inner nodes exist only where ids branch. Lookup and store start at the leaf used last,
 * climb through the parents until a node covers the id, then descend, and leave the map pointing
 * at the leaf they reach. Nothing here locks, so callers must serialise even lookups, which may
 * move that pointer.
 */
#include "drivers/gpu/drm/vyra/vyra_syncmap.h"

#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The prefix the id has at a node's height; two shifts, so that the top
// height (60) shifts by 64 without overflowing the shift.
u64 syncmap_branch(const vyra_syncmap_node* node, u64 id) { return (id >> node->height) >> syncmap_shift; }

u32 syncmap_slot(const vyra_syncmap_node* node, u64 id)
{
    return static_cast<u32>(id >> node->height) & (syncmap_slots - 1);
}

u32 syncmap_leaf_slot(u64 id) { return static_cast<u32>(id) & (syncmap_slots - 1); }

vyra_syncmap_node* syncmap_node_new(u64 prefix, u32 height, vyra_syncmap_node* parent)
{
    auto* node = static_cast<vyra_syncmap_node*>(kzalloc(sizeof(vyra_syncmap_node), ALLOC_KERNEL));
    if (!node)
        return nullptr;
    node->prefix = prefix;
    node->height = height;
    node->parent = parent;
    return node;
}

void syncmap_leaf_set(vyra_syncmap_node* leaf, u64 id, u32 seqno)
{
    u32 idx = syncmap_leaf_slot(id);
    leaf->bitmap |= 1u << idx;
    leaf->seqno[idx] = seqno;
}

// The position of the highest set bit counted from 1; zero is handled apart because clzll is
// undefined for it.
u32 syncmap_fls64(u64 x)
{
    return x ? 64 - static_cast<u32>(__builtin_clzll(x)) : 0;
}

// A node joining `node` and the id's branch, put in node's place.
vyra_syncmap_node* syncmap_join_above(vyra_syncmap_node* node, u64 id)
{
    // The differing prefix bits, rounded up to whole 4-bit levels. A leaf with prefix 0x12 and id
    // 0x345 compare 0x12 with 0x34: the xor 0x26 has 6 bits, so the join sits at height 8, with
    // the leaf in slot 1 and the id in slot 3. The prefixes must differ, or the shift by above - 4
    // below would be negative.
    u32 above = (syncmap_fls64(syncmap_branch(node, id) ^ node->prefix) + syncmap_shift - 1) & ~(syncmap_shift - 1);
    u32 height = node->height + above;
    vyra_syncmap_node* parent = node->parent;
    vyra_syncmap_node* join = syncmap_node_new((id >> height) >> syncmap_shift, height, parent);
    if (!join)
        return nullptr;
    // The parent's bit for this slot is already set by node, so only the pointer changes.
    if (parent) {
        u32 idx = static_cast<u32>(node->prefix >> (parent->height - node->height - syncmap_shift)) & (syncmap_slots - 1);
        parent->child[idx] = join;
    }
    u32 idx = static_cast<u32>(node->prefix >> (above - syncmap_shift)) & (syncmap_slots - 1);
    join->child[idx] = node;
    join->bitmap = 1u << idx;
    node->parent = join;
    return join;
}

void syncmap_free_tree(vyra_syncmap_node* node)
{
    // Heights are multiples of 4 that shrink on the way down from at most 60, so the recursion is
    // at most 16 deep.
    if (node->height) {
        for (u32 i = 0; i < syncmap_slots; i++)
            if (node->bitmap & (1u << i))
                syncmap_free_tree(node->child[i]);
    }
    kfree(node);
}

}  // namespace

bool vyra_syncmap_has_passed(vyra_syncmap* map, u64 id, u32 seqno)
{
    vyra_syncmap_node* p = *map;
    if (!p)
        return false;
    if (p->prefix != id >> syncmap_shift) {
        do {
            p = p->parent;
            if (!p)
                return false;
        } while (p->prefix != syncmap_branch(p, id));
        while (p->height) {
            u32 idx = syncmap_slot(p, id);
            if (!(p->bitmap & (1u << idx)))
                return false;
            p = p->child[idx];
            // A set slot bit proves only that some id lies below it; the child may skip levels, so
            // its whole prefix is compared.
            if (p->prefix != syncmap_branch(p, id))
                return false;
        }
        *map = p;
    }
    u32 idx = syncmap_leaf_slot(id);
    if (!(p->bitmap & (1u << idx)))
        return false;
    // The signed difference survives wrapping: stored 2 against 0xfffffffe gives 4, passed; stored
    // 5 against 6 gives -1, not passed.
    return static_cast<s32>(p->seqno[idx] - seqno) >= 0;
}

int vyra_syncmap_store(vyra_syncmap* map, u64 id, u32 seqno)
{
    vyra_syncmap_node* p = *map;
    if (p && p->prefix == id >> syncmap_shift) {
        syncmap_leaf_set(p, id, seqno);
        return 0;
    }
    if (!p) {
        p = syncmap_node_new(id >> syncmap_shift, 0, nullptr);
        if (!p)
            return -ENOMEM;
        syncmap_leaf_set(p, id, seqno);
        *map = p;
        return 0;
    }

    while (p->prefix != syncmap_branch(p, id) && p->parent)
        p = p->parent;
    for (;;) {
        // Either the root does not cover the id or a child on the way down skips the level where
        // it branches off; both need a join above p.
        if (p->prefix != syncmap_branch(p, id)) {
            p = syncmap_join_above(p, id);
            if (!p)
                return -ENOMEM;
        }
        if (!p->height)
            break;
        u32 idx = syncmap_slot(p, id);
        if (!(p->bitmap & (1u << idx))) {
            // After a join the id's slot is empty, so this leaf follows. If it cannot be
            // allocated, the join stays with one child, which is still a valid tree.
            vyra_syncmap_node* leaf = syncmap_node_new(id >> syncmap_shift, 0, p);
            if (!leaf)
                return -ENOMEM;
            p->child[idx] = leaf;
            p->bitmap |= 1u << idx;
            p = leaf;
            break;
        }
        p = p->child[idx];
    }
    syncmap_leaf_set(p, id, seqno);
    *map = p;
    return 0;
}

void vyra_syncmap_release(vyra_syncmap* map)
{
    vyra_syncmap_node* p = *map;
    if (!p)
        return;
    // The map points at a leaf, so the root has to be found before freeing downwards.
    while (p->parent)
        p = p->parent;
    syncmap_free_tree(p);
    *map = nullptr;
}

}  // namespace vmod
