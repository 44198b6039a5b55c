// A submission back end driven by the test: engines of the GT with a status
// page, a kernel context and hooks that only record what reaches them. The
// test plays the hardware: it takes the requests handed to an engine
// (run), and writes seqnos into their status-page slots as the GPU's
// breadcrumbs would (start, complete). Its context operations build a ring
// and a timeline (an engine timeline for a non-zero status-page offset, a
// private one otherwise) and count their calls; results can be forced.
//
// Needs a device with its GEM state and its global GTT set up; no test
// framework, so benchmarks use it too.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gt/intel_breadcrumbs.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_requests.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_scheduler.h"
#include "drivers/gpu/drm/vyra/vyra_syncmap.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>
#include <vantu/workqueue.h>

namespace gt_test {

using vmod::s32;
using vmod::u16;
using vmod::u32;
using vmod::u64;

// What the back end's hooks saw, and what they answer.
struct backend_record {
    u32 allocs, pre_pins, pins, unpins, post_unpins, enters, exits, cancels, destroys, sched_disables;
    int alloc_result, pre_pin_result, pin_result, setup_result;
    // Requests handed to each engine (its request_submit hook) and not yet
    // taken by run().
    vmod::vyra_request* queued[vmod::VYRA_NUM_ENGINES][64];
    u32 nqueued[vmod::VYRA_NUM_ENGINES];
    u32 submitted;  // taken by run() and emitted
};
inline backend_record backend;

// The header each request starts with and the final breadcrumb: marker
// dwords a test can find in the ring, the seqno in the second.
inline constexpr u32 header_marker = 0x1a000000;
inline constexpr u32 breadcrumb_marker = 0x1b000000;
inline constexpr u32 header_dwords = 2;
inline constexpr u32 breadcrumb_dwords = 4;

inline int ops_alloc(vmod::intel_context* ce)
{
    using namespace vmod;
    backend.allocs++;
    if (backend.alloc_result)
        return backend.alloc_result;
    intel_ring* ring = intel_engine_create_ring(ce->engine, ce->ring_size);
    if (IS_ERR(ring))
        return static_cast<int>(PTR_ERR(ring));
    if (!intel_context_timeline_allocated(ce)) {
        u32 offset = static_cast<u32>(reinterpret_cast<uptr>(ce->timeline));
        gt_timeline* tl = offset ? gt_timeline_create_from_engine(ce->engine, offset)
                                 : gt_timeline_setup(ce->engine->gt, nullptr, 0);
        if (IS_ERR(tl)) {
            intel_ring_put(ring);
            return static_cast<int>(PTR_ERR(tl));
        }
        ce->timeline = tl;
    }
    ce->ring = ring;
    return 0;
}

inline int ops_pre_pin(vmod::intel_context*, vmod::vyra_gem_ww_ctx*, void** vaddr)
{
    backend.pre_pins++;
    *vaddr = nullptr;
    return backend.pre_pin_result;
}
inline int ops_pin(vmod::intel_context*, void*)
{
    backend.pins++;
    return backend.pin_result;
}
inline void ops_unpin(vmod::intel_context*) { backend.unpins++; }
inline void ops_post_unpin(vmod::intel_context*) { backend.post_unpins++; }
inline void ops_cancel(vmod::intel_context*, vmod::vyra_request*) { backend.cancels++; }
inline void ops_enter(vmod::intel_context* ce)
{
    backend.enters++;
    vmod::intel_context_enter_engine(ce);
}
inline void ops_exit(vmod::intel_context* ce)
{
    backend.exits++;
    vmod::intel_context_exit_engine(ce);
}
inline void ops_destroy(vmod::kref* ref)
{
    using namespace vmod;
    intel_context* ce = container_of(ref, &intel_context::ref);
    backend.destroys++;
    intel_ring_put(ce->ring);
    intel_context_fini(ce);
    intel_context_free(ce);
}
// A back end that takes over the last pin (and keeps it until the test
// drops it).
inline void ops_sched_disable(vmod::intel_context*) { backend.sched_disables++; }

inline const vmod::context_ops context_ops = {
    .flags = 0,
    .alloc = ops_alloc,
    .ban = nullptr,
    .pre_pin = ops_pre_pin,
    .pin = ops_pin,
    .unpin = ops_unpin,
    .post_unpin = ops_post_unpin,
    .cancel_request = ops_cancel,
    .enter = ops_enter,
    .exit = ops_exit,
    .sched_disable = nullptr,
    .reset = nullptr,
    .destroy = ops_destroy,
    .create_virtual = nullptr,
    .get_sibling = nullptr,
};
inline const vmod::context_ops context_ops_sched_disable = [] {
    vmod::context_ops ops = context_ops;
    ops.sched_disable = ops_sched_disable;
    return ops;
}();

inline int request_setup(vmod::vyra_request* rq)
{
    if (backend.setup_result)
        return backend.setup_result;
    u32* cs = vmod::intel_ring_reserve_dwords(rq, header_dwords);
    if (vmod::IS_ERR(cs))
        return static_cast<int>(vmod::PTR_ERR(cs));
    *cs++ = header_marker;
    *cs++ = static_cast<u32>(rq->fence.seqno);
    return 0;
}

inline u32* emit_final_breadcrumb(vmod::vyra_request* rq, u32* cs)
{
    *cs++ = breadcrumb_marker;
    *cs++ = static_cast<u32>(rq->fence.seqno);
    *cs++ = 0;
    *cs++ = 0;
    return cs;
}

inline void request_submit(vmod::vyra_request* rq)
{
    u32 id = rq->engine->id;
    backend.queued[id][backend.nqueued[id]++] = rq;
}

// The GT's and the engines' wake states count their holders and nothing
// more: waking and parking are the GT power management's, not this back
// end's.
inline int rig_wake_get(vmod::wakeref_tracker*) { return 0; }
inline int rig_wake_put(vmod::wakeref_tracker*) { return 0; }
inline const vmod::wakeref_ops rig_wake_ops = {.get = rig_wake_get, .put = rig_wake_put};

// Where the render and copy engines' registers start on the GPUs the tests
// run this back end on (the other engines have none here).
inline constexpr u32 render_mmio_base = 0x2000;
inline constexpr u32 copy_mmio_base = 0x22000;
// Video engines of graphics version 11 on: pairs 0x4000 apart, 0x10000
// between pairs.
inline constexpr u32 video_mmio_base(u32 instance) { return 0x1c0000 + (instance / 2) * 0x10000 + (instance % 2) * 0x4000; }

// Engines of the mask with the back end's hooks, a status page each and a
// kernel context; the request and context caches made. False on failure.
inline bool setup_engines(vmod::vyra_device* dev, u32 mask)
{
    using namespace vmod;
    backend = {};
    if (intel_context_cache_init() || vyra_request_cache_init() || vyra_sched_cache_init())
        return false;
    vyra_gt* gt = to_gt(dev);
    intel_gt_attach_ggtt(gt, &dev->ggtt);
    intel_wakeref_setup(&gt->wakeref, &dev->runtime_pm, &rig_wake_ops);
    for (u32 id = 0; id < VYRA_NUM_ENGINES; id++) {
        if (!(mask & (1u << id)))
            continue;
        auto* e = static_cast<gt_engine*>(kzalloc(sizeof(gt_engine), ALLOC_KERNEL));
        if (!e)
            return false;
        e->id = id;
        e->mask = 1u << id;
        e->gt = gt;
        e->device = dev;
        e->uncore = &dev->uncore;
        e->engine_class = id == RCS0 ? RENDER_CLASS : id == BCS0 ? COPY_ENGINE_CLASS : VIDEO_DECODE_CLASS;
        e->user_class = e->engine_class == RENDER_CLASS ? 0 : e->engine_class == COPY_ENGINE_CLASS ? 1 : 2;
        e->instance = static_cast<u8>(e->engine_class == VIDEO_DECODE_CLASS ? id - VCS0 : 0);
        e->mmio_base = id == RCS0 ? render_mmio_base : id == BCS0 ? copy_mmio_base : video_mmio_base(e->instance);
        gt->engine_by_class[e->engine_class][e->instance] = e;
        __builtin_memcpy(e->name, "test", 5);
        e->name[4] = static_cast<char>('0' + id % 10);
        list_init(&e->pinned_contexts);
        list_init(&e->hw_status_page.timelines);
        llist_init(&e->idle_barriers);
        intel_wakeref_setup(&e->wakeref, &dev->runtime_pm, &rig_wake_ops);
        e->ctx_ops = &context_ops;
        e->request_setup = request_setup;
        e->emit_final_breadcrumb = emit_final_breadcrumb;
        e->request_submit = request_submit;
        gt->engine[id] = e;
        gt->gt_info.present_engines |= 1u << id;

        drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, 4096);
        if (IS_ERR(obj))
            return false;
        vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_LLC);
        vyra_vma* vma = vyra_vma_lookup_or_create(obj, &dev->ggtt.vm, nullptr);
        if (IS_ERR(vma) || vyra_vma_pin_global(vma, nullptr, 0, PIN_HIGH))
            return false;
        void* page = vyra_gem_object_lock_and_map(obj, MAP_WB);
        if (IS_ERR(page))
            return false;
        __builtin_memset(page, 0, 4096);
        e->hw_status_page.vma = vma;
        e->hw_status_page.addr = static_cast<u32*>(page);
        e->sched_engine = vyra_sched_engine_new(0);
        if (!e->sched_engine)
            return false;
        e->sched_engine->private_data = e;
        e->breadcrumbs = gt_signaler_create(e);
        if (!e->breadcrumbs)
            return false;
        intel_engine_init_retire(e);

        intel_context* ce = intel_engine_new_pinned_context(e, nullptr, 4096, 256, nullptr, "kernel_context");
        if (IS_ERR(ce))
            return false;
        e->kernel_context = ce;
        int dwords = intel_engine_measure_breadcrumb(e);
        if (dwords < 0)
            return false;
        e->final_breadcrumb_dwords = static_cast<u32>(dwords);
    }
    return true;
}

inline vmod::gt_engine* engine(vmod::vyra_device* dev, u32 id) { return vmod::to_gt(dev)->engine[id]; }

// The engine parks: the idle barriers of contexts it ran are let go.
inline void park(vmod::gt_engine* e)
{
    using namespace vmod;
    for (llist_link *l = llist_take_all(intel_engine_idle_barriers(e)), *next; l; l = next) {
        next = l->next;
        dma_fence_callback* cb = vyra_active_barrier_callback(l);
        cb->func(vyra_active_barrier_marker(), cb);
    }
}

// Retirements that run from the unbound queue have ended.
inline void settle() { vmod::workqueue_wait_idle(vmod::system_unbound_wq); }

inline void teardown_engines(vmod::vyra_device* dev)
{
    using namespace vmod;
    vyra_gt* gt = to_gt(dev);
    for (gt_engine* e : gt->engine) {
        if (!e)
            continue;
        park(e);
        intel_engine_fini_retire(e);
        if (e->kernel_context) {
            intel_engine_drop_pinned_context(e->kernel_context);
            e->kernel_context = nullptr;
        }
    }
    settle();
    rcu_wait_for_callbacks();
    for (gt_engine* e : gt->engine) {
        if (!e)
            continue;
        if (vyra_vma* vma = e->hw_status_page.vma) {
            vyra_vma_unpin(vma);
            vyra_gem_object_unpin_map(vma->obj);
            vyra_gem_object_put(vma->obj);
            e->hw_status_page = {};
        }
        vyra_sched_engine_put(e->sched_engine);
        e->sched_engine = nullptr;
        intel_engine_fini_retire(e);
        gt_signaler_put(e->breadcrumbs);
        e->breadcrumbs = nullptr;
    }
    intel_engines_dispose(gt);
    gt->gt_info.present_engines = 0;
    vyra_sched_cache_exit();
    vyra_request_cache_exit();
    intel_context_cache_exit();
}

// A new context on the engine, pinned (null on failure).
inline vmod::intel_context* pinned_context(vmod::gt_engine* e)
{
    vmod::intel_context* ce = vmod::intel_context_new(e);
    if (vmod::IS_ERR(ce))
        return nullptr;
    if (vmod::intel_context_pin(ce)) {
        vmod::intel_context_put(ce);
        return nullptr;
    }
    return ce;
}

inline void release_context(vmod::intel_context* ce)
{
    vmod::intel_context_unpin(ce);
    vmod::intel_context_put(ce);
}

// A request with `payload` dwords of ones after the header, committed and
// queued; the caller holds a reference. An error value when it cannot be
// made.
inline vmod::vyra_request* queued_request(vmod::intel_context* ce, u32 payload = 2)
{
    using namespace vmod;
    vyra_request* rq = vyra_request_new_on_context(ce);
    if (IS_ERR(rq))
        return rq;
    if (payload) {
        u32* cs = intel_ring_reserve_dwords(rq, payload);
        if (!IS_ERR(cs))
            for (u32 i = 0; i < payload; i++)
                cs[i] = ~0u;
    }
    vyra_request_get(rq);
    vyra_request_finish_and_queue(rq);
    return rq;
}

// The hardware takes every request handed to the engine: each is
// submitted (its final breadcrumb written). The count taken.
inline u32 run(vmod::gt_engine* e)
{
    u32 n = backend.nqueued[e->id];
    for (u32 i = 0; i < n; i++)
        (void)vmod::vyra_request_submit(backend.queued[e->id][i]);
    backend.nqueued[e->id] = 0;
    backend.submitted += n;
    return n;
}

// The GPU's breadcrumbs: the initial one writes seqno - 1, the final one
// the seqno, into the slot the request reads.
inline void gpu_write_slot(vmod::vyra_request* rq, u32 value)
{
    __atomic_store_n(const_cast<u32*>(rq->hwsp_seqno), value, __ATOMIC_RELEASE);
}
inline void start(vmod::vyra_request* rq) { gpu_write_slot(rq, static_cast<u32>(rq->fence.seqno) - 1); }
// The final breadcrumb ends with the user interrupt, which runs the
// engine's signaler.
inline void complete(vmod::vyra_request* rq)
{
    gpu_write_slot(rq, static_cast<u32>(rq->fence.seqno));
    vmod::gt_signaler_queue(rq->engine->breadcrumbs);
}

// Retires the timeline up to the request, its mutex held.
inline void retire_upto(vmod::vyra_request* rq)
{
    vmod::gt_timeline* tl = rq->timeline;
    vmod::mutex_guard lock(&tl->mutex);
    vmod::vyra_request_retire_upto(rq);
}

// A request on a context of its own on the engine, open (its timeline's
// mutex held) for the test to add to; the context lives as long as the
// request needs it. An error value when it cannot be made.
inline vmod::vyra_request* begin_request(vmod::gt_engine* e)
{
    using namespace vmod;
    intel_context* ce = pinned_context(e);
    if (!ce)
        return ERR_PTR<vyra_request>(-ENOMEM);
    vmod::vyra_request* rq = vmod::vyra_request_new_on_context(ce);
    release_context(ce);
    return rq;
}

// Whether the request's timeline has waited for the fence (or a later
// point of its timeline): its sync map records it.
inline bool timeline_awaited(vmod::vyra_request* rq, vmod::dma_fence_base* fence)
{
    return vmod::vyra_syncmap_has_passed(&rq->timeline->sync, fence->context, static_cast<u32>(fence->seqno));
}

// Commits and queues an open request; the caller keeps a reference.
inline vmod::vyra_request* end_request(vmod::vyra_request* rq)
{
    vmod::vyra_request_get(rq);
    vmod::vyra_request_finish_and_queue(rq);
    return rq;
}

// The GPU completes the request; it is retired (no longer waiting to be
// taken by the hardware) and the caller's reference dropped.
inline void finish(vmod::vyra_request* rq)
{
    u32 id = rq->engine->id;
    u32 kept = 0;
    for (u32 i = 0; i < backend.nqueued[id]; i++)
        if (backend.queued[id][i] != rq)
            backend.queued[id][kept++] = backend.queued[id][i];
    backend.nqueued[id] = kept;
    complete(rq);
    retire_upto(rq);
    vmod::vyra_request_put(rq);
}

}  // namespace gt_test
