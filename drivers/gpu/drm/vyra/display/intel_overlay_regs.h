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

// DCLRKM.
inline constexpr u32 DST_KEY_ENABLE = 1u << 31;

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
