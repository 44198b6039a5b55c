// The global GTT: the probe's sizes from the GMCH control word, the entry
// encodings, objects bound at an offset as the aperture shows them (and
// through the oldest chipsets' GTT on the G45), the colouring of objects of
// different cache levels, the reserved nodes and the clearing at
// initialisation, suspend and resume, and the GuC's invalidation.
#include "ggtt_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <drm/drm_print.h>
#include <vantu/pci.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

using GlobalGtt = GgttTest;

namespace {

// The 64-bit type matters: 4 * gib is 2^32, which a 32-bit product would wrap to 0.
constexpr u64 gib = u64{1} << 30;
// Offset of the 16-bit control word in the GPU's configuration space. Tests set it before
// intel_ggtt_detect, which takes the GTT's size from it.
constexpr u32 gmch_ctrl = 0x50;

// The writes of the GTT's flush and TLB registers from trace entry `from`
// on, as (offset, value).
std::vector<std::pair<u32, u32>> tlb_writes(sim::gpu::intel_gpu& gpu, size_t from)
{
    // Callers pass the trace's length from just before the call under test as the starting index,
    // so earlier writes don't count. Reads are skipped and the order of writes is kept, because
    // the results are compared as exact sequences.
    std::vector<std::pair<u32, u32>> w;
    const auto& trace = gpu.regs().trace();
    for (size_t i = from; i < trace.size(); i++)
        if (trace[i].write && (trace[i].offset == 0x101008 || trace[i].offset == 0x4274 || trace[i].offset == 0xcee8))
            w.emplace_back(trace[i].offset, trace[i].value);
    return w;
}

}  // namespace

TEST_F(GlobalGtt, ProbeTakesTheSizeFromTheGmchControlWord)
{
    // Gen8 GGMS at bits 6-7: 2^v MiB of entries, at most 4 MiB; CHERRYVIEW
    // at bits 8-9: 2^(20+v) bytes, a GTT of exactly 4 GiB at v = 3.
    const struct {
        // Worked sizes, with 8-byte entries that each map 4 KiB: 1 << 6 gives 2 MiB of entries,
        // 262144 of them, so 1 GiB. 3 << 6 would give 8 MiB, is held to 4 MiB, and so ends at 2
        // GiB like 2 << 6. On CHERRYVIEW 3 << 8 gives 2^23 bytes, 1048576 entries and 4 GiB.
        const device_info_record* info;
        u16 word;
        u64 total;
        const char* line;
    } cases[] = {
        {&kabylake_gt2_info, 1 << 6, 1 * gib, "GGTT size = 1024M"},
        {&kabylake_gt2_info, 2 << 6, 2 * gib, "GGTT size = 2048M"},
        {&kabylake_gt2_info, 3 << 6, 2 * gib, "GGTT size = 2048M"},
        {&cherryview_info, 3 << 8, 4 * gib, "GGTT size = 4096M"},
    };
    for (const auto& c : cases) {
        // Probing is left to the body (the false below), since the record and the control word
        // must be in place before detection reads them. The body then also has to undo the
        // detection itself.
        run_ggtt(
            [&](vyra_device* dev) {
                use_record(dev, *c.info);
                gpu().set_config(gmch_ctrl, 2, c.word);
                ASSERT_EQ(intel_ggtt_detect(dev), 0);
                gpu_ggtt* ggtt = &dev->ggtt;
                EXPECT_EQ(ggtt->vm.total, c.total) << c.line;
                EXPECT_EQ(ggtt->mappable_end, 256u << 20);
                EXPECT_EQ(ggtt->gmadr.start, 0xe0000000u);
                drm_vyra_gem_object* scratch = ggtt->vm.scratch[0];
                ASSERT_NE(scratch, nullptr);
                EXPECT_EQ(scratch->encode, u64{gpu_pt_dma_address(scratch)} | 1) << "a present entry to scratch";
                // Detection alone has set up the address space and its scratch page, so the body
                // calls the cleanup hook directly instead of the full teardown, then the late
                // teardown.
                ggtt->vm.cleanup(&ggtt->vm);
                intel_ggtt_late_teardown(dev);
            },
            false, DRM_DBG_CAT_DRIVER);
        EXPECT_TRUE(board_has(c.line)) << board();
        EXPECT_TRUE(board_has("GMADR size = 256M")) << board();
        EXPECT_FALSE(board_has("We never expected")) << c.line;
        // Rebuilding the fixture keeps this case's control word from reaching the next one.
        use_machine(kbl_gpu, 0x5904);
    }
}

TEST_F(GlobalGtt, TheMachinesOwnWordGivesTwoGigabytesAndNoEntriesFailToMap)
{
    run_ggtt([&](vyra_device* dev) { EXPECT_EQ(dev->ggtt.vm.total, 2 * gib) << "the laptop's GGMS of 8 MiB"; });
    use_machine(kbl_gpu, 0x5904);
    run_ggtt(
        [&](vyra_device* dev) {
            // A zero field means no entries at all, not 2^0 MiB of them, so there is no table to
            // map and detection fails. Nothing is torn down after the failure.
            gpu().set_config(gmch_ctrl, 2, 0);
            EXPECT_EQ(intel_ggtt_detect(dev), -ENOMEM);
        },
        false);
    EXPECT_TRUE(board_has("[drm] *ERROR* Failed to map the ggtt page table")) << board();
}

TEST_F(GlobalGtt, EntryEncodingsPerGeneration)
{
    // The low 12 bits of the address are clear, so whatever is ORed to it in the table is exactly
    // what the encoder added.
    constexpr u32 page = 0x12345000;
    using encoder = u64 (*)(u32, u32, u32);
    // The encoders are called directly, with no GTT probed, which lets one machine check the
    // formats of several generations.
    const struct {
        encoder encode;
        u32 level;
        u32 flags;
        u64 pte;
        const char* what;
    } cases[] = {
        {gen8_ggtt_pte_encode, VYRA_CACHE_LLC, 0, page | 0x1, "gen8: present"},
        {gen8_ggtt_pte_encode, VYRA_CACHE_NONE, PTE_LM, page | 0x3, "gen8: local memory"},
        {gen8_ggtt_pte_encode, VYRA_CACHE_NONE, PTE_READ_ONLY, page | 0x1, "gen8 has no read-only bit"},
        {snb_pte_encode, VYRA_CACHE_NONE, 0, page | 0x3, "snb: uncached"},
        {snb_pte_encode, VYRA_CACHE_LLC, 0, page | 0x5, "snb: LLC"},
        {snb_pte_encode, VYRA_CACHE_L3_LLC, 0, page | 0x5, "snb: L3 is LLC"},
        {ivb_pte_encode, VYRA_CACHE_L3_LLC, 0, page | 0x7, "ivb: L3 and LLC"},
        {ivb_pte_encode, VYRA_CACHE_LLC, 0, page | 0x5, "ivb: LLC"},
        {byt_pte_encode, VYRA_CACHE_NONE, 0, page | 0x3, "byt: writeable"},
        {byt_pte_encode, VYRA_CACHE_LLC, PTE_READ_ONLY, page | 0x5, "byt: read-only, snooped"},
        {hsw_pte_encode, VYRA_CACHE_NONE, 0, page | 0x1, "hsw: uncached"},
        {hsw_pte_encode, VYRA_CACHE_L3_LLC, 0, page | 0x5, "hsw: write-back LLC"},
        {iris_pte_encode, VYRA_CACHE_NONE, 0, page | 0x1, "iris: uncached"},
        {iris_pte_encode, VYRA_CACHE_WT, 0, page | 0xf, "iris: write-through"},
        {iris_pte_encode, VYRA_CACHE_LLC, 0, page | 0x801, "iris: write-back eLLC"},
        {snb_pte_encode, VYRA_CACHE_WT, 0, page | 0x1, "snb: unknown level, valid only"},
        {ivb_pte_encode, VYRA_CACHE_WT, 0, page | 0x1, "ivb: unknown level, valid only"},
    };
    run_display([&] {
        for (const auto& c : cases)
            EXPECT_EQ(c.encode(page, c.level, c.flags), c.pte) << c.what;
    });
    // The two come from the last two rows: VYRA_CACHE_WT has the value 3, which the snb and ivb
    // encoders don't handle, so they warn and return a valid entry without cache bits. The iris
    // row with the same level must not add a third.
    EXPECT_EQ(count_of(board(), "Missing case (level == 3)"), 2u) << board();
    EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/gt/intel_ggtt:")) << board();
    warnings_expected = true;
}

// Acceptance: three pages bound at an offset show through the aperture;
// the rest of the node shows the scratch page. The same on the G45 through
// the oldest chipsets' GTT.
TEST_F(GlobalGtt, AnObjectBoundAtAnOffsetShowsThroughTheAperture)
{
    const struct {
        u16 gpu;
        u16 bridge;
        u64 valid_bits;  // the bits of the object's entries besides the address
    } machines[] = {{kbl_gpu, 0x5904, 0x1}, {g45_gpu, g45_bridge, 0x1}};
    // 1 MiB is entry 256 of the table, so the object's three pages belong in entries 256 to 258.
    constexpr u64 offset = 1u << 20;
    // The node is two pages longer than the object, so pages 3 and 4 have to fall on scratch.
    constexpr u32 node_pages = 5;
    for (const auto& m : machines) {
        use_machine(m.gpu, m.bridge);
        run_ggtt([&](vyra_device* dev) {
            gpu_ggtt* ggtt = &dev->ggtt;
            // The G45 needs this extra enabling step before entries are written; the other machine
            // goes without it.
            if (m.gpu == g45_gpu)
                ASSERT_EQ(intel_ggtt_hw_enable(dev), 0);
            // The seed makes the pages read 0x41, 0x42 and 0x43. None is zero, so an object page
            // can't be mistaken for scratch.
            drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 3, 0x41);
            ASSERT_NE(obj, nullptr);
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, &ggtt->vm, nullptr);
            ASSERT_FALSE(IS_ERR(vma));
            ASSERT_EQ(bind_vma_at(vma, offset, node_pages * PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);

            std::vector<u8> seen = read_aperture(ggtt, offset, node_pages * PAGE_SIZE);
            for (u32 p = 0; p < node_pages; p++) {
                u8 want = p < 3 ? static_cast<u8>(0x41 + p) : 0;
                // Mismatches are summed so that a wrongly mapped page gives one failure instead of
                // up to 4096.
                u32 wrong = 0;
                for (u32 i = 0; i < PAGE_SIZE; i++)
                    wrong += seen[p * PAGE_SIZE + i] != want;
                EXPECT_EQ(wrong, 0u) << "page " << p << " of the node on " << std::hex << m.gpu;
            }
            // The aperture shows that the bytes arrive; the raw entries also pin down the address
            // and the flag bits, which a read of the data alone would not reveal.
            for (u32 p = 0; p < 3; p++)
                EXPECT_EQ(gpu().gtt().raw(static_cast<u32>(offset / PAGE_SIZE) + p),
                          vyra_gem_object_dma_address(obj, p) | m.valid_bits)
                    << "entry " << p;
            vyra_gem_object_put(obj);
        });
    }
}

TEST_F(GlobalGtt, BindingTheOtherKindOfABoundVmaWritesNoEntry)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 1, 1);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &ggtt->vm, nullptr);
        ASSERT_EQ(bind_vma_at(vma, 0x100000, PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);
        u32 entry = 0x100000 / PAGE_SIZE;
        // Zeroing the entry behind the driver's back makes any later write visible. Entries are 8
        // bytes here, so entry 256 lies at byte 2048 of the table.
        gpu().gtt().write(entry * 8, 8, 0);
        // The VMA is already flagged as globally bound, so asking for the local kind has nothing
        // to write and the zero stays.
        vma->ops->bind_vma(&ggtt->vm, nullptr, vma, obj->cache_level, VYRA_VMA_LOCAL_BIND);
        EXPECT_EQ(gpu().gtt().raw(entry), 0u) << "both kinds share the entries";
        // Asking again for the kind it is bound for does write the entry, which shows that the
        // zero above came from a skipped write and not from a bind that had no effect.
        vma->ops->bind_vma(&ggtt->vm, nullptr, vma, obj->cache_level, VYRA_VMA_GLOBAL_BIND);
        EXPECT_EQ(gpu().gtt().raw(entry), vyra_gem_object_dma_address(obj, 0) | 1u);
        vyra_gem_object_put(obj);
    });
}

TEST_F(GlobalGtt, WithoutLlcObjectsOfOtherCacheLevelsArePlacedAPageApart)
{
    use_machine(g45_gpu, g45_bridge);
    run_ggtt([&](vyra_device* dev) {
        drm_mm_allocator* mm = &dev->ggtt.vm.mm;
        // The allocator keeps levels apart through this hook. Without it the guard-page
        // expectations below can't hold, so the test stops here if it is null.
        ASSERT_NE(mm->colour_adjust, nullptr);
        const drm_mm_block* capture = &dev->ggtt.error_capture;
        // The first placement is measured from the end of this node, so it has to be in place.
        ASSERT_TRUE(drm_mm_block_allocated(capture));
        u64 total = dev->ggtt.vm.total;
        // The nodes live on the stack while the allocator links them, so they must be released
        // before the body returns.
        drm_mm_block a{}, b{}, c{}, top{};
        ASSERT_EQ(drm_mm_place_node_in_range(mm, &a, PAGE_SIZE, 0, VYRA_CACHE_NONE, 0, total, DRM_MM_FIT_LOW), 0);
        // With the reserved page at 0, the nodes land like this: a at 0x2000 after a gap at
        // 0x1000, b at 0x3000 right behind it, and c at 0x5000 with 0x4000 left free.
        EXPECT_EQ(a.start, capture->start + capture->size + PAGE_SIZE) << "a page after the reserved node";
        ASSERT_EQ(drm_mm_place_node_in_range(mm, &b, PAGE_SIZE, 0, VYRA_CACHE_NONE, 0, total, DRM_MM_FIT_LOW), 0);
        EXPECT_EQ(b.start, a.start + PAGE_SIZE) << "the same level packs tight";
        ASSERT_EQ(drm_mm_place_node_in_range(mm, &c, PAGE_SIZE, 0, VYRA_CACHE_LLC, 0, total, DRM_MM_FIT_LOW), 0);
        EXPECT_EQ(c.start, b.start + 2 * PAGE_SIZE) << "another level keeps a guard page";
        // Searching from the top finds the page before the last one: in a GTT of 2 GiB that would
        // be 0x7fffe000, with 0x7ffff000 kept back.
        ASSERT_EQ(drm_mm_place_node_in_range(mm, &top, PAGE_SIZE, 0, VYRA_CACHE_NONE, 0, total, DRM_MM_FIT_HIGH),
                  0);
        EXPECT_EQ(top.start, total - 2 * PAGE_SIZE) << "the last page is never handed out";
        for (drm_mm_block* n : {&a, &b, &c, &top})
            drm_mm_release_node(n);
    });
    use_machine(kbl_gpu, 0x5904);
    // The counterpart: where CPU and GPU share the last-level cache the hook stays null, and
    // neighbours of different levels need no gap.
    run_ggtt([&](vyra_device* dev) { EXPECT_EQ(dev->ggtt.vm.mm.colour_adjust, nullptr) << "LLC: no colouring"; });
}

TEST_F(GlobalGtt, InitialisationReservesErrorCaptureAndTheGucTopAndClearsTheRest)
{
    run_ggtt(
        [&](vyra_device* dev) {
            const drm_mm_block* capture = &dev->ggtt.error_capture;
            EXPECT_TRUE(drm_mm_block_allocated(capture));
            EXPECT_EQ(capture->start, 0u);
            EXPECT_EQ(capture->size, PAGE_SIZE);
            EXPECT_FALSE(drm_mm_block_allocated(&dev->ggtt.uc_fw)) << "a 2 GiB GTT ends below the GuC's limit";
            // Without a GuC the bias is a single page, just past the error capture page at 0; the
            // second half of the test shows the larger bias.
            EXPECT_EQ(dev->ggtt.pin_bias, PAGE_SIZE);
        },
        true, DRM_DBG_CAT_DRIVER);
    EXPECT_TRUE(board_has("Reserved GGTT:[0, 1000] for use by error capture")) << board();
    // The log prints hexadecimal bounds: the hole starts after the one reserved page and ends at
    // 0x80000000, the 2 GiB total.
    EXPECT_TRUE(board_has("clearing unused GTT space: [1000, 80000000]")) << board();

    // A CHERRYVIEW GTT of 4 GiB with the GuC in use keeps its top back.
    use_machine(kbl_gpu, 0x5904);
    // The record, the control word and the GuC's state must all be set before detection, so the
    // body goes through the three setup steps in order and later the two teardown steps.
    run_ggtt(
        [&](vyra_device* dev) {
            use_record(dev, cherryview_info);
            gpu().set_config(gmch_ctrl, 2, 3 << 8);
            vyra_uc_firmware* guc_fw = &to_gt(dev)->microcontrollers.guc.fw;
            // Marking the firmware available is enough for the GuC to count as in use; none is
            // loaded.
            guc_fw->status = UC_FW_AVAILABLE;
            // This size becomes the pin bias checked below, 0x40000 in place of one page.
            dev->wopcm.guc_size = 0x40000;
            ASSERT_EQ(intel_ggtt_detect(dev), 0);
            ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
            ASSERT_EQ(intel_ggtt_reserve_and_clear(dev), 0);
            const drm_mm_block* top = &dev->ggtt.uc_fw;
            EXPECT_TRUE(drm_mm_block_allocated(top));
            EXPECT_EQ(top->start, GUC_GGTT_TOP);
            // The reserved node runs from 0xfee00000 to 0x100000000, which is 18 MiB, and leaves
            // no gap at the end.
            EXPECT_EQ(top->start + top->size, 4 * gib);
            EXPECT_EQ(top->colour, VYRA_COLOR_UNEVICTABLE);
            EXPECT_EQ(dev->ggtt.pin_bias, 0x40000u);
            intel_ggtt_teardown(dev);
            // Checked between the two teardown steps, once the reserved nodes have been given
            // back.
            EXPECT_TRUE(drm_mm_clean(&dev->ggtt.vm.mm)) << "teardown releases the reserved nodes";
            intel_ggtt_late_teardown(dev);
            // The status was set by hand, so it is put back before the fixture releases the
            // device.
            guc_fw->status = UC_FW_UNINITIALIZED;
        },
        false, DRM_DBG_CAT_DRIVER);
    // The hole now stops where the GuC's reserved top begins, instead of at the end of the GTT.
    EXPECT_TRUE(board_has("clearing unused GTT space: [1000, fee00000]")) << board();
}

TEST_F(GlobalGtt, Gen6PointsEveryUnusedEntryAtScratchAndCutsARangePastTheEnd)
{
    use_machine(snb_gpu, 0x0100);
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        EXPECT_EQ(ggtt->vm.total, 2 * gib);
        u64 scratch = ggtt->vm.scratch[0]->encode;
        EXPECT_EQ(scratch, u64{gpu_pt_dma_address(ggtt->vm.scratch[0])} | 0x3) << "valid, uncached";
        // 2 GiB of 4 KiB pages is 524288 entries, so the last index is 524287, the number in the
        // log line expected below.
        u32 last = static_cast<u32>(ggtt->vm.total / PAGE_SIZE) - 1;
        // Page 0 was error capture's while the holes were cleared; without
        // its alias the device gave the node up again.
        for (u32 entry : {1u, 0x1234u, last})
            EXPECT_EQ(gpu().gtt().raw(entry), scratch) << "entry " << entry;

        // The entry already points at scratch, so it is zeroed first; otherwise a clear that did
        // nothing would pass. Entries are 4 bytes on this generation, hence the factor.
        gpu().gtt().write(last * 4, 4, 0);
        // The range starts at the last page and is two pages long, one too many. The count is cut
        // to 524288 - 524287 = 1 entry, with a warning, instead of running off the table.
        ggtt->vm.clear_range(&ggtt->vm, ggtt->vm.total - PAGE_SIZE, 2 * PAGE_SIZE);
        EXPECT_EQ(gpu().gtt().raw(last), scratch) << "the part inside is cleared";
    });
    EXPECT_TRUE(board_has("First entry = 524287; Num entries = 2 (max=1)")) << board();
    warnings_expected = true;
}

TEST_F(GlobalGtt, Gen6RefusesAnApertureOutsideSixtyFourToFiveHundredTwelveMegabytes)
{
    const struct {
        u32 size;
        int result;
        const char* line;
    } cases[] = {
        {32u << 20, -ENXIO, "[drm] *ERROR* Unknown GMADR size (0x02000000)"},
        {64u << 20, 0, nullptr},
        {512u << 20, 0, nullptr},
        {1u << 30, -ENXIO, "[drm] *ERROR* Unknown GMADR size (0x40000000)"},
    };
    for (const auto& c : cases) {
        use_machine(snb_gpu, 0x0100);
        run_ggtt(
            [&](vyra_device* dev) {
                // The firmware's window as the host's PCI list holds it.
                io_resource& bar = dev->pdev->resource[2];
                const io_resource saved = bar;
                bar.start = 0x80000000u;
                // The end is inclusive, so 64 MiB from 0x80000000 ends at 0x83ffffff. Leaving out
                // the -1 would make the window one byte too large.
                bar.end = bar.start + c.size - 1;
                int err = intel_ggtt_detect(dev);
                EXPECT_EQ(err, c.result) << (c.size >> 20) << " MiB";
                // After a refusal there is nothing to undo; after a success the body has to
                // release what detection set up, as the fixture was told not to probe.
                if (!err) {
                    EXPECT_EQ(dev->ggtt.mappable_end, c.size);
                    dev->ggtt.vm.cleanup(&dev->ggtt.vm);
                    intel_ggtt_late_teardown(dev);
                }
                // The checks above are EXPECTs, which don't return early, so the saved window is
                // put back even when one fails.
                bar = saved;
            },
            false);
        if (c.line)
            EXPECT_TRUE(board_has(c.line)) << board();
        else
            EXPECT_FALSE(board_has("Unknown GMADR size")) << board();
    }
}

namespace {

u32 fault_register_writes(sim::gpu::intel_gpu& gpu)
{
    // A register that was not touched has no entry in the map, so it counts as 0 writes. The count
    // is cumulative, and callers compare it with an earlier reading.
    const auto& touched = gpu.regs().touched();
    auto it = touched.find(0x4094);  // the fault register of versions 8 to 11
    return it == touched.end() ? 0 : it->second.writes;
}

}  // namespace

TEST_F(GlobalGtt, SuspendKeepsOnlyGlobalBindingsAndResumeWritesThemAgain)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        drm_vyra_gem_object* global = patterned_object(dev, &new_log(), 2, 1);
        drm_vyra_gem_object* local = patterned_object(dev, &new_log(), 1, 9);
        vyra_vma* kept = vyra_vma_lookup_or_create(global, &ggtt->vm, nullptr);
        vyra_vma* evicted = vyra_vma_lookup_or_create(local, &ggtt->vm, nullptr);
        ASSERT_EQ(bind_vma_at(kept, 0x200000, 2 * PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);
        // Of the two VMAs, this one has no global binding, which is what makes suspend evict it
        // while the other keeps its place.
        ASSERT_EQ(bind_vma_at(evicted, 0x300000, PAGE_SIZE, VYRA_VMA_LOCAL_BIND), 0);
        // A pending CPU write domain gives resume something to drop, and this in turn is what
        // makes it write the caches back.
        global->write_domain = VYRA_DOMAIN_CPU;

        // The GT's fault report clears the fault register once.
        u32 reports = fault_register_writes(gpu());
        intel_ggtt_suspend_unbind(ggtt);
        EXPECT_EQ(fault_register_writes(gpu()), reports + 1);
        // The node has to stay allocated so that resume can write the entries at the same offset.
        EXPECT_TRUE(drm_mm_block_allocated(&kept->node));
        EXPECT_FALSE(drm_mm_block_allocated(&evicted->node));
        EXPECT_FALSE(vyra_vma_has_pages(evicted)) << "the page list went with the binding";
        EXPECT_EQ(atomic_read(&ggtt->vm.open), 1) << "open again after the walk";

        // The entries are lost while the device sleeps.
        for (u32 e = 0; e < 2; e++)
            gpu().gtt().write((0x200000 / PAGE_SIZE + e) * 8, 8, 0);
        // Reset here so that cache write-backs from before the resume don't count towards the one
        // expected.
        machine().cache_ops().write_backs = 0;
        gpu().regs().record_trace(true, true);
        intel_ggtt_resume_rebind(ggtt);
        for (u32 e = 0; e < 2; e++)
            EXPECT_EQ(gpu().gtt().raw(0x200000 / PAGE_SIZE + e), vyra_gem_object_dma_address(global, e) | 1u);
        EXPECT_EQ(global->write_domain, 0u);
        EXPECT_TRUE(global->read_domains & VYRA_DOMAIN_GTT);
        EXPECT_EQ(machine().cache_ops().write_backs, 1u) << "a write domain was dropped: the caches go back";
        // The scan accepts the write anywhere in the trace, so the test doesn't fix its place
        // among resume's other steps.
        bool pat = false;
        for (const auto& a : gpu().regs().trace())
            pat |= a.write && a.offset == 0x40e0 && a.value == 0x00030907;
        EXPECT_TRUE(pat) << "the private PAT is programmed again";
        gpu().regs().record_trace(false);
        vyra_gem_object_put(global);
        vyra_gem_object_put(local);
    });
}

TEST_F(GlobalGtt, GucInvalidationAlsoTellsTheGucUntilItIsDropped)
{
    // The register that tells the GuC differs between the two records, so each row gives the one
    // expected beside the common flush register.
    const struct {
        const device_info_record* info;
        u32 guc_register;
    } cases[] = {{&kabylake_gt2_info, 0x4274}, {&tigerlake_info, 0xcee8}};
    for (const auto& c : cases) {
        run_ggtt([&](vyra_device* dev) {
            // The GTT has been probed under the machine's own record by now; the swap just changes
            // which GuC register the invalidation picks.
            use_record(dev, *c.info);
            gpu().regs().record_trace(true, true);
            size_t mark = gpu().regs().trace().size();
            intel_ggtt_use_guc_invalidate(&dev->ggtt);
            // Switching over invalidates at once. The exact comparison also fixes the order, the
            // flush first and the GuC's register second.
            EXPECT_EQ(tlb_writes(gpu(), mark),
                      (std::vector<std::pair<u32, u32>>{{0x101008, 1}, {c.guc_register, 1}}));
            mark = gpu().regs().trace().size();
            // Dropping invalidates once more, but already by the plain way, so the GuC's register
            // is no longer written.
            intel_ggtt_drop_guc_invalidate(&dev->ggtt);
            EXPECT_EQ(tlb_writes(gpu(), mark), (std::vector<std::pair<u32, u32>>{{0x101008, 1}}));
            mark = gpu().regs().trace().size();
            intel_ggtt_drop_guc_invalidate(&dev->ggtt);
            EXPECT_TRUE(tlb_writes(gpu(), mark).empty()) << "dropped already";
            gpu().regs().record_trace(false);
            // Teardown runs after the body returns and must find the record the GTT was set up
            // with.
            use_record(dev, kabylake_gt2_info);
        });
        use_machine(kbl_gpu, 0x5904);
    }
}
