// Pages and kernel mappings: start-up, the page array, page allocation,
// the kmap window and its exhaustion, vmap and the remaps.
#include "support/sim_test.h"

#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

using Pages = SimTest;

// The page-table entry the host holds for a kernel address (0: unmapped).
u32 pte_of(const void* p) { return sim::machine::current().mem().pte(sim::memory::addr(p)); }

}  // namespace

TEST_F(Pages, StartUpFailsCleanlyWithoutMemoryAndThenSucceeds)
{
    // Each row lets the first skip calls of one host function pass and fails the next, so the rows
    // walk through start-up one step at a time. AllocKernelSpace with skip 0, 1 and 2 stops at the
    // array's space, the kmap window and the zero page's mapping.
    struct {
        const char* failing;
        u32 skip;
    } cases[] = {
        {"KernelAlloc", 0},       // the tag table
        {"AllocKernelSpace", 0},  // the page array's space
        {"AllocKernelSpace", 1},  // the kmap window
        {"AllocPage", 0},         // the zero page
        {"AllocKernelSpace", 2},  // the zero page's mapping
    };
    run([&] {
        u32 baseline = 0;
        for (const auto& c : cases) {
            machine().fail_calls(c.failing, 1, c.skip);
            EXPECT_EQ(zuv_mm_init(), -ENOMEM) << c.failing << " after " << c.skip;
            machine().fail_calls(c.failing, 0);
            // The tag table, once made, stays; nothing else may.
            if (&c == &cases[1]) {
                // The first row fails the tag table itself, so the table first exists after the
                // second row. The free page count taken here already includes it, and the later
                // rows must come back to exactly this number.
                baseline = machine().mem().free_pages();
            } else if (&c > &cases[1]) {
                EXPECT_EQ(machine().mem().free_pages(), baseline) << c.failing << " after " << c.skip;
            }
        }
        ASSERT_EQ(zuv_mm_init(), 0);
        EXPECT_EQ(zuv_mm_init(), 0) << "once only";
        page* zero = zuv_zero_page();
        ASSERT_NE(zero, nullptr);
        // Read from the simulated RAM by physical address, so the check does not depend on the
        // zero page's own mapping being right.
        const u8* bytes = machine().mem().ram(zuv_page_to_phys(zero));
        for (u32 i = 0; i < host_page_size; i++)
            ASSERT_EQ(bytes[i], 0) << i;

        zuv_meminfo_record info;
        // Filled with ones first, so a field that zuv_meminfo leaves unwritten cannot pass for the
        // zero expected of free_ram.
        std::memset(&info, 0xff, sizeof info);
        zuv_meminfo(&info);
        u32 ram_pages = static_cast<u32>(machine().mem().ram_bytes() / host_page_size);
        EXPECT_EQ(info.total_ram, ram_pages);
        EXPECT_EQ(info.total_high, ram_pages);
        EXPECT_EQ(info.mem_unit, host_page_size);
        EXPECT_EQ(info.free_ram, 0u);
    });
}

// Runs orders 0 to 10, that is 1 to 1024 pages, once with kernel addresses and once as high
// memory, and frees each block before the next is taken.
TEST_F(Pages, AllocPagesOfEveryOrderGivesContiguousCountedRecords)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        for (alloc_flags flags : {ALLOC_KERNEL, ALLOC_KERNEL | ALLOC_HIGHMEM}) {
            bool high = flags & ALLOC_HIGHMEM;
            for (u32 order = 0; order <= 10; order++) {
                u32 n = 1u << order;
                page* pg = alloc_pages(flags, order);
                ASSERT_NE(pg, nullptr) << order;
                u32 phys = zuv_page_to_phys(pg);
                // Orders above 0 come from host runs of eight pages. Order 1 uses 2 of them, so
                // pages 2 to 7 must already be back with the host; from order 3 on n is at least 8
                // and the inner loop has nothing to check.
                if (order) {
                    EXPECT_EQ(phys % (8 * host_page_size), 0u) << "a whole host run";
                    for (u32 i = n; i < 8; i++)
                        EXPECT_FALSE(machine().mem().page_in_use(phys + i * host_page_size)) << "surplus of the run";
                }
                for (u32 i = 0; i < n; i++) {
                    page* p = pg + i;
                    EXPECT_EQ(p, zuv_pfn_to_page(zuv_page_to_pfn(pg) + i));
                    // Only the head record carries the block's reference. The tail records stay at
                    // zero, which is why the whole block is later put through its head.
                    EXPECT_EQ(p->ref_count, i == 0 ? 1 : 0);
                    EXPECT_EQ(page_is_highmem(p), high);
                    // High pages have no kernel address until they are mapped, so the address
                    // checks below apply to the low pass alone.
                    if (high) {
                        EXPECT_EQ(page_address(p), nullptr);
                        continue;
                    }
                    // The kernel address shows the RAM of that very page.
                    auto* v = static_cast<u8*>(page_address(p));
                    ASSERT_NE(v, nullptr);
                    EXPECT_EQ(v, static_cast<u8*>(page_address(pg)) + i * host_page_size);
                    // The value differs from page to page within any 255 neighbours, so a page
                    // mapped to the wrong frame shows up. At i = 255 it wraps to 0, and the cast
                    // on both sides keeps the comparison valid.
                    v[5] = static_cast<u8>(i + 1);
                    EXPECT_EQ(machine().mem().ram(phys + i * host_page_size)[5], static_cast<u8>(i + 1));
                    EXPECT_EQ(zuv_virt_to_phys(v + 5), phys + i * host_page_size + 5);
                    EXPECT_EQ(zuv_virt_to_page(v + 100), p);
                }
                // Fetched before the put, because the address is needed afterwards to see that its
                // kernel range is gone. It is null in the high pass.
                void* mapped = page_address(pg);
                u32 held = machine().mem().free_pages();
                pages_put_order(pg, order);
                // The surplus of the run went back at allocation time, so the put returns n pages
                // and no more: 2 for order 1, not 8.
                EXPECT_EQ(machine().mem().free_pages(), held + n) << "order " << order;
                for (u32 i = 0; i < n; i++)
                    EXPECT_FALSE(machine().mem().page_in_use(phys + i * host_page_size));
                if (mapped) {
                    EXPECT_FALSE(machine().mem().kernel_space_range(host_addr(mapped)).has_value());
                }
            }
        }
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Pages, AddressHelpersAndReferenceCounts)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        auto in_use = [&](const page* p) { return machine().mem().page_in_use(zuv_page_to_phys(p)); };
        auto* v = static_cast<u8*>(get_zeroed_page_addr(ALLOC_KERNEL));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v[4095], 0);
        page* pg = zuv_virt_to_page(v);
        EXPECT_EQ(pg->ref_count, 1);
        // A second reference taken by hand. The first free below only brings the count from 2 to
        // 1, and the second one gives up the page and its kernel range.
        pg->ref_count++;
        pages_free_by_addr(v, 0);
        EXPECT_TRUE(in_use(pg)) << "one reference left";
        pages_free_by_addr(v, 0);
        EXPECT_FALSE(in_use(pg));
        EXPECT_FALSE(machine().mem().kernel_space_range(host_addr(v)).has_value());

        // 5000 bytes need two pages of 4096. The free is given the same 5000 bytes and must
        // release both pages.
        void* two = alloc_pages_exact_addr(5000, ALLOC_KERNEL);
        ASSERT_NE(two, nullptr);
        page* first = zuv_virt_to_page(two);
        EXPECT_TRUE(in_use(first + 1));
        pages_free_exact_addr(two, 5000);
        EXPECT_FALSE(in_use(first));
        EXPECT_FALSE(in_use(first + 1));

        // A vector drops one reference of each page's head page.
        page_vector vec{};
        page* kept = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        page* dropped = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        // With two references the page outlives the vector's release, going from 2 to 1, while its
        // neighbour goes from 1 to 0 and is freed. The release also resets the vector's count, so
        // it can be filled again.
        kept->ref_count = 2;
        vec.pages[vec.count++] = kept;
        vec.pages[vec.count++] = dropped;
        page_vector_release(&vec);
        EXPECT_EQ(vec.count, 0);
        EXPECT_TRUE(in_use(kept));
        EXPECT_FALSE(in_use(dropped));
        page_free_single(kept);
        EXPECT_FALSE(in_use(kept));
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Pages, LinearWindowAndFrameLookupsWarnOnce)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // The linear window puts physical address 0 at 0x80000000 and covers 8 MB. 0x7fffff is
        // therefore the last byte inside it, and 0x800000 the first address that gets null and a
        // warning.
        EXPECT_EQ(__va(0x7fffff), host_ptr(0x807fffff));
        EXPECT_EQ(zuv_virt_to_phys(__va(0x1234)), 0x1234u);
        EXPECT_EQ(machine().debug_board().text(), "");

        EXPECT_EQ(__va(0x800000), nullptr);
        EXPECT_TRUE(contains(machine().debug_board().text(), "__va(800000): not in the linear map\n"));
        // Emptied so that the next bad lookup can be seen to add nothing: the warning is given
        // once, not once per address.
        machine().debug_board().clear();
        EXPECT_EQ(__va(0x900000), nullptr);
        EXPECT_EQ(machine().debug_board().text(), "") << "once only";

        // Frame numbers outside the array fall back to the record of frame 0 instead of null. With
        // 4 KB pages, 0x100000 is the first frame past 4 GB and 0xfffff the last valid one. The
        // warning count stays at 1 after the second bad frame.
        page* frame0 = zuv_pfn_to_page(0);
        EXPECT_EQ(zuv_pfn_to_page(0x100000), frame0);
        EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING: at runtime/mm_pages:"), 1u);
        EXPECT_EQ(zuv_pfn_to_page(0xffffffff), frame0);
        EXPECT_EQ(zuv_pfn_to_page(0xfffff), frame0 + 0xfffff);
        EXPECT_EQ(count_of(machine().debug_board().text(), "WARNING: at runtime/mm_pages:"), 1u);
    });
}

TEST_F(Pages, KmapCountsItsSlotAndLocalUnmapLeavesIt)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        page* pg = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        ASSERT_NE(pg, nullptr);
        // Zero means that a high page has no lasting mapping. kmap fills the field in, and the
        // last kunmap must set it back to zero.
        EXPECT_EQ(pg->virtual_addr, 0u);
        u8* ram = machine().mem().ram(zuv_page_to_phys(pg));

        // This and the kmap on the next line count as two uses of one slot, so it takes two kunmap
        // calls to clear the page-table entry.
        auto* v = static_cast<u8*>(kmap(pg));
        EXPECT_EQ(kmap(pg), v) << "the same slot, counted twice";
        EXPECT_EQ(kmap_to_page(v + 10), pg);
        v[7] = 0x42;
        EXPECT_EQ(ram[7], 0x42);

        kunmap_local_addr(v);
        EXPECT_NE(pte_of(v), 0u) << "a lasting mapping is not a local one";
        kunmap(pg);
        EXPECT_NE(pte_of(v), 0u) << "one count left";
        kunmap(pg);
        EXPECT_EQ(pte_of(v), 0u);
        EXPECT_EQ(pg->virtual_addr, 0u);

        // Temporary mappings take a slot of their own and give it back.
        auto* t = static_cast<u8*>(kmap_local_with_prot(pg, PROT_UNCACHED));
        EXPECT_EQ(pte_of(t) & PROT_CACHE_MASK, PROT_UNCACHED);
        // The byte was written through the earlier kmap address. Finding it here shows that the
        // temporary slot reaches the same frame.
        EXPECT_EQ(t[7], 0x42);
        // The address need not be the start of the page: any byte inside the slot identifies it.
        kunmap_local_addr(t + 100);
        EXPECT_EQ(pte_of(t), 0u);

        // A low page maps at its own address, without a slot.
        page* low = alloc_pages(ALLOC_KERNEL, 0);
        // Both forms return the page's permanent address, so both unmaps have to recognise it and
        // do nothing. Clearing the entry would take the page's own mapping away, which the check
        // on pte_of rules out.
        EXPECT_EQ(kmap(low), page_address(low));
        EXPECT_EQ(kmap_local(low), page_address(low));
        kunmap(low);
        kunmap_local_addr(page_address(low));
        EXPECT_NE(pte_of(page_address(low)), 0u);
        page_free_single(low);
        page_free_single(pg);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

// The page records, the kmap window and the temporary slots are guarded by
// saving and restoring the interrupt flag alone: no section asks the host
// which thread runs, as the nesting count would.
TEST_F(Pages, MappingSectionsOnlySaveTheInterruptFlag)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        page* pg = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        ASSERT_NE(pg, nullptr);
        // Sampled after start-up and the allocation, so that only the thread queries of the
        // mapping calls below are counted.
        const u64 before = machine().thread_queries();
        // The flag has to be on at the start. If it were off, the closing check could not tell a
        // section that restores the flag from one that leaves it off.
        EXPECT_TRUE(cpu_flags_save() & cpu_flag_if);

        void* v = kmap(pg);
        EXPECT_EQ(kmap_to_page(v), pg);
        kunmap(pg);
        kunmap_local_addr(kmap_local_with_prot(pg, PROT_UNCACHED));
        // Raising the count first lets pages_put_order go through its counting section, from 2
        // back to 1, without freeing the page.
        pg->ref_count++;
        pages_put_order(pg, 0);
        EXPECT_NE(zuv_pfn_to_page(0xfffff), nullptr) << "backs a page of the array";

        EXPECT_EQ(machine().thread_queries(), before);
        EXPECT_TRUE(cpu_flags_save() & cpu_flag_if) << "the flag comes back";
        page_free_single(pg);
    });
}

TEST_F(Pages, VmapOfScatteredPagesReadsBackThroughTheWindow)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        page* all[5];
        for (auto& p : all)
            p = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        // Picked out of allocation order, so the mapping must follow the array given. Page i of
        // the window has to show picked[i], whatever its frame number.
        page* const picked[] = {all[4], all[0], all[2]};
        auto* v = static_cast<u8*>(vmap(picked, 3, 0, PROT_WRITE_COMBINE));
        ASSERT_NE(v, nullptr);
        for (u32 i = 0; i < 3; i++) {
            v[i * host_page_size + 9] = static_cast<u8>(0x10 + i);
            EXPECT_EQ(machine().mem().ram(zuv_page_to_phys(picked[i]))[9], 0x10 + i) << i;
            EXPECT_EQ(pte_of(v + i * host_page_size) & PROT_CACHE_MASK, PROT_WRITE_COMBINE);
        }
        // The second page of the window is picked[1], which is all[0]. The lookup therefore works
        // for vmap addresses and not only for kmap slots.
        EXPECT_EQ(kmap_to_page(v + host_page_size), all[0]);
        EXPECT_EQ(all[0]->virtual_addr, 0u) << "a mapping is not the page's own address";
        vmap_release(v);
        EXPECT_FALSE(machine().mem().kernel_space_range(host_addr(v)).has_value());
        for (page* p : picked)
            EXPECT_TRUE(machine().mem().page_in_use(zuv_page_to_phys(p))) << "the pages stay allocated";

        const u32 pfns[] = {zuv_page_to_pfn(all[1]), zuv_page_to_pfn(all[3])};
        auto* w = static_cast<u8*>(vmap_pfns(pfns, 2, 0));
        ASSERT_NE(w, nullptr);
        // The first byte of the second page, so it must land at offset 0 of all[3], the second
        // frame listed.
        w[host_page_size] = 0x77;
        EXPECT_EQ(machine().mem().ram(zuv_page_to_phys(all[3]))[0], 0x77);
        vmalloc_free(w);  // a mapping given to the virtual-area free
        EXPECT_FALSE(machine().mem().kernel_space_range(host_addr(w)).has_value());
        EXPECT_EQ(machine().debug_board().text(), "");

        // Releasing what is not a mapping warns and releases nothing.
        void* k = kmalloc(8192, ALLOC_KERNEL);
        vmap_release(k);
        EXPECT_TRUE(contains(machine().debug_board().text(), "WARNING: at runtime/mm_pages:"));
        // The size still reads as 8192, so the refused release left the heap block allocated, and
        // the kfree that follows is its only free.
        EXPECT_EQ(kmalloc_usable_size(k), 8192u);
        kfree(k);
        for (page* p : all)
            page_free_single(p);
    });
}

TEST_F(Pages, IoremapMapsEveryPageTheRangeTouches)
{
    // The page count comes from the offset within the first page plus the size, rounded up. 0xffc
    // + 8 is 0x1004 and touches 2 pages; 0x800 + 8192 is 0x2800 and touches 3.
    struct {
        u32 offset;
        usize size;
        u32 pages;
    } cases[] = {
        {0x10, 8, 1}, {0xffc, 8, 2}, {0, 4096, 1}, {0, 4097, 2}, {0x800, 8192, 3},
    };
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        u32 phys = AllocPages(8);
        std::memset(machine().mem().ram(phys), 0, 8 * host_page_size);
        for (const auto& c : cases) {
            // Marks the exact first byte of the range. Reading it through v[0] proves that the
            // returned pointer carries the offset and does not point at the start of the page.
            machine().mem().ram(phys + c.offset)[0] = 0x3c;
            auto* v = static_cast<u8*>(ioremap_uncached(phys + c.offset, c.size));
            ASSERT_NE(v, nullptr) << c.offset << "+" << c.size;
            EXPECT_EQ(host_addr(v) % host_page_size, c.offset % host_page_size);
            auto range = machine().mem().kernel_space_range(host_addr(v));
            ASSERT_TRUE(range.has_value());
            EXPECT_EQ(range->second, c.pages * host_page_size) << c.offset << "+" << c.size;
            EXPECT_EQ(v[0], 0x3c);
            EXPECT_EQ(zuv_virt_to_phys(v), phys + c.offset);
            // Takes the pointer as returned, offset included, and must still release the whole
            // range of pages.
            iounmap_area(v);
            EXPECT_FALSE(machine().mem().kernel_space_range(host_addr(v)).has_value());
        }

        // Every way to ask for a cache mode, with the bits it must leave in the page-table entry.
        // Lambdas without captures convert to plain function pointers, so the forms with an extra
        // argument fit the same column. Write-back adds no bits.
        struct {
            void* (*map)(phys_addr_t, usize);
            u32 cache_bits;
        } forms[] = {
            {ioremap_uncached, PROT_UNCACHED},
            {ioremap_write_combine, PROT_WRITE_COMBINE},
            {ioremap_write_back, 0},
            {[](phys_addr_t p, usize n) { return memremap_range(p, n, MEMREMAP_WC); }, PROT_WRITE_COMBINE},
            {[](phys_addr_t p, usize n) { return memremap_range(p, n, 1); }, 0},
            {[](phys_addr_t p, usize n) { return ioremap_with_prot(p, n, 0x1ff); }, PROT_CACHE_MASK},
        };
        for (const auto& f : forms) {
            void* v = f.map(phys, 16);
            // Compares all twelve low bits. For ioremap_with_prot this shows that only the cache
            // bits of the 0x1ff passed in survive, and that the access bits stay those of a kernel
            // mapping.
            EXPECT_EQ(pte_of(v) & 0xfff, f.cache_bits | host_pg_kernel_rw);
            memremap_release(v);
        }
        EXPECT_EQ(ioremap_uncached(phys, 0), nullptr);
        // 0xfffff000 + 0x2000 is 0x100001000, which wraps to 0x1000 in 32 bits. The refusal is
        // silent, as are those of an empty range and a failed host mapping: the board is still
        // empty at the end.
        EXPECT_EQ(ioremap_uncached(0xfffff000, 0x2000), nullptr) << "beyond 4 GB";
        machine().fail_calls("MapIoMem");
        EXPECT_EQ(ioremap_uncached(phys, 16), nullptr);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Pages, CacheFlushesAndAttributeCallsSucceed)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // One high and one low page. The high one has no kernel address, so memory_set_uncached,
        // which takes an address, is given the low one.
        page* pg[2] = {alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0), alloc_pages(ALLOC_KERNEL, 0)};
        EXPECT_EQ(pages_array_set_uncached(pg, 2), 0);
        EXPECT_EQ(pages_array_set_write_combine(pg, 2), 0);
        EXPECT_EQ(pages_set_uncached(pg[0], 1), 0);
        EXPECT_EQ(memory_set_uncached(page_address(pg[1]), 1), 0);
        EXPECT_EQ(zuv_wbinvd_all(), 0);
        // A range at the very top of the address space ends.
        zuv_clflush_range(reinterpret_cast<void*>(~uptr(0) - 100), 100);
        // Every temporary slot went back.
        for (page* p : pg)
            page_free_single(p);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(Pages, TranslationFlushInvalidatesEveryPageOfTheRangeOnce)
{
    // Offsets from a page boundary; pages counted from there.
    struct {
        u32 start, end;
        u32 pages;
    } cases[] = {
        {0x10, 0x2001, 3},  // start rounded down, end's page included
        {0x1000, 0x2000, 1},  // end exclusive
        {0x0fff, 0x1001, 2},
        {0x1000, 0x1000, 0},  // empty
        {0x2000, 0x1000, 0},  // reversed
    };
    run([&] {
        constexpr u32 base = 0x40000000;
        for (const auto& c : cases) {
            u64 before = machine().mem().tlb_invalidations();
            // The start is rounded down to its page and the end is exclusive, so 0x0fff to 0x1001
            // is only two bytes long but touches pages 0 and 1.
            zuv_tlb_flush_range(host_ptr(base + c.start), host_ptr(base + c.end));
            EXPECT_EQ(machine().mem().tlb_invalidations() - before, c.pages) << c.start << "-" << c.end;
        }
        // Each page once per range that holds it.
        const u32 per_page[] = {2, 3, 1, 0};
        for (u32 page = 0; page < 4; page++)
            EXPECT_EQ(machine().mem().tlb_invalidations(base + page * host_page_size), per_page[page]) << page;
        // A range at the very top of the address space ends.
        u64 before = machine().mem().tlb_invalidations();
        // Covers the pages at 0xffffe000 and 0xfffff000. One step past the last page wraps to 0,
        // which a plain address comparison would take as still below the end, and the loop would
        // go round again.
        zuv_tlb_flush_range(host_ptr(0xffffe800), host_ptr(0xffffffff));
        EXPECT_EQ(machine().mem().tlb_invalidations() - before, 2u);
    });
}

// ---------------------------------------------------------------------------
// Exhaustion of the kmap window.

namespace {

// Fills the kmap window with temporary mappings and returns their addresses in the order taken, so
// that a test can give back one slot of its choice.
std::vector<void*> take_every_slot()
{
    std::vector<void*> slots;
    // The frames are plain numbers and no page is allocated for them. No reference has to be
    // dropped later, and only the slots run out.
    for (u32 i = 0; i < KMAP_SLOT_COUNT; i++)
        slots.push_back(kmap_pfn_temporary(0x2000 + i, 0));
    return slots;
}

}  // namespace

TEST_F(Pages, KmapWaitsForASlotThatAnotherThreadFrees)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        std::vector<void*> slots = take_every_slot();
        page* pg = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        // The thread uses slots by reference. That holds because the kmap below cannot return
        // before slot 7 is freed, so the vector is still alive when the thread reads it.
        machine().create_thread(*machine().current_thread()->proc, "owner", [&] {
            Delay(5);
            kunmap_local_addr(slots[7]);
        });
        u32 before = GetTimerTicks();
        void* v = kmap(pg);
        // Every other slot is still taken, so the one the owner freed is the only possible answer.
        EXPECT_EQ(v, slots[7]);
        EXPECT_GE(GetTimerTicks() - before, 5u);
        EXPECT_EQ(count_of(machine().debug_board().text(), "kmap: all 1024 slots are in use, waiting for one\n"), 1u);
        EXPECT_FALSE(contains(machine().debug_board().text(), "panic"));

        // The temporary form waits the same way.
        machine().create_thread(*machine().current_thread()->proc, "owner2", [&] {
            Delay(2);
            kunmap_local_addr(slots[9]);
        });
        // Slot 7 is now held by the kmap above, so this call too has to wait and can only get slot
        // 9.
        EXPECT_EQ(kmap_local(pg), slots[9]);
    });
}

// A context in which waiting is impossible. The name becomes the suffix of the test, and enter
// puts the calling thread into that context.
struct cannot_sleep_case {
    const char* name;
    void (*enter)();
};

class KmapExhaustion : public SimTest, public ::testing::WithParamInterface<cannot_sleep_case> {};

TEST_P(KmapExhaustion, StopsTheSystemWhenTheCallerCannotSleep)
{
    // Uses the machine's own run to get its result, because here the run is expected to end badly:
    // the panic never returns to the body.
    auto r = machine().run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        take_every_slot();
        page* pg = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
        // Entered last, after start-up and the allocation, so that kmap is the only mapping call
        // made in this context.
        GetParam().enter();
        kmap(pg);
        ADD_FAILURE() << "kmap returned without a slot";
    });
    EXPECT_FALSE(r.ok) << "the watchdog sees the panic sleep";
    const std::string& text = machine().debug_board().text();
    EXPECT_TRUE(contains(text, "Kernel panic - not syncing: zuv515: out of kmap slots\n")) << text;
    // The choice between waiting and stopping must come before the waiting message is printed, so
    // the board holds the panic alone.
    EXPECT_FALSE(contains(text, "waiting for one")) << text;
}

INSTANTIATE_TEST_SUITE_P(Callers, KmapExhaustion,
                         ::testing::Values(cannot_sleep_case{"InterruptsDisabled", [] { cpu_irq_disable(); }},
                                           cannot_sleep_case{"Softirq", [] { zuv_preempt_count += SOFTIRQ_OFFSET; }},
                                           cannot_sleep_case{"HardInterrupt",
                                                             [] { zuv_preempt_count += HARDIRQ_OFFSET; }}),
                         [](const auto& info) { return std::string(info.param.name); });
