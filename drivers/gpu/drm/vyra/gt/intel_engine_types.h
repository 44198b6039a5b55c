// The engine record: one command streamer of the GT (render, copy, video
// decode, video enhancement), its identity, its common state and the hook
// slots the submission back ends fill. The engine set-up (intel_engine.h)
// owns the record; the fields of later stages (scheduling, signalling,
// execlists, heartbeat, power) are laid out here so that every stage
// builds against one record.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/intel_wakeref.h"

#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/rbtree.h>
#include <vantu/timer.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_vyra_gem_object;
struct gt_signaler;
struct gt_timeline;
struct intel_context;
struct intel_ring;
struct intel_uncore_unit;
struct vyra_device;
struct vyra_gt;
struct vyra_request;
struct vyra_sched_engine;
struct vyra_vma;
struct zuv_file;

// Engine ids: the index of an engine in the GT's table and its bit in
// engine masks.
enum intel_engine_id : u32 {
    RCS0 = 0,
    BCS0 = 1,
    VCS0 = 2,
    VCS1,
    VCS2,
    VCS3,
    VCS4,
    VCS5,
    VCS6,
    VCS7,
    VECS0 = 10,
    VECS1,
    VECS2,
    VECS3,
};
inline constexpr u32 VYRA_NUM_ENGINES = 14;
inline constexpr u32 VYRA_MAX_VCS = 8;
inline constexpr u32 VYRA_MAX_VECS = 4;
inline constexpr u32 ENGINE_MASK_VCS = ((1u << VYRA_MAX_VCS) - 1) << VCS0;
inline constexpr u32 ENGINE_MASK_VECS = ((1u << VYRA_MAX_VECS) - 1) << VECS0;

// Hardware engine classes; OTHER_CLASS carries the GuC's and the GT power
// interrupts and has no engines.
inline constexpr u8 RENDER_CLASS = 0;
inline constexpr u8 VIDEO_DECODE_CLASS = 1;
inline constexpr u8 VIDEO_ENHANCEMENT_CLASS = 2;
inline constexpr u8 COPY_ENGINE_CLASS = 3;
inline constexpr u8 OTHER_CLASS = 4;
inline constexpr u32 MAX_ENGINE_CLASS = 4;
inline constexpr u32 MAX_ENGINE_INSTANCE = 7;

// The submission back ends (vyra_gt::submit_backend).
inline constexpr u32 GT_SUBMIT_RING = 0;
inline constexpr u32 GT_SUBMIT_EXECLISTS = 1;
inline constexpr u32 GT_SUBMIT_GUC = 2;

// gt_engine::capabilities.
inline constexpr u32 VYRA_VIDEO_DECODE_HEVC = 1u << 0;
inline constexpr u32 VYRA_VIDEO_AND_ENHANCE_SFC = 1u << 1;

// gt_engine::flags: the engine set-up's bits; the back ends and the command
// parser own the bits above.
inline constexpr u32 VYRA_ENGINE_USING_CMD_PARSER = 1u << 0;
inline constexpr u32 VYRA_ENGINE_SUPPORTS_STATS = 1u << 1;
inline constexpr u32 VYRA_ENGINE_HAS_PREEMPTION = 1u << 2;
inline constexpr u32 VYRA_ENGINE_HAS_SEMAPHORES = 1u << 3;
inline constexpr u32 VYRA_ENGINE_HAS_TIMESLICES = 1u << 4;
inline constexpr u32 VYRA_ENGINE_IS_VIRTUAL = 1u << 5;
inline constexpr u32 VYRA_ENGINE_HAS_RELATIVE_MMIO = 1u << 6;
// The engine runs no client batch the command parser has not checked.
inline constexpr u32 VYRA_ENGINE_REQUIRES_CMD_PARSER = 1u << 7;
// The GuC preempts the engine's contexts by force (its policy flag).
inline constexpr u32 VYRA_ENGINE_WANT_FORCED_PREEMPTION = 1u << 8;

// The engine's tunables, in this order in both copies.
struct engine_properties {
    u32 heartbeat_interval_ms;
    u32 max_busywait_duration_ns;
    u32 preempt_timeout_ms;
    u32 stop_timeout_ms;
    u32 timeslice_duration_ms;
};

// A named list of workaround rows, sorted by register, one row per
// register (the rows belong to the workaround code).
struct wa_entry;
struct wa_list {
    const char* name;
    const char* engine_name;
    wa_entry* list;
    u32 count;
    u32 wa_count;  // additions made, merged ones included
};

// The execlists submission state of an engine: ports, CSB view, timers.
struct execlist_state {
    timer_list slice_timer;
    timer_list preempt_timer;
    vyra_request* preempt_victim;
    u32 engine_ccid;
    u32 semaphore_ccid;
    u32 error_bits;
    u32 hung_ccid;
    volatile u32* submit_window;   // ELSP, or the first ELSQ register
    volatile u32* queue_control;   // with a submit queue, else null
    vyra_request** active_ports;
    vyra_request* inflight_ports[3];
    vyra_request* pending_ports[3];
    u32 port_mask;
    rb_tree_cached_root virtual_queue;
    u32* csb_write;
    u64* csb_entries;
    u8 csb_size;
    u8 csb_head;
};

// The engine's status page: the timelines living in it, its GGTT binding
// and the CPU address of its 4 KiB page.
struct engine_status_page {
    list_head timelines;
    vyra_vma* vma;
    u32* addr;
};

// An engine's busy-time accounting.
struct engine_busy_stats {
    u32 active;
    u32 seq;
    s64 total_ns;
    s64 start_ns;
    s64 rps_ns;  // last sample taken by frequency control
};

struct gt_engine {
    vyra_device* device;
    vyra_gt* gt;
    intel_uncore_unit* uncore;
    char name[8];

    u32 id;
    s32 legacy_index;
    u32 guc_id;
    u32 mask;

    u8 engine_class;
    u8 instance;
    u16 user_class;
    u16 user_instance;

    u32 capabilities;
    u32 context_size;
    u32 mmio_base;

    u32 fw_domain;
    u32 fw_active;
    u32 context_tag;

    rb_tree_node uabi_node;
    llist_link uabi_pending;  // until user registration
    list_head uabi_sort;      // while registration sorts

    // Of the GT topology: slice mask, subslice mask, min and max EUs.
    sseu_request sseu;

    vyra_sched_engine* sched_engine;
    vyra_request* request_pool;
    struct {
        vyra_request* request;
        intel_context* context;  // the one the GuC reported or the hang search found
    } hung;

    llist_list idle_barriers;

    intel_context* kernel_context;
    list_head pinned_contexts;

    u32 late_semaphore_mask;

    struct heartbeat_state {
        delayed_work_item work;
        vyra_request* pulse_request;
        u32 blocked_serial;
    } heartbeat;

    u32 work_serial;
    u32 parked_serial;
    wakeref_tracker wakeref;

    zuv_file* default_image;
    intel_ring* legacy_ring;
    gt_timeline* legacy_timeline;

    u32 latency_ewma;
    gt_signaler* breadcrumbs;

    engine_status_page hw_status_page;

    struct {
        vyra_vma* vma;
        u32 indirect_offset;
        u32 indirect_size;
        u32 per_ctx_offset;
    } wa_ctx;
    wa_list ctx_wa_list;
    wa_list engine_wa_list;
    wa_list whitelist;

    u32 irq_keep_mask;
    u32 irq_enable_mask;

    // Hook slots, filled by the back end.
    void (*irq_unmask)(gt_engine* engine);
    void (*irq_mask)(gt_engine* engine);
    void (*irq_service)(gt_engine* engine, u16 iir);
    void (*scrub)(gt_engine* engine);
    int (*restart)(gt_engine* engine);
    void (*reset_begin)(gt_engine* engine);
    void (*reset_replay)(gt_engine* engine, bool stalled);
    void (*reset_abort)(gt_engine* engine);
    void (*reset_end)(gt_engine* engine);
    void (*on_park)(gt_engine* engine);
    void (*on_unpark)(gt_engine* engine);
    void (*serial_bump)(gt_engine* engine);
    void (*install_submission)(gt_engine* engine);
    const context_ops* ctx_ops;
    int (*request_setup)(vyra_request* rq);
    int (*emit_cache_flush)(vyra_request* rq, u32 mode);
    int (*emit_batch_start)(vyra_request* rq, u64 offset, u32 length, u32 flags);
    int (*emit_start_breadcrumb)(vyra_request* rq);
    u32* (*emit_final_breadcrumb)(vyra_request* rq, u32* cs);
    u32 final_breadcrumb_dwords;
    void (*request_submit)(vyra_request* rq);
    void (*backend_release)(gt_engine* engine);
    void (*track_request)(vyra_request* rq);
    void (*untrack_request)(vyra_request* rq);

    execlist_state execlists;
    // Timelines queued for early retirement (most recent first), and the
    // work that retires them.
    gt_timeline* retire;
    work_item retire_work;
    list_head status_notifiers;

    u32 flags;

    // The command parser's tables.
    struct {
        list_head hash[512];
        const void* reg_tables;
        u32 reg_table_count;
        u32 (*get_cmd_length_mask)(u32 header);
    } cmd_parser;

    engine_busy_stats busy_stats;

    engine_properties props;
    engine_properties defaults;
};

// The engine's name field is "%s'%u" or "%s%u": eight characters at most.
static_assert(sizeof(gt_engine::name) == 8);

}  // namespace vmod
