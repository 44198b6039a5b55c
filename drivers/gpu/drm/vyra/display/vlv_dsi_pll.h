// The DSI PLL of the BROXTON/GEMINILAKE DSI outputs, as far as the display
// core reads it.
#pragma once

namespace vmod {

struct vyra_device;

// The PLL runs (enabled and locked) with a clock select for port A (and,
// on BROXTON, for port C); a missing select is reported as a bad divider.
bool bxt_dsi_pll_running(vyra_device* dev);

}  // namespace vmod
