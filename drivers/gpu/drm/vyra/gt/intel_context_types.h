// The GPU context record and the operations table of the back ends
// (execlists, virtual engine, legacy ring, GuC). A context's operations are
// copied from its engine at set-up; the slots are in this order.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/vyra_active.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/rcupdate.h>
#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct gt_engine;
struct gt_timeline;
struct intel_context;
struct intel_ring;
struct kref;
struct vyra_gem_context;
struct vyra_gem_ww_ctx;
struct vyra_request;
struct vyra_vma;

// context_ops::flags: the back end tracks the engine a context is in
// flight on.
inline constexpr unsigned long COPS_HAS_INFLIGHT = 1ul << 0;

struct context_ops {
    unsigned long flags;
    int (*alloc)(intel_context* ce);
    void (*ban)(intel_context* ce, vyra_request* rq);
    int (*pre_pin)(intel_context* ce, vyra_gem_ww_ctx* ww, void** vaddr);
    int (*pin)(intel_context* ce, void* vaddr);
    void (*unpin)(intel_context* ce);
    void (*post_unpin)(intel_context* ce);
    void (*cancel_request)(intel_context* ce, vyra_request* rq);
    void (*enter)(intel_context* ce);
    void (*exit)(intel_context* ce);
    void (*sched_disable)(intel_context* ce);
    void (*reset)(intel_context* ce);
    void (*destroy)(kref* kref);
    intel_context* (*create_virtual)(gt_engine** siblings, u32 count, unsigned long flags);
    gt_engine* (*get_sibling)(gt_engine* engine, u32 sibling);
};
static_assert(sizeof(context_ops) == 15 * sizeof(void*));

// intel_context::flags bits.
inline constexpr u32 CONTEXT_BARRIER_BIT = 0;
inline constexpr u32 CONTEXT_ALLOC_BIT = 1;
inline constexpr u32 CONTEXT_VALID_BIT = 3;
inline constexpr u32 CONTEXT_CLOSED_BIT = 4;
inline constexpr u32 CONTEXT_USE_SEMAPHORES = 5;
inline constexpr u32 CONTEXT_BANNED = 6;
// Requests of the context must not be preempted (the OA unit's hold).
inline constexpr u32 CONTEXT_NOPREEMPT = 8;
// The image moved since the GuC was told where it is.
inline constexpr u32 CONTEXT_LRCA_DIRTY = 9;

struct intel_context {
    union {
        kref ref;
        rcu_head rcu;
    };
    gt_engine* engine;
    gt_engine* inflight;  // low 2 bits: a count (execlists)
    gpu_address_space* vm;
    vyra_gem_context* gem_context;

    list_head signal_link;
    list_head signals;
    // In the engine's list of perma-pinned contexts.
    list_head pinned_link;

    vyra_vma* state;
    u32 ring_size;
    intel_ring* ring;
    // Before allocation a value below 4096 is a status-page offset: non-zero
    // an engine timeline at that offset, zero a private timeline.
    gt_timeline* timeline;

    unsigned long flags;

    struct {
        u32* reg_state;
        u64 desc;
        u32 tag;
    } lrc;

    // The image's timestamp: total and last sample in its ticks, the
    // average step scaled by 8.
    struct {
        u64 total_ns;
        u64 start_ns;
        u32 last;
        u32 avg;
    } runtime;

    // Set by the owning GEM context: each request's time-out once it is
    // ready to run (0: none).
    struct {
        u64 timeout_us;
    } watchdog;

    u32 active_count;
    s32 pin_count;
    vmod::mutex pin_mutex;
    vyra_active active;

    const context_ops* ops;
    sseu_request sseu;
    u8 wa_bb_page;

    // The GuC back end's state: guc_sched under the context's GuC lock
    // (GUC_SCHED_*, a blocked count above), guc_flags changed atomically
    // (GUC_CTX_*), the requests held until a GuC reply, the requests handed
    // to the GuC, the id with its users, the band last sent and the
    // requests per band.
    u32 guc_sched;
    list_head guc_fences;
    list_head guc_requests;
    u16 guc_id;
    list_head guc_id_link;
    sw_fence_rec guc_blocked;
    s32 guc_id_users;
    u32 guc_flags;
    u8 guc_band;
    u32 guc_band_counts[4];
};

// Marker of no GuC id.
inline constexpr u16 GUC_INVALID_CONTEXT_ID = 0xffff;

}  // namespace vmod
