// The PCH's clock side as the reference clock and iCLKIP code programs it:
// the pixel clock gate, and the registers of the iCLK and FDI mPHY units
// behind the PCH sideband (SBI offsets, not MMIO).
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

namespace vmod {

struct pixclk_gate_block;
inline constexpr hw_reg<pixclk_gate_block> PIXCLK_GATE{0xc6020};
inline constexpr u32 PIXCLK_GATE_UNGATE = 1u << 0;
inline constexpr u32 PIXCLK_GATE_GATE = 0;

// iCLK unit.
struct sbi_iclk_block;
inline constexpr u16 SBI_SSCDIVINTPHASE = 0x200;
inline constexpr hw_field<sbi_iclk_block> SBI_SSCDIVINTPHASE_BEND{0x0000ffff};
inline constexpr u32 SBI_SSCDIVINTPHASE_BEND_ZERO = 0x0025;  // CLKOUT_DP not bent
inline constexpr u16 SBI_SSCDITHPHASE = 0x204;
inline constexpr u16 SBI_SSCCTL = 0x20c;
inline constexpr u16 SBI_SSCDIVINTPHASE6 = 0x600;
inline constexpr hw_field<sbi_iclk_block> SBI_SSCDIVINTPHASE_DIVSEL{0x000000fe};
inline constexpr hw_field<sbi_iclk_block> SBI_SSCDIVINTPHASE_INCVAL{0x00007f00};
inline constexpr u32 SBI_SSCDIVINTPHASE_DIR = 1u << 15;
inline constexpr u32 SBI_SSCDIVINTPHASE_PROPAGATE = 1u << 0;
inline constexpr u16 SBI_SSCCTL6 = 0x60c;
inline constexpr u32 SBI_SSCCTL_PATHALT = 1u << 3;
inline constexpr u32 SBI_SSCCTL_DISABLE = 1u << 0;
inline constexpr u16 SBI_SSCAUXDIV6 = 0x610;
inline constexpr hw_field<sbi_iclk_block> SBI_SSCAUXDIV_FINALDIV2SEL{0x00000010};
// CLKOUT_DP buffer: GEN0 on the low-power PCH, DBUFF0 on the others.
inline constexpr u16 SBI_GEN0 = 0x1f00;
inline constexpr u16 SBI_DBUFF0 = 0x2a00;
inline constexpr u32 SBI_CLKOUT_DP_ENABLE = 1u << 0;

// The iCLK divisor of a pixel clock is this over the clock in kHz.
inline constexpr u32 LPT_ICLKIP_DIVIDEND = 172800000;
// Divisor select is a 7-bit field.
inline constexpr u32 LPT_ICLKIP_DIVSEL_MAX = 0x7f;

// FDI mPHY reset handshake.
inline constexpr u32 FDI_MPHY_IOSFSB_RESET_CTL = 1u << 12;
inline constexpr u32 FDI_MPHY_IOSFSB_RESET_STATUS = 1u << 13;

// The FDI mPHY settings of the analog path (SBI mPHY destination), each a
// read-modify-write in this order; a row with a second register applies
// to both lane groups.
struct lpt_fdi_mphy_setting {
    u16 reg;
    u16 reg2;  // 0: none
    u32 clear;
    u32 set;
};
inline constexpr lpt_fdi_mphy_setting LPT_FDI_MPHY_SETTINGS[] = {
    {0x8008, 0, 0xff000000, 0x12000000},
    {0x2008, 0x2108, 0, 1u << 11},
    {0x206c, 0x216c, 0, 1u << 24 | 1u << 21 | 1u << 18},
    {0x2080, 0x2180, 0x0000e000, 5u << 13},
    {0x208c, 0x218c, 0x000000ff, 0x1c},
    {0x2098, 0x2198, 0x00ff0000, 0x1cu << 16},
    {0x20c4, 0x21c4, 0, 1u << 27},
    {0x20ec, 0x21ec, 0xf0000000, 4u << 28},
};

}  // namespace vmod
