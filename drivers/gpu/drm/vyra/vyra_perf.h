// Performance monitoring as the driver's load and the module start see it.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct intel_context;
struct sseu_request;
struct vyra_device;

void vyra_perf_setup(vyra_device* dev);
void vyra_perf_teardown(vyra_device* dev);
// Registration with the host and its reverse.
void vyra_perf_publish(vyra_device* dev);
void vyra_perf_withdraw(vyra_device* dev);
// The module start's row: 0; its stop does nothing.
[[nodiscard]] int vyra_perf_module_start();
void vyra_perf_module_stop();
// The configuration of the stream that holds the GPU exclusively, which
// replaces every context's own (null without such a stream).
const sseu_request* vyra_perf_exclusive_sseu(vyra_device* dev);
// The OA unit's per-context values written into a render context's
// register state.
void vyra_oa_context_image_hook(intel_context* ce, u32* regs);
// The revision of the performance interface clients are told.
inline constexpr s32 vyra_perf_revision = 5;

}  // namespace vmod
