// Timelines: creation, pinning of the status page, seqno slots and their
// move on a wrap, the GT's list of active timelines, and the slot address
// another engine's semaphore polls.
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_count.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_syncmap.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <vantu/dma-fence.h>
#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr u32 hwsp_page_size = 4096;
// A private slot whose next address has this bit set skips to the next
// 64 bytes: slots take the first half of each 64-byte line only.
constexpr u32 hwsp_skip_bit = 0x20;

// hwsp_offset is an offset in the page before the first pin and a global GTT address afterwards;
// the remainder gives the place in the page in both cases. The page must already be mapped.
u32* timeline_slot(const gt_timeline* tl)
{
    return reinterpret_cast<u32*>(static_cast<u8*>(tl->hwsp_map) + (tl->hwsp_offset % hwsp_page_size));
}

gt_timeline* timeline_of_active(vyra_active* ref) { return container_of(ref, &gt_timeline::active); }

// Runs when the tracker turns busy. Its pin and reference keep the page bound and the timeline
// alive until gt_timeline_retire_cb, even if every other holder has gone.
int gt_timeline_active_cb(vyra_active* ref)
{
    gt_timeline* tl = timeline_of_active(ref);
    vyra_vma_pin(tl->hwsp_ggtt);
    gt_timeline_get(tl);
    return 0;
}

void gt_timeline_retire_cb(vyra_active* ref)
{
    gt_timeline* tl = timeline_of_active(ref);
    // The unpin comes first: the put may drop the last reference, after which tl can't be used.
    vyra_vma_unpin(tl->hwsp_ggtt);
    gt_timeline_put(tl);
}

// Runs after an RCU grace period because gt_timeline_read_hwsp looks at a request's timeline under
// the RCU read lock before it holds anything on it.
void gt_timeline_fini_rcu(rcu_head* head)
{
    gt_timeline* tl = container_of(head, &gt_timeline::rcu);
    drm_vyra_gem_object* obj = tl->hwsp_ggtt->obj;
    // The mapping is made by the first pin, so a timeline that was never pinned has none to undo.
    if (tl->hwsp_map)
        vyra_gem_object_unpin_map(obj);
    vyra_gem_object_put(obj);
    vyra_active_teardown(&tl->active);
    vyra_syncmap_release(&tl->sync);
    kfree(tl);
}

void timeline_free(kref* ref)
{
    gt_timeline* tl = container_of(ref, &gt_timeline::kref);
    WARN_ON(tl->pin_count != 0);
    WARN_ON(tl->active_count != 0);
    call_rcu(&tl->rcu, gt_timeline_fini_rcu);
}

// Moves a private timeline to its next slot after a wrap: the GPU may still
// compare against the old slot, which keeps the seqnos of the requests
// before the wrap.
void gt_timeline_next_slot(gt_timeline* tl)
{
    // With a step of 8 the slots run 0, 8, 16, 24; the next, 32, has the skip bit set and becomes
    // 64. At the page's end 4064 becomes 4096, which wraps to 0.
    u32 next = tl->hwsp_offset + TIMELINE_SEQNO_BYTES;
    u32 in_page = next % hwsp_page_size;
    if (next & hwsp_skip_bit)
        in_page = (in_page + hwsp_skip_bit) % hwsp_page_size;
    tl->hwsp_offset = static_cast<u32>(vyra_vma_offset(tl->hwsp_ggtt)) + in_page;
    // Both views of the slot, GPU address and CPU pointer, must move together and before the
    // reset, which writes through hwsp_seqno.
    tl->hwsp_seqno = reinterpret_cast<const u32*>(static_cast<u8*>(tl->hwsp_map) + in_page);
    gt_timeline_reset_seqno(tl);
}

}  // namespace

void vyra_gt_init_timelines(vyra_gt* gt) { list_init(&gt->active_timelines); }

void vyra_gt_fini_timelines(vyra_gt*) {}

drm_vyra_gem_object* gt_timeline_hwsp_object(const gt_timeline* tl) { return tl->hwsp_ggtt->obj; }

// With a status page given, the timeline shares it at offset and takes a reference on its object;
// without one it creates its own page and starts at 0. Either way it owns one object reference,
// dropped in gt_timeline_fini_rcu. Failures come back as error pointers, never null.
gt_timeline* gt_timeline_setup(vyra_gt* gt, vyra_vma* hwsp, u32 offset)
{
    static const char mutex_key = 0;
    auto* tl = static_cast<gt_timeline*>(kzalloc(sizeof(gt_timeline), ALLOC_KERNEL));
    if (!tl)
        return ERR_PTR<gt_timeline>(-ENOMEM);

    tl->gt = gt;
    if (hwsp) {
        vyra_gem_object_get(hwsp->obj);
    } else {
        tl->has_initial_breadcrumb = true;
        drm_vyra_gem_object* obj = vyra_gem_object_new_internal(intel_gt_device(gt), hwsp_page_size);
        if (IS_ERR(obj)) {
            kfree(tl);
            return ERR_PTR<gt_timeline>(static_cast<int>(PTR_ERR(obj)));
        }
        vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
        hwsp = vyra_vma_lookup_or_create(obj, &gt->ggtt->vm, nullptr);
        if (IS_ERR(hwsp)) {
            vyra_gem_object_put(obj);
            kfree(tl);
            return ERR_PTR<gt_timeline>(static_cast<int>(PTR_ERR(hwsp)));
        }
        offset = 0;
    }
    tl->hwsp_ggtt = hwsp;
    tl->hwsp_offset = offset;
    tl->hwsp_map = nullptr;
    // Only the offset in pointer form until gt_timeline_pin maps the page; it must not be read
    // through before then.
    tl->hwsp_seqno = reinterpret_cast<const u32*>(static_cast<uptr>(offset));
    tl->fence_context = dma_fence_alloc_contexts(1);
    mutex_setup(&tl->mutex, "&timeline->mutex", &mutex_key);
    list_init(&tl->requests);
    list_init(&tl->link);
    list_init(&tl->engine_link);
    vyra_active_fence_setup(&tl->last_request, nullptr, nullptr);
    vyra_syncmap_clear(&tl->sync);
    vyra_active_setup(&tl->active, gt_timeline_active_cb, gt_timeline_retire_cb, 0);
    kref_init(&tl->kref);
    return tl;
}

gt_timeline* gt_timeline_create_from_engine(gt_engine* engine, u32 offset)
{
    vyra_vma* hwsp = engine->hw_status_page.vma;
    gt_timeline* tl = gt_timeline_setup(engine->gt, hwsp, offset);
    if (IS_ERR(tl))
        return tl;
    // The engine's list of timelines on its status page is changed under the mutex of the page's
    // address space.
    mutex_guard space(vyra_vma_vm_mutex(hwsp));
    list_add_tail(&tl->engine_link, &engine->hw_status_page.timelines);
    return tl;
}

// Bypasses the reference count, so the caller must be the last user.
void gt_timeline_free(gt_timeline* tl) { timeline_free(&tl->kref); }

void gt_timeline_put(gt_timeline* tl)
{
    if (tl)
        kref_put(&tl->kref, timeline_free);
}

int gt_timeline_pin(gt_timeline* tl, vyra_gem_ww_ctx* ww)
{
    // Fast path: succeeds only if the count is already above 0, when the page is known to be
    // mapped and bound.
    if (gt_count_add_unless(&tl->pin_count, 1, 0))
        return 0;

    // Done once, as the mapping outlives unpinning; later pins leave the slot's contents alone.
    if (!tl->hwsp_map) {
        void* map = vyra_gem_object_map_pinned(tl->hwsp_ggtt->obj, MAP_WB);
        if (IS_ERR(map))
            return static_cast<int>(PTR_ERR(map));
        tl->hwsp_map = map;
        u32* slot = timeline_slot(tl);
        tl->hwsp_seqno = slot;
        slot[0] = 0;
        slot[1] = 0;
        drm_cache_flush_range(slot, TIMELINE_SEQNO_BYTES);
    }

    if (int err = vyra_vma_pin_global(tl->hwsp_ggtt, ww, 0, PIN_HIGH))
        return err;
    // The page may be bound elsewhere than last time, so the address is rebuilt from the new base
    // and the unchanged offset in the page.
    tl->hwsp_offset = static_cast<u32>(vyra_vma_offset(tl->hwsp_ggtt)) + (tl->hwsp_offset % hwsp_page_size);

    if (int err = vyra_active_grab(&tl->active)) {
        vyra_vma_unpin(tl->hwsp_ggtt);
        return err;
    }
    if (__atomic_fetch_add(&tl->pin_count, 1, __ATOMIC_ACQ_REL)) {
        // Someone else pinned it meanwhile: their pins serve.
        vyra_active_drop(&tl->active);
        vyra_vma_unpin(tl->hwsp_ggtt);
    }
    return 0;
}

// Needs a pin already held, since it only raises the count and binds nothing.
void gt_timeline_pin_extra(gt_timeline* tl)
{
    WARN_ON(__atomic_load_n(&tl->pin_count, __ATOMIC_ACQUIRE) <= 0);
    __atomic_fetch_add(&tl->pin_count, 1, __ATOMIC_ACQ_REL);
}

// The last unpin undoes what the first pin took, in reverse order; the CPU mapping stays.
void gt_timeline_unpin(gt_timeline* tl)
{
    if (__atomic_sub_fetch(&tl->pin_count, 1, __ATOMIC_ACQ_REL))
        return;
    vyra_active_drop(&tl->active);
    vyra_vma_unpin(tl->hwsp_ggtt);
}

// The timeline must be pinned first, as the reset writes to its slot. The count is tested again in
// the guarded section because another caller may have entered in between.
void gt_timeline_enter(gt_timeline* tl)
{
    if (gt_count_add_unless(&tl->active_count, 1, 0))
        return;
    irq_lock_guard gt_timelines;
    if (__atomic_fetch_add(&tl->active_count, 1, __ATOMIC_ACQ_REL) == 0) {
        // Whatever the page held while the timeline was idle (a reset, a
        // resume), its slot shows the last seqno handed out again.
        gt_timeline_reset_seqno(tl);
        list_add_tail(&tl->link, &tl->gt->active_timelines);
    }
}

void gt_timeline_exit(gt_timeline* tl)
{
    // Lowers the count here unless it is 1. The last exit goes through the guarded section, so
    // that the list and the count change together.
    if (gt_count_add_unless(&tl->active_count, -1, 1))
        return;
    {
        irq_lock_guard gt_timelines;
        if (__atomic_sub_fetch(&tl->active_count, 1, __ATOMIC_ACQ_REL) == 0)
            list_del(&tl->link);
    }
    // Nothing is in flight: every seqno awaited has completed.
    vyra_syncmap_release(&tl->sync);
}

int gt_timeline_get_seqno(gt_timeline* tl, vyra_request*, u32* seqno)
{
    // A timeline with an initial breadcrumb uses two values per request, so its seqnos stay even
    // and a wrap lands exactly on 0.
    u32 step = tl->has_initial_breadcrumb ? 2 : 1;
    tl->seqno += step;
    // From 0xfffffffe the step gives 0: the new slot is reset to 0 and the request gets 2, so it
    // doesn't look complete at once. Timelines on a shared page don't move and may hand out 0.
    if (tl->seqno == 0 && tl->has_initial_breadcrumb) {
        gt_timeline_next_slot(tl);
        tl->seqno += step;
    }
    *seqno = tl->seqno;
    return 0;
}

// Writes the second dword before the seqno, with release ordering, then flushes the slot from the
// CPU cache.
void gt_timeline_reset_seqno(const gt_timeline* tl)
{
    auto* slot = const_cast<u32*>(tl->hwsp_seqno);
    __atomic_store_n(&slot[1], 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&slot[0], tl->seqno, __ATOMIC_RELEASE);
    drm_cache_flush_range(slot, TIMELINE_SEQNO_BYTES);
}

// Returns 0 with the address to poll in hwsp, 1 if `from` has already completed or its timeline is
// idle, or a negative error.
int gt_timeline_read_hwsp(vyra_request* from, vyra_request* to, u32* hwsp)
{
    rcu_reader_enter();
    gt_timeline* tl = __atomic_load_n(&from->timeline, __ATOMIC_ACQUIRE);
    // Taking the tracker only if it is busy means that the page is pinned and stays so until the
    // matching drop.
    if (dma_fence_flag_test(&from->fence, fence_flag_signaled) || !tl || !vyra_active_get_if_busy(&tl->active)) {
        rcu_reader_exit();
        return 1;
    }
    *hwsp = static_cast<u32>(vyra_vma_offset(tl->hwsp_ggtt)) +
            static_cast<u32>(reinterpret_cast<uptr>(from->hwsp_seqno) % hwsp_page_size);
    // Checked with the page held. It reads the request's own slot, as did the address above,
    // because the timeline may have moved to another slot since.
    if (vyra_seqno_passed(__atomic_load_n(from->hwsp_seqno, __ATOMIC_ACQUIRE), static_cast<u32>(from->fence.seqno))) {
        vyra_active_drop(&tl->active);
        rcu_reader_exit();
        return 1;
    }
    rcu_reader_exit();
    int err;
    // Slots on a page shared with the engine are refused; only private pages can be tracked for
    // another request.
    if (!tl->has_initial_breadcrumb)
        err = -EINVAL;
    else
        // The page stays bound until `to` retires.
        err = vyra_active_track_fence(&tl->active, to->timeline->fence_context, &to->fence);
    // Ends the temporary hold on both paths; on success the fence of `to` now keeps the tracker
    // busy.
    vyra_active_drop(&tl->active);
    return err;
}

}  // namespace vmod
