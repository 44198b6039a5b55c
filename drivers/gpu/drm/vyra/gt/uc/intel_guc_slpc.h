// SLPC: the GT's frequency management run by the GuC. Its shared data page,
// the start after every firmware load (reset event, task-state query, the
// hardware's RP limits, the soft limits kept across loads), parameters and
// queries, the limit setters of frequency control, and the dump.
//
// The shared page is written by the GuC: only its state word, task flags and
// frequency bytes are read, each a fixed field of the page.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct vyra_gt;
struct vyra_guc;
struct vyra_vma;

inline constexpr u32 SLPC_SHARED_DATA_BYTES = 0x2000;

struct vyra_guc_slpc {
    vyra_vma* shared_binding;
    void* shared_map;
    bool can_run;
    bool wants_run;
    u32 rpn_mhz;
    u32 rp0_mhz;
    u32 rp1_mhz;
    u32 soft_min_mhz;  // 0 until set; kept across loads
    u32 soft_max_mhz;
};

// SLPC parameter ids the driver sets.
inline constexpr u32 SLPC_PARAM_GLOBAL_MIN_GT_UNSLICE_FREQ_MHZ = 6;
inline constexpr u32 SLPC_PARAM_GLOBAL_MAX_GT_UNSLICE_FREQ_MHZ = 7;
inline constexpr u32 SLPC_PARAM_IGNORE_EFFICIENT_FREQUENCY = 28;

void intel_guc_slpc_setup_early(vyra_guc_slpc* slpc);
[[nodiscard]] int intel_guc_slpc_bring_up(vyra_guc_slpc* slpc);
void intel_guc_slpc_tear_down(vyra_guc_slpc* slpc);
[[nodiscard]] int intel_guc_slpc_start(vyra_guc_slpc* slpc);

[[nodiscard]] int intel_guc_slpc_param(vyra_guc_slpc* slpc, u32 id, u32 value);
[[nodiscard]] int intel_guc_slpc_query_state(vyra_guc_slpc* slpc);

// Frequency control's limits (MHz): -EINVAL outside [RPn, RP0] or across
// the other soft limit, -EIO when the GuC refused.
[[nodiscard]] int intel_guc_slpc_limit_max(vyra_guc_slpc* slpc, u32 mhz);
[[nodiscard]] int intel_guc_slpc_limit_min(vyra_guc_slpc* slpc, u32 mhz);

[[nodiscard]] int intel_guc_slpc_print_info(vyra_guc_slpc* slpc, drm_print_sink* p);
// The PM interrupt the GuC's frequency management needs.
void intel_guc_slpc_unmask_pm_interrupt(vyra_gt* gt);

vyra_guc* slpc_to_guc(vyra_guc_slpc* slpc);

}  // namespace vmod
