// An engine's breadcrumbs: made at engine bring-up (null without memory),
// dropped at teardown.
#pragma once

namespace vmod {

struct dma_fence_base;
struct gt_engine;
struct gt_signaler;
struct vyra_request;

gt_signaler* gt_signaler_create(gt_engine* irq_engine);
void gt_signaler_put(gt_signaler* b);
// The back ends resume an engine: the interrupt back as the arms say.
void gt_signaler_reset(gt_signaler* b);
// The engine's user interrupt arrived.
void gt_signaler_queue(gt_signaler* b);

// A request's fence is being waited on: false when it is complete already.
bool vyra_fence_enable_signaling(dma_fence_base* fence);
// A submitted request with signalling enabled joins its context's signal
// list; an unsubmitted one leaves it.
void vyra_request_enable_breadcrumb(vyra_request* rq);
void vyra_request_cancel_breadcrumb(vyra_request* rq);

}  // namespace vmod
