// Registers of the interrupt banks: GT, display engine, PCH and hot-plug.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
//
// A bank is a triple {IMR mask (1 masked), IIR identity (write 1 to clear),
// IER enable}; an IIR can hold a second queued event behind the first.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Banks.

struct irq_bank_block;
using irq_bank_reg = hw_reg<irq_bank_block>;

struct irq_bank {
    irq_bank_reg imr;
    irq_bank_reg iir;
    irq_bank_reg ier;
};

// The banks whose registers follow each other IMR, IIR, IER from `imr`.
constexpr irq_bank irq_bank_from_imr(u32 imr) { return {irq_bank_reg(imr), irq_bank_reg(imr + 4), irq_bank_reg(imr + 8)}; }

// The one bank of graphics versions 2 to 4 (16 bits wide on version 2),
// in descending order.
inline constexpr irq_bank GMCH_IRQ_BANK = {irq_bank_reg(0x20a8), irq_bank_reg(0x20a4), irq_bank_reg(0x20a0)};
// The same bank of VALLEYVIEW and CHERRYVIEW, at their display base.
inline constexpr irq_bank VLV_DISPLAY_IRQ_BANK = {irq_bank_reg(0x1820a8), irq_bank_reg(0x1820a4),
                                                  irq_bank_reg(0x1820a0)};
// Display engine of versions 5 to 7; its IER bit 31 is the master enable.
inline constexpr irq_bank DE_IRQ_BANK = irq_bank_from_imr(0x44004);
// GT and PM banks of versions 5 to 7 and VALLEYVIEW.
inline constexpr irq_bank GT_IRQ_BANK = irq_bank_from_imr(0x44014);
inline constexpr irq_bank PM_IRQ_BANK = irq_bank_from_imr(0x44024);
// South display (the PCH).
inline constexpr irq_bank SDE_IRQ_BANK = irq_bank_from_imr(0xc4004);
// Its live status (the level of each line, latched or not).
inline constexpr irq_bank_reg SDEISR{0xc4000};
// The live status of the CPU display bank and of the display port bank.
inline constexpr irq_bank_reg DEISR{0x44000};
inline constexpr irq_bank_reg GEN8_DE_PORT_ISR{0x44440};
// Versions 8 on: a bank per pipe, the ports, the rest of the display, the
// Type-C and Thunderbolt hot-plug (display version 11 on), the power
// controller and the GU's own (version 11 on).
constexpr irq_bank GEN8_DE_PIPE_IRQ_BANK(pipe p) { return irq_bank_from_imr(0x44404 + 0x10 * static_cast<u32>(p)); }
inline constexpr irq_bank GEN8_DE_PORT_IRQ_BANK = irq_bank_from_imr(0x44444);
inline constexpr irq_bank GEN8_DE_MISC_IRQ_BANK = irq_bank_from_imr(0x44464);
inline constexpr irq_bank GEN11_DE_HPD_IRQ_BANK = irq_bank_from_imr(0x44474);
inline constexpr irq_bank GEN8_PCU_IRQ_BANK = irq_bank_from_imr(0x444e4);
inline constexpr irq_bank GEN11_GU_MISC_IRQ_BANK = irq_bank_from_imr(0x444f4);

// ---------------------------------------------------------------------------
// Master controls: bit 31 enables the whole tree below; the other bits say
// which banks below have something pending.

struct irq_master_block;
using irq_master_reg = hw_reg<irq_master_block>;
// Versions 8 to 10 and CHERRYVIEW: the master; version 11 on: the display's.
inline constexpr irq_master_reg GEN8_MASTER_IRQ{0x44200};
// Version 11 on: the graphics master above it.
inline constexpr irq_master_reg GEN11_GFX_MSTR_IRQ{0x190010};
// Graphics IP 12.10 on: the tiles.
inline constexpr irq_master_reg DG1_MSTR_TILE_INTR{0x190008};
// VALLEYVIEW: the master enable is bit 31 of this register.
inline constexpr irq_master_reg VLV_MASTER_IER{0x4400c};

inline constexpr u32 MASTER_IRQ = 1u << 31;
// GEN8_MASTER_IRQ
constexpr u32 GEN8_DE_PIPE_IRQ(pipe p) { return 1u << (16 + static_cast<u32>(p)); }
inline constexpr u32 GEN8_DE_PORT_IRQ = 1u << 20;
inline constexpr u32 GEN11_DE_HPD_IRQ = 1u << 21;
inline constexpr u32 GEN8_DE_MISC_IRQ = 1u << 22;
inline constexpr u32 GEN8_PCH_IRQ = 1u << 23;
inline constexpr u32 GEN8_DE_IRQS = 0xffffff80;  // anything above the GT's bits
// GEN11_GFX_MSTR_IRQ
inline constexpr u32 GEN11_DISPLAY_IRQ = 1u << 16;
inline constexpr u32 GEN11_GU_MISC_IRQ = 1u << 29;
// DG1_MSTR_TILE_INTR
inline constexpr u32 DG1_MSTR_TILE_0 = 1u << 0;

// ---------------------------------------------------------------------------
// The main bank of graphics versions 2 to 4 and the display bank of
// VALLEYVIEW and CHERRYVIEW, with the error registers of versions 2 to 4.

inline constexpr u32 GEN3_ASLE_INTERRUPT = 1u << 0;
inline constexpr u32 GEN3_USER_INTERRUPT = 1u << 1;
inline constexpr u32 GEN3_DISPLAY_PIPE_B_EVENT_INTERRUPT = 1u << 4;
inline constexpr u32 GEN3_DISPLAY_PIPE_A_EVENT_INTERRUPT = 1u << 6;
inline constexpr u32 GEN3_DISPLAY_PIPE_C_EVENT_INTERRUPT = 1u << 9;
inline constexpr u32 GEN3_LPE_PIPE_C_INTERRUPT = 1u << 12;
inline constexpr u32 GEN3_MASTER_ERROR_INTERRUPT = 1u << 15;
inline constexpr u32 GEN3_DISPLAY_PORT_INTERRUPT = 1u << 17;
inline constexpr u32 GEN3_LPE_PIPE_A_INTERRUPT = 1u << 20;
inline constexpr u32 GEN3_LPE_PIPE_B_INTERRUPT = 1u << 21;
inline constexpr u32 GEN3_BSD_USER_INTERRUPT = 1u << 25;
// The bit of a pipe's PIPESTAT event.
constexpr u32 GEN3_DISPLAY_PIPE_EVENT_INTERRUPT(pipe p)
{
    return p == PIPE_A ? GEN3_DISPLAY_PIPE_A_EVENT_INTERRUPT
                       : p == PIPE_B ? GEN3_DISPLAY_PIPE_B_EVENT_INTERRUPT : GEN3_DISPLAY_PIPE_C_EVENT_INTERRUPT;
}

struct gmch_error_block;
using gmch_error_reg = hw_reg<gmch_error_block>;
inline constexpr gmch_error_reg GMCH_EIR{0x20b0};
inline constexpr gmch_error_reg GMCH_EMR{0x20b4};
// The error sources left unmasked: page table and memory refresh errors;
// the G4X parts report their privilege violations too.
inline constexpr u32 GMCH_EMR_ERRORS_REPORTED = 0x12;
inline constexpr u32 G4X_EMR_ERRORS_REPORTED = 0x3a;

// ---------------------------------------------------------------------------
// PIPESTAT: status bits 0-15 (write 1 to clear), their enables 16 above.

struct pipestat_block;
using pipestat_reg = hw_reg<pipestat_block>;
constexpr pipestat_reg PIPESTAT(const device_info_record& info, pipe p)
{
    return pipestat_reg(static_cast<u32>(info.pipe_offsets[p] - info.pipe_offsets[PIPE_A]) + 0x70024 +
                        info.display_mmio_offset);
}
inline constexpr u32 PIPE_FIFO_UNDERRUN_STATUS = 1u << 31;
inline constexpr u32 PIPE_VBLANK_INTERRUPT_STATUS = 1u << 1;
inline constexpr u32 PIPE_START_VBLANK_INTERRUPT_STATUS = 1u << 2;
inline constexpr u32 PIPE_DPST_EVENT_STATUS = 1u << 3;
inline constexpr u32 PIPE_LEGACY_BLC_EVENT_STATUS = 1u << 6;
inline constexpr u32 PLANE_FLIP_DONE_INT_STATUS_VLV = 1u << 10;
inline constexpr u32 PIPE_GMBUS_EVENT_STATUS = 1u << 11;
inline constexpr u32 PIPE_CRC_DONE_INTERRUPT_STATUS = 1u << 12;
inline constexpr u32 SPRITE0_FLIP_DONE_INT_STATUS_VLV = 1u << 14;
inline constexpr u32 SPRITE1_FLIP_DONE_INT_STATUS_VLV = 1u << 15;
inline constexpr u32 PIPESTAT_INT_STATUS_MASK = 0x0000ffff;
inline constexpr u32 PIPESTAT_INT_ENABLE_MASK = 0x7fff0000;
// What a reset writes: every status bit cleared, the underrun's too.
inline constexpr u32 PIPESTAT_CLEAR_ALL = PIPE_FIFO_UNDERRUN_STATUS | PIPESTAT_INT_STATUS_MASK;
// VALLEYVIEW and CHERRYVIEW: enables that do not sit 16 above their status
// bit (the sprite flip-done ones) or have no status bit.
inline constexpr u32 PIPESTAT_ENABLES_ELSEWHERE_VLV = (1u << 31) | (1u << 30) | (1u << 22);
inline constexpr u32 SPRITE0_FLIP_DONE_INT_EN_VLV = 1u << 22;
inline constexpr u32 SPRITE1_FLIP_DONE_INT_EN_VLV = 1u << 30;

// ---------------------------------------------------------------------------
// Port hot-plug of the GMCH family (at the display base).

struct gmch_hotplug_block;
using gmch_hotplug_reg = hw_reg<gmch_hotplug_block>;
constexpr gmch_hotplug_reg PORT_HOTPLUG_EN(const device_info_record& info)
{
    return gmch_hotplug_reg(0x61110 + info.display_mmio_offset);
}
constexpr gmch_hotplug_reg PORT_HOTPLUG_STAT(const device_info_record& info)
{
    return gmch_hotplug_reg(0x61114 + info.display_mmio_offset);
}
// PORT_HOTPLUG_EN
inline constexpr u32 HDMIB_HOTPLUG_INT_EN = 1u << 29;
inline constexpr u32 HDMIC_HOTPLUG_INT_EN = 1u << 28;
inline constexpr u32 HDMID_HOTPLUG_INT_EN = 1u << 27;
inline constexpr u32 SDVOB_HOTPLUG_INT_EN = 1u << 26;
inline constexpr u32 SDVOC_HOTPLUG_INT_EN = 1u << 25;
inline constexpr u32 CRT_HOTPLUG_INT_EN = 1u << 9;
inline constexpr u32 CRT_HOTPLUG_ACTIVATION_PERIOD_64 = 1u << 8;
inline constexpr u32 CRT_HOTPLUG_VOLTAGE_COMPARE_50 = 1u << 5;
inline constexpr u32 CRT_HOTPLUG_VOLTAGE_COMPARE_MASK = 3u << 5;
// A CRT detection cycle; clears itself when it ends.
inline constexpr u32 CRT_HOTPLUG_FORCE_DETECT = 1u << 3;
inline constexpr u32 HOTPLUG_INT_EN_MASK = HDMIB_HOTPLUG_INT_EN | HDMIC_HOTPLUG_INT_EN | HDMID_HOTPLUG_INT_EN |
                                           SDVOB_HOTPLUG_INT_EN | SDVOC_HOTPLUG_INT_EN | CRT_HOTPLUG_INT_EN;
// What the hot-plug set-up owns of the register.
inline constexpr u32 HOTPLUG_SETUP_MASK =
    HOTPLUG_INT_EN_MASK | CRT_HOTPLUG_VOLTAGE_COMPARE_MASK | CRT_HOTPLUG_ACTIVATION_PERIOD_64;
// PORT_HOTPLUG_STAT: the interrupt status bits (G4X family with its AUX
// done bits), what of them a pin's trigger is, and the AUX done bits.
inline constexpr u32 HOTPLUG_INT_STATUS_G4X = 0x7e087c;
inline constexpr u32 HOTPLUG_INT_STATUS_GEN3 = 0x7e08c0;
inline constexpr u32 HOTPLUG_TRIGGER_G4X = 0x7e080c;
inline constexpr u32 DP_AUX_CHANNEL_MASK_INT_STATUS_G4X = 0x70;
// The CRT's sense result (non-zero: a monitor) and its interrupt status.
inline constexpr u32 CRT_HOTPLUG_MONITOR_MASK = 3u << 8;
inline constexpr u32 CRT_HOTPLUG_INT_STATUS = 1u << 11;
// Long pulse status of the digital ports B to D.
inline constexpr u32 PORTB_HOTPLUG_LONG_DETECT = 1u << 18;
inline constexpr u32 PORTC_HOTPLUG_LONG_DETECT = 1u << 20;
inline constexpr u32 PORTD_HOTPLUG_LONG_DETECT = 1u << 22;

// VALLEYVIEW and CHERRYVIEW: the display's GTT fault status.
struct vlv_display_misc_block;
using vlv_display_misc_reg = hw_reg<vlv_display_misc_block>;
inline constexpr vlv_display_misc_reg DPINVGTT{0x1f002c};
inline constexpr u32 DPINVGTT_STATUS_MASK_VLV = 0xff;
inline constexpr u32 DPINVGTT_STATUS_MASK_CHV = 0xfff;

// ---------------------------------------------------------------------------
// Display engine bank of versions 5 to 7.

inline constexpr u32 DE_MASTER_IRQ_CONTROL = 1u << 31;
// Versions 5 and 6.
inline constexpr u32 DE_PCU_EVENT = 1u << 25;
inline constexpr u32 DE_POISON = 1u << 23;
inline constexpr u32 DE_PCH_EVENT = 1u << 21;
inline constexpr u32 DE_AUX_CHANNEL_A = 1u << 20;
inline constexpr u32 DE_DP_A_HOTPLUG = 1u << 19;
inline constexpr u32 DE_GSE = 1u << 18;
constexpr u32 DE_PLANE_FLIP_DONE(pipe p) { return 1u << (26 + static_cast<u32>(p)); }
constexpr u32 DE_PIPE_VBLANK(pipe p) { return 1u << (8 * static_cast<u32>(p) + 7); }
constexpr u32 DE_PIPE_CRC_DONE(pipe p) { return 1u << (8 * static_cast<u32>(p) + 2); }
constexpr u32 DE_PIPE_FIFO_UNDERRUN(pipe p) { return 1u << (8 * static_cast<u32>(p)); }
// Version 7.
inline constexpr u32 DE_ERR_INT_IVB = 1u << 30;
inline constexpr u32 DE_GSE_IVB = 1u << 29;
inline constexpr u32 DE_PCH_EVENT_IVB = 1u << 28;
inline constexpr u32 DE_DP_A_HOTPLUG_IVB = 1u << 27;
inline constexpr u32 DE_AUX_CHANNEL_A_IVB = 1u << 26;
inline constexpr u32 DE_EDP_PSR_INT_HSW = 1u << 19;
constexpr u32 DE_PIPE_VBLANK_IVB(pipe p) { return 1u << (5 * static_cast<u32>(p)); }
constexpr u32 DE_PLANE_FLIP_DONE_IVB(pipe p) { return 1u << (5 * static_cast<u32>(p) + 3); }

// The error register of version 7 (write 1 to clear).
struct de_error_block;
using de_error_reg = hw_reg<de_error_block>;
inline constexpr de_error_reg GEN7_ERR_INT{0x44040};
inline constexpr u32 ERR_INT_POISON = 1u << 31;
constexpr u32 ERR_INT_FIFO_UNDERRUN(pipe p) { return 1u << (3 * static_cast<u32>(p)); }
constexpr u32 ERR_INT_PIPE_CRC_DONE(pipe p) { return 1u << (3 * static_cast<u32>(p) + 2); }

// ---------------------------------------------------------------------------
// Display engine banks of versions 8 on.

// A pipe's bank.
inline constexpr u32 GEN8_PIPE_VBLANK = 1u << 0;
inline constexpr u32 GEN8_PIPE_PRIMARY_FLIP_DONE = 1u << 4;  // below display version 9
inline constexpr u32 GEN9_PIPE_PLANE1_FLIP_DONE = 1u << 3;
inline constexpr u32 GEN8_PIPE_CDCLK_CRC_DONE = 1u << 28;
inline constexpr u32 GEN8_PIPE_FIFO_UNDERRUN = 1u << 31;
// Display version 13 adds the soft and hard underruns.
inline constexpr u32 XELPD_PIPE_UNDERRUNS = GEN8_PIPE_FIFO_UNDERRUN | (1u << 22) | (1u << 21);
// Fault errors by display version.
inline constexpr u32 GEN8_DE_PIPE_IRQ_FAULT_ERRORS = 0x700;
inline constexpr u32 GEN9_DE_PIPE_IRQ_FAULT_ERRORS = 0xf80;
inline constexpr u32 GEN11_DE_PIPE_IRQ_FAULT_ERRORS = 0x700f80;
inline constexpr u32 RKL_DE_PIPE_IRQ_FAULT_ERRORS = 0x100f80;
// The enables a power well's restore gives a pipe beside its fault bits.
inline constexpr u32 GEN8_PIPE_RESTORE_EXTRA = 0x80000011;
inline constexpr u32 GEN9_PIPE_RESTORE_EXTRA = 0x80000009;
inline constexpr u32 XELPD_PIPE_RESTORE_EXTRA = 0x80600009;

// The ports' bank.
inline constexpr u32 GEN8_AUX_CHANNEL_A = 1u << 0;
inline constexpr u32 GEN9_AUX_CHANNEL_MASK = 0xe000001;   // A to D
inline constexpr u32 CNL_AUX_CHANNEL_MASK = 0x3e000001;   // A to F (display version 11)
inline constexpr u32 TGL_AUX_CHANNEL_MASK = 0x3f07;       // A to I (display version 12 on)
inline constexpr u32 BXT_DE_PORT_GMBUS = 1u << 1;
inline constexpr u32 GEN8_PORT_DP_A_HOTPLUG = 1u << 3;
inline constexpr u32 BXT_DE_PORT_HOTPLUG_MASK = 0x38;      // ports A to C
inline constexpr u32 DSI0_TE = 1u << 23;
inline constexpr u32 DSI1_TE = 1u << 24;
inline constexpr u32 DSI_TE_EVENTS = DSI0_TE | DSI1_TE;

// The rest of the display.
inline constexpr u32 GEN8_DE_MISC_GSE = 1u << 27;
inline constexpr u32 GEN8_DE_EDP_PSR = 1u << 19;

// The Type-C (bits 16-21) and Thunderbolt (bits 0-5) hot-plug bank.
inline constexpr u32 GEN11_DE_TC_HOTPLUG_MASK = 0x3f0000;
inline constexpr u32 GEN11_DE_TBT_HOTPLUG_MASK = 0x3f;
inline constexpr u32 GEN11_DE_HPD_ENABLES = GEN11_DE_TC_HOTPLUG_MASK | GEN11_DE_TBT_HOTPLUG_MASK;

// The GU's bank.
inline constexpr u32 GEN11_GU_MISC_GSE = 1u << 27;

// Hot-plug control of the CPU's ports: port A (versions 5 to 10), the
// Thunderbolt and Type-C ports (display version 11 on).
struct cpu_hotplug_block;
using cpu_hotplug_reg = hw_reg<cpu_hotplug_block>;
inline constexpr cpu_hotplug_reg DIGITAL_PORT_HOTPLUG_CNTRL{0x44030};
inline constexpr u32 DIGITAL_PORTA_HOTPLUG_ENABLE = 1u << 4;
inline constexpr hw_field<cpu_hotplug_block> DIGITAL_PORTA_PULSE_DURATION{0xc};
inline constexpr u32 DIGITAL_PORTA_HOTPLUG_LONG_DETECT = 1u << 1;
inline constexpr cpu_hotplug_reg GEN11_TBT_HOTPLUG_CTL{0x44030};
inline constexpr cpu_hotplug_reg GEN11_TC_HOTPLUG_CTL{0x44038};

// ---------------------------------------------------------------------------
// The PCH's bank and registers.

// IBX.
inline constexpr u32 SDE_AUDIO_POWER_MASK = 0xe000000;
inline constexpr u32 SDE_AUDIO_POWER_SHIFT = 25;
inline constexpr u32 SDE_GMBUS = 1u << 24;
inline constexpr u32 SDE_AUDIO_HDCP_MASK = 0x300000;
inline constexpr u32 SDE_POISON = 1u << 19;
inline constexpr u32 SDE_FDI_MASK = 0x30000;
inline constexpr u32 SDE_AUX_MASK = 0xe000;
inline constexpr u32 SDE_HOTPLUG_MASK = 0xf40;
inline constexpr u32 SDE_TRANS_CRC_DONE_MASK = 0x24;
inline constexpr u32 SDE_TRANS_CRC_ERROR_MASK = 0x12;
inline constexpr u32 SDE_TRANSA_FIFO_UNDER = 1u << 0;
inline constexpr u32 SDE_TRANSB_FIFO_UNDER = 1u << 3;
// CPT and later.
inline constexpr u32 SDE_AUDIO_POWER_MASK_CPT = 0xe0000000;
inline constexpr u32 SDE_AUDIO_POWER_SHIFT_CPT = 29;
inline constexpr u32 SDE_AUX_MASK_CPT = 0xe000000;
inline constexpr u32 SDE_GMBUS_CPT = 1u << 17;
inline constexpr u32 SDE_ERROR_CPT = 1u << 16;
inline constexpr u32 SDE_AUDIO_CP_REQ_CPT = 0x444;
inline constexpr u32 SDE_AUDIO_CP_CHG_CPT = 0x222;
inline constexpr u32 SDE_FDI_MASK_CPT = 0x111;
inline constexpr u32 SDE_HOTPLUG_MASK_CPT = 0xec0000;
// SPT and CNP.
inline constexpr u32 SDE_HOTPLUG_MASK_SPT = 0x1e00000;  // ports A to D
inline constexpr u32 SDE_PORTE_HOTPLUG_SPT = 1u << 25;
// ICP and later.
inline constexpr u32 SDE_GMBUS_ICP = 1u << 23;
inline constexpr u32 SDE_DDI_HOTPLUG_MASK_ICP = 0xf0000;
inline constexpr u32 SDE_TC_HOTPLUG_MASK_ICP = 0x3f000000;

// The south error register (write 1 to clear).
struct pch_error_block;
using pch_error_reg = hw_reg<pch_error_block>;
inline constexpr pch_error_reg SERR_INT{0xc4040};
inline constexpr u32 SERR_INT_POISON = 1u << 31;
constexpr u32 SERR_INT_TRANS_FIFO_UNDERRUN(pipe p) { return 1u << (3 * static_cast<u32>(p)); }

// FDI receivers' interrupt identity.
constexpr pch_error_reg FDI_RX_IIR(pipe p) { return pch_error_reg(0xf0014 + 0x1000 * static_cast<u32>(p)); }

// The PCH's hot-plug control: one byte-wide field per port with its enable,
// pulse duration and a two-bit status (short and long pulse seen, write 1
// to clear).
struct pch_hotplug_block;
using pch_hotplug_reg = hw_reg<pch_hotplug_block>;
inline constexpr pch_hotplug_reg PCH_PORT_HOTPLUG{0xc4030};  // SHOTPLUG_CTL_DDI from ICP on
inline constexpr pch_hotplug_reg SHOTPLUG_CTL_TC{0xc4034};
inline constexpr pch_hotplug_reg SHPD_FILTER_CNT{0xc4038};
inline constexpr pch_hotplug_reg PCH_PORT_HOTPLUG2{0xc403c};
inline constexpr u32 SHPD_FILTER_CNT_500_ADJ = 0x1d9;
// The four status fields.
inline constexpr u32 PCH_HOTPLUG_STATUS_FIELDS = 0x03030303;
// IBX to LPT: enables (2 ms pulse width is 0 in the duration fields).
inline constexpr u32 PORTA_HOTPLUG_ENABLE = 1u << 28;
inline constexpr u32 PORTB_HOTPLUG_ENABLE = 1u << 4;
inline constexpr u32 PORTC_HOTPLUG_ENABLE = 1u << 12;
inline constexpr u32 PORTD_HOTPLUG_ENABLE = 1u << 20;
// What the IBX to LPT set-up clears: the enables and pulse durations.
inline constexpr u32 PCH_HOTPLUG_SETUP_CLEAR = 0x101c1c1c;
// What the SPT set-up clears: the enables.
inline constexpr u32 SPT_HOTPLUG_ENABLES = 0x10101010;
inline constexpr u32 PORTE_HOTPLUG_ENABLE = 1u << 4;  // PCH_PORT_HOTPLUG2
// BROXTON: port enables, their polarity inversion and what the set-up
// clears.
inline constexpr u32 BXT_DDIA_HPD_INVERT = 1u << 27;
inline constexpr u32 BXT_DDIB_HPD_INVERT = 1u << 3;
inline constexpr u32 BXT_DDIC_HPD_INVERT = 1u << 11;
inline constexpr u32 BXT_HOTPLUG_SETUP_CLEAR = 0x18001818;
// ICP on and the CPU's Type-C control: one enable per 4-bit field.
constexpr u32 ICP_DDI_HPD_ENABLE(u32 pin) { return 0x8u << (4 * (pin - 4)); }
constexpr u32 ICP_TC_HPD_ENABLE(u32 pin) { return 0x8u << (4 * (pin - 9)); }
inline constexpr u32 ICP_DDI_HPD_ENABLES = 0x8888;
inline constexpr u32 ICP_TC_HPD_ENABLES = 0x888888;
// Long pulse bits of the PCH's ports, and of the 4-bit fields.
inline constexpr u32 PORTA_HOTPLUG_LONG_DETECT = 1u << 25;
inline constexpr u32 PORTB_HOTPLUG_LONG_DETECT_PCH = 1u << 1;
inline constexpr u32 PORTC_HOTPLUG_LONG_DETECT_PCH = 1u << 9;
inline constexpr u32 PORTD_HOTPLUG_LONG_DETECT_PCH = 1u << 17;
inline constexpr u32 PORTE_HOTPLUG_LONG_DETECT = 1u << 1;
constexpr u32 ICP_DDI_HPD_LONG_DETECT(u32 pin) { return 0x2u << (4 * (pin - 4)); }
constexpr u32 ICP_TC_HPD_LONG_DETECT(u32 pin) { return 0x2u << (4 * (pin - 9)); }

// The south display's chicken bits: CNP's DDI port pins, DG1's inverted
// hot-plug polarity of DDI A to D, IVYBRIDGE's FDI lanes of pipe B shared
// with pipe C.
struct south_chicken_block;
using south_chicken_reg = hw_reg<south_chicken_block>;
inline constexpr south_chicken_reg SOUTH_CHICKEN1{0xc2000};
inline constexpr south_chicken_reg SOUTH_CHICKEN2{0xc2004};
inline constexpr u32 SBCLK_RUN_REFCLK_DIS = 1u << 7;
inline constexpr u32 FDI_BC_BIFURCATION_SELECT = 1u << 12;
inline constexpr u32 SPT_PWM_GRANULARITY_HPD_CNP = 0xf00;
inline constexpr u32 INVERT_DDIA_TO_D_HPD_DG1 = 0x78000;

// ---------------------------------------------------------------------------
// Hot-plug pin tables: each pin's status bit, pins 1 CRT, 2 and 3 SDVO B
// and C, 4 + port for the digital ports (9 to 14: Type-C ports 1 to 6).

inline constexpr u32 HPD_PIN_COUNT = 15;
using hpd_pin_table = u32[HPD_PIN_COUNT];

inline constexpr hpd_pin_table hpd_status_gen3 = {0, 0x800, 0x40, 0x80, 0, 0x60000, 0x180000, 0x600000};
inline constexpr hpd_pin_table hpd_status_g4x = {0, 0x800, 0x4, 0x8, 0, 0x60000, 0x180000, 0x600000};
// Enables of PORT_HOTPLUG_EN by pin.
inline constexpr hpd_pin_table hpd_enable_gen3 = {0, CRT_HOTPLUG_INT_EN, SDVOB_HOTPLUG_INT_EN, SDVOC_HOTPLUG_INT_EN,
                                                  0, HDMIB_HOTPLUG_INT_EN, HDMIC_HOTPLUG_INT_EN, HDMID_HOTPLUG_INT_EN};
inline constexpr hpd_pin_table hpd_ilk = {0, 0, 0, 0, DE_DP_A_HOTPLUG};
inline constexpr hpd_pin_table hpd_ivb = {0, 0, 0, 0, DE_DP_A_HOTPLUG_IVB};
inline constexpr hpd_pin_table hpd_bdw = {0, 0, 0, 0, GEN8_PORT_DP_A_HOTPLUG};
inline constexpr hpd_pin_table hpd_bxt = {0, 0, 0, 0, 0x8, 0x10, 0x20};
inline constexpr hpd_pin_table hpd_gen11 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10001, 0x20002, 0x40004, 0x80008, 0x100010,
                                            0x200020};
inline constexpr hpd_pin_table hpd_ibx = {0, 0x800, 0x40, 0, 0, 0x100, 0x200, 0x400};
inline constexpr hpd_pin_table hpd_cpt = {0, 0x80000, 0x40000, 0, 0, 0x200000, 0x400000, 0x800000};
inline constexpr hpd_pin_table hpd_spt = {0, 0, 0, 0, 0x1000000, 0x200000, 0x400000, 0x800000, 0x2000000};
inline constexpr hpd_pin_table hpd_icp = {0, 0, 0, 0, 0x10000, 0x20000, 0x40000, 0, 0, 0x1000000, 0x2000000,
                                          0x4000000, 0x8000000, 0x10000000, 0x20000000};
inline constexpr hpd_pin_table hpd_sde_dg1 = {0, 0, 0, 0, 0x10000, 0x20000, 0x40000, 0x80000};

// ---------------------------------------------------------------------------
// PSR interrupts: one bank of the eDP transcoder (display versions 7 to
// 11), one per transcoder from 12.

struct psr_irq_block;
using psr_irq_reg = hw_reg<psr_irq_block>;
inline constexpr psr_irq_reg EDP_PSR_IMR{0x64834};
inline constexpr psr_irq_reg EDP_PSR_IIR{0x64838};
constexpr psr_irq_reg psr_trans_register(const device_info_record& info, transcoder t, u32 trans_a_address)
{
    return psr_irq_reg(static_cast<u32>(info.trans_offsets[t] - info.trans_offsets[TRANSCODER_A]) + trans_a_address +
                       info.display_mmio_offset);
}
constexpr psr_irq_reg TRANS_PSR_IMR(const device_info_record& info, transcoder t)
{
    return psr_trans_register(info, t, 0x60814);
}
constexpr psr_irq_reg TRANS_PSR_IIR(const device_info_record& info, transcoder t)
{
    return psr_trans_register(info, t, 0x60818);
}

// ---------------------------------------------------------------------------
// Pipe CRC results: read and dropped by the interrupt (pipe CRC capture is
// not offered), per pipe in the transcoder's block.

struct pipe_crc_block;
using pipe_crc_reg = hw_reg<pipe_crc_block>;
constexpr pipe_crc_reg PIPE_CRC_RES(const device_info_record& info, pipe p, u32 index)
{
    // Results 0-5 at 0x60060 on, the fifth word of G4X on at 0x60080.
    u32 at = index < 6 ? 0x60060 + 4 * index : 0x60080;
    return pipe_crc_reg(static_cast<u32>(info.trans_offsets[p] - info.trans_offsets[TRANSCODER_A]) + at +
                        info.display_mmio_offset);
}
inline constexpr u32 PIPE_CRC_RES_G4X_EXTRA = 6;

// ---------------------------------------------------------------------------
// DSI transcoders of display version 11 on: the tearing-effect interrupt
// of command mode.

struct dsi_irq_block;
using dsi_irq_reg = hw_reg<dsi_irq_block>;
constexpr dsi_irq_reg DSI_INTR_MASK_REG(u32 port) { return dsi_irq_reg(0x6b070 + 0x800 * port); }
constexpr dsi_irq_reg DSI_INTR_IDENT_REG(u32 port) { return dsi_irq_reg(0x6b074 + 0x800 * port); }
inline constexpr u32 DSI_TE_EVENT = 1u << 31;
constexpr dsi_irq_reg DSI_TRANS_FUNC_CONF(u32 port) { return dsi_irq_reg(0x6b030 + 0x800 * port); }
inline constexpr u32 DSI_OP_MODE_COMMAND = 1u << 29;
// The DSI transcoder's DDI function control: which pipe feeds it.
constexpr dsi_irq_reg DSI_TRANS_DDI_FUNC_CTL(const device_info_record& info, transcoder t)
{
    return dsi_irq_reg(static_cast<u32>(info.trans_offsets[t] - info.trans_offsets[TRANSCODER_A]) + 0x60400 +
                       info.display_mmio_offset);
}
inline constexpr hw_field<dsi_irq_block> TRANS_DDI_EDP_INPUT_MASK{0x7000};
inline constexpr u32 TRANS_DDI_EDP_INPUT_A_ON = 0x0000;
inline constexpr u32 TRANS_DDI_EDP_INPUT_B_ONOFF = 0x5000;
inline constexpr u32 TRANS_DDI_EDP_INPUT_C_ONOFF = 0x6000;

// ---------------------------------------------------------------------------
// L3 parity errors of versions 7 (the GT's L3 slices).

struct l3_parity_block;
using l3_parity_reg = hw_reg<l3_parity_block>;
inline constexpr l3_parity_reg GEN7_MISCCPCTL{0x9424};
inline constexpr u32 GEN7_DOP_CLOCK_GATE_ENABLE = 1u << 0;
constexpr l3_parity_reg GEN7_L3CDERRST1(u32 slice) { return l3_parity_reg(0xb008 + 0x200 * slice); }
inline constexpr hw_field<l3_parity_block> GEN7_PARITY_ERROR_ROW{0x1ffc000};
inline constexpr hw_field<l3_parity_block> GEN7_PARITY_ERROR_BANK{0x1800};
inline constexpr hw_field<l3_parity_block> GEN7_PARITY_ERROR_SUBBANK{0x700};
inline constexpr u32 GEN7_PARITY_ERROR_VALID = 1u << 13;
inline constexpr u32 GEN7_L3CDERRST1_ENABLE = 1u << 7;
// The GT's parity interrupt bits.
inline constexpr u32 GT_PARITY_ERROR = 1u << 5;
inline constexpr u32 GT_PARITY_ERROR_HSW = GT_PARITY_ERROR | (1u << 11);

}  // namespace vmod
