// Registers of display audio: the per-transcoder audio configuration,
// Maud/CTS, the ELD buffer and the pin/ELD valid bits (HASWELL and later),
// the per-pipe blocks of the PCH platforms and VALLEYVIEW/CHERRYVIEW, and
// the G4X audio control.
// Each register is a typed constant (vyra_reg_types.h); per-instance
// registers are constexpr functions of the instance; multi-bit fields are
// hw_field of the register's block, single bits plain masks.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

#include <vantu/types.h>

namespace vmod {

struct audio_block;
using audio_reg = hw_reg<audio_block>;

// HASWELL and later, per transcoder t.
constexpr audio_reg HSW_AUD_CFG(u32 t) { return audio_reg(0x65000 + 0x100 * t); }
constexpr audio_reg HSW_AUD_M_CTS_ENABLE(u32 t) { return audio_reg(0x65028 + 0x100 * t); }
constexpr audio_reg HSW_AUD_EDID_DATA(u32 t) { return audio_reg(0x65050 + 0x100 * t); }
constexpr audio_reg HSW_AUD_DIP_ELD_CTRL(u32 t) { return audio_reg(0x650b4 + 0x100 * t); }
inline constexpr audio_reg HSW_AUD_PIN_ELD_CP_VLD{0x650c0};
inline constexpr audio_reg AUD_CONFIG_BE{0x65ef0};
inline constexpr audio_reg AUD_FREQ_CNTRL{0x65900};
inline constexpr u32 AUD_FREQ_GEN12 = 0x8010;       // display version 12 on
inline constexpr u32 AUD_FREQ_TGL_BROKEN = 0x9010;  // a value TIGERLAKE/ROCKETLAKE firmware leaves
inline constexpr audio_reg AUD_CHICKENBIT_REG{0x65f10};
inline constexpr u32 SKL_AUD_CODEC_WAKE_SIGNAL = 1u << 15;
inline constexpr audio_reg AUDIO_PIN_BUF_CTL{0x48414};
inline constexpr u32 AUDIO_PIN_BUF_ENABLE = 1u << 31;

constexpr u32 AUDIO_ELD_VALID(u32 t) { return 1u << (4 * t); }
constexpr u32 AUDIO_OUTPUT_ENABLE(u32 t) { return 1u << (4 * t + 2); }

// The audio configuration (also the per-pipe one of the older blocks).
inline constexpr u32 AUD_CONFIG_N_VALUE_INDEX = 1u << 29;
inline constexpr u32 AUD_CONFIG_N_PROG_ENABLE = 1u << 28;
inline constexpr hw_field<audio_block> AUD_CONFIG_UPPER_N{0x0ff00000};
inline constexpr hw_field<audio_block> AUD_CONFIG_LOWER_N{0x0000fff0};
inline constexpr hw_field<audio_block> AUD_CONFIG_PIXEL_CLOCK_HDMI{0x000f0000};
// Maud/CTS enable.
inline constexpr u32 AUD_M_CTS_M_VALUE_INDEX = 1u << 21;
inline constexpr u32 AUD_M_CTS_M_PROG_ENABLE = 1u << 20;
inline constexpr hw_field<audio_block> AUD_CONFIG_M_MASK{0x000fffff};
// ELD control: the write address in words.
inline constexpr hw_field<audio_block> IBX_ELD_ADDRESS{0x000003e0};
// The DSC audio workaround's fields of AUD_CONFIG_BE, per pipe.
constexpr u32 HBLANK_EARLY_ENABLE_ICL(u32 pipe) { return 1u << (20 - pipe); }
constexpr u32 HBLANK_EARLY_ENABLE_TGL(u32 pipe) { return 1u << (24 + pipe); }
constexpr u32 HBLANK_START_COUNT_MASK(u32 pipe) { return 7u << (3 + 6 * pipe); }
constexpr u32 HBLANK_START_COUNT(u32 pipe, u32 v) { return v << (3 + 6 * pipe); }
constexpr u32 NUMBER_SAMPLES_PER_LINE_MASK(u32 pipe) { return 3u << (6 * pipe); }
constexpr u32 NUMBER_SAMPLES_PER_LINE(u32 pipe, u32 v) { return v << (6 * pipe); }

// PCH platforms before HASWELL and VALLEYVIEW/CHERRYVIEW, per pipe p from
// a base.
inline constexpr u32 IBX_AUD_BASE = 0xe2000;
inline constexpr u32 CPT_AUD_BASE = 0xe5000;
inline constexpr u32 VLV_AUD_BASE = 0x1e2000;
constexpr audio_reg ILK_AUD_CFG(u32 base, u32 p) { return audio_reg(base + 0x100 * p); }
constexpr audio_reg ILK_AUD_EDID_DATA(u32 base, u32 p) { return audio_reg(base + 0x50 + 0x100 * p); }
constexpr audio_reg ILK_AUD_CNTL(u32 base, u32 p) { return audio_reg(base + 0xb4 + 0x100 * p); }
constexpr audio_reg ILK_AUD_CNTRL2(u32 base) { return audio_reg(base + 0xc0); }
constexpr u32 IBX_ELD_VALID(u32 port) { return 1u << (4 * (port - 1)); }

// G4X.
inline constexpr audio_reg G4X_AUD_VID_DID{0x62020};
inline constexpr u32 INTEL_AUDIO_DEVCL = 0x808629fb;
inline constexpr u32 INTEL_AUDIO_DEVBLC = 0x80862801;
inline constexpr u32 INTEL_AUDIO_DEVCTG = 0x80862802;
inline constexpr audio_reg G4X_AUD_CNTL_ST{0x620b4};
inline constexpr u32 G4X_ELDV_DEVCL_DEVBLC = 1u << 13;
inline constexpr u32 G4X_ELDV_DEVCTG = 1u << 14;
inline constexpr hw_field<audio_block> G4X_ELD_ADDR_MASK{0x000001e0};
inline constexpr hw_field<audio_block> G4X_ELD_BUFFER_SIZE{0x00003e00};
inline constexpr audio_reg G4X_HDMIW_HDMIEDID{0x6210c};

}  // namespace vmod
