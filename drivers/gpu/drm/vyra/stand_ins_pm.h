// Temporary stand-ins for the steps of the power-management operations
// whose subsystems are not built yet (stand_ins_pm.cpp). Each is defined
// weak, so that the real one replaces it as soon as it is linked in.
#pragma once

namespace vmod {

struct vyra_device;

// The GT.
void intel_gt_check_and_clear_faults(vyra_device* dev);
void intel_gt_runtime_suspend(vyra_device* dev);
void intel_gt_runtime_resume(vyra_device* dev);
void intel_gt_reset_all_engines(vyra_device* dev);

}  // namespace vmod
