// The SDVO encoder chips' control protocol (their I2C register window,
// opcodes, status codes, output flags, the timing descriptor) and the bits
// of the GPU's SDVO port register that the SDVO output programs.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"

#include <vantu/types.h>

namespace vmod {

// The chip's register window: argument i at register 7 - i, the opcode
// (writing it runs the command), the status, the reply bytes.
inline constexpr u8 SDVO_I2C_ARG_0 = 7;
inline constexpr u8 SDVO_I2C_OPCODE = 8;
inline constexpr u8 SDVO_I2C_CMD_STATUS = 9;
inline constexpr u8 SDVO_I2C_RETURN_0 = 10;
inline constexpr u32 SDVO_MAX_ARGS = 8;
inline constexpr u32 SDVO_REG_WINDOW = 64;

// Command status.
enum sdvo_status : u8 {
    SDVO_CMD_STATUS_POWER_ON = 0,
    SDVO_CMD_STATUS_SUCCESS = 1,
    SDVO_CMD_STATUS_NOTSUPP = 2,
    SDVO_CMD_STATUS_INVALID_ARG = 3,
    SDVO_CMD_STATUS_PENDING = 4,
    SDVO_CMD_STATUS_TARGET_NOT_SPECIFIED = 5,
    SDVO_CMD_STATUS_SCALING_NOT_SUPP = 6,
};

// Output flags: capabilities, controlled, active and attached outputs.
inline constexpr u16 SDVO_OUTPUT_TMDS0 = 0x0001;
inline constexpr u16 SDVO_OUTPUT_RGB0 = 0x0002;
inline constexpr u16 SDVO_OUTPUT_CVBS0 = 0x0004;
inline constexpr u16 SDVO_OUTPUT_SVID0 = 0x0008;
inline constexpr u16 SDVO_OUTPUT_YPRPB0 = 0x0010;
inline constexpr u16 SDVO_OUTPUT_LVDS0 = 0x0040;
inline constexpr u16 SDVO_OUTPUT_TMDS1 = 0x0100;
inline constexpr u16 SDVO_OUTPUT_RGB1 = 0x0200;
inline constexpr u16 SDVO_OUTPUT_LVDS1 = 0x4000;
inline constexpr u16 SDVO_TV_MASK = SDVO_OUTPUT_CVBS0 | SDVO_OUTPUT_SVID0 | SDVO_OUTPUT_YPRPB0;
inline constexpr u16 SDVO_LVDS_MASK = SDVO_OUTPUT_LVDS0 | SDVO_OUTPUT_LVDS1;
inline constexpr u16 SDVO_TMDS_MASK = SDVO_OUTPUT_TMDS0 | SDVO_OUTPUT_TMDS1;
inline constexpr u16 SDVO_DIGITAL_MASK = SDVO_TMDS_MASK | SDVO_LVDS_MASK;
// The outputs the driver drives: TMDS 1 only beside TMDS 0.
inline constexpr u16 SDVO_USABLE_WITH_TMDS0 = 0x435f;
inline constexpr u16 SDVO_USABLE_WITHOUT_TMDS0 = 0x425f;
// Without a VBT mapping, a single controlled output's DDC bus is counted
// from the chip's outputs among these.
inline constexpr u16 SDVO_DDC_BELOW_TMDS0 = 0x203, SDVO_DDC_BELOW_RGB0 = 0x2, SDVO_DDC_BELOW_LVDS0 = 0x343,
                     SDVO_DDC_BELOW_TMDS1 = 0x303, SDVO_DDC_BELOW_RGB1 = 0x202, SDVO_DDC_BELOW_LVDS1 = 0x4343;

// Opcodes.
namespace sdvo_cmd {
inline constexpr u8 RESET = 0x01, GET_DEVICE_CAPS = 0x02, GET_FIRMWARE_REV = 0x86, GET_TRAINED_INPUTS = 0x03, GET_ACTIVE_OUTPUTS = 0x04,
                    SET_ACTIVE_OUTPUTS = 0x05, GET_IN_OUT_MAP = 0x06, SET_IN_OUT_MAP = 0x07,
                    GET_ATTACHED_DISPLAYS = 0x0b, GET_HOT_PLUG_SUPPORT = 0x0c, SET_ACTIVE_HOT_PLUG = 0x0d,
                    GET_ACTIVE_HOT_PLUG = 0x0e, GET_INTERRUPT_EVENT_SOURCE = 0x0f, SET_TARGET_INPUT = 0x10,
                    SET_TARGET_OUTPUT = 0x11, GET_INPUT_TIMINGS_PART1 = 0x12, GET_INPUT_TIMINGS_PART2 = 0x13,
                    SET_INPUT_TIMINGS_PART1 = 0x14, SET_INPUT_TIMINGS_PART2 = 0x15, SET_OUTPUT_TIMINGS_PART1 = 0x16,
                    SET_OUTPUT_TIMINGS_PART2 = 0x17, GET_OUTPUT_TIMINGS_PART1 = 0x18, GET_OUTPUT_TIMINGS_PART2 = 0x19,
                    CREATE_PREFERRED_INPUT_TIMING = 0x1a, GET_PREFERRED_INPUT_TIMING_PART1 = 0x1b,
                    GET_PREFERRED_INPUT_TIMING_PART2 = 0x1c, GET_INPUT_PIXEL_CLOCK_RANGE = 0x1d,
                    GET_OUTPUT_PIXEL_CLOCK_RANGE = 0x1e, GET_SUPPORTED_CLOCK_RATE_MULTS = 0x1f,
                    GET_CLOCK_RATE_MULT = 0x20, SET_CLOCK_RATE_MULT = 0x21, GET_SUPPORTED_TV_FORMATS = 0x27,
                    GET_TV_FORMAT = 0x28, SET_TV_FORMAT = 0x29, GET_SUPPORTED_POWER_STATES = 0x2a,
                    GET_POWER_STATE = 0x2b, SET_ENCODER_POWER_STATE = 0x2c, SET_DISPLAY_POWER_STATE = 0x7d,
                    SET_CONTROL_BUS_SWITCH = 0x7a, GET_SDTV_RESOLUTION_SUPPORT = 0x83,
                    GET_SCALED_HDTV_RESOLUTION_SUPPORT = 0x85, GET_SUPPORTED_ENHANCEMENTS = 0x84;
inline constexpr u8 GET_MAX_HPOS = 0x67, GET_HPOS = 0x68, SET_HPOS = 0x69, GET_MAX_VPOS = 0x6a, GET_VPOS = 0x6b,
                    SET_VPOS = 0x6c, GET_MAX_SATURATION = 0x55, GET_SATURATION = 0x56, SET_SATURATION = 0x57,
                    GET_MAX_HUE = 0x58, GET_HUE = 0x59, SET_HUE = 0x5a, GET_MAX_CONTRAST = 0x5e,
                    GET_CONTRAST = 0x5f, SET_CONTRAST = 0x60, GET_MAX_BRIGHTNESS = 0x5b, GET_BRIGHTNESS = 0x5c,
                    SET_BRIGHTNESS = 0x5d, GET_MAX_OVERSCAN_H = 0x61, GET_OVERSCAN_H = 0x62, SET_OVERSCAN_H = 0x63,
                    GET_MAX_OVERSCAN_V = 0x64, GET_OVERSCAN_V = 0x65, SET_OVERSCAN_V = 0x66,
                    GET_MAX_FLICKER_FILTER = 0x4d, GET_FLICKER_FILTER = 0x4e, SET_FLICKER_FILTER = 0x4f,
                    GET_MAX_FLICKER_FILTER_ADAPTIVE = 0x7b, GET_FLICKER_FILTER_ADAPTIVE = 0x50,
                    SET_FLICKER_FILTER_ADAPTIVE = 0x51, GET_MAX_FLICKER_FILTER_2D = 0x52,
                    GET_FLICKER_FILTER_2D = 0x53, SET_FLICKER_FILTER_2D = 0x54, GET_MAX_SHARPNESS = 0x6d,
                    GET_SHARPNESS = 0x6e, SET_SHARPNESS = 0x6f, GET_DOT_CRAWL = 0x70, SET_DOT_CRAWL = 0x71,
                    GET_MAX_TV_CHROMA_FILTER = 0x74, GET_TV_CHROMA_FILTER = 0x75, SET_TV_CHROMA_FILTER = 0x76,
                    GET_MAX_TV_LUMA_FILTER = 0x77, GET_TV_LUMA_FILTER = 0x78, SET_TV_LUMA_FILTER = 0x79;
inline constexpr u8 GET_SUPP_ENCODE = 0x9d, GET_ENCODE = 0x9e, SET_ENCODE = 0x9f, SET_PIXEL_REPLI = 0x8b,
                    GET_PIXEL_REPLI = 0x8c, GET_COLORIMETRY_CAP = 0x8d, SET_COLORIMETRY = 0x8e,
                    GET_COLORIMETRY = 0x8f, GET_AUDIO_ENCRYPT_PREFER = 0x90, SET_AUDIO_STAT = 0x91,
                    GET_AUDIO_STAT = 0x92, GET_HBUF_INDEX = 0x94, SET_HBUF_INDEX = 0x93, GET_HBUF_INFO = 0x95,
                    GET_HBUF_AV_SPLIT = 0x97, SET_HBUF_AV_SPLIT = 0x96, GET_HBUF_TXRATE = 0x9b,
                    SET_HBUF_TXRATE = 0x9a, SET_HBUF_DATA = 0x98, GET_HBUF_DATA = 0x99;
}  // namespace sdvo_cmd

// Command arguments and replies.
inline constexpr u8 SDVO_ENCODE_DVI = 0, SDVO_ENCODE_HDMI = 1;
inline constexpr u8 SDVO_COLORIMETRY_RGB256 = 1, SDVO_COLORIMETRY_RGB220 = 2;
inline constexpr u8 SDVO_COLORIMETRY_CAP_RGB220 = 1u << 1;
inline constexpr u8 SDVO_CLOCK_RATE_MULT_1X = 1, SDVO_CLOCK_RATE_MULT_2X = 2, SDVO_CLOCK_RATE_MULT_4X = 8;
inline constexpr u8 SDVO_HBUF_INDEX_ELD = 0, SDVO_HBUF_INDEX_AVI_IF = 1;
inline constexpr u8 SDVO_HBUF_TX_DISABLED = 0, SDVO_HBUF_TX_VSYNC = 0xc0;
inline constexpr u8 SDVO_AUDIO_ELD_VALID = 1u << 0, SDVO_AUDIO_PRESENCE_DETECT = 1u << 1;
inline constexpr u8 SDVO_PREFERRED_INPUT_SCALED = 1u << 1;
inline constexpr u8 SDVO_NEED_TO_STALL = 1u << 7;

// The 16-byte timing descriptor, sent and read as two 8-byte halves.
struct intel_sdvo_dtd {
    u16 clock;  // 10 kHz units
    u8 h_active;
    u8 h_blank;
    u8 h_high;
    u8 v_active;
    u8 v_blank;
    u8 v_high;
    u8 h_sync_off;
    u8 h_sync_width;
    u8 v_sync_off_width;
    u8 sync_off_width_high;
    u8 dtd_flags;
    u8 sdvo_flags;
    u8 v_sync_off_high;
    u8 reserved;
};
static_assert(sizeof(intel_sdvo_dtd) == 16);
static_assert(__builtin_offsetof(intel_sdvo_dtd, dtd_flags) == 12);
inline constexpr u8 SDVO_DTD_FLAGS_BASE = 0x18;
inline constexpr u8 SDVO_DTD_INTERLACE = 1u << 7;
inline constexpr u8 SDVO_DTD_HSYNC_POSITIVE = 1u << 1;
inline constexpr u8 SDVO_DTD_VSYNC_POSITIVE = 1u << 2;

// The chip's capabilities (GET_DEVICE_CAPS).
struct intel_sdvo_caps {
    u8 vendor_id;
    u8 device_id;
    u8 device_rev_id;
    u8 sdvo_version_major;
    u8 sdvo_version_minor;
    u8 flags;  // bits 1:0 inputs, 2 smooth, 3 sharp, 4 up, 5 down scaling, 6 stall
    u16 output_flags;
};
static_assert(sizeof(intel_sdvo_caps) == 8);
static_assert(__builtin_offsetof(intel_sdvo_caps, output_flags) == 6);
inline constexpr u8 SDVO_CAPS_INPUTS_MASK = 0x3;
inline constexpr u8 SDVO_CAPS_SMOOTH_SCALING = 1u << 2;
inline constexpr u8 SDVO_CAPS_SHARP_SCALING = 1u << 3;
inline constexpr u8 SDVO_CAPS_UP_SCALING = 1u << 4;
inline constexpr u8 SDVO_CAPS_DOWN_SCALING = 1u << 5;
inline constexpr u8 SDVO_CAPS_STALL = 1u << 6;

// The GPU's SDVO port register in SDVO mode.
inline constexpr u32 SDVO_STALL_SELECT = 1u << 29;
inline constexpr hw_field<output_port_block> SDVO_PORT_MULTIPLY{0x03800000};
inline constexpr hw_field<output_port_block> SDVO_PIPE_SEL_CPT{0x60000000};
// Display version 3 and below: the bits a mode set keeps of what the
// firmware set, per port, and the fixed bits it adds.
inline constexpr u32 SDVOB_PRESERVE_MASK = 0x04034000;
inline constexpr u32 SDVOC_PRESERVE_MASK = 0x04020000;
inline constexpr u32 SDVO_GEN3_FIXED_BITS = 0x00480080;
// Display version 4 and later: border and sync polarity bits.
inline constexpr u32 SDVO_GEN4_FIXED_BITS = 0x98;
inline constexpr u32 SDVO_LATER_FIXED_BITS = 0x18;

}  // namespace vmod
