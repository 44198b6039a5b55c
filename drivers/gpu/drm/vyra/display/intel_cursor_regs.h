// Registers of the cursor planes: control, base, position, the I845G/I865G
// size register and the non-square height register of display version 7
// on (without GMCH). Pipe p's block is at its unit-A address plus the
// device's cursor offset of p (relative to pipe A) plus the display MMIO
// base.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct cursor_block;
using cursor_reg = hw_reg<cursor_block>;

constexpr cursor_reg cursor_register(const device_info_record& info, pipe p, u32 pipe_a_address)
{
    return cursor_reg(static_cast<u32>(info.cursor_offsets[p] - info.cursor_offsets[PIPE_A]) + pipe_a_address +
                      info.display_mmio_offset);
}

constexpr cursor_reg CURCNTR(const device_info_record& info, pipe p) { return cursor_register(info, p, 0x70080); }
constexpr cursor_reg CURBASE(const device_info_record& info, pipe p) { return cursor_register(info, p, 0x70084); }
constexpr cursor_reg CURPOS(const device_info_record& info, pipe p) { return cursor_register(info, p, 0x70088); }
// I845G/I865G: (height << 12) | width.
constexpr cursor_reg CURSIZE(const device_info_record& info) { return cursor_register(info, PIPE_A, 0x700a0); }
// Display version 7 on without GMCH: enable | (height - 1) of a non-square cursor.
constexpr cursor_reg CUR_FBC_CTL(const device_info_record& info, pipe p) { return cursor_register(info, p, 0x700a0); }
// The surface the cursor scans out now; a write of it counts as a frontbuffer
// update for PSR's hardware tracking.
constexpr cursor_reg CURSURFLIVE(const device_info_record& info, pipe p) { return cursor_register(info, p, 0x700ac); }

// Control, I845G/I865G.
inline constexpr u32 CURSOR_ENABLE_845 = 1u << 31;
inline constexpr u32 CURSOR_PIPE_GAMMA_ENABLE_845 = 1u << 30;
inline constexpr hw_field<cursor_block> CURSOR_STRIDE_845{0x30000000};  // log2(stride) - 8
inline constexpr hw_field<cursor_block> CURSOR_FORMAT_845{0x07000000};
inline constexpr u32 CURSOR_FORMAT_ARGB_845 = 4;

// Control, every later platform.
inline constexpr hw_field<cursor_block> CURSOR_MODE{0x0000003f};
inline constexpr u32 CURSOR_MODE_ON_BITS = 0x27;  // any of them set: the cursor is on
inline constexpr u32 CURSOR_MODE_64_ARGB_AX = 0x27;
inline constexpr u32 CURSOR_MODE_128_ARGB_AX = 0x22;
inline constexpr u32 CURSOR_MODE_256_ARGB_AX = 0x23;
inline constexpr u32 CURSOR_TRICKLE_FEED_DISABLE = 1u << 14;  // SANDYBRIDGE, IVYBRIDGE
inline constexpr u32 CURSOR_ROTATE_180 = 1u << 15;
inline constexpr u32 CURSOR_PIPE_GAMMA_ENABLE = 1u << 26;  // below display version 11
inline constexpr u32 CURSOR_PIPE_CSC_ENABLE = 1u << 24;    // below display version 11
inline constexpr hw_field<cursor_block> CURSOR_PIPE_SELECT{0x30000000};  // below display version 5 but G4X
inline constexpr u32 CURSOR_ARB_SLOTS_1 = 1u << 28;  // display version 13

// Position: magnitude and sign per axis, not two's complement.
inline constexpr hw_field<cursor_block> CURSOR_POS_X{0x00007fff};
inline constexpr u32 CURSOR_POS_X_SIGN = 1u << 15;
inline constexpr hw_field<cursor_block> CURSOR_POS_Y{0x7fff0000};
inline constexpr u32 CURSOR_POS_Y_SIGN = 1u << 31;

inline constexpr hw_field<cursor_block> CURSOR_HEIGHT_845{0x003ff000};
inline constexpr hw_field<cursor_block> CURSOR_WIDTH_845{0x000003ff};

inline constexpr u32 CUR_FBC_CTL_EN = 1u << 31;
inline constexpr hw_field<cursor_block> CUR_FBC_CTL_HEIGHT{0x000000ff};

}  // namespace vmod
