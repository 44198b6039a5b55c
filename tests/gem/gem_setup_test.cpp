// GEM's set-up around the GT's bring-up (a GPU that cannot run is declared
// wedged once and the load goes on), the WOPCM partition per platform, and
// objects converted to one physically contiguous block.
#include "ggtt_support.h"

#include "support/host_program.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_phys.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shmem.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/intel_wopcm.h"
#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include <drm/drm_gem.h>
#include <vantu/scatterlist.h>
#include <vantu/shmem_fs.h>

#include <string>

using namespace vmod;
using namespace ggtt_test;

using GemSetup = GgttTest;

namespace {

// Counts occurrences of what in text. The search goes on one character after each hit, so
// overlapping ones count too: \"aa\" occurs twice in \"aaa\".
usize setup_count(const std::string& text, const std::string& what)
{
    usize n = 0;
    for (usize at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

}  // namespace

TEST_F(GemSetup, AGtThatCannotRunIsWedgedAndTheLoadGoesOn)
{
    // The GT starts wedged and its first resume leaves the wedge: an Ivy
    // Bridge's rings come up. When the render ring never starts, the
    // restart fails with -EIO, the GT stays wedged for good without a
    // second declaration, and the load goes on.
    for (bool dead_ring : {false, true}) {
        SCOPED_TRACE(dead_ring ? "the render ring never starts" : "the rings start");
        // A new machine for each pass, so the wedge of one pass cannot carry over into the other.
        use_machine(0x0166, 0x0154);
        run_ggtt(
            [&](vyra_device* dev) {
                // Bringing up the GT creates contexts and requests, so their caches must exist
                // beforehand. They are destroyed last, in reverse order.
                ASSERT_EQ(intel_context_cache_init(), 0);
                ASSERT_EQ(vyra_request_cache_init(), 0);
                ASSERT_EQ(vyra_sched_cache_init(), 0);
                ASSERT_EQ(intel_ggtt_detect(dev), 0);
                ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
                ASSERT_EQ(gpu_memory_regions_probe(dev), 0);  // context images
                vyra_gt* gt = to_gt(dev);
                // The GT needs its global address space before its registers and engines are set
                // up.
                intel_gt_attach_ggtt(gt, &dev->ggtt);
                ASSERT_EQ(intel_gt_setup_mmio(gt), 0);
                EXPECT_TRUE(intel_gt_is_wedged(gt)) << "wedged from the start";
                // Set after the engine model exists and before vyra_gem_init first tries to start
                // the ring.
                gpu().gt().engine(0)->refuse_start(dead_ring);
                // Remembers where the log stands, so that only messages from vyra_gem_init are
                // counted.
                usize before = board().size();
                EXPECT_EQ(vyra_gem_init(dev), 0);
                std::string log = board().substr(before);
                // Zero in both passes: a GT that is still wedged from the start is not declared
                // wedged again.
                EXPECT_EQ(setup_count(log, "Failed to initialize GPU, declaring it wedged!"), 0u) << log;
                EXPECT_EQ(setup_count(log, "[drm] *ERROR* rcs'0 initialization failed; ctl 00003000 (valid? 0)"),
                          dead_ring ? 1u : 0u)
                    << log;
                EXPECT_EQ(setup_count(log, "[drm] *ERROR* Failed to restart rcs'0 (-5)"), dead_ring ? 1u : 0u) << log;
                EXPECT_EQ(intel_gt_is_wedged(gt), dead_ring);
                // A separate flag marks a wedge from set-up, which is not to be lifted by a later
                // reset.
                EXPECT_EQ((*intel_gt_reset_flags(gt) & (1ul << GT_WEDGED_ON_INIT)) != 0, dead_ring) << "for good";
                // Executed commands prove that the ring really ran, which the cleared wedge alone
                // would not.
                EXPECT_EQ(gpu().gt().engine(0)->commands() > 0, !dead_ring) << "the default image's requests ran";
                // Lifts the refusal so that it does not reach into the teardown.
                gpu().gt().engine(0)->refuse_start(false);
                // Objects waiting to be freed still use the device, so they go before the GT. The
                // regions follow the GT because its context images live in them, and the global
                // address space goes after both.
                gem_test::gem_state_drain(dev);
                intel_gt_remove(gt);
                intel_gt_release(gt);
                intel_gt_final_release(gt);
                gpu_memory_regions_put_all(dev);
                intel_ggtt_teardown(dev);
                intel_ggtt_late_teardown(dev);
                vyra_sched_cache_exit();
                vyra_request_cache_exit();
                intel_context_cache_exit();
            },
            false);
    }
}

// Each case describes a platform, the two firmware sizes and possibly a range already locked in
// the registers. The partition must then come out with the expected base and size, or stay at
// zero.
TEST_F(GemSetup, WopcmGivesTheGucItsPart)
{
    struct wopcm_case {
        const char* name;
        const device_info_record* info;
        u32 guc;
        u32 huc;
        // A locked range has to be accepted as it stands; the driver can only check whether the
        // firmware fits.
        u32 locked_base;  // 0: not locked
        u32 locked_size;
        u32 size;
        u32 base;
        u32 guc_size;
        const char* error;
    };
    constexpr u32 k = 1024;
    // The GuC part begins above the HuC image: 528K for a 500K image, 320K for 300K. It need not
    // reach the end: 528K + 1484K is 2012K of 2048K, and 320K + 680K is 1000K of 1024K. In the
    // failing version 9 case, 1024K less a base of 816K leaves the 208K in the message.
    const wopcm_case cases[] = {
        {"version 12", &tigerlake_info, 200 * k, 500 * k, 0, 0, 2048 * k, 528 * k, 1484 * k, nullptr},
        {"version 9", &kabylake_gt2_info, 100 * k, 300 * k, 0, 0, 1024 * k, 320 * k, 704 * k, nullptr},
        {"version 9 lp", &broxton_info, 100 * k, 300 * k, 0, 0, 1024 * k, 320 * k, 680 * k, nullptr},
        {"no GuC image", &tigerlake_info, 0, 500 * k, 0, 0, 2048 * k, 0, 0, nullptr},
        {"locked too small", &tigerlake_info, 200 * k, 100 * k, 512 * k, 100 * k, 2048 * k, 0, 0,
         "[drm] *ERROR* WOPCM: no space for GuC: 100K < 224K"},
        {"version 9 GuC part too small", &kabylake_gt2_info, 100 * k, 800 * k, 0, 0, 1024 * k, 0, 0,
         "[drm] *ERROR* WOPCM: invalid GuC region size: 208K < 960K"},
        {"HuC too large", &tigerlake_info, 200 * k, 2000 * k, 0, 0, 2048 * k, 0, 0,
         "[drm] *ERROR* WOPCM: invalid GuC region layout: 2012K + 0K > 2012K"},
    };
    for (const wopcm_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_ggtt(
            [&](vyra_device* dev) {
                use_record(dev, *c.info);
                // Cleared first, so that the size checked below comes from the record just put in
                // place.
                dev->wopcm = {};
                intel_wopcm_init_early(dev);
                EXPECT_EQ(dev->wopcm.size, c.size);
                // Bit 0 of both registers marks the value as locked; writing 0 leaves the choice
                // to the driver.
                gpu().regs().set(0xc340, c.locked_base ? c.locked_base | 1 : 0);
                gpu().regs().set(0xc050, c.locked_base ? c.locked_size | 1 : 0);
                // Images of the upload sizes, as a fetch leaves them.
                vyra_uc* uc = &to_gt(dev)->microcontrollers;
                vyra_uc_firmware* images[] = {&uc->guc.fw, &uc->huc.fw};
                const u32 sizes[] = {c.guc, c.huc};
                // Copies of the real firmware state, put back right after the partition so that
                // the device's teardown does not meet made-up images.
                const vyra_uc_firmware saved[] = {*images[0], *images[1]};
                for (u32 i = 0; i < 2; i++) {
                    images[i]->status = sizes[i] ? UC_FW_AVAILABLE : UC_FW_DISABLED;
                    // The upload size is header plus code, so the header is taken off here and the
                    // sum comes out as the table's figure. A size of 0 stands for firmware that is
                    // disabled.
                    images[i]->code_bytes = sizes[i] ? sizes[i] - UC_CSS_BYTES : 0;
                }
                usize before = board().size();
                intel_wopcm_partition(dev);
                for (u32 i = 0; i < 2; i++)
                    *images[i] = saved[i];
                std::string log = board().substr(before);
                // Both stay 0 when the partition fails, and also when there is no GuC image, which
                // is not an error.
                EXPECT_EQ(dev->wopcm.guc_base, c.base);
                EXPECT_EQ(dev->wopcm.guc_size, c.guc_size);
                if (c.error)
                    EXPECT_NE(log.find(c.error), std::string::npos) << log;
                else
                    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
            },
            false);
    }
}

namespace {

// Makes a shmem object filled with a known pattern. It comes back unpinned and unmapped but with
// its pages in place, or as null if creating or mapping it fails.
drm_vyra_gem_object* phys_source(vyra_device* dev, u32 pages)
{
    drm_vyra_gem_object* obj = vyra_gem_object_new_shmem(dev, pages * PAGE_SIZE);
    if (IS_ERR_OR_NULL(obj))
        return nullptr;
    auto* bytes = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
    if (IS_ERR(bytes))
        return nullptr;
    // The first term repeats every 256 bytes, so the page number is added to tell pages apart:
    // with 4096-byte pages, byte 0 of page 1 is 1 where byte 0 of page 0 is 0.
    for (u32 i = 0; i < pages * PAGE_SIZE; i++)
        bytes[i] = static_cast<u8>(i * 7 + i / PAGE_SIZE);
    // A cached mapping would make the conversion answer -EBUSY, so it is dropped and not merely
    // unpinned.
    vyra_gem_object_drop_mapping(obj);
    return obj;
}

// After conversion the entry's page field carries the block's kernel address instead of a page
// descriptor. On an object not yet converted the result would be meaningless.
u8* phys_bytes(drm_vyra_gem_object* obj) { return reinterpret_cast<u8*>(sg_entry_page(obj->mm.pages->first)); }

// The conversion expects the object's lock to be held. The lock is released on success and failure
// alike, and the conversion's error is passed on.
int phys_attach(drm_vyra_gem_object* obj, int align)
{
    if (int err = vyra_gem_object_lock(obj, nullptr))
        return err;
    int err = vyra_gem_object_attach_phys(obj, align);
    vyra_gem_object_unlock(obj);
    return err;
}

}  // namespace

// Goes from refused conversions to a successful one, then checks contents and user access to the
// block. It runs inside a program because the reads and writes need user memory.
TEST_F(GemSetup, AContiguousObjectKeepsItsContents)
{
    run_ggtt([&](vyra_device* dev) {
        ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
        program prog(machine(), "prog");
        prog.exec([&] {
        drm_vyra_gem_object* obj = phys_source(dev, 5);
        ASSERT_NE(obj, nullptr);

        // Six pages is a larger alignment than the whole five-page object.
        EXPECT_EQ(phys_attach(obj, 6 * PAGE_SIZE), -EINVAL);
        // A cached kernel mapping stays in the way.
        ASSERT_FALSE(IS_ERR(vyra_gem_object_lock_and_map(obj, MAP_WB)));
        EXPECT_EQ(phys_attach(obj, 0), -EBUSY);
        EXPECT_TRUE(vyra_gem_object_backed_by_pages(obj));
        vyra_gem_object_drop_mapping(obj);

        ASSERT_EQ(phys_attach(obj, 4 * PAGE_SIZE), 0);
        EXPECT_FALSE(vyra_gem_object_backed_by_pages(obj));
        EXPECT_EQ(obj->mm.region, nullptr);
        // The conversion leaves one pin behind, so the block cannot be given back while the object
        // lives.
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 1);
        sg_entry* sg = obj->mm.pages->first;
        // One entry covers the whole object, which is what contiguous means here; its length is
        // the object's size and not that of the rounded block.
        EXPECT_EQ(sg->length, 5 * PAGE_SIZE);
        // The block is rounded up to 8 pages: its bus address meets that
        // alignment.
        EXPECT_EQ(obj->mm.page_sizes.phys, 5 * PAGE_SIZE);
        u8* block = phys_bytes(obj);
        bool same = true;
        for (u32 i = 0; i < 5 * PAGE_SIZE; i++)
            same &= block[i] == static_cast<u8>(i * 7 + i / PAGE_SIZE);
        EXPECT_TRUE(same);
        // The pin and missing region do not matter on a second call: it sees the block in place
        // and returns early.
        EXPECT_EQ(phys_attach(obj, 0), 0);  // already converted

        // Writes and reads go to the block, inside the object only.
        u8* user = user_buffer(machine(), PAGE_SIZE);
        user[0] = 0xa5;
        user[1] = 0x5a;
        // Two bytes at offset 10 of page 3, well past the first page, to show that the offset is
        // applied to the block as a whole.
        vyra_gem_pwrite_args w = {0, 0, 3 * PAGE_SIZE + 10, 2, host_addr(user)};
        EXPECT_EQ(vyra_gem_phys_pwrite(obj, &w), 0);
        EXPECT_EQ(block[3 * PAGE_SIZE + 10], 0xa5);
        EXPECT_EQ(block[3 * PAGE_SIZE + 11], 0x5a);
        vyra_gem_pread_args r = {0, 0, 10, 4, host_addr(user)};
        EXPECT_EQ(vyra_gem_phys_pread(obj, &r), 0);
        // Byte 10 of the pattern, 10 * 7 = 70, replaces the 0xa5 that was in the buffer.
        EXPECT_EQ(user[0], block[10]);
        // Starts on the last byte of the object and ends one byte beyond it, so the whole write is
        // refused.
        vyra_gem_pwrite_args outside = {0, 0, 5 * PAGE_SIZE - 1, 2, host_addr(user)};
        EXPECT_EQ(vyra_gem_phys_pwrite(obj, &outside), -EINVAL);
        // The object range is valid here; it is the user range that fails, as four bytes from this
        // address run past 4 GiB.
        vyra_gem_pread_args wrapped = {0, 0, 0, 4, 0xfffffffeull};
        EXPECT_EQ(vyra_gem_phys_pread(obj, &wrapped), -EFAULT);

        vyra_gem_object_put(obj);
        });
        prog.end();
        // The object's storage goes in the deferred path, so it is drained before the regions are
        // released.
        gem_test::gem_state_drain(dev);
        gpu_memory_regions_put_all(dev);
    });
}

// A conversion that fails on the way leaves the object as it was: its own
// pages back in place with their contents, still in its region, unpinned.
TEST_F(GemSetup, AFailedConversionGivesTheObjectItsPagesBack)
{
    run_ggtt([&](vyra_device* dev) {
        ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
        drm_vyra_gem_object* obj = phys_source(dev, 5);
        ASSERT_NE(obj, nullptr);
        // Kept from before the attempt, to compare the object's state with afterwards.
        gpu_memory_region* region = obj->mm.region;
        const u32 sizes = obj->mm.page_sizes.phys;

        // Bit 17 swizzling cannot be undone in a block the CPU fills.
        const u32 saved_swizzle = dev->ggtt.bit_6_swizzle_x;
        dev->ggtt.bit_6_swizzle_x = VYRA_BIT_6_SWIZZLE_9_10_17;
        // Both halves are needed for the refusal: a tiled object and a swizzle pattern that
        // involves bit 17.
        obj->tiling_stride = VYRA_TILING_X | 512;
        EXPECT_EQ(phys_attach(obj, 0), -EINVAL);
        // Undone before the checks, so that the same object can be converted successfully at the
        // end.
        dev->ggtt.bit_6_swizzle_x = saved_swizzle;
        obj->tiling_stride = 0;

        EXPECT_TRUE(vyra_gem_object_backed_by_pages(obj));
        ASSERT_TRUE(vyra_gem_object_has_pages(obj));
        EXPECT_EQ(obj->mm.page_sizes.phys, sizes);
        EXPECT_EQ(obj->mm.region, region);
        // A successful conversion leaves one pin; a failed one must leave none, or the restored
        // pages could never be given back.
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0);
        auto* bytes = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        ASSERT_FALSE(IS_ERR(bytes));
        // Compares every byte with the pattern from phys_source, so pages restored in the wrong
        // order would show as well.
        bool same = true;
        for (u32 i = 0; i < 5 * PAGE_SIZE; i++)
            same &= bytes[i] == static_cast<u8>(i * 7 + i / PAGE_SIZE);
        EXPECT_TRUE(same);
        // The mapping made for the comparison would block the next conversion.
        vyra_gem_object_drop_mapping(obj);

        // Nothing was left half done: the conversion goes through now.
        ASSERT_EQ(phys_attach(obj, 0), 0);
        EXPECT_FALSE(vyra_gem_object_backed_by_pages(obj));
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        gpu_memory_regions_put_all(dev);
    });
}
