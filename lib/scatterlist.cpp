// Scatter-gather tables: chained entry blocks, tables built from page
// arrays, and walking them page by page, mapped or not.
#include <vantu/scatterlist.h>

#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr char scatterlist_label[] = "lib/scatterlist";
constexpr int line_last_not_marked = 109;
constexpr int line_short_segment = 456;
constexpr int line_append_offset = 468;
constexpr int line_slot_count = 580;
constexpr int line_no_direction = 792;
constexpr int line_over_consumed = 914;

// Not one of the caller's flags: the current span was mapped with kmap.
constexpr u32 map_kmapped = 0x80000000u;

void warn_at(int line) { zuv_warn(scatterlist_label, line, taint_warn, nullptr); }

// Pages an entry touches from its first page on.
u32 entry_page_count(const sg_entry* e)
{
    return static_cast<u32>((static_cast<u64>(e->offset) + e->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

void sg_link_to(sg_entry* slot, sg_entry* next_block)
{
    slot->offset = 0;
    slot->length = 0;
    slot->page_word = (reinterpret_cast<uptr>(next_block) | SG_LINK) & ~SG_LAST;
}

bool pages_follow(const page* next, const page* prev) { return zuv_page_to_pfn(next) == zuv_page_to_pfn(prev) + 1; }

}  // namespace

sg_entry* sg_next_entry(sg_entry* e)
{
    if (sg_is_last(e))
        return nullptr;
    e++;
    if (sg_is_link(e))
        e = sg_link_target(e);
    return e;
}

u32 sg_count_entries(sg_entry* first)
{
    u32 n = 0;
    for (sg_entry* e = first; e; e = sg_next_entry(e))
        n++;
    return n;
}

int sg_count_entries_for_len(sg_entry* first, u64 len)
{
    if (!len)
        return 0;
    u64 total = 0;
    int n = 0;
    for (sg_entry* e = first; e; e = sg_next_entry(e)) {
        n++;
        total += e->length;
        if (total >= len)
            return n;
    }
    return -EINVAL;
}

sg_entry* sg_last_entry(sg_entry* first, u32 count)
{
    sg_entry* found = nullptr;
    sg_entry* e = first;
    for (u32 i = 0; i < count; i++) {
        if (!e)
            zuv_bug(scatterlist_label, line_last_not_marked);
        found = e;
        e = sg_next_entry(e);
    }
    if (!found || !sg_is_last(found))
        zuv_bug(scatterlist_label, line_last_not_marked);
    return found;
}

void sg_entries_init(sg_entry* block, u32 count)
{
    if (!count)
        return;
    memset(block, 0, static_cast<usize>(count) * sizeof(sg_entry));
    sg_mark_last(&block[count - 1]);
}

void sg_entry_init_one(sg_entry* e, const void* buf, u32 length)
{
    sg_entries_init(e, 1);
    sg_set_page(e, zuv_virt_to_page(buf), length, static_cast<u32>(reinterpret_cast<uptr>(buf) & (PAGE_SIZE - 1)));
}

// ---------------------------------------------------------------------------
// Blocks and tables.

sg_entry* sg_block_alloc(u32 count, alloc_flags flags)
{
    if (count == SG_ENTRIES_PER_BLOCK)
        return static_cast<sg_entry*>(alloc_pages_addr(flags, 0));
    // The size must fit the host's 32-bit sizes.
    if (count > 0xffffffffu / sizeof(sg_entry))
        return nullptr;
    return static_cast<sg_entry*>(kmalloc(static_cast<usize>(count) * sizeof(sg_entry), flags));
}

void sg_block_free(sg_entry* block, u32 count)
{
    if (count == SG_ENTRIES_PER_BLOCK)
        pages_free_by_addr(block, 0);
    else
        kfree(block);
}

int sg_table_alloc_blocks(sg_list_table* table, u32 count, u32 per_block, alloc_flags flags, sg_block_alloc_fn alloc)
{
    *table = {};
    // A block of one slot could hold nothing but its link.
    if (count == 0 || per_block < 2)
        return -EINVAL;
    sg_entry* prev = nullptr;
    u32 prev_size = 0;
    u32 left = count;
    while (left) {
        u32 size = left;
        u32 data = left;
        if (size > per_block) {
            size = per_block;
            data = per_block - 1;  // the last slot links on
        }
        left -= data;
        sg_entry* block = alloc(size, flags);
        if (!block) {
            // The previous block's last slot was meant as a link; counted
            // as an entry, freeing sees the blocks as they are.
            if (prev)
                table->mapped_count = ++table->entry_count;
            return -ENOMEM;
        }
        sg_entries_init(block, size);
        table->entry_count += data;
        table->mapped_count = table->entry_count;
        if (prev)
            sg_link_to(&prev[prev_size - 1], block);
        else
            table->first = block;
        if (!left)
            sg_mark_last(&block[data - 1]);
        prev = block;
        prev_size = size;
    }
    return 0;
}

int sg_table_alloc(sg_list_table* table, u32 count, alloc_flags flags)
{
    int err = sg_table_alloc_blocks(table, count, SG_ENTRIES_PER_BLOCK, flags, sg_block_alloc);
    if (err)
        sg_table_free(table);
    return err;
}

void sg_table_free_blocks(sg_list_table* table, u32 per_block, u32 count, sg_block_free_fn free_block)
{
    sg_entry* block = table->first;
    if (!block)
        return;
    while (count && block && per_block >= 2) {
        u32 size = count;
        sg_entry* next = nullptr;
        if (count > per_block) {
            size = per_block;
            next = sg_link_target(&block[per_block - 1]);
            count -= per_block - 1;
        } else {
            count = 0;
        }
        free_block(block, size);
        block = next;
    }
    table->first = nullptr;
}

void sg_table_free(sg_list_table* table)
{
    sg_table_free_blocks(table, SG_ENTRIES_PER_BLOCK, table->entry_count, sg_block_free);
}

void sg_table_builder_free(sg_table_builder* builder)
{
    // Appends size their blocks by the entries they expect, so a block
    // before the last may be short: follow the links instead of assuming
    // full blocks, which would free a kmalloc block as a page.
    sg_entry* block = builder->table.first;
    u32 left = builder->total_slots;
    while (block && left) {
        u32 slots = left < SG_ENTRIES_PER_BLOCK ? left : SG_ENTRIES_PER_BLOCK;
        u32 size = left;
        sg_entry* next = nullptr;
        for (u32 i = 0; i < slots; i++) {
            if (sg_is_link(&block[i])) {
                size = i + 1;
                next = sg_link_target(&block[i]);
                break;
            }
        }
        left = next ? left - (size - 1) : 0;
        sg_block_free(block, size);
        block = next;
    }
    builder->table.first = nullptr;
    builder->last = nullptr;
    builder->total_slots = 0;
}

namespace {

// The slot for the next entry, needed being the entries still to place
// (pages still to come included). The block's last slot is kept for a link
// unless it is the one entry still needed.
sg_entry* builder_next_slot(sg_table_builder* b, sg_entry* cur, u64 needed, alloc_flags flags, int* err)
{
    sg_entry* next = nullptr;
    if (cur) {
        // An ended list has no free slot after its last entry.
        if (sg_is_last(cur)) {
            *err = -EINVAL;
            return nullptr;
        }
        next = sg_next_entry(cur);
        if (!sg_is_last(next) || needed == 1)
            return next;
    }
    u32 size = needed < SG_ENTRIES_PER_BLOCK ? static_cast<u32>(needed) : SG_ENTRIES_PER_BLOCK;
    sg_entry* block = sg_block_alloc(size, flags);
    if (!block) {
        *err = -ENOMEM;
        return nullptr;
    }
    sg_entries_init(block, size);
    if (cur) {
        b->total_slots += size - 1;
        sg_link_to(next, block);
    } else {
        b->table.first = block;
        b->total_slots = size;
    }
    return block;
}

// Pages from pages[from] on that form one run: consecutive frames, at most
// max_seg bytes. Returns the index after the run.
u32 run_end(page* const* pages, u32 count, u32 from, u32 max_seg)
{
    u32 seg = 0;
    u32 j = from + 1;
    for (; j < count; j++) {
        seg += PAGE_SIZE;
        if (seg >= max_seg || !pages_follow(pages[j], pages[j - 1]))
            break;
    }
    return j;
}

}  // namespace

int sg_append_table_from_pages(sg_table_builder* builder, page* const* pages, u32 count, u32 offset, u64 size,
                               u32 max_seg, u32 to_come, alloc_flags flags)
{
    max_seg &= ~(PAGE_SIZE - 1);
    if (max_seg < PAGE_SIZE) {
        warn_at(line_short_segment);
        return -EINVAL;
    }
    // Only the first page can start inside: a larger offset would make the
    // first run's length wrap.
    if (offset >= PAGE_SIZE)
        return -EINVAL;

    sg_entry* last = builder->last;
    u32 last_length = 0;
    if (last) {
        if (offset) {
            warn_at(line_append_offset);
            return -EINVAL;
        }
        last_length = last->length;
        u64 end = static_cast<u64>(last->offset) + last->length;
        // A run that ends inside a page cannot continue: the next page's
        // bytes would land in the middle of the old one.
        if (end % PAGE_SIZE == 0) {
            u64 next_pfn = zuv_page_to_pfn(sg_entry_page(last)) + end / PAGE_SIZE;
            while (count && size && zuv_page_to_pfn(pages[0]) == next_pfn && last->length <= max_seg - PAGE_SIZE) {
                u32 grow = size < PAGE_SIZE ? static_cast<u32>(size) : PAGE_SIZE;
                last->length += grow;
                size -= grow;
                pages++;
                count--;
                next_pfn++;
                if (grow < PAGE_SIZE)
                    break;
            }
        }
        if (!count)
            goto done;
    } else if (!count) {
        // Nothing to describe, and no entry to end the list with.
        return -EINVAL;
    }

    {
        u32 chunks = 0;
        for (u32 i = 0; i < count; i = run_end(pages, count, i, max_seg))
            chunks++;

        sg_entry* s = last;
        u32 first_page = 0;
        for (u32 i = 0; i < chunks; i++) {
            u32 end_page = run_end(pages, count, first_page, max_seg);
            int err = 0;
            s = builder_next_slot(builder, s, static_cast<u64>(chunks - i) + to_come, flags, &err);
            if (!s) {
                if (last)
                    last->length = last_length;
                return err;
            }
            u64 chunk_bytes = (static_cast<u64>(end_page - first_page) << PAGE_SHIFT) - offset;
            sg_set_page(s, pages[first_page], static_cast<u32>(size < chunk_bytes ? size : chunk_bytes), offset);
            // The table describes size bytes and no more, even when the
            // pages hold more.
            size = size > chunk_bytes ? size - chunk_bytes : 0;
            offset = 0;
            first_page = end_page;
        }
        builder->table.entry_count += chunks;
        builder->table.mapped_count = builder->table.entry_count;
        builder->last = s;
    }

done:
    if (!to_come)
        sg_mark_last(builder->last);
    return 0;
}

int sg_table_from_pages(sg_list_table* table, page* const* pages, u32 count, u32 offset, u64 size, u32 max_seg,
                        alloc_flags flags)
{
    sg_table_builder builder = {};
    int err = sg_append_table_from_pages(&builder, pages, count, offset, size, max_seg, 0, flags);
    if (err) {
        sg_table_builder_free(&builder);
        return err;
    }
    *table = builder.table;
    if (builder.total_slots != table->entry_count)
        warn_at(line_slot_count);
    return 0;
}

// ---------------------------------------------------------------------------
// Page cursor.

void sg_page_iter_begin(sg_page_cursor* cursor, sg_entry* first, u32 count, u32 page_offset)
{
    cursor->advance = 0;
    cursor->entries_left = count;
    cursor->entry = first;
    cursor->page_offset = page_offset;
}

bool sg_page_iter_advance(sg_page_cursor* cursor)
{
    if (!cursor->entries_left || !cursor->entry)
        return false;
    cursor->page_offset += cursor->advance;
    cursor->advance = 1;
    while (cursor->page_offset >= entry_page_count(cursor->entry)) {
        cursor->page_offset -= entry_page_count(cursor->entry);
        cursor->entry = sg_next_entry(cursor->entry);
        if (!--cursor->entries_left || !cursor->entry)
            return false;
    }
    return true;
}

// The DMA length is the length: the walk is the same.
bool sg_dma_page_iter_advance(sg_page_cursor* cursor) { return sg_page_iter_advance(cursor); }

page* sg_page_iter_page(const sg_page_cursor* cursor)
{
    // Through the frame number, so that the record's part of the array is
    // backed.
    return zuv_pfn_to_page(zuv_page_to_pfn(sg_entry_page(cursor->entry)) + cursor->page_offset);
}

u32 sg_page_iter_dma_address(const sg_page_cursor* cursor)
{
    return cursor->entry->dma_address + (cursor->page_offset << PAGE_SHIFT);
}

// ---------------------------------------------------------------------------
// Map cursor.

namespace {

// Settles the current page: the one in progress while bytes remain in it,
// else the next page of the list. False at the end.
bool map_next_page(sg_map_cursor* m)
{
    if (m->remaining)
        return true;
    if (!sg_page_iter_advance(&m->pages))
        return false;
    const sg_entry* e = m->pages.entry;
    u32 offset = m->pages.page_offset ? 0 : e->offset;
    m->pages.page_offset += offset >> PAGE_SHIFT;
    m->offset = offset & (PAGE_SIZE - 1);
    u64 left = static_cast<u64>(e->offset) + e->length - (static_cast<u64>(m->pages.page_offset) << PAGE_SHIFT) -
               m->offset;
    u32 room = PAGE_SIZE - m->offset;
    m->remaining = left < room ? static_cast<u32>(left) : room;
    return true;
}

}  // namespace

void sg_map_iter_begin(sg_map_cursor* cursor, sg_entry* first, u32 count, u32 flags)
{
    memset(cursor, 0, sizeof *cursor);
    sg_page_iter_begin(&cursor->pages, first, count, 0);
    if (!(flags & (SG_MAP_TO_TABLE | SG_MAP_FROM_TABLE)))
        warn_at(line_no_direction);
    cursor->flags = flags & ~map_kmapped;
}

bool sg_map_iter_next(sg_map_cursor* cursor)
{
    sg_map_iter_stop(cursor);
    if (!map_next_page(cursor))
        return false;
    cursor->pg = sg_page_iter_page(&cursor->pages);
    cursor->consumed = cursor->length = cursor->remaining;
    u8* base;
    if (cursor->flags & SG_MAP_ATOMIC) {
        zuv_preempt_count++;
        base = static_cast<u8*>(kmap_local_with_prot(cursor->pg, host_pg_kernel_rw));
    } else if (page_is_highmem(cursor->pg) || !page_address(cursor->pg)) {
        // A frame without a kernel address needs a slot just as a
        // high-memory page does.
        base = static_cast<u8*>(kmap(cursor->pg));
        cursor->flags |= map_kmapped;
    } else {
        base = static_cast<u8*>(page_address(cursor->pg));
    }
    cursor->addr = base + cursor->offset;
    return true;
}

bool sg_map_iter_skip(sg_map_cursor* cursor, usize bytes)
{
    sg_map_iter_stop(cursor);
    while (bytes) {
        if (!map_next_page(cursor))
            return false;
        u32 n = bytes < cursor->remaining ? static_cast<u32>(bytes) : cursor->remaining;
        cursor->offset += n;
        cursor->remaining -= n;
        bytes -= n;
    }
    return true;
}

void sg_map_iter_stop(sg_map_cursor* cursor)
{
    if (cursor->consumed > cursor->length) {
        warn_at(line_over_consumed);
        // Beyond the span lies the next page's business.
        cursor->consumed = cursor->length;
    }
    if (!cursor->addr)
        return;
    cursor->offset += static_cast<u32>(cursor->consumed);
    cursor->remaining -= static_cast<u32>(cursor->consumed);
    if (cursor->flags & SG_MAP_ATOMIC) {
        kunmap_local_addr(cursor->addr);
        zuv_preempt_count--;
    } else if (cursor->flags & map_kmapped) {
        kunmap(cursor->pg);
        cursor->flags &= ~map_kmapped;
    }
    cursor->pg = nullptr;
    cursor->addr = nullptr;
    cursor->length = 0;
    cursor->consumed = 0;
}

namespace {

enum class range_op : u8 { to_buffer, from_buffer, zero };

// len bytes of the list after skip, one mapped page span at a time; the
// bytes done.
usize walk_range(sg_entry* first, u32 count, u8* buf, usize len, usize skip, range_op op)
{
    sg_map_cursor m;
    u32 direction = op == range_op::to_buffer ? SG_MAP_FROM_TABLE : SG_MAP_TO_TABLE;
    sg_map_iter_begin(&m, first, count, SG_MAP_ATOMIC | direction);
    if (!sg_map_iter_skip(&m, skip))
        return 0;
    usize done = 0;
    while (done < len && sg_map_iter_next(&m)) {
        usize n = m.length < len - done ? m.length : len - done;
        switch (op) {
        case range_op::to_buffer:
            memcpy(buf + done, m.addr, n);
            break;
        case range_op::from_buffer:
            memcpy(m.addr, buf + done, n);
            break;
        case range_op::zero:
            memset(m.addr, 0, n);
            break;
        }
        done += n;
    }
    sg_map_iter_stop(&m);
    return done;
}

}  // namespace

usize sg_copy_buffer_range(sg_entry* first, u32 count, void* buf, usize len, usize skip, bool to_buffer)
{
    return walk_range(first, count, static_cast<u8*>(buf), len, skip,
                      to_buffer ? range_op::to_buffer : range_op::from_buffer);
}

usize sg_zero_range(sg_entry* first, u32 count, usize len, usize skip)
{
    return walk_range(first, count, nullptr, len, skip, range_op::zero);
}

}  // namespace vmod
