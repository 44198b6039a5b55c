// The FIFO watermark registers of the families before display version 9:
// the PCH platforms' level-0 and low-power watermarks, the DSPFW family of
// G4X, VALLEYVIEW/CHERRYVIEW, graphics version 4 and PINEVIEW, the FIFO
// watermark controls of graphics versions 2 and 3, the FIFO split, and
// the memory self-refresh switches.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// ---- PCH platforms (display versions 5 to 8).
struct pch_wm_block;
using pch_wm_reg = hw_reg<pch_wm_block>;

constexpr pch_wm_reg WM0_PIPE(u32 pipe)
{
    constexpr u32 offsets[3] = {0x45100, 0x45104, 0x45200};
    return pch_wm_reg(offsets[pipe < 3 ? pipe : 0]);
}
inline constexpr hw_field<pch_wm_block> WM0_PIPE_PRIMARY{0xffff0000};
inline constexpr hw_field<pch_wm_block> WM0_PIPE_SPRITE{0x0000ff00};
inline constexpr hw_field<pch_wm_block> WM0_PIPE_CURSOR{0x000000ff};

// LP1 to LP3 (index 0 to 2), and their sprite parts.
constexpr pch_wm_reg WM_LP(u32 i) { return pch_wm_reg(0x45108 + 4 * i); }
constexpr pch_wm_reg WM_LP_SPR(u32 i)
{
    constexpr u32 offsets[3] = {0x45120, 0x45124, 0x45128};
    return pch_wm_reg(offsets[i < 3 ? i : 0]);
}
inline constexpr u32 WM_LP_ENABLE = 1u << 31;
inline constexpr u32 WM_LP_LATENCY_SHIFT = 24;
inline constexpr u32 WM_LP_PRIMARY_SHIFT = 8;
inline constexpr u32 WM_LP_FBC_SHIFT = 20;
inline constexpr u32 WM_LP_FBC_SHIFT_BDW = 19;
inline constexpr u32 WM_LP_SPR_ENABLE = 1u << 31;  // display versions 5 and 6

// Display arbiter control (DISP_ARB_CTL): FBC watermarks off.
inline constexpr u32 DISP_FBC_WM_DIS = 1u << 15;
// The 5:6 split: DISP_ARB_CTL2 bit 6, on HASWELL and BROADWELL WM_MISC.
inline constexpr u32 DISP_DATA_PARTITION_5_6 = 1u << 6;
inline constexpr pch_wm_reg WM_MISC{0x45260};
inline constexpr u32 WM_MISC_DATA_PARTITION_5_6 = 1u << 0;

// ---- The DSPFW family (display-base relative).
struct dspfw_block;
using dspfw_reg = hw_reg<dspfw_block>;

constexpr dspfw_reg DSPFW1(const device_info_record& info) { return dspfw_reg(info.display_mmio_offset + 0x70034); }
constexpr dspfw_reg DSPFW2(const device_info_record& info) { return dspfw_reg(info.display_mmio_offset + 0x70038); }
constexpr dspfw_reg DSPFW3(const device_info_record& info) { return dspfw_reg(info.display_mmio_offset + 0x7003c); }

inline constexpr hw_field<dspfw_block> DSPFW_SR{0xff800000};            // DSPFW1 bits 31:23
inline constexpr hw_field<dspfw_block> DSPFW_CURSORB{0x003f0000};       // DSPFW1
inline constexpr hw_field<dspfw_block> DSPFW_PLANEB{0x0000ff00};        // DSPFW1 (7 bits on G4X)
inline constexpr hw_field<dspfw_block> DSPFW_PLANEA{0x000000ff};        // DSPFW1 (7 bits on G4X)
inline constexpr hw_field<dspfw_block> DSPFW_PLANEB_G4X{0x00007f00};
inline constexpr hw_field<dspfw_block> DSPFW_PLANEA_G4X{0x0000007f};
inline constexpr u32 DSPFW_FBC_SR_EN = 1u << 31;                         // DSPFW2, G4X
inline constexpr hw_field<dspfw_block> DSPFW_FBC_SR{0x70000000};         // DSPFW2, G4X
inline constexpr hw_field<dspfw_block> DSPFW_FBC_HPLL_SR{0x0f000000};    // DSPFW2, G4X
inline constexpr hw_field<dspfw_block> DSPFW_SPRITEB_G4X{0x007f0000};    // DSPFW2, G4X
inline constexpr hw_field<dspfw_block> DSPFW_CURSORA{0x00003f00};        // DSPFW2
inline constexpr hw_field<dspfw_block> DSPFW_SPRITEA_G4X{0x0000007f};    // DSPFW2, G4X
inline constexpr hw_field<dspfw_block> DSPFW_PLANEC_OLD{0x0000007f};     // DSPFW2, graphics version 4
inline constexpr hw_field<dspfw_block> DSPFW_SPRITEB_VLV{0x00ff0000};    // DSPFW2: sprite 1 of pipe A
inline constexpr hw_field<dspfw_block> DSPFW_SPRITEA_VLV{0x000000ff};    // DSPFW2: sprite 0 of pipe A
inline constexpr u32 DSPFW_HPLL_SR_EN = 1u << 31;                        // DSPFW3, G4X
inline constexpr u32 PINEVIEW_SELF_REFRESH_EN = 1u << 30;                // DSPFW3
inline constexpr hw_field<dspfw_block> DSPFW_CURSOR_SR{0x3f000000};      // DSPFW3
inline constexpr hw_field<dspfw_block> DSPFW_HPLL_CURSOR{0x003f0000};    // DSPFW3
inline constexpr hw_field<dspfw_block> DSPFW_HPLL_SR{0x000001ff};        // DSPFW3

// VALLEYVIEW/CHERRYVIEW only (absolute).
constexpr dspfw_reg DDL_PIPE(u32 pipe) { return dspfw_reg(0x1f0050 + 4 * pipe); }
inline constexpr u8 DDL_PRECISION_HIGH_2 = 0x82;
inline constexpr dspfw_reg VLV_DSPFW7{0x1f007c};
inline constexpr dspfw_reg CHV_DSPFW7{0x1f00b4};
inline constexpr dspfw_reg CHV_DSPFW8{0x1f00b8};
inline constexpr dspfw_reg CHV_DSPFW9{0x1f007c};
inline constexpr hw_field<dspfw_block> DSPFW_SPRITE1_HI{0x00ff0000};     // DSPFW7/8: the pipe's sprite 1
inline constexpr hw_field<dspfw_block> DSPFW_SPRITE0_LO{0x000000ff};     // DSPFW7/8: the pipe's sprite 0
inline constexpr hw_field<dspfw_block> DSPFW9_PLANEC{0x00ff0000};
inline constexpr hw_field<dspfw_block> DSPFW9_CURSORC{0x0000003f};
inline constexpr dspfw_reg DSPFW_HI{0x1f0064};
inline constexpr dspfw_reg VLV_DSPFW_ZERO[4] = {dspfw_reg(0x1f0068), dspfw_reg(0x1f0070), dspfw_reg(0x1f0074),
                                                dspfw_reg(0x1f0078)};
inline constexpr hw_field<dspfw_block> DSPFW_HI_SR{0x03000000};          // SR plane bits 10:9

// The FIFO split between the planes (display-base relative).
constexpr dspfw_reg FIFO_SPLIT(const device_info_record& info) { return dspfw_reg(info.display_mmio_offset + 0x70030); }
inline constexpr dspfw_reg FIFO_SPLIT_HI{0x1f0060};
inline constexpr dspfw_reg FIFO_SPLIT_C{0x1f006c};

// ---- Graphics versions 2 and 3: the FIFO watermark controls.
struct fw_blc_block;
using fw_blc_reg = hw_reg<fw_blc_block>;
inline constexpr fw_blc_reg FW_BLC{0x20d8};
inline constexpr fw_blc_reg FW_BLC2{0x20dc};
inline constexpr fw_blc_reg FW_BLC_SELF{0x20e0};
inline constexpr hw_field<fw_blc_block> FW_BLC_PLANEB{0x003f0000};
inline constexpr hw_field<fw_blc_block> FW_BLC_PLANEA{0x0000003f};
inline constexpr u32 FW_BLC_REQUEST_LEN = 0x1000100;  // bits 24 and 8
inline constexpr u32 FW_BLC_I845_LOW = 0xfff;
inline constexpr u32 FW_BLC_I845_REQUEST = 0x300;
inline constexpr u32 FW_BLC2_CURSOR_OVERLAY = 0x102;
inline constexpr u32 FW_BLC_SELF_EN = 1u << 15;
inline constexpr u32 FW_BLC_SELF_EN_MASK = 1u << 31;
inline constexpr u32 FW_BLC_SELF_FIFO_MASK = 1u << 16;

// VYRAGM's instruction power management (INSTPM): self-refresh enable,
// masked.
inline constexpr u32 INSTPM_SELF_EN = 1u << 12;

// VALLEYVIEW/CHERRYVIEW self-refresh control.
inline constexpr fw_blc_reg FW_BLC_SELF_VLV{0x186500};

// ---- CHERRYVIEW Punit registers (sideband).
inline constexpr u32 PUNIT_REG_DSPSSPM = 0x36;
inline constexpr u32 DSP_MAXFIFO_PM5_ENABLE = 1u << 6;
inline constexpr u32 PUNIT_REG_DDR_SETUP2 = 0x139;
inline constexpr u32 FORCE_DDR_LOW_FREQ = 1u << 0;
inline constexpr u32 FORCE_DDR_HIGH_FREQ = 1u << 1;
inline constexpr u32 FORCE_DDR_FREQ_REQ_ACK = 1u << 8;

}  // namespace vmod
