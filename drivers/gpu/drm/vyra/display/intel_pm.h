// Watermark and clock-gating hook selection.
#pragma once

namespace vmod {

struct intel_ddb_range;
struct vyra_device;

// Whether ddb overlaps any of the count entries but the one at ignore.
bool skl_ddb_allocation_overlaps(const intel_ddb_range* ddb, const intel_ddb_range* entries, int count, int ignore);

// Reads the memory latencies and fills the watermark slots of the display
// hook table.
void intel_init_pm(vyra_device* dev);
// Fills the clock-gating slot.
void intel_pick_clock_gating_hook(vyra_device* dev);

}  // namespace vmod
