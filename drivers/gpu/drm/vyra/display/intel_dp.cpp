// DisplayPort port state: the port behind a DP record and its panel kind.
#include "drivers/gpu/drm/vyra/display/intel_dp.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

digital_port* dp_to_dig_port(intel_dp* dp) { return container_of(dp, &digital_port::dp); }

vyra_device* dp_to_device(intel_dp* dp) { return encoder_device(&dp_to_dig_port(dp)->encoder); }

bool intel_dp_is_edp(intel_dp* dp) { return dp_to_dig_port(dp)->encoder.type == INTEL_OUTPUT_EDP; }

}  // namespace vmod
