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
constexpr pps_reg PP_STATUS(u32 pps_base) { return pps_reg(pps_base); }
inline constexpr u32 PP_ON = 1u << 31;
constexpr pps_reg PP_CONTROL(u32 pps_base) { return pps_reg(pps_base + 4); }
constexpr pps_reg PP_ON_DELAYS(u32 pps_base) { return pps_reg(pps_base + 8); }
inline constexpr u32 PANEL_POWER_ON = 1u << 0;
inline constexpr hw_field<pps_block> PANEL_UNLOCK{0xffff0000};
inline constexpr u32 PANEL_UNLOCK_VALUE = 0xabcd;
inline constexpr hw_field<pps_block> PANEL_PORT_SELECT{0xc0000000};
inline constexpr u32 PANEL_PORT_SELECT_LVDS = 0;
inline constexpr u32 PANEL_PORT_SELECT_DPA = 1;
inline constexpr u32 PANEL_PORT_SELECT_DPC = 2;
inline constexpr u32 PANEL_PORT_SELECT_DPD = 3;

}  // namespace vmod
