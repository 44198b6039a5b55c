// An engine's wake state and heartbeat, set up with the engine.
#pragma once

namespace vmod {

struct gt_engine;

void intel_engine_pm_setup(gt_engine* engine);
void intel_engine_heartbeat_setup(gt_engine* engine);
// Waits until nothing holds the engine awake.
void intel_engine_pm_await_idle(gt_engine* engine);
// The engine's pinned contexts restart from their rings' tails (sanitize).
void intel_engine_scrub_pinned_contexts(gt_engine* engine);
// A heartbeat pulse forced through now: 0, -ENODEV or -EINTR.
[[nodiscard]] int intel_engine_force_pulse(gt_engine* engine);

}  // namespace vmod
