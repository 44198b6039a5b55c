// Registers of the backlight PWM outputs: the CPU's two PWMs, the PCH's,
// and the utility pin.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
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

inline constexpr hw_field<backlight_block> UTIL_PIN_PIPE{0x60000000};
inline constexpr u32 UTIL_PIN_MODE_PWM = 1u << 24;
inline constexpr u32 UTIL_PIN_POLARITY = 1u << 22;

// GMCH PWM (display base + offset): the period/duty register and, from
// display version 4, its control register.
constexpr backlight_reg BLC_PWM_CTL(const device_info_record& info) { return backlight_reg(info.display_mmio_offset + 0x61254); }
constexpr backlight_reg BLC_PWM_CTL2(const device_info_record& info)
{
    return backlight_reg(info.display_mmio_offset + 0x61250);
}
constexpr backlight_reg BLC_HIST_CTL(const device_info_record& info)
{
    return backlight_reg(info.display_mmio_offset + 0x61260);
}
inline constexpr hw_field<backlight_block> BACKLIGHT_MODULATION_FREQ{0xffff0000};        // display version 4
inline constexpr hw_field<backlight_block> BACKLIGHT_MODULATION_FREQ_LEGACY{0xfffe0000};  // before it
inline constexpr u32 BLM_LEGACY_MODE = 1u << 16;
inline constexpr u32 BLM_POLARITY_PNV = 1u << 0;
inline constexpr hw_field<backlight_block> BACKLIGHT_DUTY_CYCLE{0xffff};
inline constexpr hw_field<backlight_block> BACKLIGHT_DUTY_CYCLE_LEGACY{0xfffe};
inline constexpr u32 BLM_COMBINATION_MODE = 1u << 30;
inline constexpr hw_field<backlight_block> BLM_PIPE_SELECT{0x60000000};
inline constexpr u32 BLM_POLARITY_I965 = 1u << 28;
inline constexpr u32 BLM_HISTOGRAM_ENABLE = 1u << 31;
// The legacy backlight control byte in PCI configuration space.
inline constexpr int LBPC = 0xf4;

// VALLEYVIEW/CHERRYVIEW: a PWM per pipe; the PWM clock mux.
constexpr backlight_reg VLV_BLC_PWM_CTL2(const device_info_record& info, u32 pipe)
{
    return backlight_reg(info.display_mmio_offset + 0x61250 + 0x100 * pipe);
}
constexpr backlight_reg VLV_BLC_PWM_CTL(const device_info_record& info, u32 pipe)
{
    return backlight_reg(info.display_mmio_offset + 0x61254 + 0x100 * pipe);
}
inline constexpr backlight_reg CBR1_VLV{0x1f0400};
inline constexpr u32 CBR_PWM_CLOCK_MUX_SELECT = 1u << 30;

// CPU PWM (ILK and later PCH platforms).
inline constexpr backlight_reg BLC_PWM_CPU_CTL{0x48254};
inline constexpr hw_field<backlight_block> BLM_TRANSCODER_SELECT{0x60000000};
inline constexpr u32 BLM_TRANSCODER_EDP = 3;
// PCH PWM.
inline constexpr backlight_reg BLC_PWM_PCH_CTL2{0xc8254};
inline constexpr u32 BLM_PCH_OVERRIDE_ENABLE = 1u << 30;
inline constexpr u32 BLM_PCH_POLARITY = 1u << 29;
inline constexpr hw_field<backlight_block> BLM_PCH_PERIOD{0xffff0000};
inline constexpr hw_field<backlight_block> BLM_PCH_DUTY{0xffff};
// The PCH PWM's increment (granularity) in the south chicken registers
// (vyra_irq_regs.h): Lynx Point and later.
inline constexpr u32 LPT_PWM_GRANULARITY = 1u << 5;
inline constexpr u32 SPT_PWM_GRANULARITY = 1u << 0;

// BROXTON/GEMINILAKE and CNP+: one block per controller.
constexpr backlight_reg BXT_BLC_PWM_CTL(u32 controller) { return backlight_reg(0xc8250 + 0x100 * controller); }
constexpr backlight_reg BXT_BLC_PWM_FREQ(u32 controller) { return backlight_reg(0xc8254 + 0x100 * controller); }
constexpr backlight_reg BXT_BLC_PWM_DUTY(u32 controller) { return backlight_reg(0xc8258 + 0x100 * controller); }
inline constexpr u32 BXT_BLC_PWM_ENABLE = 1u << 31;
inline constexpr u32 BXT_BLC_PWM_POLARITY = 1u << 29;

}  // namespace vmod
