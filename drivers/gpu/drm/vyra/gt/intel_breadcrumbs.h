// An engine's breadcrumbs: turning the seqnos the GPU writes into signalled
// request fences, in order, with their callbacks run.
//
// Contract:
// - A signaler keeps the contexts with requests waiting to be signalled; a
//   context is on its list exactly while it has such requests, and holds a
//   context reference for that time.
// - Its irq work (queued by the engine's user interrupt and by this code)
//   signals every request whose seqno has passed and keeps the user
//   interrupt armed, with a GT wakeref, only while someone listens.
// - A request is on a signal list only while it is on the hardware and
//   incomplete; one that becomes active later is attached on submit.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct drm_print_sink;
struct gt_engine;
struct gt_signaler;
struct intel_context;
struct vyra_request;

// A signaler whose interrupt is the engine's (null: none): null without
// memory. The last reference frees it once its irq work is not running.
gt_signaler* gt_signaler_create(gt_engine* irq_engine);
gt_signaler* gt_signaler_get(gt_signaler* b);
void gt_signaler_put(gt_signaler* b);

// The engine wakes (active count up) and parks (down; an armed interrupt
// gets one more run, which drains and disarms).
void gt_signaler_unpark(gt_signaler* b);
void gt_signaler_park(gt_signaler* b);
// The back ends resume an engine: the interrupt back as the arms say.
void gt_signaler_reset(gt_signaler* b);
void gt_signaler_disarm_irq(gt_signaler* b);
// The engine's user interrupt arrived.
void gt_signaler_queue(gt_signaler* b);

// A request's fence is being waited on (its enable-signalling operation):
// true unless it has signalled already.
bool vyra_fence_enable_signaling(dma_fence_base* fence);
// A request on the hardware joins its context's signal list (true); an
// unsubmitted one leaves it.
bool vyra_request_enable_breadcrumb(vyra_request* rq);
void vyra_request_cancel_breadcrumb(vyra_request* rq);
// For back ends that move a context away from an engine: its waiting
// requests are signalled through the signaler, and no irq-work run still
// sees the context afterwards.
void intel_context_remove_breadcrumbs(intel_context* ce, gt_signaler* b);

// "IRQ: enabled|disabled", then the waiting requests.
void gt_signaler_print(gt_engine* engine, drm_print_sink* p);

}  // namespace vmod
