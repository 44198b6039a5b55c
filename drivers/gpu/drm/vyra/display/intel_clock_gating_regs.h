// Clock-gating, chicken and workaround registers the per-platform clock
// gating touches (display, GT and PCH), and the values written whole.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

namespace vmod {

// Gives typed names to the register offsets used for clock gating and workarounds, together with
// the constants written to or compared with them. Nothing runs here: code elsewhere pairs a
// register constant with one of the CG_ values. The register types are built on hw_reg with a tag
// struct that is only declared, so clock_gating_reg and pch_trans_chicken_reg are distinct types
// although both wrap an offset. Registers repeated per pipe or transcoder come from small
// constexpr functions that add a stride to a base offset.
struct clock_gating_block;
using clock_gating_reg = hw_reg<clock_gating_block>;

// Display chicken and clock-gating registers.
inline constexpr clock_gating_reg ILK_DISPLAY_CHICKEN1{0x42000};
inline constexpr clock_gating_reg ILK_DISPLAY_CHICKEN2{0x42004};
inline constexpr clock_gating_reg ILK_DSPCLK_GATE_D{0x42020};
inline constexpr clock_gating_reg IVB_CHICKEN3{0x4200c};
inline constexpr clock_gating_reg BXT_DE_PLL_GATE{0x42060};
inline constexpr clock_gating_reg DISP_ARB_CTL{0x45000};
inline constexpr clock_gating_reg CHICKEN_PAR1_1{0x42080};
inline constexpr clock_gating_reg CHICKEN_PAR1_1_2{0x42084};
// The same offset is written out again in GEN8_CHICKEN_PIPESL_1, which does not use this constant,
// so a change to one has to be made in both.
inline constexpr clock_gating_reg GEN8_CHICKEN_PIPESL_1_BASE{0x420b0};
inline constexpr clock_gating_reg BDW_CHICKEN_PAR2{0x42090};
inline constexpr clock_gating_reg SKL_DE_CLKGATE_DIS{0x43224};  // display clock-gating disable 1
inline constexpr clock_gating_reg GEN9_CLKGATE_DIS_0{0x46530};
inline constexpr clock_gating_reg GEN9_CLKGATE_DIS_3{0x46538};
inline constexpr clock_gating_reg GEN9_CLKGATE_DIS_5{0x46540};
inline constexpr clock_gating_reg ILK_DISPLAY_CHICKEN_46020{0x46020};
inline constexpr clock_gating_reg ILK_DISPLAY_CHICKEN_46024{0x46024};
inline constexpr clock_gating_reg VLV_CLKGATE_DISPLAY{0x182060};

// GT registers.
inline constexpr clock_gating_reg GEN8_UCGCTL6{0x9430};
inline constexpr clock_gating_reg GEN6_UCGCTL1{0x9400};
inline constexpr clock_gating_reg GEN6_UCGCTL2{0x9404};
inline constexpr clock_gating_reg GEN7_UCGCTL4{0x940c};
inline constexpr clock_gating_reg GEN9_GAMT_ECO_REG_RW_IA{0x9044};
inline constexpr clock_gating_reg GEN6_MBCUNIT_SNPCR{0x900c};
inline constexpr clock_gating_reg GEN7_FF_THREAD_MODE{0x20a0};
inline constexpr clock_gating_reg GEN7_ROW_CHICKEN2{0xe4f4};
inline constexpr clock_gating_reg GEN7_ROW_CHICKEN2_GT2{0xf4f4};
inline constexpr clock_gating_reg GEN6_GT_MODE{0x2050};
inline constexpr clock_gating_reg HSW_GAB_CTL{0x9030};
inline constexpr clock_gating_reg GEN8_L3SQCREG1{0xb100};
inline constexpr clock_gating_reg GEN12_RENDER_PWRGATE{0x101038};  // the display-version-12 clock gate

// PCH registers.
struct pch_trans_chicken_block;
using pch_trans_chicken_reg = hw_reg<pch_trans_chicken_block>;
// One register per transcoder, 0x1000 apart: index 0 gives 0xf0060 and index 1 gives 0xf1060. The
// index is not range checked.
constexpr pch_trans_chicken_reg PCH_TRANS_WORKAROUND(u32 p) { return pch_trans_chicken_reg(0xf0060 + 0x1000 * p); }
// CougarPoint: lets an HDMI port switch to 12 bits per colour while on.
inline constexpr u32 TRANS_CHICKEN1_HDMIUNIT_GC_DISABLE = 1u << 10;
// One 32-bit register per pipe, so the stride is 4: index 0 gives 0x420b0, index 2 gives 0x420b8.
constexpr clock_gating_reg GEN8_CHICKEN_PIPESL_1(u32 p) { return clock_gating_reg(0x420b0 + 4 * p); }

// The MCH's scratch pad with the memory latencies.
inline constexpr clock_gating_reg MCH_SSKPD{0x145d10};

// Older platforms' render and display clock gates.
inline constexpr clock_gating_reg RENCLK_GATE_D1{0x6204};
inline constexpr clock_gating_reg RENCLK_GATE_D2{0x6208};
inline constexpr clock_gating_reg RAMCLK_GATE_D{0x6210};
inline constexpr clock_gating_reg DEUC{0x6214};
inline constexpr clock_gating_reg MI_ARB_STATE{0x20e4};
inline constexpr clock_gating_reg D_STATE{0x6104};
inline constexpr clock_gating_reg ECOSKPD{0x21d0};
inline constexpr clock_gating_reg INSTPM{0x20c0};
inline constexpr clock_gating_reg MEM_MODE{0x20cc};

// Whole values written.
inline constexpr u32 CG_SKL_DE_CLKGATE_ICL = 0x00004000;
inline constexpr u32 CG_ROW_CHICKEN_DOP_DISABLE = 0x00010001;
inline constexpr u32 CG_GT_MODE_VALUE = 0x10001000;
inline constexpr u32 CG_UCGCTL2_IVB = 0x00002000;
inline constexpr u32 CG_UCGCTL2_SNB = 0x00001800;
inline constexpr u32 CG_DSPCLK_GATE_IVB = 0x10000000;
inline constexpr u32 CG_DSPCLK_GATE_ILK = 0x100003a0;
inline constexpr u32 CG_IVB_CHICKEN3_VALUE = 0x24;
inline constexpr u32 CG_BXT_DE_PLL_GATE_VALUE = 0x3b6;
inline constexpr u32 CG_VLV_DISPLAY_VALUE = 0x100;
inline constexpr u32 CG_ILK_46020_VALUE = 0x00040002;
inline constexpr u32 CG_ILK_46024_VALUE = 0x00000800;
inline constexpr u32 CG_ILK_SOUTH_GATE_VALUE = 0x20000000;
inline constexpr u32 CG_CPT_SOUTH_GATE_VALUE = 0x60004000;
inline constexpr u32 CG_CPT_TRANS_CHICKEN1_VALUE = 0x10;
inline constexpr u32 CG_G4X_RENCLK_D2 = 0x000002c0;
inline constexpr u32 CG_G4X_DSPCLK = 0x1000000c;
inline constexpr u32 CG_GM45_DSPCLK = 0x1004000c;
inline constexpr u32 CG_I965GM_RENCLK_D1 = 0x20000000;
inline constexpr u32 CG_I965G_RENCLK_D1 = 0x70810000;
inline constexpr u32 CG_MI_ARB_I965 = 0x00040004;
inline constexpr u32 CG_PNV_ECOSKPD_1 = 0x00080008;
inline constexpr u32 CG_PNV_ECOSKPD_2 = 0x00010000;
inline constexpr u32 CG_GEN3_INSTPM = 0x08000800;
// Equal to CG_GEN3_INSTPM by value only; the two belong to different registers and have to stay
// separate constants.
inline constexpr u32 CG_GEN3_MI_ARB_1 = 0x08000800;
inline constexpr u32 CG_GEN3_MI_ARB_2 = 0x00040004;
inline constexpr u32 CG_I85X_MI_ARB = 0x00030002;
inline constexpr u32 CG_I85X_MEM_MODE = 0x00040004;
inline constexpr u32 CG_I85X_SCPD0 = 0x00400040;
inline constexpr u32 CG_I830_MEM_MODE = 0x000c000c;
// As an AND mask this clears bits 14 to 23 and leaves the others as they were, so a new field
// value can be ORed in there.
inline constexpr u32 CG_L3SQC_KEEP = 0xff003fff;
inline constexpr u32 CG_LPT_LP_PCH_ID = 0x9c00;
// Clears bit 7 as well as everything above bit 15, so that two device ids differing only in bit 7
// compare equal: 0x9c80 & 0xff7f is 0x9c00, the value of CG_LPT_LP_PCH_ID.
inline constexpr u32 CG_PCH_ID_LP_MASK = 0xff7f;
inline constexpr u32 CG_SSKPD_EXPECTED = 12;

}  // namespace vmod
