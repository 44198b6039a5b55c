// The local-memory region of a discrete GPU: from the hardware, or emulated
// with a slice of system memory seen through the global GTT's aperture
// (the fake_lmem_start parameter). Either set-up answers -ENODEV when the
// device has no local memory, which the GT probe takes as its absence.
#pragma once

namespace vmod {

struct gpu_memory_region;
struct gpu_memory_region_ops;
struct vyra_gt;

// The region with one reference, or an error value.
gpu_memory_region* intel_gt_lmem_region_setup(vyra_gt* gt);
gpu_memory_region* intel_gt_fake_lmem_setup(vyra_gt* gt);

extern const gpu_memory_region_ops intel_region_lmem_ops;

}  // namespace vmod
