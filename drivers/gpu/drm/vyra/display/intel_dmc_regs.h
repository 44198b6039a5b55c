// Registers of the display microcontroller (DMC): its program storage, the
// windows its firmware's register settings may touch, and the words the
// DC-state code checks for a loaded program.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct dmc_block;
using dmc_reg = hw_reg<dmc_block>;

// A register of a DMC window at an address the firmware file gives; the
// loader checks the address against the DMC's window first.
constexpr dmc_reg DMC_MMIO(u32 addr) { return dmc_reg(addr); }
// Word i of a program stored from `start`.
constexpr dmc_reg DMC_PROGRAM(u32 start, u32 i) { return dmc_reg(start + 4 * i); }

// Where a version 1 header's program goes.
inline constexpr u32 DMC_V1_MMIO_START = 0x80000;

// The windows register settings must lie in, [first, last].
struct dmc_mmio_window {
    u32 first;
    u32 last;
};
inline constexpr dmc_mmio_window DMC_V1_WINDOW{0x80000, 0x8ffff};
inline constexpr dmc_mmio_window DMC_V3_MAIN_WINDOW{0x8f000, 0x8ffff};
inline constexpr dmc_mmio_window DMC_V3_PIPE_WINDOW_13{0x5f000, 0x5ffff};
inline constexpr dmc_mmio_window DMC_V3_PIPEA_WINDOW_12{0x92000, 0x93fff};
inline constexpr dmc_mmio_window DMC_V3_PIPEB_WINDOW_12{0x96000, 0x97fff};

// Set by a running program.
inline constexpr dmc_reg DMC_SSP_BASE{0x8f074};
inline constexpr dmc_reg DMC_HTP_SKL{0x8f004};

}  // namespace vmod
