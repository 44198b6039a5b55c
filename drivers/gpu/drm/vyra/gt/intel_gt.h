// What GPU memory needs of the GT until the GT code exists.
#pragma once

namespace vmod {

struct vyra_device;
struct vyra_gt;

vyra_gt* to_gt(vyra_device* dev);
// Invalidates the GPU TLBs of every engine and waits for it.
void intel_gt_invalidate_tlbs(vyra_gt* gt);

}  // namespace vmod
