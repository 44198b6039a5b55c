// Registers of the CD clock and its PLL.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// CD clock control: the frequency as (cdclk - 1000) / 500, the pipe whose
// vblank paces a CD2X divider change, the divider, and on display version 9
// the frequency select of DPLL 0's output.
struct cdclk_block;
using cdclk_reg = hw_reg<cdclk_block>;
inline constexpr cdclk_reg CDCLK_CTL{0x46000};
inline constexpr hw_field<cdclk_block> CDCLK_FREQ_DECIMAL{0x7ff};
inline constexpr u32 BXT_CDCLK_SSA_PRECHARGE_ENABLE = 1u << 16;
inline constexpr u32 CDCLK_DIVMUX_CD_OVERRIDE = 1u << 19;
inline constexpr hw_field<cdclk_block> BXT_CDCLK_CD2X_PIPE_FIELD{0x3u << 20};
inline constexpr hw_field<cdclk_block> ICL_CDCLK_CD2X_PIPE_FIELD{0x7u << 19};
inline constexpr hw_field<cdclk_block> BXT_CDCLK_CD2X_DIV_SEL{0x3u << 22};
inline constexpr hw_field<cdclk_block> CDCLK_FREQ_SEL{0x3u << 26};
// Divider codes: 1, 1.5, 2, 4.
inline constexpr u32 BXT_CDCLK_CD2X_DIV_SEL_1 = 0;
inline constexpr u32 BXT_CDCLK_CD2X_DIV_SEL_1_5 = 1;
inline constexpr u32 BXT_CDCLK_CD2X_DIV_SEL_2 = 2;
inline constexpr u32 BXT_CDCLK_CD2X_DIV_SEL_4 = 3;
// Pipe fields: BROXTON and GEMINILAKE, display version 11, display version
// 12 on; each with its "no pipe" value.
constexpr u32 BXT_CDCLK_CD2X_PIPE(pipe p) { return static_cast<u32>(p) << 20; }
inline constexpr u32 BXT_CDCLK_CD2X_PIPE_NONE = 3u << 20;
constexpr u32 ICL_CDCLK_CD2X_PIPE(pipe p) { return (p == PIPE_A ? 0u : p == PIPE_B ? 2u : 6u) << 19; }
inline constexpr u32 ICL_CDCLK_CD2X_PIPE_NONE = 7u << 19;
constexpr u32 TGL_CDCLK_CD2X_PIPE(pipe p) { return static_cast<u32>(p) << 20; }

// The DE PLL behind the CD clock (BROXTON on): enable and lock, the crawl
// to a new ratio without switching off (has_cdclk_crawl), and from display
// version 11 its ratio; before that the ratio has a register of its own.
inline constexpr cdclk_reg BXT_DE_PLL_ENABLE{0x46070};
inline constexpr u32 BXT_DE_PLL_PLL_ENABLE = 1u << 31;
inline constexpr u32 BXT_DE_PLL_LOCK = 1u << 30;
inline constexpr u32 CDCLK_PLL_ENABLE_FREQ_REQ = 1u << 23;
inline constexpr u32 CDCLK_PLL_ENABLE_FREQ_ACK = 1u << 22;
inline constexpr hw_field<cdclk_block> ICL_CDCLK_PLL_RATIO{0xff};
inline constexpr cdclk_reg BXT_DE_PLL_CTL{0x6d000};
inline constexpr hw_field<cdclk_block> BXT_DE_PLL_RATIO{0xff};

// BROADWELL: the CD clock in MHz less one, for the units that count in it.
inline constexpr cdclk_reg BDW_CDCLK_FREQ{0x46200};

// VALLEYVIEW and CHERRYVIEW: the CZ clock against the CD clock. Every write
// carries bit 14; bit 27 requests the new ratio and reads clear once the
// hardware took it.
inline constexpr cdclk_reg CZCLK_CDCLK_FREQ_RATIO{0x18650c};
inline constexpr u32 CZCLK_RATIO_ALWAYS = 1u << 14;
inline constexpr u32 CZCLK_RATIO_UPDATE = 1u << 27;
inline constexpr hw_field<cdclk_block> CZCLK_RATIO_COUNT{0xfu << 28};

// A scratch register the firmware leaves non-zero on display version 9 once
// it set up the display; all clear means nothing was set up.
inline constexpr cdclk_reg SWF_ILK_CDCLK_INIT{0x4f060};
inline constexpr hw_field<cdclk_block> SWF_ILK_CDCLK_INIT_BITS{0xffffff};

// The raw clock: the PCH's divider of its reference (the fraction from
// Cannon Point, the numerator from Ice Point) or, on the older PCHs, the
// frequency in MHz.
struct rawclk_block;
using rawclk_reg = hw_reg<rawclk_block>;
inline constexpr rawclk_reg PCH_RAWCLK_FREQ{0xc6204};
inline constexpr hw_field<rawclk_block> RAWCLK_FREQ_MHZ{0x3ff};
inline constexpr hw_field<rawclk_block> CNP_RAWCLK_DIV{0x3ffu << 16};
inline constexpr hw_field<rawclk_block> CNP_RAWCLK_DEN{0xfu << 26};
inline constexpr hw_field<rawclk_block> ICP_RAWCLK_NUM{0x1fu << 11};

// The memory controller's clock straps as the GMCH display sees them: the
// host clock configuration and the HPLL VCO code (a register of its own on
// mobile chipsets and PINEVIEW).
struct gmch_clock_block;
using gmch_clock_reg = hw_reg<gmch_clock_block>;
inline constexpr gmch_clock_reg CLKCFG{0x10c00};
inline constexpr hw_field<gmch_clock_block> CLKCFG_FSB{0x7};
inline constexpr hw_field<gmch_clock_block> CLKCFG_MEM{0x70};
inline constexpr gmch_clock_reg HPLLVCO{0x10c38};
inline constexpr gmch_clock_reg HPLLVCO_MOBILE{0x10c0f};
inline constexpr hw_field<gmch_clock_block> HPLLVCO_CODE{0x7};

// The graphics clock configuration word in the GPU's PCI configuration
// space, and on I85X the memory controller's word at 0xc0 of device 0
// function 3.
inline constexpr int GCFGC = 0xf0;
inline constexpr u16 GC_LOW_FREQUENCY_ENABLE = 1u << 7;
inline constexpr u16 GC_DISPLAY_CLOCK_MASK = 0x70;
inline constexpr u16 GC_DISPLAY_CLOCK_333_320_MHZ = 0x40;
inline constexpr u16 GM45_GC_HIGH_CLOCK = 1u << 12;
inline constexpr u32 I85X_HPLLCC_DEVFN_SLOT = 0;
inline constexpr u32 I85X_HPLLCC_DEVFN_FUNCTION = 3;
inline constexpr int I85X_HPLLCC = 0xc0;
inline constexpr u16 I85X_GC_CLOCK_MASK = 0x7;

// Sideband registers of VALLEYVIEW and CHERRYVIEW. The power unit's display
// voltage request (guaranteed level) and its status; the clock unit's fuse
// with the HPLL frequency, its CD clock and raw clock dividers (requested in
// bits 4:0, current in 12:8); the bus unit's ISOC arbiter weight.
inline constexpr u32 PUNIT_REG_DSPSSPM = 0x36;
inline constexpr u32 DSPFREQGUAR_SHIFT = 14;
inline constexpr u32 DSPFREQGUAR_MASK = 0x3u << 14;
inline constexpr u32 DSPFREQSTAT_SHIFT = 30;
inline constexpr u32 DSPFREQSTAT_MASK = 0x3u << 30;
inline constexpr u32 DSPFREQGUAR_SHIFT_CHV = 8;
inline constexpr u32 DSPFREQGUAR_MASK_CHV = 0x1fu << 8;
inline constexpr u32 DSPFREQSTAT_SHIFT_CHV = 24;
inline constexpr u32 DSPFREQSTAT_MASK_CHV = 0x1fu << 24;
inline constexpr u32 CCK_FUSE_REG = 0x8;
inline constexpr u32 CCK_FUSE_HPLL_FREQ_MASK = 0x3;
inline constexpr u32 CCK_DISPLAY_CLOCK_CONTROL = 0x6b;
inline constexpr u32 CCK_CZ_CLOCK_CONTROL = 0x62;
inline constexpr u32 CCK_DISPLAY_REF_CLOCK_CONTROL = 0x6c;
inline constexpr u32 CCK_FREQUENCY_VALUES = 0x1f;
inline constexpr u32 CCK_FREQUENCY_STATUS_SHIFT = 8;
inline constexpr u32 CCK_FREQUENCY_STATUS = 0x1fu << 8;
inline constexpr u32 BUNIT_REG_BISOC = 0x11;
inline constexpr u32 BUNIT_ISOC_WEIGHT_MASK = 0x7f;
inline constexpr u32 BUNIT_ISOC_WEIGHT_400MHZ = 0x12;
inline constexpr u32 BUNIT_ISOC_WEIGHT_OTHER = 0x0c;

}  // namespace vmod
