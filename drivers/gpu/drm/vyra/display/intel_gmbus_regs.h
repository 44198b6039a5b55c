// Registers of GMBUS and the GPIO pads of the DDC pins.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// GMBUS and GPIO block.
struct gmbus_block;
using gmbus_reg = hw_reg<gmbus_block>;
// VALLEYVIEW and CHERRYVIEW: the CD clock in MHz, rounded up, that the
// GMBUS divides its bus clock from.
inline constexpr gmbus_reg GMBUSFREQ_VLV{0x186510};

}  // namespace vmod
