// The execlists back end (graphics version 8 on, without GuC scheduling):
// two submission ports per engine kept in step with the context status
// buffer, filled from the engine's priority queue with coalescing,
// preemption and time slices, and reset through the engine's reset when an
// event cannot be explained, the engine reports an error or a preemption
// takes too long. Set-up is execlist_backend_setup (intel_submission_backends.h).
//
// Contract:
// - Only the engine's tasklet (or reset code that has disabled it and
//   waited for it) changes the port arrays; readers outside re-read
//   active_ports until it is stable.
// - The scheduler lock is an interrupt-off section; the ports are filled
//   inside it.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct context_ops;
struct gt_engine;
struct intel_context;
struct vyra_gem_ww_ctx;
struct vyra_request;

extern const context_ops execlist_context_ops;

// The requests that left the ports since the last drain, appended at out
// (at most four); the position after the last one.
vyra_request** execlist_csb_drain(gt_engine* engine, vyra_request** out);
// Context-out for each request of [from, to), then its reference dropped.
void execlist_release_ports(vyra_request** from, vyra_request** to);
// Puts the engine's incomplete executing requests back at the heads of
// their priority lists (scheduler lock held): the oldest one, or null.
vyra_request* execlist_unwind_to_queue(gt_engine* engine);
// The preemption budget for the request now first (ms, 0: none).
u32 execlist_preempt_budget(gt_engine* engine, vyra_request* rq);
// The CSB back to its reset position: the next event lands in entry 0.
void execlist_csb_rewind(gt_engine* engine);
bool execlist_can_coalesce(const vyra_request* earlier, const vyra_request* later);
// Empties the ports after a reset and rewrites the hung context's image.
void execlist_reset_ports(gt_engine* engine);
// Whether the engine submits through the execlists tasklet now: not an
// engine of another back end, nor a wedged one (its tasklet a no-op).
bool execlist_engine_submits(const gt_engine* engine);

[[nodiscard]] int execlist_context_prepare(intel_context* ce, gt_engine* engine, vyra_gem_ww_ctx* ww, void** vaddr);
void execlist_cancel_request(intel_context* ce, vyra_request* rq);

// Status-page dword the command streamer polls before it goes on: 1 while
// the driver rewrites what the engine runs.
inline constexpr u32 EXECLIST_RING_PAUSED_DWORD = 0x32;

}  // namespace vmod
