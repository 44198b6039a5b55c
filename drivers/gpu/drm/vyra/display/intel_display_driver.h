// The display at the driver's load and teardown: the set-up before
// interrupts (the VBT, the display's work queues, its global state), the
// set-up before GEM (PLLs, CRTCs, planes, outputs, the hardware state read
// out), the final step (the initial commit), registration with the host,
// and each step's reverse.
#pragma once

namespace vmod {

struct vyra_device;

// 0 or a negative error; each undoes its own partial work on failure.
[[nodiscard]] int intel_display_setup_noirq(vyra_device* dev);
[[nodiscard]] int intel_display_setup_nogem(vyra_device* dev);
[[nodiscard]] int intel_display_setup_final(vyra_device* dev);
void intel_display_register(vyra_device* dev);
void intel_display_unregister(vyra_device* dev);
// The reverses, in teardown order: teardown, then noirq's, then nogem's.
void intel_display_teardown(vyra_device* dev);
void intel_display_teardown_noirq(vyra_device* dev);
void intel_display_teardown_nogem(vyra_device* dev);
// Shutdown: every DisplayPort MST topology stops.
void intel_dp_mst_topologies_suspend(vyra_device* dev);

}  // namespace vmod
