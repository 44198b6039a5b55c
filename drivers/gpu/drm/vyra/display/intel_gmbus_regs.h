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

// The block's base: VALLEYVIEW/CHERRYVIEW, PCH platforms and BROXTON.
inline constexpr u32 VLV_GMBUS_GPIO_BASE = 0x180000;
inline constexpr u32 PCH_GMBUS_GPIO_BASE = 0xc0000;
constexpr gmbus_reg GPIO_CTL(u32 base, u32 index) { return gmbus_reg(base + 0x5010 + 4 * index); }
// A pin's GPIO control register from the offset kept for it.
constexpr gmbus_reg GPIO_CTL_AT(u32 offset) { return gmbus_reg(offset); }
inline constexpr u32 GPIO_CLOCK_DIR_MASK = 1u << 0;
inline constexpr u32 GPIO_CLOCK_DIR_OUT = 1u << 1;
inline constexpr u32 GPIO_CLOCK_VAL_MASK = 1u << 2;
inline constexpr u32 GPIO_CLOCK_VAL_OUT = 1u << 3;
inline constexpr u32 GPIO_CLOCK_VAL_IN = 1u << 4;
inline constexpr u32 GPIO_CLOCK_PULLUP_DISABLE = 1u << 5;
inline constexpr u32 GPIO_DATA_DIR_MASK = 1u << 8;
inline constexpr u32 GPIO_DATA_DIR_OUT = 1u << 9;
inline constexpr u32 GPIO_DATA_VAL_MASK = 1u << 10;
inline constexpr u32 GPIO_DATA_VAL_OUT = 1u << 11;
inline constexpr u32 GPIO_DATA_VAL_IN = 1u << 12;
inline constexpr u32 GPIO_DATA_PULLUP_DISABLE = 1u << 13;

constexpr gmbus_reg GMBUS0(u32 base) { return gmbus_reg(base + 0x5100); }
constexpr gmbus_reg GMBUS1(u32 base) { return gmbus_reg(base + 0x5104); }
constexpr gmbus_reg GMBUS2(u32 base) { return gmbus_reg(base + 0x5108); }
constexpr gmbus_reg GMBUS3(u32 base) { return gmbus_reg(base + 0x510c); }
constexpr gmbus_reg GMBUS4(u32 base) { return gmbus_reg(base + 0x5110); }
constexpr gmbus_reg GMBUS5(u32 base) { return gmbus_reg(base + 0x5120); }
// GMBUS0.
inline constexpr hw_field<gmbus_block> GMBUS_PIN{0xff};
inline constexpr hw_field<gmbus_block> GMBUS_RATE{0x300};
inline constexpr u32 GMBUS_BYTE_CNT_OVERRIDE = 1u << 6;
// GMBUS1.
inline constexpr u32 GMBUS_SW_CLR_INT = 1u << 31;
inline constexpr u32 GMBUS_SW_RDY = 1u << 30;
inline constexpr u32 GMBUS_CYCLE_STOP = 1u << 27;
inline constexpr u32 GMBUS_CYCLE_INDEX = 1u << 26;
inline constexpr u32 GMBUS_CYCLE_WAIT = 1u << 25;
inline constexpr hw_field<gmbus_block> GMBUS_BYTE_COUNT{0x1ffu << 16};
inline constexpr hw_field<gmbus_block> GMBUS_SLAVE_INDEX{0xffu << 8};
inline constexpr hw_field<gmbus_block> GMBUS_SLAVE_ADDR{0xfeu};
inline constexpr u32 GMBUS_SLAVE_READ = 1u << 0;
// GMBUS2.
inline constexpr u32 GMBUS_HW_WAIT_PHASE = 1u << 14;
inline constexpr u32 GMBUS_HW_RDY = 1u << 11;
inline constexpr u32 GMBUS_SATOER = 1u << 10;
inline constexpr u32 GMBUS_ACTIVE = 1u << 9;
// GMBUS4.
inline constexpr u32 GMBUS_HW_RDY_EN = 1u << 0;
inline constexpr u32 GMBUS_HW_WAIT_EN = 1u << 1;
inline constexpr u32 GMBUS_IDLE_EN = 1u << 2;
// GMBUS5.
inline constexpr u32 GMBUS_2BYTE_INDEX_EN = 1u << 31;

// Clock gating that must be off around GMBUS use.
inline constexpr gmbus_reg GEN9_CLKGATE_DIS_4{0x4653c};
inline constexpr u32 BXT_GMBUS_GATING_DIS = 1u << 14;
inline constexpr u32 PCH_GMBUSUNIT_CLOCK_GATE_DISABLE = 1u << 31;  // in SOUTH_DSPCLK_GATE_D
constexpr gmbus_reg DSPCLK_GATE_D(u32 display_base) { return gmbus_reg(display_base + 0x6200); }
inline constexpr u32 PNV_GMBUSUNIT_CLOCK_GATE_DISABLE = 1u << 24;

}  // namespace vmod
