// Registers of the DSI PLL: on VALLEYVIEW and CHERRYVIEW the clock unit's
// (CCK) control and divider words on the sideband; on BROXTON and
// GEMINILAKE its control word (ratio and the ports' clock selects), its
// enable with the lock status, BROXTON's MIPI clock control and
// GEMINILAKE's TX escape dividers.
// Each register is a typed constant (vyra_reg_types.h); multi-bit fields
// are hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// VALLEYVIEW, CHERRYVIEW: CCK registers (sideband offsets, not MMIO).

inline constexpr u32 CCK_DSI_PLL_CONTROL = 0x48;
inline constexpr u32 CCK_DSI_PLL_VCO_EN = 1u << 31;
inline constexpr u32 CCK_DSI_PLL_LDO_GATE = 1u << 30;
inline constexpr u32 CCK_DSI_PLL_P1_POST_DIV_SHIFT = 17;
inline constexpr u32 CCK_DSI_PLL_P1_POST_DIV_MASK = 0x1ffu << 17;
inline constexpr u32 CCK_DSI_PLL_P1_BASE = 15;  // P1 = p is bit 15 + p
inline constexpr u32 CCK_DSI_PLL_CLK_GATE_DSI0 = 1u << 8;
inline constexpr u32 CCK_DSI_PLL_CLK_GATE_DSI1 = 1u << 7;
inline constexpr u32 CCK_DSI_PLL_LOCK = 1u << 0;

inline constexpr u32 CCK_DSI_PLL_DIVIDER = 0x4c;
inline constexpr u32 CCK_DSI_PLL_N1_SHIFT = 16;
inline constexpr u32 CCK_DSI_PLL_N1_MASK = 0x3u << 16;
inline constexpr u32 CCK_DSI_PLL_M1_SEED_MASK = 0x1ff;

// ---------------------------------------------------------------------------
// BROXTON, GEMINILAKE.

struct bxt_dsi_pll_block;
using bxt_dsi_pll_reg = hw_reg<bxt_dsi_pll_block>;

inline constexpr bxt_dsi_pll_reg BXT_DSI_PLL_CTL{0x161000};
inline constexpr hw_field<bxt_dsi_pll_block> BXT_DSI_PLL_RATIO{0xff};
inline constexpr hw_field<bxt_dsi_pll_block> BXT_DSIA_16X{0x300};  // port A's clock select
inline constexpr hw_field<bxt_dsi_pll_block> BXT_DSIC_16X{0xc00};  // port C's clock select
inline constexpr u32 BXT_DSIA_16X_BY2 = 1u << 8;
inline constexpr u32 BXT_DSIC_16X_BY2 = 1u << 10;
inline constexpr u32 BXT_DSI_PLL_PVD_RATIO_1 = 1u << 16;

inline constexpr bxt_dsi_pll_reg BXT_DSI_PLL_ENABLE{0x46080};
inline constexpr u32 BXT_DSI_PLL_DO_ENABLE = 1u << 31;
inline constexpr u32 BXT_DSI_PLL_LOCKED = 1u << 30;

// BROXTON's MIPI clock control: four escape-clock fields per port.
struct bxt_mipi_clock_block;
inline constexpr hw_reg<bxt_mipi_clock_block> BXT_MIPI_CLOCK_CTL{0x46090};
struct bxt_mipi_clock_fields {
    hw_field<bxt_mipi_clock_block> tx_esc;
    hw_field<bxt_mipi_clock_block> rx_upper;
    hw_field<bxt_mipi_clock_block> div_8x3;
    hw_field<bxt_mipi_clock_block> rx_lower;
};
inline constexpr bxt_mipi_clock_fields BXT_MIPI_CLOCK_PORT_A{{0x3fu << 26}, {0x3u << 21}, {0x3u << 19}, {0x3u << 16}};
inline constexpr bxt_mipi_clock_fields BXT_MIPI_CLOCK_PORT_C{{0x3fu << 10}, {0x3u << 5}, {0x3u << 3}, {0x3u << 0}};
inline constexpr u32 BXT_MIPI_8X_BY3_DIVIDER_2 = 2;

// GEMINILAKE's TX escape clock dividers, one-hot.
struct glk_mipio_block;
inline constexpr hw_reg<glk_mipio_block> MIPIO_TX_ESC_CLK_DIV1{0x160004};
inline constexpr hw_reg<glk_mipio_block> MIPIO_TX_ESC_CLK_DIV2{0x160008};
inline constexpr u32 GLK_TX_ESC_CLK_DIV_MASK = 0x3ff;

}  // namespace vmod
