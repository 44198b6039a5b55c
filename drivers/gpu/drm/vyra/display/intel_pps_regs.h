// Registers of the panel power sequencer.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// The PCH's first panel power sequencer.
struct pps_block;
using pps_reg = hw_reg<pps_block>;
inline constexpr pps_reg PCH_PP_STATUS{0xc7200};
inline constexpr u32 PP_ON = 1u << 31;

}  // namespace vmod
