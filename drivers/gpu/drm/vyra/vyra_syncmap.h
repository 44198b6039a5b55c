// The sync map: per 64-bit fence context, the latest sequence number a
// timeline has already waited for, so that requests skip waits they made
// before. A compressed radix tree of 16-way nodes; the map itself points at
// the leaf used last, which answers repeated lookups of one context (and
// its 15 neighbours) without a walk.
#pragma once

#include <vantu/types.h>

namespace vmod {

inline constexpr u32 syncmap_shift = 4;
inline constexpr u32 syncmap_slots = 1u << syncmap_shift;

struct vyra_syncmap_node {
    u64 prefix;  // the context ids it covers, shifted right by height + 4
    u32 height;  // a multiple of 4; 0 for leaves
    u32 bitmap;  // slot i in use
    vyra_syncmap_node* parent;
    union {
        u32 seqno[syncmap_slots];                 // leaves
        vyra_syncmap_node* child[syncmap_slots];  // inner nodes
    };
};

// Null when empty.
using vyra_syncmap = vyra_syncmap_node*;

inline void vyra_syncmap_clear(vyra_syncmap* map) { *map = nullptr; }
// Whether the stored seqno of the context is at or after seqno (wrapping).
bool vyra_syncmap_has_passed(vyra_syncmap* map, u64 id, u32 seqno);
// 0 or -ENOMEM (the map unchanged but usable).
[[nodiscard]] int vyra_syncmap_store(vyra_syncmap* map, u64 id, u32 seqno);
// Frees every node; the map is empty afterwards.
void vyra_syncmap_release(vyra_syncmap* map);

}  // namespace vmod
