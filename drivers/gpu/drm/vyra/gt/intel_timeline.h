// Timelines as the GT sees them: its list of active timelines.
#pragma once

namespace vmod {

struct vyra_gt;

void vyra_gt_init_timelines(vyra_gt* gt);
void vyra_gt_fini_timelines(vyra_gt* gt);

}  // namespace vmod
