// Registers of the panel power sequencer.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// The panel power sequencer's registers from its base: the PCH's one, the
// GMCH displays' one, and on VALLEYVIEW and CHERRYVIEW one per pipe.
struct pps_block;
using pps_reg = hw_reg<pps_block>;

inline constexpr u32 PCH_PPS_BASE = 0xc7200;
inline constexpr u32 GMCH_PPS_BASE = 0x61200;
constexpr u32 VLV_PPS_BASE(const device_info_record& info, pipe p)
{
    return info.display_mmio_offset + 0x61200 + 0x100 * static_cast<u32>(p);
}
inline constexpr u32 VLV_DISPLAY_PPS_BASE = 0x1e1200;
inline constexpr u32 PPS_STRIDE = 0x100;
constexpr pps_reg PP_STATUS(u32 pps_base) { return pps_reg(pps_base); }
inline constexpr u32 PP_ON = 1u << 31;
constexpr pps_reg PP_CONTROL(u32 pps_base) { return pps_reg(pps_base + 4); }
constexpr pps_reg PP_ON_DELAYS(u32 pps_base) { return pps_reg(pps_base + 8); }
constexpr pps_reg PP_OFF_DELAYS(u32 pps_base) { return pps_reg(pps_base + 0xc); }
constexpr pps_reg PP_DIVISOR(u32 pps_base) { return pps_reg(pps_base + 0x10); }
inline constexpr u32 PANEL_POWER_ON = 1u << 0;
inline constexpr u32 PANEL_POWER_RESET = 1u << 1;
inline constexpr u32 EDP_BLC_ENABLE = 1u << 2;
inline constexpr u32 EDP_FORCE_VDD = 1u << 3;
// Platforms without PP_DIVISOR: the power-cycle delay in 100 ms steps.
inline constexpr hw_field<pps_block> BXT_POWER_CYCLE_DELAY{0x1f0};
// PP_STATUS.
inline constexpr u32 PP_STATUS_ON = 1u << 31;
inline constexpr u32 PP_SEQUENCE_MASK = 3u << 28;
inline constexpr u32 PP_CYCLE_DELAY_ACTIVE = 1u << 27;
inline constexpr u32 PP_SEQUENCE_STATE_MASK = 0xf;
inline constexpr u32 PP_SEQUENCE_STATE_ON_IDLE = 0x8;
// PP_ON_DELAYS and PP_OFF_DELAYS.
inline constexpr hw_field<pps_block> PANEL_POWER_UP_DELAY{0x1fff0000};
inline constexpr hw_field<pps_block> PANEL_LIGHT_ON_DELAY{0x1fff};
inline constexpr hw_field<pps_block> PANEL_POWER_DOWN_DELAY{0x1fff0000};
inline constexpr hw_field<pps_block> PANEL_LIGHT_OFF_DELAY{0x1fff};
// PP_DIVISOR.
inline constexpr hw_field<pps_block> PP_REFERENCE_DIVIDER{0xffffff00};
inline constexpr hw_field<pps_block> PANEL_POWER_CYCLE_DELAY{0x1f};
inline constexpr hw_field<pps_block> PANEL_UNLOCK{0xffff0000};
inline constexpr u32 PANEL_UNLOCK_VALUE = 0xabcd;
inline constexpr hw_field<pps_block> PANEL_PORT_SELECT{0xc0000000};
inline constexpr u32 PANEL_PORT_SELECT_LVDS = 0;
inline constexpr u32 PANEL_PORT_SELECT_DPA = 1;
inline constexpr u32 PANEL_PORT_SELECT_DPC = 2;
inline constexpr u32 PANEL_PORT_SELECT_DPD = 3;

}  // namespace vmod
