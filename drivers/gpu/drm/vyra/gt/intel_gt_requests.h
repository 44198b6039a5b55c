// Request retirement of the GT and its engines, and the fence watchdog.
//
// Three roads retire completed requests, all oldest first under the
// timeline's mutex and never waiting for it (a held mutex is skipped or
// counted as busy):
// - early retirement per engine: a timeline whose last request completed
//   is queued on its engine (intel_engine_add_retire), whose work retires
//   it soon after;
// - the GT's retire worker, about once a second while the GT is awake;
// - explicit retirement with an optional wait.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct gt_timeline;
struct vyra_gt;
struct work_item;

// Retires the timeline's requests in order (its mutex held): true when
// none is left.
bool gt_retire_timeline_requests(gt_timeline* tl);

// Queues the timeline once on the engine's retire chain (one reference
// until the engine's work has run).
void intel_engine_add_retire(gt_engine* engine, gt_timeline* tl);
void intel_engine_retire_work(work_item* work);
void intel_engine_init_retire(gt_engine* engine);
void intel_engine_fini_retire(gt_engine* engine);

// Retires everything it can, waiting up to timeout jiffies (0: no wait and
// no submission flush) for each timeline's last request: 0 when idle, the
// time left (or the wait's negative error) while something is busy,
// -ETIME when busy with no time left. *remaining (optional) gets the time
// left.
s32 intel_gt_retire_requests_wait(vyra_gt* gt, s32 timeout, s32* remaining);
// Pushes pending submission and idle barriers through: true when an
// engine's kernel context still has requests.
bool gt_flush_submission(vyra_gt* gt);

// The retire worker: set up early, queued on unpark (first run a second
// later), cancelled on park; fini cancels it, waits for it and for the
// watchdog work.
void gt_retire_work(work_item* work);
void intel_gt_init_requests(vyra_gt* gt);
void intel_gt_unpark_requests(vyra_gt* gt);
void intel_gt_park_requests(vyra_gt* gt);
void intel_gt_fini_requests(vyra_gt* gt);

// Cancels (-EINTR) the expired requests the watchdog timers queued, unless
// they completed meanwhile.
void intel_gt_watchdog_work(work_item* work);

}  // namespace vmod
