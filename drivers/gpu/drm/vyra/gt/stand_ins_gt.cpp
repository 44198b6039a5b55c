// Temporary stand-ins for the GPU engines and their requests, which are not
// built yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/vyra_request.h"

namespace vmod {

// No request exists yet, so no fence is a request's.
vyra_request* vyra_request_from_fence(dma_fence_base*) { return nullptr; }
vyra_request* vyra_request_get(vyra_request* rq) { return rq; }
void vyra_request_put(vyra_request*) {}
bool vyra_request_started(const vyra_request*) { return true; }
void intel_rps_boost_request(vyra_request*) {}

}  // namespace vmod
