// Temporary stand-ins for GuC submission: it is not offered (no platform
// can submit through the GuC yet). Replaced by its real implementation.
#include "drivers/gpu/drm/vyra/gt/uc/stand_ins_uc.h"

#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"

#include <vantu/errno.h>

namespace vmod {

intel_uc_stand_in_record intel_uc_stand_in;

// GuC submission: not offered, so nothing is ever started or reset.
void intel_guc_submission_setup_early(vyra_guc* guc)
{
    guc->can_submit = false;
    guc->wants_submit = false;
}
int intel_guc_submission_bring_up(vyra_guc*) { return 0; }
void intel_guc_submission_tear_down(vyra_guc*) {}
void intel_guc_submission_start(vyra_guc*) {}
void intel_guc_submission_stop(vyra_guc*) {}
void intel_guc_submission_prepare_reset(vyra_guc*) {}
void intel_guc_submission_rewind(vyra_guc*, bool) {}
void intel_guc_submission_finish_reset(vyra_guc*) {}
void intel_guc_submission_cancel_all(vyra_guc*) {}
int intel_guc_wait_outstanding_g2h(vyra_guc*, s32) { return 0; }

namespace {

int stand_in_event(u32* counter, const u32* msg, u32 len)
{
    (*counter)++;
    intel_uc_stand_in.last_payload = len ? msg[0] : 0;
    return 0;
}

}  // namespace

int intel_guc_sched_done_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.sched_done, msg, len);
}
int intel_guc_context_reset_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.context_resets, msg, len);
}
int intel_guc_engine_failure_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.engine_failures, msg, len);
}
int intel_guc_deregister_done_handler(vyra_guc*, const u32* msg, u32 len)
{
    return stand_in_event(&intel_uc_stand_in.deregister_done, msg, len);
}

}  // namespace vmod
