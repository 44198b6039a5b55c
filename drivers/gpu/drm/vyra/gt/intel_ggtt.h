// The global GTT at the driver's load and teardown: probe, hardware set-up
// (address space, aperture, fence registers), enable, teardown and the late
// teardown; and the fence registers clients may use.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gpu_ggtt;
struct vyra_device;

[[nodiscard]] int intel_ggtt_detect(vyra_device* dev);
[[nodiscard]] int intel_ggtt_hw_setup(vyra_device* dev);
[[nodiscard]] int intel_ggtt_hw_enable(vyra_device* dev);
void intel_ggtt_teardown(vyra_device* dev);
void intel_ggtt_late_teardown(vyra_device* dev);
// Fence registers of the global GTT available to clients.
u32 intel_ggtt_client_fence_count(vyra_device* dev);

}  // namespace vmod
