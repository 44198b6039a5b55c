// DPCD addresses and bits of the DisplayPort and eDP standards: the sink's
// receiver capabilities, link configuration and status, compliance tests,
// descriptors, the eDP backlight registers, DP-to-HDMI protocol converter
// registers and the link-training repeaters' (LTTPRs') register blocks.
#pragma once

#include <vantu/types.h>

namespace vmod {

// ---------------------------------------------------------------------------
// Receiver capabilities (0x00000 - 0x000ff).

inline constexpr u32 DP_DPCD_REV = 0x000;
// A link-rate code such as DP_LINK_BW_2_7, not a rate; multiply it by DP_LINK_RATE_UNIT.
inline constexpr u32 DP_MAX_LINK_RATE = 0x001;
inline constexpr u32 DP_MAX_LANE_COUNT = 0x002;
// Bit 7 of the same byte is DP_ENHANCED_FRAME_CAP, so mask before using the count: 0x84 means 4
// lanes with enhanced framing.
inline constexpr u8 DP_MAX_LANE_COUNT_MASK = 0x1f;
inline constexpr u32 DP_DOWNSTREAMPORT_PRESENT = 0x005;
inline constexpr u8 DP_DWN_STRM_PORT_PRESENT = 0x01;
inline constexpr u8 DP_DWN_STRM_PORT_TYPE_MASK = 0x06;  // of a DPCD 1.0 sink
inline constexpr u8 DP_DETAILED_CAP_INFO_AVAILABLE = 0x10;
inline constexpr u32 DP_DOWN_STREAM_PORT_COUNT = 0x007;
// DP_MSA_TIMING_PAR_IGNORED lives in the same register, so 0x41 reads as one port plus that flag.
inline constexpr u8 DP_PORT_COUNT_MASK = 0x0f;
inline constexpr u8 DP_MSA_TIMING_PAR_IGNORED = 0x40;  // the sink may ignore the MSA timings
inline constexpr u32 DP_TRAINING_AUX_RD_INTERVAL = 0x00e;
// The top bit is DP_EXTENDED_RECEIVER_CAP_FIELD_PRESENT and must be stripped first: 0x84 is
// interval code 4 with the extended field present.
inline constexpr u8 DP_TRAINING_AUX_RD_MASK = 0x7f;
inline constexpr u8 DP_EXTENDED_RECEIVER_CAP_FIELD_PRESENT = 0x80;
// Covers 0x000 to 0x00e, so the last byte, index 14, is DP_TRAINING_AUX_RD_INTERVAL with its
// extended-capability flag.
inline constexpr u32 DP_RECEIVER_CAP_SIZE = 15;
// DP_MAX_LANE_COUNT: the sink takes enhanced framing.
inline constexpr u8 DP_ENHANCED_FRAME_CAP = 0x80;
// Down-spread control: the sink may ignore the MSA timing parameters.
inline constexpr u32 DP_DOWNSPREAD_CTRL = 0x107;
// The enable bit the source sets in 0x107; the matching capability, DP_MSA_TIMING_PAR_IGNORED, is
// a different bit (0x40) in register 0x007.
inline constexpr u8 DP_MSA_TIMING_PAR_IGNORE_EN = 0x80;
// FEC configuration: the sink is ready to decode FEC.
inline constexpr u32 DP_FEC_CONFIGURATION = 0x120;
inline constexpr u8 DP_FEC_READY = 0x01;
// eDP 1.4 link-rate table: 16-bit little-endian entries in 200 kHz units.
inline constexpr u32 DP_SUPPORTED_LINK_RATES = 0x010;
// Eight two-byte entries fill 0x010 to 0x01f. An entry times 20 gives units of 10 kbit/s: 8100
// becomes 162000, the same rate as DP_LINK_BW_1_62.
inline constexpr int DP_MAX_SUPPORTED_RATES = 8;

// Port types of a DPCD 1.0 sink (DP_DWN_STRM_PORT_TYPE_MASK >> 1).
inline constexpr u8 DP_DWN_STRM_PORT_TYPE_DP = 0;
inline constexpr u8 DP_DWN_STRM_PORT_TYPE_ANALOG = 1;
inline constexpr u8 DP_DWN_STRM_PORT_TYPE_TMDS = 2;
inline constexpr u8 DP_DWN_STRM_PORT_TYPE_OTHER = 3;

// Link-rate codes; rates are in 10 kbit/s per lane.
inline constexpr u8 DP_LINK_BW_1_62 = 0x06;
inline constexpr u8 DP_LINK_BW_2_7 = 0x0a;
inline constexpr u8 DP_LINK_BW_5_4 = 0x14;
inline constexpr u8 DP_LINK_BW_8_1 = 0x1e;
// Rate per code step: 0x06 x 27000 = 162000 and 0x1e x 27000 = 810000, which is 8.1 Gbit/s in
// units of 10 kbit/s.
inline constexpr int DP_LINK_RATE_UNIT = 27000;

// DSC decoder capabilities.
inline constexpr u32 DP_DSC_SUPPORT = 0x060;
inline constexpr u32 DP_DSC_RECEIVER_CAP_SIZE = 15;
// The small DSC values down to DP_DSC_MAX_SLICE_WIDTH are offsets from DP_DSC_SUPPORT, not
// addresses: 4 is register 0x064.
inline constexpr u32 DP_DSC_SLICE_CAP_1 = 4;  // byte indices in that block
inline constexpr u32 DP_DSC_LINE_BUF_BIT_DEPTH = 5;
inline constexpr u32 DP_DSC_DEC_COLOR_DEPTH_CAP = 10;
inline constexpr u32 DP_DSC_SLICE_CAP_2 = 13;
inline constexpr u32 DP_DSC_REV = 1;
inline constexpr u32 DP_DSC_BLK_PREDICTION_SUPPORT = 6;
inline constexpr u8 DP_DSC_BLK_PREDICTION_IS_SUPPORTED = 0x01;
// Low eight bits of a maximum in sixteenths of a bit per pixel; its high bits are in byte 8, so
// this byte alone does not give the limit.
inline constexpr u32 DP_DSC_MAX_BITS_PER_PIXEL_LOW = 7;
inline constexpr u32 DP_DSC_DEC_COLOR_FORMAT_CAP = 9;
inline constexpr u8 DP_DSC_RGB = 0x01;
// A byte value of 8 allows slices 2560 pixels wide.
inline constexpr u32 DP_DSC_MAX_SLICE_WIDTH = 12;  // in units of 320 pixels
// A full address again, in the link configuration range; it must not be added to DP_DSC_SUPPORT
// like the indices above.
inline constexpr u32 DP_DSC_ENABLE = 0x160;

// PSR capabilities.
inline constexpr u32 DP_PSR_SUPPORT = 0x070;
inline constexpr u32 DP_PSR_CAPS = 0x071;
inline constexpr u32 DP_PSR_SETUP_TIME_SHIFT = 1;
// Mask first, then shift by DP_PSR_SETUP_TIME_SHIFT: 0x06 gives field value 3, an encoded step
// rather than a time.
inline constexpr u8 DP_PSR_SETUP_TIME_MASK = 0x0e;
// PSR sink status (event status indicators).
inline constexpr u32 DP_PSR_ERROR_STATUS = 0x2006;
inline constexpr u32 DP_PSR_ESI = 0x2007;
inline constexpr u32 DP_PSR_STATUS = 0x2008;
inline constexpr u32 DP_SYNCHRONIZATION_LATENCY_IN_SINK = 0x2009;
inline constexpr u32 DP_RECEIVER_ALPM_STATUS = 0x200b;

// Downstream-facing ports: 4 bytes each with detailed information, else 1.
inline constexpr u32 DP_DOWNSTREAM_PORT_0 = 0x080;
// At one byte each, sixteen ports fill 0x080 to 0x08f. With detailed information the same range
// holds four ports, because DP_FEC_CAPABILITY follows at 0x090.
inline constexpr u32 DP_MAX_DOWNSTREAM_PORTS = 16;
// These types are numbered differently from the DPCD 1.0 ones: 3 is HDMI here but
// DP_DWN_STRM_PORT_TYPE_OTHER there, so decode each with its own list.
inline constexpr u8 DP_DS_PORT_TYPE_MASK = 0x07;
inline constexpr u8 DP_DS_PORT_TYPE_DP = 0;
inline constexpr u8 DP_DS_PORT_TYPE_VGA = 1;
inline constexpr u8 DP_DS_PORT_TYPE_DVI = 2;
inline constexpr u8 DP_DS_PORT_TYPE_HDMI = 3;
inline constexpr u8 DP_DS_PORT_TYPE_NON_EDID = 4;
inline constexpr u8 DP_DS_PORT_TYPE_DP_DUALMODE = 5;
inline constexpr u8 DP_DS_PORT_TYPE_WIRELESS = 6;
inline constexpr u8 DP_DS_NON_EDID_MASK = 0xf0;
inline constexpr u8 DP_DS_NON_EDID_SHIFT = 4;
// An encoded depth in byte 2 of a detailed port descriptor: 0 to 3 stand for 8, 10, 12 and 16 bits
// per component. The FRL field and DP_DS_HDMI_SRC_CTL_FRL share the byte: 0x36 is depth code 2,
// FRL code 5 and source control set.
inline constexpr u8 DP_DS_MAX_BPC_MASK = 0x03;
inline constexpr u8 DP_DS_MAX_FRL_BW_MASK = 0x1c;
inline constexpr u8 DP_DS_MAX_FRL_BW_SHIFT = 2;
// This and the conversion flags below belong to byte 3 of the descriptor; tested against byte 2
// they would hit the FRL bandwidth bits.
inline constexpr u8 DP_DS_HDMI_YCBCR420_PASS_THROUGH = 0x04;
inline constexpr u8 DP_DS_HDMI_YCBCR444_TO_420_CONV = 0x10;
inline constexpr u8 DP_DS_HDMI_BT601_RGB_YCBCR_CONV = 0x20;
inline constexpr u8 DP_DS_HDMI_BT709_RGB_YCBCR_CONV = 0x40;
inline constexpr u8 DP_DS_HDMI_BT2020_RGB_YCBCR_CONV = 0x80;

// DSC encoder capabilities of a protocol converter (13 bytes).
inline constexpr u32 DP_PCON_DSC_ENCODER = 0x092;
inline constexpr u32 DP_PCON_DSC_ENCODER_CAP_SIZE = 13;
inline constexpr u32 DP_PCON_DSC_VERSION = 1;  // byte indices in that block
// The encoder block has its own layout. Only some indices match the decoder's: the maximum slice
// width is byte 9 here and 12 there, the second slice byte 10 here and 13 there.
inline constexpr u32 DP_PCON_DSC_SLICE_CAP_1 = 4;
inline constexpr u32 DP_PCON_DSC_MAX_SLICE_WIDTH = 9;
inline constexpr u32 DP_PCON_DSC_SLICE_CAP_2 = 10;
inline constexpr u32 DP_PCON_DSC_BPP_INCR = 12;

// ---------------------------------------------------------------------------
// Link configuration (0x00100 - 0x001ff).

inline constexpr u32 DP_LINK_BW_SET = 0x100;
inline constexpr u32 DP_LANE_COUNT_SET = 0x101;
inline constexpr u32 DP_TRAINING_PATTERN_SET = 0x102;
// These bits share DP_TRAINING_PATTERN_SET with the training pattern, so changing one field must
// keep the other. Later sinks take the pattern per lane from DP_LINK_QUAL_LANE0_SET.
inline constexpr u8 DP_LINK_QUAL_PATTERN_11_MASK = 0x0c;  // of a sink before DPCD 1.2
// One byte per lane, 0x103 to 0x106; a write longer than four bytes would run into
// DP_DOWNSPREAD_CTRL at 0x107.
inline constexpr u32 DP_TRAINING_LANE0_SET = 0x103;
inline constexpr u32 DP_LINK_QUAL_LANE0_SET = 0x10b;

// ---------------------------------------------------------------------------
// Status (0x00200 - 0x002ff).

inline constexpr u32 DP_SINK_COUNT = 0x200;
inline constexpr u8 DP_SINK_COUNT_LOW_MASK = 0x3f;
// The count's bit 6 is stored in bit 7, so shift this bit right by one before joining it to the
// low six: 0x81 means 64 + 1 = 65 sinks.
inline constexpr u8 DP_SINK_COUNT_HIGH_BIT = 0x80;
inline constexpr u32 DP_DEVICE_SERVICE_IRQ_VECTOR = 0x201;
inline constexpr u8 DP_AUTOMATED_TEST_REQUEST = 0x02;
inline constexpr u8 DP_SINK_SPECIFIC_IRQ = 0x40;
inline constexpr u32 DP_LANE0_1_STATUS = 0x202;
inline constexpr u32 DP_LINK_STATUS_SIZE = 6;
inline constexpr u8 DP_LANE_CR_DONE = 0x01;
inline constexpr u8 DP_LANE_CHANNEL_EQ_DONE = 0x02;
inline constexpr u8 DP_LANE_SYMBOL_LOCKED = 0x04;
// Each status byte holds two lanes, the even one in the low nibble, and a lane is trained only
// with all three bits set. In 0x73 lane 1 passes (7) but lane 0 (3) lacks symbol lock.
inline constexpr u8 DP_CHANNEL_EQ_BITS = DP_LANE_CR_DONE | DP_LANE_CHANNEL_EQ_DONE | DP_LANE_SYMBOL_LOCKED;
inline constexpr u8 DP_INTERLANE_ALIGN_DONE = 0x01;
inline constexpr u32 DP_LANE_ALIGN_STATUS_INDEX = 2;  // in the link status
inline constexpr u32 DP_ADJUST_REQUEST_INDEX = 4;
// Register 0x20c, beyond the DP_LINK_STATUS_SIZE bytes, so a buffer of that size does not contain
// it; at least 11 bytes must be read.
inline constexpr u32 DP_POST_CURSOR2_INDEX = 10;  // of the status block read from 0x202
inline constexpr u8 DP_ADJUST_VOLTAGE_SWING_MASK = 0x03;
// An adjust request has pre-emphasis in bits 2 and 3 of the lane's nibble, the training-set byte
// in bits 3 and 4, so it cannot be copied across. Nibble 0x9 is swing 1, pre-emphasis 2, and is
// written as 1 | 2 << 3 = 0x11.
inline constexpr u8 DP_TRAIN_PRE_EMPHASIS_SHIFT = 3;  // in the training-set byte

inline constexpr u32 DP_TEST_REQUEST = 0x218;
inline constexpr u8 DP_TEST_LINK_EDID_READ = 0x04;
inline constexpr u32 DP_TEST_LINK_RATE = 0x219;
// Not adjacent to DP_TEST_LINK_RATE at 0x219, so the two need separate reads.
inline constexpr u32 DP_TEST_LANE_COUNT = 0x220;
inline constexpr u8 DP_TEST_LANE_COUNT_MASK = 0x1f;
inline constexpr u8 DP_TEST_ENHANCED_FRAMING = 0x80;
inline constexpr u32 DP_TEST_PATTERN = 0x221;
// High byte first, unlike the link-rate table: 0x07, 0x80 is 1920.
inline constexpr u32 DP_TEST_H_WIDTH_HI = 0x22e;  // two bytes, big-endian
inline constexpr u32 DP_TEST_V_HEIGHT_HI = 0x230;
inline constexpr u32 DP_TEST_MISC0 = 0x232;
// Start of three 16-bit component CRCs, 0x240 to 0x245, ending just before DP_TEST_SINK_MISC.
inline constexpr u32 DP_TEST_CRC_R_CR = 0x240;
inline constexpr u32 DP_TEST_SINK_MISC = 0x246;
// A four-bit counter that wraps from 15 to 0, so look for a changed value, not a larger one.
inline constexpr u8 DP_TEST_COUNT_MASK = 0x0f;
inline constexpr u32 DP_TEST_PHY_PATTERN = 0x248;
inline constexpr u32 DP_TEST_HBR2_SCRAMBLER_RESET = 0x24a;
inline constexpr u32 DP_TEST_80BIT_CUSTOM_PATTERN = 0x250;
inline constexpr u32 DP_TEST_RESPONSE = 0x260;
// Tells the tester that DP_TEST_EDID_CHECKSUM is valid, so the checksum has to be written before
// this response.
inline constexpr u8 DP_TEST_EDID_CHECKSUM_WRITE = 0x04;
inline constexpr u32 DP_TEST_EDID_CHECKSUM = 0x261;
inline constexpr u32 DP_TEST_SINK = 0x270;
inline constexpr u8 DP_TEST_SINK_START = 0x01;

// PHY test patterns.
inline constexpr u8 DP_PHY_TEST_PATTERN_80BIT_CUSTOM = 4;
inline constexpr u8 DP_PHY_TEST_PATTERN_CP2520 = 5;

// ---------------------------------------------------------------------------
// Multi-stream transport: capability, control, the payload table, the
// sideband message windows (48 bytes each) and the event status indicators.

inline constexpr u32 DP_MSTM_CAP = 0x021;
inline constexpr u8 DP_MST_CAP = 0x01;
inline constexpr u32 DP_GUID = 0x030;
inline constexpr u32 DP_GUID_SIZE = 16;
inline constexpr u32 DP_FEC_CAPABILITY = 0x090;
inline constexpr u8 DP_FEC_CAPABLE = 0x01;
inline constexpr u8 DP_DSC_DECOMPRESSION_IS_SUPPORTED = 0x01;  // of DP_DSC_SUPPORT
inline constexpr u8 DP_DSC_PASSTHROUGH_IS_SUPPORTED = 0x02;
inline constexpr u32 DP_MSTM_CTRL = 0x111;
inline constexpr u8 DP_MST_EN = 0x01;
inline constexpr u8 DP_UP_REQ_EN = 0x02;
inline constexpr u8 DP_UPSTREAM_IS_SRC = 0x04;
inline constexpr u32 DP_PAYLOAD_ALLOCATE_SET = 0x1c0;  // VC id, first slot, slot count
inline constexpr u32 DP_PAYLOAD_TABLE_UPDATE_STATUS = 0x2c0;
// Cleared by writing it back as one; doing so before a new allocation keeps an old completion from
// being taken for the new one.
inline constexpr u8 DP_PAYLOAD_TABLE_UPDATED = 0x01;
inline constexpr u8 DP_PAYLOAD_ACT_HANDLED = 0x02;
// The status byte takes the place of slot 0, so slot n is at 0x2c0 + n and the table ends with
// slot 63 at 0x2ff.
inline constexpr u32 DP_PAYLOAD_TABLE_SIZE = 64;  // 0x2c0 and the slots after it
// The source writes the down-request and up-reply windows and reads the down-reply and up-request
// ones.
inline constexpr u32 DP_SIDEBAND_MSG_DOWN_REQ_BASE = 0x1000;
inline constexpr u32 DP_SIDEBAND_MSG_UP_REP_BASE = 0x1200;
inline constexpr u32 DP_SIDEBAND_MSG_DOWN_REP_BASE = 0x1400;
inline constexpr u32 DP_SIDEBAND_MSG_UP_REQ_BASE = 0x1600;
inline constexpr u32 DP_SINK_COUNT_ESI = 0x2002;
inline constexpr u32 DP_DEVICE_SERVICE_IRQ_VECTOR_ESI0 = 0x2003;
inline constexpr u32 DP_LINK_SERVICE_IRQ_VECTOR_ESI0 = 0x2005;
// A bit of DP_LINK_SERVICE_IRQ_VECTOR_ESI0; the two message-ready bits below belong to the device
// service vector instead.
inline constexpr u8 DP_HDMI_LINK_STATUS_CHANGED = 0x08;
inline constexpr u8 DP_DOWN_REP_MSG_RDY = 0x10;
inline constexpr u8 DP_UP_REQ_MSG_RDY = 0x20;

// ---------------------------------------------------------------------------
// Descriptors.

inline constexpr u32 DP_SINK_OUI = 0x400;
inline constexpr u32 DP_BRANCH_OUI = 0x500;
inline constexpr u32 DP_BRANCH_ID = 0x503;
// Fills 0x503 to 0x508, right up to DP_BRANCH_HW_REV. An identifier using all six bytes has no
// terminator.
inline constexpr u32 DP_BRANCH_ID_SIZE = 6;
inline constexpr u32 DP_BRANCH_HW_REV = 0x509;
inline constexpr u32 DP_BRANCH_SW_REV = 0x50a;

// ---------------------------------------------------------------------------
// eDP.

inline constexpr u32 DP_EDP_DPCD_REV = 0x700;
// Read from DP_EDP_DPCD_REV on, so byte 1 is register 0x701 and byte 2 is 0x702.
inline constexpr u32 EDP_DISPLAY_CTL_CAP_SIZE = 3;
inline constexpr u8 DP_EDP_TCON_BACKLIGHT_ADJUSTMENT_CAP = 0x01;  // byte 1
inline constexpr u8 DP_EDP_BACKLIGHT_AUX_ENABLE_CAP = 0x04;       // byte 1
inline constexpr u8 DP_EDP_BACKLIGHT_BRIGHTNESS_AUX_SET_CAP = 0x02;  // byte 2
// When set, brightness is 16 bits wide, with the low byte in the register after
// DP_EDP_BACKLIGHT_BRIGHTNESS_MSB: level 0x1234 is written as 0x12, 0x34.
inline constexpr u8 DP_EDP_BACKLIGHT_BRIGHTNESS_BYTE_COUNT = 0x04;   // byte 2
inline constexpr u8 DP_EDP_BACKLIGHT_FREQ_AUX_SET_CAP = 0x20;        // byte 2
inline constexpr u32 DP_EDP_DISPLAY_CONTROL_REGISTER = 0x720;
inline constexpr u8 DP_EDP_BACKLIGHT_ENABLE = 0x01;
inline constexpr u32 DP_EDP_BACKLIGHT_MODE_SET_REGISTER = 0x721;
inline constexpr u8 DP_EDP_BACKLIGHT_CONTROL_MODE_MASK = 0x03;
inline constexpr u8 DP_EDP_BACKLIGHT_CONTROL_MODE_DPCD = 0x02;
inline constexpr u8 DP_EDP_BACKLIGHT_FREQ_AUX_SET_ENABLE = 0x08;
inline constexpr u32 DP_EDP_BACKLIGHT_BRIGHTNESS_MSB = 0x722;
inline constexpr u32 DP_EDP_PWMGEN_BIT_COUNT = 0x724;
inline constexpr u32 DP_EDP_PWMGEN_BIT_COUNT_CAP_MIN = 0x725;
inline constexpr u32 DP_EDP_PWMGEN_BIT_COUNT_CAP_MAX = 0x726;
inline constexpr u8 DP_EDP_PWMGEN_BIT_COUNT_MASK = 0x1f;
inline constexpr u32 DP_EDP_BACKLIGHT_FREQ_SET = 0x728;

// ---------------------------------------------------------------------------
// DP-to-HDMI protocol converters.

inline constexpr u32 DP_PROTOCOL_CONVERTER_CONTROL_0 = 0x3050;  // bit 0: HDMI mode
inline constexpr u32 DP_PROTOCOL_CONVERTER_CONTROL_1 = 0x3051;  // bit 0: YCbCr 4:4:4 to 4:2:0
inline constexpr u8 DP_DS_HDMI_SRC_CTL_FRL = 0x20;  // downstream port caps byte 2: source-controlled FRL
inline constexpr u32 DP_PCON_HDMI_POST_FRL_STATUS = 0x3036;
inline constexpr u8 DP_PCON_HDMI_LINK_MODE = 0x01;  // set: FRL, clear: TMDS
inline constexpr u8 DP_PCON_HDMI_FRL_TRAINED_MASK = 0x7e;
// The shifted result is a six-bit mask of rates, not a rate number: 0x09 is FRL mode with mask
// 0x04.
inline constexpr u8 DP_PCON_HDMI_FRL_TRAINED_SHIFT = 1;
inline constexpr u32 DP_PCON_HDMI_ERROR_STATUS_LN0 = 0x3037;
// Applies to each of four lane registers, 0x3037 to 0x303a.
inline constexpr u8 DP_PCON_HDMI_ERROR_COUNT_MASK = 0x07;
inline constexpr u32 DP_PCON_HDMI_TX_LINK_STATUS = 0x303b;
inline constexpr u8 DP_PCON_HDMI_TX_LINK_ACTIVE = 0x01;
inline constexpr u8 DP_PCON_FRL_READY = 0x02;
inline constexpr u32 DP_PROTOCOL_CONVERTER_CONTROL_2 = 0x3052;
inline constexpr u8 DP_PCON_ENABLE_DSC_ENCODER = 0x02;
inline constexpr u8 DP_PCON_ENCODER_PPS_OVERRIDE_MASK = 0x0c;
inline constexpr u8 DP_PCON_ENCODER_PPS_OVERRIDE_SHIFT = 2;
// A field value, to be shifted into place: 2 << 2 = 0x08, or 0x0a together with
// DP_PCON_ENABLE_DSC_ENCODER. The colour conversion bits share the register and must be preserved.
inline constexpr u8 DP_PCON_ENC_PPS_OVERRIDE_EN_BUFFER = 2;
inline constexpr u8 DP_CONVERSION_RGB_YCBCR_MASK = 0x70;
inline constexpr u32 DP_PCON_HDMI_LINK_CONFIG_1 = 0x305a;
// A three-bit bandwidth field, not a flag; the single-bit enables below fill the rest of the same
// byte.
inline constexpr u8 DP_PCON_ENABLE_MAX_FRL_BW = 0x07;
inline constexpr u8 DP_PCON_ENABLE_SOURCE_CTL_MODE = 0x08;
inline constexpr u8 DP_PCON_ENABLE_CONCURRENT_LINK = 0x10;
inline constexpr u8 DP_PCON_ENABLE_LINK_FRL_MODE = 0x20;
inline constexpr u8 DP_PCON_ENABLE_HPD_READY = 0x40;
inline constexpr u8 DP_PCON_ENABLE_HDMI_LINK = 0x80;
inline constexpr u32 DP_PCON_HDMI_LINK_CONFIG_2 = 0x305b;
inline constexpr u8 DP_PCON_FRL_LINK_TRAIN_EXTENDED = 0x40;
// The 128 bytes up to 0x317f; the slice height, slice width and bits-per-pixel overrides follow,
// two bytes apart.
inline constexpr u32 DP_PCON_HDMI_PPS_OVERRIDE_BASE = 0x3100;
inline constexpr u32 DP_PCON_HDMI_PPS_OVRD_SLICE_H = 0x3180;
inline constexpr u32 DP_PCON_HDMI_PPS_OVRD_SLICE_W = 0x3182;
inline constexpr u32 DP_PCON_HDMI_PPS_OVRD_BPP = 0x3184;

// ---------------------------------------------------------------------------
// Extended receiver capabilities and the repeaters.

inline constexpr u32 DP_DP13_DPCD_REV = 0x2200;
inline constexpr u32 DP_DPRX_FEATURE_ENUMERATION_LIST = 0x2210;
inline constexpr u8 DP_VSC_SDP_EXT_FOR_COLORIMETRY_SUPPORTED = 0x08;
// Registers 0x2200 to 0x2205 stand in for 0x000 to 0x005; the capability bytes after those still
// come from the base block.
inline constexpr u32 DP_EXTENDED_CAP_COMPARED = 6;  // bytes that may replace the base ones

inline constexpr u32 DP_LT_TUNABLE_PHY_REPEATER_FIELD_DATA_STRUCTURE_REV = 0xf0000;
inline constexpr u32 DP_LTTPR_COMMON_CAP_SIZE = 8;
inline constexpr u32 DP_LTTPR_MAX_LINK_RATE_INDEX = 1;
// The count is coded as a single bit, highest for the fewest: 0x80 is one repeater, 0x40 two, 0x01
// eight. It must be decoded before use as a number.
inline constexpr u32 DP_LTTPR_PHY_REPEATER_CNT_INDEX = 2;
inline constexpr u32 DP_LTTPR_MAX_LANE_COUNT_INDEX = 4;
// Repeater 3's lane status, for example, is at 0xf0030 + 0x50 x 2 = 0xf00d0.
inline constexpr u32 DP_LTTPR_PHY_STRIDE = 0x50;  // repeater n's blocks: + stride x (n - 1)
inline constexpr u32 DP_TRAINING_AUX_RD_INTERVAL_PHY_REPEATER1 = 0xf0020;
inline constexpr u32 DP_LTTPR_PHY_CAP_SIZE = 3;
inline constexpr u8 DP_VOLTAGE_SWING_LEVEL_3_SUPPORTED = 0x01;  // byte 1
inline constexpr u8 DP_PRE_EMPHASIS_LEVEL_3_SUPPORTED = 0x02;
inline constexpr u32 DP_LANE0_1_STATUS_PHY_REPEATER1 = 0xf0030;
// One byte shorter than the sink's status because there is no sink status byte: adjust requests
// start at index 3 here, not at DP_ADJUST_REQUEST_INDEX.
inline constexpr u32 DP_LTTPR_LINK_STATUS_SIZE = 5;
inline constexpr int DP_MAX_LTTPR_COUNT = 8;
inline constexpr u32 DP_PHY_REPEATER_MODE = 0xf0003;
// Both modes are whole-byte values, so compare the full register rather than testing single bits.
inline constexpr u8 DP_PHY_REPEATER_MODE_TRANSPARENT = 0x55;
inline constexpr u8 DP_PHY_REPEATER_MODE_NON_TRANSPARENT = 0xaa;
inline constexpr u32 DP_TRAINING_PATTERN_SET_PHY_REPEATER1 = 0xf0010;
// The sink's own receiver; repeater n is PHY n.
inline constexpr int DP_PHY_DPRX = 0;

}  // namespace vmod
