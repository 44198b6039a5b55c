// GPU reset: engine and full GT resets with their hardware handshakes, the
// wedged state (every request completes with -EIO) and the way out of it,
// the read lock that keeps a full reset away from GTT users, the entry of
// the hang detectors and the verdict on a hung request.
//
// The GT starts wedged (intel_gt_reset_setup) and leaves the wedge at its
// first resume; a wedge on init or fini is permanent.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_gem_context_hang_stats;
struct vyra_gt;
struct vyra_request;

void intel_gt_reset_setup(vyra_gt* gt);
void intel_gt_reset_teardown(vyra_gt* gt);

// Whether a full reset can run (parameter `reset` non-zero and a method
// exists), and whether engines can be reset one by one.
bool intel_gt_reset_supported(vyra_gt* gt);
bool intel_gt_engine_reset_supported(vyra_gt* gt);
// The GuC's reset domain pulsed: 0 or -ETIMEDOUT.
[[nodiscard]] int intel_gt_reset_guc_domain(vyra_gt* gt);

// Wedging: declared (unless wedged already), left when possible, and the
// permanent wedges of a failed bring-up and of the release; the status:
// 0, -EIO, or -EINTR when interrupted while a reset runs.
void intel_gt_declare_wedged(vyra_gt* gt);
bool intel_gt_try_unwedge(vyra_gt* gt);
void intel_gt_wedge_on_init(vyra_gt* gt);
void intel_gt_wedge_on_fini(vyra_gt* gt);
[[nodiscard]] int intel_gt_wedged_status(vyra_gt* gt);

// Readers of what a full reset clobbers: 0 with *srcu set, or -EINTR.
[[nodiscard]] int intel_gt_reset_read_lock(vyra_gt* gt, int* srcu);
void intel_gt_reset_read_unlock(vyra_gt* gt, int srcu);

// The full reset (its caller holds GT_RESET_BACKOFF); one engine's reset
// (the reason goes into the log): 0 or an error.
void intel_gt_full_reset(vyra_gt* gt, u32 stalled_mask, const char* reason);
[[nodiscard]] int intel_engine_reset_single(gt_engine* engine, const char* reason);

// The entry of the hang detectors: resets the engines of the mask, or the
// whole GT (with the display around it) when that is needed. Flag
// VYRA_ERROR_CAPTURE clears the GT's error registers first; the formatted
// reason (at most 80 bytes) goes into the log.
inline constexpr u32 VYRA_ERROR_CAPTURE = 1u << 0;
void intel_gt_report_hang(vyra_gt* gt, u32 engine_mask, u32 flags, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A hung request's verdict after a reset: the guilty one fails with -EIO
// and its context may be banned; an innocent one is replayed (-EAGAIN).
void vyra_request_mark_reset(vyra_request* rq, bool guilty);
// The GEM context's side of a guilty verdict at time `now` (jiffies):
// whether the context is banned; counts the hang and the client's score.
bool vyra_gem_context_hang_verdict(vyra_gem_context_hang_stats* stats, unsigned long now);

}  // namespace vmod
