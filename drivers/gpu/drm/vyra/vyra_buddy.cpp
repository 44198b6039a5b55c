// The buddy allocator of device-local memory.
#include "drivers/gpu/drm/vyra/vyra_buddy.h"

#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Block records form binary trees under the roots, and a record's state says where its link sits:
// on the free list of its order while free, on no list while split, with the owner while
// allocated. Allocation takes a free block of sufficient order and splits it down; freeing merges
// upwards until a buddy is not free. Range allocation walks down from the roots and rolls its
// splits back on failure. The record cache is shared by all allocators, so vyra_buddy_module_init
// must succeed before the first vyra_buddy_init.
obj_cache* buddy_block_cache;

constexpr u64 buddy_min_chunk = 4096;

// Position of the highest set bit: 0x7000 gives 14. The argument must not be 0, for which
// __builtin_clzll is undefined.
u32 buddy_log2(u64 v) { return 63u - static_cast<u32>(__builtin_clzll(v)); }

bool buddy_is_pow2(u64 v) { return v && !(v & (v - 1)); }

vyra_buddy_block* buddy_block_new(vyra_buddy_block* parent, u32 order, u64 offset)
{
    auto* block = static_cast<vyra_buddy_block*>(obj_cache_alloc(buddy_block_cache, ALLOC_KERNEL | ALLOC_ZERO));
    if (!block)
        return nullptr;
    // Offsets are multiples of the chunk size, which is at least 4096, so their low 12 bits are
    // free for the order (bits 0 to 5) and the state (bits 10 and 11). The state stays 0, none of
    // the three defined values, until a buddy_mark_* call sets it.
    block->header = offset | order;
    block->parent = parent;
    return block;
}

void buddy_block_release(vyra_buddy_block* block) { obj_cache_free(buddy_block_cache, block); }

void buddy_set_state(vyra_buddy_block* block, u32 state)
{
    block->header = (block->header & ~VYRA_BUDDY_HEADER_STATE) | (u64(state) << VYRA_BUDDY_HEADER_STATE_SHIFT);
}

void buddy_mark_free(buddy_mm* mm, vyra_buddy_block* block)
{
    buddy_set_state(block, VYRA_BUDDY_FREE);
    list_add(&block->link, &mm->free_list[vyra_buddy_block_order(block)]);
}

// The block must be on a free list, from which list_del unlinks it; afterwards the link is the
// owner's to use.
void buddy_mark_allocated(vyra_buddy_block* block)
{
    buddy_set_state(block, VYRA_BUDDY_ALLOCATED);
    list_del(&block->link);
}

void buddy_mark_split(vyra_buddy_block* block)
{
    buddy_set_state(block, VYRA_BUDDY_SPLIT);
    list_del(&block->link);
}

// The last byte, inclusive: a 0x2000-byte block at 0x4000 ends at 0x5fff.
u64 buddy_block_end(const buddy_mm* mm, const vyra_buddy_block* block)
{
    return vyra_buddy_block_offset(block) + vyra_buddy_block_size(mm, block) - 1;
}

// A root has no parent and so no buddy, which stops the merge loop even when the neighbouring root
// is free.
vyra_buddy_block* buddy_of(vyra_buddy_block* block)
{
    vyra_buddy_block* parent = block->parent;
    if (!parent)
        return nullptr;
    return parent->left == block ? parent->right : parent->left;
}

// Releases the root records but not the trees below them, so every split must have merged back
// before. The count lets a failed vyra_buddy_init release just the roots made so far.
void buddy_free_roots(buddy_mm* mm, u32 count)
{
    for (u32 i = 0; i < count; i++)
        buddy_block_release(mm->roots[i]);
    kfree(mm->roots);
    kfree(mm->free_list);
}

// The block must be free, listed and of order 1 or more. With 4096-byte chunks an order 2 block at
// 0x4000 becomes order 1 halves at 0x4000 and 0x6000. Both records are made before any list
// changes, so on -ENOMEM the block is still free and listed.
int buddy_split(buddy_mm* mm, vyra_buddy_block* block)
{
    u32 order = vyra_buddy_block_order(block) - 1;
    u64 offset = vyra_buddy_block_offset(block);
    block->left = buddy_block_new(block, order, offset);
    if (!block->left)
        return -ENOMEM;
    block->right = buddy_block_new(block, order, offset + (mm->chunk_size << order));
    if (!block->right) {
        buddy_block_release(block->left);
        block->left = nullptr;
        return -ENOMEM;
    }
    // The right half ends up at the head of the list; allocation takes the
    // left one.
    buddy_mark_free(mm, block->left);
    buddy_mark_free(mm, block->right);
    buddy_mark_split(block);
    return 0;
}

// Merges the block upwards with every free buddy, then marks the result
// free. The block is on no free list.
void buddy_free_and_merge(buddy_mm* mm, vyra_buddy_block* block)
{
    // The parent is on no list, because buddy_split unlinked it; only the free buddy has to leave
    // its list before both records go.
    while (vyra_buddy_block* buddy = buddy_of(block)) {
        if (!vyra_buddy_block_is_free(buddy))
            break;
        list_del(&buddy->link);
        vyra_buddy_block* parent = block->parent;
        buddy_block_release(parent->left);
        buddy_block_release(parent->right);
        parent->left = parent->right = nullptr;
        block = parent;
    }
    buddy_mark_free(mm, block);
}

// A free block that an allocation gives up on: it leaves its free list
// first, so that merging does not put it on the list twice or free it while
// it is still listed.
void buddy_return_free(buddy_mm* mm, vyra_buddy_block* block)
{
    list_del(&block->link);
    buddy_free_and_merge(mm, block);
}

// After a failed range allocation: splits that the walk made under blocks
// of the range and that left both halves free are undone.
void buddy_merge_free_halves(buddy_mm* mm, vyra_buddy_block* block, u64 start, u64 end)
{
    if (vyra_buddy_block_state(block) != VYRA_BUDDY_SPLIT || vyra_buddy_block_offset(block) > end ||
        buddy_block_end(mm, block) < start)
        return;
    // Children first, so that halves merged below can merge again at this level.
    buddy_merge_free_halves(mm, block->left, start, end);
    buddy_merge_free_halves(mm, block->right, start, end);
    // One level at a time: the caller still looks at this block's buddy.
    if (!vyra_buddy_block_is_free(block->left) || !vyra_buddy_block_is_free(block->right))
        return;
    list_del(&block->left->link);
    list_del(&block->right->link);
    buddy_block_release(block->left);
    buddy_block_release(block->right);
    block->left = block->right = nullptr;
    buddy_mark_free(mm, block);
}

}  // namespace

int vyra_buddy_module_init()
{
    buddy_block_cache = obj_cache_create("vyra_buddy_block", sizeof(vyra_buddy_block), 8, 0, nullptr);
    return buddy_block_cache ? 0 : -ENOMEM;
}

void vyra_buddy_module_exit()
{
    obj_cache_destroy(buddy_block_cache);
    buddy_block_cache = nullptr;
}

int vyra_buddy_init(buddy_mm* mm, u64 size, u64 chunk_size)
{
    if (size < chunk_size || chunk_size < buddy_min_chunk || !buddy_is_pow2(chunk_size))
        return -EINVAL;
    // 0x7800 with chunks of 0x1000 becomes 0x7000. The check above leaves at least one chunk, so
    // buddy_log2 is not called with 0.
    size &= ~(chunk_size - 1);
    mm->size = size;
    mm->chunk_size = chunk_size;
    u32 chunk_shift = buddy_log2(chunk_size);
    mm->max_order = buddy_log2(size) - chunk_shift;

    mm->free_list = static_cast<list_head*>(kmalloc((mm->max_order + 1) * sizeof(list_head), ALLOC_KERNEL));
    if (!mm->free_list)
        return -ENOMEM;
    for (u32 i = 0; i <= mm->max_order; i++)
        list_init(&mm->free_list[i]);
    mm->n_roots = popcount64(size);
    mm->roots = static_cast<vyra_buddy_block**>(kzalloc(mm->n_roots * sizeof(vyra_buddy_block*), ALLOC_KERNEL));
    if (!mm->roots) {
        kfree(mm->free_list);
        return -ENOMEM;
    }

    // One root per set bit, largest first: size 0x7000 with 0x1000 chunks gives order 2 at 0,
    // order 1 at 0x4000 and order 0 at 0x6000. Going downwards keeps each root aligned to its own
    // size.
    u64 offset = 0;
    for (u32 i = 0; size; i++) {
        u32 root_shift = buddy_log2(size);
        vyra_buddy_block* root = buddy_block_new(nullptr, root_shift - chunk_shift, offset);
        if (!root) {
            buddy_free_roots(mm, i);
            return -ENOMEM;
        }
        buddy_mark_free(mm, root);
        mm->roots[i] = root;
        offset += 1ull << root_shift;
        size -= 1ull << root_shift;
    }
    return 0;
}

void vyra_buddy_fini(buddy_mm* mm) { buddy_free_roots(mm, mm->n_roots); }

vyra_buddy_block* vyra_buddy_alloc(buddy_mm* mm, u32 order)
{
    u32 i = order;
    while (i <= mm->max_order && list_empty(&mm->free_list[i]))
        i++;
    if (i > mm->max_order)
        return ERR_PTR<vyra_buddy_block>(-ENOSPC);
    vyra_buddy_block* block = list_first_entry(&mm->free_list[i], &vyra_buddy_block::link);
    // Order 0 out of an order 2 block splits twice and leaves one order 1 and one order 0 half
    // free.
    for (; i > order; i--) {
        if (int err = buddy_split(mm, block)) {
            // The block is still listed, and its buddy from the previous round is free, so this
            // merge undoes the splits made so far.
            buddy_return_free(mm, block);
            return ERR_PTR<vyra_buddy_block>(err);
        }
        block = block->left;
    }
    buddy_mark_allocated(block);
    return block;
}

int vyra_buddy_alloc_range(buddy_mm* mm, list_head* list, u64 start, u64 size)
{
    u64 unit = mm->chunk_size - 1;
    // Testing size against mm->size first keeps the subtraction from wrapping, and comparing start
    // with the difference avoids an overflow of start + size.
    if (size < mm->chunk_size || (start & unit) || (size & unit) || size > mm->size || start > mm->size - size)
        return -EINVAL;
    list_head work, allocated;
    list_init(&work);
    list_init(&allocated);
    for (u32 i = 0; i < mm->n_roots; i++)
        list_add_tail(&mm->roots[i]->work_link, &work);
    u64 end = start + size - 1;
    int err = 0;

    while (vyra_buddy_block* block = list_first_entry_or_null(&work, &vyra_buddy_block::work_link)) {
        list_del(&block->work_link);
        u64 block_start = vyra_buddy_block_offset(block);
        u64 block_end = buddy_block_end(mm, block);
        if (block_end < start || block_start > end)
            continue;
        u32 state = vyra_buddy_block_state(block);
        if (state == VYRA_BUDDY_ALLOCATED) {
            err = -ENOSPC;
            break;
        }
        // Wholly inside the range, the block must be free as a unit. A split block here has a part
        // in use, since free halves are kept merged.
        if (block_start >= start && block_end <= end) {
            if (state != VYRA_BUDDY_FREE) {
                err = -ENOSPC;
                break;
            }
            buddy_mark_allocated(block);
            list_add_tail(&block->link, &allocated);
            continue;
        }
        // Partly covered, so the walk goes one level down. An order 0 block does not get here,
        // because start and size are whole chunks.
        if (state == VYRA_BUDDY_FREE) {
            err = buddy_split(mm, block);
            if (err)
                break;
        }
        // Both go to the head, the right half first, so the left half is visited next and the
        // result list ascends by offset.
        list_add(&block->right->work_link, &work);
        list_add(&block->left->work_link, &work);
    }

    if (!err) {
        list_splice_tail_init(&allocated, list);
        return 0;
    }
    vyra_buddy_free_list(mm, &allocated);
    for (u32 i = 0; i < mm->n_roots; i++)
        buddy_merge_free_halves(mm, mm->roots[i], start, end);
    return err;
}

void vyra_buddy_free(buddy_mm* mm, vyra_buddy_block* block) { buddy_free_and_merge(mm, block); }

void vyra_buddy_free_list(buddy_mm* mm, list_head* list)
{
    list_head *pos, *next;
    // The saved next entry survives the merge: it is still marked allocated, so it is not taken
    // for a free buddy.
    list_for_each_safe(pos, next, list)
        buddy_free_and_merge(mm, list_entry(pos, &vyra_buddy_block::link));
    list_init(list);
}

}  // namespace vmod
