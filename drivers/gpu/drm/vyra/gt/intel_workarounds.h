// Workarounds as the GT and engine set-up use them: the GT list applied and
// verified at hardware init, each engine's lists built at bring-up, applied
// at restart and emitted into default context images.
#pragma once

namespace vmod {

struct gt_engine;
struct vyra_gt;
struct vyra_request;
struct wa_list;

void intel_gt_apply_workarounds(vyra_gt* gt);
bool intel_gt_verify_workarounds(vyra_gt* gt, const char* from);
void intel_engine_setup_workarounds(gt_engine* engine);
void intel_engine_setup_whitelist(gt_engine* engine);
void intel_engine_setup_ctx_workarounds(gt_engine* engine);
void intel_engine_apply_workarounds(gt_engine* engine);
void intel_engine_apply_whitelist(gt_engine* engine);
[[nodiscard]] int intel_engine_emit_ctx_wa(vyra_request* rq);
void intel_wa_list_free(wa_list* wal);

}  // namespace vmod
