// Registers of the Type-C ports: the flexible I/O adapters (FIA) that share
// each Type-C PHY between the display and the USB-C side, and the Type-C
// subsystem's per-port status of ALDERLAKE_P.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// The FIAs: up to three, each serving its ports by index (idx). A register
// of a PHY in TC cold reads all ones.

struct tc_fia_block;
using tc_fia_reg = hw_reg<tc_fia_block>;

inline constexpr u32 TC_FIA_COUNT = 3;
constexpr u32 TC_FIA_BASE(u32 fia)
{
    constexpr u32 bases[TC_FIA_COUNT] = {0x163000, 0x16e000, 0x16f000};
    return fia < TC_FIA_COUNT ? bases[fia] : bases[0];
}

// The value of a FIA register while its PHYs are in TC cold.
inline constexpr u32 TC_FIA_COLD = 0xffffffff;

// Pin assignment of the USB-C connector: 4 bits per port.
constexpr tc_fia_reg PORT_TX_DFLEXPA1(u32 fia) { return tc_fia_reg(TC_FIA_BASE(fia) + 0x880); }
constexpr hw_field<tc_fia_block> DP_PIN_ASSIGNMENT(u32 idx) { return {0xfu << (4 * idx)}; }

// PHY mode status: the Type-C subsystem finished setting the PHY up.
constexpr tc_fia_reg PORT_TX_DFLEXDPPMS(u32 fia) { return tc_fia_reg(TC_FIA_BASE(fia) + 0x890); }
constexpr u32 DP_PHY_MODE_STATUS_COMPLETED(u32 idx) { return 1u << idx; }

// PHY ownership: set while the display owns the PHY ("not safe" to hand
// over).
constexpr tc_fia_reg PORT_TX_DFLEXDPCSSS(u32 fia) { return tc_fia_reg(TC_FIA_BASE(fia) + 0x894); }
constexpr u32 DP_PHY_MODE_STATUS_NOT_SAFE(u32 idx) { return 1u << idx; }

// Lanes the FIA assigned to the display, and the live state, 8 bits per
// port; bit 4 of FIA 0's register: the FIAs are modular (two ports each).
constexpr tc_fia_reg PORT_TX_DFLEXDPSP(u32 fia) { return tc_fia_reg(TC_FIA_BASE(fia) + 0x8a0); }
constexpr hw_field<tc_fia_block> DP_LANE_ASSIGNMENT(u32 idx) { return {0xfu << (8 * idx)}; }
constexpr u32 TC_LIVE_STATE_TC(u32 idx) { return 1u << (8 * idx + 5); }
constexpr u32 TC_LIVE_STATE_TBT(u32 idx) { return 1u << (8 * idx + 6); }
inline constexpr u32 MODULAR_FIA_MASK = 1u << 4;

// Main-link lane enables, 4 bits per port.
constexpr tc_fia_reg PORT_TX_DFLEXDPMLE1(u32 fia) { return tc_fia_reg(TC_FIA_BASE(fia) + 0x8c0); }
constexpr hw_field<tc_fia_block> DFLEXDPMLE1_DPMLETC(u32 idx) { return {0xfu << (4 * idx)}; }
// Values of the field: lane 0, lane 3 (reversed), lanes 1-0, lanes 3-2
// (reversed), all four.
inline constexpr u32 DFLEXDPMLE1_DPMLETC_ML0 = 0x1;
inline constexpr u32 DFLEXDPMLE1_DPMLETC_ML3 = 0x8;
inline constexpr u32 DFLEXDPMLE1_DPMLETC_ML1_0 = 0x3;
inline constexpr u32 DFLEXDPMLE1_DPMLETC_ML3_2 = 0xc;
inline constexpr u32 DFLEXDPMLE1_DPMLETC_ML3_0 = 0xf;

// ---------------------------------------------------------------------------
// ALDERLAKE_P: the Type-C subsystem's status of each Type-C port.

struct tcss_block;
using tcss_reg = hw_reg<tcss_block>;
constexpr tcss_reg TCSS_DDI_STATUS(u32 tc_port) { return tcss_reg(0x161500 + 4 * tc_port); }
inline constexpr u32 TCSS_DDI_STATUS_HPD_LIVE_STATUS_ALT = 1u << 0;
inline constexpr u32 TCSS_DDI_STATUS_HPD_LIVE_STATUS_TBT = 1u << 1;
inline constexpr u32 TCSS_DDI_STATUS_READY = 1u << 2;

}  // namespace vmod
