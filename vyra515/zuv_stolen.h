// Stolen-memory detection. The range it finds is what the driver reads
// (declared with the driver's needs of the host integration).
#pragma once

#include "drivers/gpu/drm/vyra/vyra_host_integration.h"

namespace vmod {

// Scans bus 0 for the Intel display device and records its stolen range in
// zuv_stolen_range.
void zuv_stolen_scan();

}  // namespace vmod
