// Watermark and clock-gating hook selection.
#pragma once

namespace vmod {

struct vyra_device;

// Reads the memory latencies and fills the watermark slots of the display
// hook table.
void intel_init_pm(vyra_device* dev);
// Fills the clock-gating slot.
void intel_pick_clock_gating_hook(vyra_device* dev);

}  // namespace vmod
