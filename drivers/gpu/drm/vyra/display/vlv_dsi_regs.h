// Registers of the MIPI DSI ports of BROXTON and GEMINILAKE that the
// display core reads back: each port's control (DPI enable) and its MIPI
// control (the pipe it takes pixels from). Port C's registers lie 0x800
// above port A's.
// Each register is a typed constant (vyra_reg_types.h); multi-bit fields
// are hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct bxt_mipi_block;
using bxt_mipi_reg = hw_reg<bxt_mipi_block>;

// The MIPI register block's base on BROXTON and GEMINILAKE.
inline constexpr u32 BXT_MIPI_BASE = 0x60000;

constexpr u32 bxt_mipi_port_offset(port p) { return p == PORT_C ? 0x800u : 0u; }

constexpr bxt_mipi_reg BXT_MIPI_PORT_CTRL(port p) { return bxt_mipi_reg(0x6b0c0 + bxt_mipi_port_offset(p)); }
inline constexpr u32 BXT_DPI_ENABLE = 1u << 31;

constexpr bxt_mipi_reg BXT_MIPI_CTRL(port p) { return bxt_mipi_reg(BXT_MIPI_BASE + 0xb104 + bxt_mipi_port_offset(p)); }
inline constexpr hw_field<bxt_mipi_block> BXT_PIPE_SELECT{0x380};

}  // namespace vmod
