// Registers of the DDI ports: buffer control and translations, DP transport, clock routing to the ports.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Combo PHYs (ICELAKE on): each PHY's registers lie at its base.
struct combo_phy_block;
using combo_phy_reg = hw_reg<combo_phy_block>;
constexpr u32 ICL_COMBO_PHY_BASE(u32 phy)
{
    constexpr u32 bases[] = {0x162000, 0x6c000, 0x160000, 0x161000, 0x16b000};
    return phy < 5 ? bases[phy] : bases[0];
}
// Lane control: the AUX lane's enable.
constexpr combo_phy_reg ICL_PORT_CL_DW12(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x30); }
inline constexpr u32 ICL_LANE_ENABLE_AUX = 1u << 0;
// The AUX transmitter's analog override (PHYs A and B).
constexpr combo_phy_reg ICL_AUX_ANAOVRD1(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x398); }
inline constexpr u32 ICL_AUX_ANAOVRD1_LDO_BYPASS = 1u << 7;
inline constexpr u32 ICL_AUX_ANAOVRD1_ENABLE = 1u << 0;

// DDI buffer control, per port.
struct ddi_buf_block;
using ddi_buf_reg = hw_reg<ddi_buf_block>;
constexpr ddi_buf_reg DDI_BUF_CTL(u32 port) { return ddi_buf_reg(0x64000 + 0x100 * port); }
// The board reversed the port's lanes (kept from boot in port_buf_bits).
inline constexpr u32 DDI_BUF_PORT_REVERSAL = 1u << 16;
// ALDERLAKE_P Type-C ports: the display owns the port's PHY.
inline constexpr u32 DDI_BUF_CTL_TC_PHY_OWNERSHIP = 1u << 6;

}  // namespace vmod
