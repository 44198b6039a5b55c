// The oldest chipsets' GTT on simulated G45, Pineview, 915G, 965 and 830M
// machines: detection, the table and stolen sizes the host bridge and the
// page-table control register give, the flush page, entry writes as the
// GPU sees them, enabling, and the shared reference.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_gtt_legacy.h"

#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/scatterlist.h>

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr u32 gmch_ctrl_cfg = 0x52;
constexpr u32 ifpaddr_lo_cfg = 0x70;
constexpr u32 ifpaddr_hi_cfg = 0x74;
constexpr u32 pgtbl_ctl = 0x2020;
constexpr u32 pgtbl_ctl2 = 0x20c4;
constexpr u32 gfx_flsh_cntl = 0x2170;
constexpr u64 aperture_bytes = 256ull << 20;

// A PC with this host bridge and GPU; the host bridge's GMCH control word
// as the firmware left it.
sim::machine_config gmch_pc(u16 host, u16 gpu, u16 gmch_ctrl, std::map<u32, u32> regs = {})
{
    sim::machine_config cfg = pc_with(gpu_of(gpu, std::move(regs)), host);
    cfg.pci[0]->set_config(gmch_ctrl_cfg, 2, gmch_ctrl);
    return cfg;
}

// Inside a machine thread: the runtime, then the legacy probe with the
// host bridge at 0:0.0 and the GPU at 0:2.0.
int start_and_probe()
{
    if (zuv_runtime_init(nullptr) != 0)
        return -1;
    zuv_pci_dev* bridge = pci_dev_get_by_slot(0, 0, 0);
    zuv_pci_dev* gpu = pci_dev_lookup(0, gpu_devfn);
    return intel_gtt_legacy_probe(bridge, gpu, bridge);
}

struct gmch_sizes {
    u64 total = 0, aperture = 0, mappable = 0, stolen = 0;
};

gmch_sizes legacy_sizes()
{
    gmch_sizes s;
    intel_gtt_legacy_sizes(&s.total, &s.aperture, &s.mappable);
    s.stolen = intel_gtt_legacy_stolen_size();
    return s;
}

class LegacyGttG45 : public VyraTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("g45"); }
    sim::pci_function& host_bridge() { return *machine().pci().find(0, 0); }
};

}  // namespace

// The g45 machine: host bridge word 0x370 (a 2 MB table, 64 MB stolen), a
// 256 MB aperture, no flush page programmed by the firmware.
TEST_F(LegacyGttG45, ProbesTheTwoMegabyteTableAndItsSizes)
{
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        gmch_sizes s = legacy_sizes();
        EXPECT_EQ(s.total, 524288ull * 4096);
        EXPECT_EQ(s.mappable, aperture_bytes);
        EXPECT_EQ(s.aperture, sim::intel_gmadr);
        EXPECT_EQ(s.stolen, 64ull << 20);
        // The size code written into the page-table control, its second
        // control's enable cleared.
        EXPECT_EQ(gpu().regs().get(pgtbl_ctl) & 0xe, 8u);
        EXPECT_EQ(gpu().regs().get(pgtbl_ctl2) & 1, 0u);
        intel_gtt_legacy_remove();
    });
    EXPECT_TRUE(board_has("Intel G45/G43 Chipset\n"));
    EXPECT_TRUE(board_has("detected gtt size: 2097152K total, 262144K mappable\n"));
    EXPECT_TRUE(board_has("detected 65536K stolen memory\n"));
}

// The host hands out no bus range for a flush page: the chipset is not
// pointed at physical 0, and flushes fall back to the barrier.
TEST_F(LegacyGttG45, NoFlushPageWhenNoneCanBeAllocated)
{
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        intel_gtt_flush_chipset_writes();
        intel_gtt_legacy_remove();
    });
    EXPECT_EQ(host_bridge().config_read(ifpaddr_lo_cfg, 4), 0u);
    EXPECT_EQ(host_bridge().config_read(ifpaddr_hi_cfg, 4), 0u);
    EXPECT_TRUE(board_has("can't ioremap flush page - no chipset flushing\n"));
}

TEST_F(LegacyGttG45, FlushPageTheFirmwareProgrammedIsReused)
{
    constexpr u32 programmed = 0xfed98000 | 1;
    host_bridge().config_write(ifpaddr_lo_cfg, 4, programmed);
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        intel_gtt_flush_chipset_writes();
        intel_gtt_legacy_remove();
    });
    EXPECT_EQ(host_bridge().config_read(ifpaddr_lo_cfg, 4), programmed);
    EXPECT_EQ(host_bridge().config_read(ifpaddr_hi_cfg, 4), 0u);
    EXPECT_FALSE(board_has("can't ioremap flush page"));
}

// Entries as the GPU translates them: plain and snooped pages, a scatter
// table of two runs, then the range pointed back at the scratch page.
TEST_F(LegacyGttG45, EntriesReachTheGpuAndClearToTheScratchPage)
{
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        page* pages = alloc_pages(ALLOC_KERNEL, 2);
        ASSERT_NE(pages, nullptr);
        u32 base = zuv_page_to_phys(pages);

        intel_gtt_legacy_insert_page(base, 10, INTEL_GTT_MEM_USER);
        intel_gtt_legacy_insert_page(base + 4096, 11, INTEL_GTT_MEM_USER_CACHED);
        EXPECT_EQ(gpu().gtt().raw(10), base | 1);
        EXPECT_EQ(gpu().gtt().raw(11), (base + 4096) | 7);
        EXPECT_EQ(gpu().gtt().page_of(10), base);

        sg_list_table st{};
        ASSERT_EQ(sg_table_alloc(&st, 2, ALLOC_KERNEL), 0);
        sg_entry* a = st.first;
        sg_entry* b = sg_next_entry(a);
        sg_set_page(a, pages, 3 * 4096, 0);
        a->dma_address = base;
        sg_set_page(b, pages + 3, 4096, 0);
        b->dma_address = base + 3 * 4096;
        st.mapped_count = 2;
        intel_gtt_legacy_insert_sg(&st, 100, INTEL_GTT_MEM_USER);
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(gpu().gtt().page_of(100 + i), base + i * 4096) << "entry " << 100 + i;
        EXPECT_FALSE(gpu().gtt().valid(104));

        intel_gtt_legacy_clear_range(100, 4);
        u64 scratch = gpu().gtt().raw(100) & ~0xfffull;
        EXPECT_TRUE(gpu().gtt().valid(100));
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(gpu().gtt().raw(100 + i), scratch | 1) << "entry " << 100 + i;
        EXPECT_NE(scratch, base);
        EXPECT_EQ(gpu().gtt().raw(10), base | 1) << "outside the cleared range";

        sg_table_free(&st);
        pages_put_order(pages, 2);
        intel_gtt_legacy_remove();
    });
}

// G45 has no page-table enable bit: enabling writes the control value back
// between two flush-control clears, with nothing to read back.
TEST_F(LegacyGttG45, EnableWritesTheControlBetweenFlushes)
{
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        u32 ctl = gpu().regs().get(pgtbl_ctl);
        gpu().regs().record_trace(true, true);
        EXPECT_TRUE(intel_gtt_legacy_enable());
        auto trace = gpu().regs().trace();
        std::vector<std::pair<u32, u32>> writes;
        for (auto& w : trace)
            writes.push_back({w.offset, w.value});
        EXPECT_EQ(writes, (std::vector<std::pair<u32, u32>>{
                              {gfx_flsh_cntl, 0}, {pgtbl_ctl, ctl & ~1u}, {gfx_flsh_cntl, 0}}));
        intel_gtt_legacy_remove();
    });
}

// Every probe takes a reference; only the last remove lets go of the
// mappings, the scratch page and the chipset.
TEST_F(LegacyGttG45, TwoProbesNeedTwoRemovesAndLeaveNothingMapped)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        zuv_pci_dev* bridge = pci_dev_get_by_slot(0, 0, 0);
        zuv_pci_dev* gpu_dev = pci_dev_lookup(0, gpu_devfn);
        size_t ranges = machine().mem().kernel_space_ranges();

        ASSERT_EQ(intel_gtt_legacy_probe(bridge, gpu_dev, nullptr), 1);
        size_t probed = machine().mem().kernel_space_ranges();
        EXPECT_GT(probed, ranges);
        EXPECT_EQ(intel_gtt_legacy_probe(bridge, nullptr, nullptr), 1) << "found among the PCI devices";
        EXPECT_EQ(machine().mem().kernel_space_ranges(), probed) << "a second probe maps nothing";

        intel_gtt_legacy_remove();
        EXPECT_EQ(machine().mem().kernel_space_ranges(), probed);
        u64 total = 0;
        intel_gtt_legacy_sizes(&total, nullptr, nullptr);
        EXPECT_EQ(total, 524288ull * 4096) << "still in use after the first remove";

        intel_gtt_legacy_remove();
        EXPECT_EQ(machine().mem().kernel_space_ranges(), ranges);
        intel_gtt_legacy_sizes(&total, nullptr, nullptr);
        EXPECT_EQ(total, 0u);
        EXPECT_FALSE(intel_gtt_legacy_enable()) << "the chipset is forgotten";

        // A fresh probe after the last remove sets everything up again, and
        // gives its scratch page back. (Counted only now: the first probe
        // also backed the runtime's page records of the page it took.)
        u32 free_pages = machine().mem().free_pages();
        ASSERT_EQ(intel_gtt_legacy_probe(bridge, gpu_dev, nullptr), 1);
        intel_gtt_legacy_sizes(&total, nullptr, nullptr);
        EXPECT_EQ(total, 524288ull * 4096);
        EXPECT_LT(machine().mem().free_pages(), free_pages);
        intel_gtt_legacy_remove();
        EXPECT_EQ(machine().mem().kernel_space_ranges(), ranges);
        EXPECT_EQ(machine().mem().free_pages(), free_pages);
    });
}

TEST_F(LegacyGttG45, GpuOfAnotherVendorOrUnknownIdIsNotAChipset)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        zuv_pci_dev* bridge = pci_dev_get_by_slot(0, 0, 0);
        EXPECT_EQ(intel_gtt_legacy_probe(bridge, bridge, nullptr), 0) << "the host bridge's own id";
        intel_gtt_legacy_remove();  // nothing to drop
        EXPECT_FALSE(intel_gtt_legacy_enable());
    });
}

// ---------------------------------------------------------------------------
// Sizes by chipset: the table from the page-table control's size code
// (G33 class and later, after the GMCH control word on generation 5) or
// from the aperture (915), and stolen memory from the host bridge.

namespace {

struct gmch_size_case {
    const char* name;
    u16 host, gpu;
    u16 gmch_ctrl;
    std::map<u32, u32> regs;  // fixed register values
    u64 total_entries;
    u64 mappable_entries;
    u64 stolen;
    const char* message;
};

const gmch_size_case gmch_size_cases[] = {
    // Pineview: G33 class, the table size from the control's size code.
    {"pineview_512k", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 0 | 1}}, 131072, 65536, 0, "Intel GMA3150 Chipset"},
    {"pineview_256k", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 2 | 1}}, 65536, 65536, 0, nullptr},
    {"pineview_128k", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 4 | 1}}, 32768, 65536, 0, nullptr},
    {"pineview_1m", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 6 | 1}}, 262144, 65536, 0, nullptr},
    {"pineview_2m", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 8 | 1}}, 524288, 65536, 0, nullptr},
    {"pineview_1_5m", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 10 | 1}}, 393216, 65536, 0, nullptr},
    {"pineview_unknown_code", 0xa010, 0xa011, 0x0, {{pgtbl_ctl, 14 | 1}}, 131072, 65536, 0,
     "unknown page table size, assuming 512KB"},
    // 915G: the table covers the aperture; stolen size codes of bits 4-7.
    {"915g_no_stolen", 0x2580, 0x2582, 0x00, {}, 65536, 65536, 0, "no pre-allocated video memory detected"},
    {"915g_1m", 0x2580, 0x2582, 0x10, {}, 65536, 65536, 1 << 20, "detected 1024K stolen memory"},
    {"915g_4m", 0x2580, 0x2582, 0x20, {}, 65536, 65536, 4 << 20, nullptr},
    {"915g_8m", 0x2580, 0x2582, 0x30, {}, 65536, 65536, 8 << 20, nullptr},
    {"915g_16m", 0x2580, 0x2582, 0x40, {}, 65536, 65536, 16 << 20, nullptr},
    {"915g_32m", 0x2580, 0x2582, 0x50, {}, 65536, 65536, 32 << 20, nullptr},
    {"915g_48m", 0x2580, 0x2582, 0x60, {}, 65536, 65536, 48 << 20, nullptr},
    {"915g_64m", 0x2580, 0x2582, 0x70, {}, 65536, 65536, 64 << 20, nullptr},
    {"915g_128m", 0x2580, 0x2582, 0x80, {}, 65536, 65536, 128 << 20, nullptr},
    {"915g_256m", 0x2580, 0x2582, 0x90, {}, 65536, 65536, 256 << 20, nullptr},
    {"915g_96m", 0x2580, 0x2582, 0xa0, {}, 65536, 65536, 96 << 20, nullptr},
    {"915g_160m", 0x2580, 0x2582, 0xb0, {}, 65536, 65536, 160 << 20, nullptr},
    {"915g_224m", 0x2580, 0x2582, 0xc0, {}, 65536, 65536, 224 << 20, nullptr},
    {"915g_352m", 0x2580, 0x2582, 0xd0, {}, 65536, 65536, 352 << 20, "detected 360448K stolen memory"},
    {"915g_reserved_code", 0x2580, 0x2582, 0xe0, {}, 65536, 65536, 0, "no pre-allocated video memory detected"},
    // G45: the GMCH control's table size wins over the firmware's code.
    {"g45_gmch_1m", 0x2e20, 0x2e22, 0x100, {}, 262144, 65536, 0, nullptr},
    {"g45_gmch_vt_1m", 0x2e20, 0x2e22, 0x900, {}, 262144, 65536, 0, nullptr},
    {"g45_gmch_vt_2m", 0x2e20, 0x2e22, 0xb00, {}, 524288, 65536, 0, "2097152K total"},
    {"g45_gmch_vt_1_5m", 0x2e20, 0x2e22, 0xa00, {}, 393216, 65536, 0, nullptr},
    {"g45_gmch_other_keeps_code", 0x2e20, 0x2e22, 0x000, {}, 524288, 65536, 0, nullptr},
    // 830M: its own stolen codes, local memory from the RDRAM channel type
    // (32 MB devices, two of them); the aperture from GMCH bit 0.
    {"830m_local", 0x3575, 0x3577, 0x10, {{0x3010, 0x30}}, 32768, 32768, 64 << 20, "detected 65536K local memory"},
    {"830m_512k_64m_aperture", 0x3575, 0x3577, 0x21, {}, 16384, 16384, 512 << 10, "detected 512K stolen memory"},
    {"830m_8m", 0x3575, 0x3577, 0x40, {}, 32768, 32768, 8 << 20, nullptr},
};

class LegacyGttSizes : public VyraTest, public testing::WithParamInterface<gmch_size_case> {
protected:
    sim::machine_config config() override
    {
        const gmch_size_case& c = GetParam();
        return gmch_pc(c.host, c.gpu, c.gmch_ctrl, c.regs);
    }
};

}  // namespace

TEST_P(LegacyGttSizes, TableMappableAndStolenSizes)
{
    const gmch_size_case& c = GetParam();
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        gmch_sizes s = legacy_sizes();
        EXPECT_EQ(s.total, c.total_entries * 4096);
        EXPECT_EQ(s.mappable, c.mappable_entries * 4096);
        EXPECT_EQ(s.stolen, c.stolen);
        intel_gtt_legacy_remove();
    });
    if (c.message)
        EXPECT_TRUE(board_has(c.message)) << board();
}

INSTANTIATE_TEST_SUITE_P(Chipsets, LegacyGttSizes, testing::ValuesIn(gmch_size_cases),
                         [](const testing::TestParamInfo<gmch_size_case>& i) { return std::string(i.param.name); });

// A 965 has the page-table enable bit and checks it: a control register
// that does not take it fails the enable.
using LegacyGtt965 = OnDevice<0x29a2, 0x29a0>;

TEST_F(LegacyGtt965, EnableFailsWhenTheTableDoesNotTurnOn)
{
    gpu().regs().fix(pgtbl_ctl, 0x6);
    run([&] {
        ASSERT_EQ(start_and_probe(), 1);
        EXPECT_FALSE(intel_gtt_legacy_enable());
        intel_gtt_legacy_remove();
    });
    EXPECT_TRUE(board_has("failed to enable the GTT: PGETBL=6 [expected 7]\n")) << board();
}
