// The stand-ins of the GT's later stages: the records they embed in the GT
// until their own code exists, and what they record for tests.
#pragma once

#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct gt_engine;
struct vyra_request;
struct vyra_gt;


// Retires and idle waits of GEM; the wait calls hook (when set) and
// returns wait_result.
struct intel_gt_stand_in_idle_record {
    u32 retires;
    u32 waits;
    void (*hook)();
    int wait_result;
};
extern intel_gt_stand_in_idle_record intel_gt_stand_in_idle;

// GEM initialisation's calls into the GT: what the legacy-ring back
// end's set-up answers (-EIO unless set: the engines cannot run, so bring-up
// fails and the load goes on with the GT wedged).
struct intel_gt_stand_in_boot_record {
    int backend_result = -EIO;
    u32 chipset_flushes = 0;
};
extern intel_gt_stand_in_boot_record intel_gt_stand_in_boot;

// Services of other areas with no code of their own yet: forcewake
// domains of absent engines.
struct intel_uncore_unit;
void intel_uncore_prune_engine_fw(intel_uncore_unit* uncore, vyra_gt* gt);


}  // namespace vmod
