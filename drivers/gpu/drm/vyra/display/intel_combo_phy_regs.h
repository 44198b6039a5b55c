// Registers of the combo PHYs (display version 11 on): each PHY's block at
// its base, and the PHY control register of the PHYs that have one.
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

// Compensation: +0x14 bit 4 marks a PHY set up; +0x100 bit 31 is the PHY's
// compensation enable; +0x104, +0x124, +0x128 the process and voltage
// reference values, chosen by the selector at +0x10c.
constexpr combo_phy_reg ICL_PORT_COMP_DW0(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x100); }
inline constexpr u32 COMP_INIT = 1u << 31;
constexpr combo_phy_reg ICL_PORT_COMP_DW1(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x104); }
inline constexpr u32 COMP_DW1_REFERENCE_MASK = 0x00ff00ff;
constexpr combo_phy_reg ICL_PORT_COMP_DW3(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x10c); }
inline constexpr hw_field<combo_phy_block> COMP_DW3_PROCMON_SELECT{0x1fu << 24};
constexpr combo_phy_reg ICL_PORT_COMP_DW8(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x120); }
inline constexpr u32 IREFGEN = 1u << 24;
constexpr combo_phy_reg ICL_PORT_COMP_DW9(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x124); }
constexpr combo_phy_reg ICL_PORT_COMP_DW10(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x128); }
constexpr combo_phy_reg ICL_PORT_CL_DW5(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x14); }
inline constexpr u32 CL_POWER_DOWN_ENABLE = 1u << 4;
// Lane power-down: one bit per lane to power down.
constexpr combo_phy_reg ICL_PORT_CL_DW10(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x28); }
inline constexpr hw_field<combo_phy_block> PWR_DOWN_LN_MASK{0xfu << 4};
// Display version 12 on: lane registers read per lane (lane 0 here) and
// written to all lanes at once through the group address.
constexpr combo_phy_reg ICL_PORT_TX_DW8_LN0(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x8a0); }
constexpr combo_phy_reg ICL_PORT_TX_DW8_GRP(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x6a0); }
inline constexpr hw_field<combo_phy_block> ICL_PORT_TX_DW8_ODCC_CLK_SEL_DIV{0x7u << 29};
inline constexpr u32 ICL_PORT_TX_DW8_ODCC_CLK_DIV_SEL = 0x5;
constexpr combo_phy_reg ICL_PORT_PCS_DW1_LN0(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x804); }
constexpr combo_phy_reg ICL_PORT_PCS_DW1_GRP(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x604); }
inline constexpr hw_field<combo_phy_block> DCC_MODE_SELECT{0x3u << 20};
inline constexpr u32 DCC_MODE_SELECT_CONTINUOSLY = 0x3;

// The PHY control register: compensation power-down, and on
// JASPERLAKE/ELKHARTLAKE PHY A driving DDI port D.
struct phy_misc_block;
using phy_misc_reg = hw_reg<phy_misc_block>;
constexpr phy_misc_reg ICL_PHY_MISC(u32 phy) { return phy_misc_reg(0x64c00 + 4 * phy); }
inline constexpr u32 ICL_PHY_MISC_DE_IO_COMP_PWR_DOWN = 1u << 23;
inline constexpr u32 ICL_PHY_MISC_MUX_DDID = 1u << 28;

}  // namespace vmod
