// Registers of the global GTT's fence registers, the memory controller's
// channel layout (through its window in the register space) and the
// tiling control of the GT.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Fence registers.

struct fence_block;
using fence_reg_t = hw_reg<fence_block>;

// Graphics version 2, and fences 0-7 of version 3: one 32-bit register.
constexpr fence_reg_t FENCE_REG_830(u32 i) { return fence_reg_t(0x2000 + 4 * i); }
// Fences 8-15 of version 3.
constexpr fence_reg_t FENCE_REG_945_8(u32 i) { return fence_reg_t(0x3000 + 4 * (i - 8)); }
inline constexpr u32 I830_FENCE_START_MASK = 0xfff80000;
inline constexpr u32 I830_FENCE_TILING_Y = 1u << 12;
inline constexpr u32 I830_FENCE_SIZE_SHIFT = 8;
inline constexpr u32 I830_FENCE_PITCH_SHIFT = 4;
inline constexpr u32 I830_FENCE_REG_VALID = 1u << 0;
inline constexpr u32 I830_FENCE_MAX_SIZE = 512 * 1024;  // log2 unit of version 2
inline constexpr u32 GEN3_FENCE_MAX_SIZE = 1024 * 1024; // log2 unit of version 3

// Versions 4 and 5: 64-bit, low half at the offset, high half after it.
constexpr fence_reg_t FENCE_REG_965_LO(u32 i) { return fence_reg_t(0x3000 + 8 * i); }
constexpr fence_reg_t FENCE_REG_965_HI(u32 i) { return fence_reg_t(0x3000 + 8 * i + 4); }
inline constexpr u32 I965_FENCE_PITCH_SHIFT = 2;
inline constexpr u32 I965_FENCE_TILING_Y = 1u << 1;
inline constexpr u32 I965_FENCE_REG_VALID = 1u << 0;

// Version 6 on.
constexpr fence_reg_t FENCE_REG_GEN6_LO(u32 i) { return fence_reg_t(0x100000 + 8 * i); }
constexpr fence_reg_t FENCE_REG_GEN6_HI(u32 i) { return fence_reg_t(0x100000 + 8 * i + 4); }

// ---------------------------------------------------------------------------
// The memory controller, through its window at 0x10000 (versions 3 and 4)
// and 0x140000 (versions 6 and 7).

struct mchbar_block;
using mchbar_reg = hw_reg<mchbar_block>;

// DRAM channel control: the addressing mode and the channel XOR bits.
inline constexpr mchbar_reg DCC{0x10200};
inline constexpr u32 DCC_ADDRESSING_MODE_MASK = 3u << 0;
inline constexpr u32 DCC_ADDRESSING_MODE_SINGLE_CHANNEL = 0;
inline constexpr u32 DCC_ADDRESSING_MODE_DUAL_CHANNEL_ASYMMETRIC = 1;
inline constexpr u32 DCC_ADDRESSING_MODE_DUAL_CHANNEL_INTERLEAVED = 2;
inline constexpr u32 DCC_CHANNEL_XOR_DISABLE = 1u << 10;
inline constexpr u32 DCC_CHANNEL_XOR_BIT_17 = 1u << 9;
inline constexpr mchbar_reg DCC2{0x10204};
inline constexpr u32 DCC2_MODIFIED_ENHANCED_DISABLE = 1u << 20;
// The channels' DRAM rank boundaries (16-bit).
inline constexpr mchbar_reg C0DRB3{0x10206};
inline constexpr mchbar_reg C1DRB3{0x10606};
// DIMM sizes of each channel (DIMM A and B in the low 16 bits).
inline constexpr mchbar_reg MAD_DIMM_C0{0x145004};
inline constexpr mchbar_reg MAD_DIMM_C1{0x145008};

// ---------------------------------------------------------------------------
// The GT's tile control: bit 0 swizzles tiled surfaces.

struct tile_ctl_block;
using tile_ctl_reg = hw_reg<tile_ctl_block>;
inline constexpr tile_ctl_reg TILECTL{0x101000};
inline constexpr u32 TILECTL_SWZCTL = 1u << 0;

// DISP_ARB_CTL's surface swizzling bit (the register is the display's).
inline constexpr u32 DISP_TILE_SURFACE_SWIZZLING = 1u << 13;
// The masked enables of ARB_MODE's swizzling bit.
inline constexpr u32 ARB_MODE_SWIZZLE_SNB = 0x00100010;
inline constexpr u32 ARB_MODE_SWIZZLE_IVB = 0x00200020;

}  // namespace vmod
