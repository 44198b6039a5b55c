// The GT as the rest of the driver sees it: the record of a device, its
// load and teardown stages, and what it answers about itself.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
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
// Keeps the engine awake (intel_engine_pm.h); the put parks it at once when
// it was the last holder, the delayed put after that many jiffies.
void intel_engine_wake_get(gt_engine* engine);
void intel_engine_wake_put(gt_engine* engine);
void intel_engine_pm_put_delay(gt_engine* engine, u32 delay);
// Sends a kernel-context request so that pending idle barriers retire:
// 0, -EINTR or the request's error (an engine that sleeps has none).
[[nodiscard]] int intel_engine_kick_barriers(gt_engine* engine);

// A wait's time-out (jiffies) that never ends; whether the GT is wedged for
// good: 0, -EIO, or -EINTR when interrupted while a reset runs.
inline constexpr s32 intel_gt_wait_no_limit = 0x7fffffff;
[[nodiscard]] int intel_gt_terminally_wedged(vyra_gt* gt);
// The GT reset's flag word; bit VYRA_RESET_MODESET says a display reset is
// in progress. Whoever sets a bit wakes the bit's waiters (bit_wake).
inline constexpr s32 VYRA_RESET_MODESET = 1;
unsigned long* intel_gt_reset_flags(vyra_gt* gt);
// Sends a kernel-context request on every engine so that idle barriers
// retire.
void intel_gt_kick_all_barriers(vyra_gt* gt);
// Load stages, in the driver load's order: early software set-up (the GT
// starts wedged until its first successful resume); the MMIO set-up once
// the register window is mapped: clocks, topology, steering and the engine
// set from the fuses (0 or -ENOMEM); the device's global GTT; the
// local-memory region (0 or an error).
void intel_gt_setup_early(vyra_gt* gt, vyra_device* dev);
[[nodiscard]] int intel_gt_setup_mmio(vyra_gt* gt);
struct gpu_ggtt;
void intel_gt_attach_ggtt(vyra_gt* gt, gpu_ggtt* ggtt);
[[nodiscard]] int intel_gt_probe_local_memory(vyra_gt* gt);
// Programs what the GT needs after a reset or resume (workarounds,
// swizzling, quiesced legacy rings, PPGTT, microcontrollers, global MOCS):
// 0 or an error.
[[nodiscard]] int intel_gt_init_hardware(vyra_gt* gt);
// Clears the error registers (the engines of the mask on versions 6 and 7).
void intel_gt_clear_error_regs(vyra_gt* gt, u32 engine_mask);
// A multicast register read from an instance that is present; forcewake
// held.
struct vyra_reg;
u32 intel_gt_read_steered_fw(vyra_gt* gt, vyra_reg reg);
// Waits until the GT has no requests left (time-out in jiffies): 0, -EINTR
// or another negative error.
[[nodiscard]] int intel_gt_wait_until_idle(vyra_gt* gt, s32 timeout);
// The GT's workaround list, built at load.
void intel_gt_init_workarounds(vyra_device* dev);
// Resets the engines of the mask (all ones: every engine) at the hardware
// with the platform's method: 0, -ETIMEDOUT or -ENODEV (no method).
[[nodiscard]] int intel_gt_hw_reset_engines(vyra_gt* gt, u32 engine_mask);
inline constexpr u32 ALL_ENGINES = ~0u;
// The reset-protected section of a fault handler: 0 with *srcu set, or
// -EINTR/-EIO when a reset is in progress or the GT is wedged for good.
[[nodiscard]] int intel_gt_reset_trylock(vyra_gt* gt, int* srcu);
void intel_gt_reset_unlock(vyra_gt* gt, int srcu);
// Flushes the chipset's write buffers (before graphics version 6).
void intel_gt_flush_chipset_cache(vyra_gt* gt);
// GEM initialisation: the GT's bring-up (0, or -EIO when the GPU cannot be
// used); a GT that failed is declared wedged and stays so.
[[nodiscard]] int intel_gt_bring_up(vyra_gt* gt);
bool intel_gt_is_wedged(vyra_gt* gt);
void intel_gt_declare_wedged(vyra_gt* gt);
// The microcontrollers' firmware images: fetched before the WOPCM is laid
// out, released by the GEM clean-up; the bytes each upload takes (0 unless
// the image is available).
void intel_uc_fetch_firmwares(vyra_gt* gt);
void intel_uc_cleanup_firmwares(vyra_gt* gt);
u32 intel_gt_guc_fw_upload_size(vyra_gt* gt);
u32 intel_gt_huc_fw_upload_size(vyra_gt* gt);
// Suspend and resume of the GT (the resume: 0, 1 for a GT wedged for good,
// or an error; the GT is left wedged on failure).
void intel_gt_suspend_begin(vyra_gt* gt);
void intel_gt_suspend_finish(vyra_gt* gt);
[[nodiscard]] int intel_gt_resume_system(vyra_gt* gt);
// The GT workaround list, freed at the final release.
void intel_gt_free_workarounds(vyra_device* dev);
void intel_gt_register(vyra_gt* gt);
void intel_gt_unregister(vyra_gt* gt);
// Teardown: the GEM removal and release call remove and release; the
// final release comes last, after a failed load as well.
void intel_gt_remove(vyra_gt* gt);
void intel_gt_release(vyra_gt* gt);
void intel_gt_final_release(vyra_gt* gt);
// "available engines" and the topology lines.
void intel_gt_print_info(vyra_gt* gt, drm_print_sink* p);

// What clients are told about the GT (the parameter query).
bool intel_gt_reset_supported(vyra_gt* gt);
// Engines can be reset one by one.
bool intel_gt_engine_reset_supported(vyra_gt* gt);
// 10 when an engine parses commands, else 0.
u32 cmd_parser_version(vyra_device* dev);
// The slices, subslices and EUs the GT found; all 0 without that knowledge.
struct intel_gt_topology {
    u32 slice_mask;
    u32 subslice_total;
    u32 eu_total;
    u32 min_eu_in_pool;
    u32 subslice_stride;      // bytes of one slice's subslice mask
    u8 subslice_mask0[4];     // the first bytes of slice 0's subslice mask
};
void intel_gt_topology_summary(vyra_gt* gt, intel_gt_topology* out);
// Engine classes (bit per user class) with an engine that isolates
// contexts: every context there starts from the recorded default image.
u32 intel_gt_isolation_class_mask(vyra_gt* gt);
// The command streamers' timestamp frequency in Hz.
u32 intel_gt_cs_timestamp_hz(vyra_gt* gt);

}  // namespace vmod
