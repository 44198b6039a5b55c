// Fence registers of the global GTT: the register values each generation's
// layout gives a tiled VMA, the limit of pinned registers, a stale register
// given back when its object became linear, the bit-6 swizzle detection
// from the memory controller, and bit-17 repair of swizzled pages.
#include "ggtt_support.h"

#include "host/memory.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt_fencing.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"

#include "dma-buf/fence_support.h"

#include <vantu/mm.h>
#include <vantu/scatterlist.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;
using namespace ggtt_test;

using FenceRegisters = GgttTest;

namespace {

// The address is ORed into the pin flags next to PIN_OFFSET_FIXED, so it must leave the flag bits
// clear: the lower 22 bits of 0x400000 are zero. Being fixed, it also makes the start field of the
// expected register values predictable.
constexpr u32 fence_node = 0x400000;  // 4 MiB, aligned for every layout below

// Answers from the record of touched registers, not from their present contents. A register that
// was not touched gives 0xdeadbeef, so an expectation of 0 means that a zero was really written
// and not that the register was left alone.
u32 fence_last_written(sim::gpu::intel_gpu& gpu, u32 offset)
{
    auto& touched = gpu.regs().touched();
    auto it = touched.find(offset);
    return it == touched.end() ? 0xdeadbeef : it->second.last_written;
}

// A tiled object pinned mappable at fence_node, holding a fence.
vyra_vma* fence_pinned(vyra_device* dev, gem_test::store_log* log, u32 pages, u32 tiling, u32 stride)
{
    drm_vyra_gem_object* obj = store_object(dev, pages, &gem_test::frames_store, log);
    // Tiling comes before the pin and the fence, because the register value is worked out from the
    // object's tiling mode and stride at the time the fence is acquired.
    EXPECT_EQ(vyra_gem_object_set_tiling(obj, tiling, stride), 0);
    vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0,
                                                PIN_MAPPABLE | PIN_OFFSET_FIXED | fence_node);
    // The creation reference goes before the result is looked at, so a failed pin leaks no object.
    // After a successful pin the bound VMA keeps the object alive, and callers may use vma->obj
    // until they unpin.
    vyra_gem_object_put(obj);
    if (IS_ERR(vma)) {
        ADD_FAILURE() << "pin " << PTR_ERR(vma);
        return nullptr;
    }
    // A failure here is recorded but the VMA is still returned. The caller then finds vma->fence
    // null or its register values wrong, and goes on from there.
    EXPECT_EQ(vyra_vma_acquire_fence(vma), 0);
    return vma;
}

// Undoes fence_pinned in reverse: the register's pin first, then the VMA's own. The object may go
// with the last VMA pin, so a test that reads the VMA or object afterwards has to hold its own
// reference.
void fence_release(vyra_vma* vma)
{
    vyra_vma_unpin_fence(vma);
    vyra_vma_unpin(vma);
}

}  // namespace

TEST_F(FenceRegisters, EachGenerationWritesItsLayout)
{
    struct fence_case {
        const char* name;
        const device_info_record* info;  // null: the machine's own (version 9)
        u32 pages;
        u32 tiling;
        u32 stride;
        // The offsets are those of register 0, which the first fence acquired on a fresh device
        // takes.
        u32 lo_offset;
        u32 lo;
        u32 hi_offset;  // 0: a 32-bit register
        u32 hi;
    };
    // Worked for gen9 X: 256 pages are 0x100000 bytes, so the high word is 0x400000 + 0x100000 -
    // 0x1000 = 0x4ff000, ORed with 512 / 128 - 1 = 3. For gen3 Y: 2 MiB gives 1 << 8, 2048 / 128 =
    // 16 gives 4 << 4, and with Y << 12 and the valid bit the sum is 0x1141. For gen2 X: 1 MiB is
    // two units of 512 KiB, so 1 << 8, and 1024 / 128 = 8 gives 3 << 4.
    const fence_case cases[] = {
        // start | Y << 1 | valid; (start + size - 4096) | (stride / 128 - 1)
        {"gen9 X", nullptr, 256, VYRA_TILING_X, 512, 0x100000, 0x00400001, 0x100004, 0x004ff003},
        {"gen9 Y", nullptr, 256, VYRA_TILING_Y, 1024, 0x100000, 0x00400003, 0x100004, 0x004ff007},
        // start | (stride / 128 - 1) << 2 | Y << 1 | valid; start + size - 4096
        {"gen4 X", &g45_info, 256, VYRA_TILING_X, 512, 0x3000, 0x0040000d, 0x3004, 0x004ff000},
        // start | Y << 12 | log2(size / 1 MiB) << 8 | log2(stride / width) << 4 | valid
        {"gen3 X", &i945g_info, 512, VYRA_TILING_X, 2048, 0x2000, 0x00400121, 0, 0},
        {"gen3 Y", &i945g_info, 512, VYRA_TILING_Y, 2048, 0x2000, 0x00401141, 0, 0},
        // The oldest layout counts size in 512 KiB and pitch in 128 bytes.
        {"gen2 X", &i830_info, 256, VYRA_TILING_X, 1024, 0x2000, 0x00400131, 0, 0},
    };
    for (const fence_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_ggtt([&](vyra_device* dev) {
            // The record is replaced before the fence is acquired, so that the register layout is
            // chosen for the generation under test and not for the simulated machine.
            if (c.info)
                use_record(dev, *c.info);
            // Tracing begins before the pin so that the whole sequence of fence writes is caught,
            // not just the final values.
            gpu().regs().record_trace(true, true);
            vyra_vma* vma = fence_pinned(dev, &new_log(), c.pages, c.tiling, c.stride);
            ASSERT_NE(vma, nullptr);
            // Nothing else holds a fence yet, so the first register must be the one chosen; the
            // offsets in the table depend on it.
            EXPECT_EQ(vma->fence, &dev->ggtt.fence_regs[0]);
            EXPECT_EQ(fence_last_written(gpu(), c.lo_offset), c.lo);
            if (c.hi_offset) {
                EXPECT_EQ(fence_last_written(gpu(), c.hi_offset), c.hi);
                // 64-bit layouts: disabled first, then high, then low.
                std::vector<u32> order;
                // Both registers go into one list so that their relative order can be checked. Bit
                // 31 marks a write to the high register; none of the 64-bit cases has that bit in
                // its own value, so the mark can't be confused with data.
                for (const auto& a : gpu().regs().trace())
                    if (a.offset == c.lo_offset || a.offset == c.hi_offset)
                        order.push_back(a.offset == c.lo_offset ? a.value : 0x80000000u | a.value);
                // Earlier writes to the pair are allowed for, so only the last three entries are
                // compared. An unmarked 0 is a write to the low register, which holds the valid
                // bit: the fence is off while the high half changes, and the hardware never sees a
                // valid start with an old end.
                ASSERT_GE(order.size(), 3u);
                EXPECT_EQ(order[order.size() - 3], 0u);
                EXPECT_EQ(order[order.size() - 2], 0x80000000u | c.hi);
                EXPECT_EQ(order[order.size() - 1], c.lo);
            }
            fence_release(vma);
        });
    }
}

TEST_F(FenceRegisters, AllPinnedLeavesNoneForAnotherVma)
{
    warnings_expected = true;  // the pending flip's CRTC has no vblank
    run_ggtt([&](vyra_device* dev) {
        ASSERT_EQ(dev->ggtt.num_fences, 32u);
        std::vector<vyra_vma*> held;
        // 33 objects against 32 registers: the first 32 acquire and keep their pins, and the last
        // pass of the loop meets a full set.
        for (u32 i = 0; i < 33; i++) {
            drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::frames_store, &new_log());
            ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
            vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
            // The reference is dropped at once; from here the VMA's pin keeps the object, and the
            // final unpins at the end of the test let it go.
            vyra_gem_object_put(obj);
            ASSERT_FALSE(IS_ERR(vma));
            int err = vyra_vma_acquire_fence(vma);
            if (i < 32) {
                EXPECT_EQ(err, 0);
                held.push_back(vma);
            } else {
                // With every register pinned there is nothing to steal. The failure leaves the VMA
                // without a fence and takes no pin, so this branch later calls vyra_vma_unpin
                // alone.
                EXPECT_EQ(err, -ENOBUFS);
                EXPECT_EQ(vma->fence, nullptr);
                // A flip whose old framebuffers are still to be unpinned
                // will give registers back: the caller is asked to retry.
                pending_flip flip;
                flip.start(dev);
                EXPECT_EQ(vyra_vma_acquire_fence(vma), -EAGAIN);
                flip.clean_up();
                // Once the flip has cleaned up, no register is on its way back, and the same call
                // returns to the final error instead of asking for another try.
                EXPECT_EQ(vyra_vma_acquire_fence(vma), -ENOBUFS);
                flip.stop();
                EXPECT_EQ(vma->fence, nullptr);
                vyra_vma_unpin(vma);
            }
        }
        // One register given back serves the waiting VMA.
        vyra_vma_unpin_fence(held[5]);
        drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::frames_store, &new_log());
        // 128 bytes is the width of one Y tile, as 512 is of one X tile, so this is the smallest
        // valid stride for its mode. The stolen register has to be rewritten for another tiling as
        // well as another address.
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_Y, 128), 0);
        vyra_vma* late = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
        vyra_gem_object_put(obj);
        ASSERT_FALSE(IS_ERR(late));
        EXPECT_EQ(vyra_vma_acquire_fence(late), 0);
        // Registers were handed out in index order, so held[5] had register 5. Its new owner shows
        // up here, and the old owner's pointer must be cleared, or two VMAs would believe they own
        // one register.
        EXPECT_EQ(late->fence, &dev->ggtt.fence_regs[5]);
        EXPECT_EQ(held[5]->fence, nullptr);
        fence_release(late);
        // held[5] gave up its fence pin above, so it has just the VMA pin left; a full
        // fence_release would unpin a fence it no longer has.
        for (u32 i = 0; i < held.size(); i++)
            i == 5 ? vyra_vma_unpin(held[i]) : fence_release(held[i]);
    });
}

// Busy fences are put off, not refused: with every other register pinned,
// the one at the end of the list whose VMA the GPU still uses is taken once
// the walk has come round to it.
TEST_F(FenceRegisters, ABusyFenceAtTheEndOfTheListIsStillFound)
{
    run_ggtt([&](vyra_device* dev) {
        std::vector<vyra_vma*> held;
        drm_vyra_gem_object* busy_obj = nullptr;  // kept: a busy VMA holds its object
        for (u32 i = 0; i < 32; i++) {
            drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::frames_store, &new_log());
            ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
            vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
            // The creation reference of the last object is kept because its VMA is to be tracked
            // as busy; it is dropped near the end, after the VMA has gone idle and been unpinned.
            if (i == 31)
                busy_obj = obj;
            else
                vyra_gem_object_put(obj);
            ASSERT_FALSE(IS_ERR(vma));
            ASSERT_EQ(vyra_vma_acquire_fence(vma), 0);
            held.push_back(vma);
        }
        // The last one acquired is the list's tail: unpinned, and busy.
        vyra_vma* busy = held.back();
        fence_reg* tail = busy->fence;
        // Checks the premise of the test: an acquired register moves to the end of the list, so
        // the walk passes 31 pinned registers before it meets this one.
        ASSERT_EQ(dev->ggtt.fence_list.prev, &tail->link);
        // An unsignalled fence on a context of its own stands for GPU work. While it is tracked on
        // the VMA's active tracker the VMA counts as busy, although its register is no longer
        // pinned.
        dma_fence_base* gpu_work = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ASSERT_EQ(vyra_active_track_fence(&busy->active, 1, gpu_work), 0);
        vyra_vma_unpin_fence(busy);

        drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::frames_store, &new_log());
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
        vyra_vma* late = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
        vyra_gem_object_put(obj);
        ASSERT_FALSE(IS_ERR(late));
        // The work is signalled further down, so this acquire must succeed while the VMA is still
        // busy. A walk that gave up after putting the busy register off once would return an error
        // here.
        EXPECT_EQ(vyra_vma_acquire_fence(late), 0);
        EXPECT_EQ(late->fence, tail);
        EXPECT_EQ(busy->fence, nullptr);

        // Signalling has to come before the wait for idle below, which would otherwise have
        // nothing to end it. The test then drops its own reference to the fence.
        dma_fence_mark_signaled(gpu_work);
        dma_fence_drop(gpu_work);
        EXPECT_EQ(vyra_active_wait_idle(&busy->active, TASK_UNINTERRUPTIBLE), 0);
        // The acquire above is an EXPECT, so the body continues after a failure; without a
        // register there is no fence pin to give back.
        if (late->fence)
            vyra_vma_unpin_fence(late);
        vyra_vma_unpin(late);
        vyra_vma_unpin(busy);
        vyra_gem_object_put(busy_obj);
        // The busy VMA was unpinned by hand and has lost its register, so it leaves the list
        // before the loop releases both pins of the others.
        held.pop_back();
        for (vyra_vma* vma : held)
            fence_release(vma);
    });
}

// What a client writes linearly through a fenced aperture range lies in the
// object's pages tiled, with bit 6 swizzled as the driver reports it: the
// register values and the swizzle detection agree with what the hardware
// does.
TEST_F(FenceRegisters, WritesThroughTheFenceLandTiledAsTheSwizzleReports)
{
    const struct {
        const char* name;
        u16 gpu, bridge;
        u32 tiling, stride;
        u32 expected_swizzle;
    } cases[] = {
        {"gen9 X", kbl_gpu, 0x5904, VYRA_TILING_X, 2048, VYRA_BIT_6_SWIZZLE_NONE},
        {"gen9 Y", kbl_gpu, 0x5904, VYRA_TILING_Y, 640, VYRA_BIT_6_SWIZZLE_NONE},
        {"g45 X", g45_gpu, g45_bridge, VYRA_TILING_X, 1024, VYRA_BIT_6_SWIZZLE_9_10},
        {"g45 Y", g45_gpu, g45_bridge, VYRA_TILING_Y, 512, VYRA_BIT_6_SWIZZLE_9},
        {"gen6 X", snb_gpu, 0x0100, VYRA_TILING_X, 2048, VYRA_BIT_6_SWIZZLE_9_10},
    };
    // A tile row takes 4, 5, 2, 4 and 4 pages in the five cases; Y with stride 640, for example,
    // needs 640 * 32 = 20480 bytes, or 5 pages. 20 is a multiple of them all, so no case ends in a
    // partly filled tile row.
    constexpr u32 pages = 20;  // whole tile rows of each case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine is chosen before run_ggtt, since the swizzle is detected from the GPU and
        // host bridge while the device is brought up.
        use_machine(c.gpu, c.bridge);
        run_ggtt([&](vyra_device* dev) {
            if (c.gpu == g45_gpu)
                ASSERT_EQ(intel_ggtt_hw_enable(dev), 0);
            intel_gt_enable_swizzling(to_gt(dev));
            u32 swizzle = c.tiling == VYRA_TILING_X ? dev->ggtt.bit_6_swizzle_x : dev->ggtt.bit_6_swizzle_y;
            EXPECT_EQ(swizzle, c.expected_swizzle);

            // The object has real backing pages, as the test compares stored bytes and not just
            // register values.
            drm_vyra_gem_object* obj = store_object(dev, pages, &gem_test::real_store, &new_log());
            ASSERT_EQ(vyra_gem_object_set_tiling(obj, c.tiling, c.stride), 0);
            vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, PIN_MAPPABLE);
            ASSERT_FALSE(IS_ERR(vma));
            ASSERT_EQ(vyra_vma_acquire_fence(vma), 0);

            constexpr u32 size = pages * PAGE_SIZE;
            // Each 32-bit word holds its own linear byte offset, so a misplaced word tells where
            // it came from.
            std::vector<u32> linear(size / 4);
            for (u32 i = 0; i < linear.size(); i++)
                linear[i] = 4 * i;
            void* ap = intel_ggtt_aperture_map(&dev->ggtt, vma->node.start, size);
            ASSERT_NE(ap, nullptr);
            cpu_mmio_copy_to(ap, linear.data(), size);
            // The aperture mapping and the fence are given up before the pages are read. The CPU
            // mapping taken next goes straight to the pages, so the bytes appear in their stored,
            // tiled order. The object's reference is still held.
            intel_ggtt_aperture_unmap(&dev->ggtt, ap);
            fence_release(vma);

            // Tiles of 512 bytes by 8 rows (X) or of 16-byte columns of 32
            // rows (Y), 4 KiB each.
            bool y = c.tiling == VYRA_TILING_Y;
            u32 tile_w = y ? 128 : 512, tile_h = y ? 32 : 8;
            auto* bytes = static_cast<const u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
            ASSERT_FALSE(IS_ERR(bytes));
            u32 wrong = 0;
            // The loop stops after three mismatches, since one wrong stride or swizzle would
            // otherwise report nearly every word.
            for (u32 l = 0; l < size && wrong < 3; l += 4) {
                u32 x = l % c.stride, row = l / c.stride;
                // Tiles are numbered along a tile row first. With X tiling and a stride of 1024
                // there are two per row, so linear offset 512 falls at the start of tile 1, byte
                // 4096, and offset 1024 is row 1 of tile 0, byte 512.
                u32 tile = (row / tile_h) * (c.stride / tile_w) + x / tile_w;
                u32 in_x = x % tile_w, in_y = row % tile_h;
                u32 at = tile * 4096 + (y ? (in_x / 16) * 512 + in_y * 16 + in_x % 16 : in_y * tile_w + in_x);
                // The swizzle XORs address bits 9 and perhaps 10 into bit 6. For g45 X, linear
                // 1024 lies at 512: bit 9 is set and bit 10 clear, so it moves to 576. Linear 3072
                // lies at 1536 with both bits set, which cancel, and it stays. Bits 9 and 10 lie
                // within a 4 KiB page, so the object offset can be used in place of the physical
                // address.
                u32 flip = 0;
                if (swizzle == VYRA_BIT_6_SWIZZLE_9 || swizzle == VYRA_BIT_6_SWIZZLE_9_10)
                    flip ^= (at >> 9) & 1;
                if (swizzle == VYRA_BIT_6_SWIZZLE_9_10)
                    flip ^= (at >> 10) & 1;
                at ^= flip << 6;
                u32 got;
                std::memcpy(&got, bytes + at, 4);
                if (got != l) {
                    ADD_FAILURE() << "linear " << l << " expected at " << at << ", which holds " << got;
                    wrong++;
                }
            }
            vyra_gem_object_unpin_map(obj);
            vyra_gem_object_put(obj);
        });
    }
}

TEST_F(FenceRegisters, ALinearObjectGivesItsStaleRegisterBack)
{
    run_ggtt([&](vyra_device* dev) {
        vyra_vma* vma = fence_pinned(dev, &new_log(), 256, VYRA_TILING_X, 512);
        ASSERT_NE(vma, nullptr);
        // The pointer is saved because vma->fence is cleared below, while the register itself is
        // still to be inspected.
        fence_reg* fence = vma->fence;
        ASSERT_NE(fence, nullptr);
        // Unpinning leaves the register attached with its old value, which is what becomes stale
        // when the tiling changes.
        vyra_vma_unpin_fence(vma);

        ASSERT_EQ(vyra_gem_object_set_tiling(vma->obj, VYRA_TILING_NONE, 0), 0);
        EXPECT_TRUE(fence->dirty);
        // Acquiring for a linear object succeeds with no register: the dirty one is disabled and
        // detached, and no pin is taken. That is why the test ends with vyra_vma_unpin and not
        // fence_release.
        EXPECT_EQ(vyra_vma_acquire_fence(vma), 0);
        EXPECT_EQ(vma->fence, nullptr);
        EXPECT_EQ(fence->vma, nullptr);
        EXPECT_EQ(atomic_read(&fence->pin_count), 0);
        EXPECT_EQ(fence_last_written(gpu(), 0x100000), 0u);
        EXPECT_EQ(fence_last_written(gpu(), 0x100004), 0u);
        vyra_vma_unpin(vma);
    });
}

TEST_F(FenceRegisters, ResumeRewritesAndRevokeDisables)
{
    run_ggtt([&](vyra_device* dev) {
        vyra_vma* vma = fence_pinned(dev, &new_log(), 256, VYRA_TILING_Y, 512);
        ASSERT_NE(vma, nullptr);
        vyra_vma_unpin_fence(vma);
        // Clearing both halves imitates a register file that lost its contents. The VMA still has
        // the register attached, although unpinned, and the rewrite must restore it from that
        // state: 0x400000 | Y << 1 | valid is 0x00400003.
        gpu().regs().set(0x100000, 0);
        gpu().regs().set(0x100004, 0);
        intel_ggtt_rewrite_fences(&dev->ggtt);
        EXPECT_EQ(fence_last_written(gpu(), 0x100000), 0x00400003u);

        {
            // Revoking is done with the address space's mutex held, and the inner block releases
            // it before the VMA is unpinned.
            mutex_guard space(&dev->ggtt.vm.mutex);
            vyra_vma_revoke_fence(vma);
        }
        EXPECT_EQ(vma->fence, nullptr);
        EXPECT_EQ(fence_last_written(gpu(), 0x100000), 0u);
        vyra_vma_unpin(vma);
    });
}

// A tiled object still alive at teardown keeps its VMA bound with its
// fence: teardown unbinds it (which disables its register) before the
// registers' array goes.
TEST_F(FenceRegisters, TeardownUnbindsAFencedVmaBeforeTheRegistersGo)
{
    run_ggtt(
        [&](vyra_device* dev) {
            // This body brings the GGTT up and down itself, with run_ggtt's last argument false,
            // because it has to look at the state between intel_ggtt_teardown and the late
            // teardown.
            ASSERT_EQ(intel_ggtt_detect(dev), 0);
            ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
            ASSERT_EQ(intel_ggtt_reserve_and_clear(dev), 0);
            drm_vyra_gem_object* obj = store_object(dev, 256, &gem_test::frames_store, &new_log());
            ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
            vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0,
                                                        PIN_MAPPABLE | PIN_OFFSET_FIXED | fence_node);
            ASSERT_FALSE(IS_ERR(vma));
            ASSERT_EQ(vyra_vma_acquire_fence(vma), 0);
            // Both pins are released but the VMA stays bound and keeps its register, as the next
            // assertion shows. The object's reference is kept so that the VMA can still be read
            // after the teardown.
            fence_release(vma);
            ASSERT_EQ(fence_last_written(gpu(), 0x100000), 0x00400001u);

            intel_ggtt_teardown(dev);
            EXPECT_FALSE(drm_mm_block_allocated(&vma->node));
            EXPECT_EQ(vma->fence, nullptr);
            EXPECT_EQ(fence_last_written(gpu(), 0x100000), 0u) << "the register is disabled";
            EXPECT_EQ(dev->ggtt.fence_regs, nullptr);
            // The object goes after the checks and before the late teardown; the drain completes
            // its freeing while the device's GEM state still exists.
            vyra_gem_object_put(obj);
            gem_test::gem_state_drain(dev);
            intel_ggtt_late_teardown(dev);
        },
        false);
}

// An I/O mapping of a bound VMA: only a mappable and fenceable one gets
// it, with the VMA and its fence register pinned until it is given back
// (the pending aperture writes flushed then); the mapping stays with the
// VMA until it is evicted, which unmaps it.
TEST_F(FenceRegisters, AnIoMappingPinsTheVmaAndItsFenceUntilGivenBack)
{
    run_ggtt([&](vyra_device* dev) {
        drm_vyra_gem_object* high = store_object(dev, 4, &gem_test::real_store, &new_log());
        vyra_vma* away = vyra_gem_object_pin_in_ggtt(high, nullptr, nullptr, 0, 0, PIN_HIGH);
        ASSERT_FALSE(IS_ERR(away));
        EXPECT_EQ(PTR_ERR(vyra_vma_map_io(away)), -ENODEV) << "outside the aperture";
        vyra_vma_unpin(away);
        vyra_gem_object_put(high);

        drm_vyra_gem_object* obj = store_object(dev, 256, &gem_test::real_store, &new_log());
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
        vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0,
                                                    PIN_MAPPABLE | PIN_OFFSET_FIXED | fence_node);
        ASSERT_FALSE(IS_ERR(vma));
        // The count is taken relative to the pin already held, so the later checks measure just
        // what the I/O mapping adds.
        u32 pins = vyra_vma_pin_count(vma);
        void* io = vyra_vma_map_io(vma);
        ASSERT_FALSE(IS_ERR(io));
        // The second call returns the existing mapping but takes another pin on both the VMA and
        // the fence, hence the counts of 2. Each call needs its own vyra_vma_unmap_io.
        EXPECT_EQ(vyra_vma_map_io(vma), io) << "the same mapping again";
        ASSERT_NE(vma->fence, nullptr);
        EXPECT_EQ(atomic_read(&vma->fence->pin_count), 2);
        EXPECT_EQ(vyra_vma_pin_count(vma), pins + 2);
        EXPECT_TRUE(vyra_vma_flags(vma) & VYRA_VMA_GGTT_WRITE);
        EXPECT_EQ(fence_last_written(gpu(), 0x100000), 0x00400001u);
        u32 word = 0x5a5a1234;
        cpu_mmio_copy_to(io, &word, sizeof word);  // the first 4 bytes of tile 0

        // Where aperture writes are not coherent with the GPU (Broxton's
        // record), a flush reads the render ring's HEAD to drain them.
        constexpr u32 render_ring_head = 0x2034;
        // Runs step under Broxton's record and counts the reads of the ring's HEAD that it causes.
        // The mark leaves out earlier trace entries, the runtime-PM reference keeps the device
        // awake during the step, and the other record is put back before the count so that the
        // rest of the test runs as before.
        auto drains_in = [&](const std::function<void()>& step) {
            use_record(dev, broxton_info);
            gpu().regs().record_trace(true);
            size_t mark = gpu().regs().trace().size();
            with_intel_rpm(&dev->runtime_pm) step();
            use_record(dev, kabylake_gt2_info);
            size_t reads = 0;
            const auto& trace = gpu().regs().trace();
            for (size_t i = mark; i < trace.size(); i++)
                reads += !trace[i].write && trace[i].offset == render_ring_head;
            gpu().regs().record_trace(false);
            return reads;
        };
        // The first release flushes and clears the GGTT-write flag, so the second finds nothing to
        // drain although it is the one that drops the last mapping pin.
        EXPECT_EQ(drains_in([&] { vyra_vma_unmap_io(vma); }), 1u) << "the pending writes flushed";
        EXPECT_FALSE(vyra_vma_flags(vma) & VYRA_VMA_GGTT_WRITE);
        EXPECT_EQ(drains_in([&] { vyra_vma_unmap_io(vma); }), 0u) << "nothing pending the second time";
        EXPECT_EQ(atomic_read(&vma->fence->pin_count), 0);
        EXPECT_EQ(vyra_vma_pin_count(vma), pins);
        EXPECT_EQ(vma->iomap, io);

        // The address is noted before the unbind clears vma->iomap. The last pin has to go first
        // as well, since a pinned VMA can't be unbound.
        host_addr_t where = host_addr(io);
        vyra_vma_unpin(vma);
        {
            mutex_guard space(&dev->ggtt.vm.mutex);
            ASSERT_EQ(__vyra_vma_unbind(vma), 0);
        }
        EXPECT_EQ(vma->iomap, nullptr);
        EXPECT_FALSE(machine().mem().kernel_space_range(where).has_value()) << "the aperture part is unmapped";
        auto* bytes = static_cast<const u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        ASSERT_FALSE(IS_ERR(bytes));
        u32 got;
        std::memcpy(&got, bytes, 4);
        // Offset 0 is the same place in linear and tiled layout, and its swizzle bits are all
        // zero, so the word can be looked for at the start of the first page.
        EXPECT_EQ(got, word);
        vyra_gem_object_unpin_map(obj);
        vyra_gem_object_put(obj);
    });
}

TEST_F(FenceRegisters, SwizzlingFollowsTheMemoryController)
{
    struct swizzle_case {
        const char* name;
        const device_info_record* info;
        // Registers and the values they are given before detection runs; an empty list leaves them
        // as the machine has them.
        std::vector<std::pair<u32, u32>> regs;
        u32 x;
        u32 y;
        // Expected state of QUIRK_PIN_SWIZZLED_PAGES. In the table it appears only beside a
        // swizzle of NONE, where the real layout is not usable, but not beside every NONE: a
        // single channel needs no such care.
        bool quirk;
    };
    // The first gen6 pair differs in the upper halves, 0x1234 and 0x5678, yet counts as equal
    // channels, so just the lower halves take part. On gen3, mode 2 alone gives 9_10_11; adding
    // bit 10 drops the 11, and adding bit 9 turns it into 17.
    const swizzle_case cases[] = {
        {"gen9", nullptr, {}, VYRA_BIT_6_SWIZZLE_NONE, VYRA_BIT_6_SWIZZLE_NONE, false},
        {"gen6 equal channels", &sandybridge_d_gt1_info, {{0x145004, 0x12340808}, {0x145008, 0x56780808}},
         VYRA_BIT_6_SWIZZLE_9_10, VYRA_BIT_6_SWIZZLE_9, false},
        {"gen6 unequal channels", &sandybridge_d_gt1_info, {{0x145004, 0x0808}, {0x145008, 0x0404}},
         VYRA_BIT_6_SWIZZLE_NONE, VYRA_BIT_6_SWIZZLE_NONE, false},
        {"gen5", &ironlake_d_info, {}, VYRA_BIT_6_SWIZZLE_9_10, VYRA_BIT_6_SWIZZLE_9, false},
        {"gen3 single channel", &i945g_info, {{0x10200, 0}}, VYRA_BIT_6_SWIZZLE_NONE, VYRA_BIT_6_SWIZZLE_NONE,
         false},
        {"gen3 interleaved, XOR off", &i945g_info, {{0x10200, 0x402}}, VYRA_BIT_6_SWIZZLE_9_10,
         VYRA_BIT_6_SWIZZLE_9, false},
        {"gen3 interleaved", &i945g_info, {{0x10200, 0x2}}, VYRA_BIT_6_SWIZZLE_9_10_11, VYRA_BIT_6_SWIZZLE_9_11,
         false},
        {"gen3 interleaved, XOR on bit 17", &i945g_info, {{0x10200, 0x202}}, VYRA_BIT_6_SWIZZLE_9_10_17,
         VYRA_BIT_6_SWIZZLE_9_17, false},
        {"gen3 mode 3", &i945g_info, {{0x10200, 0x3}}, VYRA_BIT_6_SWIZZLE_NONE, VYRA_BIT_6_SWIZZLE_NONE, true},
        {"gen3 no MCHBAR", &i945g_info, {{0x10200, 0xffffffff}}, VYRA_BIT_6_SWIZZLE_NONE,
         VYRA_BIT_6_SWIZZLE_NONE, true},
        {"gen4 enhanced mode", &i965gm_info, {{0x10200, 0x402}, {0x10204, 0}}, VYRA_BIT_6_SWIZZLE_NONE,
         VYRA_BIT_6_SWIZZLE_NONE, true},
        {"gen4 modified enhanced off", &i965gm_info, {{0x10200, 0x402}, {0x10204, 1u << 20}},
         VYRA_BIT_6_SWIZZLE_9_10, VYRA_BIT_6_SWIZZLE_9, false},
        {"g45 unequal ranks", &g45_info, {{0x10204, 0x00110000}, {0x10604, 0x00220000}}, VYRA_BIT_6_SWIZZLE_NONE,
         VYRA_BIT_6_SWIZZLE_NONE, true},
        {"g45 equal ranks", &g45_info, {{0x10204, 0x00110000}, {0x10604, 0x00110000}}, VYRA_BIT_6_SWIZZLE_9_10,
         VYRA_BIT_6_SWIZZLE_9, false},
    };
    for (const swizzle_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_ggtt([&](vyra_device* dev) {
            if (c.info)
                use_record(dev, *c.info);
            for (auto [offset, value] : c.regs)
                gpu().regs().set(offset, value);
            dev->quirks = 0;
            // Only log text added from here on is searched, so a message from bringing the device
            // up can't satisfy the check.
            usize before = board().size();
            // Detection already ran while the device was set up, with the old record and
            // registers. Freeing and setting up the fences again makes it run on the values of
            // this case.
            intel_ggtt_free_fences(&dev->ggtt);
            intel_ggtt_setup_fences(&dev->ggtt);
            std::string log = board().substr(before);
            EXPECT_EQ(dev->ggtt.bit_6_swizzle_x, c.x);
            EXPECT_EQ(dev->ggtt.bit_6_swizzle_y, c.y);
            EXPECT_EQ((dev->quirks & QUIRK_PIN_SWIZZLED_PAGES) != 0, c.quirk);
            // The size is tested first, since many cases have no registers and regs[0] would not
            // exist. The error is expected just for the case whose one register reads as all ones.
            bool mchbar = c.regs.size() == 1 && c.regs[0].second == 0xffffffff;
            EXPECT_EQ(log.find("[drm] *ERROR* Couldn't read from MCHBAR.  Disabling tiling.") != std::string::npos,
                      mchbar);
        });
    }
}

TEST_F(FenceRegisters, Bit17SwapsTheHalvesOfMovedPages)
{
    run_ggtt([&](vyra_device* dev) {
        // The mode is set by hand before the tiling, because set_tiling decides from it whether
        // the object needs a bit-17 record and allocates one.
        dev->ggtt.bit_6_swizzle_x = VYRA_BIT_6_SWIZZLE_9_10_17;
        drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 2, 0x40);
        ASSERT_NE(obj, nullptr);
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_X, 512), 0);
        ASSERT_TRUE(vyra_gem_object_needs_bit17_swizzle(obj));
        ASSERT_NE(obj->bit_17, nullptr);
        // This pin keeps obj->mm.pages in place while the table is passed to the save and fix
        // calls. It is separate from the one taken by the mapping below, and each is given back in
        // its turn.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        sg_list_table* pages = obj->mm.pages;

        // Record the opposite of each page's bit 17: every page then looks
        // moved, and each 128-byte block gets its halves swapped.
        vyra_gem_object_save_bit17(obj, pages);
        // Two pages use two bits of the record, so 0x3 flips both.
        obj->bit_17[0] ^= 0x3;
        auto* bytes = static_cast<u8*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
        ASSERT_FALSE(IS_ERR(bytes));
        // The first 64 bytes become 0 to 63 while the next 64 keep the page's 0x40 pattern. After
        // the swap byte 0 reads 0x40, byte 64 reads 0 and byte 127 reads 63. Page 1 is filled
        // evenly with 0x41, so its swap leaves no visible trace.
        for (u32 i = 0; i < 64; i++)
            bytes[i] = static_cast<u8>(i);
        vyra_gem_object_fix_bit17(obj, pages);
        EXPECT_EQ(bytes[0], 0x40);
        EXPECT_EQ(bytes[64], 0);
        EXPECT_EQ(bytes[127], 63);
        EXPECT_EQ(bytes[PAGE_SIZE], 0x41);
        // Recorded as they are now: nothing moves.
        vyra_gem_object_save_bit17(obj, pages);
        vyra_gem_object_fix_bit17(obj, pages);
        EXPECT_EQ(bytes[64], 0);
        vyra_gem_object_unpin_map(obj);
        vyra_gem_object_unpin_pages(obj);

        // A linear object keeps no record.
        ASSERT_EQ(vyra_gem_object_set_tiling(obj, VYRA_TILING_NONE, 0), 0);
        EXPECT_EQ(obj->bit_17, nullptr);
        vyra_gem_object_put(obj);
    });
}

TEST_F(FenceRegisters, TheHardwareKeepsTheValues)
{
    run_ggtt([&](vyra_device* dev) {
        vyra_vma* vma = fence_pinned(dev, &new_log(), 256, VYRA_TILING_X, 512);
        ASSERT_NE(vma, nullptr);
        // Reads the registers' present contents instead of the last value written, so a write that
        // the simulated hardware altered or ignored would be noticed.
        EXPECT_EQ(gpu().regs().get(0x100000), 0x00400001u);
        EXPECT_EQ(gpu().regs().get(0x100004), 0x004ff003u);
        fence_release(vma);
    });
}

// The swizzle enables are read-modify-writes that leave registers already
// holding the bit untouched; the arbiter's masked enable is always written.
TEST_F(FenceRegisters, SwizzleEnablesWriteOnlyTheBitsThatChange)
{
    constexpr u32 disp_arb_ctl = 0x45000, tile_ctl = 0x101000, arb_mode = 0x4030;
    for (bool preset : {false, true}) {
        SCOPED_TRACE(preset ? "bits already set" : "bits clear");
        use_machine(snb_gpu, 0x0100);
        run_ggtt([&](vyra_device* dev) {
            // The enables under test are expected on a machine that swizzles, so this is checked
            // before their writes are.
            ASSERT_EQ(dev->ggtt.bit_6_swizzle_x, VYRA_BIT_6_SWIZZLE_9_10);
            gpu().regs().set(disp_arb_ctl, preset ? 0x2000 : 0);
            gpu().regs().set(tile_ctl, preset ? 0x1 : 0);
            // The trace is compared whole, so it is set to hold writes without the reads that a
            // read-modify-write makes, and entries before the mark are skipped.
            gpu().regs().record_trace(true, true);
            size_t mark = gpu().regs().trace().size();
            intel_gt_enable_swizzling(to_gt(dev));
            std::vector<std::pair<u32, u32>> writes;
            const auto& trace = gpu().regs().trace();
            for (size_t i = mark; i < trace.size(); i++)
                writes.emplace_back(trace[i].offset, trace[i].value);
            gpu().regs().record_trace(false);
            std::vector<std::pair<u32, u32>> expected;
            if (!preset)
                expected = {{disp_arb_ctl, 0x2000}, {tile_ctl, 0x1}};
            // A masked register takes the bits to change in its upper half and their values in the
            // lower: 0x0010 in both halves sets bit 4 and leaves the others. No earlier read is
            // needed, so the write happens with either preset. Comparing vectors also fixes the
            // order of the writes.
            expected.emplace_back(arb_mode, 0x00100010);
            EXPECT_EQ(writes, expected);
        });
    }
}
