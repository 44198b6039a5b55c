// LVDS panels.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct intel_encoder;
struct vyra_device;

// The LVDS panel output, when the VBT and the port say one is there.
void intel_lvds_output_init(vyra_device* dev);
// The first LVDS encoder of the device, or null.
intel_encoder* intel_lvds_find_encoder(vyra_device* dev);
// The LVDS output drives a dual-link panel; false without LVDS.
bool intel_lvds_dual_link_in_use(const vyra_device* dev);
// Whether the LVDS port register's output is on; *pipe is the pipe it
// selects, on or off.
bool intel_lvds_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe);

}  // namespace vmod
