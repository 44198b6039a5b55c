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
// own code exists: RC6 and frequency control.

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

// What reached frequency control from the interrupt side: the PM IIR
// handler with the last value it was given, the PCU events.
struct intel_gt_irq_stand_in_record {
    u32 pm_iir_calls;
    u32 last_pm_iir;
    u32 pcu_events;
};
extern intel_gt_irq_stand_in_record intel_gt_stand_in_irq;

// Power-sharing registrations less unregistrations.
struct intel_gt_stand_in_stage_record {
    s32 registered;
};
extern intel_gt_stand_in_stage_record intel_gt_stand_in_stages;

// GEM initialisation's calls into the GT: what the legacy-ring back
// end's set-up answers (-EIO unless set: the engines cannot run, so bring-up
// fails and the load goes on with the GT wedged).
struct intel_gt_stand_in_boot_record {
    int backend_result = -EIO;
    u32 chipset_flushes = 0;
};
extern intel_gt_stand_in_boot_record intel_gt_stand_in_boot;

// Services of other areas with no code of their own yet: power sharing of
// graphics version 5, forcewake domains of absent engines.
struct intel_uncore_unit;
void intel_gt_ips_register(vyra_gt* gt);
void intel_gt_ips_unregister(vyra_gt* gt);
void intel_uncore_prune_engine_fw(intel_uncore_unit* uncore, vyra_gt* gt);

// RC6 and frequency control around the GT's wake state and resume: what
// they do when the GT wakes and idles, the state reset and start of a
// resume, the frequency interrupts quietened.
void intel_rc6_on_gt_awake(intel_rc6_state* rc6);
void intel_rc6_on_gt_idle(intel_rc6_state* rc6);
void intel_rc6_reset_state(intel_rc6_state* rc6);
void intel_rc6_start(intel_rc6_state* rc6);
void intel_rps_on_gt_awake(intel_rps_state* rps);
void intel_rps_on_gt_idle(intel_rps_state* rps);
void intel_rps_quiet_irqs(intel_rps_state* rps);
void intel_rps_start(intel_rps_state* rps);

}  // namespace vmod
