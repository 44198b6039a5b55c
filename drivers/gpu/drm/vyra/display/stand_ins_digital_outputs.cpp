// Temporary stand-ins for the digital ports of the outputs, which are not
// built yet: no digital port exists, so none of these is reached. Each is
// replaced by a read of the port's record.
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"

namespace vmod {

int intel_dig_port_port(const digital_port*) { return -1; }
bool intel_dig_port_tc_legacy(const digital_port*) { return false; }

}  // namespace vmod
