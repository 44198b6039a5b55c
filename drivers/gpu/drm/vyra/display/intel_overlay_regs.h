// The video overlay: the register file it loads from a page of memory (byte
// offsets in the page), its memory-mapped status and gamma registers, the
// panel fitter it reads, and the ring commands that flip it.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// The register page.
inline constexpr u32 OVERLAY_OBUF_0Y = 0x00;
inline constexpr u32 OVERLAY_OBUF_0U = 0x08;
inline constexpr u32 OVERLAY_OBUF_0V = 0x0c;
inline constexpr u32 OVERLAY_OSTRIDE = 0x18;
inline constexpr u32 OVERLAY_DWINPOS = 0x2c;
inline constexpr u32 OVERLAY_DWINSZ = 0x30;
inline constexpr u32 OVERLAY_SWIDTH = 0x34;
inline constexpr u32 OVERLAY_SWIDTHSW = 0x38;
inline constexpr u32 OVERLAY_SHEIGHT = 0x3c;
inline constexpr u32 OVERLAY_YRGBSCALE = 0x40;
inline constexpr u32 OVERLAY_UVSCALE = 0x44;
inline constexpr u32 OVERLAY_OCLRC0 = 0x48;
inline constexpr u32 OVERLAY_OCLRC1 = 0x4c;
inline constexpr u32 OVERLAY_DCLRKV = 0x50;
inline constexpr u32 OVERLAY_DCLRKM = 0x54;
inline constexpr u32 OVERLAY_OCONFIG = 0x64;
inline constexpr u32 OVERLAY_OCMD = 0x68;
inline constexpr u32 OVERLAY_UVSCALEV = 0xa4;
inline constexpr u32 OVERLAY_Y_HCOEFS = 0x300;
inline constexpr u32 OVERLAY_UV_HCOEFS = 0x600;
inline constexpr u32 OVERLAY_CLEARED_BYTES = 0x700;  // cleared at set-up
inline constexpr u32 OVERLAY_Y_TAPS = 5;
inline constexpr u32 OVERLAY_UV_TAPS = 3;
inline constexpr u32 OVERLAY_PHASES = 17;

// The scaler's polyphase filter coefficients, phase by phase: what the
// page's coefficient tables hold.
inline constexpr u16 OVERLAY_Y_STATIC_HCOEFFS[OVERLAY_PHASES * OVERLAY_Y_TAPS] = {
    0x3000, 0xb4a0, 0x1930, 0x1920, 0xb4a0, 0x3000, 0xb500, 0x19d0, 0x1880, 0xb440, 0x3000, 0xb540, 0x1a88,
    0x2f80, 0xb3e0, 0x3000, 0xb580, 0x1b30, 0x2e20, 0xb380, 0x3000, 0xb5c0, 0x1bd8, 0x2cc0, 0xb320, 0x3020,
    0xb5e0, 0x1c60, 0x2b80, 0xb2c0, 0x3020, 0xb5e0, 0x1cf8, 0x2a20, 0xb260, 0x3020, 0xb5e0, 0x1d80, 0x28e0,
    0xb200, 0x3020, 0xb5c0, 0x1e08, 0x3f40, 0xb1c0, 0x3020, 0xb580, 0x1e78, 0x3ce0, 0xb160, 0x3040, 0xb520,
    0x1ed8, 0x3aa0, 0xb120, 0x3040, 0xb4a0, 0x1f30, 0x3880, 0xb0e0, 0x3040, 0xb400, 0x1f78, 0x3680, 0xb0a0,
    0x3020, 0xb340, 0x1fb8, 0x34a0, 0xb060, 0x3020, 0xb240, 0x1fe0, 0x32e0, 0xb040, 0x3020, 0xb140, 0x1ff8,
    0x3160, 0xb020, 0xb000, 0x3000, 0x0800, 0x3000, 0xb000,
};
inline constexpr u16 OVERLAY_UV_STATIC_HCOEFFS[OVERLAY_PHASES * OVERLAY_UV_TAPS] = {
    0x3000, 0x1800, 0x1800, 0xb000, 0x18d0, 0x2e60, 0xb000, 0x1990, 0x2ce0, 0xb020, 0x1a68, 0x2b40, 0xb040,
    0x1b20, 0x29e0, 0xb060, 0x1bd8, 0x2880, 0xb080, 0x1c88, 0x3e60, 0xb0a0, 0x1d28, 0x3c00, 0xb0c0, 0x1db8,
    0x39e0, 0xb0e0, 0x1e40, 0x37e0, 0xb100, 0x1eb8, 0x3620, 0xb100, 0x1f18, 0x34a0, 0xb100, 0x1f68, 0x3360,
    0xb0e0, 0x1fa8, 0x3240, 0xb0c0, 0x1fe0, 0x3140, 0xb060, 0x1ff0, 0x30a0, 0x3000, 0x0800, 0x3000,
};

// OCONFIG.
inline constexpr u32 OCONF_PIPE_B = 1u << 18;
inline constexpr u32 OCONF_GAMMA2_ENABLE = 1u << 16;
inline constexpr u32 OCONF_CSC_MODE_BT709 = 1u << 5;
inline constexpr u32 OCONF_CC_OUT_8BIT = 1u << 3;

// OCMD.
inline constexpr u32 OCMD_ENABLE = 1u << 0;
inline constexpr u32 OCMD_YUV_422_PLANAR = 0x3400;
inline constexpr u32 OCMD_YUV_420_PLANAR = 0x3000;
inline constexpr u32 OCMD_YUV_411_PLANAR = 0x3800;
inline constexpr u32 OCMD_YUV_422_PACKED = 0x2000;
inline constexpr u32 OCMD_YUV_411_PACKED = 0x2400;
inline constexpr u32 OCMD_UV_SWAP = 0x4000;
inline constexpr u32 OCMD_Y_SWAP = 0x8000;
inline constexpr u32 OCMD_Y_AND_UV_SWAP = 0xc000;

// DCLRKV and DCLRKM: the destination colour key, expanded from the
// primary plane's format to 8 bits a channel; the mask ignores the bits
// the narrower channels lack.
inline constexpr u32 DST_KEY_ENABLE = 1u << 31;
inline constexpr u32 OVERLAY_DEFAULT_COLOR_KEY = 0x0101fe;
inline constexpr u32 DST_KEY_C8_REPLICATE = 0x010101;
inline constexpr u32 DST_KEY_555_R = 0x7c00;
inline constexpr u32 DST_KEY_555_G = 0x03e0;
inline constexpr u32 DST_KEY_565_R = 0xf800;
inline constexpr u32 DST_KEY_565_G = 0x07e0;
inline constexpr u32 DST_KEY_5_B = 0x001f;
inline constexpr u32 DST_KEY_555_LOW_BITS = 0x070707;
inline constexpr u32 DST_KEY_565_LOW_BITS = 0x070307;

// Memory-mapped registers.
struct overlay_block;
using overlay_reg = hw_reg<overlay_block>;
inline constexpr overlay_reg DOVSTA{0x30008};
inline constexpr u32 DOVSTA_UNDERRUN = 1u << 17;
// OGAMC5 lowest, OGAMC0 highest.
constexpr overlay_reg OGAMC(u32 i) { return overlay_reg(0x30024 - 4 * i); }
// The interrupt status: an overlay flip is pending.
inline constexpr overlay_reg GEN2_ISR{0x20ac};
inline constexpr u32 ISR_OVERLAY_FLIP_PENDING = 1u << 9;
// DSPCLK_GATE_D (intel_gmbus_regs.h): the overlay unit's clock gating off.
inline constexpr u32 OVRUNIT_CLOCK_GATE_DISABLE = 1u << 3;
// I830: configuration byte of the host bridge, L2 cache clock gating off.
inline constexpr u32 I830_CLOCK_GATE = 0xc8;
inline constexpr u8 I830_L2_CACHE_CLOCK_GATE_DISABLE = 1u << 2;

// Ring commands, each flip followed by the register page's address (bit 0:
// reload the filter coefficients too).
inline constexpr u32 MI_OVERLAY_CONTINUE = 0x08800000;
inline constexpr u32 MI_OVERLAY_ON = 0x08a00000;
inline constexpr u32 MI_OVERLAY_OFF = 0x08c00000;
inline constexpr u32 MI_WAIT_FOR_OVERLAY_FLIP = 0x01810000;
inline constexpr u32 OFC_UPDATE = 1u << 0;

}  // namespace vmod
