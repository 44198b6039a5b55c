// Registers of the DSI outputs of display version 11 on: the two DSI
// transcoders' own blocks (0x6b000 + 0x800 per transcoder, the D-PHY
// timing copies per port), the combo PHY's DSI registers (from the PHY's
// base), and the stream splitter of a dual link.
// Each register is a typed constant (vyra_reg_types.h); multi-bit fields
// are hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_combo_phy_regs.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Turns a transcoder, port, PHY or pipe index into a typed register address and supplies the bits
// that go with it; nothing here touches the hardware. The address functions are constexpr sums of
// a base, a stride times the index, and an offset, and none of them checks its index. The
// transcoder blocks, the combo PHY and the stream splitter carry different tag types, so their
// registers are distinct C++ types. Plain u32 masks carry no tag, so the compiler can't tell which
// register they belong to.
struct icl_dsi_block;
using icl_dsi_reg = hw_reg<icl_dsi_block>;
using icl_dsi_field = hw_field<icl_dsi_block>;

// A register of DSI transcoder t (0, 1) or of the port p it drives.
constexpr icl_dsi_reg icl_dsi_register(u32 t, u32 offset) { return icl_dsi_reg(0x6b000 + 0x800 * t + offset); }

// Example: transcoder 1 gives 0x6b000 + 0x800 + 0x030 = 0x6b830.
constexpr icl_dsi_reg ICL_DSI_TRANS_FUNC_CONF(u32 t) { return icl_dsi_register(t, 0x030); }
inline constexpr u32 EOTP_DISABLED = 1u << 0;
inline constexpr u32 BLANKING_PACKET_ENABLE = 1u << 2;
inline constexpr icl_dsi_field LINK_CALIBRATION{0x3u << 4};
// Counted from the field's own lowest bit, not in register position: in LINK_CALIBRATION, 2 stands
// as 0x20. CLK_HS_CONTINUOUS is the same, 3 standing as 0x300.
inline constexpr u32 CALIBRATION_ENABLED_INITIAL_ONLY = 2;
inline constexpr icl_dsi_field CONTINUOUS_CLK{0x3u << 8};
inline constexpr u32 CLK_HS_CONTINUOUS = 3;
inline constexpr icl_dsi_field CLK_ENTER_LP_AFTER_DATA{0xfu << 10};
inline constexpr u32 COLOR_IN_BGR = 1u << 15;
// Covers bits 16 and 17 only, enough to tell the four RGB formats apart. Bit 18 is outside it, so
// PIX_FMT_COMPRESSED seen through this field looks like PIX_FMT_RGB666_LOOSE (both give 2); use
// PIX_FMT wherever compression is possible.
inline constexpr icl_dsi_field PIX_FMT_LOW{0x3u << 16};
inline constexpr icl_dsi_field PIX_FMT{0x7u << 16};
// The PIX_FMT_ values are already in register position (0x30000 is 3 << 16), unlike the
// calibration and clock values above. Shifting them again would push them out of the field.
inline constexpr u32 PIX_FMT_RGB565 = 0;
inline constexpr u32 PIX_FMT_RGB666_PACKED = 0x10000;
inline constexpr u32 PIX_FMT_RGB666_LOOSE = 0x20000;
inline constexpr u32 PIX_FMT_RGB888 = 0x30000;
inline constexpr u32 PIX_FMT_COMPRESSED = 0x60000;
inline constexpr u32 LINK_READY = 1u << 20;
inline constexpr u32 TE_SOURCE_GPIO = 1u << 27;
inline constexpr icl_dsi_field OP_MODE{0x3u << 28};
inline constexpr u32 CMD_MODE_NO_GATE = 1, VIDEO_MODE_SYNC_EVENT = 2, VIDEO_MODE_SYNC_PULSE = 3;
inline constexpr u32 CMD_MODE_TE_GATE = 1u << 29;  // read back: periodic frame update

constexpr icl_dsi_reg DSI_CMD_FRMCTL(u32 p) { return icl_dsi_register(p, 0x034); }
inline constexpr u32 DSI_FRAME_UPDATE_REQUEST = 1u << 31;
inline constexpr u32 DSI_PERIODIC_FRAME_UPDATE_ENABLE = 1u << 29;

constexpr icl_dsi_reg DSI_HSTX_TO(u32 t) { return icl_dsi_register(t, 0x044); }
// Sits in the upper half of its register, while the LPRX and TA timeouts use the lower half. All
// three hold at most 0xffff.
inline constexpr icl_dsi_field HSTX_TIMEOUT_VALUE{0xffffu << 16};
constexpr icl_dsi_reg DSI_LPRX_HOST_TO(u32 t) { return icl_dsi_register(t, 0x048); }
inline constexpr icl_dsi_field LPRX_TIMEOUT_VALUE{0xffff};
constexpr icl_dsi_reg DSI_TA_TO(u32 t) { return icl_dsi_register(t, 0x04c); }
inline constexpr icl_dsi_field TA_TIMEOUT_VALUE{0xffff};

constexpr icl_dsi_reg DSI_CLK_TIMING_PARAM(u32 p) { return icl_dsi_register(p, 0x080); }
constexpr icl_dsi_reg DSI_DATA_TIMING_PARAM(u32 p) { return icl_dsi_register(p, 0x084); }
constexpr icl_dsi_reg DSI_T_INIT_MASTER(u32 p) { return icl_dsi_register(p, 0x088); }
inline constexpr icl_dsi_field T_INIT_MASTER_VALUE{0xffff};
constexpr icl_dsi_reg ICL_DSI_ESC_CLK_DIV(u32 p) { return icl_dsi_register(p, 0x090); }
// Nine bits, so the largest divider that fits is 511.
inline constexpr u32 ICL_ESC_CLK_DIV_MASK = 0x1ff;
constexpr icl_dsi_reg ICL_DSI_IO_MODECTL(u32 p) { return icl_dsi_register(p, 0x094); }
inline constexpr u32 COMBO_PHY_MODE_DSI = 1u << 0;
constexpr icl_dsi_reg DSI_TA_TIMING_PARAM(u32 p) { return icl_dsi_register(p, 0x098); }
inline constexpr u32 TA_SURE_OVERRIDE = 1u << 31;
inline constexpr u32 TA_SURE_MASK = 0x1fu << 16;

constexpr icl_dsi_reg DSI_CMD_TXCTL(u32 t) { return icl_dsi_register(t, 0x0d0); }
// Five bits wide, so it reads 31 at most, and the payload credit 255 at most; a wait for more than
// that would never end.
inline constexpr icl_dsi_field FREE_HEADER_CREDIT{0x1fu << 8};
inline constexpr icl_dsi_field FREE_PLOAD_CREDIT{0xff};
constexpr icl_dsi_reg DSI_CMD_RXCTL(u32 t) { return icl_dsi_register(t, 0x0d4); }
inline constexpr icl_dsi_field NUMBER_RX_PLOAD_DW{0xff};
constexpr icl_dsi_reg DSI_LP_MSG(u32 t) { return icl_dsi_register(t, 0x0d8); }
inline constexpr u32 LINK_ENTER_ULPS = 1u << 0;
inline constexpr u32 LINK_ULPS_TYPE_LP11 = 1u << 8;
inline constexpr u32 LINK_IN_ULPS = 1u << 16;
inline constexpr u32 LPTX_IN_PROGRESS = 1u << 17;
constexpr icl_dsi_reg DSI_CMD_TXHDR(u32 t) { return icl_dsi_register(t, 0x100); }
inline constexpr u32 PAYLOAD_PRESENT = 1u << 31;
inline constexpr u32 LP_DATA_TRANSFER = 1u << 30;
inline constexpr u32 VBLANK_FENCE = 1u << 29;
// Three bytes: a DSI packet header without its fourth byte, the ECC. The flags above occupy bits
// 29 to 31 of that top byte, so header bytes must be masked before being combined with them.
inline constexpr u32 HEADER_BYTES_MASK = 0xffffff;
constexpr icl_dsi_reg DSI_CMD_TXPYLD(u32 t) { return icl_dsi_register(t, 0x104); }

// The combo PHY's DSI registers, from its base.
constexpr combo_phy_reg icl_phy_register(u32 phy, u32 offset) { return combo_phy_reg(ICL_COMBO_PHY_BASE(phy) + offset); }
constexpr combo_phy_reg DPHY_CLK_TIMING_PARAM(u32 phy) { return icl_phy_register(phy, 0x180); }
constexpr combo_phy_reg DPHY_DATA_TIMING_PARAM(u32 phy) { return icl_phy_register(phy, 0x184); }
constexpr combo_phy_reg DPHY_TA_TIMING_PARAM(u32 phy) { return icl_phy_register(phy, 0x188); }
constexpr combo_phy_reg ICL_DPHY_ESC_CLK_DIV(u32 phy) { return icl_phy_register(phy, 0x190); }
constexpr combo_phy_reg ICL_DPHY_CHKN(u32 phy) { return icl_phy_register(phy, 0x194); }
inline constexpr u32 ICL_DPHY_CHKN_AFE_OVER_PPI_STRAP = 1u << 7;
constexpr combo_phy_reg ADL_MIPIO_DW(u32 phy) { return icl_phy_register(phy, 0x1a0); }
constexpr combo_phy_reg ICL_PORT_PCS_DW1_AUX(u32 phy) { return icl_phy_register(phy, 0x304); }
inline constexpr hw_field<combo_phy_block> PCS_LATENCY_OPTIM{0x3u << 2};
constexpr combo_phy_reg ICL_PORT_TX_DW2_AUX(u32 phy) { return icl_phy_register(phy, 0x388); }
inline constexpr hw_field<combo_phy_block> FRC_LATENCY_OPTIM{0x7u << 8};
// The clear mask skips bits 8 to 10, where FRC_LATENCY_OPTIM lies, so setting the swing keeps the
// latency setting. All bits of 0x1098 are inside the mask, so clearing and then ORing leaves
// exactly that value there.
inline constexpr u32 TX_DW2_SWING_CLEAR = 0xb8ff, TX_DW2_SWING_DSI = 0x1098;
constexpr combo_phy_reg ICL_PORT_TX_DW4_AUX(u32 phy) { return icl_phy_register(phy, 0x390); }
constexpr combo_phy_reg ICL_PORT_TX_DW5_AUX(u32 phy) { return icl_phy_register(phy, 0x394); }
// The mask clears bits 3 to 5 and 18 to 20, into which the value puts 6 and 2. Its bits 29 and 30
// lie outside the mask; they need no clearing because they are only ever set.
inline constexpr u32 TX_DW5_SWING_CLEAR = (0x7u << 18) | (0x7u << 3), TX_DW5_SWING_DSI = 0x60080030;
inline constexpr u32 TX_DW4_DSI_COEFF = 0x3f;
inline constexpr hw_field<combo_phy_block> CL_DW5_SUS_CLOCK{0x3};

// Pipe B's chicken bit that keeps pipe A's KVMR out of the way.
inline constexpr u32 IGNORE_KVMR_PIPE_A = 1u << 23;

// The stream splitter of a dual link (version 11 fixed, later per pipe).
struct icl_dsi_dss_block;
using icl_dsi_dss_reg = hw_reg<icl_dsi_dss_block>;
// Version 11 ignores the pipe, so every pipe gets the same register there. The pipe stride belongs
// to the later versions' branch alone: pipe 1 gives 0x78200.
constexpr icl_dsi_dss_reg ICL_DSI_DSS_CTL1(u32 display_ver, u32 pipe)
{
    return icl_dsi_dss_reg(display_ver == 11 ? 0x67400 : 0x78000 + 0x200 * pipe);
}
constexpr icl_dsi_dss_reg ICL_DSI_DSS_CTL2(u32 display_ver, u32 pipe)
{
    return icl_dsi_dss_reg(display_ver == 11 ? 0x67404 : 0x78004 + 0x200 * pipe);
}
inline constexpr u32 DSS_SPLITTER_ENABLE = 1u << 31;
inline constexpr u32 DSS_DUAL_LINK_INTERLEAVE = 1u << 24;
// In register position, so an overlap is shifted by DSS_OVERLAP_SHIFT before masking: 4 becomes
// 0x40000. More than 15 doesn't fit.
inline constexpr u32 DSS_OVERLAP_MASK = 0xfu << 16;
inline constexpr u32 DSS_OVERLAP_SHIFT = 16;
inline constexpr u32 DSS_BUFFER_DEPTH_MASK = 0xfff;
// Lower than the 4095 the mask lets through, so masking doesn't enforce it: a depth of 1500 would
// pass unchanged. The limit needs its own comparison.
inline constexpr u32 DSS_MAX_BUFFER_DEPTH = 1440;

}  // namespace vmod
