// Registers of the display power wells, DC states and DBUF slices.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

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

}  // namespace vmod
