// The request record: one piece of work on a context's timeline, and the
// fence that signals its completion. Its state lives in the fence's flags
// word (the core owns bits 0-2).
#pragma once

#include "drivers/gpu/drm/vyra/vyra_scheduler_types.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/dma-fence.h>
#include <vantu/hrtimer.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct gt_engine;
struct gt_timeline;
struct intel_context;
struct intel_ring;
struct vyra_capture_list;
struct vyra_vma;

// Fence flag bits of a request.
inline constexpr u32 VYRA_FENCE_FLAG_ACTIVE = 3;
inline constexpr u32 VYRA_FENCE_FLAG_PQUEUE = 4;
inline constexpr u32 VYRA_FENCE_FLAG_ON_HOLD = 5;
inline constexpr u32 VYRA_FENCE_FLAG_INITIAL_BREADCRUMB = 6;
inline constexpr u32 VYRA_FENCE_FLAG_SIGNAL = 7;
inline constexpr u32 VYRA_FENCE_FLAG_NOPREEMPT = 8;
inline constexpr u32 VYRA_FENCE_FLAG_SENTINEL = 9;
inline constexpr u32 VYRA_FENCE_FLAG_BOOST = 10;

struct vyra_request {
    dma_fence_base fence;
    gt_engine* engine;
    intel_context* context;
    intel_ring* ring;
    gt_timeline* timeline;
    list_head signal_link;
    llist_link signal_node;
    sw_fence_rec submit;
    union {
        sw_fence_waiter submitq;
        sw_fence_dma_cb dmaq;
    };
    llist_list execute_cb;
    sw_fence_rec semaphore;
    vyra_sched_node sched;
    vyra_dependency dep;
    u32 execution_mask;
    const u32* hwsp_seqno;
    u32 head;
    u32 infix;
    u32 postfix;
    u32 tail;
    u32 wa_tail;
    u32 reserved_space;
    vyra_vma* batch;
    vyra_capture_list* capture_list;
    unsigned long emitted_jiffies;
    list_head link;  // in the timeline's requests
    struct watchdog_state {
        llist_link link;  // in the GT's list of expired requests
        hrtimer timer;    // function null: no watchdog runs
    } watchdog;
    list_head guc_fence_link;
    u8 guc_prio;
    // An idle pulse on an idle engine: when it was emitted (ns), and the
    // callback that turns its completion into the engine's latency.
    struct pulse_duration {
        dma_fence_callback cb;
        u64 emitted_ns;
    } duration;
};

// Another request's submit fence waiting for this one to be submitted.
struct execute_cb {
    llist_link link;
    irq_work_item work;  // vyra_request_execute_cb_free
    sw_fence_rec* fence;
};

// An object to capture on a hang, freed when the request retires.
struct vyra_capture_list {
    vyra_capture_list* next;
    vyra_vma* vma;
};

// A request is complete when the slot value minus its seqno, as a signed
// 32-bit difference, is at least 0.
constexpr bool vyra_seqno_passed(u32 value, u32 seqno) { return static_cast<s32>(value - seqno) >= 0; }

}  // namespace vmod
