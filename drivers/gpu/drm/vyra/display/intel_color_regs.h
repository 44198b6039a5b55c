// Registers of the colour pipeline: pipe and output CSC, gamma mode,
// the palettes and their index/data ports per platform family, and the
// CHERRYVIEW colour-gamut unit.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Register addresses are worked out at compile time or run time from a pipe and, where a block has
// several words, an index; no helper touches the hardware. Each returns a color_reg, which is
// hw_reg instantiated on a tag type that is only declared here. A fixed per-pipe stride is the
// usual scheme, and it differs by block: 0x100 for the CSCs, 0x800 for the gamma ports, 0x1000 for
// the precision palette, 0x2000 for the CHERRYVIEW unit. Helpers taking a device_info_record add
// the device's display offset as well. Indexes are not checked, so the caller must keep them in
// range.
struct color_block;
using color_reg = hw_reg<color_block>;

// The enumerator's own value multiplies the stride: a pipe numbered 1 puts PIPE_CSC_MODE at
// 0x49028 + 0x100 = 0x49128.
constexpr u32 color_pipe(pipe p) { return static_cast<u32>(p); }

// Pipe CSC (display version 5 on), 0x100 per pipe.
constexpr color_reg PIPE_CSC_REG(pipe p, u32 a_address) { return color_reg(a_address + 0x100 * color_pipe(p)); }
// These six names alias PIPE_CSC_COEFF(p, 0) to PIPE_CSC_COEFF(p, 5): BV is 0x49010 + 4 * 5 =
// 0x49024. An address changed in one form must change in the other.
constexpr color_reg PIPE_CSC_COEFF_RY_GY(pipe p) { return PIPE_CSC_REG(p, 0x49010); }
constexpr color_reg PIPE_CSC_COEFF_BY(pipe p) { return PIPE_CSC_REG(p, 0x49014); }
constexpr color_reg PIPE_CSC_COEFF_RU_GU(pipe p) { return PIPE_CSC_REG(p, 0x49018); }
constexpr color_reg PIPE_CSC_COEFF_BU(pipe p) { return PIPE_CSC_REG(p, 0x4901c); }
constexpr color_reg PIPE_CSC_COEFF_RV_GV(pipe p) { return PIPE_CSC_REG(p, 0x49020); }
constexpr color_reg PIPE_CSC_COEFF_BV(pipe p) { return PIPE_CSC_REG(p, 0x49024); }
// The six coefficient words in order (RY/GY, BY, RU/GU, BU, RV/GV, BV).
constexpr color_reg PIPE_CSC_COEFF(pipe p, int i) { return PIPE_CSC_REG(p, 0x49010 + 4 * static_cast<u32>(i)); }
constexpr color_reg PIPE_CSC_MODE(pipe p) { return PIPE_CSC_REG(p, 0x49028); }
constexpr color_reg PIPE_CSC_PREOFF(pipe p, int i) { return PIPE_CSC_REG(p, 0x49030 + 4 * static_cast<u32>(i)); }
constexpr color_reg PIPE_CSC_POSTOFF(pipe p, int i) { return PIPE_CSC_REG(p, 0x49040 + 4 * static_cast<u32>(i)); }
// Output CSC (display version 11 on): coefficients at 0x49050 in the pipe
// CSC's layout.
constexpr color_reg OUTPUT_CSC_COEFF(pipe p, int i) { return PIPE_CSC_REG(p, 0x49050 + 4 * static_cast<u32>(i)); }
// The output CSC blocks are packed without gaps: an index of 3 here gives 0x49068 + 12 = 0x49074,
// which is already the first post-offset. Valid indexes are 0 to 2.
constexpr color_reg OUTPUT_CSC_PREOFF(pipe p, int i) { return PIPE_CSC_REG(p, 0x49068 + 4 * static_cast<u32>(i)); }
constexpr color_reg OUTPUT_CSC_POSTOFF(pipe p, int i) { return PIPE_CSC_REG(p, 0x49074 + 4 * static_cast<u32>(i)); }
inline constexpr u32 ICL_CSC_ENABLE = 1u << 31;
inline constexpr u32 ICL_OUTPUT_CSC_ENABLE = 1u << 30;
inline constexpr u32 CSC_BLACK_SCREEN_OFFSET = 1u << 2;
inline constexpr u32 CSC_POSITION_BEFORE_GAMMA = 1u << 1;
inline constexpr u32 CSC_MODE_YUV_TO_RGB = 1u << 0;

// The background colour's gamma and CSC enables (per pipe, pipe offsets).
constexpr color_reg SKL_BOTTOM_COLOR(const device_info_record& info, pipe p)
{
    // Only the pipe's distance from pipe A is added, so pipe A itself yields 0x70034 plus the
    // display offset.
    return color_reg(static_cast<u32>(info.pipe_offsets[p] - info.pipe_offsets[PIPE_A]) + 0x70034 +
                     info.display_mmio_offset);
}
inline constexpr u32 SKL_BOTTOM_COLOR_GAMMA_ENABLE = 1u << 31;
inline constexpr u32 SKL_BOTTOM_COLOR_CSC_ENABLE = 1u << 30;

constexpr color_reg GAMMA_MODE(pipe p) { return color_reg(0x4a480 + 0x800 * color_pipe(p)); }
inline constexpr u32 GAMMA_MODE_MODE_8BIT = 0;
inline constexpr u32 GAMMA_MODE_MODE_10BIT = 1;
inline constexpr u32 GAMMA_MODE_MODE_SPLIT = 3;
// Shares the value 3 with the split mode, so a mode read back can only be told apart by knowing
// the platform.
inline constexpr u32 GAMMA_MODE_MODE_12BIT_MULTI_SEGMENTED = 3;
inline constexpr u32 GAMMA_MODE_MODE_MASK = 3;
// Both enables lie outside GAMMA_MODE_MODE_MASK, so masking with it drops them before a mode is
// compared.
inline constexpr u32 PRE_CSC_GAMMA_ENABLE = 1u << 31;
inline constexpr u32 POST_CSC_GAMMA_ENABLE = 1u << 30;

// PIPECONF's gamma mode: bit 24 on GMCH displays, bits 25:24 on the PCH
// family.
inline constexpr u32 PIPECONF_GAMMA_MODE_SHIFT = 24;
// One bit holds modes 0 and 1 only; the two-bit mask below also holds mode 3, as 3 << 24 =
// 0x03000000.
inline constexpr u32 PIPECONF_GAMMA_MODE_MASK_I9XX = 1u << 24;
inline constexpr u32 PIPECONF_GAMMA_MODE_MASK_ILK = 3u << 24;

// GMCH palette: 256 words per pipe at the display base.
constexpr color_reg PALETTE(const device_info_record& info, pipe p, int i)
{
    // The bases are unevenly spaced (0x800, then 0x1800), so a table replaces the stride. The
    // modulo keeps the lookup inside its three entries.
    constexpr u32 base[3] = {0xa000, 0xa800, 0xc000};
    return color_reg(info.display_mmio_offset + base[color_pipe(p) % 3] + 4 * static_cast<u32>(i));
}
// The 10.6 mode's last entry, 16 bits per channel (pipe offsets).
constexpr color_reg PIPEGCMAX(const device_info_record& info, pipe p, int i)
{
    return color_reg(static_cast<u32>(info.pipe_offsets[p] - info.pipe_offsets[PIPE_A]) + 0x70010 +
                     4 * static_cast<u32>(i) + info.display_mmio_offset);
}

// Entry 255 is at 0x4a3fc for pipe A, right below PREC_PAL_INDEX at 0x4a400; a larger index would
// run into the ports.
constexpr color_reg LGC_PALETTE(pipe p, int i) { return color_reg(0x4a000 + 0x800 * color_pipe(p) + 4 * static_cast<u32>(i)); }
constexpr color_reg PREC_PALETTE(pipe p, int i) { return color_reg(0x4b000 + 0x1000 * color_pipe(p) + 4 * static_cast<u32>(i)); }
// The index port selects the entry that the data port then accesses, so it has to be set first.
constexpr color_reg PREC_PAL_INDEX(pipe p) { return color_reg(0x4a400 + 0x800 * color_pipe(p)); }
constexpr color_reg PREC_PAL_DATA(pipe p) { return color_reg(0x4a404 + 0x800 * color_pipe(p)); }
constexpr color_reg PREC_PAL_MULTI_SEG_INDEX(pipe p) { return color_reg(0x4a408 + 0x800 * color_pipe(p)); }
constexpr color_reg PREC_PAL_MULTI_SEG_DATA(pipe p) { return color_reg(0x4a40c + 0x800 * color_pipe(p)); }
constexpr color_reg PREC_PAL_GC_MAX(pipe p, int i) { return color_reg(0x4a410 + 0x800 * color_pipe(p) + 4 * static_cast<u32>(i)); }
constexpr color_reg PREC_PAL_EXT_GC_MAX(pipe p, int i) { return color_reg(0x4a420 + 0x800 * color_pipe(p) + 4 * static_cast<u32>(i)); }
constexpr color_reg PREC_PAL_EXT2_GC_MAX(pipe p, int i) { return color_reg(0x4a430 + 0x800 * color_pipe(p) + 4 * static_cast<u32>(i)); }
inline constexpr u32 PAL_PREC_INDEX_VALUE_MASK = 0x3ff;
// With this bit in the index, each data access moves on to the next entry, so a run of entries
// needs one index write.
inline constexpr u32 PAL_PREC_AUTO_INCREMENT = 1u << 15;
inline constexpr u32 PAL_PREC_SPLIT_MODE = 1u << 31;
constexpr color_reg PRE_CSC_GAMC_INDEX(pipe p) { return color_reg(0x4a484 + 0x800 * color_pipe(p)); }
constexpr color_reg PRE_CSC_GAMC_DATA(pipe p) { return color_reg(0x4a488 + 0x800 * color_pipe(p)); }
// Bit 10 here, against bit 15 for the precision palette: the two flags are not interchangeable.
inline constexpr u32 PRE_CSC_GAMC_AUTO_INCREMENT = 1u << 10;

// CHERRYVIEW colour-gamut unit.
constexpr color_reg CGM_PIPE_DEGAMMA(pipe p, int i, int w) { return color_reg(0x1e6000 + 0x2000 * color_pipe(p) + 8 * static_cast<u32>(i) + 4 * static_cast<u32>(w)); }
// An entry takes two words, chosen by w as 0 or 1: entry 255, word 1 is 0x1e7000 + 0x7f8 + 4 =
// 0x1e77fc.
constexpr color_reg CGM_PIPE_GAMMA(pipe p, int i, int w) { return color_reg(0x1e7000 + 0x2000 * color_pipe(p) + 8 * static_cast<u32>(i) + 4 * static_cast<u32>(w)); }
constexpr color_reg CGM_PIPE_CSC_COEFF(pipe p, int i) { return color_reg(0x1e7900 + 0x2000 * color_pipe(p) + 4 * static_cast<u32>(i)); }
constexpr color_reg CGM_PIPE_MODE(pipe p) { return color_reg(0x1e7a00 + 0x2000 * color_pipe(p)); }
inline constexpr u32 CGM_PIPE_MODE_DEGAMMA = 1u << 0;
inline constexpr u32 CGM_PIPE_MODE_CSC = 1u << 1;
inline constexpr u32 CGM_PIPE_MODE_GAMMA = 1u << 2;

// Fixed CSC matrices: three 16-bit offsets or nine coefficients in the
// pipe CSC's format (bit 15 sign, 14:12 exponent code, 11:3 mantissa).
inline constexpr u16 csc_zero_offsets[3] = {0, 0, 0};
inline constexpr u16 csc_rgb_to_ycbcr[9] = {0x1e08, 0x9cc0, 0xb528, 0x2ba8, 0x09d8, 0x37e8, 0xbce8, 0x9ad8, 0x1e08};
inline constexpr u16 csc_rgb_to_ycbcr_postoff[3] = {0x0800, 0x0100, 0x0800};
inline constexpr u16 csc_limited_range_coeffs[9] = {0x0dc0, 0, 0, 0, 0x0dc0, 0, 0, 0, 0x0dc0};
inline constexpr u16 csc_limited_range_postoff[3] = {0x0101, 0x0101, 0x0101};
// Only the diagonal (indexes 0, 4 and 8) is set. 0x7800 splits into sign 0, exponent code 7 and
// mantissa 0x100.
inline constexpr u16 csc_identity[9] = {0x7800, 0, 0, 0, 0x7800, 0, 0, 0, 0x7800};

}  // namespace vmod
