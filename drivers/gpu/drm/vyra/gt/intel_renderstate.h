// The render state batch recorded into the default context images.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct intel_context;
struct vyra_request;
struct vyra_vma;

struct intel_renderstate {
    vyra_vma* vma;
    u32 batch_offset;
    u32 batch_size;
    u32 aux_offset;
    u32 aux_size;
};

[[nodiscard]] int intel_renderstate_init(intel_renderstate* so, intel_context* ce);
[[nodiscard]] int intel_renderstate_emit(intel_renderstate* so, vyra_request* rq);
void intel_renderstate_fini(intel_renderstate* so, intel_context* ce);

}  // namespace vmod
