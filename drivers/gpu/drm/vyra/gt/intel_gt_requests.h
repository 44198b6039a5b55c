// Request retirement of the GT and its engines, and the fence watchdog.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_gt;
struct work_item;

void intel_gt_requests_setup(vyra_gt* gt);
void intel_gt_requests_fini(vyra_gt* gt);
void intel_gt_watchdog_work(work_item* work);
// Retires what completed, waiting up to timeout jiffies: the time left
// (above 0 while requests remain), 0 when idle, or a negative error.
s32 intel_gt_retire_requests_timeout(vyra_gt* gt, s32 timeout);
void intel_engine_retire_setup(gt_engine* engine);
// Queues the timeline once on the engine's retire chain.
struct gt_timeline;
void intel_engine_add_retire(gt_engine* engine, gt_timeline* tl);
void intel_engine_retire_fini(gt_engine* engine);

}  // namespace vmod
