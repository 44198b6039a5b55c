// The command parser: which engines get tables (and so the parser version),
// and client batches walked against them: the batch end first, unknown
// commands, rejected commands and registers, masked registers, jumps kept
// inside the shadow on the version 9 blitter, the version 7 trampoline back
// to the client's batch, malformed register loads. The walk runs on a
// shadow in plain memory; the copy of a real batch object into a real
// shadow runs on a loaded Haswell.
#include "support/loaded_device.h"
#include "support/module_loader.h"
#include "support/plain_fence.h"
#include "support/text_helpers.h"
#include "vyra/machine_jobs.h"

#include "host/machines.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_cmd_parser.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include "runtime/printk_file.h"

#include <drm/drm_print.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vmod;

namespace parser_test {

// An engine of a device of the given platform, with the parser set up as
// engine set-up does it.
struct parser_rig {
    std::unique_ptr<vyra_device> dev = std::make_unique<vyra_device>();
    std::unique_ptr<gt_engine> engine = std::make_unique<gt_engine>();
    int init_result = 0;

    parser_rig(const device_info_record& info, u16 device_id, u32 id, u8 engine_class)
    {
        dev->__info = info;
        dev->__runtime.device_id = device_id;
        intel_device_info_set_subplatform(dev.get());
        engine->device = dev.get();
        engine->id = id;
        engine->engine_class = engine_class;
        __builtin_memcpy(engine->name, "test", 5);
        init_result = cmd_parser_init_engine(engine.get());
    }
    ~parser_rig() { cmd_parser_cleanup_engine(engine.get()); }
};

constexpr u64 batch_address = 0x100000;
constexpr u64 shadow_address = 0x800000;
constexpr u32 bbe = 0x05000000;
constexpr u32 noop = 0;

struct walk_result {
    int err;
    std::vector<u32> shadow;  // the batch's dwords and the two after it
};

walk_result check(parser_rig& rig, std::vector<u32> batch, bool trampoline)
{
    u32 length = static_cast<u32>(batch.size() * 4);
    batch.resize(batch.size() + 2, 0);
    int err = cmd_parser_check_shadow(rig.engine.get(), batch.data(), length, batch_address, shadow_address,
                                      trampoline);
    return {err, batch};
}

// Runs body on a machine thread with the runtime up (for the parser's
// messages); the debug board's text comes back.
std::string on_runtime(const std::function<void()>& body)
{
    std::string board;
    auto r = run_on_machines<int>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [&](size_t, sim::machine& m, int&) {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            zuv515_debug = DRM_DBG_CAT_CORE;
            zuv_log_set_level(7);
            body();
            board = m.debug_board().text();
        });
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return board;
}

constexpr u16 hsw_id = 0x0412;
constexpr u16 ivb_id = 0x0162;
constexpr u16 skl_id = 0x1912;

}  // namespace parser_test

using namespace parser_test;

// Graphics version 7 parses on every engine; version 9 only on its
// blitter, which requires it; older parts have no parser. The tables pass
// their own order check (no "not sorted" error).
TEST(CmdParser, VersionSevenEnginesAndTheVersionNineBlitterParse)
{
    struct engine_case {
        const char* what;
        const device_info_record* info;
        u16 device;
        u32 id;
        u8 engine_class;
        bool uses;
        bool required;
    };
    const engine_case cases[] = {
        {"ivb render", &ivybridge_d_gt2_info, ivb_id, RCS0, RENDER_CLASS, true, false},
        {"hsw render", &haswell_gt2_info, hsw_id, RCS0, RENDER_CLASS, true, false},
        {"hsw video", &haswell_gt2_info, hsw_id, VCS0, VIDEO_DECODE_CLASS, true, false},
        {"hsw video enhancement", &haswell_gt2_info, hsw_id, VECS0, VIDEO_ENHANCEMENT_CLASS, true, false},
        {"hsw blitter", &haswell_gt2_info, hsw_id, BCS0, COPY_ENGINE_CLASS, true, false},
        {"skl blitter", &skylake_gt2_info, skl_id, BCS0, COPY_ENGINE_CLASS, true, true},
        {"skl render", &skylake_gt2_info, skl_id, RCS0, RENDER_CLASS, false, false},
        {"g45 render", &g45_info, 0x2e22, RCS0, RENDER_CLASS, false, false},
    };
    std::string board = on_runtime([&] {
        for (const engine_case& c : cases) {
            SCOPED_TRACE(c.what);
            parser_rig rig(*c.info, c.device, c.id, c.engine_class);
            EXPECT_EQ(rig.init_result, 0);
            EXPECT_EQ((rig.engine->flags & VYRA_ENGINE_USING_CMD_PARSER) != 0, c.uses);
            EXPECT_EQ((rig.engine->flags & VYRA_ENGINE_REQUIRES_CMD_PARSER) != 0, c.required);
        }
    });
    EXPECT_FALSE(contains(board, "not sorted")) << board;
}

// The batch cases of one engine each, without a trampoline: the result and
// the debug line that says why.
TEST(CmdParser, BatchesAreWalkedAgainstTheEngineTables)
{
    constexpr u32 lri1 = 0x11000001;   // one register
    constexpr u32 lrm = 0x14800001;    // register from memory, 3 dwords
    constexpr u32 scratch1 = 0xb038;   // Haswell: only bit 27 may change
    constexpr u32 gpr0 = 0x2600;       // Haswell render: any value
    struct batch_case {
        const char* what;
        u8 engine_class;
        std::vector<u32> batch;
        int result;
        const char* message;  // in the debug output, or null
    };
    const batch_case cases[] = {
        {"the batch end first", RENDER_CLASS, {bbe}, 0, nullptr},
        {"no batch end", RENDER_CLASS, {noop, noop}, -EINVAL, "CMD: Got to the end of the buffer w/o a BBE cmd!"},
        {"a 2D command on the render engine", RENDER_CLASS, {0x40000000, bbe}, -EINVAL,
         "CMD: Unrecognized command: 0x40000000"},
        {"a rejected command", RENDER_CLASS, {0x01000000, bbe}, -EACCES, "CMD: Rejected command: 0x01000000"},
        {"a register not allowed", RENDER_CLASS, {lri1, 0x2080, 0, bbe}, -EACCES,
         "CMD: Rejected register 0x00002080 in command: 0x11000001"},
        {"an allowed register", RENDER_CLASS, {lri1, gpr0, 0x1234, bbe}, 0, nullptr},
        {"a masked register, only its free bit", RENDER_CLASS, {lri1, scratch1, 1u << 27, bbe}, 0, nullptr},
        {"a masked register, another bit", RENDER_CLASS, {lri1, scratch1, 1u << 0, bbe}, -EACCES,
         "CMD: Rejected LRI to masked register 0x0000B038"},
        {"a masked register from memory", RENDER_CLASS, {lrm, scratch1, 0x1000, bbe}, -EACCES,
         "CMD: Rejected LRM to masked register 0x0000B038"},
        {"a load with an incomplete last pair", RENDER_CLASS, {0x11000002, gpr0, 0, gpr0 + 4, bbe}, -EINVAL,
         "incomplete register pair"},
        {"a store to the global GTT", RENDER_CLASS, {0x10400002, 0, 0x1000, 0, bbe}, -EACCES,
         "CMD: Rejected command 0x10400002 for bitmask 0x00400000"},
        {"a command longer than the batch", RENDER_CLASS, {0x7a000003, 0, 0}, -EINVAL,
         "CMD: Command length exceeds batch length: 0x7A000003 length=5 batchlen=3"},
        {"a flush with a notify on the blitter", COPY_ENGINE_CLASS, {0x13000100, 0, 0, bbe}, -EACCES,
         "CMD: Rejected command 0x13000100 for bitmask 0x00000100"},
        {"a blit on the blitter", COPY_ENGINE_CLASS, {0x50000001, 0, 0, bbe}, 0, nullptr},
    };
    for (const batch_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string board = on_runtime([&] {
            u32 id = c.engine_class == RENDER_CLASS ? RCS0 : BCS0;
            parser_rig rig(haswell_gt2_info, hsw_id, id, c.engine_class);
            EXPECT_EQ(check(rig, c.batch, false).err, c.result);
        });
        if (c.message)
            EXPECT_TRUE(contains(board, c.message)) << board;
    }
}

// Version 9 blitter: a jump goes into the shadow when it lands on a command
// seen before or on itself; into the middle of a command or out of the
// batch it is refused.
TEST(CmdParser, Gen9BlitterJumpsAreRewrittenIntoTheShadow)
{
    constexpr u32 jump = 0x18800101;  // per-process space, 3 dwords
    constexpr u32 store = 0x10000002;  // four dwords
    auto to = [](u32 dword) { return static_cast<u32>(batch_address + 4 * dword); };
    struct jump_case {
        const char* what;
        u32 target_dword;  // from the batch's start
        int result;
        const char* message;
    };
    // The batch: a no-op, a store (dwords 1-4), the jump at dword 5.
    const jump_case cases[] = {
        {"to an earlier command", 1, 0, nullptr},
        {"to the no-op before it", 0, 0, nullptr},
        {"to itself", 5, 0, nullptr},
        {"into the middle of a command", 2, -EINVAL, "not a previously executed cmd"},
        {"out of the batch", 64, -EINVAL, "jumps out of BB"},
    };
    for (const jump_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string board = on_runtime([&] {
            parser_rig rig(skylake_gt2_info, skl_id, BCS0, COPY_ENGINE_CLASS);
            walk_result r = check(rig, {noop, store, 0, 0, 0, jump, to(c.target_dword), 0}, false);
            EXPECT_EQ(r.err, c.result);
            if (!c.result)
                EXPECT_EQ(r.shadow[6], static_cast<u32>(shadow_address + 4 * c.target_dword)) << "rewritten";
        });
        if (c.message)
            EXPECT_TRUE(contains(board, c.message)) << board;
    }
}

// Version 7 with a trampoline: a batch that passes runs from the shadow,
// which ends after it; a privilege failure (any jump, a rejected command)
// leaves the shadow empty and jumps, unprivileged, to the client's batch; a
// malformed batch leaves nothing to run.
TEST(CmdParser, Gen7TrampolineRunsTheClientBatchUnprivileged)
{
    struct tramp_case {
        const char* what;
        const device_info_record* info;
        u16 device;
        std::vector<u32> batch;
        u32 first;       // the shadow's first dword after the check
        u32 after[2];    // the two dwords after the batch
    };
    const u32 lo = static_cast<u32>(batch_address);
    const tramp_case cases[] = {
        {"a batch that passes", &haswell_gt2_info, hsw_id, {noop, bbe}, noop, {bbe, 0}},
        {"a jump on Haswell", &haswell_gt2_info, hsw_id, {0x18800000, lo, bbe}, bbe, {0x18802100, lo}},
        {"a rejected command on Ivybridge", &ivybridge_d_gt2_info, ivb_id, {0x01000000, bbe}, bbe, {0x18800100, lo}},
        {"a malformed batch", &haswell_gt2_info, hsw_id, {0x40000000, bbe}, bbe, {bbe, 0}},
    };
    for (const tramp_case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)on_runtime([&] {
            parser_rig rig(*c.info, c.device, RCS0, RENDER_CLASS);
            walk_result r = check(rig, c.batch, true);
            bool malformed = c.first == bbe && c.after[0] == bbe;
            EXPECT_EQ(r.err, malformed ? -EINVAL : 0);
            size_t n = c.batch.size();
            EXPECT_EQ(r.shadow[0], c.first);
            EXPECT_EQ(r.shadow[n], c.after[0]);
            EXPECT_EQ(r.shadow[n + 1], c.after[1]);
        });
    }
}

// The whole check on a loaded Haswell: the client's batch object is copied
// into the shadow object, whose rest is zeroed, and the parser version the
// parameter query reports is 10 there and 0 on a G45.
TEST(CmdParser, ABatchObjectIsCopiedIntoItsShadowAndChecked)
{
    for (const char* machine : {"desktop-hsw", "g45"}) {
        SCOPED_TRACE(machine);
        bool hsw = std::string(machine) == "desktop-hsw";
        auto r = run_on_machines<int>(
            1, [&](size_t) { return *sim::named_machine(machine); },
            [&](size_t, sim::machine& m, int&) {
                (void)call_module_entry("-v7");
                vyra_device* dev = loaded_vyra_device();
                ASSERT_NE(dev, nullptr) << m.debug_board().text();
                EXPECT_EQ(cmd_parser_version(dev), hsw ? VYRA_CMD_PARSER_VERSION : 0u);
                if (!hsw)
                    return;
                drm_vyra_gem_object* objs[2];
                vyra_vma* vmas[2];
                for (int i = 0; i < 2; i++) {
                    objs[i] = vyra_gem_object_new_internal(dev, 8192);
                    ASSERT_FALSE(IS_ERR(objs[i]));
                    vmas[i] = vyra_vma_lookup_or_create(objs[i], &dev->ggtt.vm, nullptr);
                    ASSERT_EQ(vyra_vma_bind_and_pin(vmas[i], nullptr, 0, 0, PIN_GLOBAL), 0);
                }
                auto* batch = static_cast<u32*>(vyra_gem_object_lock_and_map(objs[0], MAP_WB));
                auto* shadow = static_cast<u32*>(vyra_gem_object_lock_and_map(objs[1], MAP_WB));
                ASSERT_FALSE(IS_ERR(batch) || IS_ERR(shadow));
                for (u32 i = 0; i < 2048; i++)
                    shadow[i] = 0xdeadbeef;
                batch[16] = 0x11000001;
                batch[17] = 0x2600;
                batch[18] = 7;
                batch[19] = bbe;
                for (drm_vyra_gem_object* o : objs)
                    ASSERT_EQ(vyra_gem_object_lock(o, nullptr), 0);
                int err = cmd_parser_check_batch(to_gt(dev)->engine[RCS0], vmas[0], 64, 16, vmas[1], true);
                for (drm_vyra_gem_object* o : objs)
                    vyra_gem_object_unlock(o);
                EXPECT_EQ(err, 0);
                EXPECT_EQ(shadow[0], 0x11000001u);
                EXPECT_EQ(shadow[2], 7u);
                EXPECT_EQ(shadow[3], bbe);
                EXPECT_EQ(shadow[4], bbe) << "the trampoline's end after the batch";
                EXPECT_EQ(shadow[6], 0u) << "the rest of the shadow zeroed";
                EXPECT_EQ(shadow[2047], 0u);
                for (int i = 0; i < 2; i++) {
                    vyra_gem_object_unpin_map(objs[i]);
                    vyra_vma_unpin(vmas[i]);
                    vyra_gem_object_put(objs[i]);
                }
            });
        EXPECT_TRUE(r[0].ok) << r[0].failure;
    }
}

namespace parser_test {

// Writes the batch's final dwords, then signals the fence (if any) that
// stands for the GPU's write; queued on the system queue, or run at once.
struct late_write {
    delayed_work_item work;
    dma_fence_base* fence;
    u32* batch;
};

void late_write_run(work_item* w)
{
    auto* l = container_of(to_delayed_work(w), &late_write::work);
    const u32 final_batch[] = {0x11000001, 0x2600, 7, bbe};
    for (u32 i = 0; i < 4; i++)
        l->batch[i] = final_batch[i];
    if (l->fence)
        (void)dma_fence_mark_signaled(l->fence);
}

}  // namespace parser_test

// The copy on a loaded Haswell reads the batch once the GPU's write to it
// has landed, and through whatever mapping of it is kept: a busy writer is
// waited for (the shadow holds what it wrote, not the rejected command
// before it), and a write-combined mapping kept while the binding pins the
// pages does not fail the copy.
TEST(CmdParser, TheCopyWaitsForTheBatchsWriterAndTakesAnyKeptMapping)
{
    struct copy_case {
        const char* what;
        bool busy_writer;
        u32 map_type;  // of the mapping the test writes the batch through
    };
    const copy_case cases[] = {
        {"a writer still busy", true, MAP_WB},
        {"a kept write-combined mapping", false, MAP_WC},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_on_machines<int>(
            1, [](size_t) { return *sim::named_machine("desktop-hsw"); },
            [&](size_t, sim::machine& m, int&) {
                (void)call_module_entry("-v7");
                vyra_device* dev = loaded_vyra_device();
                ASSERT_NE(dev, nullptr) << m.debug_board().text();
                drm_vyra_gem_object* objs[2];
                vyra_vma* vmas[2];
                for (int i = 0; i < 2; i++) {
                    objs[i] = vyra_gem_object_new_internal(dev, 8192);
                    ASSERT_FALSE(IS_ERR(objs[i]));
                    vmas[i] = vyra_vma_lookup_or_create(objs[i], &dev->ggtt.vm, nullptr);
                    ASSERT_EQ(vyra_vma_bind_and_pin(vmas[i], nullptr, 0, 0, PIN_GLOBAL), 0);
                }
                auto* batch = static_cast<u32*>(vyra_gem_object_lock_and_map(objs[0], c.map_type));
                auto* shadow = static_cast<u32*>(vyra_gem_object_lock_and_map(objs[1], MAP_WB));
                ASSERT_FALSE(IS_ERR(batch) || IS_ERR(shadow));
                batch[0] = 0x01000000;  // rejected on the render engine
                batch[1] = bbe;

                dma_fence_base* fence = nullptr;
                late_write writer = {};
                writer.batch = batch;
                if (c.busy_writer) {
                    // Another driver's fence, pending until the writer signals it.
                    fence = static_cast<dma_fence_base*>(kzalloc(sizeof(dma_fence_base), ALLOC_KERNEL));
                    plain_fence::setup(fence, dma_fence_alloc_contexts(1), 1);
                    ASSERT_EQ(vyra_gem_object_lock(objs[0], nullptr), 0);
                    dma_resv_set_exclusive(objs[0]->base.resv, fence);
                    vyra_gem_object_unlock(objs[0]);
                    writer.fence = fence;
                    delayed_work_setup(&writer.work, late_write_run);
                    ASSERT_TRUE(queue_delayed_work(WORK_CPU_ANY, system_wq, &writer.work, 5));
                } else {
                    late_write_run(&writer.work.work);
                    vyra_gem_object_unpin_map(objs[0]);  // the mapping stays, its user has gone
                }

                for (drm_vyra_gem_object* o : objs)
                    ASSERT_EQ(vyra_gem_object_lock(o, nullptr), 0);
                int err = cmd_parser_check_batch(to_gt(dev)->engine[RCS0], vmas[0], 0, 16, vmas[1], true);
                for (drm_vyra_gem_object* o : objs)
                    vyra_gem_object_unlock(o);
                if (c.busy_writer) {
                    (void)cancel_delayed_work_sync(&writer.work);
                    EXPECT_TRUE(dma_fence_test_signaled(fence)) << "the copy came after the write";
                    if (!dma_fence_test_signaled(fence))
                        (void)dma_fence_mark_signaled(fence);
                    dma_fence_drop(fence);
                }
                EXPECT_EQ(err, 0);
                EXPECT_EQ(shadow[0], 0x11000001u) << "the batch as written, not the command before";
                EXPECT_EQ(shadow[2], 7u);
                EXPECT_EQ(shadow[3], bbe);
                EXPECT_EQ(shadow[4], bbe) << "the trampoline's end after the batch";

                if (c.busy_writer)
                    vyra_gem_object_unpin_map(objs[0]);
                vyra_gem_object_unpin_map(objs[1]);
                for (int i = 0; i < 2; i++) {
                    vyra_vma_unpin(vmas[i]);
                    vyra_gem_object_put(objs[i]);
                }
            });
        EXPECT_TRUE(r[0].ok) << r[0].failure;
    }
}
