// Temporary stand-ins for display power and clocks, which are not built
// yet. Each is replaced by its real implementation.
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"

namespace vmod {

// The raw clock is read from the PCH or the display's clock straps; until
// that code exists nothing is known about it.
u32 intel_read_rawclk(vyra_device*) { return 0; }

}  // namespace vmod
