// Registers of the output ports before DDI: DisplayPort, HDMI and SDVO,
// LVDS and the analog port, on the PCH and on the GMCH displays. The state
// checks of the pipe sequences read their enable bits.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct output_port_block;
using output_port_reg = hw_reg<output_port_block>;

// The CPU eDP port A (PCH family).
inline constexpr output_port_reg CPU_EDP_PORT{0x64000};
// PCH ports.
inline constexpr output_port_reg PCH_ADPA{0xe1100};
inline constexpr output_port_reg PCH_HDMIB{0xe1140};
inline constexpr output_port_reg PCH_HDMIC{0xe1150};
inline constexpr output_port_reg PCH_HDMID{0xe1160};
inline constexpr output_port_reg PCH_LVDS{0xe1180};
inline constexpr output_port_reg PCH_DP_B{0xe4100};
inline constexpr output_port_reg PCH_DP_C{0xe4200};
inline constexpr output_port_reg PCH_DP_D{0xe4300};
// The GMCH displays' LVDS port.
inline constexpr output_port_reg LVDS{0x61180};

// The GMCH displays' SDVO/HDMI and DisplayPort ports, at the display's MMIO
// base (VALLEYVIEW and CHERRYVIEW move them).
constexpr output_port_reg gmch_port_register(const device_info_record& info, u32 address)
{
    return output_port_reg(address + info.display_mmio_offset);
}
constexpr output_port_reg GEN3_SDVOB(const device_info_record& info) { return gmch_port_register(info, 0x61140); }
constexpr output_port_reg GEN3_SDVOC(const device_info_record& info) { return gmch_port_register(info, 0x61160); }
constexpr output_port_reg CHV_HDMID(const device_info_record& info) { return gmch_port_register(info, 0x6116c); }
constexpr output_port_reg GMCH_DP_B(const device_info_record& info) { return gmch_port_register(info, 0x64100); }
constexpr output_port_reg GMCH_DP_C(const device_info_record& info) { return gmch_port_register(info, 0x64200); }
constexpr output_port_reg GMCH_DP_D(const device_info_record& info) { return gmch_port_register(info, 0x64300); }
// SDVO, HDMI and DisplayPort ports: something is attached.
inline constexpr u32 PORT_DETECTED = 1u << 2;

inline constexpr u32 PORT_ENABLE = 1u << 31;
// IbexPeak: the port feeds transcoder B.
inline constexpr u32 PORT_TRANS_B_SEL_IBX = 1u << 30;
// DisplayPort ports before DDI: the pipe select (bit 30; bits 17:16 on
// CHERRYVIEW).
inline constexpr hw_field<output_port_block> DP_PIPE_SEL{0x40000000};
inline constexpr hw_field<output_port_block> DP_PIPE_SEL_CHV{0x00030000};
// DisplayPort ports before DDI.
// IVYBRIDGE's CPU eDP port A: the pipe in bits 30:29.
inline constexpr hw_field<output_port_block> DP_PIPE_SEL_IVB{0x60000000};
// Training pattern, G4X style (bits 29:28) and CPT style (bits 10:8, the
// IVYBRIDGE CPU eDP port and CougarPoint's PCH ports).
inline constexpr hw_field<output_port_block> DP_LINK_TRAIN{0x30000000};
inline constexpr hw_field<output_port_block> DP_LINK_TRAIN_CPT{0x00000700};
inline constexpr u32 DP_LINK_TRAIN_PAT_1 = 0;
inline constexpr u32 DP_LINK_TRAIN_PAT_2 = 1;
inline constexpr u32 DP_LINK_TRAIN_PAT_IDLE = 2;
inline constexpr u32 DP_LINK_TRAIN_OFF = 3;
// Signal levels: the whole field, and its swing and pre-emphasis halves on
// G4X and the PCH ports.
inline constexpr hw_field<output_port_block> DP_SIGNAL_LEVELS{0x0fc00000};
inline constexpr hw_field<output_port_block> DP_VOLTAGE{0x0e000000};
inline constexpr hw_field<output_port_block> DP_PRE_EMPHASIS{0x01c00000};
inline constexpr hw_field<output_port_block> DP_PORT_WIDTH{0x00380000};  // lanes - 1
inline constexpr u32 DP_ENHANCED_FRAMING = 1u << 18;
// IRONLAKE to IVYBRIDGE CPU eDP port A: its PLL and the PLL's frequency.
inline constexpr hw_field<output_port_block> EDP_PLL_FREQ{0x00030000};
inline constexpr u32 EDP_PLL_FREQ_270MHZ = 0;
inline constexpr u32 EDP_PLL_FREQ_162MHZ = 1;
inline constexpr u32 EDP_PLL_ENABLE = 1u << 14;
// G4X: the port sends limited (16-235) colour range.
inline constexpr u32 DP_COLOR_RANGE_16_235 = 1u << 8;
inline constexpr u32 DP_AUDIO_OUTPUT_ENABLE = 1u << 6;
inline constexpr u32 DP_SYNC_VS_HIGH = 1u << 4;
inline constexpr u32 DP_SYNC_HS_HIGH = 1u << 3;

// SDVO/HDMI ports before DDI in HDMI mode.
inline constexpr hw_field<output_port_block> SDVO_PIPE_SEL{0x40000000};
inline constexpr hw_field<output_port_block> SDVO_PIPE_SEL_CHV{0x03000000};
inline constexpr hw_field<output_port_block> HDMI_COLOR_FORMAT{0x1c000000};
inline constexpr u32 HDMI_COLOR_FORMAT_8BPC = 0;
inline constexpr u32 HDMI_COLOR_FORMAT_12BPC = 3;
inline constexpr hw_field<output_port_block> SDVO_ENCODING{0x00000c00};
inline constexpr u32 SDVO_ENCODING_HDMI = 2;
inline constexpr u32 HDMI_MODE_SELECT_HDMI = 1u << 9;
inline constexpr u32 SDVO_COLOR_RANGE_16_235 = 1u << 8;
inline constexpr u32 SDVO_AUDIO_ENABLE = 1u << 6;
inline constexpr u32 SDVO_VSYNC_ACTIVE_HIGH = 1u << 4;
inline constexpr u32 SDVO_HSYNC_ACTIVE_HIGH = 1u << 3;

// The analog port (DAC): the PCH's, or the GMCH displays' at the display's
// MMIO base (VALLEYVIEW's moves with it).
constexpr output_port_reg GMCH_ADPA(const device_info_record& info) { return gmch_port_register(info, 0x61100); }
// Pipe select before CougarPoint; LynxPoint has none.
inline constexpr hw_field<output_port_block> ADPA_PIPE_SEL{0x40000000};
// Non-zero: a monitor loads the green and blue lines.
inline constexpr hw_field<output_port_block> ADPA_CRT_HOTPLUG_MONITOR{0x03000000};
// The PCH hotplug sense settings (period, warm-up, sample, voltage) and the
// trigger of a detection cycle, which clears itself when the cycle ends.
inline constexpr hw_field<output_port_block> ADPA_CRT_HOTPLUG_FIELD{0x03ff0000};
inline constexpr u32 ADPA_CRT_HOTPLUG_SETTINGS = 0x00f40000;
inline constexpr u32 ADPA_CRT_HOTPLUG_FORCE_TRIGGER = 1u << 16;
inline constexpr u32 ADPA_HSYNC_CNTL_DISABLE = 1u << 11;
inline constexpr u32 ADPA_VSYNC_CNTL_DISABLE = 1u << 10;
inline constexpr u32 ADPA_VSYNC_ACTIVE_HIGH = 1u << 4;
inline constexpr u32 ADPA_HSYNC_ACTIVE_HIGH = 1u << 3;

// LVDS port bits.
inline constexpr u32 LVDS_DITHER_ENABLE = 1u << 25;  // display version 4
inline constexpr u32 LVDS_VSYNC_ACTIVE_LOW = 1u << 21;
inline constexpr u32 LVDS_HSYNC_ACTIVE_LOW = 1u << 20;
inline constexpr u32 LVDS_BORDER_ENABLE = 1u << 15;
inline constexpr u32 LVDS_A0A2_CLKA_POWER_UP = 0x300;
inline constexpr hw_field<output_port_block> LVDS_A3_POWER{0x000000c0};
inline constexpr u32 LVDS_A3_POWER_UP = 3;  // 24-bit panel
inline constexpr u32 LVDS_B0B3_POWER_UP = 0xc;
inline constexpr u32 LVDS_DETECTED = 1u << 1;  // PCH: a panel is fitted

// CougarPoint HDMI, SDVO, LVDS and analog ports: the transcoder.
inline constexpr hw_field<output_port_block> PORT_TRANS_SEL_CPT{0x60000000};
// The LVDS port's pipe select (before CougarPoint) and its second
// channel's clock.
inline constexpr u32 LVDS_PIPE_SEL_B = 1u << 30;
inline constexpr hw_field<output_port_block> LVDS_CLKB_POWER{0x00000030};
inline constexpr u32 LVDS_CLKB_POWER_UP = 3;

// The DVO ports of display version 2 and their source-size registers.
inline constexpr output_port_reg DVOA{0x61120};
inline constexpr output_port_reg DVOB{0x61140};
inline constexpr output_port_reg DVOC{0x61160};
constexpr output_port_reg DVO_SRCDIM(output_port_reg dvo) { return output_port_reg(vyra_reg_offset(dvo) + 4); }
inline constexpr hw_field<output_port_block> DVO_SRCDIM_HORIZONTAL{0x00fff000};
inline constexpr hw_field<output_port_block> DVO_SRCDIM_VERTICAL{0x00000fff};
inline constexpr hw_field<output_port_block> DVO_PIPE_SEL{0x40000000};
// Bits the port set-up keeps from the current value.
inline constexpr u32 DVO_PRESERVE_MASK = 0x07000040;
// Set on every enable: the data order, the border, the blank and the
// default pipe stall.
inline constexpr u32 DVO_ENABLE_FIXED_BITS = 0x10000000 | 0x4084;
inline constexpr u32 DVO_VSYNC_ACTIVE_HIGH = 1u << 4;
inline constexpr u32 DVO_HSYNC_ACTIVE_HIGH = 1u << 3;

}  // namespace vmod
