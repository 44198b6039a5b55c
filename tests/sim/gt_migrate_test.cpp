// The copy engine's memory-to-memory paths as the migration context uses
// them: a per-process space whose page tables are mapped into it, entries
// for two 8 MiB windows written with long 64-bit MI_STORE_DATA_IMM packets,
// then one blit over the windows: a copy (the fast copy, or on version 11
// the source copy for heights the fast copy mishandles) and a fill.
#include "gt_support.h"

using namespace gt_test;

namespace {

constexpr u64 migrate_window = 8u << 20;
constexpr u64 migrate_pte_window = 16u << 20;      // the page tables of windows 0 and 1, one page each
constexpr u32 migrate_pte_valid = 3;

void migrate_put64(u8* page, u32 index, u64 v) { std::memcpy(page + 8 * index, &v, 8); }

struct migrate_blit_case {
    const char* what;
    u32 pages;
    bool source_copy;   // the XY_SRC_COPY form instead of the fast copy
};

const migrate_blit_case migrate_blit_cases[] = {
    {"150 pages: PTE packets longer than 255 dwords, fast copy", 150, false},
    {"3 pages through the source copy", 3, true},
};

}  // namespace

class Migrate : public GtTest {};

TEST_P(Migrate, CopiesAndFillsRunThroughTheWindows)
{
    for (const migrate_blit_case& c : migrate_blit_cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            map_gt();
            u32 hwsp = place(0x10000);
            wr(bcs + 0x80, 0x10000);
            enable_execlists(bcs);
            rewind_csb(bcs, hwsp);
            // PML4 -> PDP -> PD: eight tables for the two windows and a
            // ninth that maps those eight at 16 MiB.
            u32 pml4 = page(), pdp = page(), pd = page(), map = page();
            migrate_put64(ram(pml4), 0, pdp | migrate_pte_valid);
            migrate_put64(ram(pdp), 0, pd | migrate_pte_valid);
            for (u32 i = 0; i < 8; i++) {
                u32 pt = page();
                migrate_put64(ram(pd), i, pt | migrate_pte_valid);
                migrate_put64(ram(map), i, pt | migrate_pte_valid);
            }
            migrate_put64(ram(pd), 8, map | migrate_pte_valid);
            std::vector<u32> src, dst;
            for (u32 i = 0; i < c.pages; i++) {
                src.push_back(page());
                dst.push_back(page());
                for (u32 o = 0; o < host_page_size; o += 4)
                    put(src.back(), o, {i << 16 | o});
            }
            // The entries of each window as one packet of 64-bit stores.
            std::vector<u32> cmds;
            auto ptes = [&](u64 at, const std::vector<u32>& pages) {
                u64 entry = migrate_pte_window + (at >> 12) * 8;
                cmds.push_back(0x10200000 | static_cast<u32>(2 * pages.size() + 1));
                cmds.push_back(static_cast<u32>(entry));
                cmds.push_back(static_cast<u32>(entry >> 32));
                for (u32 p : pages) {
                    cmds.push_back(p | migrate_pte_valid);
                    cmds.push_back(0);
                }
            };
            ptes(0, src);
            ptes(migrate_window, dst);
            cmds.insert(cmds.end(), {0x13040002, 0, 0, 0});   // flush, invalidate
            u32 h = c.pages;
            if (c.source_copy)
                cmds.insert(cmds.end(), {0x54f00008, 0x03cc1000, 0, h << 16 | 0x400, 0x800000, 0, 0, 0x1000, 0, 0});
            else
                cmds.insert(cmds.end(), {0x50800008, 0x03001000, 0, h << 16 | 0x400, 0x800000, 0, 0, 0x1000, 0, 0});
            cmds.insert(cmds.end(), {0x54300005, 0x03f01000, 0, h << 16 | 0x400, 0, 0, 0xf111f111, 0});
            if (cmds.size() % 2)
                cmds.push_back(mi_noop);
            context ctx = make_context(bcs, 0x20000, 0x30000, 0x20);
            ctx.mode = 3;
            set_image(ctx, 42, pml4);
            put(ctx.ring_phys, 0, cmds);
            u32 tail = static_cast<u32>(4 * cmds.size());
            ASSERT_LT(tail, host_page_size);
            set_image(ctx, 7, tail);
            submit(bcs, ctx.desc());
            ASSERT_TRUE(wait_for([&] { return image(ctx, 5) == tail; }, 100'000'000)) << gt().report();
            for (u32 i = 0; i < c.pages; i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(peek(dst[i], 0), i << 16);
                EXPECT_EQ(peek(dst[i], host_page_size - 4), i << 16 | (host_page_size - 4));
                EXPECT_EQ(peek(src[i], 0), 0xf111f111u) << "the fill of window 0";
                EXPECT_EQ(peek(src[i], host_page_size - 4), 0xf111f111u);
            }
            EXPECT_EQ(gt().faults(), 0u);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Migrate, testing::Values(&gen9, &gen12), family_name);
