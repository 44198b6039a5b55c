// Registers of the pipes and transcoders: configuration, timings, scan line and frame counters, link M/N, the transcoder function.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Pipe configuration of the platforms whose pipes lie 0x1000 apart.
struct pipe_conf_block;
using pipe_conf_reg = hw_reg<pipe_conf_block>;
constexpr pipe_conf_reg PIPECONF(u32 pipe) { return pipe_conf_reg(0x70008 + pipe * 0x1000); }
inline constexpr u32 PIPECONF_ENABLE = 1u << 31;

}  // namespace vmod
