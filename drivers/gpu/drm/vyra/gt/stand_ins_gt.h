// What the GT stand-ins record, for the tests of GPU memory until the GT
// code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

// GPU TLB invalidations asked for so far.
extern u32 intel_gt_stand_in_tlb_invalidations;

// What reached the GT's interrupt side: the bank resets and post-installs
// of each style, the handlers with the last value each was given, the
// engines' hooks by class and the bits unmasked.
struct intel_gt_irq_stand_in_record {
    u32 resets[3];  // gen5, gen8, gen11 style
    u32 postinstalls[3];
    u32 gt_iir_calls;
    u32 last_gt_iir;
    u32 master_calls;
    u32 last_master_ctl;
    u32 pm_iir_calls;
    u32 last_pm_iir;
    u32 pcu_events;
    u32 engine_irqs[2];  // by class: render, video
    u32 enabled_bits;
};
extern intel_gt_irq_stand_in_record intel_gt_stand_in_irq;

// The load and teardown stages that reached the GT.
struct intel_gt_stand_in_stage_record {
    u32 setup_early;
    u32 engine_resets;
    s32 registered;  // register less unregister
    u32 final_releases;
};
extern intel_gt_stand_in_stage_record intel_gt_stand_in_stages;

}  // namespace vmod
