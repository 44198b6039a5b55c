// GPU requests: one piece of work on a pinned context, a stretch of its
// ring between an initial and a final breadcrumb, numbered on the context's
// timeline. The request is itself a fence that signals once the GPU has
// written its seqno into the timeline's slot.
//
// Life: built (vyra_request_new_on_context, timeline mutex taken and kept)
// -> awaits added -> committed and queued (vyra_request_finish_and_queue,
// mutex released) -> ready (its submit fence completed: handed to the
// engine's request_submit hook) -> active (vyra_request_submit by the back
// end, under the engine's scheduling lock; unsubmit takes it back) ->
// complete (the slot passed its seqno) -> signalled -> retired (in timeline
// order, timeline mutex held) -> freed with its last reference (the engine
// keeps one record as its reserve).
//
// Records come from a type-safe cache: a reader that finds a request under
// RCU takes a reference only from non-zero and checks again what it found.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct dma_fence_funcs;
struct drm_print_sink;
struct gt_engine;
struct intel_context;
struct sw_fence_rec;
struct vyra_request;
struct vyra_sched_attr;

// Wait flags and the time-out without limit (jiffies).
inline constexpr u32 VYRA_WAIT_INTERRUPTIBLE = 1u << 0;
inline constexpr u32 VYRA_WAIT_PRIORITY = 1u << 1;
inline constexpr s32 VYRA_WAIT_FOREVER = 0x7fffffff;

// The object caches "vyra_request" and "execute_cb", made by the module
// start.
[[nodiscard]] int vyra_request_cache_init();
void vyra_request_cache_exit();
// A request record never built goes back to the cache (an engine's
// reserve at release).
void vyra_request_cache_free(vyra_request* rq);

extern const dma_fence_funcs vyra_fence_ops;

// The request whose fence this is, or null for any other fence.
vyra_request* vyra_request_from_fence(dma_fence_base* fence);
vyra_request* vyra_request_get(vyra_request* rq);
void vyra_request_put(vyra_request* rq);
// The request's fence; its context is the id of the request's timeline.
dma_fence_base* vyra_request_fence(vyra_request* rq);
gt_engine* vyra_request_engine(vyra_request* rq);
// The software fence that holds the request back from submission.
sw_fence_rec* vyra_request_submit_fence(vyra_request* rq);
// The client-visible class of the request's engine.
u16 vyra_request_uabi_class(vyra_request* rq);

// Completion tests on the status-page slot, lock-free: complete (the slot
// reached the seqno), started (the initial breadcrumb's seqno - 1 was
// written), running (on the hardware and started), ready (in a queue).
bool vyra_request_completed(const vyra_request* rq);
bool vyra_request_started(const vyra_request* rq);
bool vyra_request_is_running(const vyra_request* rq);
bool vyra_request_is_ready(const vyra_request* rq);
bool vyra_request_signaled(const vyra_request* rq);

// A request on the pinned context with the timeline mutex taken (kept
// until vyra_request_finish_and_queue), or an error value.
vyra_request* vyra_request_new_on_context(intel_context* ce);
// The record itself, timeline mutex held and context pinned.
vyra_request* vyra_request_build(intel_context* ce, u32 gfp);
// Commits and queues the request and releases the timeline mutex.
void vyra_request_finish_and_queue(vyra_request* rq);
// Closes the request's ring stretch and orders it after the timeline's
// previous request: that request (no reference), or null.
vyra_request* vyra_request_commit(vyra_request* rq);
void vyra_request_queue(vyra_request* rq, const vyra_sched_attr* attr);

// The back ends, under the engine's scheduling lock (the _locked forms)
// or taking it: hand the request to the hardware (true when its final
// breadcrumb was written now, false when it was already complete) and take
// it back.
bool vyra_request_submit_locked(vyra_request* rq);
bool vyra_request_submit(vyra_request* rq);
void vyra_request_unsubmit_locked(vyra_request* rq);
void vyra_request_unsubmit(vyra_request* rq);

// Retirement, timeline mutex held: true when the request was complete and
// is retired now; retire_upto retires the timeline's requests in order up
// to rq, stopping at the first that cannot be.
bool vyra_request_retire(vyra_request* rq);
void vyra_request_retire_upto(vyra_request* rq);

// Waits up to timeout jiffies (flags VYRA_WAIT_*): the jiffies left (the
// timeout itself when already signalled), -ETIME, or -ERESTARTSYS.
s32 vyra_request_wait_complete(vyra_request* rq, u32 flags, s32 timeout);

// Errors: the first fatal error sticks (-EAGAIN and -ETIMEDOUT may be
// replaced); none once signalled. mark_eio makes an incomplete request read
// complete with -EIO and returns it with a reference (null if it was
// complete). A request with a fatal error runs its breadcrumbs only: its
// payload is zero-filled when it is submitted.
bool vyra_request_set_error_once(vyra_request* rq, int error);
vyra_request* vyra_request_mark_eio(vyra_request* rq);
void vyra_request_cancel(vyra_request* rq, int error);
void vyra_request_skip(vyra_request* rq);

// Whether the request is on the hardware, and the engine it runs on
// (unless it is complete).
bool vyra_request_active_engine(vyra_request* rq, gt_engine** active);
// One line about the request.
void vyra_request_show(drm_print_sink* p, const vyra_request* rq, const char* prefix, int indent);
// 1 complete, 2 not started, 3 started but the engine runs another ring,
// 4 started and its ring is the engine's.
int vyra_request_state(vyra_request* rq);
// Runs the execute callbacks of other requests waiting for this one.
void vyra_request_notify_execute_now(vyra_request* rq);
// The cache of execute_cb records and their irq-work function, which
// completes one await of the waiter's submit fence and frees the record.
struct irq_work_item;
struct obj_cache;
obj_cache* vyra_execute_cb_cache();
void vyra_request_execute_cb_free(irq_work_item* work);
obj_cache* vyra_request_cache();

// The GGTT address of the request's status-page slot (timeline pinned).
u32 vyra_request_hwsp_address(const vyra_request* rq);

// Dependencies, declared while the request is built (timeline mutex held),
// before it is queued; each is 0 or a negative error. Fence arrays count
// as their members; repeated waits on one timeline are squashed through
// the waiting timeline's sync map. A wait on another engine's request may
// become a semaphore in the ring instead of a wait before submission.
// - depend_on_fence: the request runs after the fence signalled;
// - await_execution: its submission follows the fence's execution;
// - depend_on_fences_of_object: after the object's writer (and, for a
//   write, its readers);
// - await_external: a foreign fence (or chain), with a time-out;
// - await_execution_of / await_start: follow another request's submission,
//   or the point where it can start.
[[nodiscard]] int vyra_request_depend_on_fence(vyra_request* rq, dma_fence_base* fence);
[[nodiscard]] int vyra_request_await_execution(vyra_request* rq, dma_fence_base* fence);
struct drm_vyra_gem_object;
[[nodiscard]] int vyra_request_depend_on_fences_of_object(vyra_request* rq, drm_vyra_gem_object* obj, bool write);
[[nodiscard]] int vyra_request_await_external(vyra_request* rq, dma_fence_base* fence);
[[nodiscard]] int vyra_request_await_execution_of(vyra_request* rq, vyra_request* from);
[[nodiscard]] int vyra_request_await_start(vyra_request* rq, vyra_request* from);
// A semaphore in the request's ring until `from`'s slot reaches seqno:
// 0, 1 (no wait needed: `from` is done or its timeline idle), or an error.
[[nodiscard]] int vyra_request_emit_semaphore_wait(vyra_request* rq, vyra_request* from, u32 seqno);
// The semaphore's length in dwords on the request's engine.
u32 vyra_semaphore_wait_dwords(const vyra_request* rq);

// A waiter raises the request's priority (and what it waits for).
void vyra_request_set_priority(vyra_request* rq, s32 priority);

}  // namespace vmod
