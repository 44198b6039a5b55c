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

// The CPU's DisplayPort A (PCH family).
inline constexpr output_port_reg DP_A{0x64000};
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
// CougarPoint HDMI, SDVO, LVDS and analog ports: the transcoder.
inline constexpr hw_field<output_port_block> PORT_TRANS_SEL_CPT{0x60000000};
// The LVDS port's pipe select (before CougarPoint) and its second
// channel's clock.
inline constexpr u32 LVDS_PIPE_SEL_B = 1u << 30;
inline constexpr hw_field<output_port_block> LVDS_CLKB_POWER{0x00000030};

}  // namespace vmod
