// The transcoder's variable refresh registers (graphics version 12 and
// later). Line counts are stored minus one.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"

namespace vmod {

// Builds typed register handles and bit masks for the variable refresh block of a transcoder. Each
// register function hands vrr_register the address its register has on transcoder A, and
// transcoder_register derives the requested transcoder's register from it. The vrr_block tag gives
// these registers and fields a C++ type of their own.
struct vrr_block;
using vrr_reg = hw_reg<vrr_block>;

constexpr vrr_reg vrr_register(const device_info_record& info, transcoder t, u32 transcoder_a_address)
{
    return vrr_reg(transcoder_register(info, t, transcoder_a_address).offset);
}

constexpr vrr_reg TRANS_VRR_CTL(const device_info_record& info, transcoder t) { return vrr_register(info, t, 0x60420); }
inline constexpr u32 VRR_CTL_VRR_ENABLE = 1u << 31;
inline constexpr u32 VRR_CTL_IGN_MAX_SHIFT = 1u << 30;
inline constexpr u32 VRR_CTL_FLIP_LINE_EN = 1u << 29;
// Covers bits 10:3, so it holds 0 to 255. It overlaps the guardband field below, so a control
// value carries one or the other.
inline constexpr hw_field<vrr_block> VRR_CTL_PIPELINE_FULL{0x000007f8};  // up to display version 12
inline constexpr u32 VRR_CTL_PIPELINE_FULL_OVERRIDE = 1u << 0;
inline constexpr hw_field<vrr_block> XELPD_VRR_CTL_VRR_GUARDBAND{0x0000ffff};  // display version 13

constexpr vrr_reg TRANS_VRR_VMAX(const device_info_record& info, transcoder t) { return vrr_register(info, t, 0x60424); }
constexpr vrr_reg TRANS_VRR_VMIN(const device_info_record& info, transcoder t) { return vrr_register(info, t, 0x60434); }
constexpr vrr_reg TRANS_VRR_FLIPLINE(const device_info_record& info, transcoder t)
{
    return vrr_register(info, t, 0x60438);
}
constexpr vrr_reg TRANS_PUSH(const device_info_record& info, transcoder t) { return vrr_register(info, t, 0x60a70); }
inline constexpr u32 TRANS_PUSH_EN = 1u << 31;
inline constexpr u32 TRANS_PUSH_SEND = 1u << 30;

}  // namespace vmod
