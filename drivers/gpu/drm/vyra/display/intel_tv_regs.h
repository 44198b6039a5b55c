// Registers of the integrated TV encoder (display versions 3 and 4).
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Declared but not defined here: it serves only as a tag, which makes the registers and fields of
// this block types of their own, distinct from those of other blocks.
struct tv_block;
using tv_reg = hw_reg<tv_block>;

inline constexpr tv_reg TV_CTL{0x68000};
inline constexpr u32 TV_ENC_ENABLE = 1u << 31;
// One bit, so the encoder can be fed by pipe 0 or pipe 1 only.
inline constexpr hw_field<tv_block> TV_ENC_PIPE_SEL{0x40000000};
inline constexpr hw_field<tv_block> TV_ENC_OUTPUT{0x30000000};
// Plain field codes, not yet in register position: component, code 2, lands in bits 29:28 as
// 0x20000000. The single-bit constants around them are already in position.
inline constexpr u32 TV_ENC_OUTPUT_COMPOSITE = 0, TV_ENC_OUTPUT_SVIDEO = 1, TV_ENC_OUTPUT_COMPONENT = 2;
inline constexpr u32 TV_TRILEVEL_SYNC = 1u << 21;
inline constexpr hw_field<tv_block> TV_OVERSAMPLE{0x000c0000};
// The codes do not follow the factor: 8x is 3 while 4x is 0. A format's oversample value of 8, 4,
// 2 or 1 therefore has to be translated and cannot be written as it is.
inline constexpr u32 TV_OVERSAMPLE_4X = 0, TV_OVERSAMPLE_2X = 1, TV_OVERSAMPLE_NONE = 2, TV_OVERSAMPLE_8X = 3;
inline constexpr u32 TV_PROGRESSIVE = 1u << 17;
inline constexpr u32 TV_PAL_BURST = 1u << 16;
inline constexpr u32 TV_ENC_C0_FIX = 3u << 10;  // set on the 915GM
inline constexpr hw_field<tv_block> TV_FUSE_STATE{0x00000030};
inline constexpr u32 TV_FUSE_STATE_DISABLED = 2;
inline constexpr u32 TV_TEST_MODE_MONITOR_DETECT = 7;
inline constexpr u32 TV_TEST_MODE_MASK = 7;
// The bits a mode set keeps of the control register.
inline constexpr u32 TV_CTL_SAVE = 0xfcf;

inline constexpr tv_reg TV_DAC{0x68004};
inline constexpr hw_field<tv_block> TV_DAC_SENSE{0x70000000};
inline constexpr u32 TV_DAC_SENSE_COMPOSITE = 3;  // 011
inline constexpr u32 TV_DAC_SENSE_COMPONENT = 0;  // 000
// Covers only the upper two of the three sense bits, so sense values 4 and 5 both match S-video.
// Composite and component need all three bits compared.
inline constexpr u32 TV_DAC_SVIDEO_MASK = 0x60000000;
inline constexpr u32 TV_DAC_SVIDEO_SENSE = 0x40000000;  // 10x
inline constexpr u32 DAC_CTL_OVERRIDE = 1u << 27;
// Detection drives all three lines with the sense level.
inline constexpr u32 TV_DAC_DETECT_KEEP = 0x8fffffc0;
inline constexpr u32 TV_DAC_DETECT_BITS = 0x0f0000aa;
// Also clears bits 27:24, which the other mask keeps; the GM45 detection bits do not set them
// again.
inline constexpr u32 TV_DAC_DETECT_KEEP_GM45 = 0x80ffffc0;
inline constexpr u32 TV_DAC_DETECT_BITS_GM45 = 0xaa;
// The bits a mode set keeps of the DAC register.
inline constexpr u32 TV_DAC_SAVE = 0x00ffff00;

// Colour conversion: six registers of two coefficients.
constexpr tv_reg TV_CSC(u32 i) { return tv_reg(0x68010 + 4 * i); }
// TV_CSC(5) is 0x68024; an index of 6 would already hit TV_CLR_KNOBS.
inline constexpr u32 TV_CSC_COUNT = 6;
inline constexpr tv_reg TV_CLR_KNOBS{0x68028};
inline constexpr u32 TV_CLR_KNOBS_GEN3 = 0x00606000;
inline constexpr u32 TV_CLR_KNOBS_GEN4 = 0x00404000;
inline constexpr tv_reg TV_CLR_LEVEL{0x6802c};

inline constexpr tv_reg TV_H_CTL_1{0x68030};
inline constexpr hw_field<tv_block> TV_HSYNC_END{0x00ff0000};
// 13 bits wide; the largest total in the format table is 2639.
inline constexpr hw_field<tv_block> TV_HTOTAL{0x00001fff};
inline constexpr tv_reg TV_H_CTL_2{0x68034};
inline constexpr u32 TV_BURST_ENA = 1u << 31;
inline constexpr tv_reg TV_H_CTL_3{0x68038};
inline constexpr hw_field<tv_block> TV_HBLANK_END{0x1fff0000};
inline constexpr hw_field<tv_block> TV_HBLANK_START{0x00001fff};
inline constexpr tv_reg TV_V_CTL_1{0x6803c};
inline constexpr hw_field<tv_block> TV_NBR_END{0x07ff0000};
// Six bits, so at most 63; the format table goes up to 48.
inline constexpr hw_field<tv_block> TV_VI_END_F1{0x00003f00};
inline constexpr hw_field<tv_block> TV_VI_END_F2{0x0000003f};
inline constexpr tv_reg TV_V_CTL_2{0x68040};
inline constexpr hw_field<tv_block> TV_VSYNC_LEN{0x007f0000};
inline constexpr hw_field<tv_block> TV_VSYNC_START_F1{0x00007f00};
inline constexpr hw_field<tv_block> TV_VSYNC_START_F2{0x0000007f};
inline constexpr tv_reg TV_V_CTL_3{0x68044};
inline constexpr u32 TV_EQUAL_ENA = 1u << 31;
// Vertical burst windows of fields 1 to 4.
constexpr tv_reg TV_V_CTL_BURST(u32 field) { return tv_reg(0x68048 + 4 * field); }

inline constexpr tv_reg TV_SC_CTL_1{0x68060};
inline constexpr u32 TV_SC_DDA1_EN = 1u << 31, TV_SC_DDA2_EN = 1u << 30, TV_SC_DDA3_EN = 1u << 29;
inline constexpr tv_reg TV_SC_CTL_2{0x68064};
inline constexpr tv_reg TV_SC_CTL_3{0x68068};

inline constexpr tv_reg TV_WIN_POS{0x68070};
inline constexpr tv_reg TV_WIN_SIZE{0x68074};
inline constexpr tv_reg TV_FILTER_CTL_1{0x68080};
inline constexpr u32 TV_AUTO_SCALE = 1u << 31;
inline constexpr u32 TV_V_FILTER_BYPASS = 1u << 29;

// The filter banks: horizontal luma and chroma, vertical luma and chroma.
inline constexpr tv_reg TV_H_LUMA{0x68100};
// The banks lie 0x100 bytes apart. A horizontal bank takes 60 * 4 = 240 bytes and ends at 0x681ec,
// just short of this one.
inline constexpr tv_reg TV_H_CHROMA{0x68200};
inline constexpr tv_reg TV_V_LUMA{0x68300};
inline constexpr tv_reg TV_V_CHROMA{0x68400};
// Word i of a filter bank.
constexpr tv_reg TV_FILTER_WORD(tv_reg bank, u32 i) { return tv_reg(vyra_reg_offset(bank) + 4 * i); }

}  // namespace vmod
