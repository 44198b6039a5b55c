// The GT as the rest of the driver sees it: the record of a device, its
// load and teardown stages, and what it answers about itself.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;
struct gpu_address_space;
struct intel_uncore_unit;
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

// Load stages, in the driver load's order: early software set-up; the MMIO
// set-up once the register window is mapped (0 or an error); the hardware
// set-up on the device's global GTT; the local-memory region (0 or an
// error).
void intel_gt_setup_early(vyra_gt* gt, vyra_device* dev);
[[nodiscard]] int intel_gt_setup_mmio(vyra_gt* gt);
void intel_gt_setup_hw_early(vyra_gt* gt);
[[nodiscard]] int intel_gt_probe_local_memory(vyra_gt* gt);
// The GT's workaround list, built at load.
void intel_gt_init_workarounds(vyra_device* dev);
// Resets the engines of the mask (all ones: every engine) at the hardware.
void intel_gt_hw_reset_engines(vyra_gt* gt, u32 engine_mask);
inline constexpr u32 ALL_ENGINES = ~0u;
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
u32 intel_gt_cmd_parser_version(vyra_gt* gt);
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
// The HuC firmware's state: 0 or 1 (authenticated), or a negative error.
int intel_huc_check_status(vyra_gt* gt);
// Engine classes (bit per user class) with an engine that isolates
// contexts.
u32 intel_gt_isolation_class_mask(vyra_gt* gt);
// The command streamers' timestamp frequency in Hz.
u32 intel_gt_cs_timestamp_hz(vyra_gt* gt);

}  // namespace vmod
