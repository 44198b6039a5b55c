// Workaround lists: rows of one register merged (and a later row that
// overrides bits discarding them from the earlier one), storage growth, the
// rows each platform's builders give, and on the simulated GPU the GT list
// applied and verified (a register the test tampers with is reported lost),
// the whitelist in the NONPRIV slots and the context list as one register
// load.
#include "gem/ggtt_support.h"
#include "support/text_helpers.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/slab.h>

#include <vector>

using namespace vmod;

namespace {

// The shared fixture adds nothing of its own. Tests that need only the list code work through the
// device pointer, and the others also read and write registers through the simulated GPU.
class Workarounds : public ggtt_test::GgttTest {};

// Rows as the hardware expects them; masked rows in the notation's form.
wa_entry masked_en(u32 reg, u32 v) { return {reg, 0, v << 16 | v, v, 1}; }
// The same bits serve as clear mask, value and read mask, so a later check expects each of them to
// be one.
wa_entry set_bits(u32 reg, u32 v) { return {reg, v, v, v, 0}; }
// The read mask is passed separately because it can differ from the clear mask, as in the 0x6604
// rows, where it is zero.
wa_entry rmw(u32 reg, u32 clr, u32 set, u32 read) { return {reg, clr, set, read, 0}; }

// Rows are compared by position, so the expected vector must be in ascending register order, as
// the finished list is. The count is asserted first because the loop indexes both sides. A
// mismatch there leaves only this helper, and the calling test goes on.
void expect_rows(const wa_list& wal, const std::vector<wa_entry>& want)
{
    ASSERT_EQ(wal.count, want.size());
    for (u32 i = 0; i < wal.count; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(wal.list[i].reg, want[i].reg);
        EXPECT_EQ(wal.list[i].clr, want[i].clr);
        EXPECT_EQ(wal.list[i].set, want[i].set);
        EXPECT_EQ(wal.list[i].read, want[i].read);
        EXPECT_EQ(wal.list[i].masked, want[i].masked);
    }
}

// A render or other engine of the device, enough for the builders.
gt_engine test_engine(vyra_device* dev, u8 cls, u32 base)
{
    // Zeroing leaves the engine's lists empty, so a builder can start on them directly.
    gt_engine e = {};
    e.device = dev;
    e.gt = to_gt(dev);
    e.uncore = &dev->uncore;
    e.engine_class = cls;
    e.mmio_base = base;
    // Five bytes are the four characters and the terminating zero.
    __builtin_memcpy(e.name, "tst0", 5);
    return e;
}

}  // namespace

TEST_F(Workarounds, RowsOfOneRegisterMergeAndLaterRowsOverrideEarlierBits)
{
    // Here adds holds the rows in the order they are added and rows what the finished list must
    // contain. The discards flag says whether the merge must log that it dropped earlier bits.
    struct merge_case {
        const char* what;
        std::vector<wa_entry> adds;
        std::vector<wa_entry> rows;
        bool discards;
    };
    // Merging ORs the fields of rows that share a register. The masked pair 0x01000100 and
    // 0x20002000 gives 0x21002100 with read mask 0x2100. In the override case the later row clears
    // 0x10 and sets nothing, so set drops from 0x30 to 0x20 while clr and read stay 0x30, and bit
    // 4 is now expected to be zero.
    const merge_case cases[] = {
        {"two masked enables", {masked_en(0x7014, 0x100), masked_en(0x7014, 0x2000)},
         {{0x7014, 0, 0x21002100, 0x2100, 1}}, false},
        {"version-12 FF mode halves", {rmw(0x6604, 0xff0000, 0x40000, 0), rmw(0x6604, 0xff000000, 0xe0000000, 0)},
         {{0x6604, 0xffff0000, 0xe0040000, 0, 0}}, false},
        // The clear mask of the second lies inside the first's: its bits win.
        {"override within the clear mask", {set_bits(0xb118, 0x30), rmw(0xb118, 0x10, 0, 0x10)},
         {{0xb118, 0x30, 0x20, 0x30, 0}}, true},
        {"sorted by register", {set_bits(0x300, 1), set_bits(0x100, 1), set_bits(0x200, 1)},
         {set_bits(0x100, 1), set_bits(0x200, 1), set_bits(0x300, 1)}, false},
    };
    run_ggtt([&](vyra_device*) {
        for (const merge_case& c : cases) {
            SCOPED_TRACE(c.what);
            // Remembering the log length here limits the search below to messages from this case,
            // so one case's discard line can't satisfy another.
            usize before = board().size();
            wa_list wal;
            wa_list_start(&wal, "test", "tst0");
            for (const wa_entry& wa : c.adds)
                wa_list_add(&wal, wa);
            wa_list_finish(&wal);
            expect_rows(wal, c.rows);
            EXPECT_EQ(wal.wa_count, c.adds.size()) << "merged additions count too";
            // The comparison works both ways: the line must appear for the override and must be
            // absent otherwise. It reports the earlier row's masks as they were before the merge.
            EXPECT_EQ(contains(board().substr(before), "Discarding overwritten w/a for reg b118 (clear: 00000030, "
                                                       "set: 00000030)"),
                      c.discards)
                << board().substr(before);
            intel_wa_list_free(&wal);
        }
    }, false);
}

TEST_F(Workarounds, StorageGrowsBySixteenRowsAndFinishingShrinksIt)
{
    run_ggtt([&](vyra_device*) {
        wa_list wal;
        wa_list_start(&wal, "test", "tst0");
        // Registers four bytes apart are all distinct, so none merge and the sixteen additions
        // give sixteen rows, the last at 0x103c.
        for (u32 i = 0; i < 16; i++)
            wa_list_add(&wal, set_bits(0x1000 + 4 * i, 1));
        usize sixteen = kmalloc_usable_size(wal.list);
        EXPECT_GE(sixteen, 16 * sizeof(wa_entry));
        // The old pointer is kept only to compare addresses. It must not be dereferenced after the
        // next addition.
        wa_entry* before = wal.list;
        wa_list_add(&wal, set_bits(0x2000, 1));
        EXPECT_NE(wal.list, before) << "the 17th row reallocates";
        usize thirtytwo = kmalloc_usable_size(wal.list);
        EXPECT_GE(thirtytwo, 32 * sizeof(wa_entry));
        wa_list_finish(&wal);
        EXPECT_EQ(wal.count, 17u);
        EXPECT_GE(kmalloc_usable_size(wal.list), 17 * sizeof(wa_entry));
        // Usable sizes may be rounded up by the allocator, so the test checks bounds, not exact
        // sizes: room for 17 rows, but less than the block that held 32.
        EXPECT_LT(kmalloc_usable_size(wal.list), thirtytwo) << "shrunk to the rows";
        intel_wa_list_free(&wal);
    }, false);
}

TEST_F(Workarounds, PlatformsGetTheirGtAndContextRows)
{
    // An empty vector normally means that no rows are expected. The exceptions are the Tiger Lake
    // GT list and the Kaby Lake context list, which the loop below doesn't compare in full.
    struct golden_case {
        const device_info_record* info;
        u8 gt_step;
        std::vector<wa_entry> gt;
        std::vector<wa_entry> ctx;  // render engine
    };
    // Masked rows can also clear bits. For 0x2120, a set value of 0x10000 selects bit 0 in the
    // high half and writes zero to it, and read mask 1 then expects zero. Likewise 0x60002 selects
    // bits 1 and 2 but sets only bit 1.
    const golden_case cases[] = {
        {&haswell_gt2_info, 0,
         {rmw(0x20a0, 0x8000, 0, 0x8000), {0xb038, ~0u, 0x8000000, ~0u, 0}, {0xe49c, 0, 0x400040, 0, 1}},
         {masked_en(0x20c0, 0x80)}},
        {&ironlake_d_info, 0, {masked_en(0x208c, 0x4000), {0x2120, 0, 0x01010100, 0x101, 1}}, {}},
        {&i965g_info, 0, {{0x2120, 0, 0x10000, 0x1, 1}}, {}},
        {&kabylake_gt2_info, STEP_B0,
         {set_bits(0x4090, 0x2000100), set_bits(0x4ab0, 0x40000), set_bits(0x4ab8, 0x10000000),
          set_bits(0x4ddc, 0x88000000), set_bits(0x940c, 0x4000)},
         {}},
        {&tigerlake_info, STEP_B0, {}, {{0x2580, 0, 0x60002, 0x6, 1}, {0x6604, 0xffff0000, 0xe0040000, 0, 0},
                                        masked_en(0x7304, 0x200)}},
    };
    run_ggtt([&](vyra_device* dev) {
        for (const golden_case& c : cases) {
            SCOPED_TRACE(c.info->platform);
            use_record(dev, *c.info);
            // The stepping must be in place before the builders run, since the expected rows
            // belong to that platform and stepping together.
            dev->__runtime.step.gt_step = c.gt_step;
            intel_gt_init_workarounds(dev);
            // For Tiger Lake only the register of the last row is checked, which by the sort order
            // is the highest in the list.
            if (c.info != &tigerlake_info)
                expect_rows(dev->gt_wa_list, c.gt);
            else
                EXPECT_EQ(dev->gt_wa_list.list[dev->gt_wa_list.count - 1].reg, 0x9550u);
            // Freeing the list in each round lets the next platform build its own from the start.
            intel_gt_free_workarounds(dev);
            if (c.info == &kabylake_gt2_info)
                continue;
            gt_engine rcs = test_engine(dev, RENDER_CLASS, 0x2000);
            intel_engine_init_ctx_workarounds(&rcs);
            expect_rows(rcs.ctx_wa_list, c.ctx);
            intel_wa_list_free(&rcs.ctx_wa_list);
        }
    }, false);
}

TEST_F(Workarounds, GtListAppliedOnTheGpuAndATamperedRegisterIsReportedLost)
{
    run_ggtt([&](vyra_device* dev) {
        dev->__runtime.step.gt_step = STEP_B0;
        intel_gt_init_workarounds(dev);
        vyra_gt* gt = to_gt(dev);
        intel_gt_apply_workarounds(gt);
        usize before = board().size();
        EXPECT_TRUE(intel_gt_verify_workarounds(gt, "init")) << board().substr(before);
        EXPECT_EQ(gpu().mmio_read(0, 0x940c, 4) & 0x4000, 0x4000u) << "written by the GPU's register";

        // Zeroing the register drops bit 0x4000, which the GT list sets, so the next verification
        // has exactly this loss to find.
        gpu().mmio_write(0, 0x940c, 4, 0);
        // The mark is taken again so that only output of the second verification is searched.
        before = board().size();
        EXPECT_FALSE(intel_gt_verify_workarounds(gt, "test"));
        EXPECT_TRUE(contains(board().substr(before), "GT workaround lost on test! (reg[940c]=0x0, relevant bits "
                                                     "were 0x0 vs expected 0x4000)"))
            << board().substr(before);
        intel_gt_free_workarounds(dev);
    });
}

TEST_F(Workarounds, WhitelistFillsTheNonprivSlotsAndTheRestWithNopid)
{
    run_ggtt([&](vyra_device* dev) {
        gt_engine rcs = test_engine(dev, RENDER_CLASS, 0x2000);
        intel_engine_init_whitelist(&rcs);
        ASSERT_EQ(rcs.whitelist.count, 5u) << "GEN9 rows and the L3 register";
        intel_engine_apply_whitelist(&rcs);
        const u32 want[] = {0x2248, 0x2580, 0x7014, 0x7304, 0xb118};
        // The twelve slots start at the engine base plus 0x4d0 and are four bytes apart, so the
        // last is 0x24fc. The five whitelisted registers come first in ascending order, and every
        // slot after them must hold 0x2094, which is base plus 0x94.
        for (u32 i = 0; i < 12; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(gpu().mmio_read(0, 0x24d0 + 4 * i, 4), i < 5 ? want[i] : 0x2094u);
        }
        intel_wa_list_free(&rcs.whitelist);

        use_record(dev, tigerlake_info);
        gt_engine bcs = test_engine(dev, COPY_ENGINE_CLASS, 0x22000);
        intel_engine_init_whitelist(&bcs);
        // The expected reg field carries a flag bit on top of the offset 0x223a8. The row has no
        // value or masks, as it only names a register.
        expect_rows(bcs.whitelist, {{0x223a8 | 0x10000000, 0, 0, 0, 0}});
        intel_wa_list_free(&bcs.whitelist);
    });
}

TEST_F(Workarounds, ContextListIsEmittedAsOneRegisterLoad)
{
    run_engines([&](vyra_device* dev) {
        use_record(dev, tigerlake_info);
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        u32 flushes = 0;
        // The hook is a lambda without captures, so it can't reach the local counter directly. A
        // static pointer, set again on each run, gives it access.
        static u32* flush_count;
        flush_count = &flushes;
        rcs->emit_cache_flush = [](vyra_request*, u32 mode) {
            EXPECT_EQ(mode, 3u) << "a barrier";
            (*flush_count)++;
            return 0;
        };
        intel_engine_init_ctx_workarounds(rcs);
        vyra_request* rq = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(rq));
        // The emit position is a byte offset, so it is divided by four below to index the ring as
        // 32-bit words.
        u32 start = rq->ring->emit;
        ASSERT_EQ(intel_engine_emit_ctx_workarounds(rq), 0);
        const u32* cs = static_cast<const u32*>(rq->ring->vaddr) + start / 4;
        // One header covers three register and value pairs, with a length field of 2 * 3 - 1 = 5.
        // The closing zero brings the seven words to an even eight. Only set values are loaded:
        // the clear mask 0xffff0000 of 0x6604 appears nowhere.
        const u32 want[] = {0x11000005, 0x2580, 0x60002, 0x6604, 0xe0040000, 0x7304, 0x2000200, 0};
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(cs[i], want[i]) << i;
        EXPECT_EQ(flushes, 2u);
        gt_test::finish(gt_test::end_request(rq));
        // The hook writes to a counter local to this function, so it is removed before that
        // counter goes out of scope, and only after the request has finished.
        rcs->emit_cache_flush = nullptr;
        intel_wa_list_free(&rcs->ctx_wa_list);
    });
}
