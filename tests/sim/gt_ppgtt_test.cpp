// Per-process address spaces: a batch in one resolves its own address and
// its stores through the table format of the generation (gen 6/7: one
// directory inside the global GTT's table; gen 8 on: three levels from the
// four pointers, which a ring may load with MI_LOAD_REGISTER_IMM, or four
// from a PML4 in the context image); an address nothing maps faults and
// takes no store; a user batch may not load privileged registers.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u32 ppgtt_batch_va = 0x1000;
constexpr u32 ppgtt_target_va = 0x2000;
constexpr u32 ppgtt_unmapped_va = 0x3000;

void put64(u8* page, u32 index, u64 v) { std::memcpy(page + 8 * index, &v, 8); }

}  // namespace

class Ppgtt : public GtTest {
protected:
    // The batch run in the per-process space: a store into the target
    // page, one into a page nothing maps, and loads of a general purpose
    // register (allowed) and of a register no user batch may load.
    void write_batch(u32 batch_phys)
    {
        bool wide = fam().gen >= 8;
        std::vector<u32> b = wide ? std::vector<u32>{0x10000002, ppgtt_target_va + 0x40, 0, 0xabcd}
                                  : std::vector<u32>{0x10000002, 0, ppgtt_target_va + 0x40, 0xabcd};
        for (u32 v : wide ? std::vector<u32>{0x10000002, ppgtt_unmapped_va + 0x40, 0, 0xdead}
                          : std::vector<u32>{0x10000002, 0, ppgtt_unmapped_va + 0x40, 0xdead})
            b.push_back(v);
        for (u32 v : {mi_lri | 3, rcs + 0x600, 0x1111u, rcs + 0x700, 0x2222u})
            b.push_back(v);
        b.push_back(mi_batch_end);
        put(batch_phys, 0, b);
    }
    void check(u32 target_phys, u64 fault_addr_page)
    {
        EXPECT_EQ(peek(target_phys, 0x40), 0xabcdu) << "the store through the per-process table";
        EXPECT_EQ(rd(rcs + 0x600), 0x1111u) << "the user batch's load of its register";
        EXPECT_EQ(rd(rcs + 0x700), 0u) << "a user batch loaded a privileged register";
        if (fam().gen >= 8) {
            u32 fault = fam().gen >= 12 ? 0xcec4 : 0x4094;
            u32 data0 = fam().gen >= 12 ? 0xceb8 : 0x4b10, data1 = fam().gen >= 12 ? 0xcebc : 0x4b14;
            EXPECT_EQ(rd(fault) & 1, 1u) << "no fault reported";
            EXPECT_EQ(rd(data0), fault_addr_page);
            EXPECT_EQ(rd(data1) & 0x10, 0u) << "reported as a GGTT fault";
        } else {
            EXPECT_EQ(rd(0x4094), static_cast<u32>(fault_addr_page << 12) | 1) << "the render engine's fault register";
        }
    }
};

// Graphics versions 6 and 7: the directory's entries sit in the global
// GTT's table where PP_DIR_BASE points; each names a table of 1024 entries.
class PpgttDirectory : public Ppgtt {};

TEST_P(PpgttDirectory, AnAddressResolvesThroughTheDirectoryInTheGlobalGtt)
{
    run([&] {
        map_gt();
        constexpr u32 pd_entry = 0x800;  // the directory's first entry in the table
        u32 pt = page(), batch = page(), target = page();
        put(pt, 4 * (ppgtt_batch_va >> 12), {batch | 1});
        put(pt, 4 * (ppgtt_target_va >> 12), {target | 1});
        cpu_mmio_write32(gtt_ + 4 * pd_entry, pt | 1);
        write_batch(batch);
        wr(rcs + 0x220, ~0u);
        wr(rcs + 0x228, (4 * pd_entry / 64) << 16);
        wr(rcs + 0x29c, 0x02000200);
        place(0x10000);
        u32 ring = place(0x11000);
        put(ring, 0, {0x18800100, ppgtt_batch_va, mi_user_interrupt, mi_noop});
        wr(hws_register(rcs), 0x10000);
        start_ring(rcs, 0x11000);
        wr(rcs + 0x30, 16);
        ASSERT_TRUE(wait_for([&] { return (rd(rcs + 0x34) & 0x1ffffc) == 16 && (rd(rcs + 0x9c) & 0x200); }))
            << gt().report();
        check(target, ppgtt_unmapped_va >> 12);
    });
}

// Version 8 on, three levels: the ring loads the four page-directory
// pointers before it starts the batch in the per-process space; then four
// levels from a PML4 that the context image loads.
class PpgttLevels : public Ppgtt {};

TEST_P(PpgttLevels, AnAddressResolvesThroughThreeAndFourLevels)
{
    run([&] {
        map_gt();
        u32 hwsp = place(0x10000);
        wr(rcs + 0x80, 0x10000);
        enable_execlists(rcs);
        rewind_csb(rcs, hwsp);
        for (u32 levels : {3u, 4u}) {
            SCOPED_TRACE(levels);
            u32 pt = page(), pd = page(), batch = page(), target = page();
            put64(ram(pt), ppgtt_batch_va >> 12, batch | 3);
            put64(ram(pt), ppgtt_target_va >> 12, target | 3);
            put64(ram(pd), 0, pt | 3);
            write_batch(batch);
            context c = make_context(rcs, levels == 3 ? 0x20000 : 0x40000, levels == 3 ? 0x30000 : 0x50000,
                                     levels == 3 ? 0x20 : 0x40);
            std::vector<u32> ring;
            if (levels == 3) {
                ring = {mi_lri | 0x1000 | 3, rcs + 0x274, 0, rcs + 0x270, pd};
                ring.push_back(mi_noop);
            } else {
                c.mode = 3;
                u32 pml4 = page(), pdp = page();
                put64(ram(pml4), 0, pdp | 3);
                put64(ram(pdp), 0, pd | 3);
                set_image(c, 42, pml4);  // PDP0's low dword
            }
            for (u32 v : {0x18800101u, ppgtt_batch_va, 0u, mi_user_interrupt})
                ring.push_back(v);
            put(c.ring_phys, 0, ring);
            u32 tail = static_cast<u32>(4 * ring.size());
            set_image(c, 7, tail);
            wr(rcs + 0x600, 0);
            submit(rcs, c.desc());
            ASSERT_TRUE(wait_for([&] { return image(c, 5) == tail; })) << gt().report();
            check(target, ppgtt_unmapped_va >> 12);
            wr(fam().gen >= 12 ? 0xcec4 : 0x4094, 0);
        }
    });
}

// Large pages: a directory entry that maps 2 MiB itself, and a table of
// 64 KiB pages whose entries stand at every sixteenth place.
TEST_P(PpgttLevels, LargePagesResolveThroughTheirDirectoryEntry)
{
    run([&] {
        map_gt();
        place(0x10000);
        wr(rcs + 0x80, 0x10000);
        enable_execlists(rcs);
        // A page of RAM at the alignment a large page needs.
        auto aligned = [&](u32 align) {
            for (;;) {
                u32 p = page();
                if (p % align == 0)
                    return p;
            }
        };
        u32 big = aligned(2u << 20), mid = aligned(64u << 10);
        u32 pml4 = page(), pdp = page(), pd = page(), pt = page(), batch = page();
        put64(ram(pml4), 0, pdp | 3);
        put64(ram(pdp), 0, pd | 3);
        put64(ram(pd), 0, pt | 3 | 1u << 11);   // VA 0 - 2 MiB: 64 KiB pages
        put64(ram(pd), 1, big | 3 | 1u << 7);   // VA 2 - 4 MiB: one page
        put64(ram(pt), 16 * 1, mid | 3);        // VA 64 KiB
        put64(ram(pt), 16 * 2, batch | 3);      // VA 128 KiB: the batch
        put(batch, 0, {0x10000002, 0x10040, 0, 0x64, 0x10000002, 0x200040, 0, 0x2000, mi_batch_end, 0});
        context c = make_context(rcs, 0x20000, 0x30000, 0x20);
        c.mode = 3;
        set_image(c, 42, pml4);
        std::vector<u32> ring = {0x18800101, 0x20000, 0, mi_noop};
        put(c.ring_phys, 0, ring);
        set_image(c, 7, 16);
        submit(rcs, c.desc());
        ASSERT_TRUE(wait_for([&] { return image(c, 5) == 16; })) << gt().report();
        EXPECT_EQ(peek(mid, 0x40), 0x64u) << "the 64 KiB page";
        EXPECT_EQ(peek(big, 0x40), 0x2000u) << "the 2 MiB page";
        EXPECT_EQ(rd(fam().gen >= 12 ? 0xcec4 : 0x4094) & 1, 0u) << "a fault";
    });
}

// A batch at a GGTT address nothing maps reads the scratch page: what the
// scratch page holds runs, and the fault is reported with its address.
TEST_P(Ppgtt, ABatchInAnUnboundPageReadsTheScratchPage)
{
    run([&] {
        map_gt();
        u32 target = place(0x300000);
        auto scratch = store_dword(0x300000, 0x5c5c);
        scratch.push_back(mi_batch_end);
        put(static_cast<u32>(gpu().scratch_phys()), 0, scratch);
        // Jump from the batch into the unbound page; its end returns to the ring.
        ASSERT_TRUE(run_commands(rcs, batch_start(0x700000))) << gt().report();
        EXPECT_EQ(peek(target, 0), 0x5c5cu) << "the scratch page's commands did not run";
        if (fam().gen >= 8) {
            u32 fault = fam().gen >= 12 ? 0xcec4 : 0x4094;
            EXPECT_EQ(rd(fault) & 1, 1u);
            EXPECT_EQ(rd(fam().gen >= 12 ? 0xceb8 : 0x4b10), 0x700u);
            EXPECT_EQ(rd(fam().gen >= 12 ? 0xcebc : 0x4b14) & 0x10, 0x10u) << "a GGTT fault";
        } else if (fam().gen >= 6) {
            EXPECT_EQ(rd(0x4094), 0x700000u | 1u << 11 | 1u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Families, PpgttDirectory, testing::Values(&gen7), family_name);
INSTANTIATE_TEST_SUITE_P(Families, PpgttLevels, testing::Values(&gen9, &gen12), family_name);
INSTANTIATE_TEST_SUITE_P(Families, Ppgtt, testing::Values(&gen7, &gen9, &gen12), family_name);
