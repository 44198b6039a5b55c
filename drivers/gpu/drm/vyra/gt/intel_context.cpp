// GPU contexts: the "intel_context" cache, set-up and release, allocation
// of the back end's state, the first pin and the last unpin, the busy
// count, and requests of other contexts that act on this one.
#include "drivers/gpu/drm/vyra/gt/intel_context.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_count.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/gt/intel_timeline.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/printk.h>
#include <vantu/rcupdate.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// Manages the life of a GPU context and the two counts that keep its resources in place. pin_count
// says whether the back end has the context pinned, while the active tracker holds the ring,
// timeline and image as long as pins or unfinished requests need them. The first pin allocates
// state once, locks the objects, pins them for the moment, makes the tracker busy so it takes its
// own holds, and then lets the temporary ones go. The last unpin undoes the back end's part and
// drops the tracker, whose retire callback releases the rest.
constexpr u32 default_ring_size = 4096;
constexpr u32 context_cache_flags = 0x2000;  // hardware-cacheline aligned

// Shared by all contexts; intel_context_cache_init must succeed before the first
// intel_context_new.
obj_cache* context_cache;

VYRA_SW_FENCE_NOTIFY int intel_context_guc_blocked_notify(sw_fence_rec*, int) { return 0; }

void intel_context_free_rcu(rcu_head* head)
{
    intel_context* ce = container_of(head, &intel_context::rcu);
    obj_cache_free(context_cache, ce);
}

// ---------------------------------------------------------------------------
// The resources a pin keeps: the ring, the timeline and the image.

drm_vyra_gem_object* image_object(const intel_context* ce) { return ce->state ? ce->state->obj : nullptr; }

// Gives back one set of the holds taken by context_pre_pin or by intel_context_active_cb. It
// serves both the end of a pin attempt and the tracker's retirement.
void intel_context_post_unpin(intel_context* ce)
{
    if (vyra_vma* state = ce->state) {
        vyra_vma_allow_shrink(state);
        vyra_active_drop(&state->active);
        vyra_vma_unpin(state);
    }
    gt_timeline_unpin(ce->timeline);
    vyra_active_drop(&ce->ring->vma->active);
    intel_ring_unpin(ce->ring);
}

// Takes one hold on each resource, or none: a failing step jumps to the label that undoes the
// steps before it in reverse order.
int context_pre_pin(intel_context* ce, vyra_gem_ww_ctx* ww)
{
    int err = intel_ring_pin(ce->ring, ww);
    if (err)
        return err;
    err = vyra_active_grab(&ce->ring->vma->active);
    if (err)
        goto err_ring;
    err = gt_timeline_pin(ce->timeline, ww);
    if (err)
        goto err_ring_active;
    if (vyra_vma* state = ce->state) {
        gpu_ggtt* ggtt = vyra_vm_to_ggtt(state->vm);
        // pin_bias is or-ed into the same word as the flags, so its value must leave their bits
        // clear.
        err = vyra_vma_pin_global(state, ww, 0, ggtt->pin_bias | PIN_OFFSET_BIAS | PIN_HIGH);
        if (err)
            goto err_timeline;
        err = vyra_active_grab(&state->active);
        if (err) {
            // Undone by hand, as the label below covers only the timeline and what came before it.
            vyra_vma_unpin(state);
            goto err_timeline;
        }
        vyra_vma_exclude_from_shrinker(state);
        // The hardware saves into the image without the CPU's knowledge, so its pages must count
        // as modified.
        state->obj->mm.dirty = true;
    }
    return 0;

err_timeline:
    gt_timeline_unpin(ce->timeline);
err_ring_active:
    vyra_active_drop(&ce->ring->vma->active);
err_ring:
    intel_ring_unpin(ce->ring);
    return err;
}

intel_context* context_of_active(vyra_active* ref) { return container_of(ref, &intel_context::active); }

// While the context is busy its tracker holds what the pin took, so that
// requests still in flight keep it after the last unpin.
int intel_context_active_cb(vyra_active* ref)
{
    // Runs when the tracker goes from idle to busy. It only adds to holds that already exist, so
    // context_pre_pin must have succeeded before the tracker is grabbed; the warnings catch a
    // resource that is not busy.
    intel_context* ce = context_of_active(ref);
    intel_context_get(ce);
    WARN_ON(!vyra_active_get_if_busy(&ce->ring->vma->active));
    intel_ring_pin_extra(ce->ring);
    gt_timeline_pin_extra(ce->timeline);
    if (vyra_vma* state = ce->state) {
        WARN_ON(!vyra_active_get_if_busy(&state->active));
        vyra_vma_pin(state);
        vyra_vma_exclude_from_shrinker(state);
    }
    return 0;
}

void intel_context_retire_cb(vyra_active* ref)
{
    intel_context* ce = context_of_active(ref);
    // The hardware has saved the image at least once.
    intel_context_set_flag(ce, CONTEXT_VALID_BIT);
    // The context's reference goes last, since dropping it may free the ring and timeline pointers
    // read here.
    intel_context_post_unpin(ce);
    intel_context_put(ce);
}

// The context's objects locked in the order every pinner uses: the
// timeline's page, the ring, the image.
int lock_context_objects(intel_context* ce, vyra_gem_ww_ctx* ww, drm_vyra_gem_object** locked, u32* count)
{
    drm_vyra_gem_object* objs[] = {gt_timeline_hwsp_object(ce->timeline), ce->ring->vma ? ce->ring->vma->obj : nullptr,
                                   image_object(ce)};
    *count = 0;
    // A missing object is skipped. On failure count tells how many locks were taken, and the
    // caller has to release those.
    for (drm_vyra_gem_object* obj : objs) {
        if (!obj)
            continue;
        if (int err = vyra_gem_object_lock(obj, ww))
            return err;
        locked[(*count)++] = obj;
    }
    return 0;
}

void unlock_plain(drm_vyra_gem_object** locked, u32 count)
{
    // Releases in the reverse of the locking order; a count of 0 does nothing.
    while (count)
        vyra_gem_object_unlock(locked[--count]);
}

}  // namespace

int intel_context_cache_init()
{
    context_cache = obj_cache_create("intel_context", sizeof(intel_context), 64, context_cache_flags, nullptr);
    return context_cache ? 0 : -ENOMEM;
}

// RCU callbacks queued by intel_context_free still use the cache, so they must have finished
// before this.
void intel_context_cache_exit()
{
    obj_cache_destroy(context_cache);
    context_cache = nullptr;
}

intel_context* intel_context_new(gt_engine* engine)
{
    // Zeroed memory matters: the pin count, the active count and the flags are not set by
    // intel_context_setup. Failure is an error pointer, not null.
    auto* ce = static_cast<intel_context*>(obj_cache_alloc(context_cache, ALLOC_KERNEL | ALLOC_ZERO));
    if (!ce)
        return ERR_PTR<intel_context>(-ENOMEM);
    intel_context_setup(ce, engine);
    return ce;
}

void intel_context_setup(intel_context* ce, gt_engine* engine)
{
    // Its address serves as one lock key for the pin_mutex of every context.
    static const char pin_key = 0;
    kref_init(&ce->ref);
    ce->engine = engine;
    ce->ops = engine->ctx_ops;
    ce->sseu = engine->sseu;
    ce->ring_size = default_ring_size;
    ce->ring = nullptr;
    ce->runtime = {};
    gpu_address_space* vm = intel_gt_vm(engine->gt);
    // Holds a reference on the space, dropped in intel_context_fini. A GT without one leaves vm
    // null.
    ce->vm = vm ? gpu_vm_get(vm) : nullptr;
    // Links must point at themselves from the start, because the breadcrumbs test signal_link with
    // list_empty to see whether the context is listed.
    list_init(&ce->signal_link);
    list_init(&ce->signals);
    list_init(&ce->pinned_link);
    mutex_setup(&ce->pin_mutex, "&ce->pin_mutex", &pin_key);
    list_init(&ce->guc_fences);
    list_init(&ce->guc_requests);
    list_init(&ce->guc_id_link);
    ce->guc_id = GUC_INVALID_CONTEXT_ID;
    // Starts complete: nothing blocks a new context.
    vyra_sw_fence_setup(&ce->guc_blocked, intel_context_guc_blocked_notify);
    vyra_sw_fence_finalize(&ce->guc_blocked);
    vyra_active_setup(&ce->active, intel_context_active_cb, intel_context_retire_cb, VYRA_ACTIVE_RETIRE_SLEEPS);
}

void intel_context_fini(intel_context* ce)
{
    if (intel_context_timeline_allocated(ce))
        gt_timeline_put(ce->timeline);
    if (ce->vm)
        gpu_vm_put(ce->vm);
    vyra_active_teardown(&ce->active);
}

// Returns the memory only, so intel_context_fini has to come first. The wait for a grace period
// protects walkers such as the breadcrumbs' irq work, which reach contexts under rcu_read_guard.
void intel_context_free(intel_context* ce) { call_rcu(&ce->rcu, intel_context_free_rcu); }

int intel_context_alloc_state(intel_context* ce)
{
    // Once the bit is set no lock is needed. It is tested again under pin_mutex so that two first
    // pinners do not both call alloc.
    if (intel_context_test_flag(ce, CONTEXT_ALLOC_BIT))
        return 0;
    if (zuv_mutex_acquire_intr(&ce->pin_mutex))
        return -EINTR;
    int err = 0;
    if (!intel_context_test_flag(ce, CONTEXT_ALLOC_BIT)) {
        if (intel_context_test_flag(ce, CONTEXT_BANNED))
            err = -EIO;
        else
            err = ce->ops->alloc(ce);
        // Set only on success, so a failed allocation is tried again by the next pin.
        if (!err)
            intel_context_set_flag(ce, CONTEXT_ALLOC_BIT);
    }
    zuv_mutex_release(&ce->pin_mutex);
    return err;
}

// Does the slow part before taking pin_mutex, then decides under it whether this caller makes the
// first pin. Apart from a successful first pin, each hold taken here is undone on the way out, so
// the call can be repeated from the start.
int intel_context_do_pin_ww(intel_context* ce, vyra_gem_ww_ctx* ww)
{
    if (int err = intel_context_alloc_state(ce))
        return err;

    // One slot for each object that lock_context_objects can lock.
    drm_vyra_gem_object* locked[3];
    u32 nlocked = 0;
    void* vaddr = nullptr;
    // Set once the back end's pre_pin work belongs to the pin, to be undone by the last unpin.
    // After losing the race to another pinner it stays false, and this caller's own pre_pin is
    // undone.
    bool handed_over = false;
    int err = lock_context_objects(ce, ww, locked, &nlocked);
    if (err)
        goto out_unlock;
    err = context_pre_pin(ce, ww);
    if (err)
        goto out_unlock;
    err = ce->ops->pre_pin(ce, ww, &vaddr);
    if (err)
        goto out_post_unpin;
    // A temporary count that keeps the tracker busy throughout. On a first pin from idle the count
    // goes to 1 here, to 2 with the pin's own count, and back to 1 at out_active.
    err = vyra_active_grab(&ce->active);
    if (err)
        goto out_ops_unpin;
    if (zuv_mutex_acquire_intr(&ce->pin_mutex)) {
        err = -EINTR;
        goto out_active;
    }

    // A closed context can't get its first pin here, and the check also comes before joining a pin
    // that someone else made meanwhile.
    if (intel_context_test_flag(ce, CONTEXT_CLOSED_BIT)) {
        err = -ENOENT;
    } else if (gt_count_add_unless(&ce->pin_count, 1, 0)) {
        // Pinned by someone else meanwhile.
    } else {
        // The pin's own count of the tracker, dropped by the last unpin.
        err = vyra_active_grab(&ce->active);
        // Remembers that the second count was taken, so a later failure drops it and a failed grab
        // does not.
        bool counted = !err;
        if (!err && !intel_context_test_flag(ce, CONTEXT_BARRIER_BIT) &&
            !intel_uc_uses_guc_submission(&ce->engine->gt->microcontrollers))
            err = vyra_active_preallocate_barriers(&ce->active, ce->engine);
        if (!err)
            err = ce->ops->pin(ce, vaddr);
        if (err) {
            if (counted) {
                // Same order as in intel_context_drop_pins: the barriers are installed while the
                // tracker is still held, then the count goes.
                vyra_active_install_barriers(&ce->active);
                vyra_active_drop(&ce->active);
            }
        } else {
            // Published last and with release order, because the fast paths add to a non-zero
            // count without the mutex and then rely on what the back end's pin set up. They never
            // add to 0, so a plain store loses no pin.
            __atomic_store_n(&ce->pin_count, 1, __ATOMIC_RELEASE);
            handed_over = true;
        }
    }
    zuv_mutex_release(&ce->pin_mutex);

out_active:
    vyra_active_drop(&ce->active);
out_ops_unpin:
    if (!handed_over)
        ce->ops->post_unpin(ce);
out_post_unpin:
    // While pinned the tracker holds these instead.
    intel_context_post_unpin(ce);
out_unlock:
    // In a ww transaction the first locked object is released early and the others stay locked
    // until the caller ends the transaction. Without one, everything locked here is released.
    if (ww) {
        if (nlocked)
            vyra_gem_ww_unlock_single(locked[0]);
    } else {
        unlock_plain(locked, nlocked);
    }
    return err;
}

int intel_context_do_pin(intel_context* ce)
{
    vyra_gem_ww_ctx ww;
    int err;
    vyra_gem_ww_begin(&ww, true);
retry:
    err = intel_context_do_pin_ww(ce, &ww);
    // Another transaction holds a needed lock. The pin attempt has undone its holds, so after
    // backing off and taking the contended lock it simply starts over.
    if (err == -EDEADLK) {
        err = vyra_gem_ww_relock_contended(&ww);
        if (!err)
            goto retry;
    }
    vyra_gem_ww_end(&ww);
    return err;
}

int intel_context_pin(intel_context* ce)
{
    // Adds a pin only to a context that is already pinned; a count of 0 has to go through the full
    // path.
    if (gt_count_add_unless(&ce->pin_count, 1, 0))
        return 0;
    return intel_context_do_pin(ce);
}

int intel_context_pin_ww(intel_context* ce, vyra_gem_ww_ctx* ww)
{
    if (gt_count_add_unless(&ce->pin_count, 1, 0))
        return 0;
    return intel_context_do_pin_ww(ce, ww);
}

void intel_context_drop_pins(intel_context* ce, s32 count)
{
    // Dropping several pins at once is allowed. The rest runs only for the caller that brings the
    // count to 0.
    if (__atomic_sub_fetch(&ce->pin_count, count, __ATOMIC_ACQ_REL))
        return;
    ce->ops->unpin(ce);
    ce->ops->post_unpin(ce);
    // The barriers and the tracker may hold the last users of the context.
    intel_context_get(ce);
    vyra_active_install_barriers(&ce->active);
    vyra_active_drop(&ce->active);
    intel_context_put(ce);
}

void intel_context_unpin(intel_context* ce)
{
    if (!ce->ops->sched_disable) {
        intel_context_drop_pins(ce, 1);
        return;
    }
    // The back end takes over the last pin and drops it once scheduling is
    // disabled.
    for (;;) {
        // With more than one pin this just takes one away, say 3 to 2. At 1 it refuses and the
        // exchange below is tried.
        if (gt_count_add_unless(&ce->pin_count, -1, 1))
            return;
        // Set afresh in each round, since a failed exchange overwrites it with the count it found.
        s32 one = 1;
        // Going from 1 to 2 keeps the count above 0 while scheduling is being disabled, so a pin
        // arriving meanwhile takes the fast path to 3. If another pin slipped in first, the
        // exchange fails and the loop starts again.
        if (__atomic_compare_exchange_n(&ce->pin_count, &one, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            ce->ops->sched_disable(ce);
            return;
        }
    }
}

void intel_context_enter(intel_context* ce)
{
    // A plain counter, so callers must serialise enter and exit. Only the steps from 0 to 1 and
    // back to 0 reach the back end.
    if (ce->active_count++ == 0)
        ce->ops->enter(ce);
}

void intel_context_exit(intel_context* ce)
{
    WARN_ON(ce->active_count == 0);
    if (--ce->active_count == 0)
        ce->ops->exit(ce);
}

void intel_context_enter_engine(intel_context* ce)
{
    // The engine is awake before the timeline becomes active, and intel_context_exit_engine goes
    // in reverse, so an active timeline has its engine awake.
    intel_engine_wake_get(ce->engine);
    gt_timeline_enter(ce->timeline);
}

void intel_context_exit_engine(intel_context* ce)
{
    gt_timeline_exit(ce->timeline);
    intel_engine_wake_put(ce->engine);
}

int intel_context_prepare_remote_request(intel_context* ce, vyra_request* rq)
{
    gt_timeline* tl = ce->timeline;
    // A request on the context's own timeline is already in order with the others there. One from
    // elsewhere must be put in as its last request.
    if (rq->timeline != tl) {
        if (int err = vyra_active_fence_set_request(&tl->last_request, rq))
            return err;
    }
    // Keeps the context's tracker busy until rq is done, so the image and ring that rq acts on
    // stay pinned even after the last unpin.
    return vyra_active_track_fence(&ce->active, rq->timeline->fence_context, &rq->fence);
}

// Walks from the newest request back to the first finished one and returns the oldest unfinished,
// or null. With seqnos 4, 5, 6 and the hardware at 4, it passes 6 and 5, stops at 4 and returns 5.
// No reference is taken for the caller.
vyra_request* intel_context_find_active_request(intel_context* ce)
{
    irq_lock_guard guc_state;
    vyra_request* active = nullptr;
    for (list_head* pos = ce->guc_requests.prev; pos != &ce->guc_requests; pos = pos->prev) {
        // Two steps outward: from the list link to the scheduling node, then to the request that
        // embeds it.
        vyra_request* rq = container_of(container_of(pos, &vyra_sched_node::link), &vyra_request::sched);
        if (dma_fence_flag_test(&rq->fence, fence_flag_signaled) ||
            vyra_seqno_passed(__atomic_load_n(rq->hwsp_seqno, __ATOMIC_ACQUIRE), static_cast<u32>(rq->fence.seqno)))
            break;
        active = rq;
    }
    return active;
}

u64 intel_engine_kernel_timeline_context(gt_engine* engine)
{
    // Returns 0 when the engine has no kernel context or that context has no timeline yet, so
    // callers must take 0 as none.
    intel_context* ce = engine->kernel_context;
    return ce && intel_context_timeline_allocated(ce) ? ce->timeline->fence_context : 0;
}

}  // namespace vmod
