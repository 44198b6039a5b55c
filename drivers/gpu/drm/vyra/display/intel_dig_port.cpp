// Reads of a digital port's record for the display power code.
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"

namespace vmod {

int intel_dig_port_port(const digital_port* dig_port) { return dig_port->encoder.port; }

bool intel_dig_port_tc_legacy(const digital_port* dig_port) { return dig_port->tc_legacy_port; }

}  // namespace vmod
