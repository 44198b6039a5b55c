// RC6, the GPU's render standby: whether it may be used, its per-platform
// timers, the manual entry at park where the platform asks for it, and the
// residency counters extended past their hardware width.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_rps_types.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

void intel_rc6_setup(intel_rc6_state* rc6);
void intel_rc6_reset_state(intel_rc6_state* rc6);
void intel_rc6_start(intel_rc6_state* rc6);
void intel_rc6_stop(intel_rc6_state* rc6);
void intel_rc6_on_gt_awake(intel_rc6_state* rc6);
void intel_rc6_on_gt_idle(intel_rc6_state* rc6);

// Residency of the counter `reg` (one of the four), grown by every read; 0
// when RC6 is unsupported or the register is not a counter.
u64 intel_rc6_residency_ns_read(intel_rc6_state* rc6, vyra_reg reg);
u64 intel_rc6_residency_us_read(intel_rc6_state* rc6, vyra_reg reg);

}  // namespace vmod
