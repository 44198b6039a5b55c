// LSPCON: the level shifter and protocol converter that turns a DP port's
// output into HDMI.
#pragma once

namespace vmod {

struct digital_port;
struct lspcon_state;

// Before the DP sink is set to D0 and at detection: lets the converter
// settle in its mode.
void intel_lspcon_on_resume(digital_port* port);
// Waits for the protocol-converter mode of an active converter.
void intel_lspcon_back_to_pcon(lspcon_state* lspcon);

}  // namespace vmod
