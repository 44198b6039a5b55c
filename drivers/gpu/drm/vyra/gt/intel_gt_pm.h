// GT power management as the GT's stages use it: the wake state, RC6 and
// frequency control set-up and teardown (suspend and resume are in
// intel_gt.h).
#pragma once

namespace vmod {

struct vyra_gt;

void intel_gt_pm_setup_early(vyra_gt* gt);
// RC6 and frequency control at bring-up; undone by the teardown.
void intel_gt_pm_power_setup(vyra_gt* gt);
void intel_gt_pm_power_teardown(vyra_gt* gt);
// One more holder of the GT's wake state, and one less (the last one let
// go from a work item).
void intel_gt_wake_get(vyra_gt* gt);
void intel_gt_wake_put_async(vyra_gt* gt);

}  // namespace vmod
