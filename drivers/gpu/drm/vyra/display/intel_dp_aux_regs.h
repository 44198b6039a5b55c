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

}  // namespace vmod
