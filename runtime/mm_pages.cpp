// Physical pages and kernel mappings: the page array, conversions, page
// allocation, the kmap window, vmap, the I/O and memory remaps, cache
// flushes and the attribute calls.
#include <runtime/mm_tags.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

// Keeps one record per physical frame in a sparsely backed array and gives frames kernel addresses
// in three ways: fresh kernel space for ordinary allocations, a shared window of one-page slots
// for high pages, and tagged mappings for vmap and device memory. zuv_mm_init must run first,
// since the conversions stop hard without the array and the window does not exist before it.
// Records are reached through zuv_pfn_to_page, which backs the array on demand. The window's slots
// and the reference counts change only with interrupts disabled, while the page tags tell the
// release paths what they are undoing and how many pages it spans.
page* zuv_page_array;
// While this is 0, zuv_clflush_range steps by mm_default_cache_line instead, so flushing works
// before a line size is known.
u16 zuv_cache_line_size;

namespace {

constexpr u32 mm_default_cache_line = 64;
constexpr u32 last_pfn = PAGE_FRAME_COUNT - 1;
// First address past the linear window; below it a physical address is found by subtraction alone.
constexpr u32 linear_end = host_kernel_base + host_linear_size;

// The array's kernel space, and one bit per page of it that is backed.
constexpr usize page_array_bytes = static_cast<usize>(PAGE_FRAME_COUNT) * sizeof(page);
constexpr u32 page_array_pages = pages_for(page_array_bytes);
// Page i of the array is bit i % 32 of word i / 32, so page 70 is bit 6 of word 2. A bit is set
// only after its page is mapped and cleared, so a set bit means the records there can be read.
u32 page_array_backed[(page_array_pages + 31) / 32];

// The kmap window: 1024 slots of one page.
struct zuv_kmap_slot {
    // kunmap_local_addr gives back only slots without an owner, and kunmap only those owned by its
    // page, so neither kind of mapping can release the other.
    page* owner;  // null for a temporary mapping
    // Number of kmap calls still outstanding on a lasting mapping; a temporary one stays at 1.
    u32 count;
    u8 in_use;
};
// With 1024 slots of 4 KB the window spans 4 MB of kernel space.
constexpr u32 kmap_window_bytes = KMAP_SLOT_COUNT * host_page_size;
zuv_kmap_slot kmap_slots[KMAP_SLOT_COUNT];
host_addr_t kmap_window;  // 0 until zuv_mm_init

// Allocated cleared by zuv_mm_init and handed to every caller of zuv_zero_page, so nobody may
// write to it or free it.
page* zero_page;
u32 ram_pages;

u8* page_array_base() { return reinterpret_cast<u8*>(zuv_page_array); }

bool array_page_backed(u32 i) { return page_array_backed[i / 32] & (1u << (i % 32)); }

// Backs page i of the array with a cleared host page.
void page_array_back(u32 i)
{
    // Cheap test without disabling interrupts; it is repeated inside the guarded section because
    // another thread may back the page in between.
    if (array_page_backed(i))
        return;
    // Any nonzero start value will do: it keeps the final test from firing when the inner check
    // finds the page already backed and no frame is allocated.
    u32 phys = 1;
    {
        cpu_irq_off_guard irq;
        if (!array_page_backed(i)) {
            phys = AllocPage();
            if (phys) {
                u8* va = page_array_base() + static_cast<usize>(i) * host_page_size;
                MapPage(va, phys, host_pg_kernel_rw);
                // Cleared before the bit is set, so that nobody who sees the bit can read stale
                // bytes as page records.
                memset(va, 0, host_page_size);
                page_array_backed[i / 32] |= 1u << (i % 32);
            }
        }
    }
    // Callers hold the record as always valid; there is no way back.
    if (!phys)
        BUG();
}

u32 page_tag_kind_at(host_addr_t a) { return page_tag_kind(page_tag_read(a)); }

// One unsigned comparison covers both ends: an address below the window wraps to a huge difference
// and fails. Without a window the answer is no for every address.
bool in_kmap_window(host_addr_t a) { return kmap_window && a - kmap_window < kmap_window_bytes; }
u32 kmap_slot_index(host_addr_t a) { return (a - kmap_window) / host_page_size; }
host_addr_t kmap_slot_addr(u32 i) { return kmap_window + i * host_page_size; }

// With interrupts disabled: the first free slot, mapping the frame with the
// cache bits of prot; -1 when every slot is taken.
s32 zuv_kmap_slot_take(page* owner, u32 pfn, u32 prot)
{
    // A linear search from slot 0; the caller's interrupt guard keeps two threads from choosing
    // the same slot.
    for (u32 i = 0; i < KMAP_SLOT_COUNT; i++) {
        zuv_kmap_slot& s = kmap_slots[i];
        if (s.in_use)
            continue;
        s.owner = owner;
        s.count = 1;
        s.in_use = 1;
        // Only the cache bits of prot are used; the access rights are those of every kernel
        // read-write mapping.
        MapPage(host_ptr(kmap_slot_addr(i)), pfn << PAGE_SHIFT, (prot & PROT_CACHE_MASK) | host_pg_kernel_rw);
        return static_cast<s32>(i);
    }
    return -1;
}

// With interrupts disabled.
void kmap_slot_release(u32 i)
{
    // Clearing the record also resets in_use, which frees the slot. The caller's guard covers the
    // unmapping that follows, so the slot cannot be taken and remapped in between.
    kmap_slots[i] = {};
    MapPage(host_ptr(kmap_slot_addr(i)), 0, 0);
}

// Every slot is taken. Their owners give them back from other threads, so a
// caller that may sleep polls for one; one that cannot has no way out.
// caller_flags is the flag word from before the caller's own section.
void kmap_wait_for_slot(u32 caller_flags)
{
    // With interrupts off or in an interrupt handler, sleeping is impossible and no owner could
    // run to free a slot, so waiting would never end.
    if (!(caller_flags & cpu_flag_if) || in_interrupt())
        zuv_panic("zuv515: out of kmap slots\n");
    WARN_ONCE(true, "kmap: all %u slots are in use, waiting for one\n", KMAP_SLOT_COUNT);
    Delay(1);
}

void* kmap_temporary(u32 pfn, u32 prot)
{
    // Read outside the guard below, so that the wait judges the caller's own interrupt state and
    // not the one the guard sets.
    u32 caller_flags = cpu_flags_save();
    for (;;) {
        s32 i;
        {
            // The guard ends with this block, because kmap_wait_for_slot may sleep and must run
            // with the caller's interrupt state.
            cpu_irq_off_guard irq;
            i = zuv_kmap_slot_take(nullptr, pfn, prot);
        }
        if (i >= 0)
            return host_ptr(kmap_slot_addr(static_cast<u32>(i)));
        kmap_wait_for_slot(caller_flags);
    }
}

u32 order_for_size(usize size)
{
    // Rounds up to a power of two of pages: 12288 bytes need three pages and get order 2, which is
    // four. A size of 0 gives order 0, and the loop stops at max_page_order even if the size is
    // larger still.
    u32 order = 0;
    while (order < max_page_order && (static_cast<usize>(host_page_size) << order) < size)
        order++;
    return order;
}

void set_zone(page* pg, u32 zone) { pg->flags = (pg->flags & ~PAGE_ZONE_MASK) | (zone << PAGE_ZONE_SHIFT); }

// Drops one reference with interrupts disabled; true when it was the last.
bool page_ref_drop(page* pg)
{
    // The decrement and the read of its result must not be split, or two droppers could both see
    // 0, or neither.
    cpu_irq_off_guard irq;
    s32 left = --pg->ref_count;
    WARN_ONCE(left < 0, "page of frame %#x: reference count below 0\n", zuv_page_to_pfn(pg));
    return left == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up.

int zuv_mm_init()
{
    // A set array pointer marks a finished start-up, so a repeated call changes nothing.
    if (zuv_page_array)
        return 0;
    if (!zuv_page_tags_create())
        return -ENOMEM;

    u8* array = static_cast<u8*>(AllocKernelSpace(page_array_pages * host_page_size));
    if (!array)
        return -ENOMEM;
    // The whole range starts out unmapped; page_array_back later maps just those pages whose
    // records are asked for.
    for (u32 i = 0; i < page_array_pages; i++)
        MapPage(array + static_cast<usize>(i) * host_page_size, 0, 0);
    zuv_page_array = reinterpret_cast<page*>(array);

    void* window = AllocKernelSpace(kmap_window_bytes);
    if (!window)
        goto err_array;
    kmap_window = host_addr(window);

    // Comes after the array is published, because alloc_pages fills in page records and would stop
    // in zuv_pfn_to_page without it.
    zero_page = alloc_pages(ALLOC_KERNEL | ALLOC_ZERO, 0);
    if (!zero_page)
        goto err_window;

    // Kilobytes to 4 KB pages: 1048576 KB of memory give 262144 pages.
    ram_pages = host_ram_kb() / 4;
    return 0;

err_window:
    // Reset before the space goes back, so that in_kmap_window no longer claims addresses the host
    // may hand out again.
    kmap_window = 0;
    FreeKernelSpace(window);
err_array:
    // Array pages backed on the way go back with the space.
    zuv_unmap_kernel_pages(array, page_array_pages, true);
    // The frames behind these bits are gone; a later attempt must back its new array from nothing.
    memset(page_array_backed, 0, sizeof page_array_backed);
    zuv_page_array = nullptr;
    return -ENOMEM;
}

// ---------------------------------------------------------------------------
// Conversions.

phys_addr_t zuv_virt_to_phys(const volatile void* addr)
{
    const void* p = const_cast<const void*>(addr);
    host_addr_t a;
    if (!host_addr_try(p, &a)) {
        WARN_ONCE(true, "zuv_virt_to_phys(%p): not a kernel address\n", p);
        return 0;
    }
    // Inside the linear window the physical address is the offset from its base: 0x80001234
    // becomes 0x1234. Anything else needs the page tables.
    if (a >= host_kernel_base && a < linear_end)
        return a - host_kernel_base;
    // The page part comes from the host's lookup, whose low bits carry no meaning, and the offset
    // within the page from the address itself.
    return (GetPgAddr(p) & ~(host_page_size - 1)) | (a & (host_page_size - 1));
}

void* __va(phys_addr_t phys)
{
    // Only the linear window has a fixed virtual address for each physical one. Frames above it
    // need kmap or a remap, so they get null and a warning.
    if (phys < host_linear_size)
        return host_ptr(phys + host_kernel_base);
    WARN_ONCE(true, "__va(%x): not in the linear map\n", phys);
    return nullptr;
}

page* zuv_pfn_to_page(u32 pfn)
{
    BUG_ON(!zuv_page_array);
    // A frame beyond the array falls back to the record of frame 0 after a warning, so callers
    // never get null and never a record outside the array.
    if (pfn > last_pfn) {
        WARN_ONCE(true, "zuv_pfn_to_page(%#x): beyond the page array\n", pfn);
        pfn = 0;
    }
    usize first = static_cast<usize>(pfn) * sizeof(page);
    // A record may straddle two pages of the array, so the page holding its last byte is backed as
    // well when it differs from the first.
    usize last = first + sizeof(page) - 1;
    page_array_back(static_cast<u32>(first / host_page_size));
    if (last / host_page_size != first / host_page_size)
        page_array_back(static_cast<u32>(last / host_page_size));
    return zuv_page_array + pfn;
}

page* zuv_virt_to_page(const void* addr)
{
    page* pg = zuv_pfn_to_page(zuv_virt_to_phys(addr) >> PAGE_SHIFT);
    host_addr_t a;
    // Only a page's own lasting address is recorded. A vmap, remap or kmap window address is one
    // of possibly several views of the frame, and storing it would leave the record pointing at a
    // mapping that goes away separately.
    if (host_addr_try(addr, &a) && !page_is_highmem(pg) && page_tag_kind_at(a) != tag_mapping && !in_kmap_window(a)) {
        pg->virtual_addr = page_base(a);
        set_zone(pg, ZONE_LOW);
    }
    return pg;
}

page* zuv_vmalloc_to_page(const void* addr) { return zuv_virt_to_page(addr); }

u32 zuv_virt_to_pfn(const void* addr) { return zuv_virt_to_phys(addr) >> PAGE_SHIFT; }

page* kmap_to_page(const void* addr)
{
    host_addr_t a;
    // A window address belongs to whoever holds the slot, so the owner is read from the slot under
    // the guard. Temporary slots have no owner and take the general path through the page tables.
    if (host_addr_try(addr, &a) && in_kmap_window(a)) {
        page* owner;
        {
            cpu_irq_off_guard irq;
            owner = kmap_slots[kmap_slot_index(a)].owner;
        }
        if (owner)
            return owner;
    }
    return zuv_virt_to_page(addr);
}

u32 zuv_page_array_backed_pages()
{
    u32 n = 0;
    for (u32 word : page_array_backed)
        n += static_cast<u32>(__builtin_popcount(word));
    return n;
}

page* zuv_zero_page() { return zero_page; }

void zuv_meminfo(zuv_meminfo_record* info)
{
    // Fields not set below read as 0. The totals count pages, and mem_unit turns them into bytes.
    memset(info, 0, sizeof *info);
    info->total_ram = ram_pages;
    info->total_high = ram_pages;
    info->mem_unit = host_page_size;
}

// ---------------------------------------------------------------------------
// Allocation and release.

page* alloc_pages(alloc_flags flags, u32 order)
{
    // Must come before the shift, which an order of 32 or more would make undefined.
    if (order > max_page_order)
        return nullptr;
    u32 n = 1u << order;
    // Both ways yield a physical address, with 0 for failure; a run of pages is contiguous.
    u32 phys = order == 0 ? AllocPage() : zuv_alloc_page_run(n);
    if (!phys)
        return nullptr;

    // High pages get no kernel address here; virtual_addr stays 0 until kmap lends them a slot.
    bool high = flags & ALLOC_HIGHMEM;
    host_addr_t va = 0;
    if (!high) {
        // When there is no kernel space, zuv_map_page_run has already returned the frames to the
        // host, so nothing is left to undo.
        u8* space = zuv_map_page_run(phys, n);
        if (!space)
            return nullptr;
        va = host_addr(space);
        // The tag stores the page count, from which zuv_pages_free_order later learns how much to
        // unmap.
        page_tag_write(va, tag_pages, n);
    }

    u32 pfn = phys >> PAGE_SHIFT;
    page* first = zuv_pfn_to_page(pfn);
    for (u32 i = 0; i < n; i++) {
        page* pg = zuv_pfn_to_page(pfn + i);
        pg->flags = (high ? ZONE_HIGH : ZONE_LOW) << PAGE_ZONE_SHIFT;
        // A stale compound-head word would make the page a tail page.
        pg->lru = {};
        pg->mapping = nullptr;
        pg->private_data = 0;
        // The block is counted as a whole on its first page; the others stay at 0.
        pg->ref_count = i == 0 ? 1 : 0;
        pg->virtual_addr = va ? va + i * host_page_size : 0;
    }
    if (flags & ALLOC_ZERO) {
        for (u32 i = 0; i < n; i++) {
            // Works for both kinds of page: a low page yields its own address, a high one a
            // temporary slot that is given back right after clearing.
            void* v = kmap_local_with_prot(first + i, host_pg_kernel_rw);
            memset(v, 0, host_page_size);
            kunmap_local_addr(v);
        }
    }
    return first;
}

void* alloc_pages_addr(alloc_flags flags, u32 order)
{
    // The result is an address, which a high page would not have, so the flag is dropped.
    page* pg = alloc_pages(flags & ~ALLOC_HIGHMEM, order);
    return pg ? page_address(pg) : nullptr;
}

void* get_zeroed_page_addr(alloc_flags flags) { return alloc_pages_addr(flags | ALLOC_ZERO, 0); }

void* alloc_pages_exact_addr(usize size, alloc_flags flags) { return alloc_pages_addr(flags, order_for_size(size)); }

void zuv_pages_free_order(page* pg, u32 order)
{
    // The caller must pass the order it allocated with, since the number of frames given back
    // follows from it.
    if (!pg || order > max_page_order)
        return;
    u32 n = 1u << order;
    host_addr_t v = pg->virtual_addr;
    // The mapping goes before the frames do, so that no kernel address still reaches a frame the
    // host may already have handed to someone else. The tag is cleared first because the address
    // itself can be reused once unmapped.
    if (v && !page_is_highmem(pg)) {
        u32 tag = page_tag_read(v);
        if (page_tag_kind(tag) == tag_pages) {
            page_tag_clear(v);
            zuv_unmap_kernel_pages(host_ptr(v), page_tag_value(tag), false);
        }
    }
    if (in_kmap_window(v)) {
        // A lasting kmap still held: the slot goes with the page.
        cpu_irq_off_guard irq;
        u32 i = kmap_slot_index(v);
        // The slot is checked under the guard, since it may have passed to another page since
        // virtual_addr was read.
        if (kmap_slots[i].owner == pg)
            kmap_slot_release(i);
    }
    u32 pfn = zuv_page_to_pfn(pg);
    for (u32 i = 0; i < n; i++) {
        page* p = zuv_pfn_to_page(pfn + i);
        FreePage((pfn + i) << PAGE_SHIFT);
        // Old addresses and zone bits must not survive into the frame's next use.
        p->virtual_addr = 0;
        p->flags = 0;
    }
}

void pages_put_order(page* pg, u32 order)
{
    // Only the caller that drops the last reference frees the block; a null page is ignored.
    if (pg && page_ref_drop(pg))
        zuv_pages_free_order(pg, order);
}

void page_free_single(page* pg) { zuv_pages_free_order(pg, 0); }

void pages_free_by_addr(const void* addr, u32 order)
{
    if (addr)
        pages_put_order(zuv_virt_to_page(addr), order);
}

// Must be given the size used at allocation, because the order is worked out from it again.
void pages_free_exact_addr(const void* addr, usize size) { pages_free_by_addr(addr, order_for_size(size)); }

void page_vector_release(page_vector* vec)
{
    // A count larger than the vector is cut to its capacity, so the loop cannot read past the
    // array.
    u32 count = vec->count < PAGE_VECTOR_SIZE ? vec->count : PAGE_VECTOR_SIZE;
    for (u32 i = 0; i < count; i++) {
        page* head = page_compound_head(vec->pages[i]);
        if (page_ref_drop(head))
            zuv_pages_free_order(head, 0);
    }
    vec->count = 0;
}

// ---------------------------------------------------------------------------
// The kmap window.

void* kmap(page* pg)
{
    u32 caller_flags = cpu_flags_save();
    for (;;) {
        host_addr_t v;
        {
            cpu_irq_off_guard irq;
            v = pg->virtual_addr;
            // A page already in the window shares its slot and adds to its count. A page with a
            // lasting address outside the window returns that address uncounted, and kunmap
            // ignores such pages in turn.
            if (in_kmap_window(v)) {
                kmap_slots[kmap_slot_index(v)].count++;
            } else if (!v) {
                s32 i = zuv_kmap_slot_take(pg, zuv_page_to_pfn(pg), 0);
                if (i >= 0)
                    v = pg->virtual_addr = kmap_slot_addr(static_cast<u32>(i));
            }
        }
        if (v)
            return host_ptr(v);
        // Someone may map this page while we wait: start over then.
        kmap_wait_for_slot(caller_flags);
    }
}

void kunmap(page* pg)
{
    cpu_irq_off_guard irq;
    host_addr_t v = pg->virtual_addr;
    // Pages with their own kernel address never took a slot, so there is nothing to give back.
    if (!in_kmap_window(v))
        return;
    u32 i = kmap_slot_index(v);
    zuv_kmap_slot& s = kmap_slots[i];
    if (WARN_ONCE(s.owner != pg || s.count == 0, "kunmap: frame %#x does not hold its slot\n", zuv_page_to_pfn(pg)))
        return;
    if (--s.count == 0) {
        // Cleared together with the slot under one guard; otherwise kmap could find the old
        // address and count up a slot that is already free.
        pg->virtual_addr = 0;
        kmap_slot_release(i);
    }
}

void* kmap_local_with_prot(page* pg, u32 prot)
{
    // The page's own mapping is used as it stands, so prot has no effect here; it matters only for
    // a temporary slot.
    if (!page_is_highmem(pg) && pg->virtual_addr)
        return host_ptr(pg->virtual_addr);
    return kmap_temporary(zuv_page_to_pfn(pg), prot);
}

void kunmap_local_addr(const void* addr)
{
    host_addr_t a;
    // Callers may pass whatever kmap_local_with_prot returned: an address outside the window holds
    // no slot and is left alone.
    if (!addr || !host_addr_try(addr, &a) || !in_kmap_window(a))
        return;
    cpu_irq_off_guard irq;
    u32 i = kmap_slot_index(a);
    if (kmap_slots[i].in_use && !kmap_slots[i].owner)
        kmap_slot_release(i);
}

void* kmap_pfn_temporary(u32 pfn, u32 prot)
{
    // A bad frame number is reported and replaced with frame 0, so the caller still gets an
    // address.
    if (pfn > last_pfn) {
        WARN_ONCE(true, "kmap_pfn_temporary(%#x): beyond physical memory\n", pfn);
        pfn = 0;
    }
    return kmap_temporary(pfn, prot);
}

// ---------------------------------------------------------------------------
// vmap and the remaps.

namespace {

constexpr u32 max_map_pages = max_block_bytes / host_page_size;

void* map_frames(u32 count, u32 prot, u32 (*phys_of)(const void* list, u32 i), const void* list)
{
    // Bounding the count first keeps the byte size computed in zuv_map_kernel_pages from
    // overflowing.
    if (count == 0 || count > max_map_pages)
        return nullptr;
    u8* va = zuv_map_kernel_pages(count, (prot & PROT_CACHE_MASK) | host_pg_kernel_rw, phys_of, list);
    // Without this tag vmap_release would refuse the address and the mapping could not be taken
    // down.
    if (va)
        page_tag_write(host_addr(va), tag_mapping, count);
    return va;
}

u32 phys_of_page(const void* list, u32 i) { return zuv_page_to_pfn(static_cast<page* const*>(list)[i]) << PAGE_SHIFT; }
u32 phys_of_pfn(const void* list, u32 i) { return static_cast<const u32*>(list)[i] << PAGE_SHIFT; }

}  // namespace

void* vmap(page* const* pages, u32 count, u32 flags, u32 prot) { return map_frames(count, prot, phys_of_page, pages); }

void* vmap_pfns(const u32* pfns, u32 count, u32 prot)
{
    // Reads at most one entry beyond max_map_pages; a larger count is refused by map_frames
    // anyway, so the rest need no look.
    for (u32 i = 0; i < count && i <= max_map_pages; i++) {
        if (pfns[i] > last_pfn) {
            WARN_ONCE(true, "vmap_pfns: frame %#x beyond physical memory\n", pfns[i]);
            return nullptr;
        }
    }
    return map_frames(count, prot, phys_of_pfn, pfns);
}

void vmap_release(const void* addr)
{
    if (!addr)
        return;
    host_addr_t a = 0;
    u32 tag = host_addr_try(addr, &a) ? page_tag_read(a) : 0;
    // Guards against addresses that came from elsewhere; only the first page of a mapping carries
    // this tag, so an address in a later page is refused too.
    if (WARN_ON(page_tag_kind(tag) != tag_mapping))
        return;
    page_tag_clear(a);
    // The address may carry the in-page offset added by zuv_ioremap_attr, so it is rounded down to
    // the page. The frames are not freed, since a mapping does not own them.
    zuv_unmap_kernel_pages(host_ptr(page_base(a)), page_tag_value(tag), false);
}

void* zuv_ioremap_attr(phys_addr_t phys, usize size, u32 cache_bits)
{
    constexpr u64 phys_space = 1ull << 32;
    // Computed in 64 bits, so a range may end exactly at 4 GB but not pass it.
    if (size == 0 || size > phys_space - phys)
        return nullptr;
    u32 first = page_base(phys);
    // Covers each page the range touches. For phys 0x10000ff8 and size 0x10, first is 0x10000000,
    // the end rounds up to 0x10002000, and the span is 0x2000, two pages.
    u64 span = (static_cast<u64>(phys) + size + host_page_size - 1) / host_page_size * host_page_size - first;
    if (span > max_block_bytes)
        return nullptr;
    u8* va = static_cast<u8*>(MapIoMem(first, static_cast<u32>(span), (cache_bits & PROT_CACHE_MASK) | host_pg_kernel_rw));
    if (!va)
        return nullptr;
    page_tag_write(host_addr(va), tag_mapping, static_cast<u32>(span / host_page_size));
    // Restores the offset within the page, so the result points at the very byte asked for: 0xff8
    // into the mapping in that example.
    return va + (phys - first);
}

void* ioremap_uncached(phys_addr_t phys, usize size) { return zuv_ioremap_attr(phys, size, PROT_UNCACHED); }
void* ioremap_write_combine(phys_addr_t phys, usize size) { return zuv_ioremap_attr(phys, size, PROT_WRITE_COMBINE); }
void* ioremap_write_back(phys_addr_t phys, usize size) { return zuv_ioremap_attr(phys, size, 0); }
void* ioremap_with_prot(phys_addr_t phys, usize size, u32 prot) { return zuv_ioremap_attr(phys, size, prot & PROT_CACHE_MASK); }

void* memremap_range(phys_addr_t phys, usize size, u32 flags)
{
    return zuv_ioremap_attr(phys, size, flags & MEMREMAP_WC ? PROT_WRITE_COMBINE : 0);
}

// Remaps carry the same tag as vmap mappings, so one release serves both.
void iounmap_area(const volatile void* addr) { vmap_release(const_cast<const void*>(addr)); }
void memremap_release(const void* addr) { vmap_release(addr); }

// ---------------------------------------------------------------------------
// Caches and attributes.

void zuv_clflush_range(const volatile void* addr, usize size)
{
    uptr line = zuv_cache_line_size ? zuv_cache_line_size : mm_default_cache_line;
    uptr start = reinterpret_cast<uptr>(addr);
    // Starts at the line holding the first byte. With 64-byte lines, 8 bytes at 0x103c begin at
    // 0x1000 and reach into a second line, so two lines are flushed.
    uptr first = start - start % line;
    // Counted, so that a range at the top of the address space ends.
    uptr lines = size ? (start + (size - 1) - first) / line + 1 : 0;
    // The fences on both sides order the flushes against the memory accesses before and after
    // them.
    cpu_mfence();
    for (uptr i = 0; i < lines; i++)
        cpu_clflush(reinterpret_cast<const volatile void*>(first + i * line));
    cpu_mfence();
}

void zuv_clflush_line(const volatile void* addr) { cpu_clflush(addr); }

int zuv_wbinvd_all()
{
    cpu_wbinvd();
    return 0;
}

void zuv_clflush_pages(page* const* pages, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        // High pages have no address of their own and borrow a window slot for the flush, one page
        // at a time.
        void* v = kmap_local_with_prot(pages[i], host_pg_kernel_rw);
        zuv_clflush_range(v, host_page_size);
        kunmap_local_addr(v);
    }
}

void zuv_tlb_flush_range(const void* start, const void* end)
{
    // Rounds down to the page of start, while end is exclusive: 0x1800 to 0x2001 covers two pages,
    // 0x1800 to 0x2000 only one.
    uptr first = reinterpret_cast<uptr>(start) & ~uptr(host_page_size - 1);
    uptr last = reinterpret_cast<uptr>(end);
    // Counted, so that a range at the top of the address space ends.
    uptr pages = last > first ? (last - first - 1) / host_page_size + 1 : 0;
    for (uptr i = 0; i < pages; i++)
        cpu_tlb_invalidate(reinterpret_cast<const volatile void*>(first + i * host_page_size));
}

int pages_array_set_uncached(page* const* pages, u32 count)
{
    // Writes the cached lines out and leaves existing mappings as they are. The cache type of a
    // new mapping comes from the prot given to vmap or the remaps.
    zuv_clflush_pages(pages, count);
    return 0;
}

int pages_array_set_write_combine(page* const* pages, u32 count)
{
    zuv_clflush_pages(pages, count);
    return 0;
}

int pages_set_uncached(page* first, u32 count)
{
    for (u32 i = 0; i < count; i++) {
        // Relies on the records of neighbouring frames being neighbours in the array.
        page* pg = first + i;
        zuv_clflush_pages(&pg, 1);
    }
    return 0;
}

int memory_set_uncached(const void* addr, u32 count)
{
    zuv_clflush_range(addr, static_cast<usize>(count) * host_page_size);
    return 0;
}

int memory_set_write_combine(const void* addr, u32 count) { return memory_set_uncached(addr, count); }

int pages_set_writeback_noop(page* const* pages, u32 count) { return 0; }

// These calls do nothing, and those with a result report success, so callers carry on as usual.
void page_mark_accessed(page* pg) {}
void page_check_unevictable(page* pg) {}
int page_mark_dirty(page* pg) { return 0; }
int register_shrinker(shrinker* s) { return 0; }
void unregister_shrinker(shrinker* s) {}

}  // namespace vmod
