// LSPCON: the level shifter and protocol converter that turns a DP port's
// output into HDMI.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct digital_port;
struct lspcon_state;

// Finds the converter on the port, settles it in PCON mode and reads its
// vendor: whether it is now active.
bool intel_lspcon_probe_and_init(digital_port* port);
// Whether the active converter takes HDR metadata (sets hdr_capable).
void intel_lspcon_probe_hdr(digital_port* port);
// The name of a mode: "INVALID", "LS" or "PCON".
const char* intel_lspcon_mode_name(s32 mode);
// Before the DP sink is set to D0 and at detection: lets the converter
// settle in its mode.
void intel_lspcon_on_resume(digital_port* port);
// Waits for the protocol-converter mode of an active converter.
void intel_lspcon_back_to_pcon(lspcon_state* lspcon);

}  // namespace vmod
