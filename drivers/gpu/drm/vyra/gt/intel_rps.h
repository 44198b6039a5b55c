// Frequency control as the GT's early set-up calls it.
#pragma once

namespace vmod {

struct intel_rps_state;

void intel_rps_setup_early(intel_rps_state* rps);

}  // namespace vmod
