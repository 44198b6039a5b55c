// Registers of the DDI ports: buffer control and translations, DP transport, clock routing to the ports.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_combo_phy_regs.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// DDI buffer control, per port.
struct ddi_buf_block;
using ddi_buf_reg = hw_reg<ddi_buf_block>;
constexpr ddi_buf_reg DDI_BUF_CTL(u32 port) { return ddi_buf_reg(0x64000 + 0x100 * port); }
// The board reversed the port's lanes (kept from boot in port_buf_bits).
inline constexpr u32 DDI_BUF_PORT_REVERSAL = 1u << 16;
// ALDERLAKE_P Type-C ports: the display owns the port's PHY.
inline constexpr u32 DDI_BUF_CTL_TC_PHY_OWNERSHIP = 1u << 6;

}  // namespace vmod
