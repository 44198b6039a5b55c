// The analog (VGA) output.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct intel_encoder;
struct vyra_device;

// The analog output, unless the DAC is fused off.
void intel_crt_output_init(vyra_device* dev);
// Display version 5 on: the hotplug sense settings into the DAC register,
// and a detection cycle before the next sense (also after resume).
void intel_crt_adpa_reset(intel_encoder* encoder);
// Whether the analog port register's output is on; *pipe is the pipe it
// selects, on or off.
bool intel_crt_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe);

}  // namespace vmod
