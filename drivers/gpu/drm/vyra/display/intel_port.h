// The numbering every display file shares: ports, PHYs, AUX channels and
// output types, with the port-to-PHY maps.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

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

// An encoder's type; also the bit numbers of a CRTC state's output types.
enum intel_output_type : s32 {
    INTEL_OUTPUT_NONE = 0,
    INTEL_OUTPUT_VGA = 1,
    INTEL_OUTPUT_DVO = 2,
    INTEL_OUTPUT_SDVO = 3,
    INTEL_OUTPUT_LVDS = 4,
    INTEL_OUTPUT_TV = 5,
    INTEL_OUTPUT_HDMI = 6,
    INTEL_OUTPUT_DP = 7,
    INTEL_OUTPUT_EDP = 8,
    INTEL_OUTPUT_DSI = 9,
    INTEL_OUTPUT_DDI = 10,
    INTEL_OUTPUT_DP_MST = 11,
};

// 'A' for port A: messages name ports and AUX channels by letter.
inline constexpr char port_name(s32 port) { return static_cast<char>('A' + port); }

// The PHY a port drives.
phy intel_phy_of_port(const vyra_device* dev, port port);
// Whether the PHY is a Type-C PHY.
bool intel_phy_is_tc(const vyra_device* dev, phy phy);

}  // namespace vmod
