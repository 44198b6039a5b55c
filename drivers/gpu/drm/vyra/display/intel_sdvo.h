// SDVO and HDMI ports before DDI.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct vyra_device;

// An SDVO output on the port's register: whether a chip answered and an
// output was set up.
bool intel_sdvo_output_init(vyra_device* dev, output_port_reg port_reg, port port);

// Whether the SDVO/HDMI port register's output is on; *pipe is the pipe
// (PCH transcoder) it selects, on or off.
bool intel_sdvo_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe);

}  // namespace vmod
