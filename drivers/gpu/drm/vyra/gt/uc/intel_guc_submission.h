// GuC submission: the engines hand their work to the GuC instead of the
// submission ports. Each context gets a 16-bit GuC id and a descriptor in a
// shared pool, is registered with the GuC, has its scheduling switched on
// at its first submission and off at its last unpin; new work only names
// the context whose ring tail moved. The GuC answers mode changes and
// deregistrations later, and reports context resets and engine failures.
//
// Contract:
// - The GT's one scheduling queue (vyra_guc::sched) holds requests while
//   submission is paused (no queue or its tasklet disabled), while a
//   request the GuC refused for lack of room waits (stalled_rq), or behind
//   other queued work. Its lock is taken before a context's GuC lock; both
//   are interrupt-off sections, as is the contexts lock over the ids and
//   the context table.
// - Requests of a context wait on its guc_fences while a scheduling
//   disable or a deregistration is owed by the GuC; the reply lets them go.
// - owed_replies counts the replies the GuC owes; waiters sleep on the CT
//   channel's wait queue.
// - Every message from the GuC is checked for its length and its id before
//   use: a bad one is reported and answered -EPROTO.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct context_ops;
struct drm_print_sink;
struct gt_engine;
struct intel_context;
struct vyra_guc;
struct vyra_request;

// Host-to-GuC actions of submission.
inline constexpr u32 GUC_ACTION_SCHED_CONTEXT = 0x1000;
inline constexpr u32 GUC_ACTION_SCHED_CONTEXT_MODE_SET = 0x1001;
inline constexpr u32 GUC_ACTION_SET_CONTEXT_PRIORITY = 0x1005;
inline constexpr u32 GUC_ACTION_SET_CONTEXT_PREEMPTION_TIMEOUT = 0x1007;
inline constexpr u32 GUC_ACTION_REGISTER_CONTEXT = 0x4502;
inline constexpr u32 GUC_ACTION_DEREGISTER_CONTEXT = 0x4503;

// Ids 0..GUC_MAX_CONTEXT_ID; GUC_INVALID_CONTEXT_ID (intel_context_types.h)
// marks none.
inline constexpr u32 GUC_MAX_CONTEXT_ID = 65534;
inline constexpr u32 GUC_CONTEXT_DESC_BYTES = 128;
inline constexpr u32 GUC_CONTEXT_POOL_BYTES = 0x800000;

// The context descriptor the GuC reads at registration.
struct guc_context_desc {
    u32 lrc_desc;
    u32 reserved0[2];
    u32 engine_mask;  // in the class's own numbering
    u8 engine_class;
    u8 reserved1[3];
    u32 priority;
    u32 reserved2[3];
    u32 context_flags;
    u32 execution_quantum_us;
    u32 preemption_timeout_us;
    u32 policy_flags;
    u32 reserved3[19];
};
static_assert(__builtin_offsetof(guc_context_desc, engine_mask) == 12);
static_assert(__builtin_offsetof(guc_context_desc, engine_class) == 16);
static_assert(__builtin_offsetof(guc_context_desc, priority) == 20);
static_assert(__builtin_offsetof(guc_context_desc, context_flags) == 36);
static_assert(__builtin_offsetof(guc_context_desc, execution_quantum_us) == 40);
static_assert(__builtin_offsetof(guc_context_desc, preemption_timeout_us) == 44);
static_assert(__builtin_offsetof(guc_context_desc, policy_flags) == 48);
static_assert(sizeof(guc_context_desc) == GUC_CONTEXT_DESC_BYTES);

// intel_context::guc_sched bits (the context's GuC lock held).
inline constexpr u32 GUC_SCHED_WAIT_DEREGISTER = 1u << 0;
inline constexpr u32 GUC_SCHED_DESTROYED = 1u << 1;
inline constexpr u32 GUC_SCHED_DISABLE_PENDING = 1u << 2;
inline constexpr u32 GUC_SCHED_BANNED = 1u << 3;
inline constexpr u32 GUC_SCHED_LOW_BITS = 0xf;
inline constexpr u32 GUC_SCHED_BLOCKED_STEP = 16;  // bits 15..4 count blocks

// intel_context::guc_flags bits (atomic).
inline constexpr u32 GUC_CTX_ENABLED = 1u << 0;
inline constexpr u32 GUC_CTX_ENABLE_PENDING = 1u << 1;
inline constexpr u32 GUC_CTX_REGISTERED = 1u << 2;

// Priority bands (lower runs first), and a request's band before it has
// one and after it finished.
inline constexpr u8 GUC_BAND_COUNT = 4;
inline constexpr u8 GUC_BAND_FINISHED = 254;
inline constexpr u8 GUC_BAND_NONE = 255;
u8 intel_guc_priority_band(s32 priority);

extern const context_ops guc_ctx_ops;
// A virtual engine over GuC-submitted siblings of one class (the ops'
// create_virtual): its context, or -ENOMEM, or -EINVAL for a sibling named
// twice or siblings of different classes.
intel_context* guc_create_virtual_engine(gt_engine** siblings, u32 count, unsigned long flags);

// Life cycle, from the GuC core and the microcontroller layer.
void intel_guc_submission_setup_early(vyra_guc* guc);
[[nodiscard]] int intel_guc_submission_bring_up(vyra_guc* guc);
void intel_guc_submission_tear_down(vyra_guc* guc);
void intel_guc_submission_start(vyra_guc* guc);
void intel_guc_submission_stop(vyra_guc* guc);
// The back end's set-up of one engine.
[[nodiscard]] int intel_guc_engine_setup(gt_engine* engine);

// Around a GPU reset.
void intel_guc_submission_prepare_reset(vyra_guc* guc);
void intel_guc_submission_rewind(vyra_guc* guc, bool stalled);
void intel_guc_submission_cancel_all(vyra_guc* guc);
void intel_guc_submission_finish_reset(vyra_guc* guc);

// Waits until *counter is 0: the jiffies left (at least 1), 0 at once when
// it is 0 already, -ETIME when the time runs out, -EINTR on a signal (when
// interruptible).
[[nodiscard]] int intel_guc_wait_outstanding_g2h(vyra_guc* guc, s32* counter, bool interruptible, s32 timeout);
// The GT's idle wait: the replies the GuC owes (0 without GuC submission).
[[nodiscard]] int intel_guc_wait_idle(vyra_guc* guc, s32 timeout);

// Hang support for the heartbeat and reset code.
void intel_guc_mark_hung_context(gt_engine* engine);
void intel_guc_dump_engine_requests(gt_engine* engine, vyra_request* hung, drm_print_sink* p);
bool intel_guc_virtual_has_heartbeat(gt_engine* engine);

// The debug dumps.
void intel_guc_print_submission_state(vyra_guc* guc, drm_print_sink* p);
void intel_guc_print_context_table(vyra_guc* guc, drm_print_sink* p);

// The GuC's messages (the payload after the HXG header): 0 or -EPROTO.
[[nodiscard]] int guc_g2h_sched_done(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int guc_g2h_context_reset(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int guc_g2h_engine_failure(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int guc_g2h_deregister_done(vyra_guc* guc, const u32* msg, u32 len);

}  // namespace vmod
