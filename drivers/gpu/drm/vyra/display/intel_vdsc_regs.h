// Registers of the compression engines (display versions 11 to 13).
//
// An engine that belongs to a pipe has its block at 0x78000 + 0x200 x pipe:
// the joiner controls, then engine 0 and engine 1 (0x100 apart) with their
// rate-control ranges, buffer thresholds and PPS words. Version 11's eDP
// and DSI transcoders use the fixed engines A and C instead.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

namespace vmod {

struct vdsc_block;
using vdsc_reg = hw_reg<vdsc_block>;

// Which engines: the pipe's, or the fixed ones of version 11.
struct vdsc_engine_base {
    u32 base;
};
constexpr vdsc_engine_base vdsc_pipe_engine(u32 pipe, u32 engine)
{
    return {0x78000 + 0x200 * pipe + 0x100 * engine};
}
constexpr vdsc_engine_base vdsc_fixed_engine(u32 engine) { return {engine ? 0x6ba00u : 0x6b200u}; }
constexpr bool vdsc_is_fixed(vdsc_engine_base e) { return e.base < 0x70000; }

// PPS words 0..10 and 16.
constexpr vdsc_reg DSCE_PPS(vdsc_engine_base e, u32 n)
{
    return vdsc_reg(e.base + (vdsc_is_fixed(e) ? 0x00u : 0x70u) + 4 * n);
}
constexpr vdsc_reg DSCE_PPS16(vdsc_engine_base e) { return vdsc_reg(e.base + (vdsc_is_fixed(e) ? 0x70u : 0xb0u)); }
// Buffer thresholds, four per dword, dwords 0..3.
constexpr vdsc_reg DSCE_RC_BUF_THRESH(vdsc_engine_base e, u32 dword)
{
    return vdsc_reg(e.base + (vdsc_is_fixed(e) ? 0x30u : 0x54u) + 4 * dword);
}
// Rate-control ranges, two per dword, dwords 0..7.
constexpr vdsc_reg DSCE_RC_RANGE_PARAM(vdsc_engine_base e, u32 dword)
{
    return vdsc_reg(e.base + (vdsc_is_fixed(e) ? 0x40u : 0x08u) + 4 * dword);
}

inline constexpr u32 DSC_PPS_MAX_WORD = 10;

// PPS0.
inline constexpr hw_field<vdsc_block> DSC_VER_MAJOR{0x0000000f};
inline constexpr hw_field<vdsc_block> DSC_VER_MINOR{0x000000f0};
inline constexpr hw_field<vdsc_block> DSC_BPC{0x00000f00};
inline constexpr hw_field<vdsc_block> DSC_LINE_BUF_DEPTH{0x0000f000};
inline constexpr u32 DSC_BLOCK_PREDICTION = 1u << 16;
inline constexpr u32 DSC_COLOR_SPACE_CONVERSION = 1u << 17;
inline constexpr u32 DSC_422_ENABLE = 1u << 18;
inline constexpr u32 DSC_VBR_ENABLE = 1u << 19;
// Two 16-bit halves (PPS2..PPS9).
inline constexpr hw_field<vdsc_block> DSC_HIGH_HALF{0xffff0000};
inline constexpr hw_field<vdsc_block> DSC_LOW_HALF{0x0000ffff};
// PPS6.
inline constexpr hw_field<vdsc_block> DSC_FLATNESS_MAX_QP{0xff000000};
inline constexpr hw_field<vdsc_block> DSC_FLATNESS_MIN_QP{0x00ff0000};
inline constexpr hw_field<vdsc_block> DSC_FIRST_LINE_BPG_OFFSET{0x0000ff00};
inline constexpr hw_field<vdsc_block> DSC_INITIAL_SCALE_VALUE{0x000000ff};
// PPS9: edge factor and RC model size.
inline constexpr hw_field<vdsc_block> DSC_RC_EDGE_FACTOR{0x000f0000};
// PPS10.
inline constexpr hw_field<vdsc_block> DSC_RC_TGT_OFFSET_LO{0x00f00000};
inline constexpr hw_field<vdsc_block> DSC_RC_TGT_OFFSET_HI{0x000f0000};
inline constexpr hw_field<vdsc_block> DSC_RC_QUANT_INC_LIMIT1{0x0000ff00};
inline constexpr hw_field<vdsc_block> DSC_RC_QUANT_INC_LIMIT0{0x000000ff};
// PPS16.
inline constexpr hw_field<vdsc_block> DSC_SLICE_ROW_PER_FRAME{0xfff00000};
inline constexpr hw_field<vdsc_block> DSC_SLICE_PER_LINE{0x000f0000};
inline constexpr hw_field<vdsc_block> DSC_SLICE_CHUNK_SIZE{0x0000ffff};
// A rate-control range: offset, max QP, min QP.
inline constexpr u32 DSC_RC_BPG_OFFSET_SHIFT = 10;
inline constexpr u32 DSC_RC_MAX_QP_SHIFT = 5;

// Joiner and compression controls.
struct vdsc_ctl_block;
using vdsc_ctl_reg = hw_reg<vdsc_ctl_block>;
constexpr vdsc_ctl_reg DSS_CTL1_FIXED = vdsc_ctl_reg(0x67400);
constexpr vdsc_ctl_reg DSS_CTL2_FIXED = vdsc_ctl_reg(0x67404);
constexpr vdsc_ctl_reg ICL_PIPE_DSS_CTL1(u32 pipe) { return vdsc_ctl_reg(0x78000 + 0x200 * pipe); }
constexpr vdsc_ctl_reg ICL_PIPE_DSS_CTL2(u32 pipe) { return vdsc_ctl_reg(0x78004 + 0x200 * pipe); }

inline constexpr u32 JOINER_ENABLE = 1u << 30;
inline constexpr u32 BIG_JOINER_ENABLE = 1u << 29;
inline constexpr u32 MASTER_BIG_JOINER_ENABLE = 1u << 28;
inline constexpr u32 UNCOMPRESSED_JOINER_MASTER = 1u << 21;
inline constexpr u32 UNCOMPRESSED_JOINER_SLAVE = 1u << 20;
inline constexpr u32 LEFT_BRANCH_VDSC_ENABLE = 1u << 31;
inline constexpr u32 RIGHT_BRANCH_VDSC_ENABLE = 1u << 15;

}  // namespace vmod
