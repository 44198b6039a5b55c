// Which PHY drives a port, what kind of PHY it is, a port's Type-C index,
// and the power domains of a port's lanes and AUX channel.
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/printk.h>

namespace vmod {

// First rule that applies.
phy intel_phy_of_port(const vyra_device* dev, port port)
{
    // Order matters: PORT_H also satisfies the PORT_D tests below, so it must be caught here. With
    // display version 13, PORT_H gives PHY_D and PORT_I gives PHY_E, while PORT_D to PORT_G go on
    // to the next rule and become PHY_F to PHY_I.
    if (DISPLAY_VER(dev) >= 13 && port >= PORT_H)
        return static_cast<phy>(PHY_D + (port - PORT_H));
    if (DISPLAY_VER(dev) >= 13 && port >= PORT_D)
        return static_cast<phy>(PHY_F + (port - PORT_D));
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S) && port >= PORT_D)
        return static_cast<phy>(PHY_B + (port - PORT_D));
    if ((IS_PLATFORM(dev, INTEL_DG1) || IS_PLATFORM(dev, INTEL_ROCKETLAKE)) && port >= PORT_D)
        return static_cast<phy>(PHY_C + (port - PORT_D));
    if ((IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE)) && port == PORT_D)
        return PHY_A;
    // The numbers match one to one, and PORT_NONE (-1) comes out as PHY_NONE (-1).
    return static_cast<phy>(PHY_A + (port - PORT_A));
}

bool intel_phy_uses_combo(const vyra_device* dev, phy phy)
{
    // PHY_NONE is -1 and would pass each of the upper-bound tests below, so it has to be refused
    // first.
    if (phy == PHY_NONE || IS_PLATFORM(dev, INTEL_DG2))
        return false;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return phy <= PHY_E;
    if (IS_PLATFORM(dev, INTEL_DG1) || IS_PLATFORM(dev, INTEL_ROCKETLAKE))
        return phy <= PHY_D;
    if (IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE))
        return phy <= PHY_C;
    if (DISPLAY_VER(dev) >= 11)
        return phy <= PHY_B;
    return false;
}

bool intel_phy_is_tc(const vyra_device* dev, phy phy)
{
    if (IS_PLATFORM(dev, INTEL_DG2))
        return false;
    // These are the PHYs that intel_phy_of_port gives to PORT_D to PORT_G on version 13.
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P))
        return phy >= PHY_F && phy <= PHY_I;
    if (IS_PLATFORM(dev, INTEL_TIGERLAKE))
        return phy >= PHY_D && phy <= PHY_I;
    if (IS_PLATFORM(dev, INTEL_ICELAKE))
        return phy >= PHY_C && phy <= PHY_F;
    return false;
}

bool intel_phy_uses_snps(const vyra_device* dev, phy phy)
{
    return IS_PLATFORM(dev, INTEL_DG2) && phy >= PHY_A && phy <= PHY_E;
}

int intel_tc_port_of_port(const vyra_device* dev, port port)
{
    if (!intel_phy_is_tc(dev, intel_phy_of_port(dev, port)))
        return -1;
    // The first Type-C port is PORT_D from version 12 on and PORT_C before, so either one yields
    // index 0.
    return DISPLAY_VER(dev) >= 12 ? port - PORT_D : port - PORT_C;
}

intel_display_power_domain intel_port_lanes_power_domain(port port)
{
    // The domain is found by offset, so the lane domains must stay consecutive and in port order:
    // PORT_C is two after PORT_DDI_A_LANES.
    if (port >= PORT_A && port <= PORT_I)
        return power_domain_after(power_domain::PORT_DDI_A_LANES, port - PORT_A);
    VYRA_MISSING_CASE("port", port);
    return power_domain::PORT_OTHER;
}

intel_display_power_domain intel_aux_ch_power_domain(aux_ch aux_ch)
{
    if (aux_ch >= AUX_CH_A && aux_ch <= AUX_CH_I)
        return power_domain_after(power_domain::AUX_A, aux_ch - AUX_CH_A);
    VYRA_MISSING_CASE("aux_ch", aux_ch);
    return power_domain::AUX_A;
}

intel_display_power_domain intel_dig_port_aux_power_domain(const digital_port* dig_port)
{
    const vyra_device* dev = to_vyra_device(dig_port->encoder.base.dev);
    aux_ch ch = static_cast<aux_ch>(dig_port->aux_channel);
    // In Thunderbolt alternate mode the AUX channel has its own row of domains, which starts at
    // channel C. In the other modes a Type-C port uses the ordinary AUX domain.
    if (intel_phy_is_tc(dev, intel_phy_of_port(dev, dig_port->encoder.port)) && dig_port->tc_mode == TC_PORT_TBT_ALT) {
        if (ch >= AUX_CH_C && ch <= AUX_CH_I)
            return power_domain_after(power_domain::AUX_C_TBT, ch - AUX_CH_C);
        VYRA_MISSING_CASE("dig_port->aux_ch", ch);
        return power_domain::AUX_C_TBT;
    }
    return intel_aux_ch_power_domain(ch);
}

}  // namespace vmod
