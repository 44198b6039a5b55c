// Temporary stand-ins for services of the display core that the display
// power code calls and that are not built yet. Each is replaced by its real
// implementation.
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

// The VGA plane is not touched yet, so its MSR needs no rewrite.
void intel_vga_msr_rewrite(vyra_device*) {}

// No pipe is forced on yet (the I830 pipes quirk).
void i830_pipe_force_on(vyra_device*, int) {}
void i830_pipe_force_off(vyra_device*, int) {}

// Each port has the PHY of its own letter.
int intel_phy_of_port(const vyra_device*, int port) { return port; }

// The Type-C PHYs: C-F on ICELAKE, D-I on TIGERLAKE, D-G (TC1-TC4) on
// display version 13; none on the other platforms.
bool intel_phy_is_tc(const vyra_device* dev, int phy)
{
    if (DISPLAY_VER(dev) >= 13)
        return phy >= 3 && phy <= 6;
    if (IS_PLATFORM(dev, INTEL_TIGERLAKE))
        return phy >= 3 && phy <= 8;
    if (IS_PLATFORM(dev, INTEL_ICELAKE))
        return phy >= 2 && phy <= 5;
    return false;
}

}  // namespace vmod
