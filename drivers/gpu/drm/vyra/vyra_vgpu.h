// A hypervisor's mediated GPU (Intel GVT-g): the para-virtual information
// page found at load, the host's capabilities, the display-ready notice,
// and the balloon that keeps the global GTT's ranges of other guests from
// ever being allocated here.
#pragma once

#include <drm/drm_mm.h>
#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct gpu_address_space;
struct vyra_device;

// The GTT ranges that belong to other guests: below this guest's mappable
// range, above it up to the aperture's end, between the aperture's end and
// this guest's unmappable range, above that up to the end of the GTT.
inline constexpr u32 vgt_hole_count = 4;

// The device's `vgpu` (the flag itself is `vgpu_active`).
struct vyra_vgpu_state {
    u32 vgpu_caps;  // the host's capability word
    mutex lock;  // "&dev_priv->vgpu.lock"
    drm_mm_block vgt_hole_nodes[vgt_hole_count];
};

// Load: looks for the information page (graphics version 6 on); on a
// mediated GPU sets `vgpu_active` and the capabilities.
void intel_vgpu_probe_host(vyra_device* dev);
// Registration: tells the host the display is ready.
void intel_vgpu_announce_ready(vyra_device* dev);

bool intel_vgpu_host_full_ppgtt(const vyra_device* dev);
bool intel_vgpu_host_hwsp_emulation(const vyra_device* dev);
bool intel_vgpu_host_huge_gtt(const vyra_device* dev);

// The global GTT's set-up and teardown: reserve and release the other
// guests' ranges of the space vm, whose first mappable_end bytes the
// aperture shows. 0, or -EINVAL for a configuration that does not fit the
// GTT, or the allocator's error (everything reserved so far released);
// nothing on bare metal.
[[nodiscard]] int intel_vgt_reserve_holes(gpu_address_space* vm, u64 mappable_end);
void intel_vgt_release_holes(gpu_address_space* vm);

}  // namespace vmod
