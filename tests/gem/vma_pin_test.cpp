// Pinning VMAs into the global GTT: placement by the pin flags, the pin
// count's limits, eviction of unpinned VMAs when the aperture is full (and
// refusing when told not to, or when everything is pinned), eviction
// around reserved nodes and of busy VMAs once they complete.
#include "ggtt_support.h"

#include "support/plain_fence.h"

#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_evict.h"

#include <vantu/dma-fence.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

#include <vector>

using namespace vmod;
using namespace ggtt_test;

using VmaPins = GgttTest;

namespace {

constexpr u32 pin_obj_pages = 2048;  // 8 MiB
constexpr u64 pin_obj_size = u64{pin_obj_pages} * PAGE_SIZE;

// A fence in a context of its own, not signalled yet. The caller owns the reference and gives it
// up with dma_fence_drop().
dma_fence_base* pin_new_fence()
{
    auto* f = static_cast<dma_fence_base*>(kzalloc(sizeof(dma_fence_base), ALLOC_KERNEL));
    plain_fence::setup(f, dma_fence_alloc_contexts(1), 1);
    return f;
}

// Signals a fence from a worker some ticks later. The work item is embedded, so the struct must
// stay alive until the work has run.
struct pin_late_signal {
    delayed_work_item work;
    dma_fence_base* fence;
};

// The worker gets only the inner work item, so the way back to the fence leads through the delayed
// work to the struct around it.
void pin_late_signal_run(work_item* w)
{
    auto* s = container_of(to_delayed_work(w), &pin_late_signal::work);
    dma_fence_mark_signaled(s->fence);
}

// Objects of one run of made-up frames: a table of one entry, however
// large the object, so that many fill the aperture cheaply.
constexpr u32 pin_first_frame = 0x20000;

// The get_pages hook: describes the whole object by one entry, whatever its size. Every object
// starts at the same made-up frame, so the objects overlap in memory; the tests look at placement
// and never touch the bytes.
int pin_run_get_pages(drm_vyra_gem_object* obj)
{
    // Counted before anything can fail, so a failed attempt is counted too.
    gem_test::log_of(obj)->gets++;
    auto* table = static_cast<sg_list_table*>(kzalloc(sizeof(sg_list_table), ALLOC_KERNEL));
    if (!table || sg_table_alloc(table, 1, ALLOC_KERNEL)) {
        // Reached with a null table as well, which kfree() accepts.
        kfree(table);
        return -ENOMEM;
    }
    u32 size = static_cast<u32>(obj->base.size);
    sg_set_page(table->first, zuv_pfn_to_page(pin_first_frame), size, 0);
    // The device address is filled in by hand because no DMA mapping call is made: frame 0x20000
    // becomes address 0x20000000. The count of mapped entries is set by hand for the same reason.
    table->first->dma_address = pin_first_frame << PAGE_SHIFT;
    table->mapped_count = 1;
    // From here the object holds the table, and the put_pages hook has to dispose of it.
    vyra_gem_object_set_pages(obj, table, size);
    return 0;
}

// Only the way pages are obtained is special here; giving them back and the release are shared
// with the other test stores.
const vyra_gem_backing_ops pin_run_store = {
    .get_pages = pin_run_get_pages,
    .put_pages = gem_test::frames_put_pages,
    .release = gem_test::store_release,
    .name = "test_one_run",
};

// A VMA of a fresh object of made-up frames in the global GTT.
vyra_vma* pin_new_vma(vyra_device* dev, gem_test::store_log& log, u32 pages = pin_obj_pages)
{
    // The log is kept by address and must outlive the object. The VMA comes back unbound and
    // unpinned, and the caller drops the object's reference through vma->obj.
    drm_vyra_gem_object* obj = store_object(dev, pages, &pin_run_store, &log);
    vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
    EXPECT_FALSE(IS_ERR(vma));
    return vma;
}

// Asks for both signs of a binding, the global bind flag and an allocated node, so a VMA that lost
// either one counts as evicted.
bool pin_bound(vyra_vma* vma) { return vyra_vma_is_bound(vma, VYRA_VMA_GLOBAL_BIND) && drm_mm_block_allocated(&vma->node); }

}  // namespace

TEST_F(VmaPins, AFullApertureEvictsForAMappablePinUnlessToldNotTo)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_ggtt* ggtt = &dev->ggtt;
        // Fill the aperture with VMAs that are bound but no longer pinned.
        std::vector<vyra_vma*> filled;
        // PIN_NOEVICT is what ends this loop: without it each new pin could push out an earlier,
        // unpinned VMA and the aperture would never count as full.
        for (;;) {
            vyra_vma* vma = pin_new_vma(dev, new_log());
            int err = vyra_vma_bind_and_pin(vma, nullptr, 0, 0, PIN_GLOBAL | PIN_MAPPABLE | PIN_NOEVICT);
            if (err) {
                EXPECT_EQ(err, -ENOSPC);
                // The VMA that found no room never enters the list, so its object is dropped here
                // and not with the others at the end.
                vyra_gem_object_put(vma->obj);
                break;
            }
            EXPECT_LE(vma->node.start + vma->node.size, ggtt->mappable_end);
            vyra_vma_unpin(vma);
            filled.push_back(vma);
        }
        // 256 MiB would hold 32 of these 8 MiB objects; asking for half of that leaves room for
        // whatever is reserved.
        ASSERT_GE(filled.size(), 16u) << "256 MiB of aperture, less what is reserved";

        vyra_vma* fresh = pin_new_vma(dev, new_log());
        EXPECT_EQ(vyra_vma_bind_and_pin(fresh, nullptr, 0, 0, PIN_GLOBAL | PIN_MAPPABLE | PIN_NOEVICT), -ENOSPC);
        for (vyra_vma* vma : filled)
            EXPECT_TRUE(pin_bound(vma)) << "a refused pin evicts nothing";
        EXPECT_FALSE(drm_mm_block_allocated(&fresh->node));

        // The same request as the refused one above, only without PIN_NOEVICT, so the flag alone
        // makes the difference.
        ASSERT_EQ(vyra_vma_bind_and_pin(fresh, nullptr, 0, 0, PIN_GLOBAL | PIN_MAPPABLE), 0);
        EXPECT_LE(fresh->node.start + fresh->node.size, ggtt->mappable_end);
        // All VMAs are the same size, so one victim can make enough room; a place that overlaps
        // two of them is accepted as well.
        size_t evicted = 0;
        for (vyra_vma* vma : filled)
            evicted += !pin_bound(vma);
        EXPECT_GE(evicted, 1u);
        EXPECT_LE(evicted, 2u) << "only what is in the way goes";

        // Everything pinned: no eviction round can free anything, so the
        // global pin gives up instead of retrying for ever.
        std::vector<vyra_vma*> held;
        // Pins just the survivors: vyra_vma_pin() only adds to the count and needs a VMA that is
        // already bound. fresh still has its pin from above, so nothing placed by this test can be
        // evicted now.
        for (vyra_vma* vma : filled)
            if (pin_bound(vma)) {
                vyra_vma_pin(vma);
                held.push_back(vma);
            }
        vyra_vma* last = pin_new_vma(dev, new_log());
        // One round: the scan, the global pin's idle wait, the whole-space
        // eviction; a retry loop would never come back.
        EXPECT_EQ(vyra_vma_pin_global(last, nullptr, 0, PIN_MAPPABLE), -ENOSPC);
        {
            // vyra_gem_evict_vm() is called with the address space's mutex held, here and in the
            // other tests. The inner scope releases it before the VMAs are used again.
            mutex_guard space(&ggtt->vm.mutex);
            EXPECT_EQ(vyra_gem_evict_vm(&ggtt->vm), 0) << "everything pinned: nothing to do";
        }
        for (vyra_vma* vma : held)
            EXPECT_TRUE(pin_bound(vma));

        for (vyra_vma* vma : held)
            vyra_vma_unpin(vma);
        for (vyra_vma* vma : filled)
            vyra_gem_object_put(vma->obj);
        vyra_vma_unpin(fresh);
        vyra_gem_object_put(fresh->obj);
        vyra_gem_object_put(last->obj);
    });
}

TEST_F(VmaPins, PinFlagsPlaceTheNodeOrRefuse)
{
    run_ggtt([&](vyra_device* dev) {
        const u64 total = dev->ggtt.vm.total;
        const u64 mappable = dev->ggtt.mappable_end;
        // The offset shares one word with the flags, so it must be page-aligned to leave the flag
        // bits alone. 64 MiB + 4096 leaves a remainder of 4096 against an alignment of 1 MiB, and
        // 16 pages starting one page before the end run 15 pages past it. The range is read only
        // for rows that expect success.
        struct {
            u32 pages;
            u64 alignment;
            u64 flags;
            int result;
            u64 lowest;  // the node's start must lie in [lowest, highest]
            u64 highest;
            const char* why;
        } cases[] = {
            {16, 0, PIN_OFFSET_FIXED | (64u << 20), 0, 64u << 20, 64u << 20, "exactly at the fixed offset"},
            {16, 1u << 20, PIN_OFFSET_FIXED | ((64u << 20) + PAGE_SIZE), -EINVAL, 0, 0, "fixed but not aligned"},
            {16, 0, PIN_OFFSET_FIXED | (total - PAGE_SIZE), -EINVAL, 0, 0, "fixed past the end"},
            {16, 0, PIN_OFFSET_BIAS | (1u << 30), 0, 1u << 30, total, "at or above the bias"},
            {16, 0, PIN_HIGH, 0, total / 2, total, "the highest hole"},
            {16, 0, PIN_MAPPABLE, 0, 0, mappable - 16 * PAGE_SIZE, "inside the aperture"},
            {16, 2u << 20, 0, 0, 0, total, "aligned"},
            {static_cast<u32>(mappable / PAGE_SIZE) + 1, 0, PIN_MAPPABLE, -ENOSPC, 0, 0, "larger than the aperture"},
        };
        for (const auto& c : cases) {
            // Each row gets a VMA of its own, so no earlier placement can satisfy or spoil the
            // request.
            vyra_vma* vma = pin_new_vma(dev, new_log(), c.pages);
            int err = vyra_vma_bind_and_pin(vma, nullptr, 0, c.alignment, PIN_GLOBAL | c.flags);
            EXPECT_EQ(err, c.result) << c.why;
            if (!err) {
                EXPECT_GE(vma->node.start, c.lowest) << c.why;
                EXPECT_LE(vma->node.start, c.highest) << c.why;
                if (c.alignment)
                    EXPECT_EQ(vma->node.start % c.alignment, 0u) << c.why;
                EXPECT_FALSE(vyra_vma_is_misplaced(vma, 0, c.alignment, c.flags)) << c.why;
                // A node of 16 pages cannot serve a request for 17, even though its place is
                // right.
                EXPECT_TRUE(vyra_vma_is_misplaced(vma, vma->node.size + PAGE_SIZE, 0, 0)) << c.why;
                vyra_vma_unpin(vma);
            } else {
                // A refused pin must undo its work: no node remains and the VMA is on no list of
                // the address space.
                EXPECT_FALSE(drm_mm_block_allocated(&vma->node)) << c.why << ": nothing stays placed";
                EXPECT_TRUE(list_unlinked(&vma->vm_link)) << c.why;
            }
            vyra_gem_object_put(vma->obj);
        }
    });
}

TEST_F(VmaPins, ThePinCountStopsBeforeItWraps)
{
    run_ggtt([&](vyra_device* dev) {
        vyra_vma* vma = pin_new_vma(dev, new_log(), 4);
        // The first round binds the VMA and the later ones only add a pin, up to the largest count
        // that the mask can hold.
        for (u32 i = 0; i < VYRA_VMA_PIN_MASK; i++)
            ASSERT_EQ(vyra_vma_bind_and_pin(vma, nullptr, 0, 0, PIN_GLOBAL), 0) << i;
        EXPECT_EQ(vyra_vma_pin_count(vma), VYRA_VMA_PIN_MASK);
        // One more pin would carry out of the bits the count may use, so it is refused and the
        // count stays where it was.
        EXPECT_EQ(vyra_vma_bind_and_pin(vma, nullptr, 0, 0, PIN_GLOBAL), -EAGAIN);
        EXPECT_EQ(vyra_vma_pin_count(vma), VYRA_VMA_PIN_MASK);
        EXPECT_EQ(static_cast<u32>(atomic_read(&vma->pages_count)), VYRA_VMA_PAGES_ACTIVE)
            << "one binding and one page user, however many pins";
        // Exactly as many unpins as successful pins; the refused one took nothing and must not be
        // paid back.
        for (u32 i = 0; i < VYRA_VMA_PIN_MASK; i++)
            vyra_vma_unpin(vma);
        EXPECT_TRUE(pin_bound(vma)) << "unpinned VMAs stay bound until evicted";
        {
            mutex_guard space(&dev->ggtt.vm.mutex);
            EXPECT_EQ(vyra_gem_evict_vm(&dev->ggtt.vm), 0);
        }
        EXPECT_FALSE(pin_bound(vma));
        // Eviction removes the binding, and with it the last user of the pages.
        EXPECT_EQ(atomic_read(&vma->pages_count), 0);
        vyra_gem_object_put(vma->obj);
    });
}

TEST_F(VmaPins, EvictionLeavesReservedNodesAndPinnedVmasAlone)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = &dev->ggtt.vm;
        const u64 at = 512u << 20;
        // Lives on the stack while the address space's allocator links to it, so it must be
        // released before this function returns. The colour marks it as something eviction may not
        // move.
        drm_mm_block reserved = {};
        reserved.start = at;
        reserved.size = 16 * PAGE_SIZE;
        reserved.colour = VYRA_COLOR_UNEVICTABLE;
        vyra_vma* pinned = pin_new_vma(dev, new_log(), 16);
        vyra_vma* idle = pin_new_vma(dev, new_log(), 16);
        {
            mutex_guard space(&vm->mutex);
            ASSERT_EQ(drm_mm_reserve_fixed(&vm->mm, &reserved), 0);
        }
        // The layout is 64 KiB each at 512 MiB (reserved), 513 MiB (pinned) and 514 MiB (idle),
        // far enough apart that each target below meets just one of them.
        ASSERT_EQ(vyra_vma_bind_and_pin(pinned, nullptr, 0, 0, PIN_GLOBAL | PIN_OFFSET_FIXED | (at + (1u << 20))), 0);
        ASSERT_EQ(vyra_vma_bind_and_pin(idle, nullptr, 0, 0, PIN_GLOBAL | PIN_OFFSET_FIXED | (at + (2u << 20))), 0);
        // Dropping the pin keeps the binding, which makes this the one VMA here that may be
        // evicted.
        vyra_vma_unpin(idle);

        // The row that succeeds comes last: once the idle VMA is gone, the other rows could no
        // longer show that a refusal leaves it bound.
        struct {
            u64 start;
            int result;
            bool idle_bound;
            const char* why;
        } cases[] = {
            {at, -ENOSPC, true, "over the reserved node"},
            {at + (1u << 20), -ENOSPC, true, "over the pinned VMA"},
            {at + (2u << 20), 0, false, "over the idle VMA: evicted"},
        };
        for (const auto& c : cases) {
            // Never inserted into the allocator; it only names the range that has to be cleared.
            drm_mm_block target = {};
            target.start = c.start;
            target.size = 16 * PAGE_SIZE;
            mutex_guard space(&vm->mutex);
            EXPECT_EQ(vyra_gem_evict_for_node(vm, &target, 0), c.result) << c.why;
            EXPECT_EQ(pin_bound(idle), c.idle_bound) << c.why;
        }
        EXPECT_TRUE(pin_bound(pinned));
        EXPECT_EQ(vyra_vma_pin_count(pinned), 1u);

        vyra_vma_unpin(pinned);
        {
            mutex_guard space(&vm->mutex);
            drm_mm_release_node(&reserved);
        }
        vyra_gem_object_put(pinned->obj);
        vyra_gem_object_put(idle->obj);
    });
}

TEST_F(VmaPins, BusyVmasAreEvictedOnlyWhenTheCallerMayWait)
{
    run_ggtt([&](vyra_device* dev) {
        gpu_address_space* vm = &dev->ggtt.vm;
        // Two busy VMAs side by side; the room between them is what a pin
        // at a fixed offset across both wants.
        vyra_vma* a = pin_new_vma(dev, new_log(), 16);
        vyra_vma* b = pin_new_vma(dev, new_log(), 16);
        const u64 at = 256u << 20;
        // a takes the 64 KiB at 256 MiB and b the 64 KiB right after it. c, with 32 pages, needs
        // exactly both ranges, so evicting one of them is not enough.
        ASSERT_EQ(vyra_vma_bind_and_pin(a, nullptr, 0, 0, PIN_GLOBAL | PIN_OFFSET_FIXED | at), 0);
        ASSERT_EQ(vyra_vma_bind_and_pin(b, nullptr, 0, 0, PIN_GLOBAL | PIN_OFFSET_FIXED | (at + 16 * PAGE_SIZE)), 0);
        vyra_vma_unpin(a);
        vyra_vma_unpin(b);
        dma_fence_base* fa = pin_new_fence();
        dma_fence_base* fb = pin_new_fence();
        // The tracked fences keep the VMAs busy although their pins are gone. Each has its own
        // context, so one completing says nothing about the other.
        ASSERT_EQ(vyra_active_track_fence(&a->active, fa->context, fa), 0);
        ASSERT_EQ(vyra_active_track_fence(&b->active, fb->context, fb), 0);

        vyra_vma* c = pin_new_vma(dev, new_log(), 32);
        u64 fixed = PIN_GLOBAL | PIN_OFFSET_FIXED | at;
        // PIN_NONBLOCK forbids waiting for the fences, so the pin has to give up and leave both
        // VMAs in place.
        EXPECT_EQ(vyra_vma_bind_and_pin(c, nullptr, 0, 0, fixed | PIN_NONBLOCK), -ENOSPC);
        EXPECT_TRUE(pin_bound(a) && pin_bound(b)) << "non-blocking: busy VMAs stay";

        // A caller that may wait gets the place once the GPU is done.
        pin_late_signal sa{{}, fa};
        pin_late_signal sb{{}, fb};
        for (pin_late_signal* s : {&sa, &sb}) {
            delayed_work_setup(&s->work, pin_late_signal_run);
            // Queued before the blocking pin, because nothing else signals the fences and this
            // thread will be waiting. The delay of 3 ticks gives the pin time to meet them while
            // they are still busy.
            queue_delayed_work(WORK_CPU_ANY, system_wq, &s->work, 3);
        }
        ASSERT_EQ(vyra_vma_bind_and_pin(c, nullptr, 0, 0, fixed), 0);
        EXPECT_EQ(c->node.start, at);
        EXPECT_FALSE(pin_bound(a) || pin_bound(b));
        // With both fences signalled by the time the pin returned, the VMAs were evicted after
        // their work had completed, not under it.
        EXPECT_TRUE(dma_fence_test_signaled(fa) && dma_fence_test_signaled(fb));
        vyra_vma_unpin(c);
        {
            mutex_guard space(&vm->mutex);
            EXPECT_EQ(vyra_gem_evict_vm(vm), 0);
        }
        // Drops the test's own references, only now because the checks above still read the
        // fences.
        dma_fence_drop(fa);
        dma_fence_drop(fb);
        for (vyra_vma* v : {a, b, c})
            vyra_gem_object_put(v->obj);
    });
}
