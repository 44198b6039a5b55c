// The numbering every display file shares: ports, PHYs and AUX channels,
// with the port-to-PHY maps.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct digital_port;
struct vyra_device;
struct digital_port;
enum class intel_display_power_domain : int;

enum port : s32 {
    PORT_NONE = -1,
    PORT_A = 0,
    PORT_B,
    PORT_C,
    PORT_D,
    PORT_E,
    PORT_F,
    PORT_G,
    PORT_H,
    PORT_I,
    VYRA_MAX_PORTS,
};

enum phy : s32 {
    PHY_NONE = -1,
    PHY_A = 0,
    PHY_B,
    PHY_C,
    PHY_D,
    PHY_E,
    PHY_F,
    PHY_G,
    PHY_H,
    PHY_I,
    VYRA_MAX_PHYS,
};

enum aux_ch : s32 {
    AUX_CH_NONE = -1,
    AUX_CH_A = 0,
    AUX_CH_B,
    AUX_CH_C,
    AUX_CH_D,
    AUX_CH_E,
    AUX_CH_F,
    AUX_CH_G,
    AUX_CH_H,
    AUX_CH_I,
};

// 'A' for port A: messages name ports and AUX channels by letter.
inline constexpr char port_name(s32 port) { return static_cast<char>('A' + port); }

// The PHY a port drives.
phy intel_phy_of_port(const vyra_device* dev, port port);
// The kind of a PHY: combo, Type-C, Synopsys.
bool intel_phy_uses_combo(const vyra_device* dev, phy phy);
bool intel_phy_is_tc(const vyra_device* dev, phy phy);
bool intel_phy_uses_snps(const vyra_device* dev, phy phy);
// The Type-C index of a port (0 for TC1), TC_PORT_NONE when its PHY is not
// Type-C.
inline constexpr int TC_PORT_NONE = -1;
int intel_tc_port_of_port(const vyra_device* dev, port port);
// The power domains of a port's lanes and of an AUX channel; a digital
// port's AUX domain follows its Type-C mode.
intel_display_power_domain intel_port_lanes_power_domain(port port);
intel_display_power_domain intel_aux_ch_power_domain(aux_ch aux_ch);
intel_display_power_domain intel_dig_port_aux_power_domain(const digital_port* dig_port);

}  // namespace vmod
