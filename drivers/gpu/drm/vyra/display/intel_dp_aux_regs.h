// Registers of the DisplayPort AUX channels.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct dp_aux_ch_block;
using dp_aux_ch_reg = hw_reg<dp_aux_ch_block>;
// AUX channel control of the DDI platforms (display base 0), channel A = 0.
constexpr dp_aux_ch_reg DP_AUX_CH_CTL(u32 ch) { return dp_aux_ch_reg(0x64010 + 0x100 * ch); }
// Display version 11 on: the channel's I/O goes to the Thunderbolt
// controller.
inline constexpr u32 DP_AUX_CH_CTL_TBT_IO = 1u << 11;
// Any family's control register from its offset (the display base and the
// PCH's channels included); data register i lies at control + 4 + 4 x i.
constexpr dp_aux_ch_reg DP_AUX_CH_CTL_AT(u32 offset) { return dp_aux_ch_reg(offset); }
constexpr dp_aux_ch_reg DP_AUX_CH_DATA_AT(u32 ctl_offset, u32 i) { return dp_aux_ch_reg(ctl_offset + 4 + 4 * i); }
inline constexpr u32 DP_AUX_CH_CTL_BASE = 0x64010;
inline constexpr u32 PCH_DP_AUX_CH_CTL_BASE = 0xe4010;
inline constexpr u32 DP_AUX_CH_CTL_STRIDE = 0x100;
inline constexpr u32 DP_AUX_CH_CTL_SEND_BUSY = 1u << 31;
inline constexpr u32 DP_AUX_CH_CTL_DONE = 1u << 30;
inline constexpr u32 DP_AUX_CH_CTL_INTERRUPT = 1u << 29;
inline constexpr u32 DP_AUX_CH_CTL_TIME_OUT_ERROR = 1u << 28;
inline constexpr hw_field<dp_aux_ch_block> DP_AUX_CH_CTL_TIME_OUT{3u << 26};
inline constexpr u32 DP_AUX_CH_CTL_RECEIVE_ERROR = 1u << 25;
inline constexpr hw_field<dp_aux_ch_block> DP_AUX_CH_CTL_MESSAGE_SIZE{0x1fu << 20};
inline constexpr hw_field<dp_aux_ch_block> DP_AUX_CH_CTL_PRECHARGE{0xfu << 16};
inline constexpr hw_field<dp_aux_ch_block> DP_AUX_CH_CTL_BIT_CLOCK_2X{0x7ffu};
inline constexpr hw_field<dp_aux_ch_block> DP_AUX_CH_CTL_FW_SYNC_PULSE{0x1fu << 5};
inline constexpr hw_field<dp_aux_ch_block> DP_AUX_CH_CTL_SYNC_PULSE{0x1fu};

}  // namespace vmod
