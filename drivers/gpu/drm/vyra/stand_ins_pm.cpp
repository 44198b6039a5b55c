// Temporary stand-ins for the steps of the power-management operations
// whose subsystems are not built yet: each does nothing (and succeeds). Weak,
// so that the real definition wins once it is linked in; remove each here
// when its subsystem lands.
#include "drivers/gpu/drm/vyra/stand_ins_pm.h"

namespace vmod {

__attribute__((weak)) void intel_gt_check_and_clear_faults(vyra_device*) {}
__attribute__((weak)) void intel_gt_runtime_suspend(vyra_device*) {}
__attribute__((weak)) void intel_gt_runtime_resume(vyra_device*) {}
__attribute__((weak)) void intel_gt_reset_all_engines(vyra_device*) {}

}  // namespace vmod
