// Registers of the backlight PWM outputs: the CPU's two PWMs, the PCH's,
// and the utility pin.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct backlight_block;
using backlight_reg = hw_reg<backlight_block>;
inline constexpr backlight_reg BLC_PWM_CPU_CTL2{0x48250};
inline constexpr backlight_reg BLC_PWM2_CPU_CTL2{0x48350};
inline constexpr backlight_reg BLC_PWM_PCH_CTL1{0xc8250};
inline constexpr u32 BLM_PWM_ENABLE = 1u << 31;
inline constexpr u32 BLM_PCH_PWM_ENABLE = 1u << 31;

// The utility pin (a backlight PWM output on some boards).
inline constexpr backlight_reg UTIL_PIN_CTL{0x48400};
inline constexpr u32 UTIL_PIN_ENABLE = 1u << 31;

}  // namespace vmod
