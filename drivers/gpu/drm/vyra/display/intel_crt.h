// The analog (VGA) output.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct vyra_device;

// Whether the analog port register's output is on; *pipe is the pipe it
// selects, on or off.
// The analog output, when the platform has one.
void intel_crt_output_init(vyra_device* dev);

bool intel_crt_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, pipe* pipe);

struct intel_encoder;
// Puts an analog encoder's hot-plug settings back after the display well
// was off.
void intel_crt_adpa_reset(intel_encoder* encoder);

}  // namespace vmod
