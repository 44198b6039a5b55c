// Physical pages and every way of reaching them from the kernel: the page
// record array, address conversions, page allocation with reference counts,
// the kmap window, mappings of page arrays, device memory and ordinary
// memory, cache flushes and the memory-attribute calls.
#pragma once

#include <vantu/slab.h>
#include <vantu/types.h>

#include <quarnevel/host.h>

namespace vmod {

using phys_addr_t = u32;

inline constexpr u32 PAGE_SHIFT = 12;
inline constexpr u32 PAGE_SIZE = 1u << PAGE_SHIFT;

// ---------------------------------------------------------------------------
// The page record, one per page frame number.

// The list link; its first word doubles as the compound-head word: with the
// low bit set the page is a tail page and the word minus 1 is its head.
struct page_link {
    page_link* next;
    page_link* prev;
};

struct page {
    u32 flags;  // the zone in the top two bits
    page_link lru;
    void* mapping;
    u32 index;
    u32 private_data;
    s32 map_count;
    s32 ref_count;
    host_addr_t virtual_addr;  // kernel address of the page, 0 when none
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(page, lru, 4);
VMOD_CHECK_OFFSET(page, mapping, 12);
VMOD_CHECK_OFFSET(page, index, 16);
VMOD_CHECK_OFFSET(page, private_data, 20);
VMOD_CHECK_OFFSET(page, map_count, 24);
VMOD_CHECK_OFFSET(page, ref_count, 28);
VMOD_CHECK_OFFSET(page, virtual_addr, 32);
VMOD_CHECK_SIZE(page, 36);
#endif

// Zones. The movable zone is fixed to high memory.
inline constexpr u32 PAGE_ZONE_SHIFT = 30;
inline constexpr u32 PAGE_ZONE_MASK = 3u << PAGE_ZONE_SHIFT;
inline constexpr u32 ZONE_UNSET = 0;
inline constexpr u32 ZONE_LOW = 1;  // has a kernel address
inline constexpr u32 ZONE_HIGH = 2;
inline constexpr u32 ZONE_MOVABLE = 3;

inline u32 page_zone(const page* pg) { return pg->flags >> PAGE_ZONE_SHIFT; }
inline bool page_is_highmem(const page* pg) { return page_zone(pg) >= ZONE_HIGH; }

inline page* page_compound_head(page* pg)
{
    uptr word = reinterpret_cast<uptr>(pg->lru.next);
    return word & 1 ? reinterpret_cast<page*>(word - 1) : pg;
}

// The page array: 2^20 records for 4 GB of physical addresses. Its kernel
// space is reserved at start; a page of it is backed when first looked up.
inline constexpr u32 PAGE_FRAME_COUNT = 1u << 20;
extern page* zuv_page_array;

inline u32 zuv_page_to_pfn(const page* pg) { return static_cast<u32>(pg - zuv_page_array); }
inline phys_addr_t zuv_page_to_phys(const page* pg) { return zuv_page_to_pfn(pg) << PAGE_SHIFT; }
// The kernel address of a page, or null when it has none.
inline void* page_address(const page* pg) { return host_ptr_as<void>(pg->virtual_addr); }

// 0, or -ENOMEM when the tag table, the array space, the kmap window or the
// zero page cannot be had. Runs once, at runtime start.
[[nodiscard]] int zuv_mm_init();

// ---------------------------------------------------------------------------
// Conversions. Physical 0 to 8 MB is the linear window at the kernel base.

phys_addr_t zuv_virt_to_phys(const volatile void* addr);
// The kernel address of a physical address in the linear window; null
// (with a one-time warning) outside it.
void* __va(phys_addr_t phys);
// The record of a frame, backing its part of the array; a frame beyond the
// array gives a one-time warning and frame 0's record.
page* zuv_pfn_to_page(u32 pfn);
page* zuv_virt_to_page(const void* addr);
page* zuv_vmalloc_to_page(const void* addr);
u32 zuv_virt_to_pfn(const void* addr);
page* kmap_to_page(const void* addr);
page* zuv_zero_page();

// The memory summary record.
struct zuv_meminfo_record {
    u32 uptime;
    u32 loads[3];
    u32 total_ram;
    u32 free_ram;
    u32 shared_ram;
    u32 buffer_ram;
    u32 total_swap;
    u32 free_swap;
    u16 procs;
    u16 pad;
    u32 total_high;
    u32 free_high;
    u32 mem_unit;
    u8 reserved[8];
};
VMOD_CHECK_OFFSET(zuv_meminfo_record, total_ram, 16);
VMOD_CHECK_OFFSET(zuv_meminfo_record, total_high, 44);
VMOD_CHECK_OFFSET(zuv_meminfo_record, mem_unit, 52);
VMOD_CHECK_SIZE(zuv_meminfo_record, 64);

void zuv_meminfo(zuv_meminfo_record* info);
// Host pages backing the page records so far; they stay for good.
u32 zuv_page_array_backed_pages();

// ---------------------------------------------------------------------------
// Allocation and release.

// The first of 2^order contiguous records (reference count 1), or null.
// Without ALLOC_HIGHMEM the pages are mapped at once.
page* alloc_pages(alloc_flags flags, u32 order);
void* alloc_pages_addr(alloc_flags flags, u32 order);
void* get_zeroed_page_addr(alloc_flags flags);
void* alloc_pages_exact_addr(usize size, alloc_flags flags);
// Drops one reference; at 0 frees the 2^order pages.
void pages_put_order(page* pg, u32 order);
void page_free_single(page* pg);
void pages_free_by_addr(const void* addr, u32 order);
void pages_free_exact_addr(const void* addr, usize size);
void zuv_pages_free_order(page* pg, u32 order);

inline constexpr u32 PAGE_VECTOR_SIZE = 15;
struct page_vector {
    u8 count;
    u8 drained;
    page* pages[PAGE_VECTOR_SIZE];
};
// Drops one reference of each page's head page, freeing those that reach 0.
void page_vector_release(page_vector* vec);

// ---------------------------------------------------------------------------
// Kernel mappings of pages.

// Cache bits of a protection value that reach the page tables: write-through
// (the slot used for write-combining), cache disable, the attribute bit.
inline constexpr u32 PROT_CACHE_MASK = host_pg_write_through | host_pg_cache_disable | host_pg_large;
inline constexpr u32 PROT_WRITE_COMBINE = host_pg_write_through;
inline constexpr u32 PROT_UNCACHED = host_pg_write_through | host_pg_cache_disable;
inline constexpr u32 KMAP_SLOT_COUNT = 1024;

// A lasting, counted address for a page. When every slot is taken, a caller
// that may sleep waits for one; one that cannot stops the system.
void* kmap(page* pg);
void kunmap(page* pg);
// A short-lived address; kunmap_local_addr is safe on every address this
// returned.
void* kmap_local_with_prot(page* pg, u32 prot);
inline void* kmap_local(page* pg) { return kmap_local_with_prot(pg, host_pg_kernel_rw); }
void kunmap_local_addr(const void* addr);
void* kmap_pfn_temporary(u32 pfn, u32 prot);

// Fresh kernel space mapping the given pages or frames; null on failure.
void* vmap(page* const* pages, u32 count, u32 flags, u32 prot);
void* vmap_pfns(const u32* pfns, u32 count, u32 prot);
void vmap_release(const void* addr);

// Device and ordinary memory; each gives the kernel address of phys.
void* zuv_ioremap_attr(phys_addr_t phys, usize size, u32 cache_bits);
void* ioremap_uncached(phys_addr_t phys, usize size);
void* ioremap_write_combine(phys_addr_t phys, usize size);
void* ioremap_write_back(phys_addr_t phys, usize size);
void* ioremap_with_prot(phys_addr_t phys, usize size, u32 prot);
inline constexpr u32 MEMREMAP_WC = 4;
void* memremap_range(phys_addr_t phys, usize size, u32 flags);
void iounmap_area(const volatile void* addr);
void memremap_release(const void* addr);

// ---------------------------------------------------------------------------
// Caches and memory attributes.

// The processor's cache-line size, set by the runtime start-up; 0 means 64.
extern u16 zuv_cache_line_size;

void zuv_clflush_range(const volatile void* addr, usize size);
void zuv_clflush_line(const volatile void* addr);
int zuv_wbinvd_all();
void zuv_clflush_pages(page* const* pages, u32 count);
void zuv_tlb_flush_range(const void* start, const void* end);

// Attribute changes only flush: the host keeps its own page attributes.
int pages_array_set_uncached(page* const* pages, u32 count);
int pages_array_set_write_combine(page* const* pages, u32 count);
int pages_set_uncached(page* first, u32 count);
int memory_set_uncached(const void* addr, u32 count);
int memory_set_write_combine(const void* addr, u32 count);
int pages_set_writeback_noop(page* const* pages, u32 count);

// A cache that can give memory back under pressure. The runtime keeps the
// registration only: it never calls a shrinker.
struct shrink_control {
    u32 nr_to_scan;
    u32 nr_scanned;
};
struct shrinker {
    u32 (*count_objects)(shrinker* s, shrink_control* sc);  // 0xfffffffe: nothing to give
    u32 (*scan_objects)(shrinker* s, shrink_control* sc);   // 0xffffffff: nothing given
    s32 seeks;
    u32 batch;  // objects per scan call; 0: the runtime's default
};
inline constexpr u32 SHRINK_STOP = 0xffffffff;

// Hints the host has no use for.
void page_mark_accessed(page* pg);
void page_check_unevictable(page* pg);
int page_mark_dirty(page* pg);
int register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);

}  // namespace vmod
