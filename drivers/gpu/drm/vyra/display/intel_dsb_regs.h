// Registers of the display state buffer engines: per pipe, engine 0 first.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct dsb_block;
using dsb_reg = hw_reg<dsb_block>;

constexpr u32 dsb_engine_base(pipe p, int id) { return 0x70b00 + 0x1000 * static_cast<u32>(p) + 0x100 * static_cast<u32>(id); }
// GGTT address of the first instruction.
constexpr dsb_reg DSB_HEAD(pipe p, int id) { return dsb_reg(dsb_engine_base(p, id) + 0x0); }
// GGTT address after the last one; writing it starts the engine.
constexpr dsb_reg DSB_TAIL(pipe p, int id) { return dsb_reg(dsb_engine_base(p, id) + 0x4); }
constexpr dsb_reg DSB_CTRL(pipe p, int id) { return dsb_reg(dsb_engine_base(p, id) + 0x8); }
inline constexpr u32 DSB_ENABLE = 1u << 31;
inline constexpr u32 DSB_STATUS_BUSY = 1u << 0;

}  // namespace vmod
