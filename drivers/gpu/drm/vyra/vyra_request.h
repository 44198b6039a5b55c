// GPU requests as other areas see them: recognising a request's fence,
// holding a request, and whether the GPU has started it.
#pragma once

namespace vmod {

struct dma_fence_base;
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

}  // namespace vmod
