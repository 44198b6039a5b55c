// Temporary stand-ins for the steps of the power-management operations
// whose subsystems are not built yet (stand_ins_pm.cpp). Each is defined
// weak, so that the real one replaces it as soon as it is linked in.
#pragma once

namespace vmod {

struct vyra_device;

// GEM and the GTT.
void vyra_gem_freeze(vyra_device* dev);
// Late freeze: shrink every object and drain the freed ones; then every
// object on the shrink list into the CPU read and write domains.
void vyra_gem_shrink_and_drain(vyra_device* dev);
void vyra_gem_shrink_list_to_cpu_domain(vyra_device* dev);
void vyra_ggtt_suspend(vyra_device* dev);
[[nodiscard]] int vyra_ggtt_enable_hw(vyra_device* dev);
void vyra_ggtt_resume(vyra_device* dev);
// The GT.
void intel_gt_check_and_clear_faults(vyra_device* dev);
void intel_gt_runtime_suspend(vyra_device* dev);
void intel_gt_runtime_resume(vyra_device* dev);
void intel_gt_reset_all_engines(vyra_device* dev);
// The display's scratch and arbitration registers.
void vyra_display_regs_save(vyra_device* dev);
void vyra_display_regs_restore(vyra_device* dev);

}  // namespace vmod
