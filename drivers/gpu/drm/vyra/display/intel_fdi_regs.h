// Registers of the FDI links between the CPU and the PCH: the CPU side's
// transmitter and the PCH side's receiver of each pipe.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct fdi_block;
using fdi_reg = hw_reg<fdi_block>;

// IRONLAKE: the FDI PLL's feedback clock as the firmware set it.
inline constexpr fdi_reg FDI_PLL_BIOS_0{0x46000};
inline constexpr hw_field<fdi_block> FDI_PLL_FB_CLOCK{0xff};

// The transmitter of a CPU transcoder (A to C).
constexpr fdi_reg FDI_TX_CTL(transcoder t) { return fdi_reg(0x60100 + 0x1000 * static_cast<u32>(t)); }
inline constexpr u32 FDI_TX_ENABLE = 1u << 31;
inline constexpr u32 FDI_TX_PLL_ENABLE = 1u << 14;

// The receiver of a pipe's PCH transcoder.
constexpr fdi_reg FDI_RX_CTL(pipe p) { return fdi_reg(0xf000c + 0x1000 * static_cast<u32>(p)); }
inline constexpr u32 FDI_RX_ENABLE = 1u << 31;
inline constexpr u32 FDI_RX_PLL_ENABLE = 1u << 13;
inline constexpr hw_field<fdi_block> FDI_DP_PORT_WIDTH{0x00380000};  // lanes - 1

// The transfer unit size the receiver expects, as the CPU's data M
// register holds it.
constexpr fdi_reg FDI_RX_TUSIZE1(pipe p) { return fdi_reg(0xf0030 + 0x1000 * static_cast<u32>(p)); }
inline constexpr hw_field<fdi_block> FDI_RX_TU_SIZE{0x7e000000};

}  // namespace vmod
