// Request dependencies: how a request being built waits for fences, other
// requests and buffer objects - a wait of its submit fence, a semaphore in
// its ring polling the other request's slot, an execute callback, and a
// scheduler dependency for priority inheritance. Repeated waits on one
// timeline are squashed through the waiting timeline's sync map.
#include "drivers/gpu/drm/vyra/vyra_request.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_syncmap.h"
#include "drivers/gpu/drm/vyra/vyra_utils.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/dma-fence-array.h>
#include <vantu/dma-fence-chain.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

namespace vmod {

namespace {

// Allocations while building a request: may sleep, but neither warn nor
// retry.
constexpr alloc_flags await_alloc = ALLOC_KERNEL | ALLOC_NOWARN | (1u << 14);
static_assert(await_alloc == 0x6CC0);

u32 seqno_of(const vyra_request* rq) { return static_cast<u32>(rq->fence.seqno); }
vyra_syncmap* sync_of(vyra_request* rq) { return &rq->timeline->sync; }

bool signaled_or_complete(const vyra_request* rq) { return vyra_request_signaled(rq) || vyra_request_completed(rq); }

bool has_initial_breadcrumb(const vyra_request* rq)
{
    return dma_fence_flag_test(&rq->fence, VYRA_FENCE_FLAG_INITIAL_BREADCRUMB);
}

bool uses_guc(const vyra_request* rq) { return intel_uc_uses_guc_submission(&rq->engine->gt->microcontrollers); }

bool scheduler_reorders(const vyra_request* rq)
{
    const vyra_sched_engine* se = rq->engine->sched_engine;
    return se && se->schedule;
}

// Each member of a fence array, or the fence itself.
template <typename Fn>
int for_each_fence(dma_fence_base* fence, Fn fn)
{
    dma_fence_base** child = &fence;
    u32 count = 1;
    if (dma_fence_array* array = to_dma_fence_array(fence)) {
        child = array->fences;
        count = array->num_fences;
    }
    for (u32 i = 0; i < count; i++) {
        int err = fn(child[i]);
        if (err < 0)
            return err;
    }
    return 0;
}

// `from` is on the hardware and the hardware runs its context at or past
// it (read without locks).
bool request_in_flight(vyra_request* from)
{
    if (!vyra_request_is_ready(from))
        return false;
    rcu_read_guard rcu;
    auto* engine = reinterpret_cast<gt_engine*>(reinterpret_cast<uptr>(
                                                    __atomic_load_n(&from->context->inflight, __ATOMIC_ACQUIRE)) &
                                                ~static_cast<uptr>(7));
    if (!engine || !engine->execlists.active_ports)
        return false;
    for (vyra_request* const* port = engine->execlists.active_ports; *port; port++) {
        if ((*port)->context == from->context)
            return vyra_seqno_passed(seqno_of(*port), seqno_of(from));
    }
    return false;
}

// Makes the request's submission follow `from`'s.
int vyra_request_await_execution_cb(vyra_request* rq, vyra_request* from)
{
    if (dma_fence_flag_test(&from->fence, VYRA_FENCE_FLAG_ACTIVE))
        return 0;
    auto* cb = static_cast<execute_cb*>(obj_cache_alloc(vyra_execute_cb_cache(), await_alloc));
    if (!cb)
        return -ENOMEM;
    cb->fence = &rq->submit;
    (void)vyra_sw_fence_add_pending(&rq->submit);
    irq_work_item_setup(&cb->work, vyra_request_execute_cb_free);

    // Registered first, then checked: a concurrent submit either takes the
    // record from the list or is seen as active here.
    if (llist_push(&cb->link, &from->execute_cb) && dma_fence_flag_test(&from->fence, VYRA_FENCE_FLAG_ACTIVE))
        vyra_request_notify_execute_now(from);
    else if (request_in_flight(from))
        vyra_request_notify_execute_now(from);
    return 0;
}

// Awaits another request of this driver.
int await_request(vyra_request* rq, vyra_request* from)
{
    if (signaled_or_complete(from)) {
        if (from->fence.error && !rq->submit.error)
            vyra_sw_fence_set_error_once(&rq->submit, from->fence.error);
        return 0;
    }
    if (scheduler_reorders(rq)) {
        if (int err = vyra_sched_node_add_dependency(&rq->sched, &from->sched, VYRA_DEPENDENCY_EXTERNAL))
            return err;
    }

    u32 mask = rq->execution_mask | from->execution_mask;
    if (!uses_guc(rq) && mask && !(mask & (mask - 1))) {
        // One physical engine: submission order is execution order.
        if (from->engine == rq->engine)
            return vyra_sw_fence_await_fence_gfp(&rq->submit, &from->submit, await_alloc) < 0 ? -ENOMEM : 0;
        return vyra_request_await_execution_of(rq, from);
    }

    sw_fence_rec* wait = &rq->submit;
    gt_engine* engine = rq->engine;
    // One semaphore per source engine, and none on an engine whose
    // semaphores keep being satisfied before it runs.
    bool semaphore = intel_context_test_flag(rq->context, CONTEXT_USE_SEMAPHORES) && !has_initial_breadcrumb(rq) &&
                     !(from->sched.flags & VYRA_SCHED_HAS_EXTERNAL_CHAIN) &&
                     !((rq->sched.semaphores | engine->late_semaphore_mask) & from->engine->mask) &&
                     vyra_request_await_start(rq, from) >= 0 && vyra_request_await_execution_cb(rq, from) >= 0 &&
                     vyra_request_emit_semaphore_wait(rq, from, seqno_of(from)) == 0;
    if (semaphore) {
        rq->sched.semaphores |= from->engine->mask;
        wait = &rq->semaphore;
    }
    int err = vyra_sw_fence_depend_on_dma_fence(wait, &from->fence, 0, await_alloc);
    return err < 0 ? err : 0;
}

int vyra_request_await_external_one(vyra_request* rq, dma_fence_base* fence)
{
    rq->sched.flags |= VYRA_SCHED_HAS_EXTERNAL_CHAIN;
    u32 timeout = vyra_fence_timeout_for_context(rq->engine->device, fence->context);
    int err = vyra_sw_fence_depend_on_dma_fence(&rq->submit, fence, timeout, await_alloc);
    return err < 0 ? err : 0;
}

int depend_on_one(vyra_request* rq, dma_fence_base* fence)
{
    if (dma_fence_test_signaled(fence) || fence->context == rq->fence.context)
        return 0;
    // Squashed: the timeline already waited for this point or a later one.
    if (fence->context && vyra_syncmap_has_passed(sync_of(rq), fence->context, static_cast<u32>(fence->seqno)))
        return 0;
    vyra_request* from = vyra_request_from_fence(fence);
    int err = from ? await_request(rq, from) : vyra_request_await_external(rq, fence);
    if (err < 0)
        return err;
    // Without memory the wait is only not squashed next time.
    if (fence->context)
        (void)vyra_syncmap_store(sync_of(rq), fence->context, static_cast<u32>(fence->seqno));
    return 0;
}

}  // namespace

u32 vyra_request_hwsp_address(const vyra_request* rq)
{
    const gt_timeline* tl = rq->timeline;
    if (!tl || !tl->hwsp_ggtt)
        return 0;
    return static_cast<u32>(vyra_vma_offset(tl->hwsp_ggtt)) +
           static_cast<u32>(reinterpret_cast<uptr>(rq->hwsp_seqno) % 4096);
}

u32 vyra_semaphore_wait_dwords(const vyra_request* rq) { return GRAPHICS_VER(rq->engine->device) >= 12 ? 6 : 4; }

int vyra_request_depend_on_fence(vyra_request* rq, dma_fence_base* fence)
{
    return for_each_fence(fence, [rq](dma_fence_base* f) { return depend_on_one(rq, f); });
}

int vyra_request_await_external(vyra_request* rq, dma_fence_base* fence)
{
    if (!to_dma_fence_chain(fence))
        return vyra_request_await_external_one(rq, fence);

    // The driver's own requests in the chain are awaited one by one; from
    // the first foreign link on, the rest of the chain is one foreign wait.
    int err = 0;
    dma_fence_base* iter = dma_fence_take(fence);
    while (iter) {
        dma_fence_chain* chain = to_dma_fence_chain(iter);
        dma_fence_base* inner = chain ? chain->fence : iter;
        if (!vyra_request_from_fence(inner)) {
            err = vyra_request_await_external_one(rq, iter);
            break;
        }
        err = vyra_request_depend_on_fence(rq, inner);
        if (err < 0)
            break;
        iter = dma_fence_chain_step(iter);
    }
    dma_fence_drop(iter);
    return err;
}

int vyra_request_await_execution_of(vyra_request* rq, vyra_request* from)
{
    if (int err = vyra_request_await_execution_cb(rq, from))
        return err;
    u32 start = seqno_of(from) - 1;
    if (vyra_syncmap_has_passed(sync_of(rq), from->fence.context, start))
        return 0;
    int err = vyra_request_await_start(rq, from);
    if (err < 0)
        return err;
    if ((rq->engine->flags & VYRA_ENGINE_HAS_SEMAPHORES) && !has_initial_breadcrumb(rq)) {
        err = vyra_request_emit_semaphore_wait(rq, from, start);
        if (err < 0)
            return err;
    }
    if (scheduler_reorders(rq)) {
        err = vyra_sched_node_add_dependency(&rq->sched, &from->sched, VYRA_DEPENDENCY_WEAK);
        if (err < 0)
            return err;
    }
    return vyra_syncmap_store(sync_of(rq), from->fence.context, start);
}

int vyra_request_await_start(vyra_request* rq, vyra_request* from)
{
    if (rq->timeline == from->timeline || vyra_request_signaled(from) || vyra_request_started(from))
        return 0;

    // The request before `from` on its timeline, with a reference, if it
    // is still there and still before it.
    vyra_request* prev = nullptr;
    {
        rcu_read_guard rcu;
        list_head* link = __atomic_load_n(&from->link.prev, __ATOMIC_ACQUIRE);
        if (vyra_request_started(from) || link == &from->timeline->requests)
            return 0;
        prev = container_of(link, &vyra_request::link);
        if (!refcount_acquire_unless_zero(&prev->fence.refcount))
            return 0;
        if (__atomic_load_n(&prev->link.next, __ATOMIC_ACQUIRE) != &from->link) {
            vyra_request_put(prev);
            return 0;
        }
    }
    int err = 0;
    if (!vyra_syncmap_has_passed(sync_of(rq), prev->fence.context, seqno_of(prev)))
        err = vyra_sw_fence_depend_on_dma_fence(&rq->submit, &prev->fence, 0, await_alloc);
    vyra_request_put(prev);
    return err < 0 ? err : 0;
}

int vyra_request_emit_semaphore_wait(vyra_request* rq, vyra_request* from, u32 seqno)
{
    u32 hwsp;
    if (int err = gt_timeline_read_hwsp(from, rq, &hwsp))
        return err;
    bool token = GRAPHICS_VER(rq->engine->device) >= 12;
    u32* cs = intel_ring_reserve_dwords(rq, vyra_semaphore_wait_dwords(rq));
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    *cs++ = MI_SEMAPHORE_WAIT_GTT_POLL_GTE + (token ? MI_SEMAPHORE_TOKEN_LENGTH : 0);
    *cs++ = seqno;
    *cs++ = hwsp;
    *cs++ = 0;
    if (token) {
        *cs++ = 0;
        *cs++ = MI_NOOP;
    }
    intel_ring_advance(rq, cs);
    return 0;
}

int vyra_request_depend_on_fences_of_object(vyra_request* rq, drm_vyra_gem_object* obj, bool write)
{
    dma_resv_obj* resv = obj->base.resv;
    if (write) {
        dma_fence_base* excl = nullptr;
        dma_fence_base** shared = nullptr;
        u32 count = 0;
        int err = dma_resv_snapshot_fences(resv, &excl, &count, &shared);
        if (err)
            return err;
        for (u32 i = 0; i < count && !err; i++)
            err = vyra_request_depend_on_fence(rq, shared[i]);
        for (u32 i = 0; i < count; i++)
            dma_fence_drop(shared[i]);
        kfree(shared);
        if (!err && excl)
            err = vyra_request_depend_on_fence(rq, excl);
        dma_fence_drop(excl);
        return err;
    }

    dma_fence_base* excl;
    {
        rcu_read_guard rcu;
        excl = dma_fence_take_rcu_safe(&resv->exclusive);
    }
    if (!excl)
        return 0;
    int err = vyra_request_depend_on_fence(rq, excl);
    dma_fence_drop(excl);
    return err;
}

int vyra_request_await_execution(vyra_request* rq, dma_fence_base* fence)
{
    return for_each_fence(fence, [rq](dma_fence_base* f) {
        if (dma_fence_test_signaled(f) || f->context == rq->fence.context)
            return 0;
        if (vyra_request* from = vyra_request_from_fence(f))
            return vyra_request_await_execution_of(rq, from);
        return vyra_request_await_external(rq, f);
    });
}

}  // namespace vmod
