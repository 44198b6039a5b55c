// Ring buffers as the request's emitters use them: room for an even count
// of dwords (an error value when the ring cannot make it) and the end of
// what was written.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_request;

u32* intel_ring_reserve_dwords(vyra_request* rq, u32 count);
void intel_ring_advance(vyra_request* rq, u32* cs);

}  // namespace vmod
