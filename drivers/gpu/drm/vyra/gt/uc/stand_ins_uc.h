// Temporary stand-ins for the GuC's services that have no code yet (the
// log, the additional data structure, GuC submission and its messages,
// SLPC) and for the HuC. Each keeps the record its owner embeds in the GuC
// or the microcontroller record, and records what reached it for tests.
#pragma once

#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_fw.h"

#include <vantu/types.h>

namespace vmod {

struct vyra_guc;
struct vyra_vma;

// The GuC log: its level first, and its buffer once created.
struct vyra_guc_log {
    s32 level;
    vyra_vma* vma;
};

// SLPC: the limits frequency control answers with while SLPC runs (MHz;
// never filled yet).
struct vyra_guc_slpc {
    u32 rpn_mhz;
    u32 rp0_mhz;
    u32 rp1_mhz;
    u32 soft_min_mhz;
    u32 soft_max_mhz;
};

// The HuC: its firmware first.
struct vyra_huc {
    vyra_uc_firmware fw;
};

// The log.
void intel_guc_log_setup_early(vyra_guc_log* log);
[[nodiscard]] int intel_guc_log_create(vyra_guc_log* log);
void intel_guc_log_destroy(vyra_guc_log* log);
void intel_guc_log_flush_event(vyra_guc_log* log);
u32 intel_guc_log_ggtt_offset(vyra_guc_log* log);

// The additional data structure.
[[nodiscard]] int intel_guc_ads_create(vyra_guc* guc);
void intel_guc_ads_destroy(vyra_guc* guc);
void intel_guc_ads_rewrite(vyra_guc* guc);
void intel_guc_ads_capture_default(vyra_guc* guc);

// GuC submission, its reset steps and the GuC's messages about contexts.
void intel_guc_submission_setup_early(vyra_guc* guc);
[[nodiscard]] int intel_guc_submission_bring_up(vyra_guc* guc);
void intel_guc_submission_tear_down(vyra_guc* guc);
void intel_guc_submission_start(vyra_guc* guc);
void intel_guc_submission_stop(vyra_guc* guc);
void intel_guc_submission_prepare_reset(vyra_guc* guc);
void intel_guc_submission_rewind(vyra_guc* guc, bool stalled);
void intel_guc_submission_finish_reset(vyra_guc* guc);
void intel_guc_submission_cancel_all(vyra_guc* guc);
[[nodiscard]] int intel_guc_wait_outstanding_g2h(vyra_guc* guc, s32 timeout);
[[nodiscard]] int intel_guc_sched_done_handler(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int intel_guc_context_reset_handler(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int intel_guc_engine_failure_handler(vyra_guc* guc, const u32* msg, u32 len);
[[nodiscard]] int intel_guc_deregister_done_handler(vyra_guc* guc, const u32* msg, u32 len);

// SLPC and RC.
void intel_guc_slpc_setup_early(vyra_guc* guc);
[[nodiscard]] int intel_guc_slpc_bring_up(vyra_guc* guc);
void intel_guc_slpc_tear_down(vyra_guc* guc);
[[nodiscard]] int intel_guc_slpc_start(vyra_guc* guc);
void intel_guc_slpc_unmask_pm_interrupt(vyra_guc* guc);
// Frequency control's limit setters while SLPC runs: 0, -EINVAL or -EIO.
[[nodiscard]] int intel_guc_slpc_limit_max(vyra_guc_slpc* slpc, u32 mhz);
[[nodiscard]] int intel_guc_slpc_limit_min(vyra_guc_slpc* slpc, u32 mhz);
// RC6 handed to the GuC and back: 0, or -EOPNOTSUPP while the GuC does not
// run RC.
[[nodiscard]] int intel_guc_rc_to_guc(vyra_guc* guc);
[[nodiscard]] int intel_guc_rc_to_host(vyra_guc* guc);
struct vyra_uc;
bool intel_uc_uses_guc_rc(vyra_uc* uc);

// The HuC: its firmware is chosen and pinned, nothing is uploaded or
// authenticated yet.
void intel_huc_setup_early(vyra_huc* huc);
[[nodiscard]] int intel_huc_bring_up(vyra_huc* huc);
void intel_huc_tear_down(vyra_huc* huc);
[[nodiscard]] int intel_huc_load_firmware(vyra_huc* huc);
[[nodiscard]] int intel_huc_authenticate(vyra_huc* huc);

// What the stand-ins saw: the GuC events handed to submission by action,
// with the last payload's first dword; the ADS rewrites.
struct intel_uc_stand_in_record {
    u32 sched_done;
    u32 context_resets;
    u32 engine_failures;
    u32 deregister_done;
    u32 last_payload;
    u32 log_flushes;
    u32 ads_rewrites;
};
extern intel_uc_stand_in_record intel_uc_stand_in;

}  // namespace vmod
