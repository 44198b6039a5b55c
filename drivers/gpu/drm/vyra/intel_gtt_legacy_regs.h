// Registers of the oldest chipsets' graphics translation table: the GMCH
// registers in the GPU's register window and the host bridge's
// configuration words that size and flush it.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// In the register window.
struct gmch_gtt_block;
using gmch_gtt_reg = hw_reg<gmch_gtt_block>;
inline constexpr gmch_gtt_reg I810_PGETBL_CTL{0x2020};
inline constexpr u32 I810_PGETBL_ENABLED = 1u << 0;
inline constexpr hw_field<gmch_gtt_block> I965_PGETBL_SIZE{0xe};  // generations 4 and 5
inline constexpr u32 I965_PGETBL_SIZE_512KB = 0;
inline constexpr u32 I965_PGETBL_SIZE_256KB = 1;
inline constexpr u32 I965_PGETBL_SIZE_128KB = 2;
inline constexpr u32 I965_PGETBL_SIZE_1MB = 3;
inline constexpr u32 I965_PGETBL_SIZE_2MB = 4;
inline constexpr u32 I965_PGETBL_SIZE_1_5MB = 5;
inline constexpr gmch_gtt_reg I810_PGETBL_CTL2{0x20c4};
inline constexpr u32 I810_PGETBL_CTL2_ENABLED = 1u << 0;
inline constexpr gmch_gtt_reg I915_GFX_FLSH_CNTL{0x2170};
inline constexpr gmch_gtt_reg I830_HIC{0x70};  // generation 2 hub control
inline constexpr u32 I830_HIC_FLUSH = 1u << 31;
inline constexpr gmch_gtt_reg I810_DRAM_CTL{0x3000};
inline constexpr u32 I810_DRAM_ROW_0_SDRAM = 1u << 0;  // 4 MB of dedicated memory
inline constexpr gmch_gtt_reg I830_RDRAM_CHANNEL_TYPE{0x3010};  // read as a byte
inline constexpr u32 I830_RDRAM_DDT_MASK = 0x18;  // device density index
inline constexpr u32 I830_RDRAM_DDT_SHIFT = 3;
inline constexpr u32 I830_RDRAM_ND = 1u << 5;  // two devices

// The i810's table pages and its own register window.
inline constexpr u32 I810_GTT_TABLE_ORDER = 4;  // 64 KB
inline constexpr u32 I810_MMIO_SIZE = 64 * 1024;
inline constexpr u32 I810_GTT_OFFSET = 64 * 1024;  // the table behind the registers
inline constexpr u32 I810_DCACHE_ENTRIES = 1024;
inline constexpr u32 I9XX_MMIO_SIZE = 512 * 1024;
inline constexpr u32 I965_GTT_OFFSET = 512 * 1024;
inline constexpr u32 G4X_GTT_OFFSET = 2 * 1024 * 1024;

// Page-table entry bits.
inline constexpr u32 I810_PTE_VALID = 1u << 0;
inline constexpr u32 I810_PTE_LOCAL = 1u << 1;
inline constexpr u32 I830_PTE_SYSTEM_CACHED = 3u << 1;

// Configuration space of the host bridge.
inline constexpr u32 I830_GMCH_CTRL = 0x52;  // 16 bits
inline constexpr u32 I830_GMCH_ENABLED = 1u << 2;
inline constexpr u32 I830_GMCH_MEM_64M = 1u << 0;  // generation 2 aperture size
inline constexpr u32 I830_GMCH_GMS_MASK = 0x70;
inline constexpr u32 I830_GMCH_GMS_LOCAL = 0x10;
inline constexpr u32 I830_GMCH_GMS_STOLEN_512 = 0x20;
inline constexpr u32 I830_GMCH_GMS_STOLEN_1024 = 0x30;
inline constexpr u32 I830_GMCH_GMS_STOLEN_8192 = 0x40;
inline constexpr u32 I855_GMCH_GMS_MASK = 0xf0;
inline constexpr u32 G4X_GMCH_SIZE_MASK = 0xf00;  // the table size on generation 5
inline constexpr u32 G4X_GMCH_SIZE_1M = 0x100;
inline constexpr u32 G4X_GMCH_SIZE_VT_1M = 0x900;
inline constexpr u32 G4X_GMCH_SIZE_2M = 0x300;
inline constexpr u32 G4X_GMCH_SIZE_VT_2M = 0xb00;
inline constexpr u32 G4X_GMCH_SIZE_VT_1_5M = 0xa00;
inline constexpr u32 I810_SMRAM_MISCC = 0x70;  // 32 bits, generation 1
inline constexpr u32 I810_GFX_MEM_WIN_32M = 1u << 16;
inline constexpr u32 I915_IFPADDR = 0x60;  // flush-page address of the 915 family
inline constexpr u32 I965_IFPADDR = 0x70;  // low half from G33 on; the high half follows
inline constexpr u32 I965_IFPADDR_HI = 0x74;
inline constexpr u32 IFPADDR_ENABLE = 1u << 0;

// Host bridges whose generation-2 stolen field has a local-memory code.
inline constexpr u16 I830_HOST_BRIDGE_ID = 0x3575;
inline constexpr u16 I845_HOST_BRIDGE_ID = 0x2560;

}  // namespace vmod
