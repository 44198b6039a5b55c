// DMA mappings: identity addresses, scatter-gather mapping across chained
// blocks, coherent allocations and the 32-bit mask rule.
#include "runtime/memory_fixture.h"

#include "host/memory.h"

#include <vantu/dma-mapping.h>
#include <vantu/errno.h>

#include <string>

using namespace vmod;

namespace {

using DmaMappings = MemoryTest;

}  // namespace

// Puts each mask through both store calls and the query, which must agree: 0 goes with 1, and -EIO
// goes with 0. In this table a mask passes when its low 32 bits are all set or a higher bit is
// set, so 0xfffffffe fails by a single bit.
TEST_F(DmaMappings, MasksThatCannotReachAllMemoryAreRefused)
{
    struct {
        u64 mask;
        int result;
    } cases[] = {
        {0xffffffffull, 0},
        {0xfffffffeull, -EIO},
        {0x00ffffffull, -EIO},
        {0, -EIO},
        {0x100000000ull, 0},  // upper half set: usable
        {0xfffffffffull, 0},
        {~0ull, 0},
    };
    zuv_device dev = {};
    u64 stored = 0x1234;
    for (const auto& c : cases) {
        dev.dma_mask = &stored;
        // Both masks go back to marker values before each row. A refused store must leave the
        // marker in place, and without the reset a mask kept from the row before could hide a
        // wrong write.
        stored = 0x1234;
        dev.coherent_dma_mask = 0x5678;
        EXPECT_EQ(dma_mask_store(&dev, c.mask), c.result) << std::hex << c.mask;
        EXPECT_EQ(stored, c.result ? 0x1234 : c.mask) << std::hex << c.mask;
        EXPECT_EQ(dma_coherent_mask_store(&dev, c.mask), c.result) << std::hex << c.mask;
        EXPECT_EQ(dev.coherent_dma_mask, c.result ? 0x5678 : c.mask) << std::hex << c.mask;
        EXPECT_EQ(dma_mask_supported(&dev, c.mask), c.result ? 0 : 1) << std::hex << c.mask;
    }
    dev.dma_mask = nullptr;
    EXPECT_EQ(dma_mask_store(&dev, 0xffffffffull), 0) << "a device without a mask pointer accepts it";
    EXPECT_EQ(dma_max_segment_size(&dev), 0xffffffffu);
    EXPECT_EQ(dma_required_mask(&dev), 0xffffffffull);
}

// A device that reaches fewer than 32 address bits (30 on the oldest
// chipsets) is usable when its mask covers every page of RAM.
TEST_F(DmaMappings, NarrowMasksAreUsableWhenTheyReachAllOfRam)
{
    run_mm([&] {
        zuv_meminfo_record info;
        zuv_meminfo(&info);
        u64 ram = static_cast<u64>(info.total_ram) * info.mem_unit;
        // The bounds keep the table below valid. Above 1 GB the 30-bit mask would no longer reach
        // the top of RAM and its expected 0 would be wrong.
        ASSERT_GT(ram, 1u << 24);
        ASSERT_LE(ram, 1ull << 30) << "the test machine has more than 1 GB";
        u64 below = 1;
        // Ends at the largest power of two strictly below the RAM size. With 512 MB it stops at
        // 256 MB, as twice that is not less than 512 MB, so the mask below - 1 reaches just the
        // lower half.
        while (below * 2 < ram)
            below *= 2;
        struct {
            u64 mask;
            int result;
        } cases[] = {
            {(1ull << 30) - 1, 0},             // 30 bits
            {(1ull << 31) - 1, 0},
            {below - 1, -EIO},                 // misses the top of RAM
            {((1ull << 30) - 1) & ~0xfffull, -EIO},  // not a run of low bits
        };
        zuv_device dev = {};
        u64 stored = 0;
        dev.dma_mask = &stored;
        for (const auto& c : cases) {
            EXPECT_EQ(dma_mask_store(&dev, c.mask), c.result) << std::hex << c.mask;
            EXPECT_EQ(dma_coherent_mask_store(&dev, c.mask), c.result) << std::hex << c.mask;
        }
        // The refused rows come last in the table, so the field still holds the 31-bit mask stored
        // by the second row. Reordering the rows changes this value.
        EXPECT_EQ(dev.coherent_dma_mask, (1ull << 31) - 1);
    });
}

TEST_F(DmaMappings, PagesAndScatterListsMapToTheirPhysicalAddresses)
{
    run_mm([&] {
        page* pages[5];
        for (auto& pg : pages) {
            pg = alloc_pages(ALLOC_KERNEL | ALLOC_HIGHMEM, 0);
            ASSERT_NE(pg, nullptr);
        }
        EXPECT_EQ(dma_page_phys(nullptr, pages[0], 0x10, 64, DMA_TO_DEVICE), zuv_page_to_phys(pages[0]) + 0x10);
        EXPECT_EQ(dma_resource_map(nullptr, 0xfed00000, 4096, DMA_BIDIRECTIONAL, 0), 0xfed00000u);

        // Blocks of two entries: the walk follows the links between them.
        sg_list_table table = {};
        ASSERT_EQ(sg_table_alloc_blocks(&table, 5, 2, ALLOC_KERNEL, sg_block_alloc), 0);
        sg_entry* e = table.first;
        // Each entry gets its own offset and runs to the end of its page: entry 3 starts at 24 and
        // is 4072 bytes long with 4096-byte pages. The differing offsets show an address computed
        // without them.
        for (u32 i = 0; i < 5; i++, e = sg_next_entry(e))
            sg_set_page(e, pages[i], PAGE_SIZE - 8 * i, 8 * i);
        // Cleared first, so that the 5 checked below must come from the map call.
        table.mapped_count = 0;
        ASSERT_EQ(dma_sg_table_map(nullptr, &table, DMA_BIDIRECTIONAL, 0), 0);
        EXPECT_EQ(table.mapped_count, 5u);
        e = table.first;
        for (u32 i = 0; i < 5; i++, e = sg_next_entry(e))
            EXPECT_EQ(e->dma_address, zuv_page_to_phys(pages[i]) + 8 * i) << i;
        EXPECT_EQ(dma_sg_map(nullptr, table.first, 2, DMA_TO_DEVICE), 2);
        dma_sg_table_unmap_nop(nullptr, &table, DMA_BIDIRECTIONAL, 0);
        // The block size and entry count match those of the allocation. This frees the list and
        // not the pages, which the loop after it gives back.
        sg_table_free_blocks(&table, 2, 5, sg_block_free);
        for (page* pg : pages)
            pages_put_order(pg, 0);
    });
}

TEST_F(DmaMappings, CoherentMemoryIsZeroedContiguousAndGoesBack)
{
    run_mm([&] {
        dma_addr_t dma = 0;
        // ALLOC_HIGHMEM is passed on purpose: the memory must still have a CPU address that can be
        // read and converted to a physical one.
        auto* cpu = static_cast<u8*>(dma_alloc_coherent(nullptr, 12 * 1024, &dma, ALLOC_KERNEL | ALLOC_HIGHMEM));
        ASSERT_NE(cpu, nullptr);
        EXPECT_EQ(dma, zuv_virt_to_phys(cpu)) << "the device address of the start";
        // Order 2: four pages, physically one run.
        for (u32 i = 0; i < 4; i++) {
            EXPECT_EQ(zuv_virt_to_phys(cpu + i * PAGE_SIZE), dma + i * PAGE_SIZE) << i;
            EXPECT_TRUE(machine().mem().page_in_use(dma + i * PAGE_SIZE)) << i;
        }
        bool zero = true;
        // Reads 16 KB although 12 KB were asked for, because the rounded-up block must be zeroed
        // to its end.
        for (u32 i = 0; i < 16 * 1024; i++)
            zero &= cpu[i] == 0;
        EXPECT_TRUE(zero);
        // Takes the requested size, not the rounded one, and must still give back all four pages.
        dma_coherent_free(nullptr, 12 * 1024, cpu, dma);
        for (u32 i = 0; i < 4; i++)
            EXPECT_FALSE(machine().mem().page_in_use(dma + i * PAGE_SIZE)) << i;
        dma_coherent_free(nullptr, 4096, nullptr, 0);

        machine().fail_calls("AllocPages", 1);
        // A marker value: a failed allocation returns null and must leave the caller's device
        // address alone.
        dma = 0x77;
        EXPECT_EQ(dma_alloc_coherent(nullptr, 8192, &dma, ALLOC_KERNEL), nullptr);
        EXPECT_EQ(dma, 0x77u);
    });
}
