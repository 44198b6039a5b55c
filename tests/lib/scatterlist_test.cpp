// Scatter-gather tables: chained blocks, tables built from page arrays with
// merging, walking page by page, and the copy and zero helpers, on the
// simulated host's pages.
#include "tests/lib/sg_block_cases.h"

#include "support/sim_test.h"

#include "host/memory.h"
#include "host/sched.h"

#include <quarnevel/host.h>
#include <vantu/mm.h>
#include <vantu/preempt.h>
#include <vantu/scatterlist.h>
#include <vantu/slab.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

// The checks live in sg_block_cases.h and run under plain TEST, without the simulated machine the
// SgTable tests use.
TEST(SgBlocks, ChainAtTheBlockBoundary) { sg_block_cases::check_block_layouts(); }

TEST(SgBlocks, FailedAllocationLeavesAFreeableTable)
{
    sg_block_cases::check_failed_allocation_leaves_a_freeable_table();
}

namespace {

// Slots in a full block. When another block follows, the last slot holds the link, so a chained
// full block carries N - 1 entries.
constexpr u32 N = SG_ENTRIES_PER_BLOCK;

using SgTable = SimTest;

// One table entry reduced to plain numbers, so whole lists can be compared with == and printed
// when they differ.
struct run_desc {
    u32 pfn;
    u32 offset;
    u32 length;

    bool operator==(const run_desc&) const = default;
};

std::ostream& operator<<(std::ostream& os, const run_desc& r)
{
    return os << "{pfn " << r.pfn << ", offset " << r.offset << ", length " << r.length << "}";
}

// Flattens a table into its runs. sg_next_entry steps over link slots and returns null after the
// last entry, so the result does not show how the list is split into blocks.
std::vector<run_desc> runs_of(sg_entry* first)
{
    std::vector<run_desc> runs;
    for (sg_entry* e = first; e; e = sg_next_entry(e))
        runs.push_back({zuv_page_to_pfn(sg_entry_page(e)), e->offset, e->length});
    return runs;
}

// Looks up page records by frame number without allocating, so tests can choose frames that are
// adjacent or not.
std::vector<page*> pages_of(std::initializer_list<u32> pfns)
{
    std::vector<page*> pages;
    for (u32 pfn : pfns)
        pages.push_back(zuv_pfn_to_page(pfn));
    return pages;
}

// Physical address of byte t of the list.
u32 table_phys(sg_entry* first, u32 t)
{
    for (sg_entry* e = first; e; e = sg_next_entry(e)) {
        // The comparison is strict because a byte equal to the length belongs to the next entry.
        // With runs of 8092 and 7908 bytes, byte 8092 becomes byte 0 of the second run.
        if (t < e->length)
            return zuv_page_to_phys(sg_entry_page(e)) + e->offset + t;
        t -= e->length;
    }
    ADD_FAILURE() << "byte beyond the list";
    return 0;
}

// Fills every size class once and backs the page records of the first free
// pages, so that a page count taken afterwards is not moved by one-time
// set-up.
void warm_up()
{
    for (usize size = 16; size <= host_page_size; size *= 2)
        kfree(kmalloc(size, ALLOC_KERNEL));
    void* pages[4];
    // All four are held before the first is freed, so four different pages are touched rather than
    // one page four times.
    for (void*& p : pages)
        p = alloc_pages_addr(ALLOC_KERNEL, 0);
    for (void* p : pages)
        pages_free_by_addr(p, 0);
}

// Starves the host's small-block supply and empties the allocator's size
// classes; pages stay available.
std::vector<void*> drain_small_blocks(sim::machine& m)
{
    // The supply has to fail before the loops start: they run until kmalloc returns null, which a
    // working supply would keep putting off. The caller must lift the failure and kfree the
    // returned pointers.
    m.fail_calls("KernelAlloc", 1000);
    std::vector<void*> held;
    for (usize size = 16; size <= host_page_size; size *= 2) {
        while (void* p = kmalloc(size, ALLOC_KERNEL))
            held.push_back(p);
    }
    return held;
}

}  // namespace

TEST_F(SgTable, FullBlocksArePagesAndEveryBlockIsFreed)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        warm_up();
        // Taken after warm_up, so any later difference in free pages is a block the table code did
        // not give back.
        u32 baseline = machine().mem().free_pages();
        sg_list_table t;
        // 2 * N entries take three blocks: two full ones with N - 1 entries each and a short one
        // with the remaining 2.
        ASSERT_EQ(sg_table_alloc(&t, 2 * N, ALLOC_KERNEL), 0);
        EXPECT_EQ(host_addr(t.first) % host_page_size, 0u) << "a full block is one page";
        sg_entry* e = t.first;
        // N - 2 steps from entry 0 stop at slot N - 2, the last one in the block that holds data.
        // The next step must follow the link in slot N - 1 into the second block.
        for (u32 i = 0; i < N - 2; i++)
            e = sg_next_entry(e);
        sg_entry* second = sg_next_entry(e);
        EXPECT_EQ(second, sg_link_target(&t.first[N - 1]));
        EXPECT_EQ(host_addr(second) % host_page_size, 0u);
        // Link slots are not counted.
        EXPECT_EQ(sg_count_entries(t.first), 2 * N);
        sg_table_free(&t);
        EXPECT_EQ(t.first, nullptr);
        EXPECT_EQ(machine().mem().free_pages(), baseline);

        // The second page block fails: the first goes back.
        machine().fail_calls("AllocKernelSpace", 1, 1);
        // The failure setting lets one page allocation through and fails the next, so there is
        // already a block to undo when the error comes.
        EXPECT_EQ(sg_table_alloc(&t, 3 * N, ALLOC_KERNEL), -ENOMEM);
        EXPECT_EQ(t.first, nullptr);
        EXPECT_EQ(machine().mem().free_pages(), baseline);

        // The small block after a page block fails.
        std::vector<void*> held = drain_small_blocks(machine());
        // N + 1 entries need a page block with N - 1 of them and a small block for the other 2.
        // Only the small block can fail here, because pages are still available.
        EXPECT_EQ(sg_table_alloc(&t, N + 1, ALLOC_KERNEL), -ENOMEM);
        EXPECT_EQ(t.first, nullptr);
        machine().fail_calls("KernelAlloc", 0);
        for (void* p : held)
            kfree(p);
        EXPECT_EQ(machine().mem().free_pages(), baseline);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(SgTable, FromPagesMergesConsecutivePagesUpToTheSegment)
{
    struct {
        const char* what;
        std::vector<u32> pfns;
        // Applies to the first page only; later runs start at offset 0.
        u32 offset;
        // Bytes covered in total, counted from the offset. For frames 1, 2, 4, 5 with offset 100
        // and 16000 bytes, the first run gets 2 * 4096 - 100 = 8092 and the second the remaining
        // 7908.
        u64 size;
        // Rounded down to whole pages before use: 8191 allows one page per entry, 8192 allows two.
        u32 max_seg;
        // The number of entries follows from the pages, not the size. In the last row 5000 bytes
        // already fit in the first run, yet frames 4 and 5 still get an entry, with length 0.
        std::vector<run_desc> runs;
    } cases[] = {
        {"one run", {10, 11, 12, 13}, 100, 16000, 65536, {{10, 100, 16000}}},
        {"two runs", {1, 2, 4, 5}, 100, 16000, 65536, {{1, 100, 8092}, {4, 0, 7908}}},
        {"a page per segment",
         {10, 11, 12, 13},
         100,
         16000,
         4096,
         {{10, 100, 3996}, {11, 0, 4096}, {12, 0, 4096}, {13, 0, 3812}}},
        {"segment rounded down to pages", {10, 11, 12, 13}, 0, 16384, 8191,
         {{10, 0, 4096}, {11, 0, 4096}, {12, 0, 4096}, {13, 0, 4096}}},
        {"two pages per segment", {10, 11, 12, 13}, 0, 16384, 8192, {{10, 0, 8192}, {12, 0, 8192}}},
        {"descending frames do not merge", {7, 6, 5}, 0, 12288, 65536, {{7, 0, 4096}, {6, 0, 4096}, {5, 0, 4096}}},
        {"no more than size bytes", {1, 2, 4, 5}, 100, 5000, 65536, {{1, 100, 5000}, {4, 0, 0}}},
    };
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<page*> pages;
            for (u32 pfn : c.pfns)
                pages.push_back(zuv_pfn_to_page(pfn));
            sg_list_table t;
            ASSERT_EQ(sg_table_from_pages(&t, pages.data(), static_cast<u32>(pages.size()), c.offset, c.size,
                                          c.max_seg, ALLOC_KERNEL),
                      0);
            EXPECT_EQ(runs_of(t.first), c.runs);
            EXPECT_EQ(t.entry_count, c.runs.size());
            EXPECT_EQ(t.mapped_count, c.runs.size());
            // The end mark must sit on the final entry itself, or a walk would run on into unused
            // slots.
            EXPECT_TRUE(sg_is_last(sg_last_entry(t.first, t.entry_count)));
            sg_table_free(&t);
        }
        EXPECT_EQ(machine().debug_board().text(), "") << "the slot count matched every time";

        // Refusals.
        auto pages = pages_of({10, 11});
        // Zeroed at the start so that the null check after the three refusals shows that none of
        // them attached a block.
        sg_list_table t{};
        // A limit of 100 bytes rounds down to no pages at all, so no entry could hold anything. It
        // is refused with a warning.
        EXPECT_EQ(sg_table_from_pages(&t, pages.data(), 2, 0, 8192, 100, ALLOC_KERNEL), -EINVAL);
        EXPECT_TRUE(contains(machine().debug_board().text(), "WARNING: at lib/scatterlist:456"));
        EXPECT_EQ(sg_table_from_pages(&t, pages.data(), 2, 4096, 8192, 65536, ALLOC_KERNEL), -EINVAL)
            << "an offset beyond the first page";
        EXPECT_EQ(sg_table_from_pages(&t, pages.data(), 0, 0, 0, 65536, ALLOC_KERNEL), -EINVAL) << "no pages";
        EXPECT_EQ(t.first, nullptr);
    });
}

TEST_F(SgTable, FromPagesChainsBlocksAndFreesThemAll)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // Every other frame: one entry per page.
        std::vector<page*> pages;
        // With a gap after every frame nothing merges, so 2 * N + 3 pages need as many entries: N
        // - 1, N - 1 and 5 over three blocks.
        for (u32 i = 0; i < 2 * N + 3; i++)
            pages.push_back(zuv_pfn_to_page(1000 + 2 * i));
        warm_up();
        u32 baseline = machine().mem().free_pages();
        sg_list_table t;
        ASSERT_EQ(sg_table_from_pages(&t, pages.data(), static_cast<u32>(pages.size()), 0,
                                      static_cast<u64>(pages.size()) * 4096, 65536, ALLOC_KERNEL),
                  0);
        auto runs = runs_of(t.first);
        ASSERT_EQ(runs.size(), pages.size());
        for (u32 i = 0; i < runs.size(); i++)
            EXPECT_EQ(runs[i], (run_desc{1000 + 2 * i, 0, 4096})) << i;
        EXPECT_EQ(t.entry_count, pages.size());
        sg_table_free(&t);
        EXPECT_EQ(machine().mem().free_pages(), baseline);
        EXPECT_EQ(machine().debug_board().text(), "");

        // No page for the second block: nothing stays allocated.
        machine().fail_calls("AllocKernelSpace", 1, 1);
        // The first block is already filled when the second allocation fails, and the call must
        // free it itself.
        EXPECT_EQ(sg_table_from_pages(&t, pages.data(), static_cast<u32>(pages.size()), 0,
                                      static_cast<u64>(pages.size()) * 4096, 65536, ALLOC_KERNEL),
                  -ENOMEM);
        EXPECT_EQ(machine().mem().free_pages(), baseline);
    });
}

TEST_F(SgTable, AppendingContinuesTheLastRun)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // Fixes the segment limit at 65536 bytes, so the cases vary only in pages, offset, size
        // and to_come, the number of pages that later calls are still expected to add.
        auto append = [](sg_table_builder* b, std::vector<page*> pages, u32 offset, u64 size, u32 to_come) {
            return sg_append_table_from_pages(b, pages.data(), static_cast<u32>(pages.size()), offset, size, 65536,
                                              to_come, ALLOC_KERNEL);
        };

        // Pages that follow the last run grow it.
        sg_table_builder b{};
        // Frames 20 and 21 make a run of 8192 bytes. Frames 22 and 23 follow directly, so the
        // second call lengthens that entry to 16384 instead of adding one.
        ASSERT_EQ(append(&b, pages_of({20, 21}), 0, 8192, 2), 0);
        ASSERT_EQ(append(&b, pages_of({22, 23}), 0, 8192, 0), 0);
        EXPECT_EQ(runs_of(b.table.first), (std::vector<run_desc>{{20, 0, 16384}}));
        EXPECT_EQ(b.table.entry_count, 1u);
        EXPECT_TRUE(sg_is_last(b.last));
        // A finished list still takes pages that grow its last run, but
        // has no room for another.
        ASSERT_EQ(append(&b, pages_of({24}), 0, 4096, 0), 0);
        // Frame 40 does not follow frame 24 and would need a new entry. The refusal must leave the
        // list as it was, at 16384 + 4096 = 20480 bytes.
        EXPECT_EQ(append(&b, pages_of({40}), 0, 4096, 0), -EINVAL);
        EXPECT_EQ(runs_of(b.table.first), (std::vector<run_desc>{{20, 0, 20480}}));
        // Frame 25 would continue the run, so the offset alone causes this refusal. A run can only
        // grow from the start of a page.
        EXPECT_EQ(append(&b, pages_of({25}), 100, 4096, 0), -EINVAL) << "an offset after the first call";
        EXPECT_TRUE(contains(machine().debug_board().text(), "WARNING: at lib/scatterlist:468"));
        sg_table_builder_free(&b);

        // A run that ends inside its page is not continued.
        b = {};
        // Frame 31 follows frame 30, but the first run stops at byte 100. One merged entry would
        // wrongly cover the rest of page 30, so two entries are needed.
        ASSERT_EQ(append(&b, pages_of({30}), 0, 100, 1), 0);
        ASSERT_EQ(append(&b, pages_of({31}), 0, 4096, 0), 0);
        EXPECT_EQ(runs_of(b.table.first), (std::vector<run_desc>{{30, 0, 100}, {31, 0, 4096}}));
        sg_table_builder_free(&b);

        // No block for the new run: the grown run shrinks back.
        b = {};
        ASSERT_EQ(append(&b, pages_of({50}), 0, 4096, 1), 0);
        machine().fail_calls("AllocKernelSpace", 1);
        // Frame 51 first grows the run to 8192 bytes, then frame 60 needs an entry and the
        // allocation fails. The growth has to be undone: a run left at 8192 would already end
        // after frame 51, and the retry below could not join that frame to it.
        EXPECT_EQ(append(&b, pages_of({51, 60}), 0, 8192, 1000), -ENOMEM);
        EXPECT_EQ(b.last->length, 4096u);
        EXPECT_EQ(b.table.entry_count, 1u);
        // The same pages go in again with nothing more to come, and the result matches a list that
        // never saw the failure.
        ASSERT_EQ(append(&b, pages_of({51, 60}), 0, 8192, 0), 0);
        EXPECT_EQ(runs_of(b.table.first), (std::vector<run_desc>{{50, 0, 8192}, {60, 0, 4096}}));
        sg_table_builder_free(&b);
    });
}

TEST_F(SgTable, BuilderFreesShortBlocksBeforeAFullOne)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        auto first = pages_of({70});
        std::vector<page*> more;
        // Gaps between the frames again force one entry per page.
        for (u32 i = 0; i < N + 5; i++)
            more.push_back(zuv_pfn_to_page(2000 + 2 * i));
        warm_up();
        u32 baseline = machine().mem().free_pages();
        // A first call that expects one more page gets a 2-slot block; the
        // second chains a full page block and one more after it.
        sg_table_builder b{};
        ASSERT_EQ(sg_append_table_from_pages(&b, first.data(), 1, 0, 4096, 65536, 1, ALLOC_KERNEL), 0);
        // The first block's second slot becomes the link, so it keeps 1 entry. The page block
        // takes N - 1 and the last block 6, which adds up to N + 6.
        ASSERT_EQ(sg_append_table_from_pages(&b, more.data(), N + 5, 0, (N + 5) * 4096ull, 65536, 0, ALLOC_KERNEL),
                  0);
        EXPECT_EQ(sg_count_entries(b.table.first), N + 6);
        EXPECT_EQ(b.table.entry_count, N + 6);
        // The short block comes first here, so freeing cannot assume that every block before the
        // last is a full page.
        sg_table_builder_free(&b);
        EXPECT_EQ(b.table.first, nullptr);
        EXPECT_EQ(machine().mem().free_pages(), baseline);
    });
}

namespace {

// A table over pages 0, 1, 3 and 4 of eight contiguous ones: two runs of
// 8092 and 7908 bytes.
struct paged_table {
    // Stays null when the allocation fails, and the destructor then has no pages to return.
    page* block = nullptr;
    // Zeroed, so that freeing it is harmless even if the constructor stopped before building a
    // table.
    sg_list_table table{};

    // A constructor cannot return an error, so failure shows as a null table.first, which each
    // test checks before going on.
    explicit paged_table(alloc_flags flags)
    {
        // Order 3 means 2 to the power 3, or eight contiguous pages.
        block = alloc_pages(flags, 3);
        if (!block)
            return;
        // Leaving out page 2 creates the gap that splits the table into two runs.
        page* pages[4] = {block, block + 1, block + 3, block + 4};
        if (sg_table_from_pages(&table, pages, 4, 100, 16000, 65536, ALLOC_KERNEL))
            table = {};
    }
    // The table goes first and then the pages its entries point to.
    ~paged_table()
    {
        sg_table_free(&table);
        if (block)
            pages_put_order(block, 3);
    }
    // Address of the block's first byte. The first byte of the table lies 100 bytes further on.
    u32 phys() const { return zuv_page_to_phys(block); }
};

}  // namespace

TEST_F(SgTable, PageWalkVisitsEveryPageOfEveryRun)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        paged_table pt(ALLOC_KERNEL);
        ASSERT_NE(pt.table.first, nullptr);
        // Frames are compared relative to the block, as its position in memory is up to the
        // allocator.
        u32 base = zuv_page_to_pfn(pt.block);
        sg_entry* second = sg_next_entry(pt.table.first);
        // Made-up device addresses, unrelated to the physical ones, so a walk that returned
        // physical addresses would fail.
        pt.table.first->dma_address = 0x100000;
        second->dma_address = 0x200000;
        struct {
            u32 entries;
            // Counts pages across the whole list, not within an entry: a start of 2 skips both
            // pages of the first run and begins at page 3.
            u32 start_page;
            std::vector<u32> pages;  // relative frames
            std::vector<u32> dma;
        } cases[] = {
            {2, 0, {0, 1, 3, 4}, {0x100000, 0x101000, 0x200000, 0x201000}},
            {2, 1, {1, 3, 4}, {0x101000, 0x200000, 0x201000}},
            {2, 2, {3, 4}, {0x200000, 0x201000}},
            {1, 0, {0, 1}, {0x100000, 0x101000}},
            {0, 0, {}, {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.entries << " entries from page " << c.start_page);
            std::vector<u32> seen, dma;
            sg_page_cursor cur;
            sg_page_iter_begin(&cur, pt.table.first, c.entries, c.start_page);
            while (sg_page_iter_advance(&cur)) {
                seen.push_back(zuv_page_to_pfn(sg_page_iter_page(&cur)) - base);
                // Steps by whole pages from the entry's DMA address. The second page of the first
                // run gives 0x101000, and the run's offset of 100 is not added.
                dma.push_back(sg_page_iter_dma_address(&cur));
            }
            EXPECT_EQ(seen, c.pages);
            EXPECT_EQ(dma, c.dma);
            seen.clear();
            // The first loop used the cursor up, so the DMA walk needs a new start.
            sg_page_iter_begin(&cur, pt.table.first, c.entries, c.start_page);
            while (sg_dma_page_iter_advance(&cur))
                seen.push_back(zuv_page_to_pfn(sg_page_iter_page(&cur)) - base);
            EXPECT_EQ(seen, c.pages) << "by the DMA length";
        }
    });
}

TEST_F(SgTable, CopyAndZeroWithASkip)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // Low pages have a permanent kernel address, while high pages must be mapped for each
        // access, so both paths of the copy helpers are run.
        for (alloc_flags flags : {ALLOC_KERNEL, ALLOC_KERNEL | ALLOC_HIGHMEM}) {
            SCOPED_TRACE(flags & ALLOC_HIGHMEM ? "high memory" : "low memory");
            paged_table pt(flags);
            ASSERT_NE(pt.table.first, nullptr);
            sg_entry* first = pt.table.first;
            u32 n = pt.table.entry_count;
            // Reaches the bytes by physical address, without the mapping code under test.
            auto ram = [&](u32 phys) -> u8& { return *machine().mem().ram(phys); };
            // Fills all eight pages, including the parts outside the table, so a stray write
            // anywhere in the block can be seen.
            for (u32 i = 0; i < 8 * host_page_size; i++)
                ram(pt.phys() + i) = 0xee;

            std::vector<u8> pattern(16000);
            // The factor 7 alone repeats every 256 bytes and would make all pages look alike. The
            // i / 251 term shifts it: byte 0 is 0 but byte 4096 is 16, so swapped pages are
            // noticed.
            for (u32 i = 0; i < pattern.size(); i++)
                pattern[i] = static_cast<u8>(i * 7 + i / 251);
            EXPECT_EQ(sg_copy_from_buf(first, n, pattern.data(), pattern.size()), 16000u);
            for (u32 t = 0; t < 16000; t++)
                ASSERT_EQ(ram(table_phys(first, t)), pattern[t]) << "byte " << t;
            EXPECT_EQ(ram(pt.phys() + 99), 0xee) << "before the first run";
            EXPECT_EQ(ram(pt.phys() + 2 * host_page_size), 0xee) << "the page between the runs";
            // The second run has 7908 = 4096 + 3812 bytes from the start of page 3, so it ends
            // just before byte 3812 of page 4.
            EXPECT_EQ(ram(pt.phys() + 4 * host_page_size + 3812), 0xee) << "after the second run";

            struct {
                usize skip, len, copied;
            } reads[] = {
                {5000, 6000, 6000},   // across the end of the first run
                {0, 16000, 16000},
                {15000, 5000, 1000},  // the list ends first
                {16000, 10, 0},
                {20000, 10, 0},       // the skip is beyond the list
            };
            for (const auto& r : reads) {
                // The spare byte keeps index r.copied valid even when the full length is copied,
                // and its 0x55 shows whether anything was written past the reported count.
                std::vector<u8> out(r.len + 1, 0x55);
                EXPECT_EQ(sg_copy_to_buf_at(first, n, out.data(), r.len, r.skip), r.copied) << "skip " << r.skip;
                EXPECT_EQ(std::memcmp(out.data(), pattern.data() + r.skip, r.copied), 0) << "skip " << r.skip;
                EXPECT_EQ(out[r.copied], 0x55) << "skip " << r.skip;
            }
            EXPECT_EQ(sg_copy_from_buf_at(first, n, pattern.data(), 10, 20000), 0u);

            // The length comes before the skip: 3000 bytes from byte 7000, which crosses the end
            // of the first run at 8092.
            EXPECT_EQ(sg_zero_range(first, n, 3000, 7000), 3000u);
            // Checks ten bytes on either side of the range too, to catch an error of one at its
            // edges.
            for (u32 t = 6990; t < 10010; t++) {
                u8 want = t >= 7000 && t < 10000 ? 0 : pattern[t];
                ASSERT_EQ(ram(table_phys(first, t)), want) << "byte " << t;
            }
            EXPECT_EQ(zuv_preempt_count, 0u) << "every short-lived mapping was undone";
            // Low pages always have an address; a high page that still had one here would be a
            // mapping left behind.
            for (u32 i = 0; i < 8; i++)
                EXPECT_EQ(page_address(pt.block + i) != nullptr, !(flags & ALLOC_HIGHMEM)) << "page " << i;
        }
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(SgTable, MapCursorSpansStayWithinOnePage)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        paged_table pt(ALLOC_KERNEL | ALLOC_HIGHMEM);
        ASSERT_NE(pt.table.first, nullptr);
        // Each byte holds its own position in the list modulo 256, so any mapped byte tells where
        // it came from.
        for (u32 t = 0; t < 16000; t++)
            *machine().mem().ram(table_phys(pt.table.first, t)) = static_cast<u8>(t);

        // Without the short-lived flag, high pages are mapped with kmap and
        // given back at each step.
        sg_map_cursor m;
        sg_map_iter_begin(&m, pt.table.first, pt.table.entry_count, SG_MAP_FROM_TABLE);
        std::vector<usize> lengths;
        u32 t = 0;
        while (sg_map_iter_next(&m)) {
            ASSERT_NE(page_address(m.pg), nullptr);
            // An entry may cover several pages, but high pages are mapped one at a time. The first
            // span starts at 100 with 3996 bytes and ends exactly at 4096.
            EXPECT_LE((host_addr(m.addr) & (host_page_size - 1)) + m.length, host_page_size);
            for (usize i = 0; i < m.length; i++)
                ASSERT_EQ(static_cast<u8*>(m.addr)[i], static_cast<u8>(t + i)) << "byte " << t + i;
            t += static_cast<u32>(m.length);
            lengths.push_back(m.length);
        }
        sg_map_iter_stop(&m);
        // The first run of 8092 bytes is split at its page boundary into 3996 and 4096, the second
        // into 4096 and 3812.
        EXPECT_EQ(lengths, (std::vector<usize>{3996, 4096, 4096, 3812}));
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(page_address(pt.block + i), nullptr) << "page " << i << " unmapped";

        // A span consumed in part: the next one starts where it stopped.
        sg_map_iter_begin(&m, pt.table.first, pt.table.entry_count, SG_MAP_FROM_TABLE | SG_MAP_ATOMIC);
        ASSERT_TRUE(sg_map_iter_next(&m));
        // Only 10 of the 3996 bytes are taken, so the next step returns to the same page with 3986
        // left, starting at the byte whose value is 10.
        m.consumed = 10;
        ASSERT_TRUE(sg_map_iter_next(&m));
        EXPECT_EQ(m.length, 3986u);
        EXPECT_EQ(*static_cast<u8*>(m.addr), 10);
        EXPECT_EQ(zuv_preempt_count, 1u) << "a short-lived mapping is held";
        // More consumed than mapped: warned, and the walk goes on at the
        // next page.
        m.consumed = m.length + 1;
        ASSERT_TRUE(sg_map_iter_next(&m));
        EXPECT_TRUE(contains(machine().debug_board().text(), "WARNING: at lib/scatterlist:914"));
        EXPECT_EQ(m.length, 4096u);
        // Byte 3996 of the list is the first one on the second page. Its value is 3996 modulo 256,
        // or 156.
        EXPECT_EQ(*static_cast<u8*>(m.addr), static_cast<u8>(3996));
        // The walk is left early with a mapping still held, so stop has to undo it and bring the
        // preempt count back to 0.
        sg_map_iter_stop(&m);
        EXPECT_EQ(zuv_preempt_count, 0u);

        sg_map_iter_begin(&m, pt.table.first, pt.table.entry_count, 0);
        EXPECT_TRUE(contains(machine().debug_board().text(), "WARNING: at lib/scatterlist:792")) << "no direction";
    });
}

TEST_F(SgTable, OneEntryListsAndCounts)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        auto* buf = static_cast<u8*>(kmalloc(100, ALLOC_KERNEL));
        ASSERT_NE(buf, nullptr);
        std::memset(buf, 0, 100);
        sg_entry one;
        // Starts from garbage, so the end and link marks checked below must have been set by
        // sg_entry_init_one rather than found in cleared memory.
        std::memset(&one, 0xff, sizeof one);
        // Covers buf[10] to buf[59]. The zeroed byte at buf[60] is the first one outside and must
        // survive the 80-byte copy, which stops at 50.
        sg_entry_init_one(&one, buf + 10, 50);
        EXPECT_EQ(sg_entry_page(&one), zuv_virt_to_page(buf));
        EXPECT_EQ(one.offset, host_addr(buf + 10) & (host_page_size - 1));
        EXPECT_EQ(one.length, 50u);
        EXPECT_TRUE(sg_is_last(&one));
        EXPECT_FALSE(sg_is_link(&one));
        EXPECT_EQ(sg_copy_from_buf(&one, 1, "hello", 6), 6u);
        EXPECT_STREQ(reinterpret_cast<char*>(buf + 10), "hello");
        EXPECT_EQ(sg_copy_from_buf(&one, 1, std::string(80, 'x').data(), 80), 50u) << "no more than the entry";
        EXPECT_EQ(buf[60], 0);
        kfree(buf);

        sg_list_table t;
        ASSERT_EQ(sg_table_alloc(&t, 3, ALLOC_KERNEL), 0);
        u32 i = 0;
        // Gives the three entries frames 100 to 102 with 4096 bytes each, 12288 in total.
        for (sg_entry* e = t.first; e; e = sg_next_entry(e), i++)
            sg_set_page(e, zuv_pfn_to_page(100 + i), 4096, 0);
        struct {
            u64 len;
            // Entries needed to cover len bytes: 5000 reaches into the second page, so 2. One byte
            // more than the list holds, 12289, is an error rather than a count of 3.
            int entries;
        } cases[] = {{0, 0}, {1, 1}, {4096, 1}, {5000, 2}, {12288, 3}, {12289, -EINVAL}, {20000, -EINVAL}};
        for (const auto& c : cases)
            EXPECT_EQ(sg_count_entries_for_len(t.first, c.len), c.entries) << c.len << " bytes";
        EXPECT_EQ(sg_count_entries(t.first), 3u);
        EXPECT_EQ(sg_last_entry(t.first, 3), &t.first[2]);
        sg_table_free(&t);
    });
}
