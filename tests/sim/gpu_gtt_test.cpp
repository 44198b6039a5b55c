// The global GTT and the aperture: page-table entries written through BAR 0
// decide which RAM page each aperture page shows.
#include "gpu_support.h"

#include <cstring>

using namespace gpu_test;

namespace {

struct gtt_case {
    const char* machine;
    u32 gtt_offset;  // in BAR 0
    u32 entry_bytes;
};

}  // namespace

class Aperture : public GpuTest, public testing::WithParamInterface<gtt_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }

    // Writes entry n (valid) for a page, as the driver would.
    void bind(volatile u8* gtt, u32 n, u32 phys)
    {
        if (GetParam().entry_bytes == 8)
            cpu_mmio_write64(gtt + 8 * n, static_cast<u64>(phys) | 1);
        else
            cpu_mmio_write32(gtt + 4 * n, phys | 1);
    }
};

// CPU writes through a mapping of the aperture land in the bound page;
// rebinding the entry moves the mapping to the new page at once; an entry
// that is not valid shows the scratch page.
TEST_P(Aperture, WritesLandInTheBoundPageAndFollowARebind)
{
    const gtt_case& c = GetParam();
    run([&] {
        auto* gtt = static_cast<volatile u8*>(MapIoMem(bar0 + c.gtt_offset, 4 * host_page_size, host_pg_kernel_rw));
        auto* ap = static_cast<volatile u8*>(MapIoMem(aperture, 2 * host_page_size, host_pg_kernel_rw));
        ASSERT_NE(gtt, nullptr);
        ASSERT_NE(ap, nullptr);
        u32 first = AllocPage(), second = AllocPage();
        std::memset(machine().mem().ram(first), 0, host_page_size);
        std::memset(machine().mem().ram(second), 0x77, host_page_size);

        bind(gtt, 0, first);
        EXPECT_EQ(cpu_mmio_read32(gtt), first | 1) << "the entry reads back";
        cpu_mmio_write32(ap + 0x10, 0xcafe0001);
        u32 landed = 0;
        std::memcpy(&landed, machine().mem().ram(first) + 0x10, 4);
        EXPECT_EQ(landed, 0xcafe0001u);

        bind(gtt, 0, second);
        EXPECT_EQ(cpu_mmio_read32(ap + 0x10), 0x77777777u) << "the mapping did not follow the rebind";
        cpu_mmio_write32(ap + 0x20, 0xcafe0002);
        std::memcpy(&landed, machine().mem().ram(second) + 0x20, 4);
        EXPECT_EQ(landed, 0xcafe0002u);
        std::memcpy(&landed, machine().mem().ram(first) + 0x20, 4);
        EXPECT_EQ(landed, 0u) << "the old page still took writes";

        // Entry 1 was never bound: the scratch page is behind it.
        cpu_mmio_write32(ap + host_page_size, 0x5c5c5c5c);
        std::memcpy(&landed, machine().mem().ram(gpu().scratch_phys()), 4);
        EXPECT_EQ(landed, 0x5c5c5c5cu);
        // So is a valid entry pointing past RAM.
        bind(gtt, 1, 0xfffff000);
        EXPECT_EQ(cpu_mmio_read32(ap + host_page_size), 0x5c5c5c5cu);
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, Aperture,
                         testing::Values(gtt_case{"laptop", 8u << 20, 8}, gtt_case{"laptop-tgl", 8u << 20, 8},
                                         gtt_case{"g45", 2u << 20, 4}),
                         [](const auto& info) {
                             std::string n = info.param.machine;
                             return n == "laptop-tgl" ? std::string("tgl") : n;
                         });

// Stolen memory is RAM the firmware withheld; an entry can bind it like any
// other page.
TEST(GttEntries, StolenPagesBindAndFormatsDecodeTheirAddressBits)
{
    struct {
        sim::gpu::pte_format f;
        u64 pte;
        u64 page;
    } cases[] = {
        {sim::gpu::pte_format::gen8, 0x3c000001, 0x3c000000},
        {sim::gpu::pte_format::gen8, 0x3c000000, 0x1000},       // not valid: scratch
        {sim::gpu::pte_format::gen8, 0x13c000003, 0x1000},      // above RAM: scratch
        {sim::gpu::pte_format::gen6, 0x3c000007, 0x3c000000},   // cache bits ignored
        {sim::gpu::pte_format::gen6, 0x3c000011, 0x1000},       // address bit 32 set: above RAM
        {sim::gpu::pte_format::legacy, 0x3c000001, 0x3c000000},
        {sim::gpu::pte_format::legacy, 0x3c000101, 0x3c000000}, // bit 8 is not an address bit
        {sim::gpu::pte_format::legacy, 0x3c000011, 0x1000},
    };
    for (auto& c : cases) {
        sim::gpu::ggtt g(c.f, 4, 1ull << 30, 0x1000, nullptr);
        u32 bytes = g.entry_bytes();
        g.write(bytes, bytes, c.pte);
        EXPECT_EQ(g.page_of(1), c.page) << std::hex << c.pte;
        EXPECT_EQ(g.read(bytes, bytes), c.pte & (bytes == 8 ? ~0ull : 0xffffffffull));
        EXPECT_EQ(g.page_of(7), 0x1000u) << "past the table";
    }
}

// A store through a write-combining mapping of the GTT is posted: the one
// that opens a 64-byte line costs the line's burst, the next ones into that
// line an issue slot, where the same store through an uncached mapping waits
// for the device (and drains the line buffer); all land in the table.
TEST_P(Aperture, WriteCombinedStoresArePostedUncachedOnesWaitForTheDevice)
{
    const gtt_case& c = GetParam();
    const sim::machine_config& cfg = machine().config();
    run([&] {
        auto* wc = static_cast<volatile u8*>(
            MapIoMem(bar0 + c.gtt_offset, host_page_size, host_pg_kernel_rw | vmod::host_pg_write_through));
        auto* uc = static_cast<volatile u8*>(MapIoMem(bar0 + c.gtt_offset, host_page_size,
                                                      host_pg_kernel_rw | vmod::host_pg_write_through |
                                                          vmod::host_pg_cache_disable));
        u32 page = AllocPage();
        u64 t0 = machine().now_ns();
        cpu_mmio_write32(wc + c.entry_bytes, page | 1);
        u64 t1 = machine().now_ns();
        cpu_mmio_write32(wc + 2 * c.entry_bytes, page | 1);
        u64 t2 = machine().now_ns();
        cpu_mmio_write32(uc + 3 * c.entry_bytes, page | 1);
        u64 t3 = machine().now_ns();
        cpu_mmio_write32(wc + 4 * c.entry_bytes, page | 1);
        u64 t4 = machine().now_ns();
        cpu_mmio_write32(wc + 64 + c.entry_bytes, page | 1);
        u64 t5 = machine().now_ns();
        EXPECT_EQ(t1 - t0, cfg.wc_line_cost_ns) << "opens the line";
        EXPECT_EQ(t2 - t1, cfg.wc_store_cost_ns) << "into the open line";
        EXPECT_EQ(t3 - t2, cfg.mmio_cost_ns) << "uncached";
        EXPECT_EQ(t4 - t3, cfg.wc_line_cost_ns) << "the uncached store drained the buffer";
        EXPECT_EQ(t5 - t4, cfg.wc_line_cost_ns) << "the next line";
        EXPECT_LT(cfg.wc_store_cost_ns, cfg.op_cost_ns);
        EXPECT_EQ(cpu_mmio_read32(uc + 2 * c.entry_bytes), page | 1);
        EXPECT_EQ(cpu_mmio_read32(wc + 3 * c.entry_bytes), page | 1);
    });
}
