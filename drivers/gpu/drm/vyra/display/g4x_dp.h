// DisplayPort ports before DDI (the GMCH displays' and the PCH's).
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

namespace vmod {

struct crtc_state;
struct dpll_dividers;
struct intel_dp;
struct intel_encoder;
struct vyra_device;

// DisplayPort and HDMI outputs on the ports of the GMCH and PCH displays;
// the DisplayPort creator says whether it made one.
bool g4x_dp_output_init(vyra_device* dev, output_port_reg port_reg, port port);
void g4x_hdmi_output_init(vyra_device* dev, output_port_reg port_reg, port port);

// The fixed PLL setting of a pre-DDI DP port for the state's link rate
// (1.62 and 2.7 GHz); another rate leaves the state as it is.
void g4x_dp_pick_fixed_dpll(intel_encoder* encoder, crtc_state* cstate);
// VALLEYVIEW/CHERRYVIEW: the 1.62 GHz dividers.
dpll_dividers vlv_dp_fixed_dpll_dividers(const vyra_device* dev);

// Whether the port register's output is on; *pipe is the pipe (PCH
// transcoder) it selects, on or off.
bool g4x_dp_reg_port_enabled(vyra_device* dev, output_port_reg port_reg, port port, pipe* pipe);
// The pipe the port drives, or -1 when it is off.
int g4x_dp_port_pipe_if_on(intel_dp* dp);

}  // namespace vmod
