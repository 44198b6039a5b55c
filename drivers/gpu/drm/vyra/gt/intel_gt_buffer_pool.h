// The GT's pool of batch buffers: four size buckets and the age-out work.
#pragma once

namespace vmod {

struct vyra_gt;

void intel_gt_buffer_pool_setup(vyra_gt* gt);
void intel_gt_buffer_pool_flush(vyra_gt* gt);

}  // namespace vmod
