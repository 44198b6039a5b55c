// An engine's wake state and heartbeat, set up with the engine.
//
// The wake state counts what keeps the engine awake (its requests, idle
// barriers, a reset in progress); the first holder unparks the engine (the
// GT woken, breadcrumbs and heartbeat started), the last parks it, after
// an idle pulse on the kernel context when the engine ran anything else
// since it last parked.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_gt;

// The wake state and heartbeat of an engine (engine set-up).
void intel_engine_pm_setup(gt_engine* engine);
void intel_engine_heartbeat_setup(gt_engine* engine);
// Holders of the engine's wake state (intel_gt.h: get, put, delayed put);
// the asynchronous put parks from a work item; get_if_awake adds a holder
// only to an awake engine.
void intel_engine_wake_put_async(gt_engine* engine);
[[nodiscard]] bool intel_engine_wake_get_if_awake(gt_engine* engine);
bool intel_engine_pm_is_awake(const gt_engine* engine);
// Waits until nothing holds the engine awake.
void intel_engine_pm_await_idle(gt_engine* engine);
// The engine's pinned contexts but the kernel context restart from their
// rings' tails (sanitize).
void intel_engine_scrub_pinned_contexts(gt_engine* engine);

// The heartbeat: started on unpark, stopped on park (the outstanding pulse
// dropped); for every awake engine, and stopped for all.
void intel_engine_heartbeat_start(gt_engine* engine);
void intel_engine_heartbeat_stop(gt_engine* engine);
void intel_gt_heartbeats_start(vyra_gt* gt);
void intel_gt_heartbeats_stop(vyra_gt* gt);
// A heartbeat pulse forced through now: 0, -ENODEV or -EINTR.
[[nodiscard]] int intel_engine_force_pulse(gt_engine* engine);

}  // namespace vmod
