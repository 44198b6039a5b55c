// Registers of the interrupt banks: GT, display engine, PCH and hot-plug.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

}  // namespace vmod
