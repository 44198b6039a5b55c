// What GPU memory needs of the GT until the GT code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct gt_engine;
struct intel_uncore_unit;
struct list_head;
struct llist_list;
struct vyra_device;
struct vyra_gt;

vyra_gt* to_gt(vyra_device* dev);
vyra_device* intel_gt_device(vyra_gt* gt);
intel_uncore_unit* intel_gt_uncore(vyra_gt* gt);
// The GT's own address space (the per-process GTT its contexts share, or
// the global GTT); null until the GT has one.
gpu_address_space* intel_gt_vm(vyra_gt* gt);
// Invalidates the GPU TLBs of every engine and waits for it.
void intel_gt_invalidate_tlbs(vyra_gt* gt);
// Makes CPU writes through the GTT aperture visible to the GPU.
void intel_gt_drain_ggtt_writes(vyra_gt* gt);
// Reports and clears the GPU's page-fault registers.
void intel_gt_report_and_clear_faults(vyra_gt* gt);
// VMAs whose last user closed them, until the GT parks; the list's lock is
// an interrupt-off section.
list_head* intel_gt_closed_vmas(vyra_gt* gt);
// The GuC firmware is at least available (status 5 on).
bool intel_gt_guc_fw_available(vyra_gt* gt);
// The GuC's part of the WOPCM layout, in bytes (0 without one).
u32 intel_gt_wopcm_guc_size(vyra_gt* gt);

// Engines as activity tracking sees them.
u32 intel_gt_engine_mask(vyra_gt* gt);  // a bit per engine id
gt_engine* intel_gt_engine(vyra_gt* gt, u32 id);
vyra_gt* intel_engine_gt(gt_engine* engine);
// The physical engines an engine stands for (a bit per engine id).
u32 intel_engine_mask(const gt_engine* engine);
// The fence context of the timeline of the engine's kernel context.
u64 intel_engine_kernel_timeline_context(gt_engine* engine);
// Idle barriers waiting for the next kernel-context request (a lock-free
// list).
llist_list* intel_engine_idle_barriers(gt_engine* engine);
// Keeps the engine awake; the put releases at once, the delayed put after
// that many jiffies.
void intel_engine_pm_get(gt_engine* engine);
void intel_engine_pm_put(gt_engine* engine);
void intel_engine_pm_put_delay(gt_engine* engine, u32 delay);
// Sends a kernel-context request so that pending idle barriers retire:
// 0, -EINTR or the request's error.
[[nodiscard]] int intel_engine_kick_barriers(gt_engine* engine);

}  // namespace vmod
