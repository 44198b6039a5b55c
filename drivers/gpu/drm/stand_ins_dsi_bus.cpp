// Temporary stand-in for the MIPI DSI bus of the legacy and DSI outputs.
#include <drm/drm_mipi_dsi.h>

namespace vmod {

int mipi_dsi_bus_init_call() { return 0; }

}  // namespace vmod
