// The golden render state: the batch page with its relocations, the aux
// batch of pooled-EU devices, the batches a request starts, engines that
// get none; and the version-7 residual-clearing batch's size and layout.
#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_renderstate.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vector>

using namespace vmod;

namespace {

class RenderState : public ggtt_test::GgttTest {};

// One recorded call to an engine's batch-start hook. The offset is a GGTT address and the length
// is in bytes, so a 960-dword batch shows up as 3840.
struct batch_start {
    u64 offset;
    u32 length;
    u32 flags;
};
// Shared by the tests below and never reset by the hook itself, so each case clears it just before
// the emit it wants to observe.
std::vector<batch_start> starts;

// Stands in for the engine's own hook: it notes the arguments, adds no commands to the request and
// reports success, so the request can complete without the batch being run.
int record_batch_start(vyra_request*, u64 offset, u32 length, u32 flags)
{
    starts.push_back({offset, length, flags});
    return 0;
}

// Copies the first 4096 bytes (1024 dwords) of the vma's object, so the mapping can be dropped
// before the checks run. Call it between init and fini, while the object's lock is held.
std::vector<u32> page_of(vyra_vma* vma)
{
    auto* d = static_cast<const u32*>(vyra_gem_object_map_pinned(vma->obj, MAP_WB));  // locked by the render state
    std::vector<u32> out(d, d + 1024);
    vyra_gem_object_unpin_map(vma->obj);
    return out;
}

}  // namespace

TEST_F(RenderState, GoldenBatchIsRelocatedAndStartedWithItsAuxBatch)
{
    struct golden_case {
        const device_info_record* info;
        // Length of the whole main batch, including what lies after its end command: on Kaby Lake
        // the end is at dword 885 of 960.
        u32 dwords;
        u32 end;           // the batch end's dword
        u32 reloc;         // the first relocated dword
        bool pooled;       // pooled EUs: an aux batch of 7 dwords
    };
    const golden_case cases[] = {
        {&kabylake_gt2_info, 960, 885, 490, false},
        {&broxton_info, 960, 885, 490, true},
        {&broadwell_gt2_info, 944, 873, 486, false},
        {&haswell_gt2_info, 240, 139, 3, false},
        {&sandybridge_d_gt2_info, 275, 123, 8, false},
    };
    run_engines([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        // The hook is swapped once for the whole loop because every case uses this one engine; it
        // is cleared after the last case.
        rcs->emit_batch_start = record_batch_start;
        for (const golden_case& c : cases) {
            SCOPED_TRACE(c.info->platform);
            use_record(dev, *c.info);
            // Selects which aux batch init builds: seven dwords with pooled EUs, otherwise a lone
            // batch end.
            dev->__info.has_pooled_eu = c.pooled;
            intel_context* ce = intel_context_new(rcs);
            ASSERT_FALSE(IS_ERR(ce));
            intel_renderstate so;
            ASSERT_EQ(intel_renderstate_init(&so, ce), 0);
            ASSERT_NE(so.vma, nullptr);
            u32 start = static_cast<u32>(so.vma->node.start);
            EXPECT_EQ(so.batch_offset, start);
            EXPECT_EQ(so.batch_size, c.dwords * 4);
            std::vector<u32> page = page_of(so.vma);
            EXPECT_EQ(page[c.end], 0x05000000u) << "the batch end";
            // The page is assembled for the address it was pinned at, so the expected value comes
            // from the live node and not from a constant.
            EXPECT_EQ(page[c.reloc], start + 1) << "the page address with bit 0";
            if (c.info->has_64bit_reloc)
                EXPECT_EQ(page[c.reloc + 1], 0u) << "the high half, below 4 GiB";
            // The aux batch begins at the next 64-byte boundary, which is 16 dwords. 275 dwords
            // round up to 288, while 960 is already a multiple and stays, putting the aux batch
            // directly behind the main one.
            u32 aux = (c.dwords + 15) / 16 * 16;
            EXPECT_EQ(so.aux_offset, start + aux * 4);
            // Sizes are rounded up to 8 bytes: seven dwords are 28 bytes and become 32, a single
            // batch end is 4 and becomes 8.
            EXPECT_EQ(so.aux_size, c.pooled ? 32u : 8u);
            EXPECT_EQ(page[aux], c.pooled ? 0x70050004u : 0x05000000u);
            if (c.pooled)
                EXPECT_EQ(page[aux + 6], 0x05000000u);

            starts.clear();
            vyra_request* rq = vyra_request_new_on_context(ce);
            ASSERT_FALSE(IS_ERR(rq));
            EXPECT_EQ(intel_renderstate_emit(&so, rq), 0);
            ASSERT_EQ(starts.size(), c.pooled ? 2u : 1u) << "the aux batch only when it does more than end";
            EXPECT_EQ(starts[0].offset, start);
            EXPECT_EQ(starts[0].length, c.dwords * 4);
            EXPECT_EQ(starts[0].flags, 1u) << "secure";
            // The request has to finish before fini gives up the state and the context pin it was
            // built on.
            gt_test::finish(gt_test::end_request(rq));
            intel_renderstate_fini(&so, ce);
            EXPECT_FALSE(intel_context_is_pinned(ce));
            intel_context_put(ce);
            gt_test::settle();
        }
        rcs->emit_batch_start = nullptr;
    });
}

// Having no golden state is not an error: init succeeds with a null vma, emit returns 0 without
// starting a batch, and fini still has to drop the context pin that init took.
TEST_F(RenderState, EnginesWithoutGoldenStateOnlyPinTheirContext)
{
    struct none_case {
        const device_info_record* info;
        u32 engine;
    };
    // The first case fails to qualify by engine, since Kaby Lake's RCS0 does have a golden state
    // in the test above; the other two are render engines on platforms without one.
    const none_case cases[] = {{&kabylake_gt2_info, BCS0}, {&icelake_info, RCS0}, {&ironlake_d_info, RCS0}};
    run_engines([&](vyra_device* dev) {
        for (const none_case& c : cases) {
            SCOPED_TRACE(c.info->platform);
            use_record(dev, *c.info);
            gt_engine* e = gt_test::engine(dev, c.engine);
            e->emit_batch_start = record_batch_start;
            intel_context* ce = intel_context_new(e);
            ASSERT_FALSE(IS_ERR(ce));
            intel_renderstate so;
            ASSERT_EQ(intel_renderstate_init(&so, ce), 0);
            EXPECT_EQ(so.vma, nullptr);
            EXPECT_TRUE(intel_context_is_pinned(ce));
            starts.clear();
            vyra_request* rq = vyra_request_new_on_context(ce);
            ASSERT_FALSE(IS_ERR(rq));
            EXPECT_EQ(intel_renderstate_emit(&so, rq), 0);
            EXPECT_TRUE(starts.empty());
            gt_test::finish(gt_test::end_request(rq));
            intel_renderstate_fini(&so, ce);
            EXPECT_FALSE(intel_context_is_pinned(ce));
            intel_context_put(ce);
            // Restored inside the loop, since the cases do not all use the same engine.
            e->emit_batch_start = nullptr;
        }
    });
}

// The builder is called twice per platform: with a null vma it only returns the size in bytes, and
// with a pinned vma of that size it writes the batch and returns 0.
TEST_F(RenderState, ClearBatchSizeAndMediaObjectsFollowThePlatform)
{
    struct clear_case {
        const device_info_record* info;
        u32 size;
        u32 threads;
    };
    const clear_case cases[] = {
        {&haswell_gt3_info, 0x46000, 280},
        {&haswell_gt2_info, 0x44000, 140},
        {&haswell_gt1_info, 0x43000, 70},
        {&ivybridge_d_gt2_info, 0x14000, 128},
        {&valleyview_info, 0x12000, 36},
    };
    run_engines([&](vyra_device* dev) {
        gt_engine* rcs = gt_test::engine(dev, RCS0);
        for (const clear_case& c : cases) {
            SCOPED_TRACE(c.info->platform);
            use_record(dev, *c.info);
            // The size comes back as a signed int, hence the cast. It must match before the object
            // below is allocated with it.
            ASSERT_EQ(gen7_setup_clear_gpr_bb(rcs, nullptr), static_cast<int>(c.size));

            drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, c.size);
            ASSERT_FALSE(IS_ERR(obj));
            vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
            ASSERT_FALSE(IS_ERR(vma));
            // Pinned before the batch is written, because the batch embeds its own GGTT address.
            ASSERT_EQ(vyra_vma_pin_global(vma, nullptr, 0, PIN_HIGH), 0);
            ASSERT_EQ(gen7_setup_clear_gpr_bb(rcs, vma), 0);
            auto* d = static_cast<const u32*>(vyra_gem_object_lock_and_map(obj, MAP_WC));
            ASSERT_FALSE(IS_ERR(d));
            std::vector<u32> objects;
            // Declared outside the loop so that it keeps the index of the batch end, which bounds
            // the second scan to the commands.
            u32 i = 0;
            for (; d[i] != 0x05000000; i++)
                if (d[i] == 0x71000007) {
                    // An even dword index means an offset divisible by 8 bytes.
                    EXPECT_EQ(i % 2, 0u) << "8-byte aligned";
                    objects.push_back(i);
                }
            EXPECT_EQ(objects.size(), c.threads);
            // Thread 17 is the second in the second row when a row holds sixteen: 17 = 16 + 1
            // gives one step of 64 in x and one of 16 in y. The dword packs y in its high half and
            // x in the low half. The size guard keeps a short batch from being indexed out of
            // range.
            if (objects.size() > 17)
                EXPECT_EQ(d[objects[17] + 6], 0x00100040u) << "thread 17 at x 64, y 16";
            u32 gtt = static_cast<u32>(vma->node.start);
            bool found_sba = false;
            // Stops at the first match, so only that command's address is compared: the dword
            // after the header must be the vma's own start with bit 0 set.
            for (u32 j = 0; j < i && !found_sba; j++)
                if (d[j] == 0x61010008) {
                    found_sba = true;
                    EXPECT_EQ(d[j + 1], gtt | 1);
                }
            EXPECT_TRUE(found_sba);
            // Released in reverse order of acquisition: the mapping, then the GGTT pin, then the
            // object reference.
            vyra_gem_object_unpin_map(obj);
            vyra_vma_unpin(vma);
            vyra_gem_object_put(obj);
        }
    });
}
