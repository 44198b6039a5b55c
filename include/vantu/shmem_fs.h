// Memory-backed files: an inode's pages in a page tree, created on first
// access, written through begin/end pairs and dropped by byte range.
//
// Tree changes happen inside the interrupt-off section; callers serialise
// writes to one file themselves.
#pragma once

#include <vantu/fs.h>
#include <vantu/mm.h>

namespace vmod {

// The page flag a write sets, on the head page.
inline constexpr u32 PAGE_FLAG_DIRTY = 1u << 3;

// mapping_page_get's option to create a missing page.
inline constexpr u32 MAPPING_PAGE_CREATE = 0x4;

// A file of size bytes on a fresh inode (name and flags are not used), or
// ERR_PTR(-ENOMEM).
zuv_file* zuv_shmem_file_create(const char* name, s64 size, u32 flags);
// The same; the mount is not used.
zuv_file* zuv_shmem_file_create_in(zuv_mount* mount, const char* name, s64 size, u32 flags);

// The page at index with a reference for the caller. Missing: a cleared
// new page when create is set, else null. An error pointer when no page or
// tree node can be had.
page* zuv_mapping_page_lookup(zuv_page_mapping* mapping, u32 index, alloc_flags flags, bool create);
inline page* zuv_shmem_read_page(zuv_page_mapping* mapping, u32 index, alloc_flags flags)
{
    return zuv_mapping_page_lookup(mapping, index, flags, true);
}
// Creating only with MAPPING_PAGE_CREATE in options; errors become null.
page* mapping_page_get(zuv_page_mapping* mapping, u32 index, u32 options, alloc_flags flags);

// The page of position (created when missing) with a reference, and a null
// private pointer. 0 or the lookup's error.
[[nodiscard]] int zuv_shmem_begin_write(zuv_file* file, zuv_page_mapping* mapping, s64 position, u32 length,
                                        u32 flags, page** page_out, void** priv);
// Grows the size to position + copied, marks the page dirty and drops the
// reference from begin; copied.
u32 zuv_shmem_end_write(zuv_file* file, zuv_page_mapping* mapping, s64 position, u32 length, u32 copied, page* pg,
                        void* priv);

// Drops every page lying wholly inside [start, end] (end -1: to the end of
// the file); a page only partly inside stays as it is.
void zuv_mapping_truncate(zuv_inode* inode, s64 start, s64 end);

// The unevictable mark of a mapping (the host never evicts file pages, so
// it only records the intent).
void mapping_set_unevictable(zuv_page_mapping* mapping);
void mapping_clear_unevictable(zuv_page_mapping* mapping);
inline bool mapping_is_unevictable(const zuv_page_mapping* mapping)
{
    return mapping->marks & MAPPING_MARK_UNEVICTABLE;
}

// Writeback.
int page_mapped_stub(page* pg);  // 0
// Clears the head page's dirty flag; whether it was set.
bool page_dirty_test_clear(page* pg);
void page_unlock_nop(page* pg);
void page_writeback_end_nop(page* pg);

}  // namespace vmod
