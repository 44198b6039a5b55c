// Temporary stand-ins for performance monitoring until it exists: a device
// without observation streams or configurations (no context image carries
// OA values), so set-up, registration and their reverses have nothing to
// do. Replaced by the real code.
#include "drivers/gpu/drm/vyra/vyra_perf.h"

namespace vmod {

void vyra_perf_setup(vyra_device*) {}
void vyra_perf_teardown(vyra_device*) {}
void vyra_perf_publish(vyra_device*) {}
void vyra_perf_withdraw(vyra_device*) {}
int vyra_perf_module_start() { return 0; }
void vyra_perf_module_stop() {}
const sseu_request* vyra_perf_exclusive_sseu(vyra_device*) { return nullptr; }
// No stream watches a context: its image keeps what it holds.
void vyra_oa_context_image_hook(intel_context*, u32*) {}

}  // namespace vmod
