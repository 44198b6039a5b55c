// Registers of the display PLLs of every family.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Pipe PLLs of the GMCH platforms: the control word of each pipe's PLL
// (CHERRYVIEW's pipe C sits apart) and its divider words.
struct gmch_dpll_block;
using gmch_dpll_reg = hw_reg<gmch_dpll_block>;

constexpr gmch_dpll_reg DPLL(const device_info_record& info, pipe p)
{
    constexpr u32 offsets[] = {0x6014, 0x6018, 0x6030};
    return gmch_dpll_reg(offsets[p >= PIPE_A && p <= PIPE_C ? p : PIPE_A] + info.display_mmio_offset);
}
constexpr gmch_dpll_reg FP0(pipe p) { return gmch_dpll_reg(0x6040 + 8 * static_cast<u32>(p)); }
constexpr gmch_dpll_reg FP1(pipe p) { return gmch_dpll_reg(0x6044 + 8 * static_cast<u32>(p)); }

inline constexpr u32 DPLL_VCO_ENABLE = 1u << 31;
inline constexpr u32 DPLL_FPA01_SELECT_FP1 = 1u << 8;
// The dividers as the port clock readout finds them.
inline constexpr hw_field<gmch_dpll_block> PLL_REF_INPUT{0x00006000};
inline constexpr u32 PLL_REF_INPUT_SPREADSPECTRUMIN = 3;
inline constexpr hw_field<gmch_dpll_block> DPLL_MODE{0x0c000000};
inline constexpr u32 DPLLB_MODE_DAC_SERIAL = 1;
inline constexpr u32 DPLLB_MODE_LVDS = 2;
inline constexpr u32 DPLL_DAC_SERIAL_P2_CLOCK_DIV_5 = 1u << 24;  // LVDS: P2 of 7
inline constexpr u32 PLL_P2_DIVIDE_BY_4 = 1u << 23;              // i8xx
inline constexpr u32 PLL_P1_DIVIDE_BY_TWO = 1u << 21;            // i8xx
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV{0x00ff0000};
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV_PINEVIEW{0x00ff8000};
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV_I830{0x001f0000};
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV_I830_LVDS{0x003f0000};
inline constexpr hw_field<gmch_dpll_block> FP_N_DIV{0x003f0000};
inline constexpr hw_field<gmch_dpll_block> FP_N_PINEVIEW_DIV{0x00ff0000};  // one-hot: bit n
inline constexpr hw_field<gmch_dpll_block> FP_M1_DIV{0x00003f00};
inline constexpr hw_field<gmch_dpll_block> FP_M2_DIV{0x0000003f};
inline constexpr hw_field<gmch_dpll_block> FP_M2_PINEVIEW_DIV{0x000000ff};

// CougarPoint: which PCH PLL drives each PCH transcoder.
struct pch_dpll_sel_block;
inline constexpr hw_reg<pch_dpll_sel_block> PCH_DPLL_SEL{0xc7000};
constexpr u32 TRANS_DPLL_ENABLE(pipe p) { return 1u << (4 * static_cast<u32>(p) + 3); }
constexpr u32 TRANS_DPLLB_SEL(pipe p) { return 1u << (4 * static_cast<u32>(p)); }

// VALLEYVIEW and CHERRYVIEW: the DSI PLL's control word on the clock unit's
// sideband port.
inline constexpr u32 CCK_REG_DSI_PLL_CONTROL = 0x48;
inline constexpr u32 DSI_PLL_VCO_EN = 1u << 31;

}  // namespace vmod
