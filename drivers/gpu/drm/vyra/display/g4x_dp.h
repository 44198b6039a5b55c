// DisplayPort ports before DDI (the GMCH displays' and the PCH's).
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <vantu/types.h>

namespace vmod {

enum intel_hotplug_result : s32;
struct crtc_state;
struct driver_connector;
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

// What the DisplayPort and HDMI ports before DDI share.
// The pipes an encoder on the port may drive.
u8 g4x_port_pipe_mask(const vyra_device* dev, port port);
// A vblank of the pipe when it exists (else a warning) and runs.
void g4x_port_wait_vblank_if_active(vyra_device* dev, pipe pipe);
// Pipe A's CPU and PCH FIFO underrun reporting, around moving a port to
// transcoder A.
void g4x_port_pipe_a_underruns_report(vyra_device* dev, bool on);
// CHERRYVIEW: the data lanes put in soft reset (under the sideband lock).
void chv_port_lanes_soft_reset(intel_encoder* encoder, const crtc_state* old_cstate);
// A re-detection that found nothing new on the connector's first attempt
// is retried.
intel_hotplug_result g4x_port_retry_unchanged(intel_hotplug_result result, const driver_connector* connector);

}  // namespace vmod
