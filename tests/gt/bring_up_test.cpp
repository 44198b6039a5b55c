// The GT brought up on a simulated gen9 GPU as GEM initialisation does it:
// the default context images are recorded after the render engine ran the
// context workarounds as one register load, and the migration context
// copies 20 MiB on the copy engine in 8 MiB steps.
//
// The GT's interrupts are not wired here: the idle wait of the bring-up and
// the test kick the engines' submission as the context-switch interrupt
// would (execlists_rig.h).
#include "gem/ggtt_support.h"
#include "support/execlists_rig.h"
#include "support/text_helpers.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_migrate.h"
#include "drivers/gpu/drm/vyra/gt/intel_workarounds.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include "gpu/gpu.h"

#include <vantu/scatterlist.h>

#include <functional>
#include <vector>

using namespace vmod;

namespace {

vyra_device* pumped_device;

// Runs every engine's submission until its ports are empty.
void pump_all_engines()
{
    gt_engine* e;
    u32 id;
    for_each_gt_engine(e, to_gt(pumped_device), id)
        (void)gt_test::execlists_pump(e, [e] { return gt_test::execlists_idle(e); });
}

class GtBringUp : public ggtt_test::GgttTest {
protected:
    // The GT never parks here (its power management is not built yet), so
    // a few context and status-page bindings stay pinned and busy when the
    // global GTT goes: those warnings, and no other, are expected.
    void TearDown() override
    {
        if (machine_) {
            const std::string& text = board();
            for (size_t at = text.find("WARNING: at "); at != std::string::npos;
                 at = text.find("WARNING: at ", at + 1)) {
                std::string where = text.substr(at, text.find('\n', at) - at);
                EXPECT_TRUE(contains(where, "gt/intel_ggtt:") || contains(where, "drm_mm:")) << where;
            }
        }
        warnings_expected = true;
        GgttTest::TearDown();
    }

    sim::gpu::gt_model& hw() { return gpu().gt(); }

    // body runs with the GT brought up (and checked to be running).
    void run_brought_up(std::function<void(vyra_device*)> body)
    {
        run_ggtt(
            [&](vyra_device* dev) {
                ASSERT_EQ(intel_context_cache_init(), 0);
                ASSERT_EQ(vyra_request_cache_init(), 0);
                ASSERT_EQ(vyra_sched_cache_init(), 0);
                ASSERT_EQ(intel_ggtt_detect(dev), 0);
                ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
                ASSERT_EQ(gpu_memory_regions_probe(dev), 0);
                vyra_gt* gt = to_gt(dev);
                intel_gt_attach_ggtt(gt, &dev->ggtt);
                ASSERT_EQ(intel_gt_setup_mmio(gt), 0);
                intel_gt_init_workarounds(dev);
                pumped_device = dev;
                hw().record_trace(true);
                EXPECT_EQ(vyra_gem_init(dev), 0);
                EXPECT_FALSE(intel_gt_is_wedged(gt)) << board();
                if (!intel_gt_is_wedged(gt))
                    body(dev);
                // Everything the GPU ran retired; after the removal the
                // engines park, letting the contexts' last pins go.
                (void)gt_flush_submission(gt);
                pump_all_engines();
                (void)intel_gt_retire_requests_wait(gt, 0, nullptr);
                if (gt->wakeref.count)
                    gt->wakeref.count--;
                intel_gt_remove(gt);
                gt_engine* e;
                u32 id;
                for_each_gt_engine(e, gt, id)
                    gt_test::park(e);
                gt_test::settle();
                (void)intel_gt_retire_requests_wait(gt, 0, nullptr);
                gem_test::gem_state_drain(dev);
                intel_gt_release(gt);
                intel_gt_final_release(gt);
                intel_gt_free_workarounds(dev);
                intel_ggtt_teardown(dev);
                intel_ggtt_late_teardown(dev);
                gpu_memory_regions_put_all(dev);
                vyra_sched_cache_exit();
                vyra_request_cache_exit();
                intel_context_cache_exit();
            },
            false);
    }
};

}  // namespace

TEST_F(GtBringUp, DefaultImagesAreRecordedAfterTheContextWorkarounds)
{
    run_brought_up([&](vyra_device* dev) {
        gt_engine* rcs = to_gt(dev)->engine[RCS0];
        ASSERT_NE(rcs, nullptr);
        EXPECT_NE(rcs->default_image, nullptr);
        u32 rows = rcs->ctx_wa_list.count;
        ASSERT_GT(rows, 0u);
        char lri[16];
        std::snprintf(lri, sizeof lri, "0x%08x", 0x11000000 | (2 * rows - 1));
        bool ran = false;
        for (const auto& t : hw().trace())
            ran |= t.engine == 0 && contains(t.text, lri) && contains(t.text, "MI_LOAD_REGISTER_IMM");
        EXPECT_TRUE(ran) << "the render engine loaded the context list: " << lri;
        // A row of the list as the GPU's register holds it.
        EXPECT_EQ(gpu().mmio_read(0, 0x7004, 4) & 0x42, 0x42u) << "CACHE_MODE_1's bits";
    });
}

TEST_F(GtBringUp, MigrationCopiesTwentyMegabytesInThreeRequests)
{
    run_brought_up([&](vyra_device* dev) {
        vyra_gt* gt = to_gt(dev);
        intel_context* ce = gt->migrate.context;
        ASSERT_NE(ce, nullptr);
        constexpr u32 size = 20u << 20;
        drm_vyra_gem_object* src = vyra_gem_object_new_internal(dev, size);
        drm_vyra_gem_object* dst = vyra_gem_object_new_internal(dev, size);
        ASSERT_FALSE(IS_ERR(src));
        ASSERT_FALSE(IS_ERR(dst));
        auto* s = static_cast<u32*>(vyra_gem_object_lock_and_map(src, MAP_WB));
        ASSERT_FALSE(IS_ERR(s));
        for (u32 i = 0; i < size / 4; i++)
            s[i] = i * 2654435761u;
        vyra_gem_object_flush_mapping(src, 0, size);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(dst), 0);

        u64 seqno = ce->timeline->seqno;
        vyra_request* out = nullptr;
        {
            int err = migrate_copy_on_context(ce, nullptr, src->mm.pages->first, VYRA_CACHE_NONE, false,
                                              dst->mm.pages->first, VYRA_CACHE_NONE, false, &out);
            EXPECT_EQ(err, 0);
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->fence.seqno - seqno, 3u) << "8, 8 and 4 MiB";
        gt_engine* bcs = gt->engine[BCS0];
        EXPECT_TRUE(gt_test::execlists_pump(bcs, [&] { return vyra_request_completed(out); }, 10'000'000'000))
            << hw().trace_text();
        EXPECT_EQ(out->fence.error, 0);
        vyra_request_put(out);

        auto* d = static_cast<const u32*>(vyra_gem_object_lock_and_map(dst, MAP_WB));
        ASSERT_FALSE(IS_ERR(d));
        u32 mismatches = 0, first = ~0u;
        for (u32 i = 0; i < size / 4; i++)
            if (d[i] != s[i] && mismatches++ == 0)
                first = i;
        EXPECT_EQ(mismatches, 0u) << "first at byte " << first * 4;
        vyra_gem_object_unpin_map(dst);
        vyra_gem_object_unpin_pages(dst);
        vyra_gem_object_unpin_map(src);
        vyra_gem_object_put(dst);
        vyra_gem_object_put(src);
    });
}

TEST_F(GtBringUp, MigrationNeedsACopyEngine)
{
    run_ggtt([&](vyra_device* dev) {
        vyra_migrate m = {ERR_PTR<intel_context>(-EINVAL)};
        EXPECT_EQ(vyra_migrate_setup(&m, to_gt(dev)), -ENODEV) << "no engine at all";
        EXPECT_EQ(m.context, nullptr);
        vyra_migrate_teardown(&m);
    }, false);
}
