// Physical memory and the host's address space.
//
// RAM is a shared-memory file. The host's 4 GB address space is one
// reserved native window at HOST_WINDOW_BASE; a mapped page of RAM is the
// file mapped at that place, so a page mapped at two addresses shows the same
// bytes. Device memory is mapped without access rights: the processor layer's
// accessors route it to the device model that decodes the physical address.
// A device window that aliases RAM (the GPU aperture) is mapped to the RAM
// page behind it and remapped when the device changes the alias.
#pragma once

#include "records.h"
#include "zero_table.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace sim {

class machine;
struct process;

// Clears what an earlier user of the memory (a stack, an unmapped page)
// left marked in the sanitizer's shadow.
inline void unpoison(void* p, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(p, bytes);
#else
    (void)p, (void)bytes;
#endif
}

// Clears the shadow of a large, page-aligned range: its pages in memory are
// cleared in place, the others given back (they read as zero, unmarked).
void release_shadow(void* p, size_t bytes);

class memory {
public:
    memory(machine& m, u32 ram_mb, u32 pool_start);
    ~memory();

    // Native pointer of a host address, and the reverse (checked).
    static u8* ptr(u32 addr);
    static bool in_window(const void* p);
    static u32 addr(const void* p);

    // RAM.
    u64 ram_bytes() const { return ram_bytes_; }
    u8* ram(u64 phys) const;            // native pointer into RAM; nullptr outside
    u8* phys_ptr(u64 phys);             // RAM, or RAM behind a device alias; nullptr for registers
    void reserve_phys(u64 start, u64 size);  // take a range out of the page pool
    // Zeroes [phys, phys + bytes) of RAM by giving its pages back to the
    // file (they read as zero and get memory again when written), then
    // asks for them all at once; cheaper than writing zeros over fresh pages.
    void zero_ram(u64 phys, u64 bytes);
    // Copies bytes into RAM through the file, without the page fault per
    // page that a copy through the native view takes.
    void write_ram(u64 phys, const void* src, u64 bytes);

    // Physical pages.
    u32 alloc_page();                   // 0 when none
    u32 alloc_pages(u32 count);         // a run of count rounded up to 8 pages
    void free_page(u32 phys);
    bool page_in_use(u32 phys) const;
    u32 free_pages() const;

    // The page table of the host's address space (one table; user ranges of
    // processes never overlap).
    u32 pte(u32 va) const { return pte_[va >> 12]; }
    // The write-combining line the processor's buffer holds open (its
    // address >> 6); a store into another line flushes it.
    u32 wc_open_line = ~0u;
    void map(u32 va, u32 phys, u32 flags);   // flags without present: unmap
    void unmap(u32 va);
    // Whether [addr, addr + len) is mapped RAM or a thread stack: memory the
    // host may touch natively, never device registers. False for len 0.
    bool ram_backed(u32 addr, u32 len) const;

    // Host kernel heap and kernel space.
    u32 kernel_alloc(u32 size);         // page-granular, page-aligned; 0 when none
    bool kernel_free(u32 addr);
    u32 host_alloc(u32 size);           // host-internal records (zeroed, 16-aligned)
    u32 alloc_kernel_space(u32 size);   // unmapped, page-aligned; 0 when none
    bool free_kernel_space(u32 addr);
    // The reserved kernel-space range containing addr, or none.
    std::optional<std::pair<u32, u32>> kernel_space_range(u32 addr) const;
    // Kernel-space ranges reserved now.
    size_t kernel_space_ranges() const { return space_used_.size(); }
    u32 map_io(u32 phys, u32 size, u32 flags);

    // User space.
    u32 user_reserve(process& p, u32 size, bool populate);
    bool user_release(process& p, u32 addr);
    void release_process(process& p);
    // Whether [addr, addr + len) is mapped user memory of the process (and
    // writable, when asked).
    bool user_range_mapped(const process& p, u32 addr, u32 len, bool writable = false) const;

    // Stack of the thread in a slot (native-backed, inside the window).
    void* slot_stack(u32 slot);

    // Device memory accesses of the processor layer (any mapped address).
    u64 read(u32 va, unsigned size);
    void write(u32 va, unsigned size, u64 value);

    // Copies between [va, va + len) and native memory whatever backs each
    // page: RAM natively, device memory (registers, a fenced aperture page)
    // through the device. False, with nothing moved, when a page of the
    // range is not mapped.
    bool read_bytes(u32 va, void* dst, u32 len);
    bool write_bytes(u32 va, const void* src, u32 len);
    // Whether every page of [va, va + len) is memory plain loads reach.
    bool native_range(u32 va, u32 len) const;

    // A device changed what RAM its window pages alias: remap the virtual
    // pages that map [phys, phys + len).
    void alias_changed(u64 phys, u64 len);

    // The processor's single-page translation invalidations, counted per
    // virtual page (the native mapping is always current, so nothing else
    // happens).
    void note_tlb_invalidation(u32 va) { tlb_invalidated_[va >> 12]++; }
    u32 tlb_invalidations(u32 va) const;
    u64 tlb_invalidations() const;

private:
    void native_map(u32 va, u32 phys, u32 flags);
    void native_unmap(u32 va, u32 npages);
    bool drop_pte(u32 va);                  // the page's records only; false if it was not mapped
    void unmap_range(u32 va, u32 bytes);    // page-aligned
    // Maps n pages at va to the RAM frames given, as the host's own when
    // host_owned; frames that follow each other share one native call.
    void map_ram_pages(u32 va, const u32* frames, u32 n, u32 flags, bool host_owned);
    u32 find_run(u32 npages, u32 align);
    std::vector<u32> alloc_frames(u32 n);   // n pages, one by one; none at all when the pool runs out
    u32 alloc_va(std::map<u32, u32>& free_list, u32 size);
    void free_va(std::map<u32, u32>& free_list, u32 base, u32 size);

    machine& m_;
    int fd_ = -1;
    u64 ram_bytes_ = 0;
    u8* ram_view_ = nullptr;
    u32 ram_pages_ = 0;
    zero_table<u8> page_used_;    // per physical RAM page
    u32 pool_first_ = 0;
    u32 cursor_ = 0;
    u32 free_count_ = 0;
    zero_table<u32> pte_;         // 1M entries
    zero_table<u8> host_owned_;   // per virtual page: the host allocated the page behind it
    zero_table<u8> backing_;      // per virtual page: what backs it natively

    std::map<u32, u32> heap_free_;   // base -> size
    std::map<u32, u32> heap_used_;
    std::map<u32, u32> space_free_;
    std::map<u32, u32> space_used_;
    std::map<u32, u32> user_free_;
    u32 host_arena_ = 0, host_arena_left_ = 0;

    // Device pages mapped somewhere: device page -> virtual pages.
    std::map<u64, std::set<u32>> alias_users_;
    std::vector<u8> stack_mapped_;
    std::map<u32, u32> tlb_invalidated_;  // virtual page -> invalidations
};

}  // namespace sim
