// GT power management as the GT's stages use it: the wake state (the first
// holder unparks the GT, the last parks it), RC6 and frequency control
// set-up and teardown (suspend and resume are in intel_gt.h).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;
struct vyra_gt;

void intel_gt_pm_setup_early(vyra_gt* gt);
// RC6 and frequency control at bring-up; undone by the teardown.
void intel_gt_pm_setup(vyra_gt* gt);
void intel_gt_pm_teardown(vyra_gt* gt);
// One more holder of the GT's wake state, and one less (parking at once,
// or from a work item).
void intel_gt_wake_get(vyra_gt* gt);
void intel_gt_wake_put(vyra_gt* gt);
void intel_gt_wake_put_async(vyra_gt* gt);
bool intel_gt_awake(vyra_gt* gt);
// Nanoseconds the GT has been awake since its set-up.
s64 intel_gt_awake_ns(vyra_gt* gt);
// The device's power management around the GT: faults left by the firmware
// reported and cleared, engines reset on resume, runtime suspend and resume.
void intel_gt_check_and_clear_faults(vyra_device* dev);
void intel_gt_reset_all_engines(vyra_device* dev);
void intel_gt_suspend_runtime(vyra_device* dev);
void intel_gt_resume_after_runtime_suspend(vyra_device* dev);

}  // namespace vmod
