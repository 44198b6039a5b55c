// Memory-backed files: page lookup and creation, writes, truncation and
// the writeback services.
#include <vantu/shmem_fs.h>

#include <vantu/errno.h>
#include <vantu/sched.h>
#include <vantu/xarray.h>

namespace vmod {

namespace {

// The allocation-flag bit that asks for pages below 16 MB.
constexpr alloc_flags alloc_dma = 0x01;

// A compound page is counted on its head alone. The lookup below calls this with the section
// already held, so the guard has to nest.
void page_ref_take(page* pg)
{
    irq_lock_guard irq;
    page_compound_head(pg)->ref_count++;
}

}  // namespace

// The file starts with one reference and keeps the inode; pages come later, on lookup.
zuv_file* zuv_shmem_file_create(const char*, s64 size, u32)
{
    zuv_inode* inode = zuv_inode_alloc(nullptr);
    if (IS_ERR(inode))
        return ERR_PTR<zuv_file>(-ENOMEM);
    inode->size = size;
    auto* file = static_cast<zuv_file*>(kzalloc(sizeof(zuv_file), ALLOC_KERNEL));
    if (!file) {
        zuv_inode_put(inode);
        return ERR_PTR<zuv_file>(-ENOMEM);
    }
    file->inode = inode;
    file->count = 1;
    file->mapping = inode->mapping;
    return file;
}

zuv_file* zuv_shmem_file_create_in(zuv_mount*, const char* name, s64 size, u32 flags)
{
    return zuv_shmem_file_create(name, size, flags);
}

// Gives a page with one reference the caller must drop, nullptr for an absent page when create is
// false, or an error pointer.
page* zuv_mapping_page_lookup(zuv_page_mapping* mapping, u32 index, alloc_flags flags, bool create)
{
    {
        // Looked up and counted in one section: a truncation cannot free
        // the page in between.
        irq_lock_guard guard;
        if (auto* found = static_cast<page*>(xa_lookup(&mapping->pages, index))) {
            page_ref_take(found);
            return found;
        }
    }
    if (!create)
        return nullptr;

    // Allocated outside the section, so another caller may fill the slot meanwhile; the exchange
    // below settles who wins.
    page* pg = alloc_pages((flags | ALLOC_ZERO) & ~alloc_dma, 0);
    if (!pg)
        return ERR_PTR<page>(-ENOMEM);
    // Set before the exchange, since other lookups can find the page as soon as it is in the tree.
    pg->index = index;
    pg->mapping = mapping;

    void* current;
    {
        irq_lock_guard guard;
        current = xa_cmpxchg_held(&mapping->pages, index, nullptr, pg, ALLOC_KERNEL);
        if (!current) {
            // The tree keeps the first reference.
            mapping->nr_pages++;
            pg->ref_count++;
            return pg;
        }
        if (!xa_is_err(current))
            page_ref_take(static_cast<page*>(current));
    }
    // Reached when the exchange failed or another page won: the new page never entered the tree
    // and goes back.
    pg->mapping = nullptr;
    pages_put_order(pg, 0);
    if (xa_is_err(current))
        return ERR_PTR<page>(xa_err(current));
    return static_cast<page*>(current);
}

page* mapping_page_get(zuv_page_mapping* mapping, u32 index, u32 options, alloc_flags flags)
{
    page* pg = zuv_mapping_page_lookup(mapping, index, flags, options & MAPPING_PAGE_CREATE);
    return IS_ERR(pg) ? nullptr : pg;
}

// On success the page carries a reference that zuv_shmem_end_write drops, so the two calls must be
// paired.
int zuv_shmem_begin_write(zuv_file*, zuv_page_mapping* mapping, s64 position, u32, u32, page** page_out,
                          void** priv)
{
    page* pg = zuv_shmem_read_page(mapping, static_cast<u32>(position >> PAGE_SHIFT), mapping->flags);
    if (IS_ERR(pg))
        return static_cast<int>(PTR_ERR(pg));
    *page_out = pg;
    *priv = nullptr;
    return 0;
}

u32 zuv_shmem_end_write(zuv_file*, zuv_page_mapping* mapping, s64 position, u32, u32 copied, page* pg, void*)
{
    zuv_inode* inode = mapping->host;
    s64 end = position + copied;
    // The size only grows: 300 bytes at 5000 raise a size of 5100 to 5300 but leave one of 9000.
    if (end > inode->size)
        inode->size = end;
    page* head = page_compound_head(pg);
    {
        irq_lock_guard irq;
        head->flags |= PAGE_FLAG_DIRTY;
    }
    pages_put_order(head, 0);
    return copied;
}

// Drops the pages lying wholly between start and end, where end is inclusive and -1 means no
// limit. With 4096-byte pages, 100 to 12287 gives first 1 and last 2; page 0 is only partly
// covered and stays.
void zuv_mapping_truncate(zuv_inode* inode, s64 start, s64 end)
{
    zuv_page_mapping* mapping = inode->mapping;
    if (!mapping)
        return;

    // Whole pages only: the last one ends at or before end, the first one
    // starts at or after start.
    constexpr s64 page_bytes = PAGE_SIZE;
    constexpr u64 last_index = 0xffffffffu;
    u64 last;
    // An end before the last byte of page 0 covers no whole page; without the early return the
    // quotient less one would be -1 and turn into a huge unsigned index.
    if (end == -1)
        last = last_index;
    else if (end < page_bytes - 1)
        return;
    else
        last = static_cast<u64>((end + 1) / page_bytes - 1);
    u64 first = start <= 0 ? 0 : (static_cast<u64>(start) + page_bytes - 1) / page_bytes;
    if (last > last_index)
        last = last_index;
    if (first > last)
        return;

    u32 index = static_cast<u32>(first);
    while (auto* pg = static_cast<page*>(xa_find_from(&mapping->pages, &index, static_cast<u32>(last), XA_PRESENT))) {
        bool removed;
        {
            irq_lock_guard guard;
            // The page was found outside the section, so it is removed only if the slot still
            // holds it.
            removed = xa_cmpxchg_held(&mapping->pages, index, pg, nullptr, 0) == pg;
            if (removed) {
                pg->mapping = nullptr;
                mapping->nr_pages--;
            }
        }
        // This is the tree's reference; a holder of another one keeps the page, now without a
        // mapping.
        if (removed)
            pages_put_order(pg, 0);
        // Checked before the increment: at 0xffffffff the index would wrap to 0 and the walk would
        // start over.
        if (index == last)
            break;
        index++;
    }
}

void mapping_set_unevictable(zuv_page_mapping* mapping)
{
    irq_lock_guard irq;
    mapping->marks |= MAPPING_MARK_UNEVICTABLE;
}

void mapping_clear_unevictable(zuv_page_mapping* mapping)
{
    irq_lock_guard irq;
    mapping->marks &= ~MAPPING_MARK_UNEVICTABLE;
}

int page_mapped_stub(page*) { return 0; }

// Test and clear share one section, so a mark set by zuv_shmem_end_write falls wholly before or
// after them and is not lost.
bool page_dirty_test_clear(page* pg)
{
    page* head = page_compound_head(pg);
    irq_lock_guard irq;
    bool was = head->flags & PAGE_FLAG_DIRTY;
    head->flags &= ~PAGE_FLAG_DIRTY;
    return was;
}

void page_unlock_nop(page*) {}
void page_writeback_end_nop(page*) {}

}  // namespace vmod
