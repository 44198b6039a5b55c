// The stand-ins of the GT's later stages: the records they embed in the GT
// until their own code exists, and what they record for tests.
#pragma once

#include <vantu/errno.h>
#include <vantu/list.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Records of the GT's later stages, embedded in the GT record until their
// own code exists: RC6 and frequency control, the batch buffer pool and
// the migration context.

struct intel_context;
struct intel_rc6_state {
    bool enabled;
};
// Frequencies in the hardware's units.
struct intel_rps_state {
    u8 min_freq;
    u8 max_freq;
    s32 waiter_count;  // requests boosted for a waiter, until they retire
};
struct gt_buffer_pool {
    list_head cache_list[4];
    delayed_work_item work;
};
struct gt_migrate {
    intel_context* context;
};

struct gt_engine;
struct vyra_request;

// How often each engine was woken and let go, and its barriers kicked.
s32 intel_gt_stand_in_engine_wakerefs(gt_engine* engine);
u32 intel_gt_stand_in_engine_kicks(gt_engine* engine);

// Retires and idle waits of the GT; the wait calls hook (when set) and
// returns wait_result; the wedged check returns wedged.
struct intel_gt_stand_in_idle_record {
    u32 retires;
    u32 waits;
    void (*hook)();
    int wait_result;
    int wedged;
};
extern intel_gt_stand_in_idle_record intel_gt_stand_in_idle;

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
    u32 pm_unmasked_bits;
    u32 pm_identity_clears;
};
extern intel_gt_irq_stand_in_record intel_gt_stand_in_irq;

// The later stages' calls: reset set-ups (one per early set-up), hardware
// engine resets, power-sharing registrations less unregistrations.
struct intel_gt_stand_in_stage_record {
    u32 setup_early;
    u32 engine_resets;
    s32 registered;  // register less unregister
};
extern intel_gt_stand_in_stage_record intel_gt_stand_in_stages;

// GEM initialisation's calls into the GT: what every engine back end's
// set-up answers (-EIO unless set: the engines cannot run, so bring-up
// fails and the load goes on with the GT wedged), the wedges declared, and
// the suspend and resume steps.
struct vyra_gt;
struct intel_gt_stand_in_boot_record {
    int backend_result = -EIO;
    u32 wedge_calls = 0;
    u32 suspend_prepares = 0;
    u32 suspend_lates = 0;
    u32 resumes = 0;
    u32 engine_registers = 0;
    u32 chipset_flushes = 0;
};
extern intel_gt_stand_in_boot_record intel_gt_stand_in_boot;

// Services of other areas with no code of their own yet: the GT's
// wake state, power sharing of graphics version 5, an engine offered to
// clients, forcewake domains of absent engines.
struct intel_uncore_unit;
bool intel_gt_awake(vyra_gt* gt);
void intel_gt_ips_register(vyra_gt* gt);
void intel_gt_ips_unregister(vyra_gt* gt);
void intel_engine_add_user(gt_engine* engine);
void intel_uncore_prune_engine_fw(intel_uncore_unit* uncore, vyra_gt* gt);

}  // namespace vmod
