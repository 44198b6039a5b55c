// Temporary stand-ins for the GuC's service that has no code yet: GuC
// submission and its messages. They record what reached them for tests.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_guc;
struct vyra_vma;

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

// What the stand-ins saw: the GuC events handed to submission by action,
// with the last payload's first dword.
struct intel_uc_stand_in_record {
    u32 sched_done;
    u32 context_resets;
    u32 engine_failures;
    u32 deregister_done;
    u32 last_payload;
};
extern intel_uc_stand_in_record intel_uc_stand_in;

}  // namespace vmod
