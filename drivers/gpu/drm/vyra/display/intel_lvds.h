// LVDS panels.
#pragma once

namespace vmod {

struct vyra_device;

// The LVDS output drives a dual-link panel; false without LVDS.
bool intel_lvds_dual_link_in_use(const vyra_device* dev);

}  // namespace vmod
