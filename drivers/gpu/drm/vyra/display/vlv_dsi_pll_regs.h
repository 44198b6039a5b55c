// Registers of the DSI PLL of BROXTON and GEMINILAKE: its control word
// (ratio and the ports' clock selects) and its enable with the lock
// status.
// Each register is a typed constant (vyra_reg_types.h); multi-bit fields
// are hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct bxt_dsi_pll_block;
using bxt_dsi_pll_reg = hw_reg<bxt_dsi_pll_block>;

inline constexpr bxt_dsi_pll_reg BXT_DSI_PLL_CTL{0x161000};
inline constexpr hw_field<bxt_dsi_pll_block> BXT_DSI_PLL_RATIO{0xff};
inline constexpr hw_field<bxt_dsi_pll_block> BXT_DSIA_16X{0x300};  // port A's clock select
inline constexpr hw_field<bxt_dsi_pll_block> BXT_DSIC_16X{0xc00};  // port C's clock select

inline constexpr bxt_dsi_pll_reg BXT_DSI_PLL_ENABLE{0x46080};
inline constexpr u32 BXT_DSI_PLL_DO_ENABLE = 1u << 31;
inline constexpr u32 BXT_DSI_PLL_LOCKED = 1u << 30;

}  // namespace vmod
