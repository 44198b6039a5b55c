// The page tags: one word per 4 KB page of kernel address space telling
// what kind of block starts there, and the host page runs and kernel-space
// mappings behind large blocks, pages and vmap. Shared by the allocator and
// the page and mapping code; nothing outside runtime/mm* uses them.
#pragma once

#include <vantu/cpu.h>
#include <vantu/types.h>

#include <quarnevel/host.h>

namespace vmod {

// Kinds, in the top 4 bits of a tag; the low 28 bits are the class index or
// the page count.
enum page_tag_kind : u32 {
    tag_none = 0,            // nothing known, or a page inside a block
    tag_kmalloc_class = 1,   // a host-heap page split into objects of one class
    tag_kmalloc_mapped = 2,  // a large block of host pages in fresh kernel space
    tag_mapping = 3,         // vmap, I/O and memory remaps
    tag_kmalloc_heap = 4,    // a large block taken whole from the host heap
    tag_pages = 5,           // alloc_pages mapped into kernel space
    tag_vmalloc = 6,         // a virtual area
};

inline constexpr u32 page_tag_kind_shift = 28;
inline constexpr u32 page_tag_value_mask = (1u << page_tag_kind_shift) - 1;
// Tagged kernel addresses: 0x80000000 to 0xfdbfffff.
inline constexpr u32 page_tag_count = (host_kernel_end - host_kernel_base) / host_page_size;
static_assert(page_tag_count == 515072);

// The table: one tag per kernel page, from the host heap; null until first
// needed.
extern u32* zuv_page_tags;

// Makes sure the table exists; false when it cannot be had.
bool zuv_page_tags_create();

// The tag of the page holding a (0 when a has none or there is no table).
u32 page_tag_read(host_addr_t a);
inline u32 page_tag_kind(u32 tag) { return tag >> page_tag_kind_shift; }
inline u32 page_tag_value(u32 tag) { return tag & page_tag_value_mask; }
// Writes the tag of the page holding a, when the table exists and a has one.
void page_tag_write(host_addr_t a, u32 kind, u32 value);
inline void page_tag_clear(host_addr_t a) { page_tag_write(a, tag_none, 0); }

// The tag of a pointer's page; natively a pointer outside the host's address
// space has none.
inline u32 page_tag_of(const void* p)
{
    host_addr_t a;
    return host_addr_try(p, &a) ? page_tag_read(a) : 0;
}

inline constexpr u32 pages_for(usize bytes) { return static_cast<u32>(bytes / host_page_size + (bytes % host_page_size != 0)); }
inline constexpr host_addr_t page_base(host_addr_t a) { return a & ~(host_page_size - 1); }

// The largest block any allocation can get: all of kernel space outside the
// linear window. Larger requests fail before any size is rounded.
inline constexpr usize max_block_bytes = host_kernel_end - host_kernel_base - host_linear_size;

// AllocPages hands out whole runs of this many pages.
inline constexpr u32 host_page_run = 8;
// The largest order of a page request: 2 GB, beyond any block.
inline constexpr u32 max_page_order = 19;

// n contiguous host pages from AllocPages, the rest of their last run given
// back at once; 0 when the host has none.
u32 zuv_alloc_page_run(u32 n);

// Fresh kernel space with count pages mapped with page_flags, page i on the
// physical address phys_of(list, i); null when there is no space.
u8* zuv_map_kernel_pages(u32 count, u32 page_flags, u32 (*phys_of)(const void* list, u32 i), const void* list);

// The n pages from phys mapped read-write into fresh kernel space; without
// space the pages go back to the host and the result is null.
u8* zuv_map_page_run(u32 phys, u32 n);

}  // namespace vmod
