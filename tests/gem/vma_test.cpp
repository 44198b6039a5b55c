// VMAs: lookup and creation per (object, space, view), the sizes a space
// refuses, closing and reaping, requests that use a VMA, waiting for a
// pending bind, unbinding, and the release when the object goes.
#include "ggtt_support.h"

#include "dma-buf/fence_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_tiling.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include <vantu/dma-resv.h>
#include <vantu/jiffies.h>
#include <vantu/slab.h>

using namespace vmod;
using namespace ggtt_test;

using Vmas = GgttTest;

namespace {

// A per-process space as its GTT kind makes it, without page tables.
gpu_address_space* process_space(vyra_device* dev, u64 total, bool global = false)
{
    // The memory is zeroed, so a field not assigned here reaches gpu_address_space_setup() as zero
    // or null, the other vma_ops included. Only clear_pages is filled in, which is why the tests
    // look up, close and release VMAs in such a space but do their binding in dev->ggtt.vm.
    auto* vm = static_cast<gpu_address_space*>(kzalloc(sizeof(gpu_address_space), ALLOC_KERNEL));
    vm->gt = to_gt(dev);
    vm->device = dev;
    vm->dma = dev->drm.dev;
    vm->total = total;
    vm->is_ggtt = global;
    vm->vma_ops.clear_pages = gpu_vm_clear_pages;
    gpu_address_space_setup(vm);
    return vm;
}

// Drops the reference that process_space() left with the test. Each VMA holds its space too, so a
// test first puts the object and drains the GEM state. The wait then lets the RCU callbacks queued
// by the put run before the test goes on.
void drop_space(gpu_address_space* vm)
{
    gpu_vm_put(vm);
    rcu_wait_for_callbacks();
}

// A fence to be signalled from a worker while the test thread sleeps in the call under test. It
// lives on the test's stack, so the test must not leave its scope before the fence has signalled;
// the callback does not touch the struct after that.
struct vma_late_signal {
    delayed_work_item work;
    dma_fence_base* fence;
};

void vma_late_signal_run(work_item* w)
{
    auto* s = container_of(to_delayed_work(w), &vma_late_signal::work);
    dma_fence_mark_signaled(s->fence);
}

void vma_signal_later(vma_late_signal* s, dma_fence_base* fence, u32 ticks)
{
    // The fence is stored before the work is queued, because the callback reads it from another
    // thread. No reference is taken: the caller keeps its own until after the wait and drops it at
    // the end of the test.
    s->fence = fence;
    delayed_work_setup(&s->work, vma_late_signal_run);
    queue_delayed_work(WORK_CPU_ANY, system_wq, &s->work, ticks);
}

// Read as a difference from the test's own single reference: 2 means that a busy VMA holds the
// object as well, 1 that nothing but the test does.
u32 object_refs(drm_vyra_gem_object* obj) { return refcount_get_value(&obj->base.refcount); }

}  // namespace

TEST_F(Vmas, EachKeyHasOneVmaAndGlobalOnesComeFirstInTheObjectsList)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* pp = process_space(dev, u64{1} << 32);
        drm_vyra_gem_object* obj = store_object(dev, 4, &gem_test::real_store, &new_log());

        // The process VMA is created first, so a list that merely appended would have it in front.
        // The checks on next and prev below find the global one there instead, and with two
        // entries they fix the whole order.
        vyra_vma* local = vyra_vma_lookup_or_create(obj, pp, nullptr);
        vyra_vma* global = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
        ASSERT_FALSE(IS_ERR(local));
        ASSERT_FALSE(IS_ERR(global));
        EXPECT_NE(local, global);
        // The same object, space and null view must give back the same pointer. This repeated
        // lookup takes no further hold on the space either: the count of 2 below is the creator's
        // reference plus one for the VMA.
        EXPECT_EQ(vyra_vma_lookup_or_create(obj, pp, nullptr), local);
        EXPECT_EQ(obj->vma_list.next, &global->obj_link) << "global-GTT VMAs lead the list";
        EXPECT_EQ(obj->vma_list.prev, &local->obj_link);
        EXPECT_TRUE(vyra_vma_is_ggtt(global));
        EXPECT_FALSE(vyra_vma_is_ggtt(local));
        EXPECT_EQ(global->size, 4u * PAGE_SIZE);
        EXPECT_EQ(global->fence_size, 4u * PAGE_SIZE) << "untiled: the object's size";
        EXPECT_EQ(global->fence_alignment, PAGE_SIZE);
        EXPECT_EQ(global->display_alignment, PAGE_SIZE);
        EXPECT_EQ(refcount_get_value(&pp->ref), 2u) << "the VMA holds its space";

        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        EXPECT_EQ(refcount_get_value(&pp->ref), 1u) << "and lets it go with the object";
        drop_space(pp);
    });
}

TEST_F(Vmas, AViewOrAFenceLargerThanTheSpaceGetsNoVma)
{
    run_ggtt([&](vyra_device* dev) {
        // A global space of 24 pages: a 16-page Y-tiled object with a 4 KiB
        // stride needs its size rounded up to 32 tile rows of 128 KiB.
        gpu_address_space* small = process_space(dev, 24 * PAGE_SIZE, true);
        drm_vyra_gem_object* obj = store_object(dev, 16, &gem_test::frames_store, &new_log());
        vyra_ggtt_view big{};
        big.type = VYRA_GGTT_VIEW_PARTIAL;
        // 25 pages is one more than the space holds, so the view is refused for its own size,
        // before any tiling is set on the object.
        big.partial.size = 25;

        EXPECT_EQ(PTR_ERR(vyra_vma_lookup_or_create(obj, small, &big)), -E2BIG) << "a view past the space";
        // Stride and tiling mode share one field. The object's own 64 KiB would fit in the 96 KiB
        // space; only the fence size of 32 rows times 4096 bytes, 128 KiB, is too large.
        obj->tiling_stride = 4096 | VYRA_TILING_Y;
        EXPECT_EQ(PTR_ERR(vyra_vma_lookup_or_create(obj, small, nullptr)), -E2BIG) << "a fence past the space";
        EXPECT_TRUE(list_empty(&obj->vma_list)) << "failures leave the object's VMAs as they were";
        // Still the creator's reference alone, so neither refused creation kept a hold on the
        // space.
        EXPECT_EQ(refcount_get_value(&small->ref), 1u);

        obj->tiling_stride = 4096 | VYRA_TILING_X;
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, small, nullptr);
        ASSERT_FALSE(IS_ERR(vma)) << "X tiles are 8 rows: 32 KiB";
        // 64 KiB is already a multiple of the 32 KiB tile row, so rounding adds nothing and the
        // fence size stays at 16 pages, within the 24 of the space.
        EXPECT_EQ(vma->fence_size, 16u * PAGE_SIZE);
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        drop_space(small);
    });
}

TEST_F(Vmas, TheLastCloseQueuesAVmaThatTheParkedGtReleases)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* pp = process_space(dev, u64{1} << 32);
        drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::real_store, &new_log());
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, pp, nullptr);
        list_head* closed = intel_gt_closed_vmas(to_gt(dev));

        // Set by hand to stand for two users. Each vyra_vma_mark_closed() takes one away, and only
        // the call that brings the count to zero puts the VMA on the GT's closed list.
        atomic_set(&vma->open_count, 2);
        vyra_vma_mark_closed(vma);
        EXPECT_FALSE(vyra_vma_is_closed(vma)) << "one user is left";
        vyra_vma_mark_closed(vma);
        EXPECT_TRUE(vyra_vma_is_closed(vma));
        EXPECT_EQ(closed->next, &vma->closed_link);

        // While its space is closed the VMA waits on the list.
        atomic_set(&pp->open, 0);
        // With the open count at 0 the reap passes over the VMA, which stays queued. The object's
        // count is still 1 afterwards, so the skipped attempt leaves no reference behind.
        vyra_vma_reap_closed(to_gt(dev));
        EXPECT_TRUE(vyra_vma_is_closed(vma));
        EXPECT_EQ(object_refs(obj), 1u);
        atomic_set(&pp->open, 1);

        // Now the space can be opened, and the VMA is released while the object lives on. The vma
        // pointer is dead after this call.
        vyra_vma_reap_closed(to_gt(dev));
        EXPECT_TRUE(list_empty(closed));
        EXPECT_TRUE(list_empty(&obj->vma_list)) << "the VMA is released";
        EXPECT_EQ(atomic_read(&pp->open), 1) << "reaping opens the space only around the release";
        EXPECT_EQ(object_refs(obj), 1u);

        // A global-GTT VMA is never closed.
        vyra_vma* global = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
        vyra_vma_mark_closed(global);
        EXPECT_FALSE(vyra_vma_is_closed(global));
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        drop_space(pp);
    });
}

TEST_F(Vmas, ARequestKeepsTheVmaBusyWaitsForTheBindAndMovesTheDomains)
{
    run_engines([&](vyra_device* dev) {
        drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 2, 0);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
        ASSERT_EQ(bind_vma_at(vma, 0x100000, 2 * PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);

        // A bind still pending in the exclusive slot.
        dma_fence_base* bind = test_fence_new(dma_fence_alloc_contexts(1), 1);
        // The tracker is held while the fence is installed. After the drop, the unsignalled fence
        // alone keeps the VMA active, and with it the extra reference on the object. The null
        // result says that no earlier exclusive fence was replaced.
        ASSERT_EQ(vyra_active_grab(&vma->active), 0);
        EXPECT_EQ(vyra_active_set_exclusive(&vma->active, bind), nullptr);
        vyra_active_drop(&vma->active);
        EXPECT_EQ(object_refs(obj), 2u) << "a busy VMA keeps its object";

        gt_engine* rcs = gt_test::engine(dev, RCS0);
        vyra_request* reader = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(reader));
        ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
        // Gives the read something to clear: tracking a request without VYRA_TRACK_WRITE must
        // still end the CPU's write domain.
        obj->write_domain = VYRA_DOMAIN_CPU;
        ASSERT_EQ(vyra_vma_track_request(vma, reader, 0), 0);
        EXPECT_TRUE(gt_test::timeline_awaited(reader, bind)) << "the request waits for the bind";
        EXPECT_EQ(obj->write_domain, 0u);
        EXPECT_EQ(obj->read_domains & VYRA_DOMAIN_GPU_MASK, VYRA_DOMAIN_GPU_MASK);
        EXPECT_TRUE(obj->mm.dirty);
        // With true the shared fences count as well, with false only the exclusive one. Busy for
        // the first and idle for the second shows that a reader adds just a shared fence.
        EXPECT_FALSE(dma_resv_is_idle(obj->base.resv, true)) << "a shared fence";
        EXPECT_TRUE(dma_resv_is_idle(obj->base.resv, false));
        vyra_gem_object_unlock(obj);
        gt_test::end_request(reader);
        EXPECT_EQ(gt_test::backend.nqueued[RCS0], 0u) << "held back until the bind signals";

        vyra_request* writer = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(writer));
        ASSERT_EQ(vyra_gem_object_lock(obj, nullptr), 0);
        ASSERT_EQ(vyra_vma_track_request(vma, writer, VYRA_TRACK_WRITE), 0);
        EXPECT_EQ(obj->write_domain, 0x2u) << "render";
        // Compared whole, unlike the masked check for the reader: after a GPU write no CPU read
        // domain may remain.
        EXPECT_EQ(obj->read_domains, VYRA_DOMAIN_GPU_MASK);
        EXPECT_FALSE(dma_resv_is_idle(obj->base.resv, false)) << "the exclusive fence";
        vyra_gem_object_unlock(obj);
        gt_test::end_request(writer);

        dma_fence_mark_signaled(bind);
        EXPECT_EQ(gt_test::backend.nqueued[RCS0], 2u) << "both reach the engine once the bind signalled";
        // The reader's end is not enough, as the writer still uses the VMA. Only when the last one
        // finishes does the VMA go idle and the object's count fall from 2 to 1.
        gt_test::finish(reader);
        EXPECT_TRUE(vyra_vma_is_active(vma));
        gt_test::finish(writer);
        EXPECT_FALSE(vyra_vma_is_active(vma));
        EXPECT_EQ(object_refs(obj), 1u) << "retirement gave the object back";

        // An object whose last reference went cannot become busy again.
        vyra_request* late = gt_test::begin_request(rcs);
        ASSERT_FALSE(IS_ERR(late));
        vyra_gem_object_put(obj);
        // Becoming busy means taking a reference on the object, which is refused once its count
        // has reached zero. The request itself is unaffected and is ended and finished as usual.
        EXPECT_EQ(vyra_vma_track_request(vma, late, 0), -ENOENT);
        gt_test::finish(gt_test::end_request(late));
        dma_fence_drop(bind);
    });
}

TEST_F(Vmas, UnbindRefusesAPinnedVmaAndWaitsForTheGpuBeforeReleasingTheNode)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        drm_vyra_gem_object* obj = patterned_object(dev, &new_log(), 1, 0);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &ggtt->vm, nullptr);
        ASSERT_EQ(bind_vma_at(vma, 0x100000, PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);

        // The pin count sits in the low bits of the flags, so setting 1 amounts to a single pin
        // without going through the pin path.
        vyra_vma_set_flags(vma, 1);
        {
            // Both unbinds run under the space's mutex. The second one also sleeps under it, so
            // whatever signals the fence must not need that mutex; vma_late_signal_run() does not
            // take it.
            mutex_guard space(&ggtt->vm.mutex);
            EXPECT_EQ(__vyra_vma_unbind(vma), -EAGAIN);
        }
        vyra_vma_clear_pin_count(vma);

        dma_fence_base* busy = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ASSERT_EQ(vyra_active_track_fence(&vma->active, busy->context, busy), 0);
        vma_late_signal s;
        vma_signal_later(&s, busy, 5);
        u32 before = zuv_jiffies;
        {
            mutex_guard space(&ggtt->vm.mutex);
            EXPECT_EQ(__vyra_vma_unbind(vma), 0);
        }
        EXPECT_GE(zuv_jiffies - before, 5u) << "the unbind waited for the fence";
        EXPECT_FALSE(drm_mm_block_allocated(&vma->node));
        EXPECT_FALSE(vyra_vma_is_bound(vma, VYRA_VMA_BIND_MASK));
        EXPECT_FALSE(vyra_vma_has_pages(vma));
        EXPECT_EQ(vma->pages, nullptr);
        EXPECT_TRUE(list_empty(&vma->vm_link));
        EXPECT_EQ(atomic_read(&obj->mm.pages_pins), 0) << "the page list let the pages go";

        // Bound again, the VMA goes with its object: unbound, then freed.
        ASSERT_EQ(bind_vma_at(vma, 0x200000, PAGE_SIZE, VYRA_VMA_GLOBAL_BIND), 0);
        vyra_gem_object_put(obj);
        gem_test::gem_state_drain(dev);
        EXPECT_TRUE(list_empty(&ggtt->vm.bound_list));
        drm_mm_block* first = container_of(ggtt->vm.mm.head_node.node_list.next, &drm_mm_block::node_list);
        EXPECT_EQ(first, &ggtt->error_capture) << "only the reserved node is left";
        dma_fence_drop(busy);
    });
}

TEST_F(Vmas, AwaitingTheBindSleepsUntilItsFenceSignals)
{
    run_ggtt([&](vyra_device* dev) {
        drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::real_store, &new_log());
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
        EXPECT_EQ(vyra_vma_await_bind(vma), 0) << "nothing pending";

        dma_fence_base* bind = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ASSERT_EQ(vyra_active_grab(&vma->active), 0);
        EXPECT_EQ(vyra_active_set_exclusive(&vma->active, bind), nullptr);
        vyra_active_drop(&vma->active);
        vma_late_signal s;
        vma_signal_later(&s, bind, 3);
        u32 before = zuv_jiffies;
        // The signal comes from a system_wq worker three ticks after queueing, so this thread is
        // free to sleep. The result is 0 both here and with nothing pending; only the elapsed
        // ticks tell the two cases apart.
        EXPECT_EQ(vyra_vma_await_bind(vma), 0);
        EXPECT_GE(zuv_jiffies - before, 3u);
        EXPECT_FALSE(vyra_vma_is_active(vma));
        vyra_gem_object_put(obj);
        dma_fence_drop(bind);
    });
}

TEST_F(Vmas, RevokingUserMappingsEndsTheObjectsFaultBookkeeping)
{
    run_ggtt([&](vyra_device* dev) {
        drm_vyra_gem_object* obj = store_object(dev, 1, &gem_test::real_store, &new_log());
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
        // Fault state set by hand, with no real user mapping: one faulted VMA counted on the
        // object, and the object linked into the GTT's list.
        obj->mmap_fault_count = 1;
        list_add(&obj->mmap_fault_link, &dev->ggtt.userfault_list);

        vyra_vma_revoke_user_mapping(vma);
        EXPECT_EQ(obj->mmap_fault_count, 1u) << "no user fault on this VMA";
        // With the flag set, the same call clears it and takes the count from 1 to 0, and at zero
        // the object leaves the userfault list. Without the flag, the call above had to leave the
        // count alone.
        vyra_vma_set_flags(vma, VYRA_VMA_USERFAULT);
        vyra_vma_revoke_user_mapping(vma);
        EXPECT_FALSE(vyra_vma_flags(vma) & VYRA_VMA_USERFAULT);
        EXPECT_EQ(obj->mmap_fault_count, 0u);
        EXPECT_TRUE(list_empty(&dev->ggtt.userfault_list));
        vyra_gem_object_put(obj);
    });
}
