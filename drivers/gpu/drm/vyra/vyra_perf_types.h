// The records of performance monitoring: the OA unit of a device with its
// per-generation operations and report formats, the metrics
// configurations clients add, the argument records of the three perf
// ioctls, and an open OA stream.
//
// Locking: `lock` serialises stream open, every stream operation and the
// publishing of the metrics directory; `metrics_lock` adding and removing
// configurations. Lookups of configurations run under RCU and take a
// reference only from a non-zero count. active_stream changes under `lock`
// and inside the interrupt-off section; readers outside `lock` (the
// context-image hook, the slice configuration) read it inside that section
// only, so a stream cannot be torn down under them.
#pragma once

#include <vantu/atomic64.h>
#include <vantu/hrtimer.h>
#include <vantu/idr.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/ratelimit.h>
#include <vantu/rcupdate.h>
#include <vantu/sysfs.h>
#include <vantu/types.h>
#include <vantu/wait.h>

#include <stddef.h>

#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"

namespace vmod {

struct gem_engine_set;
struct gt_engine;
struct intel_context;
struct intel_uncore_unit;
struct vyra_auto_active;
struct vyra_device;
struct vyra_gem_context;
struct vyra_perf_stream;
struct vyra_perf_unit;
struct vyra_vma;
struct zuv_kobject;

// ---------------------------------------------------------------------------
// Client records.

// One register write of a configuration, in the client's lists and in the
// kernel's copies alike.
struct oa_reg {
    u32 addr;
    u32 value;
};
static_assert(sizeof(oa_reg) == 8);

// VYRA_PERF_ADD_CONFIG's argument.
struct drm_vyra_oa_config_param {
    char uuid[36];
    u32 n_mux_regs;
    u32 n_boolean_regs;
    u32 n_flex_regs;
    u64 mux_regs_ptr;
    u64 boolean_regs_ptr;
    u64 flex_regs_ptr;
} __attribute__((packed, aligned(4)));
static_assert(offsetof(drm_vyra_oa_config_param, n_mux_regs) == 36);
static_assert(offsetof(drm_vyra_oa_config_param, n_flex_regs) == 44);
static_assert(offsetof(drm_vyra_oa_config_param, mux_regs_ptr) == 48);
static_assert(offsetof(drm_vyra_oa_config_param, boolean_regs_ptr) == 56);
static_assert(offsetof(drm_vyra_oa_config_param, flex_regs_ptr) == 64);
static_assert(sizeof(drm_vyra_oa_config_param) == 72);

// VYRA_PERF_OPEN's argument: flags and n_props pairs {id u64, value u64}.
struct drm_vyra_perf_open_param {
    u32 flags;
    u32 num_properties;
    u64 properties_ptr;
} __attribute__((packed, aligned(4)));
static_assert(offsetof(drm_vyra_perf_open_param, num_properties) == 4);
static_assert(offsetof(drm_vyra_perf_open_param, properties_ptr) == 8);
static_assert(sizeof(drm_vyra_perf_open_param) == 16);

inline constexpr u32 VYRA_PERF_FLAG_FD_CLOEXEC = 1u << 0;
inline constexpr u32 VYRA_PERF_FLAG_FD_NONBLOCK = 1u << 1;
inline constexpr u32 VYRA_PERF_FLAG_DISABLED = 1u << 2;
// The stream file's flags those ask for.
inline constexpr u32 VYRA_PERF_FILE_CLOEXEC = 0x80000;
inline constexpr u32 VYRA_PERF_FILE_NONBLOCK = 0x800;

enum vyra_perf_property : u64 {
    VYRA_PERF_PROP_CTX_HANDLE = 1,
    VYRA_PERF_PROP_SAMPLE_OA = 2,
    VYRA_PERF_PROP_OA_METRICS_SET = 3,
    VYRA_PERF_PROP_OA_FORMAT = 4,
    VYRA_PERF_PROP_OA_EXPONENT = 5,
    VYRA_PERF_PROP_HOLD_PREEMPTION = 6,
    VYRA_PERF_PROP_GLOBAL_SSEU = 7,
    VYRA_PERF_PROP_POLL_OA_PERIOD = 8,
    VYRA_PERF_PROP_MAX = VYRA_PERF_PROP_POLL_OA_PERIOD,
};

// A record of a stream read: a header, then (samples) one report.
struct drm_vyra_perf_record_header {
    u32 type;
    u16 pad;
    u16 size;
};
static_assert(sizeof(drm_vyra_perf_record_header) == 8);
inline constexpr u32 DRM_VYRA_PERF_RECORD_SAMPLE = 1;
inline constexpr u32 DRM_VYRA_PERF_RECORD_OA_REPORT_LOST = 2;
inline constexpr u32 DRM_VYRA_PERF_RECORD_OA_BUFFER_LOST = 3;

// The stream's commands.
inline constexpr u32 VYRA_PERF_IOCTL_ENABLE = 0x6900;
inline constexpr u32 VYRA_PERF_IOCTL_DISABLE = 0x6901;
inline constexpr u32 VYRA_PERF_IOCTL_CONFIG = 0x6902;

// ---------------------------------------------------------------------------
// Metrics configurations.

struct vyra_oa_config_attr {
    attribute attr;
    s32 (*show)(vyra_oa_config_attr* attr, char* buf);
    void* store;  // none: the id is read-only
};

struct vyra_oa_config {
    vyra_perf_unit* perf;
    char uuid[37];
    int id;
    const oa_reg* mux_regs;
    u32 mux_regs_len;
    const oa_reg* b_counter_regs;
    u32 b_counter_regs_len;
    const oa_reg* flex_regs;
    u32 flex_regs_len;
    attribute_group sysfs_metric;
    attribute* attrs[2];
    vyra_oa_config_attr sysfs_metric_id;
    refcount_t ref;
    rcu_head rcu;
};

// ---------------------------------------------------------------------------
// The OA unit.

// A report format: the code the control registers take, the report size.
struct vyra_oa_format {
    u32 format;
    u32 size;
};
inline constexpr u32 VYRA_OA_FORMAT_MAX = 11;  // ids 1 to 10
extern const vyra_oa_format vyra_oa_format_table[VYRA_OA_FORMAT_MAX];

struct vyra_oa_hooks {
    bool (*b_counter_reg_allowed)(vyra_perf_unit* perf, u32 addr);
    bool (*mux_reg_allowed)(vyra_perf_unit* perf, u32 addr);
    bool (*flex_reg_allowed)(vyra_perf_unit* perf, u32 addr);
    int (*metric_set_enable)(vyra_perf_stream* stream, vyra_auto_active* active);
    void (*metric_set_disable)(vyra_perf_stream* stream);
    void (*oa_unit_enable)(vyra_perf_stream* stream);
    void (*oa_unit_disable)(vyra_perf_stream* stream);
    int (*reports_read)(vyra_perf_stream* stream, char* buf, usize count, usize* offset);
    u32 (*hw_tail_read)(vyra_perf_stream* stream);
};

struct vyra_perf_unit {
    vyra_device* device;  // null: no OA on this device
    zuv_kobject* metrics_dir;
    vmod::mutex metrics_lock;
    idr_map config_ids;
    vmod::mutex lock;
    vyra_perf_stream* active_stream;
    sseu_request sseu;
    ratelimit_window spurious_report_limit;
    ratelimit_window tail_race_limit;
    u32 gen7_status_latched;
    u32 ctx_oa_control_index;
    u32 ctx_flex_eu0_index;
    u32 valid_ctx_bit;
    vyra_oa_hooks hooks;
    const vyra_oa_format* formats;
    u32 format_mask;
    atomic64_counter noa_delay_ns;
};

// ---------------------------------------------------------------------------
// A stream.

struct vyra_perf_stream_ops {
    void (*enable)(vyra_perf_stream* stream);
    void (*disable)(vyra_perf_stream* stream);
    void (*poll_register)(vyra_perf_stream* stream, void* file, void* table);
    int (*wait_for_data)(vyra_perf_stream* stream);
    int (*read)(vyra_perf_stream* stream, char* buf, usize count, usize* offset);
    void (*destroy)(vyra_perf_stream* stream);
};

// A configuration batch a stream built once, on config_batches.
struct vyra_oa_config_batch {
    llist_link link;
    vyra_oa_config* config;  // one reference
    vyra_vma* vma;
};

inline constexpr u32 OA_BUFFER_SIZE = 16u << 20;
inline constexpr u32 INVALID_CTX_ID = 0xffffffff;
inline constexpr u32 INVALID_TAIL_PTR = 0xffffffff;
inline constexpr u32 SAMPLE_OA_REPORT = 1u << 0;

struct vyra_perf_stream {
    vyra_perf_unit* perf;
    intel_uncore_unit* uncore;
    gt_engine* engine;
    u32 sample_flags;
    u32 record_size;  // 8 + report size: one sample record
    vyra_gem_context* gem_ctx;
    bool enabled;
    bool no_preempt;
    const vyra_perf_stream_ops* ops;
    vyra_oa_config* config;
    llist_list config_batches;
    intel_context* pinned_ce;
    u32 ctx_id;
    u32 ctx_id_mask;
    hrtimer poll_timer;
    waitq_head poll_wq;
    bool data_ready;
    bool periodic;
    int exponent;
    struct {
        vyra_vma* vma;
        u8* vaddr;
        u32 prev_ctx_id;
        u32 hw_format;
        u32 format_size;
        u32 pending_tail;
        u64 pending_since;
        u32 head;  // GGTT addresses
        u32 tail;
    } oa_buffer;
    vyra_vma* noa_wait_batch;
    u64 poll_period_ns;
};

}  // namespace vmod
