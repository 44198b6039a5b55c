// What the digital outputs' stand-ins record, for the tests until the real
// code exists.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct driver_connector;
struct intel_dp;
struct vyra_device;

// DSI panels: installs the DCS backlight functions, 0 when it did. The
// stand-in never does (-ENODEV).
int intel_dsi_dcs_init_backlight_funcs(driver_connector* connector);

}  // namespace vmod
