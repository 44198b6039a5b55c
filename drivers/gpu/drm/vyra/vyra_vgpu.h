// A hypervisor's mediated GPU: the parts of the global GTT that belong to
// other guests are held back.
#pragma once

namespace vmod {

struct gpu_ggtt;

// As a virtual GPU, reserves the ranges outside this guest's share: 0, or
// -EINVAL for a configuration that does not fit; nothing otherwise.
[[nodiscard]] int vyra_vgpu_balloon(gpu_ggtt* ggtt);
void vyra_vgpu_deballoon(gpu_ggtt* ggtt);

}  // namespace vmod
