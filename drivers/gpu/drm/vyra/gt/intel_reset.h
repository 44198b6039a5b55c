// GPU reset as the GT's set-up and teardown use it: the reset state (the GT
// starts wedged until its first successful resume) and the permanent
// wedges of a failed bring-up and of the release.
#pragma once

namespace vmod {

struct vyra_gt;

void intel_gt_reset_setup(vyra_gt* gt);
void intel_gt_reset_teardown(vyra_gt* gt);
// Declares the GT wedged and marks the wedge permanent.
void intel_gt_wedge_on_init(vyra_gt* gt);
void intel_gt_wedge_on_fini(vyra_gt* gt);
// The first successful resume leaves the wedge of the start (not a
// permanent one): true when the GT is no longer wedged.
bool intel_gt_try_unwedge(vyra_gt* gt);

}  // namespace vmod
