// Registers of the sprite planes before display version 9: the DVS block
// (G4X, IRONLAKE, SANDYBRIDGE), the SPR block (IVYBRIDGE, HASWELL,
// BROADWELL), both 0x1000 apart per pipe, and the SP block of VALLEYVIEW and
// CHERRYVIEW (two sprites per pipe), with the sprite gamma and CHERRYVIEW
// pipe B's colour conversion.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct sprite_block;
using sprite_reg = hw_reg<sprite_block>;

// Offsets inside a sprite's block, shared by the three families.
inline constexpr u32 SPRITE_CNTR = 0x00;
inline constexpr u32 SPRITE_LINOFF = 0x04;
inline constexpr u32 SPRITE_STRIDE = 0x08;
inline constexpr u32 SPRITE_POS = 0x0c;
inline constexpr u32 SPRITE_SIZE = 0x10;
inline constexpr u32 SPRITE_KEYVAL = 0x14;
inline constexpr u32 SPRITE_KEYMSK = 0x18;
inline constexpr u32 SPRITE_SURF = 0x1c;
inline constexpr u32 SPRITE_KEYMAX = 0x20;
inline constexpr u32 SPRITE_TILEOFF = 0x24;
inline constexpr u32 SPRITE_SCALE = 0x84;        // DVS, and SPR on IVYBRIDGE
inline constexpr u32 SP_CONSTALPHA = 0x28;
inline constexpr u32 SP_CLRC0 = 0x50;
inline constexpr u32 SP_CLRC1 = 0x54;
inline constexpr u32 SP_GAMC_FIRST = 0x74;       // entry i at first - 4i, i = 0..5
inline constexpr u32 DVS_GAMC_G4X_FIRST = 0x74;  // entry i at first - 4i, i = 0..5
inline constexpr u32 SPRITE_GAMC_ILK = 0x180;    // entry i at + 4i, i = 0..15
inline constexpr u32 SPRITE_GAMC16 = 0x1c0;      // the maximum entries: + 4i, i = 0..2
inline constexpr u32 SPRITE_GAMC17 = 0x1cc;      // SPR: + 4i, i = 0..2

constexpr sprite_reg DVS_REG(pipe p, u32 offset) { return sprite_reg(0x72180 + 0x1000 * static_cast<u32>(p) + offset); }
constexpr sprite_reg SPR_REG(pipe p, u32 offset) { return sprite_reg(0x70280 + 0x1000 * static_cast<u32>(p) + offset); }
constexpr sprite_reg SP_REG(pipe p, int sprite, u32 offset)
{
    return sprite_reg(0x1f2180 + 0x200 * static_cast<u32>(p) + 0x100 * static_cast<u32>(sprite) + offset);
}

// CHERRYVIEW pipe B: the colour conversion of sprite s, at the display MMIO
// base + 0x6d900 + 0x1000 x s: offsets, nine 15-bit coefficients two to a
// register, the input clamps and the output clamps.
constexpr sprite_reg CHV_CSC_REG(const device_info_record& info, int sprite, u32 offset)
{
    return sprite_reg(info.display_mmio_offset + 0x6d900 + 0x1000 * static_cast<u32>(sprite) + offset);
}
inline constexpr u32 CHV_CSC_OFFSETS = 0x00;   // three registers
inline constexpr u32 CHV_CSC_COEFS = 0x0c;     // five registers
inline constexpr u32 CHV_CSC_IN_CLAMP = 0x20;  // Y, Cb, Cr
inline constexpr u32 CHV_CSC_OUT_CLAMP = 0x2c; // three registers
inline constexpr hw_field<sprite_block> CHV_CSC_COEF_EVEN{0x00007fff};
inline constexpr hw_field<sprite_block> CHV_CSC_COEF_ODD{0x7fff0000};
inline constexpr u32 CHV_CSC_Y_CLAMP = 0x03ff0000;     // max 1023, min 0
inline constexpr u32 CHV_CSC_CBCR_CLAMP = 0x02000600;  // max 512, min -512 in 11 bits
inline constexpr u32 CHV_CSC_OUT_CLAMP_VALUE = 0x03ff0000;

// Control words.
inline constexpr u32 SPRITE_ENABLE = 1u << 31;
inline constexpr u32 SPRITE_PIPE_GAMMA_ENABLE = 1u << 30;
inline constexpr u32 SPRITE_PIPE_CSC_ENABLE = 1u << 24;  // DVS, SPR
inline constexpr u32 DVS_YUV_FULL_RANGE = 1u << 27;
inline constexpr u32 SPR_YUV_FULL_RANGE = 1u << 28;
inline constexpr u32 SPRITE_SOURCE_KEY = 1u << 22;
inline constexpr u32 SPRITE_YUV_BT709 = 1u << 18;
inline constexpr u32 SPRITE_ROTATE_180 = 1u << 15;
inline constexpr u32 SPRITE_TRICKLE_FEED_DISABLE = 1u << 14;  // SANDYBRIDGE DVS, IVYBRIDGE SPR
inline constexpr u32 SPR_PLANE_GAMMA_DISABLE = 1u << 13;
inline constexpr u32 SPRITE_TILED = 1u << 10;
inline constexpr u32 SP_MIRROR = 1u << 8;
inline constexpr u32 SPRITE_DEST_KEY = 1u << 2;  // DVS, SPR

// DVS and SPR formats (bits 27:25 with the RGB order in bit 20 and the YUV
// order in bits 17:16).
inline constexpr u32 SPRITE_FORMAT_XR30 = 0x2000000;
inline constexpr u32 SPRITE_FORMAT_XB30 = 0x2100000;
inline constexpr u32 SPRITE_FORMAT_XR24 = 0x4000000;
inline constexpr u32 SPRITE_FORMAT_XB24 = 0x4100000;
inline constexpr u32 SPRITE_FORMAT_XR4H = 0x6000000;
inline constexpr u32 SPRITE_FORMAT_XB4H = 0x6100000;
inline constexpr u32 SPRITE_FORMAT_YUYV = 0;
inline constexpr u32 SPRITE_FORMAT_UYVY = 0x10000;
inline constexpr u32 SPRITE_FORMAT_YVYU = 0x20000;
inline constexpr u32 SPRITE_FORMAT_VYUY = 0x30000;

// SP formats (bits 29:26); YUV as DVS.
inline constexpr u32 SP_FORMAT_C8 = 0x08000000;
inline constexpr u32 SP_FORMAT_RG16 = 0x14000000;
inline constexpr u32 SP_FORMAT_XR24 = 0x18000000;
inline constexpr u32 SP_FORMAT_AR24 = 0x1c000000;
inline constexpr u32 SP_FORMAT_XB30 = 0x20000000;
inline constexpr u32 SP_FORMAT_AB30 = 0x24000000;
inline constexpr u32 SP_FORMAT_XR30 = 0x28000000;
inline constexpr u32 SP_FORMAT_AR30 = 0x2c000000;
inline constexpr u32 SP_FORMAT_XB24 = 0x38000000;
inline constexpr u32 SP_FORMAT_AB24 = 0x3c000000;

inline constexpr u32 SPRITE_SCALE_ENABLE = 1u << 31;
inline constexpr hw_field<sprite_block> SPRITE_SCALE_SRC_W{0x0fff0000};
inline constexpr hw_field<sprite_block> SPRITE_SCALE_SRC_H{0x00000fff};
inline constexpr hw_field<sprite_block> SPRITE_HIGH_HALF{0xffff0000};
inline constexpr hw_field<sprite_block> SPRITE_LOW_HALF{0x0000ffff};

// SP colour correction: contrast 75 and brightness -19 for limited-range
// YUV, with the saturation's cosine scale 146; neutral otherwise.
inline constexpr u32 SP_CLRC0_YUV_LIMITED = 0x012c00ed;
inline constexpr u32 SP_CLRC1_YUV_LIMITED = 146;
inline constexpr u32 SP_CLRC0_NEUTRAL = 0x01000000;
inline constexpr u32 SP_CLRC1_NEUTRAL = 128;

}  // namespace vmod
