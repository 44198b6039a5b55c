// What the GT stand-ins record, and the engines and requests they make
// for the tests of GPU memory, until the GT code exists.
#pragma once

#include <vantu/errno.h>
#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_request;

// GPU TLB invalidations asked for so far.
extern u32 intel_gt_stand_in_tlb_invalidations;
// Drains of aperture writes and fault reports asked for so far.
extern u32 intel_gt_stand_in_ggtt_drains;
extern u32 intel_gt_stand_in_fault_reports;
// Whether the GuC firmware counts as available, and the GuC's WOPCM size.
extern bool intel_gt_stand_in_guc_available;
extern u32 intel_gt_stand_in_wopcm_guc_size;
// The GT reset's flag word.
extern unsigned long intel_gt_stand_in_reset_flags;

// The engines the GT has (a bit per id, at most four); each engine stands
// for itself only and has a kernel timeline of its own.
extern u32 intel_gt_stand_in_engine_mask;
inline constexpr u32 intel_gt_stand_in_engine_count = 4;
// How often each engine was woken and let go, and its barriers kicked.
s32 intel_gt_stand_in_engine_wakerefs(gt_engine* engine);
u32 intel_gt_stand_in_engine_kicks(gt_engine* engine);

// A request of the engine (null: no engine) on a timeline of its own, or
// on the engine's kernel timeline; its fence has not signalled. Freed with
// its fence's last reference.
vyra_request* intel_gt_stand_in_request(gt_engine* engine, bool kernel_context);
// Signals the request's fence.
void intel_gt_stand_in_request_complete(vyra_request* rq);
// The fences the request waited for, in order (no references kept).
u32 intel_gt_stand_in_request_awaits(vyra_request* rq);
const void* intel_gt_stand_in_request_await(vyra_request* rq, u32 i);

// The engine class a request reports (0 until set), and the priority
// the scheduler hook was last given for it.
void intel_gt_stand_in_request_set_class(vyra_request* rq, u16 uabi_class);
s32 intel_gt_stand_in_request_priority(vyra_request* rq);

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

// GEM initialisation's calls into the GT: the bring-up's result (-EIO
// unless set), the wedged GT, the firmware images' fetches, clean-ups and
// upload sizes, and the suspend and resume steps.
struct vyra_gt;
struct intel_gt_stand_in_boot_record {
    int bring_up_result = -EIO;
    u32 bring_ups = 0;
    vyra_gt* wedged = nullptr;
    u32 wedge_calls = 0;
    u32 fw_fetches = 0;
    u32 fw_cleanups = 0;
    u32 guc_upload_size = 0;
    u32 huc_upload_size = 0;
    u32 suspend_prepares = 0;
    u32 suspend_lates = 0;
    u32 resumes = 0;
    u32 engine_registers = 0;
    u32 chipset_flushes = 0;
};
extern intel_gt_stand_in_boot_record intel_gt_stand_in_boot;

}  // namespace vmod
