// Registers of the display PLLs of every family.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// SKYLAKE family: DPLL 0 (LCPLL1), which also feeds the CD clock, and the
// control word of DPLLs 0-3 (six bits each: override, link rate code, SSC,
// HDMI mode).
struct skl_dpll_block;
using skl_dpll_reg = hw_reg<skl_dpll_block>;
inline constexpr skl_dpll_reg LCPLL1_CTL{0x46010};
inline constexpr u32 LCPLL_PLL_ENABLE = 1u << 31;
inline constexpr u32 LCPLL_PLL_LOCK = 1u << 30;
inline constexpr skl_dpll_reg DPLL_CTRL1{0x6c058};
constexpr u32 DPLL_CTRL1_OVERRIDE(u32 id) { return 1u << (id * 6); }
constexpr hw_field<skl_dpll_block> DPLL_CTRL1_LINK_RATE(u32 id) { return {0x7u << (id * 6 + 1)}; }
constexpr u32 DPLL_CTRL1_SSC(u32 id) { return 1u << (id * 6 + 4); }
constexpr u32 DPLL_CTRL1_HDMI_MODE(u32 id) { return 1u << (id * 6 + 5); }
// Link rate codes; DPLL 0 at 8640 MHz for codes 4 and 5, else 8100 MHz.
inline constexpr u32 DPLL_CTRL1_LINK_RATE_1350 = 2;
inline constexpr u32 DPLL_CTRL1_LINK_RATE_2160 = 4;

// HASWELL and BROADWELL: the LC PLL, which feeds the CD clock; the CD clock
// may run from FCLK while its frequency select changes.
struct lcpll_block;
using lcpll_reg = hw_reg<lcpll_block>;
inline constexpr lcpll_reg LCPLL_CTL{0x130040};
inline constexpr u32 LCPLL_PLL_DISABLE = 1u << 31;
inline constexpr u32 LCPLL_PLL_LOCK_HSW = 1u << 30;
inline constexpr hw_field<lcpll_block> LCPLL_CLK_FREQ{0x3u << 26};
inline constexpr u32 LCPLL_CD_CLOCK_DISABLE = 1u << 25;
inline constexpr u32 LCPLL_ROOT_CD_CLOCK_DISABLE = 1u << 24;
inline constexpr u32 LCPLL_CD2X_CLOCK_DISABLE = 1u << 23;
inline constexpr u32 LCPLL_POWER_DOWN_ALLOW = 1u << 22;
inline constexpr u32 LCPLL_CD_SOURCE_FCLK = 1u << 21;
inline constexpr u32 LCPLL_CD_SOURCE_FCLK_DONE = 1u << 19;
// Frequency select codes.
inline constexpr u32 LCPLL_CLK_FREQ_450 = 0;
inline constexpr u32 LCPLL_CLK_FREQ_540_BDW = 1;
inline constexpr u32 LCPLL_CLK_FREQ_337_5_BDW = 2;
inline constexpr u32 LCPLL_CLK_FREQ_675_BDW = 3;

}  // namespace vmod
