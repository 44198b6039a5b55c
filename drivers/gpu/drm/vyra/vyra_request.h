// GPU requests as other areas see them: recognising a request's fence,
// holding a request, whether the GPU has started it, and what activity
// tracking needs: its fence, engine and submit fence, and its waits.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct dma_fence_base;
struct gt_engine;
struct sw_fence_rec;
struct vyra_request;

// The request whose fence this is, or null for any other fence.
vyra_request* vyra_request_from_fence(dma_fence_base* fence);
vyra_request* vyra_request_get(vyra_request* rq);
void vyra_request_put(vyra_request* rq);
// The GPU has begun executing the request.
bool vyra_request_started(const vyra_request* rq);
// Raises the GPU frequency for a request someone waits on.
void intel_rps_boost_request(vyra_request* rq);

// The object caches "vyra_request" and "execute_cb", made by the module
// start.
[[nodiscard]] int vyra_request_cache_init();
void vyra_request_cache_exit();

// The request's fence; its context is the id of the request's timeline.
dma_fence_base* vyra_request_fence(vyra_request* rq);
gt_engine* vyra_request_engine(vyra_request* rq);
// The software fence that holds the request back from submission.
sw_fence_rec* vyra_request_submit_fence(vyra_request* rq);
// The request runs only after the fence signalled: 0 or an error.
[[nodiscard]] int vyra_request_depend_on_fence(vyra_request* rq, dma_fence_base* fence);

// Whether the engine has passed the request (its seqno is not ahead of
// the engine's), the client-visible class of its engine, a wait for it
// (flags: bit 0 interruptible, bit 1 priority; time-out in jiffies): the
// jiffies left, -ETIME or -ERESTARTSYS; and the scheduler's priority hook.
bool vyra_request_completed(vyra_request* rq);
u16 vyra_request_uabi_class(vyra_request* rq);
s32 vyra_request_wait_complete(vyra_request* rq, u32 flags, s32 timeout);
void vyra_request_set_priority(vyra_request* rq, s32 priority);

// A new request on the context, or an error value; queued with add.
struct intel_context;
vyra_request* vyra_request_create(intel_context* ce);
void vyra_request_add(vyra_request* rq);
// A request never used goes back to the request cache.
void vyra_request_cache_free(vyra_request* rq);

}  // namespace vmod
