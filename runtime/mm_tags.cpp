// The page tag table, the host page runs, and the mapping and unmapping
// steps shared by every kind of block that lives in fresh kernel space.
#include <runtime/mm_tags.h>
#include <vantu/cpu.h>
#include <vantu/kasan.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

u32* zuv_page_tags;

bool zuv_page_tags_create()
{
    if (zuv_page_tags)
        return true;
    constexpr u32 bytes = page_tag_count * sizeof(u32);
    u32* fresh = static_cast<u32*>(KernelAlloc(bytes));
    if (!fresh)
        return false;
    memset(fresh, 0, bytes);
    // A second creator keeps the first table and gives its own back.
    bool installed = false;
    {
        cpu_irq_off_guard irq;
        if (!zuv_page_tags) {
            zuv_page_tags = fresh;
            installed = true;
        }
    }
    if (!installed)
        KernelFree(fresh);
    return true;
}

namespace {

bool tag_index(host_addr_t a, u32* index)
{
    if (a < host_kernel_base || a >= host_kernel_end)
        return false;
    *index = (a - host_kernel_base) / host_page_size;
    return true;
}

}  // namespace

u32 page_tag_read(host_addr_t a)
{
    u32 i;
    if (!zuv_page_tags || !tag_index(a, &i))
        return 0;
    return zuv_page_tags[i];
}

void page_tag_write(host_addr_t a, u32 kind, u32 value)
{
    u32 i;
    if (!zuv_page_tags || !tag_index(a, &i))
        return;
    zuv_page_tags[i] = (kind << page_tag_kind_shift) | (value & page_tag_value_mask);
}

u32 zuv_alloc_page_run(u32 n)
{
    u32 phys = AllocPages(n);
    if (!phys)
        return 0;
    u32 run = (n + host_page_run - 1) / host_page_run * host_page_run;
    for (u32 i = n; i < run; i++)
        FreePage(phys + i * host_page_size);
    return phys;
}

u8* zuv_map_kernel_pages(u32 count, u32 page_flags, u32 (*phys_of)(const void* list, u32 i), const void* list)
{
    u8* va = static_cast<u8*>(AllocKernelSpace(count * host_page_size));
    if (!va)
        return nullptr;
    for (u32 i = 0; i < count; i++)
        MapPage(va + static_cast<usize>(i) * host_page_size, phys_of(list, i), page_flags);
    return va;
}

namespace {

u32 run_page_phys(const void* first, u32 i) { return *static_cast<const u32*>(first) + i * host_page_size; }

}  // namespace

u8* zuv_map_page_run(u32 phys, u32 n)
{
    u8* va = zuv_map_kernel_pages(n, host_pg_kernel_rw, run_page_phys, &phys);
    if (!va) {
        for (u32 i = 0; i < n; i++)
            FreePage(phys + i * host_page_size);
    }
    return va;
}

void zuv_unmap_kernel_pages(void* addr, u32 count, bool free_pages)
{
    u8* base = static_cast<u8*>(addr);
    // The host hands these addresses out again: nothing of this module's
    // marking may stay on them.
    kasan_unpoison(base, static_cast<usize>(count) * host_page_size);
    for (u32 i = 0; i < count; i++) {
        u8* va = base + static_cast<usize>(i) * host_page_size;
        // The low bits of the answer mean nothing; no page is physical 0.
        u32 phys = GetPgAddr(va) & ~(host_page_size - 1);
        MapPage(va, 0, 0);
        if (free_pages && phys)
            FreePage(phys);
    }
    FreeKernelSpace(base);
}

}  // namespace vmod
