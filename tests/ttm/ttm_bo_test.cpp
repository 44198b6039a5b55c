// Buffer objects: validation and moves (with a bounce through system
// memory), dropping the backing, eviction order, shared reservations,
// deferred destruction, swap-out and swap-in, the failure messages and
// list reservation.
#include "ttm/ttm_support.h"

#include <vantu/delay.h>
#include <vantu/jiffies.h>

#include "runtime/printk_file.h"

#include <algorithm>
#include <vantu/dma-resv.h>
#include <vantu/ww_mutex.h>

using namespace vmod;

namespace {

using TtmObject = TtmTest;

// Makes fence the object's exclusive fence.
void ttm_bo_test_fence(ttm_buffer* bo, dma_fence_base* fence)
{
    // The exclusive fence may be changed only with the reservation locked. Callers keep their own
    // reference to the fence and drop it at the end of their test.
    EXPECT_EQ(ww_mutex_acquire(&bo->base.resv->lock, nullptr), 0);
    dma_resv_set_exclusive(bo->base.resv, fence);
    ww_mutex_release(&bo->base.resv->lock);
}

bool ttm_bo_test_vram_clean(ttm_dev* bdev)
{
    // The cast holds only because the device memory type is run by a range manager; asked of a
    // type with another kind of manager it would read unrelated memory. Clean means that no range
    // is still allocated, whether by an object or by a ghost.
    auto* rman = container_of(ttm_manager_of(bdev, ttmt_vram), &ttm_range_manager::manager);
    return drm_mm_clean(&rman->mm);
}

void ttm_bo_test_pin(ttm_buffer* bo, u32 count)
{
    // Writes the count under the reservation instead of adding to it: callers pass 1 to pin and 0
    // to unpin.
    ttmt_reserved r(bo);
    bo->pin_count = count;
}

}  // namespace

TEST_F(TtmObject, ValidationMovesTheBytesBetweenMemoryTypes)
{
    run_dev([&] {
        // A device-type object is one that user space can map, so it gets an mmap offset and its
        // pages are requested zeroed. Both are checked below.
        ttm_buffer* bo = new_bo(2, {{ttmt_sys_place}, {}}, 0, ttm_bo_type_device);
        EXPECT_TRUE(drm_vma_node_has_offset(&bo->base.vma_node));
        EXPECT_EQ(bo->resource->mem_type, TTM_PL_SYSTEM);
        ASSERT_NE(bo->ttm, nullptr);
        EXPECT_TRUE(bo->ttm->page_flags & TTM_TT_FLAG_ZERO_ALLOC);
        {
            // The page array exists but may have no pages yet, so it is filled first to give the
            // pattern somewhere to go. The reservation is held only for this block, since the
            // validation that follows needs it.
            ttmt_reserved r(bo);
            ttm_op_ctx ctx = {};
            ASSERT_EQ(ttm_tt_fill_pages(&bdev_, bo->ttm, &ctx), 0);
            ttmt_fill_bytes(bo, 0x40);
        }

        ttm_op_ctx ctx = {};
        ASSERT_EQ(revalidate(bo, {{ttmt_vram_place}, {}}, ctx), 0);
        EXPECT_EQ(bo->resource->mem_type, ttmt_vram);
        // With the page array gone, the pattern read next can only come from device memory.
        EXPECT_EQ(bo->ttm, nullptr);
        EXPECT_TRUE(ttmt_bytes_are(bo, 0x40));

        ASSERT_EQ(revalidate(bo, {{ttmt_sys_place}, {}}), 0);
        EXPECT_EQ(bo->resource->mem_type, TTM_PL_SYSTEM);
        EXPECT_TRUE(ttmt_bytes_are(bo, 0x40));
        // The move back must also return the range in device memory, not only copy the bytes out
        // of it.
        EXPECT_TRUE(ttm_bo_test_vram_clean(&bdev_));

        // Creating the object in system memory logged nothing, so the two entries are the two
        // validations, each done in one step without a hop.
        ASSERT_EQ(ttmt_state->moves.size(), 2u);
        EXPECT_EQ(ttmt_state->moves[0].to, ttmt_vram);
        EXPECT_EQ(ttmt_state->moves[1].to, TTM_PL_SYSTEM);
        ttm_bo_drop_ref(bo);
        EXPECT_EQ(ttmt_state->released, 1);
    });
}

TEST_F(TtmObject, OnlyAnIncompatibleResourceIsMoved)
{
    struct {
        const char* what;
        // A place is first page, last page, memory type and flags. A last page of 0 sets no limit,
        // and the limit itself is exclusive: two pages placed from 6 end at 8, which is past a
        // limit of 7, so that case moves.
        ttm_place_entry current;
        ttm_place_entry wanted;
        bool moved;
    } const cases[] = {
        {"same type, inside the range", {2, 0, ttmt_vram, 0}, {0, 8, ttmt_vram, 0}, false},
        {"starts below the first page", {0, 0, ttmt_vram, 0}, {4, 0, ttmt_vram, 0}, true},
        {"ends past the last page", {6, 0, ttmt_vram, 0}, {0, 7, ttmt_vram, 0}, true},
        {"in range, other type", {0, 0, ttmt_vram, 0}, {0, 0, TTM_PL_SYSTEM, 0}, true},
        {"temporary", {0, 0, ttmt_vram, TTM_PL_FLAG_TEMPORARY}, {0, 0, ttmt_vram, 0}, true},
        {"contiguous wanted", {0, 0, ttmt_vram, 0}, {0, 0, ttmt_vram, TTM_PL_FLAG_CONTIGUOUS}, true},
        {"contiguous had", {0, 0, ttmt_vram, TTM_PL_FLAG_CONTIGUOUS}, {0, 0, ttmt_vram, 0}, false},
    };
    run_dev([&] {
        for (const auto& c : cases) {
            ttm_buffer* bo = new_bo(2, {{c.current}, {}});
            ASSERT_NE(bo, nullptr);
            // Counted after creation, because putting the new object into device memory may log a
            // move of its own.
            size_t moves = ttmt_state->moves.size();
            EXPECT_EQ(revalidate(bo, {{c.wanted}, {}}), 0) << c.what;
            // A temporary resource moves even though its place matches, while a contiguous one
            // satisfies a request that does not ask for it.
            EXPECT_EQ(ttmt_state->moves.size() > moves, c.moved) << c.what;
            ttm_bo_drop_ref(bo);
        }
        // Busy places count too, when they say more than the preferred ones.
        ttm_buffer* bo = new_bo(2, {{ttmt_vram_place}, {}});
        size_t moves = ttmt_state->moves.size();
        // The object sits in device memory, which only the busy list names. That is enough for a
        // resource already there, so system memory, though preferred, causes no move.
        EXPECT_EQ(revalidate(bo, {{ttmt_sys_place}, {ttmt_sys_place, ttmt_vram_place}}), 0);
        EXPECT_EQ(ttmt_state->moves.size(), moves);
        ttm_bo_drop_ref(bo);
    });
}

TEST_F(TtmObject, AMoveThatNeedsAHopBouncesThroughSystemMemory)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(2, {{ttmt_vram_place}, {}});
        ttmt_fill_bytes(bo, 0x5a);
        // Set only after the object has been placed and filled, so that just the move under test
        // is split in two.
        ttmt_state->vram_to_vram_hops = true;
        ttmt_state->moves.clear();

        ttm_op_ctx ctx = {};
        // The type already fits, but a first page of 8 rules out the present pages, so the object
        // has to move within device memory.
        ASSERT_EQ(revalidate(bo, {{{8, 0, ttmt_vram, 0}}, {}}, ctx), 0);
        EXPECT_EQ(bo->resource->mem_type, ttmt_vram);
        EXPECT_GE(bo->resource->start, 8u);
        EXPECT_TRUE(ttmt_bytes_are(bo, 0x5a));
        // One validation logs two moves: out to system memory, then in to the new range. The bytes
        // must survive both.
        ASSERT_EQ(ttmt_state->moves.size(), 2u);
        EXPECT_EQ(ttmt_state->moves[0].from, ttmt_vram);
        EXPECT_EQ(ttmt_state->moves[0].to, TTM_PL_SYSTEM);
        EXPECT_EQ(ttmt_state->moves[1].from, TTM_PL_SYSTEM);
        EXPECT_EQ(ttmt_state->moves[1].to, ttmt_vram);
        ttm_bo_drop_ref(bo);
    });
}

TEST_F(TtmObject, AnEmptyPlacementDropsTheBackingAndAGhostKeepsBusyMemory)
{
    run_dev([&] {
        // Idle: straight to a fresh system resource.
        ttm_buffer* idle = new_bo(2, {{ttmt_vram_place}, {}});
        // With neither list naming a place, nothing is copied: the old contents are given up and
        // the device range is free at once.
        ASSERT_EQ(revalidate(idle, {}), 0);
        EXPECT_EQ(idle->resource->mem_type, TTM_PL_SYSTEM);
        EXPECT_TRUE(ttm_bo_test_vram_clean(&bdev_));
        EXPECT_FALSE(ttm_tt_is_populated(idle->ttm));  // no pages until the next fill
        ttm_bo_drop_ref(idle);

        // Busy: the device memory stays with a ghost until the fence signals.
        ttm_buffer* busy = new_bo(2, {{ttmt_vram_place}, {}});
        // A fence on a context of its own that stays pending until the test signals it, which
        // makes the object busy for as long as the test wants.
        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ttm_bo_test_fence(busy, fence);
        ASSERT_EQ(revalidate(busy, {}), 0);
        EXPECT_EQ(busy->resource->mem_type, TTM_PL_SYSTEM);
        // The second object is the ghost. It took over the old range together with the wait for
        // the fence, which lets the real object go on in system memory without waiting.
        EXPECT_EQ(ttm_glob.bo_count, 2u);
        EXPECT_FALSE(ttm_bo_test_vram_clean(&bdev_));

        dma_fence_mark_signaled(fence);
        // Ghosts are destroyed by deferred work that looks every tick. A tick is 10 ms (1500 of
        // them make the 15 s wait tested further down), so this leaves three.
        msleep(30);
        EXPECT_EQ(ttm_glob.bo_count, 1u);
        EXPECT_TRUE(ttm_bo_test_vram_clean(&bdev_));
        ttm_bo_drop_ref(busy);
        dma_fence_drop(fence);
    });
}

TEST_F(TtmObject, EvictionTakesPriorityThenLeastRecentlyUsed)
{
    // Four 4-page objects fill device memory; each request of 4 pages
    // evicts one. Requesters get priority 3, after every object here.
    struct {
        const char* what;
        std::vector<u32> priorities;
        int pinned;   // index, or -1
        int touched;  // validated again after set-up (to the LRU end), or -1
        std::vector<int> evicted;
    } const cases[] = {
        {"LRU order", {0, 0, 0, 0}, -1, -1, {0, 1, 2, 3}},
        {"priority first", {1, 0, 2, 0}, -1, -1, {1, 3, 0, 2}},
        {"a touched object goes last", {0, 0, 0, 0}, -1, 0, {1, 2, 3, 0}},
        {"a pinned object stays", {0, 1, 0, 1}, 0, -1, {2, 1, 3}},
    };
    run_dev([&] {
        // Names where evicted objects go: system memory, as the one preferred and the one busy
        // place.
        ttmt_state->eviction = {1, &ttmt_sys_place, 1, &ttmt_sys_place};
        for (const auto& c : cases) {
            std::vector<ttm_buffer*> objs;
            for (u32 p : c.priorities)
                objs.push_back(new_bo(4, {{ttmt_vram_place}, {}}, p));
            if (c.pinned >= 0)
                ttm_bo_test_pin(objs[c.pinned], 1);
            // The object already fits, so this validation moves no bytes; its one effect here is
            // the new position in the LRU list.
            if (c.touched >= 0) {
                EXPECT_EQ(revalidate(objs[c.touched], {{ttmt_vram_place}, {}}), 0);
            }

            ttmt_state->evicted.clear();
            std::vector<ttm_buffer*> requesters;
            // One request for each expected eviction. Memory is full with 16 pages, so every
            // request of 4 pages has to push out exactly one object.
            for (size_t i = 0; i < c.evicted.size(); i++) {
                ttm_buffer* req = new_bo(4, {{ttmt_sys_place}, {}}, 3);
                // Device memory is named as the busy place too, because the preferred places are
                // tried without evicting and eviction starts from the busy list.
                EXPECT_EQ(revalidate(req, {{ttmt_vram_place}, {ttmt_vram_place}}), 0) << c.what;
                requesters.push_back(req);
            }
            std::vector<int> evicted;
            // Turns each evicted object into its index. An object that is not in the set-up, such
            // as an earlier requester, becomes 4 and so can match no expected list.
            for (ttm_buffer* bo : ttmt_state->evicted)
                evicted.push_back(static_cast<int>(std::find(objs.begin(), objs.end(), bo) - objs.begin()));
            EXPECT_EQ(evicted, c.evicted) << c.what;

            // Full of requesters and the pinned object: nothing left to evict.
            ttm_buffer* late = new_bo(4, {{ttmt_sys_place}, {}});
            EXPECT_EQ(revalidate(late, {{ttmt_vram_place}, {}}), -ENOMEM) << c.what;
            ttm_bo_drop_ref(late);

            // Unpinned before the references go, so that no object is released while it still
            // counts as pinned.
            if (c.pinned >= 0)
                ttm_bo_test_pin(objs[c.pinned], 0);
            for (ttm_buffer* bo : objs)
                ttm_bo_drop_ref(bo);
            for (ttm_buffer* bo : requesters)
                ttm_bo_drop_ref(bo);
        }
    });
}

TEST_F(TtmObject, ObjectsSharingTheCallersReservationAreEvictedOnlyWhenAllowed)
{
    run_dev([&] {
        ttmt_state->eviction = {1, &ttmt_sys_place, 1, &ttmt_sys_place};
        for (bool allow : {false, true}) {
            dma_resv_obj shared;
            dma_resv_setup(&shared);
            // Held by the test across both set-ups that pass this reservation and across the
            // validation, as a driver would hold it for a whole submission. An eviction therefore
            // cannot lock the sharing object by itself.
            ASSERT_EQ(ww_mutex_acquire(&shared.lock, nullptr), 0);
            // The older object shares the reservation, the younger has its own.
            ttm_buffer* sharing = ttmt_bo_alloc(8);
            ttmt_placement vram{{ttmt_vram_place}, {}};
            ttm_placement_list list = vram.list();
            ASSERT_EQ(ttm_bo_setup(&bdev_, sharing, 0, ttm_bo_type_kernel, &list, 0, false, nullptr, &shared, nullptr), 0);
            // The two objects of 8 pages fill device memory, so the 8-page request below needs
            // exactly one of them gone.
            ttm_buffer* own = new_bo(8, vram);

            ttm_buffer* req = ttmt_bo_alloc(8);
            ttmt_placement sys{{ttmt_sys_place}, {}};
            list = sys.list();
            ASSERT_EQ(ttm_bo_setup(&bdev_, req, 0, ttm_bo_type_kernel, &list, 0, false, nullptr, &shared, nullptr), 0);
            ttm_op_ctx ctx = {};
            // Tells the eviction which held lock belongs to the caller; the flag below decides
            // whether objects under that lock may be taken.
            ctx.resv = &shared;
            ctx.allow_res_evict = allow;
            ttmt_state->evicted.clear();
            ttmt_placement busy{{ttmt_vram_place}, {ttmt_vram_place}};
            list = busy.list();
            EXPECT_EQ(ttm_bo_revalidate(req, &list, &ctx), 0);
            ASSERT_EQ(ttmt_state->evicted.size(), 1u);
            // By LRU order the sharing object would go first. Without permission it is skipped and
            // the younger object goes in its place.
            EXPECT_EQ(ttmt_state->evicted[0], allow ? sharing : own) << allow;
            ww_mutex_release(&shared.lock);

            for (ttm_buffer* bo : {req, own, sharing})
                ttm_bo_drop_ref(bo);
            // Comes after the drops, since two of the three objects point to this reservation,
            // which lives on the stack of the loop.
            dma_resv_teardown(&shared);
        }
    });
}

TEST_F(TtmObject, ABusyObjectIsDestroyedOnceItsFenceSignals)
{
    run_dev([&] {
        ttm_buffer* bo = new_bo(4, {{ttmt_vram_place}, {}});
        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ttm_bo_test_fence(bo, fence);
        // This is the last reference, dropped while the fence is pending, so destruction is put
        // off instead of waiting here.
        ttm_bo_drop_ref(bo);

        // Released: the driver heard of it, but the memory stays while busy.
        EXPECT_EQ(ttmt_state->released, 1);
        EXPECT_EQ(ttm_glob.bo_count, 1u);
        // Twenty ticks go by, which shows that the deferred work keeps the memory however often it
        // looks, and that only the fence ends the wait.
        msleep(200);
        EXPECT_EQ(ttm_glob.bo_count, 1u);
        EXPECT_FALSE(ttm_bo_test_vram_clean(&bdev_));

        // The deferred work looks every tick: two ticks are enough.
        dma_fence_mark_signaled(fence);
        msleep(20);
        EXPECT_EQ(ttm_glob.bo_count, 0u);
        EXPECT_TRUE(ttm_bo_test_vram_clean(&bdev_));
        // Still one: the driver's hook ran when the reference was dropped and must not run again
        // at the real destruction.
        EXPECT_EQ(ttmt_state->released, 1);
        dma_fence_drop(fence);

        // Teardown finishes what is still busy, waiting for it.
        ttm_buffer* late = new_bo(2, {{ttmt_vram_place}, {}});
        dma_fence_base* late_fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ttm_bo_test_fence(late, late_fence);
        ttm_bo_drop_ref(late);
        // Stops the background work, so that the passes below are the only ones and their answers
        // do not depend on timing.
        EXPECT_TRUE(ttm_dev_hold_deferred(&bdev_));
        // A pass answers false while an object remains on the deferred list and true once the list
        // is empty. It does not wait for the fence.
        EXPECT_FALSE(ttm_bo_deferred_destroy_pass(&bdev_, false));
        dma_fence_mark_signaled(late_fence);
        EXPECT_TRUE(ttm_bo_deferred_destroy_pass(&bdev_, false));
        ttm_dev_resume_deferred(&bdev_, false);
        dma_fence_drop(late_fence);
    });
}

TEST_F(TtmObject, SwapOutAndBackKeepTheBytes)
{
    run_dev([&] {
        ttm_buffer* swapped = new_bo(2, {{ttmt_sys_place}, {}});
        ttm_buffer* bo = new_bo(3, {{ttmt_sys_place}, {}});
        for (ttm_buffer* b : {swapped, bo}) {
            ttmt_reserved r(b);
            ttm_op_ctx ctx = {};
            ASSERT_EQ(ttm_tt_fill_pages(&bdev_, b->ttm, &ctx), 0);
            ttmt_fill_bytes(b, 0x77);
        }
        // Already swapped out: skipped, and the walk goes on to the next.
        {
            ttmt_reserved r(swapped);
            // Swapping answers with the number of pages written, here 2. This object is the older
            // one, so the global walk meets it first and has to step over it.
            ASSERT_EQ(ttm_tt_to_swap(&bdev_, swapped->ttm, ALLOC_KERNEL), 2);
        }
        ttm_op_ctx ctx = {};
        EXPECT_EQ(ttm_swap_one_global(&ctx, ALLOC_KERNEL), 3);
        EXPECT_TRUE(bo->ttm->page_flags & TTM_TT_FLAG_SWAPPED);
        // Both objects are swapped out now, so the walk finds no candidate and reports 0 pages.
        EXPECT_EQ(ttm_swap_one_global(&ctx, ALLOC_KERNEL), 0);

        // Back in on the way to device memory.
        ASSERT_EQ(revalidate(bo, {{ttmt_vram_place}, {}}), 0);
        EXPECT_EQ(bo->resource->mem_type, ttmt_vram);
        // The pages have to be read back from swap before the copy to device memory; the pattern
        // proves that both steps took place.
        EXPECT_TRUE(ttmt_bytes_are(bo, 0x77));
        ttm_bo_drop_ref(bo);
        ttm_bo_drop_ref(swapped);
    });
}

TEST_F(TtmObject, FailuresAnswerAndPrintAsSpecified)
{
    run_dev([&] {
        // No manager for the type.
        ttm_buffer* bo = new_bo(2, {{ttmt_sys_place}, {}});
        // Type 5 has no manager on this device. The object is left as it was, and the calls below
        // use it again.
        EXPECT_EQ(revalidate(bo, {{{0, 0, 5, 0}}, {}}), -EINVAL);
        EXPECT_TRUE(board_has("[TTM] [TTM] No compatible memory type found\n"));

        // Device memory full and nothing to evict into.
        ttm_buffer* big = new_bo(16, {{ttmt_vram_place}, {}});
        // No busy place is given, so nothing is evicted and full memory simply answers -ENOMEM.
        EXPECT_EQ(revalidate(bo, {{ttmt_vram_place}, {}}), -ENOMEM);
        zuv_log_set_level(7);  // the listing is at debug level
        ttm_place_entry nowhere = {0, 0, 5, 0};
        // Evicted objects are sent to type 5, which has no manager. The next request names a busy
        // place and so reaches eviction, which fails there, and that error comes back to the
        // requester.
        ttmt_state->eviction = {1, &nowhere, 0, nullptr};
        EXPECT_EQ(revalidate(bo, {{ttmt_vram_place}, {ttmt_vram_place}}), -EINVAL);
        EXPECT_TRUE(board_has("[TTM] Failed to find memory space for buffer 0x"));
        EXPECT_TRUE(board_has(" eviction\n"));
        EXPECT_TRUE(board_has("No space for "));
        EXPECT_TRUE(board_has("  placement[0]=0x00000000 (5)\n"));
        // Back to the usual level, so that debug messages stay off the board for the rest of the
        // test.
        zuv_log_set_level(6);
        ttm_bo_drop_ref(big);
        ttm_bo_drop_ref(bo);

        // An object type TTM does not know.
        ttm_buffer* odd = ttmt_bo_alloc(1);
        ttmt_placement sys{{ttmt_sys_place}, {}};
        ttm_placement_list list = sys.list();
        EXPECT_EQ(ttm_bo_setup(&bdev_, odd, 0, 7, &list, 0, false, nullptr, nullptr, nullptr), -EINVAL);
        EXPECT_TRUE(board_has("[TTM] Illegal buffer object type\n"));

        // Waits: no waiting answers busy at once, a wait gives up after 15 s.
        ttm_buffer* busy = new_bo(1, sys);
        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        ttm_bo_test_fence(busy, fence);
        {
            ttmt_reserved r(busy);
            // The last argument forbids waiting, so the pending fence is reported at once; without
            // it, the same answer comes only after the timeout of 1500 ticks.
            EXPECT_EQ(ttm_bo_wait_idle(busy, false, true), -EBUSY);
            u64 start = zuv_jiffies64_read();
            EXPECT_EQ(ttm_bo_wait_idle(busy, false, false), -EBUSY);
            EXPECT_GE(zuv_jiffies64_read() - start, 1500u);
            dma_fence_mark_signaled(fence);
            EXPECT_EQ(ttm_bo_wait_idle(busy, false, false), 0);
            // A successful wait also removes the signalled fence from the reservation, which the
            // timed-out wait did not do.
            EXPECT_EQ(busy->base.resv->exclusive, nullptr);
        }
        ttm_bo_drop_ref(busy);
        dma_fence_drop(fence);
    });
}

TEST_F(TtmObject, AListIsReservedTogetherAndFenced)
{
    run_dev([&] {
        ttm_buffer* a = new_bo(1, {{ttmt_sys_place}, {}});
        ttm_buffer* b = new_bo(1, {{ttmt_sys_place}, {}});
        // The number is how many shared fence slots to reserve. With 0 the fence becomes the
        // exclusive one, which is why b is checked for an exclusive fence and a for a shared one.
        ttm_validate_entry entries[3] = {{{}, a, 1}, {{}, b, 0}, {{}, a, 1}};
        list_head list, dups;
        list_init(&list);
        list_init(&dups);
        for (auto& e : entries)
            list_add_tail(&e.head, &list);

        ww_acquire_ctx ticket;
        // With a ticket, meeting a again is recognised as a lock already held. Its second entry
        // moves to the duplicates, so the list keeps one entry for each lock to release.
        ASSERT_EQ(ttm_list_reserve(&ticket, &list, true, &dups), 0);
        EXPECT_TRUE(ww_mutex_is_locked(&a->base.resv->lock));
        EXPECT_TRUE(ww_mutex_is_locked(&b->base.resv->lock));
        EXPECT_EQ(dups.next, &entries[2].head) << "a second entry of a goes to the duplicates";

        dma_fence_base* fence = test_fence_new(dma_fence_alloc_contexts(1), 1);
        // Attaches the fence and unlocks every object on the list, which ends the reservation made
        // above.
        ttm_list_fence(&ticket, &list, fence);
        EXPECT_FALSE(ww_mutex_is_locked(&a->base.resv->lock));
        EXPECT_FALSE(ww_mutex_is_locked(&b->base.resv->lock));
        EXPECT_EQ(b->base.resv->exclusive, fence);
        ASSERT_NE(a->base.resv->shared, nullptr);
        EXPECT_EQ(dma_resv_list_slots(a->base.resv->shared)[0], fence);

        // Without a ticket a held object is busy, and nothing stays locked.
        list_del(&entries[2].head);
        // Stands in for another holder. Since a comes before b on the list, a is already locked
        // when b turns out busy, and the failure must unlock it again.
        ASSERT_EQ(ww_mutex_acquire(&b->base.resv->lock, nullptr), 0);
        EXPECT_EQ(ttm_list_reserve(nullptr, &list, false, nullptr), -EBUSY);
        EXPECT_FALSE(ww_mutex_is_locked(&a->base.resv->lock));
        ww_mutex_release(&b->base.resv->lock);
        ASSERT_EQ(ttm_list_reserve(nullptr, &list, false, nullptr), 0);
        // The way out when no work was submitted: the locks are released and no fence is attached.
        ttm_list_backoff(nullptr, &list);
        EXPECT_FALSE(ww_mutex_is_locked(&a->base.resv->lock));

        // An entry that locks but cannot have its slots is unlocked with the
        // others, with or without a ticket.
        entries[1].num_shared = 0x40000000;
        // With four-byte pointers, 0x40000000 slots would take 4 GiB, which a 32-bit size cannot
        // even express. The entry is b, so both locks are already held when the slots are refused.
        for (ww_acquire_ctx* t : {&ticket, static_cast<ww_acquire_ctx*>(nullptr)}) {
            EXPECT_EQ(ttm_list_reserve(t, &list, false, nullptr), -ENOMEM);
            EXPECT_FALSE(ww_mutex_is_locked(&a->base.resv->lock));
            EXPECT_FALSE(ww_mutex_is_locked(&b->base.resv->lock));
        }

        // Signalled before the drops, so that the objects are idle and can be destroyed without
        // being deferred.
        dma_fence_mark_signaled(fence);
        ttm_bo_drop_ref(a);
        ttm_bo_drop_ref(b);
        dma_fence_drop(fence);
    });
}

TEST_F(TtmObject, ABulkMoveTakesItsRunToTheLruEndInOneStep)
{
    // Objects A..E in device memory, A least recently used. B and C are
    // touched with the bulk record, then A without it; the bulk move takes
    // the run B..C to the end after A, keeping its inner order. A run of
    // one object of another priority moves in its own list only.
    run_dev([&] {
        std::vector<ttm_buffer*> objs;
        for (u32 p : {0u, 0u, 0u, 0u, 1u})
            objs.push_back(new_bo(2, {{ttmt_vram_place}, {}}, p));
        ttm_res_manager* man = ttm_manager_of(&bdev_, ttmt_vram);
        // Spells a priority's list from its head, the least recently used object, to its tail, one
        // letter for each object by its index.
        auto order = [&](u32 priority) {
            std::string s;
            for (list_head* pos = man->lru[priority].next; pos != &man->lru[priority]; pos = pos->next)
                s += static_cast<char>('A' + (std::find(objs.begin(), objs.end(),
                                                        container_of(pos, &ttm_buffer::lru)) - objs.begin()));
            return s;
        };
        ASSERT_EQ(order(0), "ABCD");

        ttm_lru_bulk bulk = {};
        spin_lock(&bdev_.lru_lock);
        // Each call moves the object to the tail and notes it in the record under its priority:
        // the first one opens the run, a later one extends its end. B and then C turn ABCD into
        // ACDB and ADBC.
        ttm_bo_move_to_lru_end(objs[1], objs[1]->resource, &bulk);
        ttm_bo_move_to_lru_end(objs[2], objs[2]->resource, &bulk);
        ttm_bo_move_to_lru_end(objs[4], objs[4]->resource, &bulk);
        spin_unlock(&bdev_.lru_lock);
        EXPECT_EQ(bulk.vram[0].first, objs[1]);
        EXPECT_EQ(bulk.vram[0].last, objs[2]);
        EXPECT_EQ(bulk.vram[1].first, objs[4]);
        // The record keeps system-type page arrays apart from device memory, and all objects here
        // are in device memory.
        EXPECT_EQ(bulk.tt[0].first, nullptr);
        EXPECT_EQ(order(0), "ADBC");

        spin_lock(&bdev_.lru_lock);
        // Passing no record leaves the run B..C as noted. The run is cut out from its first to its
        // last object, so it must still be unbroken when the bulk move uses it.
        ttm_bo_move_to_lru_end(objs[0], objs[0]->resource, nullptr);
        EXPECT_EQ(order(0), "DBCA");
        ttm_bo_bulk_move_to_end(&bulk);
        spin_unlock(&bdev_.lru_lock);
        EXPECT_EQ(order(0), "DABC");
        EXPECT_EQ(order(1), "E");

        // Eviction follows the new order: eight free pages in a row come
        // only once all of A..D (placed in pages 0-7) are gone.
        ttmt_state->eviction = {1, &ttmt_sys_place, 1, &ttmt_sys_place};
        ttmt_state->evicted.clear();
        ttm_buffer* req = new_bo(8, {{ttmt_sys_place}, {}}, 3);
        // D, A and B free pages 6-7, 0-1 and 2-3. With E in 8-9, the longest free run is then the
        // six pages 10-15, so C has to go too, which opens 0-7. E has a higher priority and is
        // never reached.
        EXPECT_EQ(revalidate(req, {{ttmt_vram_place}, {ttmt_vram_place}}), 0);
        std::vector<ttm_buffer*> want = {objs[3], objs[0], objs[1], objs[2]};
        EXPECT_EQ(ttmt_state->evicted, want);

        ttm_bo_drop_ref(req);
        for (ttm_buffer* bo : objs)
            ttm_bo_drop_ref(bo);
    });
}
