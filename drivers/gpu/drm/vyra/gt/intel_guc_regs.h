// Registers of the GuC: where its part of the WOPCM lies, as a previous
// load may have locked it.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct guc_block;
using guc_reg = hw_reg<guc_block>;

inline constexpr guc_reg GUC_WOPCM_SIZE{0xc050};
inline constexpr u32 GUC_WOPCM_SIZE_LOCKED = 1u << 0;
inline constexpr u32 GUC_WOPCM_SIZE_MASK = 0xfffff000;

inline constexpr guc_reg DMA_GUC_WOPCM_OFFSET{0xc340};
inline constexpr u32 GUC_WOPCM_OFFSET_VALID = 1u << 0;
inline constexpr u32 GUC_WOPCM_OFFSET_MASK = 0xffffc000;

}  // namespace vmod
