// An engine's breadcrumbs: made at engine bring-up (null without memory),
// dropped at teardown.
#pragma once

namespace vmod {

struct gt_engine;
struct gt_signaler;

gt_signaler* gt_signaler_create(gt_engine* irq_engine);
void gt_signaler_put(gt_signaler* b);

}  // namespace vmod
