// Registers of the OA unit and of what programming it touches: the unit's
// control, status, buffer and pointer registers per generation, the OA
// context-control and flex EU counters a context image carries, the
// clock-gating and NOA enables, and the ranges a metrics configuration may
// write. Plain offsets where a configuration or a batch names them (the
// register lists are data), typed registers where the CPU writes them.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct oa_block;
using oa_unit_reg = hw_reg<oa_block>;

// ---------------------------------------------------------------------------
// The unit of Haswell: tail, status and buffer size share one register.
inline constexpr oa_unit_reg GEN7_OACONTROL{0x2360};
inline constexpr u32 GEN7_OACONTROL_CTX_MASK = 0xfffff000;
inline constexpr u32 GEN7_OACONTROL_TIMER_PERIOD_SHIFT = 6;
inline constexpr u32 GEN7_OACONTROL_TIMER_ENABLE = 1u << 5;
inline constexpr u32 GEN7_OACONTROL_FORMAT_SHIFT = 2;
inline constexpr u32 GEN7_OACONTROL_PER_CTX_ENABLE = 1u << 1;
inline constexpr u32 GEN7_OACONTROL_ENABLE = 1u << 0;
inline constexpr oa_unit_reg GEN7_OASTATUS1{0x2364};
inline constexpr oa_unit_reg GEN7_OASTATUS2{0x2368};
inline constexpr u32 GEN7_OASTATUS2_MEM_SELECT_GGTT = 1u << 0;
inline constexpr oa_unit_reg GEN7_OABUFFER{0x23b0};
inline constexpr u32 GEN7_OABUFFER_SIZE_16M = 0x38;  // size code, in OASTATUS1
inline constexpr u32 GEN7_OASTATUS1_TAIL_MASK = 0xffffffc0;

// ---------------------------------------------------------------------------
// Versions 8 to 11.
inline constexpr oa_unit_reg GEN8_OACONTROL{0x2b00};
inline constexpr u32 GEN8_OA_REPORT_FORMAT_SHIFT = 2;
inline constexpr u32 GEN8_OA_COUNTER_ENABLE = 1u << 0;
inline constexpr oa_unit_reg GEN8_OA_DEBUG{0x2b04};  // masked
inline constexpr u32 GEN9_OA_DEBUG_DISABLE_CLK_RATIO_REPORTS = 1u << 5;
inline constexpr u32 GEN9_OA_DEBUG_INCLUDE_CLK_RATIO = 1u << 6;
inline constexpr oa_unit_reg GEN8_OASTATUS{0x2b08};
inline constexpr oa_unit_reg GEN8_OAHEADPTR{0x2b0c};
inline constexpr oa_unit_reg GEN8_OATAILPTR{0x2b10};
inline constexpr oa_unit_reg GEN8_OABUFFER{0x2b14};
inline constexpr oa_unit_reg GEN8_OABUFFER_UDW{0x23b4};
inline constexpr u32 GEN8_OABUFFER_16M_GGTT = 0x39;  // size code and GGTT select
inline constexpr u32 GEN8_OAPTR_MASK = 0xffffffc0;
// The status bits of versions 8 to 12; versions 8 to 11 also set bits 16
// and 17 when they clear the report-lost bit.
inline constexpr u32 OASTATUS_REPORT_LOST = 1u << 0;
inline constexpr u32 OASTATUS_BUFFER_OVERFLOW = 1u << 1;
inline constexpr u32 OASTATUS_COUNTER_OVERFLOW = 1u << 2;
inline constexpr u32 GEN8_OASTATUS_LOST_ACK = (1u << 16) | (1u << 17);

// ---------------------------------------------------------------------------
// Version 12.
inline constexpr oa_unit_reg GEN12_OAG_OACONTROL{0xdaf4};
inline constexpr oa_unit_reg GEN12_OAG_OA_DEBUG{0xdaf8};  // masked
inline constexpr u32 GEN12_OAG_OA_DEBUG_DISABLE_CTX_SWITCH_REPORTS = 1u << 1;
inline constexpr oa_unit_reg GEN12_OAG_OASTATUS{0xdafc};
inline constexpr oa_unit_reg GEN12_OAG_OAHEADPTR{0xdb00};
inline constexpr oa_unit_reg GEN12_OAG_OATAILPTR{0xdb04};
inline constexpr oa_unit_reg GEN12_OAG_OABUFFER{0xdb08};
inline constexpr oa_unit_reg GEN12_OAG_OAGLBCTXCTRL{0x2b28};
inline constexpr u32 GEN12_OAGLBCTXCTRL_TIMER_PERIOD_SHIFT = 2;
inline constexpr u32 GEN12_OAGLBCTXCTRL_TIMER_ENABLE = 1u << 1;
inline constexpr u32 GEN12_OAGLBCTXCTRL_COUNTER_RESUME = 1u << 0;
inline constexpr oa_unit_reg GEN12_OA_TLB_INV_CR{0xceec};
inline constexpr u32 GEN12_OA_TLB_INV_CR_INVALIDATE = 1u << 0;
// The filter context's render OA counters, loaded on the context itself.
inline constexpr u32 GEN12_OAR_OACONTROL = 0x2960;
inline constexpr u32 GEN12_OAR_OACONTROL_INDEX = 0x5b1;  // not used: a register load
inline constexpr u32 GEN12_OAR_OACONTROL_FORMAT_SHIFT = 1;
inline constexpr u32 GEN12_OAR_OACONTROL_ENABLE = 1u << 0;

// ---------------------------------------------------------------------------
// What a context image carries (versions 8 and later), as offsets a batch
// or an image names: the render power-clock state and its dword index, the
// OA context control with its fields, the seven flex EU counters (in the
// order the images hold them), the engine's context control (masked;
// bit 8 stops the render OA counters being saved and restored).
inline constexpr u32 GEN8_R_PWR_CLK_STATE = 0x20c8;
inline constexpr u32 CTX_R_PWR_CLK_STATE_INDEX = 0x43;
inline constexpr u32 GEN8_OACTXCONTROL = 0x2360;
inline constexpr u32 GEN8_OA_TIMER_PERIOD_SHIFT = 2;
inline constexpr u32 GEN8_OA_TIMER_ENABLE = 1u << 1;
inline constexpr u32 GEN8_OA_COUNTER_RESUME = 1u << 0;
inline constexpr u32 EU_PERF_CNTL0 = 0xe458;
inline constexpr u32 EU_PERF_CNTL1 = 0xe558;
inline constexpr u32 EU_PERF_CNTL2 = 0xe658;
inline constexpr u32 EU_PERF_CNTL3 = 0xe758;
inline constexpr u32 EU_PERF_CNTL4 = 0xe45c;
inline constexpr u32 EU_PERF_CNTL5 = 0xe55c;
inline constexpr u32 EU_PERF_CNTL6 = 0xe65c;
inline constexpr u32 RING_CONTEXT_CONTROL_OFFSET = 0x244;  // from the engine's base
inline constexpr u32 CTX_CONTEXT_CONTROL_INDEX = 3;
inline constexpr u32 CTX_CTRL_OAR_ON = 0x01000100;   // masked: bit 8 set
inline constexpr u32 CTX_CTRL_OAR_OFF = 0x01000000;  // masked: bit 8 cleared

// Where each generation keeps the OA context control and the first flex
// counter in the image (dword indices of the register offsets; the values
// follow), and a report's valid-context bit.
inline constexpr u32 GEN8_CTX_OACTXCONTROL_INDEX = 0x120;
inline constexpr u32 GEN8_CTX_FLEX_EU0_INDEX = 0x2ce;
inline constexpr u32 GEN8_OAREPORT_CTX_VALID = 1u << 25;
inline constexpr u32 GEN9_CTX_OACTXCONTROL_INDEX = 0x128;
inline constexpr u32 GEN9_CTX_FLEX_EU0_INDEX = 0x3de;
inline constexpr u32 GEN9_OAREPORT_CTX_VALID = 1u << 16;
inline constexpr u32 GEN11_CTX_OACTXCONTROL_INDEX = 0x124;
inline constexpr u32 GEN11_CTX_FLEX_EU0_INDEX = 0x78e;
inline constexpr u32 GEN12_CTX_OACTXCONTROL_INDEX = 0x144;

// The report context ids a filter context gets by generation.
inline constexpr u32 GEN8_FILTER_CTX_ID = 0x1fffff;
inline constexpr u32 GEN8_GUC_FILTER_CTX_MASK = 0xfffff;
inline constexpr u32 GEN11_FILTER_CTX_ID = 0xffc0;
inline constexpr u32 GEN11_FILTER_CTX_MASK = 0xffe0;
inline constexpr u32 XEHP_FILTER_CTX_ID = 0x7fff00;
inline constexpr u32 XEHP_FILTER_CTX_MASK = 0x7fff80;

// ---------------------------------------------------------------------------
// Clock gating and NOA around a metric set (GEN7_MISCCPCTL and GEN6_UCGCTL1
// are the L3 parity and clock-gating headers' own).
inline constexpr u32 GEN6_CSUNIT_CLOCK_GATE_DISABLE = 1u << 7;
inline constexpr oa_unit_reg GDT_CHICKEN_BITS{0x9840};
inline constexpr u32 GT_NOA_ENABLE = 1u << 7;
inline constexpr oa_unit_reg RPM_CONFIG1{0x0d04};
inline constexpr u32 GEN10_GT_NOA_ENABLE = 1u << 9;

// The masked registers whose write-enable pairs a configuration may not set:
// the clock-gating bit of the first and the NOA enable of the second.
inline constexpr u32 NOA_WRITE_REG = 0xe180;
inline constexpr u32 NOA_WRITE_VALUE_MASK = 0xdfffdfff;
inline constexpr u32 NOA_POWER_REG = 0x20cc;
inline constexpr u32 NOA_POWER_VALUE_MASK = 0xfffefffe;

// ---------------------------------------------------------------------------
// The NOA wait batch: the render engine's general-purpose registers (64
// bits each), its timestamp, the predicate result, the scratch slots that
// keep what it borrows.
inline constexpr u32 CS_GPR_OFFSET = 0x600;  // from the engine's base
inline constexpr u32 CS_TIMESTAMP_OFFSET = 0x358;
inline constexpr u32 MI_PREDICATE_RESULT_1 = 0x241c;
inline constexpr u32 NOA_SAVE_SCRATCH = 0x800;  // in the GT's scratch area
inline constexpr u32 NOA_SAVE_PREDICATE = 0x830;

// ---------------------------------------------------------------------------
// The ranges a configuration may write, inclusive.
struct oa_reg_range {
    u32 first, last;
};

inline constexpr oa_reg_range gen7_oa_b_counters[] = {
    {0x2710, 0x272c}, {0x2740, 0x275c}, {0x2770, 0x27ac},
};
inline constexpr oa_reg_range gen12_oa_b_counters[] = {
    {0x2b2c, 0x2b2c}, {0xd900, 0xd91c}, {0xd920, 0xd93c}, {0xd940, 0xd97c},
    {0xdc00, 0xdc3c}, {0xdc40, 0xdc40}, {0xdc44, 0xdc44},
};
inline constexpr oa_reg_range hsw_oa_mux_regs[] = {
    {0x91b8, 0x91c4}, {0x91c8, 0x91cc}, {0x9800, 0x9888}, {0xe180, 0xe180}, {0x9e80, 0x9ea4},
    {0x9ec0, 0x9ec0}, {0x25100, 0x2ff90},
};
inline constexpr oa_reg_range gen8_oa_mux_regs[] = {
    {0x0d00, 0x0d2c}, {0x20cc, 0x20cc}, {0x91b8, 0x91c4}, {0x91c8, 0x91cc}, {0x9800, 0x9888}, {0xe180, 0xe180},
};
inline constexpr oa_reg_range chv_oa_mux_regs[] = {
    {0x91b8, 0x91c4}, {0x91c8, 0x91cc}, {0x9800, 0x9888}, {0xe180, 0xe180}, {0x182300, 0x1823a4},
};
// Beside the version-8 ranges.
inline constexpr oa_reg_range gen11_oa_mux_regs[] = {
    {0x9884, 0x9884}, {0x91c8, 0x91dc},
};
inline constexpr oa_reg_range gen12_oa_mux_regs[] = {
    {0x0d00, 0x0d00}, {0x0d04, 0x0d04}, {0x0d0c, 0x0d2c}, {0x20cc, 0x20cc},
    {0x9840, 0x9840}, {0x9884, 0x9884}, {0x9888, 0x9888},
};
// The seven flex EU counters, in the order of the context images.
inline constexpr u32 gen8_flex_regs[7] = {
    EU_PERF_CNTL0, EU_PERF_CNTL1, EU_PERF_CNTL2, EU_PERF_CNTL3, EU_PERF_CNTL4, EU_PERF_CNTL5, EU_PERF_CNTL6,
};

}  // namespace vmod
