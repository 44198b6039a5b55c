// Registers of the pipes and transcoders: configuration, timings, scan line and frame counters, link M/N, the transcoder function.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

// Pipe registers: given at their pipe-A address, moved to a pipe's block by
// the device's pipe offsets and to the display's MMIO base.
struct pipe_block;
using pipe_reg = hw_reg<pipe_block>;

constexpr pipe_reg pipe_register(const device_info_record& info, pipe p, u32 pipe_a_address)
{
    return pipe_reg(static_cast<u32>(info.pipe_offsets[p] - info.pipe_offsets[PIPE_A]) + pipe_a_address +
                    info.display_mmio_offset);
}

// The scan line the pipe is on.
constexpr pipe_reg PIPEDSL(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70000); }
inline constexpr hw_field<pipe_block> PIPEDSL_LINE{0x1fff};
inline constexpr hw_field<pipe_block> PIPEDSL_LINE_GEN2{0xfff};

// Pipe (transcoder) configuration. The configuration register of a CPU
// transcoder sits in the pipe block of the transcoder's index.
constexpr pipe_reg PIPECONF(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70008); }
constexpr pipe_reg PIPECONF(const device_info_record& info, transcoder t)
{
    return pipe_register(info, static_cast<pipe>(t), 0x70008);
}
inline constexpr u32 PIPECONF_ENABLE = 1u << 31;
inline constexpr u32 PIPECONF_STATE_ENABLE = 1u << 30;  // read: the pipe runs (display version 4 on)
inline constexpr u32 PIPECONF_DOUBLE_WIDE = 1u << 30;   // written: GMCH double-wide mode
inline constexpr u32 PIPECONF_FORCE_BORDER = 1u << 25;  // display version 3: the border colour everywhere
inline constexpr hw_field<pipe_block> PIPECONF_FRAME_START_DELAY{0x18000000};  // delay - 1
inline constexpr hw_field<pipe_block> PIPECONF_GAMMA_MODE{0x03000000};
inline constexpr hw_field<pipe_block> PIPECONF_GAMMA_MODE_GMCH{0x07000000};
inline constexpr hw_field<pipe_block> PIPECONF_INTERLACE{0x00e00000};      // before display version 9
inline constexpr hw_field<pipe_block> PIPECONF_INTERLACE_HSW{0x00600000};  // DDI family
inline constexpr u32 PIPECONF_INTERLACE_PF_PD_ILK = 3;   // PCH family: interlaced, progressive fetch
inline constexpr u32 PIPECONF_INTERLACE_IF_ID_HSW = 3;   // DDI family: interlaced
inline constexpr u32 PIPECONF_INTERLACE_W_SYNC_SHIFT = 5;  // GMCH: sync shift
inline constexpr u32 PIPECONF_INTERLACE_W_FIELD_INDICATION = 6;
inline constexpr u32 PIPECONF_COLOR_RANGE_SELECT = 1u << 13;
inline constexpr hw_field<pipe_block> PIPECONF_OUTPUT_COLORSPACE{0x00001800};
inline constexpr u32 PIPECONF_OUTPUT_COLORSPACE_YUV709 = 2;
inline constexpr u32 PIPECONF_OUTPUT_COLORSPACE_YUV_HSW = 1u << 11;
inline constexpr hw_field<pipe_block> PIPECONF_BPC{0x000000e0};
inline constexpr u32 PIPECONF_BPC_8 = 0;
inline constexpr u32 PIPECONF_BPC_10 = 1;
inline constexpr u32 PIPECONF_BPC_6 = 2;
inline constexpr u32 PIPECONF_BPC_12 = 3;
inline constexpr u32 PIPECONF_DITHER_EN = 1u << 4;

// Pipe misc: bits per colour, dithering, colour format, HDR precision.
constexpr pipe_reg PIPE_MISC(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70030); }
inline constexpr u32 PIPE_MISC_YUV420_ENABLE = 1u << 27;
inline constexpr u32 PIPE_MISC_YUV420_MODE_FULL_BLEND = 1u << 26;
inline constexpr u32 PIPE_MISC_HDR_MODE_PRECISION = 1u << 23;
inline constexpr u32 PIPE_MISC_OUTPUT_COLORSPACE_YUV = 1u << 11;
inline constexpr u32 PIPE_MISC_PIXEL_ROUNDING_TRUNC = 1u << 8;
inline constexpr hw_field<pipe_block> PIPE_MISC_BPC{0x000000e0};
inline constexpr u32 PIPE_MISC_BPC_8 = 0;
inline constexpr u32 PIPE_MISC_BPC_10 = 1;
inline constexpr u32 PIPE_MISC_BPC_6 = 2;
inline constexpr u32 PIPE_MISC_BPC_12_ADLP = 4;
inline constexpr u32 PIPE_MISC_DITHER_ENABLE = 1u << 4;

// ALDERLAKE_P: the bubble counter of the pipe's scalers.
constexpr pipe_reg PIPE_MISC2(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x7002c); }
inline constexpr hw_field<pipe_block> PIPE_MISC2_BUBBLE_COUNTER{0xff000000};
inline constexpr u32 PIPE_MISC2_BUBBLE_COUNTER_SCALER_EN = 0x50;
inline constexpr u32 PIPE_MISC2_BUBBLE_COUNTER_SCALER_DIS = 0x14;

// Pipe chicken bits (a stride of its own).
constexpr pipe_reg PIPE_CHICKEN(pipe p) { return pipe_reg(0x70038 + 0x1000 * static_cast<u32>(p)); }
inline constexpr u32 UNDERRUN_RECOVERY_DISABLE = 1u << 30;
inline constexpr u32 PER_PIXEL_ALPHA_BYPASS_EN = 1u << 7;
inline constexpr u32 PIXEL_ROUNDING_TRUNC_FB_PASSTHRU = 1u << 15;

// Display version 13: arbitration by the programmed slots.
constexpr pipe_reg PIPE_ARB_CTL(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70028); }
inline constexpr u32 PIPE_ARB_USE_PROG_SLOTS = 1u << 13;

// Display version 11 on: the pipe's MBUS credits (a stride of its own).
constexpr pipe_reg PIPE_MBUS_DBOX_CTL(pipe p) { return pipe_reg(0x7003c + 0x1000 * static_cast<u32>(p)); }
inline constexpr hw_field<pipe_block> MBUS_DBOX_BW_CREDIT{0x0000c000};
inline constexpr hw_field<pipe_block> MBUS_DBOX_B_CREDIT{0x00003f00};
inline constexpr hw_field<pipe_block> MBUS_DBOX_A_CREDIT{0x0000000f};

// M/N of a pipe's DisplayPort before display version 5.
constexpr pipe_reg PIPE_DATA_M_G4X(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70050); }
constexpr pipe_reg PIPE_DATA_N_G4X(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70054); }
constexpr pipe_reg PIPE_LINK_M_G4X(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70060); }
constexpr pipe_reg PIPE_LINK_N_G4X(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70064); }

// Frame counters before G4X: the high part of the frame count, then its low
// byte beside the pixel count of the frame.
constexpr pipe_reg PIPEFRAME(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70040); }
inline constexpr hw_field<pipe_block> PIPEFRAME_HIGH{0xffff};
constexpr pipe_reg PIPEFRAMEPIXEL(const device_info_record& info, pipe p)
{
    return pipe_register(info, p, 0x70044);
}
inline constexpr hw_field<pipe_block> PIPEFRAMEPIXEL_FRAME_LOW{0xff000000};
inline constexpr hw_field<pipe_block> PIPEFRAMEPIXEL_PIXEL{0x00ffffff};

// The frame counter of G4X and later.
constexpr pipe_reg PIPE_FRMCOUNT_G4X(const device_info_record& info, pipe p)
{
    return pipe_register(info, p, 0x70040);
}

// The time stamp of the pipe's last frame start, and the counter it is
// taken from.
constexpr pipe_reg PIPE_FRMTMSTMP(const device_info_record& info, pipe p)
{
    return pipe_register(info, p, 0x70048);
}
inline constexpr pipe_reg IVB_TIMESTAMP_CTR{0x44070};

// ---------------------------------------------------------------------------
// Transcoder registers: given at their transcoder-A address, moved to a
// transcoder's block by the device's transcoder offsets and to the
// display's MMIO base.
struct transcoder_block;
using transcoder_reg = hw_reg<transcoder_block>;

constexpr transcoder_reg transcoder_register(const device_info_record& info, transcoder t, u32 transcoder_a_address)
{
    return transcoder_reg(static_cast<u32>(info.trans_offsets[t] - info.trans_offsets[TRANSCODER_A]) +
                          transcoder_a_address + info.display_mmio_offset);
}

// Timings: each holds two values stored minus one, the first in the upper
// half.
constexpr transcoder_reg TRANS_HTOTAL(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60000);
}
constexpr transcoder_reg TRANS_HBLANK(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60004);
}
constexpr transcoder_reg TRANS_HSYNC(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60008);
}
constexpr transcoder_reg TRANS_VTOTAL(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x6000c);
}
constexpr transcoder_reg TRANS_VBLANK(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60010);
}
constexpr transcoder_reg TRANS_VSYNC(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60014);
}
constexpr transcoder_reg TRANS_VSYNCSHIFT(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60028);
}
inline constexpr hw_field<transcoder_block> TRANS_TIMING_HIGH{0xffff0000};
inline constexpr hw_field<transcoder_block> TRANS_TIMING_LOW{0x0000ffff};

// The pipe's source size (in the transcoder block of the pipe's index).
constexpr transcoder_reg PIPESRC(const device_info_record& info, pipe p)
{
    return transcoder_register(info, static_cast<transcoder>(p), 0x6001c);
}
inline constexpr hw_field<transcoder_block> PIPESRC_WIDTH{0xffff0000};
inline constexpr hw_field<transcoder_block> PIPESRC_HEIGHT{0x0000ffff};

// The border colour of the pipe's transcoder.
constexpr transcoder_reg BCLRPAT(const device_info_record& info, pipe p)
{
    return transcoder_register(info, static_cast<transcoder>(p), 0x60020);
}

// CHERRYVIEW's pipe B: legacy blending and the canvas colour.
constexpr transcoder_reg CHV_BLEND(const device_info_record& info, pipe p)
{
    return transcoder_register(info, static_cast<transcoder>(p), 0x60a00);
}
constexpr transcoder_reg CHV_CANVAS(const device_info_record& info, pipe p)
{
    return transcoder_register(info, static_cast<transcoder>(p), 0x60a04);
}
inline constexpr u32 CHV_BLEND_LEGACY = 0;

// DDI family: the pixel multiplier (minus one).
constexpr transcoder_reg PIPE_MULT(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x6002c);
}

// Data and link M/N: set 1, and set 2 for refresh-rate switching.
constexpr transcoder_reg TRANS_DATA_M1(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60030);
}
constexpr transcoder_reg TRANS_DATA_N1(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60034);
}
constexpr transcoder_reg TRANS_DATA_M2(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60038);
}
constexpr transcoder_reg TRANS_DATA_N2(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x6003c);
}
constexpr transcoder_reg TRANS_LINK_M1(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60040);
}
constexpr transcoder_reg TRANS_LINK_N1(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60044);
}
constexpr transcoder_reg TRANS_LINK_M2(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60048);
}
constexpr transcoder_reg TRANS_LINK_N2(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x6004c);
}
// The data M register: the transfer unit size (minus one) beside data M.
inline constexpr hw_field<transcoder_block> TU_SIZE{0x7e000000};
inline constexpr hw_field<transcoder_block> DATA_LINK_M_N{0x00ffffff};

// The DDI function of a transcoder.
constexpr transcoder_reg TRANS_DDI_FUNC_CTL(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60400);
}
inline constexpr u32 TRANS_DDI_FUNC_ENABLE = 1u << 31;
// Port select: display versions below 12 the port, from 12 on port + 1.
inline constexpr hw_field<transcoder_block> TRANS_DDI_PORT_SEL_OLD{0x7u << 28};
inline constexpr hw_field<transcoder_block> TRANS_DDI_PORT_SEL_TGL{0xfu << 27};
inline constexpr hw_field<transcoder_block> TRANS_DDI_MODE_SELECT{0x7u << 24};
inline constexpr u32 TRANS_DDI_MODE_HDMI = 0;
inline constexpr u32 TRANS_DDI_MODE_DVI = 1;
inline constexpr u32 TRANS_DDI_MODE_DP_SST = 2;
inline constexpr u32 TRANS_DDI_MODE_DP_MST = 3;
inline constexpr u32 TRANS_DDI_MODE_FDI = 4;
inline constexpr hw_field<transcoder_block> TRANS_DDI_BPC{0x7u << 20};
inline constexpr u32 TRANS_DDI_BPC_8 = 0;
inline constexpr u32 TRANS_DDI_BPC_10 = 1;
inline constexpr u32 TRANS_DDI_BPC_6 = 2;
inline constexpr u32 TRANS_DDI_BPC_12 = 3;
// Display versions 8 to 10: the port-sync master (0 the eDP transcoder,
// else master + 1) and its enable.
inline constexpr hw_field<transcoder_block> TRANS_DDI_PORT_SYNC_MASTER_SELECT{0x3u << 18};
inline constexpr u32 TRANS_DDI_PORT_SYNC_ENABLE = 1u << 15;
inline constexpr u32 TRANS_DDI_PVSYNC = 1u << 17;
inline constexpr u32 TRANS_DDI_PHSYNC = 1u << 16;
inline constexpr hw_field<transcoder_block> TRANS_DDI_EDP_INPUT{0x7u << 12};
inline constexpr u32 EDP_INPUT_PIPE_A_ON = 0;
inline constexpr u32 EDP_INPUT_PIPE_A_ONOFF = 4;
inline constexpr u32 EDP_INPUT_PIPE_B_ONOFF = 5;
inline constexpr u32 EDP_INPUT_PIPE_C_ONOFF = 6;
inline constexpr hw_field<transcoder_block> TRANS_DDI_MST_TRANSPORT_SELECT{0x3u << 10};
inline constexpr u32 TRANS_DDI_DP_VC_PAYLOAD_ALLOC = 1u << 8;
inline constexpr u32 TRANS_DDI_HDMI_SCRAMBLER_CTS_ENABLE = 1u << 7;
inline constexpr u32 TRANS_DDI_HIGH_TMDS_CHAR_RATE = 1u << 4;
inline constexpr u32 TRANS_DDI_HDMI_SCRAMBLING = 1u << 0;
inline constexpr hw_field<transcoder_block> TRANS_DDI_PORT_WIDTH{0x7u << 1};  // lanes - 1
// What a disable keeps: display versions 8 to 10 drop the port, mode and
// port-sync fields, 11 the port and mode, 12 on bits 31..24.
inline constexpr u32 TRANS_DDI_DISABLE_KEEP_BDW = 0x08f37fff;
inline constexpr u32 TRANS_DDI_DISABLE_KEEP_ICL = 0x08ffffff;
inline constexpr u32 TRANS_DDI_DISABLE_KEEP_TGL = 0x00ffffff;

// Display version 11 on: the port-sync master and its enable.
constexpr transcoder_reg TRANS_DDI_FUNC_CTL2(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60404);
}
inline constexpr u32 PORT_SYNC_MODE_ENABLE = 1u << 4;
inline constexpr hw_field<transcoder_block> PORT_SYNC_MODE_MASTER_SELECT{0x7u};

// The DP main stream attributes' misc bits.
constexpr transcoder_reg TRANS_MSA_MISC(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60410);
}
inline constexpr u32 TRANS_MSA_SYNC_CLK = 1u << 0;
inline constexpr u32 TRANS_MSA_6_BPC = 0u << 5;
inline constexpr u32 TRANS_MSA_8_BPC = 1u << 5;
inline constexpr u32 TRANS_MSA_10_BPC = 2u << 5;
inline constexpr u32 TRANS_MSA_12_BPC = 3u << 5;
inline constexpr u32 TRANS_MSA_CEA_RANGE = 1u << 3;
inline constexpr u32 TRANS_MSA_SAMPLING_444 = 0x7u << 2;
inline constexpr u32 TRANS_MSA_USE_VSC_SDP = 1u << 14;

// Display version 12 on: the transcoder's DP transport control and status
// (bits as the ports' DP_TP_CTL, intel_ddi_regs.h).
constexpr transcoder_reg TGL_DP_TP_CTL(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60540);
}
constexpr transcoder_reg TGL_DP_TP_STATUS(const device_info_record& info, transcoder t)
{
    return transcoder_register(info, t, 0x60544);
}

// The transcoder chicken bits of the DDI family (no common stride).
struct chicken_trans_block;
using chicken_trans_reg = hw_reg<chicken_trans_block>;
constexpr chicken_trans_reg CHICKEN_TRANS(transcoder t)
{
    constexpr u32 offsets[] = {0x420c0, 0x420c4, 0x420c8, 0x420d8, 0x420cc};
    return chicken_trans_reg(t >= TRANSCODER_A && t <= TRANSCODER_EDP ? offsets[t] : offsets[0]);
}
inline constexpr hw_field<chicken_trans_block> HSW_FRAME_START_DELAY{0x18000000};  // delay - 1
inline constexpr u32 FECSTALL_DIS_DPTSTREAM_DPTTG = 1u << 23;

// The line time of a pipe in 1/8 us, and the IPS line time.
struct linetime_block;
constexpr hw_reg<linetime_block> WM_LINETIME(pipe p) { return hw_reg<linetime_block>(0x45270 + 4 * static_cast<u32>(p)); }
inline constexpr hw_field<linetime_block> HSW_LINETIME{0x000001ff};
inline constexpr hw_field<linetime_block> HSW_IPS_LINETIME{0x01ff0000};

// Clock gating of a pipe's units.
struct clkgate_psl_block;
constexpr hw_reg<clkgate_psl_block> CLKGATE_DIS_PSL(pipe p)
{
    return hw_reg<clkgate_psl_block>(0x46520 + 4 * static_cast<u32>(p));
}
inline constexpr u32 DUPS1_GATING_DIS = 1u << 15;
inline constexpr u32 DUPS2_GATING_DIS = 1u << 19;
inline constexpr u32 DPF_GATING_DIS = 1u << 10;
inline constexpr u32 DPF_RAM_GATING_DIS = 1u << 9;
inline constexpr u32 DPFR_GATING_DIS = 1u << 8;

// ---------------------------------------------------------------------------
// Panel fitters: the PCH family's (also HASWELL and BROADWELL) and the GMCH
// displays' single one.
struct pch_pfit_block;
using pch_pfit_reg = hw_reg<pch_pfit_block>;
constexpr pch_pfit_reg PF_CTL(pipe p) { return pch_pfit_reg(0x68080 + 0x800 * static_cast<u32>(p)); }
constexpr pch_pfit_reg PF_WIN_POS(pipe p) { return pch_pfit_reg(0x68070 + 0x800 * static_cast<u32>(p)); }
constexpr pch_pfit_reg PF_WIN_SZ(pipe p) { return pch_pfit_reg(0x68074 + 0x800 * static_cast<u32>(p)); }
inline constexpr u32 PF_ENABLE = 1u << 31;
inline constexpr hw_field<pch_pfit_block> PF_PIPE_SEL_IVB{0x60000000};
inline constexpr u32 PF_FILTER_MED_3x3 = 1u << 23;
inline constexpr hw_field<pch_pfit_block> PF_WIN_HIGH{0xffff0000};
inline constexpr hw_field<pch_pfit_block> PF_WIN_LOW{0x0000ffff};

struct gmch_pfit_block;
using gmch_pfit_reg = hw_reg<gmch_pfit_block>;
constexpr gmch_pfit_reg PFIT_CONTROL(const device_info_record& info)
{
    return gmch_pfit_reg(0x61230 + info.display_mmio_offset);
}
constexpr gmch_pfit_reg PFIT_PGM_RATIOS(const device_info_record& info)
{
    return gmch_pfit_reg(0x61234 + info.display_mmio_offset);
}
inline constexpr u32 PFIT_ENABLE = 1u << 31;
inline constexpr hw_field<gmch_pfit_block> PFIT_PIPE{0x60000000};  // display version 4 on
// Below display version 4: the LVDS port dithers 8 to 6 bits.
inline constexpr u32 PANEL_8TO6_DITHER_ENABLE = 1u << 3;

// ---------------------------------------------------------------------------
// PCH transcoders (one per pipe, by the pipe's index; LynxPoint has only
// A): timings as the CPU transcoder's, DisplayPort M/N, the configuration
// and the DisplayPort control of CougarPoint.
struct pch_transcoder_block;
using pch_transcoder_reg = hw_reg<pch_transcoder_block>;
constexpr pch_transcoder_reg pch_transcoder_register(pipe pch_transcoder, u32 transcoder_a_address)
{
    return pch_transcoder_reg(transcoder_a_address + 0x1000 * static_cast<u32>(pch_transcoder));
}
constexpr pch_transcoder_reg PCH_TRANS_HTOTAL(pipe t) { return pch_transcoder_register(t, 0xe0000); }
constexpr pch_transcoder_reg PCH_TRANS_HBLANK(pipe t) { return pch_transcoder_register(t, 0xe0004); }
constexpr pch_transcoder_reg PCH_TRANS_HSYNC(pipe t) { return pch_transcoder_register(t, 0xe0008); }
constexpr pch_transcoder_reg PCH_TRANS_VTOTAL(pipe t) { return pch_transcoder_register(t, 0xe000c); }
constexpr pch_transcoder_reg PCH_TRANS_VBLANK(pipe t) { return pch_transcoder_register(t, 0xe0010); }
constexpr pch_transcoder_reg PCH_TRANS_VSYNC(pipe t) { return pch_transcoder_register(t, 0xe0014); }
constexpr pch_transcoder_reg PCH_TRANS_VSYNCSHIFT(pipe t) { return pch_transcoder_register(t, 0xe0028); }
constexpr pch_transcoder_reg PCH_TRANS_DATA_M1(pipe t) { return pch_transcoder_register(t, 0xe0030); }
constexpr pch_transcoder_reg PCH_TRANS_DATA_N1(pipe t) { return pch_transcoder_register(t, 0xe0034); }
constexpr pch_transcoder_reg PCH_TRANS_LINK_M1(pipe t) { return pch_transcoder_register(t, 0xe0040); }
constexpr pch_transcoder_reg PCH_TRANS_LINK_N1(pipe t) { return pch_transcoder_register(t, 0xe0044); }
inline constexpr hw_field<pch_transcoder_block> PCH_TU_SIZE{0x7e000000};
// Data M as the readout keeps it: all but the transfer unit size.
inline constexpr u32 PCH_DATA_M_KEEP = 0x81ffffff;

constexpr pch_transcoder_reg PCH_TRANSCONF(pipe t) { return pch_transcoder_register(t, 0xf0008); }
inline constexpr pch_transcoder_reg LPT_TRANSCONF{0xf0008};
inline constexpr u32 TRANS_ENABLE = 1u << 31;
inline constexpr u32 TRANS_STATE_ENABLE = 1u << 30;
inline constexpr hw_field<pch_transcoder_block> TRANS_FRAME_START_DELAY{0x18000000};  // IBX: delay - 1
inline constexpr hw_field<pch_transcoder_block> TRANS_INTERLACE{0x00e00000};
inline constexpr u32 TRANS_PROGRESSIVE = 0;
inline constexpr u32 TRANS_LEGACY_INTERLACED_ILK = 2;
inline constexpr u32 TRANS_INTERLACED = 3;
inline constexpr hw_field<pch_transcoder_block> TRANS_BPC{0x000000e0};  // IBX, as PIPECONF's

constexpr pch_transcoder_reg TRANS_CHICKEN2(pipe t) { return pch_transcoder_register(t, 0xf0064); }
inline constexpr u32 TRANS_CHICKEN2_TIMING_OVERRIDE = 1u << 31;
inline constexpr hw_field<pch_transcoder_block> TRANS_CHICKEN2_FRAME_START_DELAY{0x18000000};

constexpr pch_transcoder_reg TRANS_DP_CTL(pipe t) { return pch_transcoder_register(t, 0xe0300); }
inline constexpr u32 TRANS_DP_OUTPUT_ENABLE = 1u << 31;
inline constexpr hw_field<pch_transcoder_block> TRANS_DP_PORT_SEL{0x60000000};  // port - B
inline constexpr hw_field<pch_transcoder_block> TRANS_DP_OUTPUT_PORT{0xe0000000};  // enable and port select
inline constexpr u32 TRANS_DP_OFF_PORT_NONE = 3;  // in TRANS_DP_OUTPUT_PORT: off, no port
inline constexpr u32 TRANS_DP_ENH_FRAMING = 1u << 18;
inline constexpr hw_field<pch_transcoder_block> TRANS_DP_BPC{0x00000600};
inline constexpr hw_field<pch_transcoder_block> TRANS_DP_SYNC{0x00000018};
inline constexpr u32 TRANS_DP_HSYNC_ACTIVE_HIGH = 1u << 3;
inline constexpr u32 TRANS_DP_VSYNC_ACTIVE_HIGH = 1u << 4;

// Underrun status of a pipe (display version 11 on, write 1 to clear).
constexpr pipe_reg ICL_PIPESTATUS(const device_info_record& info, pipe p) { return pipe_register(info, p, 0x70058); }
inline constexpr u32 PIPESTATUS_UNDERRUN = 1u << 31;
inline constexpr u32 PIPESTATUS_SOFT_UNDERRUN_XELPD = 1u << 28;
inline constexpr u32 PIPESTATUS_HARD_UNDERRUN_XELPD = 1u << 27;
inline constexpr u32 PIPESTATUS_PORT_UNDERRUN_XELPD = 1u << 26;

// IPS control of HASWELL and BROADWELL (pipe A).
inline constexpr pipe_reg IPS_CTL{0x43408};
inline constexpr u32 IPS_ENABLE = 1u << 31;

}  // namespace vmod
