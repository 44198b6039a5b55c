// Registers of the MIPI DSI ports of VALLEYVIEW, CHERRYVIEW, BROXTON and
// GEMINILAKE: the MIPI block of each port (at the MIPI base + 0xb000, port
// C 0x800 above port A), the port controls, BROXTON/GEMINILAKE's DSI
// transcoder sizes and the D-PHY's power and clock gates around them.
// Each register is a typed constant (vyra_reg_types.h); multi-bit fields
// are hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Holds the addresses and bits for driving the DSI ports; nothing here accesses the hardware. Most
// registers are built by mipi_port_reg from a MIPI base, a port and an offset, so one accessor
// serves both platform families, given VLV_MIPI_BASE or BXT_MIPI_BASE. The type declared here
// stays incomplete and serves as a tag that ties registers and fields of the block together. Field
// values come in two forms, some already shifted into place and some not, so look at which kind a
// constant is before combining it with others.
struct bxt_mipi_block;
using bxt_mipi_reg = hw_reg<bxt_mipi_block>;
using mipi_reg = bxt_mipi_reg;
using mipi_field = hw_field<bxt_mipi_block>;

// The MIPI register block's base.
inline constexpr u32 BXT_MIPI_BASE = 0x60000;
// With this base port A's block starts at 0x18b000; with BXT_MIPI_BASE it starts at 0x6b000.
inline constexpr u32 VLV_MIPI_BASE = 0x180000;

// Every port other than PORT_C gets offset 0, which is port A's block, so pass only A or C.
constexpr u32 bxt_mipi_port_offset(port p) { return p == PORT_C ? 0x800u : 0u; }

// A register of a port's MIPI block.
constexpr mipi_reg mipi_port_reg(u32 base, port p, u32 offset)
{
    // For example offset 0x104 of port C on the BXT base is 0x60000 + 0xb000 + 0x104 + 0x800 =
    // 0x6b904.
    return mipi_reg(base + 0xb000 + offset + bxt_mipi_port_offset(p));
}

constexpr mipi_reg MIPI_DEVICE_READY(u32 base, port p) { return mipi_port_reg(base, p, 0x000); }
inline constexpr u32 DEVICE_READY = 1u << 0;
inline constexpr mipi_field ULPS_STATE{0x6};
// Values for the ULPS_STATE field before shifting: EXIT ends up in the register as 0x2 and ENTER
// as 0x4.
inline constexpr u32 ULPS_STATE_EXIT = 1, ULPS_STATE_ENTER = 2, ULPS_STATE_NORMAL = 0;

constexpr mipi_reg MIPI_INTR_STAT(u32 base, port p) { return mipi_port_reg(base, p, 0x004); }
constexpr mipi_reg MIPI_INTR_EN(u32 base, port p) { return mipi_port_reg(base, p, 0x008); }
inline constexpr u32 RX_DATA_AVAILABLE = 1u << 29;
inline constexpr u32 SPL_PKT_SENT_INTERRUPT = 1u << 30;

constexpr mipi_reg MIPI_DSI_FUNC_PRG(u32 base, port p) { return mipi_port_reg(base, p, 0x00c); }
inline constexpr mipi_field DSI_FUNC_LANES{0x7};
inline constexpr mipi_field VID_MODE_FORMAT_FIELD{0xfu << 7};
inline constexpr mipi_field CMD_MODE_DATA_WIDTH{0x7u << 13};
// Already in position, as 3 at bit 13. OR it in directly; putting it through the field as well
// would shift it twice.
inline constexpr u32 CMD_MODE_DATA_WIDTH_8_BIT = 0x6000;
// The four formats are also in position, at bit 7, so RGB888 is 0x200 and is combined with OR.
inline constexpr u32 VID_MODE_FORMAT_RGB565 = 1u << 7;
inline constexpr u32 VID_MODE_FORMAT_RGB666_PACKED = 2u << 7;
inline constexpr u32 VID_MODE_FORMAT_RGB666_LOOSE = 3u << 7;
inline constexpr u32 VID_MODE_FORMAT_RGB888 = 4u << 7;

constexpr mipi_reg MIPI_HS_TX_TIMEOUT(u32 base, port p) { return mipi_port_reg(base, p, 0x010); }
constexpr mipi_reg MIPI_LP_RX_TIMEOUT(u32 base, port p) { return mipi_port_reg(base, p, 0x014); }
constexpr mipi_reg MIPI_TURN_AROUND_TIMEOUT(u32 base, port p) { return mipi_port_reg(base, p, 0x018); }
constexpr mipi_reg MIPI_DEVICE_RESET_TIMER(u32 base, port p) { return mipi_port_reg(base, p, 0x01c); }
constexpr mipi_reg MIPI_DPI_RESOLUTION(u32 base, port p) { return mipi_port_reg(base, p, 0x020); }
// Puts the line count in the upper half of MIPI_DPI_RESOLUTION: 1200 lines contribute 0x04b00000
// and leave the low 16 bits free.
inline constexpr u32 VERTICAL_ADDRESS_SHIFT = 16;
constexpr mipi_reg MIPI_HSYNC_PADDING_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x028); }
constexpr mipi_reg MIPI_HBP_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x02c); }
constexpr mipi_reg MIPI_HFP_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x030); }
constexpr mipi_reg MIPI_HACTIVE_AREA_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x034); }
constexpr mipi_reg MIPI_VSYNC_PADDING_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x038); }
constexpr mipi_reg MIPI_VBP_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x03c); }
constexpr mipi_reg MIPI_VFP_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x040); }
constexpr mipi_reg MIPI_HIGH_LOW_SWITCH_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x044); }
constexpr mipi_reg MIPI_DPI_CONTROL(u32 base, port p) { return mipi_port_reg(base, p, 0x048); }
inline constexpr u32 DPI_LP_MODE = 1u << 6;
// Two separate bits, 0 and 1, and not successive values of one field.
inline constexpr u32 DPI_SHUTDOWN = 1, DPI_TURN_ON = 2;
constexpr mipi_reg MIPI_INIT_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x050); }
constexpr mipi_reg MIPI_MAX_RETURN_PKT_SIZE(u32 base, port p) { return mipi_port_reg(base, p, 0x054); }
constexpr mipi_reg MIPI_VIDEO_MODE_FORMAT(u32 base, port p) { return mipi_port_reg(base, p, 0x058); }
inline constexpr u32 VIDEO_MODE_FORMAT_FIXED_BITS = 0x14;  // random resolution, timing generator
constexpr mipi_reg MIPI_EOT_DISABLE(u32 base, port p) { return mipi_port_reg(base, p, 0x05c); }
inline constexpr u32 EOT_DISABLE = 1u << 0;
// Shares its register with the three other bits here. bxt_dsi_reset_clocks_regs writes the whole
// word, so CLOCKSTOP is then the only one left set.
inline constexpr u32 CLOCKSTOP = 1u << 1;
inline constexpr u32 DPHY_DEFEATURE_EN = 1u << 8;
inline constexpr u32 DPI_FIFO_COUNTER_DEFEATURE = 1u << 9;
constexpr mipi_reg MIPI_LP_BYTECLK(u32 base, port p) { return mipi_port_reg(base, p, 0x060); }
constexpr mipi_reg MIPI_LP_GEN_DATA(u32 base, port p) { return mipi_port_reg(base, p, 0x064); }
constexpr mipi_reg MIPI_HS_GEN_DATA(u32 base, port p) { return mipi_port_reg(base, p, 0x068); }
constexpr mipi_reg MIPI_LP_GEN_CTRL(u32 base, port p) { return mipi_port_reg(base, p, 0x06c); }
constexpr mipi_reg MIPI_HS_GEN_CTRL(u32 base, port p) { return mipi_port_reg(base, p, 0x070); }
constexpr mipi_reg MIPI_GEN_FIFO_STAT(u32 base, port p) { return mipi_port_reg(base, p, 0x074); }
// The status word has one byte per FIFO, and the full flag is the lowest bit of each byte.
inline constexpr u32 HS_DATA_FIFO_FULL = 1u << 0;
inline constexpr u32 LP_DATA_FIFO_FULL = 1u << 8;
inline constexpr u32 HS_CTRL_FIFO_FULL = 1u << 16;
inline constexpr u32 LP_CTRL_FIFO_FULL = 1u << 24;
// Bits 2, 10, 18 and 26, one per FIFO. Compare the masked status with the whole constant, since a
// non-zero test would already pass with a single empty FIFO.
inline constexpr u32 DPI_FIFOS_EMPTY = 0x04040404;
constexpr mipi_reg MIPI_DPHY_PARAM(u32 base, port p) { return mipi_port_reg(base, p, 0x080); }
constexpr mipi_reg MIPI_DBI_BW_CTRL(u32 base, port p) { return mipi_port_reg(base, p, 0x084); }
constexpr mipi_reg MIPI_CLK_LANE_SWITCH_TIME_CNT(u32 base, port p) { return mipi_port_reg(base, p, 0x088); }
inline constexpr u32 LP_HS_SSW_CNT_SHIFT = 16;
constexpr mipi_reg MIPI_CLK_LANE_TIMING(u32 base, port p) { return mipi_port_reg(base, p, 0x098); }
constexpr mipi_reg MIPI_TLPX_TIME_COUNT(u32 base, port p) { return mipi_port_reg(base, p, 0x0a4); }

// One register whose bits depend on the platform: the plain field names below belong to VALLEYVIEW
// and CHERRYVIEW, the BXT_ and GLK_ ones to the later parts. Update it by read-modify-write so
// that unrelated settings survive.
constexpr mipi_reg MIPI_CTRL(u32 base, port p) { return mipi_port_reg(base, p, 0x104); }
inline constexpr mipi_field ESCAPE_CLOCK_DIVIDER{0x3u << 5};  // VALLEYVIEW/CHERRYVIEW, port A
inline constexpr mipi_field READ_REQUEST_PRIORITY{0x3u << 3};  // VALLEYVIEW/CHERRYVIEW
// Not shifted: through its field it becomes 0x18 in the register.
inline constexpr u32 READ_REQUEST_PRIORITY_HIGH = 3;
inline constexpr hw_field<bxt_mipi_block> BXT_PIPE_SELECT{0x380};
inline constexpr mipi_field BXT_PIXEL_OVERLAP_CNT{0xfu << 10};
inline constexpr u32 GLK_MIPIIO_ENABLE = 1u << 0;
inline constexpr u32 GLK_MIPIIO_PORT_POWERED = 1u << 1;
inline constexpr u32 GLK_LP_WAKE = 1u << 22;
inline constexpr u32 GLK_DATA_LANE_STOP_STATE = 1u << 26;
inline constexpr u32 GLK_MIPIIO_RESET_RELEASED = 1u << 28;
inline constexpr u32 GLK_ULPS_NOT_ACTIVE = 1u << 30;
inline constexpr u32 GLK_PHY_STATUS_PORT_READY = 1u << 31;

constexpr bxt_mipi_reg BXT_MIPI_CTRL(port p) { return MIPI_CTRL(BXT_MIPI_BASE, p); }

// Port controls.
constexpr bxt_mipi_reg BXT_MIPI_PORT_CTRL(port p) { return bxt_mipi_reg(0x6b0c0 + bxt_mipi_port_offset(p)); }
// The two ports are not 0x800 apart here, so bxt_mipi_port_offset cannot be used. Both addresses
// are absolute and already include VLV_MIPI_BASE.
constexpr mipi_reg VLV_MIPI_PORT_CTRL(port p) { return mipi_reg(p == PORT_C ? 0x1e1700 : 0x1e1190); }
inline constexpr u32 BXT_DPI_ENABLE = 1u << 31;
inline constexpr u32 DPI_ENABLE = 1u << 31;
inline constexpr u32 DUAL_LINK_MODE_PIXEL_ALTERNATIVE = 1u << 26;
inline constexpr u32 DITHERING_ENABLE = 1u << 25;
inline constexpr u32 AFE_LATCHOUT = 1u << 17;
inline constexpr u32 LP_OUTPUT_HOLD = 1u << 16;
// The same bit as DUAL_LINK_MODE_PIXEL_ALTERNATIVE, in field form so that an update can clear it
// as well as set it.
inline constexpr mipi_field DUAL_LINK_MODE_FIELD{1u << 26};
inline constexpr mipi_field LANE_CONFIGURATION{0x3};
// The field starts at bit 0, so these values are the same before and after shifting.
inline constexpr u32 LANE_CONFIGURATION_DUAL_LINK_A = 1, LANE_CONFIGURATION_DUAL_LINK_B = 2;

// BROXTON/GEMINILAKE DSI transcoder sizes.
constexpr mipi_reg BXT_MIPI_TRANS_HACTIVE(port p) { return mipi_reg(0x6b0f8 + bxt_mipi_port_offset(p)); }
constexpr mipi_reg BXT_MIPI_TRANS_VACTIVE(port p) { return mipi_reg(0x6b0fc + bxt_mipi_port_offset(p)); }
// The base is already in the address and only the port offset is added: port C's total is at
// 0x6b900.
constexpr mipi_reg BXT_MIPI_TRANS_VTOTAL(port p) { return mipi_reg(0x6b100 + bxt_mipi_port_offset(p)); }

// VALLEYVIEW/CHERRYVIEW: the DSI clock gate and the dual-link pixel
// overlap.
inline constexpr mipi_reg VLV_DSPCLK_GATE_D{VLV_MIPI_BASE + 0x6200};
inline constexpr u32 DPOUNIT_CLOCK_GATE_DISABLE = 1u << 11;
// A single register for both ports, at 0x1f040c.
inline constexpr mipi_reg VLV_CHICKEN_3{VLV_MIPI_BASE + 0x7040c};
// The top two bits of the word, so the overlap count can be 0 to 3.
inline constexpr mipi_field PIXEL_OVERLAP_CNT{0x3u << 30};

// BROXTON: the MIPI IO's reset (in BXT_P_CR_GT_DISP_PWRON of
// intel_dpio_phy_regs.h) and the DSI regulators.
inline constexpr u32 MIPIO_RST_CTRL = 1u << 2;
inline constexpr mipi_reg BXT_DSI_REGULATOR_CFG{0x160020};
inline constexpr mipi_reg BXT_DSI_REGULATOR_TX_CTRL{0x160054};

// FLIS DSI sideband registers (VALLEYVIEW/CHERRYVIEW).
inline constexpr u32 FLISDSI_DSI_CONTROL = 0x04;
// This is the data and the constant above is the offset. They happen to be equal, so swapped
// arguments would go unnoticed here.
inline constexpr u32 FLISDSI_DSI_CONTROL_VALUE = 0x04;
inline constexpr u32 FLISDSI_BANDGAP_CTL = 0x08;
inline constexpr u32 FLISDSI_BANDGAP_RESET = 0x0f;
// The second value is the first with bit 5 added, so the bits of the first step stay set during
// the second.
inline constexpr u32 FLISDSI_BANDGAP_STEP1 = 0x05, FLISDSI_BANDGAP_STEP2 = 0x25;

}  // namespace vmod
