// Registers of the display PLLs of every family.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Pipe PLLs of the GMCH platforms and the PCH PLLs: the control word
// (DPLL), its multiplier word (DPLL_MD) and the divider words (FP0, FP1).

struct gmch_dpll_block;

inline constexpr u32 DPLL_VCO_ENABLE = 1u << 31;
inline constexpr u32 DPLL_SDVO_HIGH_SPEED = 1u << 30;  // SDVO, HDMI and DP outputs
inline constexpr u32 DPLL_DVO_2X_MODE = 1u << 30;      // i8xx: I830 and DVO outputs
inline constexpr u32 DPLL_EXT_BUFFER_ENABLE_VLV = 1u << 30;
inline constexpr u32 DPLL_REF_CLK_ENABLE_VLV = 1u << 29;
inline constexpr u32 DPLL_VGA_MODE_DIS = 1u << 28;
inline constexpr u32 DPLLB_MODE_DAC_SERIAL = 1u << 26;
inline constexpr u32 DPLLB_MODE_LVDS = 2u << 26;
inline constexpr u32 DPLL_DAC_SERIAL_P2_CLOCK_DIV_5 = 1u << 24;  // LVDS: P2 of 7
inline constexpr u32 PLL_P2_DIVIDE_BY_4 = 1u << 23;              // i8xx
inline constexpr u32 PLL_P1_DIVIDE_BY_TWO = 1u << 21;            // i8xx
// P1 as a one-hot bit (bit p1 - 1) of the field; PINEVIEW's field sits one
// bit lower.
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV{0x00ff0000};
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV_PINEVIEW{0x00ff8000};
// i8xx non-LVDS: P1 - 2.
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV_I830{0x001f0000};
// PCH PLLs: the P1 of FP1 (the second field of the same one-hot value).
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA1_P1_POST_DIV{0x000000ff};
inline constexpr hw_field<gmch_dpll_block> PLL_REF_INPUT{0x00006000};
inline constexpr u32 PLL_REF_INPUT_TVCLKINBC = 2;
inline constexpr u32 PLL_REF_INPUT_SPREADSPECTRUMIN = 3;
inline constexpr u32 DPLL_SSC_REF_CLK_CHV = 1u << 14;
inline constexpr u32 DPLL_INTEGRATED_REF_CLK_VLV = 1u << 13;
inline constexpr u32 DPLL_INTEGRATED_CRI_CLK_VLV = 1u << 14;
// Display version 4 on.
inline constexpr hw_field<gmch_dpll_block> PLL_LOAD_PULSE_PHASE{0x00001e00};
inline constexpr u32 PLL_LOAD_PULSE_PHASE_DEFAULT = 6;
// PCH PLLs: the pixel multiplier in the control word.
inline constexpr hw_field<gmch_dpll_block> PLL_REF_SDVO_HDMI_MULTIPLIER{0x00000e00};
// I945G, I945GM, G33 and PINEVIEW: the pixel multiplier in the control word.
inline constexpr hw_field<gmch_dpll_block> SDVO_MULTIPLIER{0x000000f0};
// The PLL words of the VALLEYVIEW/CHERRYVIEW display PHY (DPIO sideband
// offsets, not MMIO).
constexpr u32 VLV_PLL_DW3(u32 pipe) { return 0x800c + 0x20 * pipe; }
constexpr u32 CHV_PLL_DW(u32 channel, u32 word) { return (channel ? 0x8180u : 0x8000u) + 4 * word; }
constexpr u32 CHV_CMN_DW(u32 channel) { return channel ? 0x8080u : 0x8134u; }
inline constexpr u32 CHV_PLL_FRAC_EN = 1u << 16;  // word 3
inline constexpr u32 CHV_PLL_M2_FRAC_MASK = (1u << 22) - 1;  // word 2
// VALLEYVIEW: the per-pipe PLL words (loop filter, core clock, reference
// currents), the common word, pipe B's amplifier calibration and the B/C
// PCS word.
constexpr u32 VLV_PLL_DW5(u32 pipe) { return 0x8014 + 0x20 * pipe; }
constexpr u32 VLV_PLL_DW7(u32 pipe) { return 0x801c + 0x20 * pipe; }
constexpr u32 VLV_REF_DW8(u32 pipe) { return 0x8040 + 0x20 * pipe; }
constexpr u32 VLV_PLL_DW10(u32 pipe) { return 0x8048 + 0x20 * pipe; }
constexpr u32 VLV_PLL_DW11(u32 pipe) { return 0x804c + 0x20 * pipe; }
inline constexpr u32 VLV_CMN_DW0 = 0x8100;
inline constexpr u32 VLV_PLL_B_AMP = 0x8064;
inline constexpr u32 VLV_REF_B_AMP = 0x80ac;
inline constexpr u32 VLV_PCS_DW17_BC = 0xc044;
inline constexpr u32 VLV_PLL_DW3_CALIBRATE = 1u << 11;
// The core clock word: bits 15:8 kept, the rest set.
inline constexpr u32 VLV_PLL_DW7_KEEP = 0xff00;
inline constexpr u32 VLV_PLL_DW7_CORE_CLOCK = 0x01c00000;
// CHERRYVIEW loop filter (PLL word 6) by VCO: exactly 5.4 GHz, up to 6.2
// GHz, above.
inline constexpr u32 CHV_LOOP_FILTER_5400 = 0x10803;
inline constexpr u32 CHV_LOOP_FILTER_6200 = 0x30b05;
inline constexpr u32 CHV_LOOP_FILTER_HIGH = 0x30904;
// CHERRYVIEW: the channel's clock enables follow its post-divider word.
constexpr u32 CHV_CMN_CLOCK_ENABLES(u32 channel) { return (channel ? 0x8080u : 0x8134u) + 4; }
inline constexpr u32 CHV_CMN_RECALIBRATE = 1u << 14;
inline constexpr u32 CHV_CMN_CLOCK_10BIT = 1u << 13;
// VALLEYVIEW/CHERRYVIEW: bits a readout leaves out of the saved DPLL word.
inline constexpr u32 DPLL_VLV_READOUT_IGNORED = 1u << 15 | 0xffu;
// VALLEYVIEW/CHERRYVIEW: the PLL reports its lock.
inline constexpr u32 DPLL_LOCK_VLV = 1u << 15;
// CHERRYVIEW: routes a write of pipe B's DPLL_MD to pipe B or C (bit 7 +
// 11 x pipe).
struct chv_dpll_chicken_block;
inline constexpr hw_reg<chv_dpll_chicken_block> CHV_DPLL_CHICKEN{0x1f0050};
constexpr u32 CHV_DPLL_MD_ROUTE(u32 pipe) { return 1u << (7 + 11 * pipe); }
// DPLL_MD, display version 4 on.
inline constexpr hw_field<gmch_dpll_block> DPLL_MD_UDI_MULTIPLIER{0x00003f00};


// The pipe PLL registers of the GMCH displays (CHERRYVIEW's pipe C sits
// apart).
using gmch_dpll_reg = hw_reg<gmch_dpll_block>;
constexpr gmch_dpll_reg DPLL(const device_info_record& info, pipe p)
{
    constexpr u32 offsets[] = {0x6014, 0x6018, 0x6030};
    return gmch_dpll_reg(offsets[p >= PIPE_A && p <= PIPE_C ? p : PIPE_A] + info.display_mmio_offset);
}
constexpr gmch_dpll_reg DPLL_MD(const device_info_record& info, pipe p)
{
    constexpr u32 offsets[] = {0x601c, 0x6020, 0x603c};
    return gmch_dpll_reg(offsets[p >= PIPE_A && p <= PIPE_C ? p : PIPE_A] + info.display_mmio_offset);
}
constexpr gmch_dpll_reg FP0(pipe p) { return gmch_dpll_reg(0x6040 + 8 * static_cast<u32>(p)); }
constexpr gmch_dpll_reg FP1(pipe p) { return gmch_dpll_reg(0x6044 + 8 * static_cast<u32>(p)); }
// The mode (DPLLB_MODE_*) and the divider word in use.
inline constexpr u32 DPLL_MODE_MASK = 3u << 26;
inline constexpr u32 DPLL_FPA01_SELECT_FP1 = 1u << 8;
// i8xx LVDS: P1 one-hot.
inline constexpr hw_field<gmch_dpll_block> DPLL_FPA01_P1_POST_DIV_I830_LVDS{0x003f0000};

inline constexpr hw_field<gmch_dpll_block> FP_N_DIV{0x003f0000};
inline constexpr hw_field<gmch_dpll_block> FP_N_PINEVIEW_DIV{0x00ff0000};  // one-hot: bit n
inline constexpr hw_field<gmch_dpll_block> FP_M1_DIV{0x00003f00};
inline constexpr hw_field<gmch_dpll_block> FP_M2_DIV{0x0000003f};
inline constexpr hw_field<gmch_dpll_block> FP_M2_PINEVIEW_DIV{0x000000ff};
// PCH PLLs: the charge pump tuning for a low M / N.
inline constexpr hw_field<gmch_dpll_block> FP_CB_TUNE{0x00c00000};
inline constexpr u32 FP_CB_TUNE_ON = 3;

// ---------------------------------------------------------------------------
// HASWELL and BROADWELL: the two WRPLLs and the SPLL.

struct hsw_pll_block;
using hsw_pll_reg = hw_reg<hsw_pll_block>;

constexpr hsw_pll_reg WRPLL_CTL(u32 id) { return hsw_pll_reg(0x46040 + 0x20 * id); }
inline constexpr hsw_pll_reg SPLL_CTL{0x46020};

inline constexpr u32 WRPLL_PLL_ENABLE = 1u << 31;
inline constexpr hw_field<hsw_pll_block> WRPLL_REF{0x30000000};
inline constexpr u32 WRPLL_REF_SSC = 1;
inline constexpr u32 WRPLL_REF_PCH_SSC = 2;  // the non-spread reference on HASWELL but its subplatform 0
inline constexpr u32 WRPLL_REF_LCPLL = 3;
inline constexpr hw_field<hsw_pll_block> WRPLL_DIVIDER_FEEDBACK{0x00ff0000};  // N2, doubled
inline constexpr hw_field<hsw_pll_block> WRPLL_DIVIDER_POST{0x00003f00};      // P
inline constexpr hw_field<hsw_pll_block> WRPLL_DIVIDER_REFERENCE{0x000000ff}; // R2, doubled

inline constexpr u32 SPLL_PLL_ENABLE = 1u << 31;
inline constexpr hw_field<hsw_pll_block> SPLL_REF{0x30000000};
inline constexpr u32 SPLL_REF_SSC = 1;
inline constexpr hw_field<hsw_pll_block> SPLL_FREQ{0x0c000000};
inline constexpr u32 SPLL_FREQ_810MHZ = 0;
inline constexpr u32 SPLL_FREQ_1350MHZ = 1;
inline constexpr u32 SPLL_FREQ_2700MHZ = 2;

// The display straps: the non-spread reference is 24 MHz.
struct hsw_strap_block;
inline constexpr hw_reg<hsw_strap_block> HSW_DISPLAY_STRAP{0x42020};
inline constexpr u32 HSW_STRAP_NSSC_24MHZ = 1u << 1;

// ---------------------------------------------------------------------------
// The SKYLAKE family: DPLL 0 to 3.

struct skl_dpll_block;
using skl_dpll_reg = hw_reg<skl_dpll_block>;

// Each PLL's enable: DPLL 0 is LCPLL1, DPLL 1 LCPLL2, DPLL 2 and 3 the
// WRPLL registers.
constexpr skl_dpll_reg SKL_DPLL_CTL(u32 id)
{
    constexpr u32 offsets[] = {0x46010, 0x46014, 0x46040, 0x46060};
    return skl_dpll_reg(id < 4 ? offsets[id] : offsets[0]);
}
inline constexpr u32 SKL_DPLL_ENABLE = 1u << 31;

// The link rate, spread and HDMI mode of every PLL: a 6-bit group per id.
inline constexpr skl_dpll_reg DPLL_CTRL1{0x6c058};
constexpr u32 DPLL_CTRL1_SHIFT(u32 id) { return 6 * id; }
inline constexpr u32 DPLL_CTRL1_GROUP = 0x3f;  // of one PLL, at bit 0
inline constexpr u32 DPLL_CTRL1_OVERRIDE = 1u << 0;
inline constexpr hw_field<skl_dpll_block> DPLL_CTRL1_LINK_RATE{0x0000000e};
inline constexpr u32 DPLL_CTRL1_LINK_RATE_2700 = 0;
inline constexpr u32 DPLL_CTRL1_LINK_RATE_1350 = 1;
inline constexpr u32 DPLL_CTRL1_LINK_RATE_810 = 2;
inline constexpr u32 DPLL_CTRL1_LINK_RATE_1620 = 3;
inline constexpr u32 DPLL_CTRL1_LINK_RATE_1080 = 4;
inline constexpr u32 DPLL_CTRL1_LINK_RATE_2160 = 5;
inline constexpr u32 DPLL_CTRL1_SSC = 1u << 4;
inline constexpr u32 DPLL_CTRL1_HDMI_MODE = 1u << 5;

// Lock of each PLL: bit 8 x id.
inline constexpr skl_dpll_reg DPLL_STATUS{0x6c060};
constexpr u32 DPLL_LOCK(u32 id) { return 1u << (8 * id); }

// The DCO and dividers of DPLL 1 to 3.
constexpr skl_dpll_reg DPLL_CFGCR1(u32 id) { return skl_dpll_reg(0x6c040 + 8 * (id - 1)); }
constexpr skl_dpll_reg DPLL_CFGCR2(u32 id) { return skl_dpll_reg(0x6c044 + 8 * (id - 1)); }
inline constexpr u32 DPLL_CFGCR1_FREQ_ENABLE = 1u << 31;
inline constexpr hw_field<skl_dpll_block> DPLL_CFGCR1_DCO_FRACTION{0x00fffe00};
inline constexpr hw_field<skl_dpll_block> DPLL_CFGCR1_DCO_INTEGER{0x000001ff};
inline constexpr hw_field<skl_dpll_block> DPLL_CFGCR2_QDIV_RATIO{0x0000ff00};
inline constexpr u32 DPLL_CFGCR2_QDIV_MODE = 1u << 7;
inline constexpr hw_field<skl_dpll_block> DPLL_CFGCR2_KDIV{0x00000060};
inline constexpr hw_field<skl_dpll_block> DPLL_CFGCR2_PDIV{0x0000001c};
inline constexpr hw_field<skl_dpll_block> DPLL_CFGCR2_CENTRAL_FREQ{0x00000003};

// ---------------------------------------------------------------------------
// ICELAKE to ALDERLAKE_P: the combo PHY PLLs ("DPLL 0" to "DPLL 4"), the
// Thunderbolt PLL and the Type-C PHY PLLs.

struct icl_dpll_block;
using icl_dpll_reg = hw_reg<icl_dpll_block>;

// The enable register of every ICELAKE+ display PLL.
inline constexpr u32 PLL_ENABLE = 1u << 31;
inline constexpr u32 PLL_LOCK = 1u << 30;
inline constexpr u32 PLL_POWER_ENABLE = 1u << 27;
inline constexpr u32 PLL_POWER_STATE = 1u << 26;

// CFGCR0: the DCO's integer part and its fraction in 1/0x8000 of the
// reference.
inline constexpr hw_field<icl_dpll_block> DPLL_CFGCR0_DCO_FRACTION{0x01fffc00};
inline constexpr hw_field<icl_dpll_block> DPLL_CFGCR0_DCO_INTEGER{0x000003ff};
inline constexpr u32 DPLL_DCO_FRACTION_SCALE = 1u << 15;
// CFGCR1: the Q divider (ratio used when the mode bit is set), the K and P
// divider codes, the central frequency (8400 MHz on display version 11).
inline constexpr hw_field<icl_dpll_block> DPLL_CFGCR1_QDIV_RATIO{0x0003fc00};
inline constexpr u32 DPLL_CFGCR1_QDIV_MODE = 1u << 9;
inline constexpr hw_field<icl_dpll_block> DPLL_CFGCR1_KDIV{0x000001c0};
inline constexpr u32 DPLL_CFGCR1_KDIV_1 = 1;
inline constexpr u32 DPLL_CFGCR1_KDIV_2 = 2;
inline constexpr u32 DPLL_CFGCR1_KDIV_3 = 4;
inline constexpr hw_field<icl_dpll_block> DPLL_CFGCR1_PDIV{0x0000003c};
inline constexpr u32 DPLL_CFGCR1_PDIV_2 = 1;
inline constexpr u32 DPLL_CFGCR1_PDIV_3 = 2;
inline constexpr u32 DPLL_CFGCR1_PDIV_5 = 4;
inline constexpr u32 DPLL_CFGCR1_PDIV_7 = 8;
inline constexpr hw_field<icl_dpll_block> DPLL_CFGCR1_CENTRAL_FREQ{0x00000003};
inline constexpr u32 DPLL_CFGCR1_CENTRAL_FREQ_8400 = 3;

// Where each platform keeps its combo PLLs' registers.
enum class icl_dpll_layout : u8 {
    icl,   // ICELAKE
    ehl,   // JASPERLAKE, ELKHARTLAKE: "DPLL 4" is id 2
    tgl,   // TIGERLAKE, ALDERLAKE_P
    rkl,   // ROCKETLAKE
    dg1,   // DG1
    adls,  // ALDERLAKE_S
};

struct icl_dpll_regs {
    icl_dpll_reg enable;
    icl_dpll_reg cfgcr0;
    icl_dpll_reg cfgcr1;
};

// Combo PLL id 0..3 of a layout (an id the layout lacks gives id 0's).
constexpr icl_dpll_regs ICL_COMBO_DPLL_REGS(icl_dpll_layout layout, u32 id)
{
    struct row {
        u32 enable[4], cfgcr0[4], cfgcr1[4];
    };
    constexpr row rows[] = {
        {{0x46010, 0x46014, 0x46010, 0x46010}, {0x164000, 0x164080, 0x164000, 0x164000},
         {0x164004, 0x164084, 0x164004, 0x164004}},
        {{0x46010, 0x46014, 0x46030, 0x46010}, {0x164000, 0x164080, 0x164200, 0x164000},
         {0x164004, 0x164084, 0x164204, 0x164004}},
        {{0x46010, 0x46014, 0x46010, 0x46010}, {0x164284, 0x16428c, 0x164284, 0x164284},
         {0x164288, 0x164290, 0x164288, 0x164288}},
        {{0x46010, 0x46014, 0x46018, 0x46010}, {0x164284, 0x16428c, 0x164294, 0x164284},
         {0x164288, 0x164290, 0x164298, 0x164288}},
        {{0x46010, 0x46014, 0x46030, 0x46034}, {0x164284, 0x16428c, 0x16c284, 0x16c28c},
         {0x164288, 0x164290, 0x16c288, 0x16c290}},
        {{0x46010, 0x46014, 0x46018, 0x46030}, {0x164284, 0x16428c, 0x164294, 0x1642c0},
         {0x164288, 0x164290, 0x164298, 0x1642c4}},
    };
    const row& r = rows[static_cast<u32>(layout)];
    const u32 i = id < 4 ? id : 0;
    return {icl_dpll_reg(r.enable[i]), icl_dpll_reg(r.cfgcr0[i]), icl_dpll_reg(r.cfgcr1[i])};
}

// The Thunderbolt PLL: id 2's configuration registers.
constexpr icl_dpll_regs ICL_TBT_PLL_REGS(icl_dpll_layout layout)
{
    if (layout == icl_dpll_layout::icl)
        return {icl_dpll_reg(0x46020), icl_dpll_reg(0x164100), icl_dpll_reg(0x164104)};
    return {icl_dpll_reg(0x46020), icl_dpll_reg(0x16429c), icl_dpll_reg(0x1642a0)};
}

// The Type-C PLL of Type-C port t (PLL id t + 3).
constexpr icl_dpll_reg MG_PLL_ENABLE(u32 tc_port) { return icl_dpll_reg(0x46030 + 4 * tc_port); }
constexpr icl_dpll_reg ADLP_TC_PLL_ENABLE(u32 tc_port) { return icl_dpll_reg(0x46038 + 8 * tc_port); }

// The HTI agent: PLLs it uses are not the display's.
struct hti_block;
inline constexpr hw_reg<hti_block> HDPORT_STATE{0x45050};
inline constexpr u32 HDPORT_ENABLED = 1u << 0;
inline constexpr hw_field<hti_block> HDPORT_DPLL_USED_MASK{0x0000f000};

// ALDERLAKE_P's early steppings: the CMTG clock-gating chicken bits.
struct cmtg_block;
inline constexpr hw_reg<cmtg_block> TRANS_CMTG_CHICKEN{0x6fa90};
inline constexpr u32 DISABLE_DPT_CLK_GATING = 1u << 1;

// ---------------------------------------------------------------------------
// The Type-C PHYs' PLL registers: the MG PHY (ICELAKE) and the DKL PHY
// (TIGERLAKE, ALDERLAKE_P), each Type-C port's PHY in a 4 KB block. The
// DKL PHY shows its PLL registers in window 2 of its block (intel_dkl_phy.h).

struct mg_pll_block;
using mg_pll_reg = hw_reg<mg_pll_block>;
struct dkl_pll_block;
using dkl_pll_reg = hw_reg<dkl_pll_block>;

constexpr u32 TC_PHY_BLOCK(u32 tc_port) { return 0x168000 + 0x1000 * tc_port; }

constexpr mg_pll_reg MG_REFCLKIN_CTL(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0x92c); }
constexpr mg_pll_reg MG_CLKTOP2_CORECLKCTL1(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0x8d8); }
constexpr mg_pll_reg MG_CLKTOP2_HSCLKCTL(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0x8d4); }
constexpr mg_pll_reg MG_PLL_DIV0(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa00); }
constexpr mg_pll_reg MG_PLL_DIV1(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa04); }
constexpr mg_pll_reg MG_PLL_LF(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa08); }
constexpr mg_pll_reg MG_PLL_FRAC_LOCK(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa0c); }
constexpr mg_pll_reg MG_PLL_SSC(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa10); }
constexpr mg_pll_reg MG_PLL_BIAS(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa14); }
constexpr mg_pll_reg MG_PLL_TDC_COLDST_BIAS(u32 t) { return mg_pll_reg(TC_PHY_BLOCK(t) + 0xa18); }

inline constexpr u32 DKL_PLL_WINDOW = 2;
constexpr dkl_pll_reg DKL_REFCLKIN_CTL(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x12c); }
constexpr dkl_pll_reg DKL_CLKTOP2_CORECLKCTL1(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x0d8); }
constexpr dkl_pll_reg DKL_CLKTOP2_HSCLKCTL(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x0d4); }
constexpr dkl_pll_reg DKL_PLL_DIV0(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x200); }
constexpr dkl_pll_reg DKL_PLL_DIV1(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x204); }
constexpr dkl_pll_reg DKL_PLL_SSC(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x210); }
constexpr dkl_pll_reg DKL_PLL_BIAS(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x214); }
constexpr dkl_pll_reg DKL_PLL_TDC_COLDST_BIAS(u32 t) { return dkl_pll_reg(TC_PHY_BLOCK(t) + 0x218); }

// Words both PHYs share. The state's values are plain words, so the fields
// are masks of the state words (u32), not of either block's registers.
inline constexpr u32 MG_REFCLKIN_CTL_OD_2_MUX_MASK = 0x00000700;
inline constexpr u32 MG_REFCLKIN_CTL_OD_2_MUX_1 = 1u << 8;
inline constexpr u32 MG_CLKTOP2_CORECLKCTL1_A_DIVRATIO_MASK = 0x0000ff00;
inline constexpr u32 MG_CLKTOP2_CORECLKCTL1_A_DIVRATIO_SHIFT = 8;
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_CORE_INPUTSEL_SHIFT = 16;
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_TLINEDRV_CLKSEL_SHIFT = 14;
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_HSDIV_RATIO_MASK = 0x00003000;
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_HSDIV_RATIO_SHIFT = 12;
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_DSDIV_RATIO_MASK = 0x00000f00;
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_DSDIV_RATIO_SHIFT = 8;
// Bits 16:8: the input select, line-driver select and both dividers.
inline constexpr u32 MG_CLKTOP2_HSCLKCTL_MASK = 0x0001ff00;
// The fraction of the feedback divider: enable bit and 22 bits.
inline constexpr u32 MG_PLL_FRAC_ENABLE = 1u << 30;
inline constexpr u32 MG_PLL_FBDIV_FRAC_MASK = 0x3fffff00;
inline constexpr u32 MG_PLL_FBDIV_FRAC_SHIFT = 8;
inline constexpr u32 MG_PLL_FBDIV_INT_MASK = 0x000000ff;
inline constexpr u32 MG_PLL_FBPREDIV_SHIFT = 8;  // DKL DIV0

// MG words.
inline constexpr u32 MG_PLL_DIV1_IREF_NDIVRATIO_SHIFT = 16;
inline constexpr u32 MG_PLL_DIV1_DITHER_DIV_2 = 1u << 12;
inline constexpr u32 MG_PLL_DIV1_NDIVRATIO_1 = 1u << 4;
inline constexpr u32 MG_PLL_DIV1_FBPREDIV_MASK = 0x0000000f;
inline constexpr u32 MG_PLL_LF_TDCTARGETCNT_SHIFT = 24;
inline constexpr u32 MG_PLL_LF_AFCCNTSEL_512 = 1u << 20;
inline constexpr u32 MG_PLL_LF_GAINCTRL_1 = 1u << 16;
inline constexpr u32 MG_PLL_LF_INT_COEFF_SHIFT = 8;
inline constexpr u32 MG_PLL_FRAC_LOCK_TRUELOCK_CRIT_32 = 1u << 18;
inline constexpr u32 MG_PLL_FRAC_LOCK_EARLYLOCK_CRIT_32 = 1u << 16;
inline constexpr u32 MG_PLL_FRAC_LOCK_LOCKTHRESH_10 = 5u << 12;
inline constexpr u32 MG_PLL_FRAC_LOCK_DCODITHEREN = 1u << 10;
inline constexpr u32 MG_PLL_FRAC_LOCK_FEEDFWRDCAL_EN = 1u << 8;
inline constexpr u32 MG_PLL_SSC_DEFAULT = (1u << 27) | (1u << 12) | (1u << 9);
inline constexpr u32 MG_PLL_TDC_COLDST_IREFINT_EN = 1u << 27;
inline constexpr u32 MG_PLL_TDC_COLDST_REFBIAS_START_PULSE_W_SHIFT = 17;
inline constexpr u32 MG_PLL_TDC_COLDST_REFBIAS_START_PULSE_W_MASK = 3u << 17;
inline constexpr u32 MG_PLL_TDC_COLDST_COLDSTART = 1u << 16;
inline constexpr u32 MG_PLL_TDC_TDCOVCCORR_EN = 1u << 2;
inline constexpr u32 MG_PLL_TDC_TDCSEL = 3u;
inline constexpr u32 MG_PLL_BIAS_DEFAULT = 0xff0a8c80;  // bias, controls, VREF_RDAC 5, IREFTRIM 0
inline constexpr u32 MG_PLL_BIAS_IREFTRIM_MASK = 0x0000001f;

// DKL words.
inline constexpr u32 DKL_PLL_DIV0_INTEG_COEFF_SHIFT = 16;
inline constexpr u32 DKL_PLL_DIV0_PROP_COEFF_SHIFT = 12;
inline constexpr u32 DKL_PLL_DIV0_MASK = 0x001fffff;          // what the PLL words use
inline constexpr u32 DKL_PLL_DIV0_KEEP = 0xffe00000;          // bits 31:21 stay
inline constexpr u32 DKL_PLL_DIV1_IREF_TRIM_SHIFT = 16;
inline constexpr u32 DKL_PLL_DIV1_MASK = 0x001f00ff;
inline constexpr u32 DKL_PLL_DIV1_KEEP = 0xffe0ff00;
inline constexpr u32 DKL_PLL_SSC_IREF_NDIV_RATIO_SHIFT = 29;
inline constexpr u32 DKL_PLL_SSC_STEP_NUM_4 = 4u << 11;       // the step count
inline constexpr u32 DKL_PLL_SSC_MASK = 0xe0ff3a00;
inline constexpr u32 DKL_PLL_SSC_KEEP = 0x1f00c5ff;
inline constexpr u32 DKL_PLL_BIAS_MASK = 0x7fffff00;
inline constexpr u32 DKL_PLL_BIAS_KEEP = 0x800000ff;
inline constexpr u32 DKL_PLL_TDC_FEED_FWD_GAIN_MASK = 0x0000ffff;
inline constexpr u32 DKL_PLL_TDC_KEEP = 0xffff0000;

// VALLEYVIEW/CHERRYVIEW port readiness: lanes of ports B (3:0) and C (7:4)
// in pipe A's DPLL, of port D (3:0) in the PHY status register.
inline constexpr hw_field<gmch_dpll_block> DPLL_PORTB_READY{0x0000000f};
inline constexpr hw_field<gmch_dpll_block> DPLL_PORTC_READY{0x000000f0};
inline constexpr gmch_dpll_reg DPIO_PHY_STATUS{0x186240};
inline constexpr hw_field<gmch_dpll_block> DPLL_PORTD_READY{0x0000000f};

// The PCH's display reference clocks: bit 1 spread spectrum on the first
// SSC source.
struct pch_dref_block;
inline constexpr hw_reg<pch_dref_block> PCH_DREF_CONTROL{0xc6200};
inline constexpr u32 DREF_SSC1_ENABLE = 1u << 1;
inline constexpr hw_field<pch_dref_block> DREF_CPU_SOURCE_OUTPUT{0x00006000};
inline constexpr u32 DREF_CPU_SOURCE_OUTPUT_DISABLE = 0;
inline constexpr u32 DREF_CPU_SOURCE_OUTPUT_DOWNSPREAD = 2;
inline constexpr u32 DREF_CPU_SOURCE_OUTPUT_NONSPREAD = 3;
inline constexpr hw_field<pch_dref_block> DREF_SSC_SOURCE{0x00001800};
inline constexpr u32 DREF_SSC_SOURCE_DISABLE = 0;
inline constexpr u32 DREF_SSC_SOURCE_ENABLE = 2;
inline constexpr hw_field<pch_dref_block> DREF_NONSPREAD_SOURCE{0x00000600};
inline constexpr u32 DREF_NONSPREAD_CK505_ENABLE = 1;
inline constexpr u32 DREF_NONSPREAD_SOURCE_ENABLE = 2;
// The reference outputs the PCH PLLs run on (bits 12:7).
inline constexpr u32 DREF_OUTPUTS_MASK = 0x1f80;

// The PCH PLLs (ids 0 and 1): control word and divider words.
constexpr gmch_dpll_reg PCH_DPLL(u32 id) { return gmch_dpll_reg(0xc6014 + 4 * id); }
constexpr gmch_dpll_reg PCH_FP0(u32 id) { return gmch_dpll_reg(0xc6040 + 8 * id); }
constexpr gmch_dpll_reg PCH_FP1(u32 id) { return gmch_dpll_reg(0xc6044 + 8 * id); }

// CougarPoint: which PCH PLL drives each PCH transcoder.
struct pch_dpll_sel_block;
inline constexpr hw_reg<pch_dpll_sel_block> PCH_DPLL_SEL{0xc7000};
constexpr u32 TRANS_DPLL_ENABLE(pipe p) { return 1u << (4 * static_cast<u32>(p) + 3); }
constexpr u32 TRANS_DPLLB_SEL(pipe p) { return 1u << (4 * static_cast<u32>(p)); }

// VALLEYVIEW and CHERRYVIEW: the DSI PLL's control word on the clock unit's
// sideband port.
inline constexpr u32 CCK_REG_DSI_PLL_CONTROL = 0x48;
inline constexpr u32 DSI_PLL_VCO_EN = 1u << 31;

// DPLL 0's lock, in its enable register.
inline constexpr u32 SKL_DPLL0_LOCK = 1u << 30;

// ---------------------------------------------------------------------------
// HASWELL and BROADWELL: the LC PLL, which feeds the CD clock; the CD clock
// may run from FCLK while its frequency select changes.

struct lcpll_block;
using lcpll_reg = hw_reg<lcpll_block>;
inline constexpr lcpll_reg LCPLL_CTL{0x130040};
inline constexpr u32 LCPLL_PLL_DISABLE = 1u << 31;
inline constexpr u32 LCPLL_PLL_LOCK_HSW = 1u << 30;
inline constexpr hw_field<lcpll_block> LCPLL_REF_MASK{0x3u << 28};
inline constexpr hw_field<lcpll_block> LCPLL_CLK_FREQ{0x3u << 26};
inline constexpr u32 LCPLL_CD_CLOCK_DISABLE = 1u << 25;
inline constexpr u32 LCPLL_ROOT_CD_CLOCK_DISABLE = 1u << 24;
inline constexpr u32 LCPLL_CD2X_CLOCK_DISABLE = 1u << 23;
inline constexpr u32 LCPLL_POWER_DOWN_ALLOW = 1u << 22;
inline constexpr u32 LCPLL_CD_SOURCE_FCLK = 1u << 21;
inline constexpr u32 LCPLL_CD_SOURCE_FCLK_DONE = 1u << 19;
// Frequency select codes.
inline constexpr u32 LCPLL_CLK_FREQ_450 = 0;
inline constexpr u32 LCPLL_CLK_FREQ_540_BDW = 1;
inline constexpr u32 LCPLL_CLK_FREQ_337_5_BDW = 2;
inline constexpr u32 LCPLL_CLK_FREQ_675_BDW = 3;

}  // namespace vmod
