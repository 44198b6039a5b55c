// GPU reset as the GT's set-up and teardown use it: the reset state (the GT
// starts wedged until its first successful resume) and the permanent
// wedges of a failed bring-up and of the release.
#pragma once

#include <vantu/types.h>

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
// One pulse of the GuC's reset domain: 0 or -ETIMEDOUT.
[[nodiscard]] int intel_gt_reset_guc_domain(vyra_gt* gt);

// The entry of the hang detectors: resets the engines of the mask, or the
// whole GT (with the display around it) when that is needed. Flag bit 0
// clears the GT's error registers first; the formatted reason (at most 80
// bytes) goes into the log.
void intel_gt_report_hang(vyra_gt* gt, u32 engine_mask, u32 flags, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace vmod
