// Registers of the display power wells, DC states and DBUF slices.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Power-well control: four request registers per set (the BIOS's, the
// driver's, the KVM redirection agent's and the debug agent's). Well i of a
// set has its request at bit 2i + 1 and its state at bit 2i; the state shows
// in the driver's register.
struct pwr_well_ctl_block;
using pwr_well_ctl_reg = hw_reg<pwr_well_ctl_block>;

inline constexpr pwr_well_ctl_reg HSW_PWR_WELL_CTL_BIOS{0x45400};
inline constexpr pwr_well_ctl_reg HSW_PWR_WELL_CTL_DRIVER{0x45404};
inline constexpr pwr_well_ctl_reg HSW_PWR_WELL_CTL_KVMR{0x45408};
inline constexpr pwr_well_ctl_reg HSW_PWR_WELL_CTL_DEBUG{0x4540c};
// A set that lacks one of the four registers (offset 0: never accessed).
inline constexpr pwr_well_ctl_reg PWR_WELL_CTL_NONE{0};
// Display version 11 on: the DDI IO wells and the AUX wells have sets of
// their own, without a KVM redirection register.
inline constexpr pwr_well_ctl_reg ICL_PWR_WELL_CTL_DDI_BIOS{0x45450};
inline constexpr pwr_well_ctl_reg ICL_PWR_WELL_CTL_DDI_DRIVER{0x45454};
inline constexpr pwr_well_ctl_reg ICL_PWR_WELL_CTL_DDI_DEBUG{0x4545c};
inline constexpr pwr_well_ctl_reg ICL_PWR_WELL_CTL_AUX_BIOS{0x45440};
inline constexpr pwr_well_ctl_reg ICL_PWR_WELL_CTL_AUX_DRIVER{0x45444};
inline constexpr pwr_well_ctl_reg ICL_PWR_WELL_CTL_AUX_DEBUG{0x4544c};

constexpr u32 HSW_PWR_WELL_CTL_REQ(u32 idx) { return 2u << (2 * idx); }
constexpr u32 HSW_PWR_WELL_CTL_STATE(u32 idx) { return 1u << (2 * idx); }

// Fuse distribution of the power gates: bit 27 - pg once gate pg is done.
struct fuse_status_block;
using fuse_status_reg = hw_reg<fuse_status_block>;
inline constexpr fuse_status_reg SKL_FUSE_STATUS{0x42000};
constexpr u32 SKL_FUSE_PG_DIST_STATUS(u32 pg) { return 1u << (27 - pg); }

// DC state control.
struct dc_state_block;
using dc_state_reg = hw_reg<dc_state_block>;
inline constexpr dc_state_reg DC_STATE_EN{0x45504};
inline constexpr u32 DC_STATE_EN_UPTO_DC5 = 1u << 0;
inline constexpr u32 DC_STATE_EN_UPTO_DC6 = 1u << 1;
inline constexpr u32 DC_STATE_EN_DC9 = 1u << 3;
inline constexpr u32 DC_STATE_DC3CO_STATUS = 1u << 29;
inline constexpr u32 DC_STATE_EN_DC3CO = 1u << 30;

// Type-C PHY microcontroller, display version 12 on: a window index per
// four Type-C ports (one byte each) and the microcontroller's status.
struct tc_phy_uc_block;
using tc_phy_uc_reg = hw_reg<tc_phy_uc_block>;
constexpr tc_phy_uc_reg HIP_INDEX_REG(u32 tc_port) { return tc_phy_uc_reg(tc_port < 4 ? 0x1010a0 : 0x1010a4); }
constexpr u32 HIP_INDEX_VAL(u32 tc_port, u32 val) { return val << (8 * (tc_port % 4)); }
constexpr tc_phy_uc_reg DKL_CMN_UC_DW_27(u32 tc_port) { return tc_phy_uc_reg(0x16836c + 0x1000 * tc_port); }
inline constexpr u32 DKL_CMN_UC_DW27_UC_HEALTH = 1u << 15;

// DC state field of the control register by platform.
inline constexpr u32 DC_STATE_EN_FIELD_DISPLAY_12 = 0x4000000b;
inline constexpr u32 DC_STATE_EN_FIELD_DISPLAY_11 = 0xb;
inline constexpr u32 DC_STATE_EN_FIELD_BXT = 0x9;
inline constexpr u32 DC_STATE_EN_FIELD_SKL = 0x3;

// DC state debug: what the DMC keeps up across DC states.
inline constexpr dc_state_reg DC_STATE_DEBUG{0x45520};
inline constexpr u32 DC_STATE_DEBUG_MASK_CORES = 1u << 0;
inline constexpr u32 DC_STATE_DEBUG_MASK_MEMORY_UP = 1u << 1;

// Display chicken bits of the DC states: the alternate DC exit (display
// version 9), and the exit bits of display version 12 on.
struct dcpr_chicken_block;
using dcpr_chicken_reg = hw_reg<dcpr_chicken_block>;
inline constexpr dcpr_chicken_reg GEN8_CHICKEN_DCPR_1{0x46430};
inline constexpr u32 SKL_SELECT_ALTERNATE_DC_EXIT = 1u << 30;
inline constexpr dcpr_chicken_reg GEN11_CHICKEN_DCPR_2{0x46434};
inline constexpr u32 DCPR_DC_EXIT_BITS = 0x0f000000;
// Display version 13 on: written all ones at initialisation.
inline constexpr dcpr_chicken_reg XELPD_DISPLAY_ERR_MASK{0x4421c};

// DBUF slices: power request and state, and the tracker state service
// field of display version 12 on.
struct dbuf_ctl_block;
using dbuf_ctl_reg = hw_reg<dbuf_ctl_block>;
inline constexpr u32 DBUF_SLICE_COUNT = 4;
constexpr dbuf_ctl_reg DBUF_CTL_S(u32 slice)
{
    constexpr u32 offsets[DBUF_SLICE_COUNT] = {0x45008, 0x44fe8, 0x44300, 0x44304};
    return dbuf_ctl_reg(offsets[slice < DBUF_SLICE_COUNT ? slice : 0]);
}
inline constexpr u32 DBUF_POWER_REQUEST = 1u << 31;
inline constexpr u32 DBUF_POWER_STATE = 1u << 30;
inline constexpr hw_field<dbuf_ctl_block> DBUF_TRACKER_STATE_SERVICE{0x1fu << 19};

// Memory-bus credits of the ABOXes.
struct mbus_abox_block;
using mbus_abox_reg = hw_reg<mbus_abox_block>;
constexpr mbus_abox_reg MBUS_ABOX_CTL(u32 abox)
{
    constexpr u32 offsets[3] = {0x45038, 0x45048, 0x4504c};
    return mbus_abox_reg(offsets[abox < 3 ? abox : 0]);
}
inline constexpr u32 MBUS_ABOX_CTL_KEEP = 0xffc0e0e0;
inline constexpr u32 MBUS_ABOX_CTL_CREDITS = 0x00111010;

// Bandwidth buddy per ABOX.
struct bw_buddy_block;
using bw_buddy_reg = hw_reg<bw_buddy_block>;
constexpr bw_buddy_reg BW_BUDDY_CTL(u32 abox) { return bw_buddy_reg(0x45130 + 0x10 * abox); }
constexpr bw_buddy_reg BW_BUDDY_PAGE_MASK(u32 abox) { return bw_buddy_reg(0x45134 + 0x10 * abox); }
inline constexpr u32 BW_BUDDY_DISABLE = 1u << 31;
inline constexpr hw_field<bw_buddy_block> BW_BUDDY_TLB_REQ_TIMER{0x3fu << 16};

// The PCH reset handshake: display versions from HASWELL on, and IVYBRIDGE.
struct pch_handshake_block;
using pch_handshake_reg = hw_reg<pch_handshake_block>;
inline constexpr pch_handshake_reg HSW_NDE_RSTWRN_OPT{0x46408};
inline constexpr u32 RESET_PCH_HANDSHAKE_ENABLE = 1u << 4;
inline constexpr pch_handshake_reg GEN7_MSG_CTL{0x45010};
inline constexpr u32 WAIT_FOR_PCH_RESET_ACK = 1u << 0;
inline constexpr u32 WAIT_FOR_PCH_FLR_ACK = 1u << 1;

// South display clock gating.
struct south_dspclk_block;
using south_dspclk_reg = hw_reg<south_dspclk_block>;
inline constexpr south_dspclk_reg SOUTH_DSPCLK_GATE_D{0xc2020};
inline constexpr u32 PCH_DPMGUNIT_CLOCK_GATE_DISABLE = 1u << 15;
inline constexpr u32 PCH_LP_PARTITION_LEVEL_DISABLE = 1u << 12;

// HASWELL/BROADWELL display compensation (HASWELL reads it here and writes
// it through pcode).
struct d_comp_block;
using d_comp_reg = hw_reg<d_comp_block>;
inline constexpr d_comp_reg D_COMP_HSW{0x145f0c};
inline constexpr d_comp_reg D_COMP_BDW{0x138144};
inline constexpr u32 D_COMP_COMP_DISABLE = 1u << 0;
inline constexpr u32 D_COMP_COMP_FORCE = 1u << 8;
inline constexpr u32 D_COMP_RCOMP_IN_PROGRESS = 1u << 9;

// The PCH's global time code counter.
struct pch_gtc_block;
using pch_gtc_reg = hw_reg<pch_gtc_block>;
inline constexpr pch_gtc_reg PCH_GTC_CTL{0xe7000};
inline constexpr u32 PCH_GTC_ENABLE = 1u << 31;

// CHERRYVIEW: the DPIO PHY control register (write-only as far as the
// driver goes: it keeps its own copy). A channel's power-gating override
// enable sits at bit 27 + 2 x phy + channel.
struct chv_phy_control_block;
inline constexpr hw_reg<chv_phy_control_block> DISPLAY_PHY_CONTROL{0x1e0100};
constexpr u32 PHY_CH_POWER_DOWN_OVRD_EN(u32 phy, u32 channel) { return 1u << (27 + 2 * phy + channel); }
constexpr u32 PHY_CH_POWER_DOWN_OVRD_SHIFT(u32 phy, u32 channel) { return 11 + 4 * (2 * phy + channel); }
constexpr u32 PHY_COM_LANE_RESET_DEASSERT(u32 phy) { return 1u << phy; }
inline constexpr u32 CHV_PHY_CONTROL_INITIAL = 0x050007fc;  // power modes and delays, all lanes gated

// VALLEYVIEW/CHERRYVIEW Punit registers (sideband addresses): the wells'
// power-gate control and status, two bits per well (0 on, 3 gated);
// CHERRYVIEW's pipe power control with pipe A's control in bits 1:0 and
// its state in bits 17:16; the status of the video decoder and the image
// signal processor. (The pipe power control register, PUNIT_REG_DSPSSPM,
// is the CD clock's header's.)
inline constexpr u32 PUNIT_REG_PWRGT_CTRL = 0x60;
inline constexpr u32 PUNIT_REG_PWRGT_STATUS = 0x61;
constexpr u32 PUNIT_PWRGT_MASK(u32 idx) { return 3u << (2 * idx); }
constexpr u32 PUNIT_PWRGT_PWR_ON(u32) { return 0; }
constexpr u32 PUNIT_PWRGT_PWR_GATE(u32 idx) { return 3u << (2 * idx); }
inline constexpr u32 DP_SSC_MASK = 0x3;             // pipe A's control
inline constexpr u32 DP_SSS_MASK = 0x3u << 16;      // pipe A's state
inline constexpr u32 DP_SSS_SHIFT = 16;
inline constexpr u32 PUNIT_REG_VEDSSPM0 = 0x32;
inline constexpr u32 PUNIT_REG_ISPSSPM0 = 0x39;
inline constexpr u32 SSPM0_SSC_MASK = 0x3;
inline constexpr u32 SSPM0_SSC_PWR_GATE = 0x3;

// VALLEYVIEW/CHERRYVIEW display registers the display well's start sets
// (at the display base).
struct vlv_display_setup_block;
using vlv_display_setup_reg = hw_reg<vlv_display_setup_block>;
constexpr vlv_display_setup_reg VLV_DSPCLK_GATE_D(const device_info_record& info)
{
    return vlv_display_setup_reg(info.display_mmio_offset + 0x6200);
}
inline constexpr u32 VRHUNIT_CLOCK_GATE_DISABLE = 1u << 11;
inline constexpr u32 DPOUNIT_CLOCK_GATE_DISABLE = 1u << 28;
constexpr vlv_display_setup_reg VLV_MI_ARB(const device_info_record& info)
{
    return vlv_display_setup_reg(info.display_mmio_offset + 0x6504);
}
inline constexpr u32 DISPLAY_TRICKLE_FEED_DISABLE = 1u << 2;
constexpr vlv_display_setup_reg VLV_RAWCLK_FREQ(const device_info_record& info)
{
    return vlv_display_setup_reg(info.display_mmio_offset + 0x6024);
}
// (The PWM clock mux CBR1_VLV, cleared here too, is the backlight's.)

// The image signal processor's PCI functions (VALLEYVIEW, CHERRYVIEW):
// where one is present its own driver owns the ISP's power state.
inline constexpr u16 VLV_ISP_PCI_DEVICE = 0x0f38;
inline constexpr u16 CHV_ISP_PCI_DEVICE = 0x22b8;

}  // namespace vmod
