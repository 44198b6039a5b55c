// The GuC's log: the GGTT buffer the GuC writes its log into (announced in
// the boot parameters), its level and the level-control message, the raw
// dump of the buffer (and of the copy kept after a failed load), and the
// relay channel that would stream new log data to user space on the GuC's
// flush requests. This host offers no relay channel: opening one fails and
// the log stays readable through the raw dump.
//
// The section states in the buffer are written by the GuC: every offset
// read from them is checked against its section before anything is copied.
#pragma once

#include <vantu/mutex.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_print_sink;
struct relay_channel;
struct vyra_vma;

// Buffer layout: the two section states in the first page, then the
// sections.
inline constexpr u32 GUC_LOG_BUFFER_BYTES = 0x13000;
inline constexpr u32 GUC_LOG_STATE_BYTES = 32;
inline constexpr u32 GUC_LOG_DEBUG_OFFSET = 0x1000;
inline constexpr u32 GUC_LOG_DEBUG_BYTES = 0x10000;
inline constexpr u32 GUC_LOG_CRASH_OFFSET = 0x11000;
inline constexpr u32 GUC_LOG_CRASH_BYTES = 0x2000;

enum guc_log_section : u32 {
    GUC_LOG_SECTION_DEBUG = 0,
    GUC_LOG_SECTION_CRASH,
    GUC_LOG_SECTIONS,
};

// Levels: 0 off, 1 on without verbosity (the default), 2..5 verbose with
// verbosity level - 2.
inline constexpr s32 GUC_LOG_LEVEL_DISABLED = 0;
inline constexpr s32 GUC_LOG_LEVEL_NON_VERBOSE = 1;
inline constexpr s32 GUC_LOG_LEVEL_MAX = 5;

struct guc_log_relay {
    void* map;  // set while the relay is open
    bool started;
    work_item flush_work;
    relay_channel* channel;
    vmod::mutex lock;
    u32 full_count;
};

struct vyra_guc_log {
    s32 level;
    vyra_vma* buffer_binding;
    guc_log_relay relay;
    struct {
        u32 sampled_overflow;
        u32 overflow;
        u32 flush;
    } stats[GUC_LOG_SECTIONS];
};

void intel_guc_log_setup_early(vyra_guc_log* log);
[[nodiscard]] int intel_guc_log_create(vyra_guc_log* log);
void intel_guc_log_destroy(vyra_guc_log* log);
// The buffer's GGTT address, 0 without one.
u32 intel_guc_log_ggtt_offset(vyra_guc_log* log);

// 0, -EINVAL above the highest level, or the control message's error (the
// level is then kept).
[[nodiscard]] int intel_guc_log_set_level(vyra_guc_log* log, s32 level);

inline bool intel_guc_log_relay_created(const vyra_guc_log* log) { return log->relay.map != nullptr; }
[[nodiscard]] int intel_guc_log_relay_open(vyra_guc_log* log);
[[nodiscard]] int intel_guc_log_relay_start(vyra_guc_log* log);
[[nodiscard]] int intel_guc_log_relay_flush(vyra_guc_log* log);
void intel_guc_log_relay_close(vyra_guc_log* log);
// The GuC asked for a flush (host message bits 1 and 3).
void intel_guc_log_flush_event(vyra_guc_log* log);

void intel_guc_log_print_stats(vyra_guc_log* log, drm_print_sink* p);
// The buffer four dwords a line; the copy kept after a failed load when
// `failed_load` is set. 0 with nothing to dump.
[[nodiscard]] int intel_guc_log_dump(vyra_guc_log* log, drm_print_sink* p, bool failed_load);

}  // namespace vmod
