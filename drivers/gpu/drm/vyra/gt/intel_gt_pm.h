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
// The PM interrupt registers (frequency control and the GuC); callers hold
// the GT interrupt lock.
void gt_pm_irq_clear_identity(vyra_gt* gt, u32 mask);
void gt_pm_irq_enable(vyra_gt* gt, u32 mask);
void gt_pm_irq_disable(vyra_gt* gt, u32 mask);

}  // namespace vmod
