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
constexpr fdi_reg FDI_TX_CTL(pipe p) { return FDI_TX_CTL(static_cast<transcoder>(p)); }
inline constexpr u32 FDI_TX_ENABLE = 1u << 31;
// Training pattern (both ends, G4X-style position): 0 pattern 1, 1 pattern
// 2, 3 none (normal pixels).
inline constexpr hw_field<fdi_block> FDI_LINK_TRAIN{0x30000000};
inline constexpr u32 FDI_LINK_TRAIN_PATTERN_1 = 0;
inline constexpr u32 FDI_LINK_TRAIN_PATTERN_2 = 1;
inline constexpr u32 FDI_LINK_TRAIN_NONE = 3;
// SANDYBRIDGE, IVYBRIDGE: the transmitter's voltage swing and emphasis.
inline constexpr hw_field<fdi_block> FDI_LINK_TRAIN_VOL_EMP{0x0fc00000};
inline constexpr u32 FDI_TX_ENHANCE_FRAME_ENABLE = 1u << 18;
inline constexpr u32 FDI_TX_PLL_ENABLE = 1u << 14;
// IVYBRIDGE: manual training in progress, and the pattern in bits 9:8 with
// bit 10 (automatic training) clear.
inline constexpr u32 FDI_LINK_TRAIN_IVB_MANUAL = 1u << 11;
inline constexpr hw_field<fdi_block> FDI_LINK_TRAIN_CTL_IVB{0x00000700};
// CougarPoint receivers and IVYBRIDGE transmitters: the pattern in bits 9:8
// (same values).
inline constexpr hw_field<fdi_block> FDI_LINK_TRAIN_CPT{0x00000300};

// The receiver of a pipe's PCH transcoder.
constexpr fdi_reg FDI_RX_CTL(pipe p) { return fdi_reg(0xf000c + 0x1000 * static_cast<u32>(p)); }
inline constexpr u32 FDI_RX_ENABLE = 1u << 31;
// IVYBRIDGE: set once the link is trained.
inline constexpr u32 FDI_FS_ERRC_ENABLE = 1u << 27;
inline constexpr u32 FDI_FE_ERRC_ENABLE = 1u << 26;
inline constexpr hw_field<fdi_block> FDI_DP_PORT_WIDTH{0x00380000};  // lanes - 1
// Bits per colour, as the pipe configuration's bits 7:5 hold them.
inline constexpr hw_field<fdi_block> FDI_RX_BPC{0x00070000};
inline constexpr u32 FDI_RX_PLL_ENABLE = 1u << 13;
// HASWELL: automatic training.
inline constexpr u32 FDI_RX_AUTO_TRAIN = 1u << 10;
inline constexpr u32 FDI_RX_ENHANCE_FRAME_ENABLE = 1u << 6;
// LynxPoint: the board's lane polarity and link reversal, as the firmware
// set them.
inline constexpr u32 FDI_RX_POLARITY_REVERSED_LPT = 1u << 16;
inline constexpr u32 FDI_RX_LINK_REVERSAL_OVERRIDE = 1u << 15;
// The receiver runs from the PCH's raw clock (after its PLL settles).
inline constexpr u32 FDI_RX_PCDCLK = 1u << 4;

// The receiver's lane power-down values (HASWELL clears them while it
// trains).
constexpr fdi_reg FDI_RX_MISC(pipe p) { return fdi_reg(0xf0010 + 0x1000 * static_cast<u32>(p)); }
inline constexpr u32 FDI_RX_MISC_DEFAULT = 0x00200090;
inline constexpr u32 FDI_RX_MISC_HSW = 0x0a200090;
inline constexpr hw_field<fdi_block> FDI_RX_PWRDN_LANES{0x0f000000};
inline constexpr u32 FDI_RX_PWRDN_LANES_HSW = 0xa;

// The receiver's training results are in FDI_RX_IIR (vyra_irq_regs.h,
// write 1 to clear); their mask.
constexpr fdi_reg FDI_RX_IMR(pipe p) { return fdi_reg(0xf0018 + 0x1000 * static_cast<u32>(p)); }
inline constexpr u32 FDI_RX_BIT_LOCK = 1u << 8;
inline constexpr u32 FDI_RX_SYMBOL_LOCK = 1u << 9;

// IRONLAKE: the receiver's clock pointers, reset around the link's enable.
constexpr fdi_reg FDI_RX_CHICKEN(pipe p) { return fdi_reg(0xc200c + 4 * static_cast<u32>(p)); }
inline constexpr u32 FDI_RX_PHASE_SYNC_POINTER_OVR = 1u << 1;
inline constexpr u32 FDI_RX_PHASE_SYNC_POINTER_EN = 1u << 0;

// The transfer unit size the receiver expects, as the CPU's data M
// register holds it.
constexpr fdi_reg FDI_RX_TUSIZE1(pipe p) { return fdi_reg(0xf0030 + 0x1000 * static_cast<u32>(p)); }
inline constexpr hw_field<fdi_block> FDI_RX_TU_SIZE{0x7e000000};
// HASWELL's automatic training sets 64 bytes.
inline constexpr u32 FDI_RX_TU_SIZE_HSW = 0x7e000000;

}  // namespace vmod
