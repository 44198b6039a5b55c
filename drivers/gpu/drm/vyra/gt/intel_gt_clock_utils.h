// The command streamers' timestamp frequency, read once at MMIO set-up, and
// conversions between timestamp ticks, PM-interval units (16 ticks) and
// nanoseconds, all rounding up. A GT whose frequency is unknown (0) converts
// everything to 0.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_gt;

void intel_gt_read_ts_frequency(vyra_gt* gt);
u64 intel_gt_ticks_to_ns(const vyra_gt* gt, u64 ticks);
u64 intel_gt_pm_units_to_ns(const vyra_gt* gt, u64 units);
u64 intel_gt_ns_to_ticks(const vyra_gt* gt, u64 ns);
u64 intel_gt_ns_to_pm_units(const vyra_gt* gt, u64 ns);

}  // namespace vmod
