// The MIPI DSI bus.
#pragma once

namespace vmod {

// Registers the MIPI DSI bus type: an init call of start-up.
int mipi_dsi_bus_init_call();

}  // namespace vmod
