// Registers of frame-buffer compression: the FBC1 block of the oldest
// displays, the GM45 block at the same place, the block of display version
// 5 on, the CPU fence mirror of SANDYBRIDGE on, the stride override of
// display version 9 and the render-state message that forces a
// recompression.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct fbc_block;
using fbc_reg = hw_reg<fbc_block>;

// FBC1 (display versions 2 to 4 except GM45).
inline constexpr fbc_reg FBC_CFB_BASE{0x3200};
inline constexpr fbc_reg FBC_LL_BASE{0x3204};
inline constexpr fbc_reg FBC_CONTROL{0x3208};
inline constexpr u32 FBC_CTL_EN = 1u << 31;
inline constexpr u32 FBC_CTL_PERIODIC = 1u << 30;
inline constexpr hw_field<fbc_block> FBC_CTL_INTERVAL{0x3fff0000};
inline constexpr u32 FBC_CTL_C3_IDLE = 1u << 13;
inline constexpr hw_field<fbc_block> FBC_CTL_STRIDE{0x00001fe0};
inline constexpr hw_field<fbc_block> FBC_CTL_FENCENO{0x0000000f};
inline constexpr fbc_reg FBC_STATUS{0x3210};
inline constexpr u32 FBC_STAT_COMPRESSING = 1u << 31;
inline constexpr fbc_reg FBC_CONTROL2{0x3214};
inline constexpr u32 FBC_CTL_CPU_FENCE = 1u << 1;
inline constexpr fbc_reg FBC_FENCE_OFF{0x3218};
inline constexpr u32 FBC_TAG_COUNT = 49;
constexpr fbc_reg FBC_TAG(u32 i) { return fbc_reg(0x3300 + 4 * i); }
inline constexpr u32 FBC_LL_SIZE = 1536;  // bytes of line-length data per CFB pitch step

// GM45.
inline constexpr fbc_reg DPFC_CB_BASE{0x3200};
inline constexpr fbc_reg DPFC_CONTROL{0x3208};
inline constexpr fbc_reg DPFC_FENCE_YOFF{0x3218};

// Bits of DPFC_CONTROL and ILK_DPFC_CONTROL.
inline constexpr u32 DPFC_CTL_EN = 1u << 31;
inline constexpr hw_field<fbc_block> DPFC_CTL_PLANE_G4X{1u << 30};
inline constexpr hw_field<fbc_block> DPFC_CTL_PLANE_IVB{3u << 29};
inline constexpr u32 DPFC_CTL_FENCE_EN_G4X = 1u << 29;
inline constexpr u32 DPFC_CTL_FENCE_EN_IVB = 1u << 28;
inline constexpr u32 DPFC_CTL_SR_EN = 1u << 10;
inline constexpr u32 DPFC_CTL_LIMIT_1X = 0u << 6;
inline constexpr u32 DPFC_CTL_LIMIT_2X = 1u << 6;
inline constexpr u32 DPFC_CTL_LIMIT_4X = 2u << 6;
inline constexpr hw_field<fbc_block> DPFC_CTL_FENCENO{0x0000000f};

// Display version 5 on.
inline constexpr fbc_reg ILK_DPFC_CB_BASE{0x43200};
inline constexpr fbc_reg ILK_DPFC_CONTROL{0x43208};
inline constexpr fbc_reg ILK_DPFC_FENCE_YOFF{0x43218};

// SANDYBRIDGE on: the CPU fence the compressor watches.
inline constexpr fbc_reg SNB_DPFC_CTL_SA{0x100100};
inline constexpr u32 SNB_DPFC_FENCE_EN = 1u << 29;
inline constexpr fbc_reg DPFC_CPU_FENCE_OFFSET{0x100104};

// Display version 9: the CFB stride of surfaces that are not X-tiled.
inline constexpr fbc_reg CHICKEN_MISC_4{0x4208c};
inline constexpr u32 FBC_STRIDE_OVERRIDE = 1u << 13;
inline constexpr hw_field<fbc_block> FBC_STRIDE_MASK{0x00001fff};

// Display version 6 on: a message to the compressor.
inline constexpr fbc_reg MSG_FBC_REND_STATE{0x50380};
inline constexpr u32 FBC_REND_NUKE = 1u << 2;

}  // namespace vmod
