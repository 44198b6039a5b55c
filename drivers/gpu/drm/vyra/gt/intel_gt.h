// What GPU memory needs of the GT until the GT code exists.
#pragma once

namespace vmod {

struct gpu_address_space;
struct intel_uncore_unit;
struct vyra_device;
struct vyra_gt;

vyra_gt* to_gt(vyra_device* dev);
vyra_device* intel_gt_device(vyra_gt* gt);
intel_uncore_unit* intel_gt_uncore(vyra_gt* gt);
// The GT's own address space (the per-process GTT its contexts share, or
// the global GTT); null until the GT has one.
gpu_address_space* intel_gt_vm(vyra_gt* gt);
// Invalidates the GPU TLBs of every engine and waits for it.
void intel_gt_invalidate_tlbs(vyra_gt* gt);

}  // namespace vmod
