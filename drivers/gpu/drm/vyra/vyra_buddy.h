// A buddy allocator of device-local memory: the managed size is cut into
// power-of-two root blocks; a block splits into two halves on demand and
// merges with its free buddy when it is freed. The unit is the chunk size
// (a power of two >= 4096); a block of order n spans chunk << n bytes.
//
// The caller serialises every call on one allocator. An allocated block
// belongs to its owner, who may keep it on a list through `link`.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

// Fields of vyra_buddy_block::header.
inline constexpr u64 VYRA_BUDDY_HEADER_ORDER = 0x3f;
inline constexpr u32 VYRA_BUDDY_HEADER_STATE_SHIFT = 10;
inline constexpr u64 VYRA_BUDDY_HEADER_STATE = 3ull << VYRA_BUDDY_HEADER_STATE_SHIFT;
inline constexpr u64 VYRA_BUDDY_HEADER_OFFSET = ~0xfffull;

inline constexpr u32 VYRA_BUDDY_ALLOCATED = 1;
inline constexpr u32 VYRA_BUDDY_FREE = 2;
inline constexpr u32 VYRA_BUDDY_SPLIT = 3;

struct vyra_buddy_block {
    u64 header;  // order, state and offset
    vyra_buddy_block* left;
    vyra_buddy_block* right;
    vyra_buddy_block* parent;  // null for a root
    void* owner_data;  // the owner's while allocated
    list_head link;  // free list of its order while free; the owner's list while allocated
    list_head work_link;  // a range allocation's walk
};

struct buddy_mm {
    list_head* free_list;  // one per order 0 to max_order, newest block first
    vyra_buddy_block** roots;
    u32 n_roots;
    u32 max_order;
    u64 chunk_size;
    u64 size;  // a multiple of the chunk size
};

inline u32 vyra_buddy_block_order(const vyra_buddy_block* block)
{
    return static_cast<u32>(block->header & VYRA_BUDDY_HEADER_ORDER);
}
inline u32 vyra_buddy_block_state(const vyra_buddy_block* block)
{
    return static_cast<u32>((block->header & VYRA_BUDDY_HEADER_STATE) >> VYRA_BUDDY_HEADER_STATE_SHIFT);
}
inline u64 vyra_buddy_block_offset(const vyra_buddy_block* block) { return block->header & VYRA_BUDDY_HEADER_OFFSET; }
inline u64 vyra_buddy_block_size(const buddy_mm* mm, const vyra_buddy_block* block)
{
    return mm->chunk_size << vyra_buddy_block_order(block);
}
inline bool vyra_buddy_block_is_free(const vyra_buddy_block* block)
{
    return vyra_buddy_block_state(block) == VYRA_BUDDY_FREE;
}

// The block cache, made at module start: -ENOMEM when it cannot be.
[[nodiscard]] int vyra_buddy_module_init();
void vyra_buddy_module_exit();

// 0; -EINVAL when size < chunk_size or the chunk size is below 4096 or not
// a power of two; -ENOMEM. The size is rounded down to whole chunks.
[[nodiscard]] int vyra_buddy_init(buddy_mm* mm, u64 size, u64 chunk_size);
// Every block must have been freed.
void vyra_buddy_fini(buddy_mm* mm);

// A block of the order, or an error value: -ENOSPC when no block of that
// order or above is free, -ENOMEM when block records run out.
vyra_buddy_block* vyra_buddy_alloc(buddy_mm* mm, u32 order);
// Exactly [start, start + size) as blocks appended to list: 0; -EINVAL for
// a range not in whole chunks or outside the allocator; -ENOSPC when part
// of it is taken; -ENOMEM. On failure nothing stays allocated.
[[nodiscard]] int vyra_buddy_alloc_range(buddy_mm* mm, list_head* list, u64 start, u64 size);

// The block's link is reused: it must be on no list the caller still walks.
void vyra_buddy_free(buddy_mm* mm, vyra_buddy_block* block);
// Frees every block on the list (linked through `link`) and empties it.
void vyra_buddy_free_list(buddy_mm* mm, list_head* list);

}  // namespace vmod
