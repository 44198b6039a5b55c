// The LLC ring frequency table: on parts whose CPU and GPU share the last
// level cache, the PCU is told which ring (and, on older parts, CPU)
// frequency goes with each GPU frequency.
#pragma once

namespace vmod {

struct vyra_gt;

void intel_llc_program_ring_freq_table(vyra_gt* gt);

}  // namespace vmod
