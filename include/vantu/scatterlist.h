// Scatter-gather tables: a buffer described as runs of pages. Entries live
// in blocks of one page at most; a list longer than a block continues
// through a link entry in the block's last slot. Page records are
// consecutive in the page array, so contiguous pages are consecutive
// records.
#pragma once

#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/types.h>

namespace vmod {

// One run. The page word holds the address of a page record (4-byte
// aligned) with two flags in its low bits.
struct sg_entry {
    uptr page_word;
    u32 offset;       // of the run in its first page
    u32 length;       // in bytes; also the DMA length
    u32 dma_address;  // bus address once mapped
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(sg_entry, offset, 4);
VMOD_CHECK_OFFSET(sg_entry, length, 8);
VMOD_CHECK_OFFSET(sg_entry, dma_address, 12);
VMOD_CHECK_SIZE(sg_entry, 16);
#endif

// The entry is no data: the word's address part is the next block.
inline constexpr uptr SG_LINK = 0x01;
// The final data entry of the list.
inline constexpr uptr SG_LAST = 0x02;
inline constexpr uptr SG_FLAG_MASK = SG_LINK | SG_LAST;

// Entries of a full block: one page of them (256 on the target, fewer
// natively, where the page word is wider).
inline constexpr u32 SG_ENTRIES_PER_BLOCK = PAGE_SIZE / sizeof(sg_entry);
#if defined(__i386__)
static_assert(SG_ENTRIES_PER_BLOCK == 256, "a block of the target is 256 entries");
#endif

inline bool sg_is_link(const sg_entry* e) { return e->page_word & SG_LINK; }
inline bool sg_is_last(const sg_entry* e) { return e->page_word & SG_LAST; }
inline sg_entry* sg_link_target(const sg_entry* e) { return reinterpret_cast<sg_entry*>(e->page_word & ~SG_FLAG_MASK); }
inline page* sg_entry_page(const sg_entry* e) { return reinterpret_cast<page*>(e->page_word & ~SG_FLAG_MASK); }
inline u32 sg_dma_length(const sg_entry* e) { return e->length; }

// Keeps the entry's flags. A record address with a flag bit set would be
// read back as another record: fatal.
inline void sg_assign_page(sg_entry* e, page* pg)
{
    uptr word = reinterpret_cast<uptr>(pg);
    if (word & SG_FLAG_MASK)
        zuv_bug("include/vantu/scatterlist", 95);
    e->page_word = (e->page_word & SG_FLAG_MASK) | word;
}

inline void sg_set_page(sg_entry* e, page* pg, u32 length, u32 offset)
{
    sg_assign_page(e, pg);
    e->offset = offset;
    e->length = length;
}

inline void sg_mark_last(sg_entry* e) { e->page_word = (e->page_word | SG_LAST) & ~SG_LINK; }
inline void sg_unmark_last(sg_entry* e) { e->page_word &= ~SG_LAST; }

// The next data entry, following a link; null after the last one.
sg_entry* sg_next_entry(sg_entry* e);
// Entries up to and including the last one.
u32 sg_count_entries(sg_entry* first);
// Entries whose lengths together reach len; 0 for len 0, -EINVAL when the
// whole list is shorter.
int sg_count_entries_for_len(sg_entry* first, u64 len);
// The count-th entry, which must be the last one (fatal otherwise).
sg_entry* sg_last_entry(sg_entry* first, u32 count);
// Zeroes count entries and marks the last one.
void sg_entries_init(sg_entry* block, u32 count);
// A one-entry list for a kernel buffer.
void sg_entry_init_one(sg_entry* e, const void* buf, u32 length);

// ---------------------------------------------------------------------------
// Tables.

struct sg_list_table {
    sg_entry* first;
    u32 mapped_count;  // entries in use after DMA mapping
    u32 entry_count;   // entries allocated
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(sg_list_table, mapped_count, 4);
VMOD_CHECK_OFFSET(sg_list_table, entry_count, 8);
VMOD_CHECK_SIZE(sg_list_table, 12);
#endif

// A table being built by appending pages.
struct sg_table_builder {
    sg_list_table table;
    sg_entry* last;    // the last entry written, null at first
    u32 total_slots;   // every slot allocated, link slots included
};

using sg_block_alloc_fn = sg_entry* (*)(u32 count, alloc_flags flags);
using sg_block_free_fn = void (*)(sg_entry* block, u32 count);

// A block of count entries: a full block is one page, fewer come from
// kmalloc. Null on failure.
sg_entry* sg_block_alloc(u32 count, alloc_flags flags);
void sg_block_free(sg_entry* block, u32 count);

// count entries in chained blocks of at most per_block. 0, -EINVAL for a
// count of 0, -ENOMEM when a block cannot be had; the table then holds
// exactly what was built, for sg_table_free_blocks.
[[nodiscard]] int sg_table_alloc_blocks(sg_list_table* table, u32 count, u32 per_block, alloc_flags flags,
                                        sg_block_alloc_fn alloc);
// With full blocks and sg_block_alloc; frees what was built on failure.
[[nodiscard]] int sg_table_alloc(sg_list_table* table, u32 count, alloc_flags flags);
void sg_table_free_blocks(sg_list_table* table, u32 per_block, u32 count, sg_block_free_fn free_block);
void sg_table_free(sg_list_table* table);
void sg_table_builder_free(sg_table_builder* builder);

// Appends entries for count pages, merging runs of consecutive pages up to
// max_seg bytes (rounded down to whole pages) and continuing the last entry
// when the first pages follow it. offset is into the first page (0 when the
// builder has entries), size the bytes the pages hold, to_come the pages
// later calls will add (0: mark the end). 0, -EINVAL or -ENOMEM; a failed
// call leaves the entries as they were.
[[nodiscard]] int sg_append_table_from_pages(sg_table_builder* builder, page* const* pages, u32 count, u32 offset,
                                             u64 size, u32 max_seg, u32 to_come, alloc_flags flags);
// A fresh table for the pages; nothing is left allocated on failure.
[[nodiscard]] int sg_table_from_pages(sg_list_table* table, page* const* pages, u32 count, u32 offset, u64 size,
                                      u32 max_seg, alloc_flags flags);

// ---------------------------------------------------------------------------
// Walking page by page.

struct sg_page_cursor {
    sg_entry* entry;
    u32 page_offset;   // in pages, within the current entry
    u32 entries_left;
    u32 advance;       // 0 before the first step, then 1
};

// The first advance yields the page page_offset pages into the first entry.
void sg_page_iter_begin(sg_page_cursor* cursor, sg_entry* first, u32 count, u32 page_offset);
// Steps to the next page; false at the end.
bool sg_page_iter_advance(sg_page_cursor* cursor);
bool sg_dma_page_iter_advance(sg_page_cursor* cursor);
// The cursor's page, and its bus address.
page* sg_page_iter_page(const sg_page_cursor* cursor);
u32 sg_page_iter_dma_address(const sg_page_cursor* cursor);

// ---------------------------------------------------------------------------
// Walking mapped spans (at most one page each).

// Map with the short-lived per-thread mapping: usable in interrupt handlers.
inline constexpr u32 SG_MAP_ATOMIC = 0x01;
inline constexpr u32 SG_MAP_TO_TABLE = 0x02;
inline constexpr u32 SG_MAP_FROM_TABLE = 0x04;

struct sg_map_cursor {
    page* pg;          // of the current span
    void* addr;        // its kernel address, null when nothing is mapped
    usize length;      // its length
    usize consumed;    // bytes the user took of it; all of it unless lowered
    sg_page_cursor pages;
    u32 offset;        // in the current page
    u32 remaining;     // bytes left in the current page
    u32 flags;
};

void sg_map_iter_begin(sg_map_cursor* cursor, sg_entry* first, u32 count, u32 flags);
bool sg_map_iter_next(sg_map_cursor* cursor);
// Skips bytes without mapping them; false when the list ends first.
bool sg_map_iter_skip(sg_map_cursor* cursor, usize bytes);
void sg_map_iter_stop(sg_map_cursor* cursor);

// Copies between the list and a flat buffer after skipping bytes of the
// list; the bytes copied.
usize sg_copy_buffer_range(sg_entry* first, u32 count, void* buf, usize len, usize skip, bool to_buffer);
inline usize sg_copy_from_buf(sg_entry* first, u32 count, const void* buf, usize len)
{
    return sg_copy_buffer_range(first, count, const_cast<void*>(buf), len, 0, false);
}
inline usize sg_copy_to_buf(sg_entry* first, u32 count, void* buf, usize len)
{
    return sg_copy_buffer_range(first, count, buf, len, 0, true);
}
inline usize sg_copy_from_buf_at(sg_entry* first, u32 count, const void* buf, usize len, usize skip)
{
    return sg_copy_buffer_range(first, count, const_cast<void*>(buf), len, skip, false);
}
inline usize sg_copy_to_buf_at(sg_entry* first, u32 count, void* buf, usize len, usize skip)
{
    return sg_copy_buffer_range(first, count, buf, len, skip, true);
}
// Writes zeros; the bytes zeroed.
usize sg_zero_range(sg_entry* first, u32 count, usize len, usize skip);

}  // namespace vmod
