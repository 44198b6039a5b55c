// Registers of the DDI ports: buffer control and translations, DP transport, clock routing to the ports.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_combo_phy_regs.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// DDI buffer control, per port.
struct ddi_buf_block;
using ddi_buf_reg = hw_reg<ddi_buf_block>;
constexpr ddi_buf_reg DDI_BUF_CTL(u32 port) { return ddi_buf_reg(0x64000 + 0x100 * port); }
// The board reversed the port's lanes (kept from boot in port_buf_bits).
inline constexpr u32 DDI_BUF_PORT_REVERSAL = 1u << 16;
// ALDERLAKE_P Type-C ports: the display owns the port's PHY.
inline constexpr u32 DDI_BUF_CTL_TC_PHY_OWNERSHIP = 1u << 6;

inline constexpr u32 DDI_BUF_CTL_ENABLE = 1u << 31;
// HASWELL to COFFEELAKE: the buffer translation row of the DP drive level.
inline constexpr hw_field<ddi_buf_block> DDI_BUF_EMP_SEL{0xfu << 24};
// ALDERLAKE_P Type-C ports: the PHY's link rate code.
inline constexpr hw_field<ddi_buf_block> DDI_BUF_PHY_LINK_RATE{0x7u << 20};
inline constexpr u32 DDI_BUF_IS_IDLE = 1u << 7;
// Display versions up to 10: port A drives four lanes (the board's choice).
inline constexpr u32 DDI_A_4_LANES = 1u << 4;
// HASWELL, BROADWELL: the firmware found a display on port A.
inline constexpr u32 DDI_INIT_DISPLAY_DETECTED = 1u << 0;
inline constexpr hw_field<ddi_buf_block> DDI_PORT_WIDTH{0x7u << 1};  // lanes - 1

// Buffer translations of HASWELL to COFFEELAKE: two words per row.
struct ddi_buf_trans_block;
using ddi_buf_trans_reg = hw_reg<ddi_buf_trans_block>;
constexpr ddi_buf_trans_reg DDI_BUF_TRANS_LO(u32 port, u32 row)
{
    return ddi_buf_trans_reg(0x64e00 + 0x60 * port + 8 * row);
}
constexpr ddi_buf_trans_reg DDI_BUF_TRANS_HI(u32 port, u32 row)
{
    return ddi_buf_trans_reg(0x64e04 + 0x60 * port + 8 * row);
}
// SKYLAKE family: the row takes the port's I_boost balance leg.
inline constexpr u32 DDI_BUF_BALANCE_LEG_ENABLE = 1u << 31;

// SKYLAKE family: I_boost balance legs of the ports.
struct dispio_block;
inline constexpr hw_reg<dispio_block> DISPIO_CR_TX_BMU_CR0{0x6c00c};
constexpr hw_field<dispio_block> BALANCE_LEG_FIELD(u32 port) { return hw_field<dispio_block>{0x7u << (8 + 3 * port)}; }
constexpr u32 BALANCE_LEG_DISABLE(u32 port) { return 1u << (23 + port); }

// DP transport control and status of a port (display versions below 12;
// from 12 on they belong to the transcoder, intel_pipe_regs.h).
struct dp_tp_block;
constexpr hw_reg<dp_tp_block> DP_TP_CTL(u32 port) { return hw_reg<dp_tp_block>(0x64040 + 0x100 * port); }
constexpr hw_reg<dp_tp_block> DP_TP_STATUS(u32 port) { return hw_reg<dp_tp_block>(0x64044 + 0x100 * port); }
inline constexpr u32 DP_TP_CTL_ENABLE = 1u << 31;
inline constexpr u32 DP_TP_CTL_FEC_ENABLE = 1u << 30;
inline constexpr u32 DP_TP_CTL_MODE_MST = 1u << 27;
inline constexpr u32 DP_TP_CTL_ENHANCED_FRAME_ENABLE = 1u << 18;
// HASWELL, BROADWELL port E: the FDI link trains itself.
inline constexpr u32 DP_TP_CTL_FDI_AUTOTRAIN = 1u << 15;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_MASK = 0x7u << 8;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_PAT1 = 0u << 8;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_PAT2 = 1u << 8;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_IDLE = 2u << 8;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_NORMAL = 3u << 8;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_PAT3 = 4u << 8;
inline constexpr u32 DP_TP_CTL_LINK_TRAIN_PAT4 = 5u << 8;
inline constexpr u32 DP_TP_STATUS_IDLE_DONE = 1u << 25;
inline constexpr u32 DP_TP_STATUS_ACT_SENT = 1u << 24;  // write 1 to clear
inline constexpr u32 DP_TP_STATUS_AUTOTRAIN_DONE = 1u << 12;

// Port clock select: HASWELL/BROADWELL PLL choice; Type-C ports of display
// version 11 on (the MG/DKL or Thunderbolt PLL).
struct port_clk_sel_block;
using port_clk_sel_reg = hw_reg<port_clk_sel_block>;
constexpr port_clk_sel_reg PORT_CLK_SEL(u32 port) { return port_clk_sel_reg(0x46100 + 4 * port); }
inline constexpr u32 PORT_CLK_SEL_WRPLL1 = 0x80000000;
inline constexpr u32 PORT_CLK_SEL_WRPLL2 = 0xa0000000;
inline constexpr u32 PORT_CLK_SEL_SPLL = 0x60000000;
inline constexpr u32 PORT_CLK_SEL_LCPLL_810 = 0x40000000;
inline constexpr u32 PORT_CLK_SEL_LCPLL_1350 = 0x20000000;
inline constexpr u32 PORT_CLK_SEL_LCPLL_2700 = 0x00000000;
inline constexpr u32 PORT_CLK_SEL_NONE = 0xe0000000;
inline constexpr u32 PORT_CLK_SEL_MASK = 0xe0000000;
inline constexpr hw_field<port_clk_sel_block> DDI_CLK_SEL_FIELD{0xfu << 28};
inline constexpr u32 DDI_CLK_SEL_NONE = 0x0;
inline constexpr u32 DDI_CLK_SEL_MG = 0x8;
inline constexpr u32 DDI_CLK_SEL_TBT_162 = 0xc;
inline constexpr u32 DDI_CLK_SEL_TBT_270 = 0xd;
inline constexpr u32 DDI_CLK_SEL_TBT_540 = 0xe;
inline constexpr u32 DDI_CLK_SEL_TBT_810 = 0xf;

// SKYLAKE family: which PLL each port takes, and its clock gate.
struct dpll_ctrl2_block;
inline constexpr hw_reg<dpll_ctrl2_block> DPLL_CTRL2{0x6c05c};
constexpr u32 DPLL_CTRL2_DDI_SEL_OVERRIDE(u32 port) { return 1u << (3 * port); }
constexpr hw_field<dpll_ctrl2_block> DPLL_CTRL2_DDI_CLK_SEL(u32 port)
{
    return hw_field<dpll_ctrl2_block>{0x3u << (3 * port + 1)};
}
constexpr u32 DPLL_CTRL2_DDI_CLK_OFF(u32 port) { return 1u << (port + 15); }

// Display version 11 on: the PLL and clock gate of each combo PHY, and the
// clock gates of the Type-C ports. DG1 has a second register for PHYs C and
// D, ALDERLAKE_S for PHYs 3 and 4.
struct dpclka_block;
using dpclka_reg = hw_reg<dpclka_block>;
inline constexpr dpclka_reg ICL_DPCLKA_CFGCR0{0x164280};
constexpr dpclka_reg DG1_DPCLKA_CFGCR0(u32 phy) { return dpclka_reg(0x164280 + 0x8000 * (phy / 2)); }
constexpr dpclka_reg ADLS_DPCLKA_CFGCR(u32 phy) { return dpclka_reg(phy < 3 ? 0x164280 : 0x1642bc); }
constexpr u32 ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(u32 phy)
{
    constexpr u32 bits[] = {10, 11, 24, 4, 5};
    return 1u << (phy < 5 ? bits[phy] : bits[0]);
}
constexpr u32 ICL_DPCLKA_CFGCR0_TC_CLK_OFF(u32 tc_port) { return 1u << (tc_port < 3 ? tc_port + 12 : tc_port + 18); }
constexpr u32 ICL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(u32 phy) { return 2 * phy; }
constexpr u32 DG1_DPCLKA_CFGCR0_DDI_CLK_OFF(u32 phy) { return 1u << (phy % 2 + 10); }
constexpr u32 DG1_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(u32 phy) { return 2 * (phy % 2); }
constexpr u32 RKL_DPCLKA_CFGCR0_DDI_CLK_OFF(u32 phy) { return 1u << (phy + 10); }
constexpr u32 RKL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(u32 phy)
{
    constexpr u32 shifts[] = {0, 2, 4, 27};
    return shifts[phy < 4 ? phy : 0];
}
constexpr u32 ADLS_DPCLKA_CFGCR_DDI_CLK_SEL_SHIFT(u32 phy) { return 2 * (phy % 3); }
inline constexpr u32 DPCLKA_CFGCR0_DDI_CLK_SEL_BITS = 0x3;

// The transcoders' clock source (A to D; the eDP transcoder has none).
struct trans_clk_sel_block;
constexpr hw_reg<trans_clk_sel_block> TRANS_CLK_SEL(u32 transcoder)
{
    return hw_reg<trans_clk_sel_block>(0x46140 + 4 * transcoder);
}
inline constexpr u32 TRANS_CLK_SEL_SHIFT_OLD = 29;
inline constexpr u32 TRANS_CLK_SEL_SHIFT_TGL = 28;

// BROXTON/GEMINILAKE: the PHY control of a port; its lanes' power state.
struct bxt_phy_ctl_block;
constexpr hw_reg<bxt_phy_ctl_block> BXT_PHY_CTL(u32 port) { return hw_reg<bxt_phy_ctl_block>(0x64c00 + 0x10 * port); }
inline constexpr u32 BXT_PHY_LANE_STATE_MASK = 0x7u << 8;
inline constexpr u32 BXT_PHY_LANE_ENABLED = 1u << 8;  // lanes on, no power-down acknowledge

// Graphics version 12 on: the pipe splitter of multi-segment eDP panels.
struct dss_block;
constexpr hw_reg<dss_block> ICL_PIPE_DSS_CTL1(u32 pipe) { return hw_reg<dss_block>(0x78000 + 0x200 * pipe); }
inline constexpr u32 SPLITTER_ENABLE = 1u << 31;
inline constexpr hw_field<dss_block> SPLITTER_CONFIGURATION{0x3u << 25};
inline constexpr u32 SPLITTER_CONFIGURATION_2_SEGMENT = 0;
inline constexpr u32 SPLITTER_CONFIGURATION_4_SEGMENT = 1;
inline constexpr hw_field<dss_block> OVERLAP_PIXELS{0xfu << 16};

// Combo PHY drive-level registers (base: intel_combo_phy_regs.h). LN0 reads
// lane 0, GRP writes every lane.
constexpr combo_phy_reg ICL_PORT_TX_DW2_LN0(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x888); }
constexpr combo_phy_reg ICL_PORT_TX_DW2_GRP(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x688); }
inline constexpr u32 SWING_SEL_UPPER_BIT = 1u << 15;
inline constexpr hw_field<combo_phy_block> SWING_SEL_LOWER{0x7u << 11};
inline constexpr hw_field<combo_phy_block> RCOMP_SCALAR{0xffu};
inline constexpr u32 RCOMP_SCALAR_VALUE = 0x98;
constexpr combo_phy_reg ICL_PORT_TX_DW4_LN(u32 phy, u32 lane)
{
    return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x890 + 0x100 * lane);
}
inline constexpr u32 LOADGEN_SELECT = 1u << 31;
inline constexpr hw_field<combo_phy_block> POST_CURSOR_1{0x3fu << 12};
inline constexpr hw_field<combo_phy_block> POST_CURSOR_2{0x3fu << 6};
inline constexpr hw_field<combo_phy_block> CURSOR_COEFF{0x3fu};
inline constexpr u32 TX_DW4_COEFF_MASK = 0x3ffff;
constexpr combo_phy_reg ICL_PORT_TX_DW5_LN0(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x894); }
constexpr combo_phy_reg ICL_PORT_TX_DW5_GRP(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x694); }
inline constexpr u32 TX_TRAINING_EN = 1u << 31;
inline constexpr u32 TAP2_DISABLE = 1u << 30;
inline constexpr u32 TAP3_DISABLE = 1u << 29;
inline constexpr hw_field<combo_phy_block> SCALING_MODE_SEL{0x7u << 18};
inline constexpr hw_field<combo_phy_block> RTERM_SELECT{0x7u << 3};
inline constexpr u32 SCALING_MODE_SEL_VALUE = 2;
inline constexpr u32 RTERM_SELECT_VALUE = 6;
constexpr combo_phy_reg ICL_PORT_TX_DW7_LN0(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x89c); }
constexpr combo_phy_reg ICL_PORT_TX_DW7_GRP(u32 phy) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + 0x69c); }
inline constexpr hw_field<combo_phy_block> N_SCALAR{0x7fu << 24};
inline constexpr u32 COMMON_KEEPER_EN = 1u << 26;  // PCS DW1: off for HDMI
inline constexpr u32 SUS_CLOCK_CONFIG = 0x3;       // CL DW5
inline constexpr u32 PWR_DOWN_LN_HOBL = 0x3u << 2;  // CL DW10: HOBL

// ICELAKE MG PHY lanes of a Type-C port: lane pair n, TX1 and TX2.
struct mg_tx_block;
constexpr hw_reg<mg_tx_block> MG_TX1(u32 tc_port, u32 pair, u32 offset)
{
    return hw_reg<mg_tx_block>(0x168000 + 0x1000 * tc_port + 0x400 * pair + offset);
}
constexpr hw_reg<mg_tx_block> MG_TX2(u32 tc_port, u32 pair, u32 offset)
{
    return hw_reg<mg_tx_block>(0x168000 + 0x1000 * tc_port + 0x400 * pair + offset - 0x80);
}
inline constexpr u32 MG_TX_LINK_PARAMS = 0x12c;
inline constexpr u32 CRI_USE_FS32 = 1u << 5;
inline constexpr u32 MG_TX_SWINGCTRL = 0x148;
inline constexpr hw_field<mg_tx_block> CRI_TXDEEMPH_OVERRIDE_17_12{0x3fu};
inline constexpr u32 MG_TX_DRVCTRL = 0x144;
inline constexpr hw_field<mg_tx_block> CRI_TXDEEMPH_OVERRIDE_11_6{0x3fu << 24};
inline constexpr hw_field<mg_tx_block> CRI_TXDEEMPH_OVERRIDE_5_0{0x3fu << 16};
inline constexpr u32 CRI_TXDEEMPH_OVERRIDE_EN = 1u << 22;
inline constexpr u32 MG_CLKHUB = 0x39c;
inline constexpr u32 CFG_LOW_RATE_LKREN_EN = 1u << 11;
inline constexpr u32 MG_TX_DCC = 0x110;
inline constexpr hw_field<mg_tx_block> CFG_AMI_CK_DIV_OVERRIDE{0x7u << 24};
inline constexpr u32 CFG_AMI_CK_DIV_OVERRIDE_EN = 0x3;
inline constexpr u32 MG_TX_PISO_READLOAD = 0x14c;
inline constexpr u32 CRI_CALCINIT = 1u << 1;
// MG lane pair registers of the DP lane mode (display version 11).
constexpr hw_reg<mg_tx_block> MG_DP_MODE(u32 tc_port, u32 pair)
{
    return hw_reg<mg_tx_block>(0x1683a0 + 0x1000 * tc_port + 0x400 * pair);
}
inline constexpr u32 MG_DP_MODE_CFG_DP_X1_MODE = 1u << 6;
inline constexpr u32 MG_DP_MODE_CFG_DP_X2_MODE = 1u << 7;

// Dekel PHY lanes of a Type-C port (display version 12 on): reached through
// a window (intel_dkl_phy.h); the window number is the lane pair.
struct dkl_tx_block;
constexpr hw_reg<dkl_tx_block> DKL_TX_PMD_LANE_SUS(u32 tc_port) { return hw_reg<dkl_tx_block>(0x168d00 + 0x1000 * tc_port); }
constexpr hw_reg<dkl_tx_block> DKL_TX_DPCNTL0(u32 tc_port) { return hw_reg<dkl_tx_block>(0x1682c0 + 0x1000 * tc_port); }
constexpr hw_reg<dkl_tx_block> DKL_TX_DPCNTL1(u32 tc_port) { return hw_reg<dkl_tx_block>(0x1682c4 + 0x1000 * tc_port); }
constexpr hw_reg<dkl_tx_block> DKL_TX_DPCNTL2(u32 tc_port) { return hw_reg<dkl_tx_block>(0x1682c8 + 0x1000 * tc_port); }
constexpr hw_reg<dkl_tx_block> DKL_DP_MODE(u32 tc_port) { return hw_reg<dkl_tx_block>(0x1680a0 + 0x1000 * tc_port); }
inline constexpr u32 DKL_TX_DPCNTL_CLEAR = (0x3ffu << 8) | 0x7u;
inline constexpr u32 DKL_TX_DP20BITMODE = 1u << 2;
inline constexpr u32 DKL_TX_DE_EMPHASIS_SHIFT = 8;
inline constexpr u32 DKL_TX_PRESHOOT_SHIFT = 13;

// Audio: the ELD valid and presence bits of each transcoder.
struct ddi_audio_pin_block;
inline constexpr hw_reg<ddi_audio_pin_block> DDI_AUD_PIN_ELD_CP_VLD{0x650c0};
constexpr u32 DDI_AUDIO_OUTPUT_ENABLE(u32 transcoder) { return 1u << (4 * transcoder + 2); }

// DP PHY compliance test patterns, per pipe: the control word and the three
// words of the 80-bit custom pattern.
struct ddi_dp_comp_block;
using ddi_dp_comp_reg = hw_reg<ddi_dp_comp_block>;
constexpr ddi_dp_comp_reg DDI_DP_COMP_CTL(u32 pipe) { return ddi_dp_comp_reg(0x605f0 + 0x1000 * pipe); }
constexpr ddi_dp_comp_reg DDI_DP_COMP_PAT(u32 pipe, u32 word)
{
    return ddi_dp_comp_reg(0x605f4 + 0x1000 * pipe + 4 * word);
}
inline constexpr u32 DDI_DP_COMP_CTL_ENABLE = 1u << 31;
inline constexpr u32 DDI_DP_COMP_CTL_D10_2 = 0u << 28;
inline constexpr u32 DDI_DP_COMP_CTL_SCRAMBLED_0 = 1u << 28;
inline constexpr u32 DDI_DP_COMP_CTL_PRBS7 = 2u << 28;
inline constexpr u32 DDI_DP_COMP_CTL_CUSTOM80 = 3u << 28;
inline constexpr u32 DDI_DP_COMP_CTL_HBR2 = 4u << 28;
inline constexpr u32 DDI_DP_COMP_CTL_SCRAMBLED_1 = 5u << 28;
inline constexpr hw_field<ddi_dp_comp_block> DDI_DP_COMP_CTL_SCRAMBLE_COUNT{0xffu};
// The HBR2 compliance pattern's scrambler reset count.
inline constexpr u32 DDI_DP_COMP_HBR2_SCRAMBLE_COUNT = 0xfb;

}  // namespace vmod
