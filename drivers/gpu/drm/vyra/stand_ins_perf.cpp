// Temporary stand-ins for performance monitoring until it exists: a device
// without observation streams or configurations (no context image carries
// OA values), so set-up, registration and their reverses have nothing to
// do. Replaced by the real code.
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_query.h"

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

// The query's view: no unit, so no configuration is ever looked at.
bool vyra_perf_unit_available(vyra_device*) { return false; }
u32 vyra_perf_config_ids(vyra_device*, u64*, u32) { return 0; }
vyra_oa_config* vyra_perf_config_get(vyra_device*, u64) { return nullptr; }
vyra_oa_config* vyra_perf_config_get_by_uuid(vyra_device*, const char*) { return nullptr; }
void vyra_oa_config_unref(vyra_oa_config*) {}
const char* vyra_oa_config_uuid(const vyra_oa_config*) { return ""; }
const oa_reg* vyra_oa_config_regs(const vyra_oa_config*, oa_reg_list, u32* count)
{
    *count = 0;
    return nullptr;
}

}  // namespace vmod
