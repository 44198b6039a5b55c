// The video BIOS tables as the firmware stores them: the VBT and BDB
// headers, block ids, the child-device entry and the fixed-layout records
// the driver keeps copies of. Everything is little-endian; offsets of block
// fields count from the block's first data byte.
#pragma once

#include <vantu/types.h>

#include <stddef.h>

namespace vmod {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the VBT's records are copied as they are stored");

// VBT header.
inline constexpr u32 VBT_HEADER_SIZE = 48;
inline constexpr u32 VBT_SIGNATURE_LEN = 20;
inline constexpr char VBT_SIGNATURE[] = "$VBT";  // the first four bytes
inline constexpr u32 VBT_HDR_VBT_SIZE = 24;      // u16: the whole image
inline constexpr u32 VBT_HDR_BDB_OFFSET = 28;    // u32: from the image's start

// BDB header, at the BDB offset.
inline constexpr u32 BDB_HEADER_MIN_SIZE = 22;
inline constexpr u32 BDB_HDR_VERSION = 16;      // u16
inline constexpr u32 BDB_HDR_HEADER_SIZE = 18;  // u16: where the first block starts
inline constexpr u32 BDB_HDR_BDB_SIZE = 20;     // u16: blocks end at or before it

// Each block: {id u8, size u16}, then size bytes of data.
inline constexpr u32 BDB_BLOCK_HEADER_SIZE = 3;

enum bdb_block_id : u8 {
    BDB_GENERAL_FEATURES = 1,
    BDB_GENERAL_DEFINITIONS = 2,
    BDB_PSR = 9,
    BDB_DRIVER_FEATURES = 12,
    BDB_SDVO_LVDS_OPTIONS = 22,
    BDB_SDVO_PANEL_DTDS = 23,
    BDB_EDP = 27,
    BDB_LVDS_OPTIONS = 40,
    BDB_LVDS_LFP_DATA_PTRS = 41,
    BDB_LVDS_LFP_DATA = 42,
    BDB_LVDS_BACKLIGHT = 43,
    BDB_LFP_POWER = 44,
    BDB_MIPI_CONFIG = 52,
    BDB_MIPI_SEQUENCE = 53,
    BDB_COMPRESSION_PARAMETERS = 56,
    BDB_GENERIC_DTD = 58,
};

// ---------------------------------------------------------------------------
// Child devices (block 2).

// One child-device entry: the stored entry's first bytes (at most 39), the
// rest zero. Which fields mean anything depends on the BDB version.
struct vbt_child_device {
    u16 handle;
    u16 device_type;  // DEVICE_TYPE_* bits; 0: an empty slot
    u8 reserved_4[3];
    u8 hdmi_support;  // bits 0-4 level shift, 5-7 maximum data rate code
    u8 reserved_8[2];
    u8 compression;        // bit 1 enabled, bit 2 method CPS
    u8 compression_index;  // bits 0-3: entry of block 56
    u8 reserved_12[2];
    u16 addin_offset;
    u8 dvo_port;  // DVO_PORT_*
    u8 i2c_pin;
    u8 slave_addr;
    u8 ddc_pin;
    u8 reserved_20[3];
    u8 flags;  // CHILD_FLAG_*
    u8 reserved_24;
    u8 aux_channel;  // DP outputs; the second slave address of SDVO devices
    u8 reserved_26[2];
    u8 dvo_wiring;
    u8 reserved_29[4];
    u8 typec_flags;  // bit 0 USB Type-C (195 on), bit 1 Thunderbolt (209 on)
    u8 reserved_34[3];
    u8 iboost_levels;      // bits 0-3 DP, 4-7 HDMI (196 on)
    u8 dp_max_link_rate;   // bits 0-2 (216 on)
    u8 reserved_39;
};
static_assert(offsetof(vbt_child_device, device_type) == 2);
static_assert(offsetof(vbt_child_device, hdmi_support) == 7);
static_assert(offsetof(vbt_child_device, compression) == 10);
static_assert(offsetof(vbt_child_device, compression_index) == 11);
static_assert(offsetof(vbt_child_device, addin_offset) == 14);
static_assert(offsetof(vbt_child_device, dvo_port) == 16);
static_assert(offsetof(vbt_child_device, i2c_pin) == 17);
static_assert(offsetof(vbt_child_device, slave_addr) == 18);
static_assert(offsetof(vbt_child_device, ddc_pin) == 19);
static_assert(offsetof(vbt_child_device, flags) == 23);
static_assert(offsetof(vbt_child_device, aux_channel) == 25);
static_assert(offsetof(vbt_child_device, dvo_wiring) == 28);
static_assert(offsetof(vbt_child_device, typec_flags) == 33);
static_assert(offsetof(vbt_child_device, iboost_levels) == 37);
static_assert(offsetof(vbt_child_device, dp_max_link_rate) == 38);
static_assert(sizeof(vbt_child_device) == 40);

// The most of a stored entry that is kept.
inline constexpr u32 VBT_CHILD_KEPT_SIZE = 39;
// Entries shorter than this are not used.
inline constexpr u32 VBT_CHILD_MIN_SIZE = 33;

inline constexpr u16 DEVICE_TYPE_ANALOG_OUTPUT = 1u << 0;
inline constexpr u16 DEVICE_TYPE_DISPLAYPORT_OUTPUT = 1u << 2;
inline constexpr u16 DEVICE_TYPE_TMDS_DVI_SIGNALING = 1u << 4;
inline constexpr u16 DEVICE_TYPE_MIPI_OUTPUT = 1u << 10;
inline constexpr u16 DEVICE_TYPE_NOT_HDMI_OUTPUT = 1u << 11;
inline constexpr u16 DEVICE_TYPE_INTERNAL_CONNECTOR = 1u << 12;
// DP output to an internal panel.
inline constexpr u16 DEVICE_TYPE_EDP = DEVICE_TYPE_INTERNAL_CONNECTOR | DEVICE_TYPE_DISPLAYPORT_OUTPUT;
// The default children's types.
inline constexpr u16 DEVICE_TYPE_DP_TMDS = DEVICE_TYPE_TMDS_DVI_SIGNALING | DEVICE_TYPE_DISPLAYPORT_OUTPUT;

inline constexpr u8 CHILD_HDMI_LEVEL_SHIFT = 0x1f;
inline constexpr u32 CHILD_HDMI_MAX_DATA_RATE_SHIFT = 5;
inline constexpr u8 CHILD_COMPRESSION_ENABLE = 1u << 1;
inline constexpr u8 CHILD_COMPRESSION_METHOD_CPS = 1u << 2;
inline constexpr u8 CHILD_COMPRESSION_INDEX = 0x0f;
inline constexpr u8 CHILD_FLAG_LANE_REVERSAL = 1u << 1;
inline constexpr u8 CHILD_FLAG_LSPCON = 1u << 2;
inline constexpr u8 CHILD_FLAG_IBOOST = 1u << 3;
inline constexpr u8 CHILD_FLAG_HPD_INVERT = 1u << 4;
inline constexpr u8 CHILD_TYPEC_USB = 1u << 0;
inline constexpr u8 CHILD_TYPEC_TBT = 1u << 1;
inline constexpr u8 CHILD_DP_MAX_LINK_RATE = 0x07;

// DVO port codes (child byte 16).
enum vbt_dvo_port : u8 {
    DVO_PORT_HDMIA = 0,
    DVO_PORT_HDMIB = 1,
    DVO_PORT_HDMIC = 2,
    DVO_PORT_HDMID = 3,
    DVO_PORT_LVDS = 4,
    DVO_PORT_TV = 5,
    DVO_PORT_CRT = 6,  // also an extra code of port E
    DVO_PORT_DPB = 7,
    DVO_PORT_DPC = 8,
    DVO_PORT_DPD = 9,
    DVO_PORT_DPA = 10,
    DVO_PORT_DPE = 11,
    DVO_PORT_HDMIE = 12,
    DVO_PORT_DPF = 13,
    DVO_PORT_HDMIF = 14,
    DVO_PORT_DPG = 15,
    DVO_PORT_HDMIG = 16,
    DVO_PORT_DPH = 17,
    DVO_PORT_HDMIH = 18,
    DVO_PORT_DPI = 19,
    DVO_PORT_HDMII = 20,
    DVO_PORT_MIPIA = 21,
    DVO_PORT_MIPIB = 22,
    DVO_PORT_MIPIC = 23,
    DVO_PORT_MIPID = 24,
};

// On display versions 3 to 7 the SDVO devices use codes 1 and 2.
inline constexpr u8 DVO_PORT_SDVOB = DVO_PORT_HDMIB;
inline constexpr u8 DVO_PORT_SDVOC = DVO_PORT_HDMIC;
inline constexpr u8 SDVO_SLAVE_ADDR_B = 0x70;
inline constexpr u8 SDVO_SLAVE_ADDR_C = 0x72;

// ---------------------------------------------------------------------------
// Panels.

// The 18-byte detailed timing of blocks 23 and 42.
inline constexpr u32 VBT_DTD_SIZE = 18;
inline constexpr u8 DTD_FLAG_HSYNC_POSITIVE = 1u << 6;
inline constexpr u8 DTD_FLAG_VSYNC_POSITIVE = 1u << 5;

// The generic DTD entry of block 58.
inline constexpr u32 VBT_GENERIC_DTD_SIZE = 28;
inline constexpr u8 GDTD_HSYNC_POSITIVE = 1u << 7;
inline constexpr u8 GDTD_VSYNC_POSITIVE = 1u << 6;

// Panels the per-panel tables hold.
inline constexpr u32 VBT_PANEL_TYPES = 16;

// The LFP data pointer records of block 41, from its byte 1.
inline constexpr u32 LFP_PTRS_FIRST = 1;
inline constexpr u32 LFP_PTR_RECORD_SIZE = 9;
inline constexpr u32 LFP_PTR_FP_TIMING = 0;   // u16, from the BDB header
inline constexpr u32 LFP_PTR_DTD = 3;         // u16, from the BDB header
// The FP timing record of block 42.
inline constexpr u32 LFP_FP_TIMING_SIZE = 46;
inline constexpr u32 FP_TIMING_X_RES = 0;     // u16
inline constexpr u32 FP_TIMING_Y_RES = 2;     // u16
inline constexpr u32 FP_TIMING_LVDS_REG = 8;  // u32

// eDP and DSI panel power sequence: five delays in units of 100 us.
struct vbt_panel_pps {
    u16 t1_t3;       // panel power on to its display being usable (DSI: power-on delay)
    u16 t8;          // backlight on delay
    u16 t9;          // backlight off delay
    u16 t10;         // panel power off delay
    u16 t11_t12;     // power cycle delay
};
static_assert(sizeof(vbt_panel_pps) == 10);

// ---------------------------------------------------------------------------
// MIPI DSI (blocks 52 and 53).

inline constexpr u32 MIPI_CONFIG_SIZE = 122;
inline constexpr u32 MIPI_CONFIG_COUNT = 6;
inline constexpr u32 MIPI_PPS_FIRST = MIPI_CONFIG_SIZE * MIPI_CONFIG_COUNT;  // 732

// One panel's configuration, kept as stored; the DSI output reads its
// fields at these offsets.
struct vbt_mipi_config {
    u8 bytes[MIPI_CONFIG_SIZE];
};
static_assert(sizeof(vbt_mipi_config) == 122);

inline constexpr u32 MIPI_CFG_MODE = 2;            // bit 5 command mode; bits 6-7 video transfer mode
inline constexpr u32 MIPI_CFG_PANEL = 3;           // bit 0 CABC, bit 1 PWM from the SoC, 2-5 pixel format, 6-7 rotation
inline constexpr u32 MIPI_CFG_BTA = 4;             // bit 0 bus turn-around
inline constexpr u32 MIPI_CFG_LINK = 6;            // bits 0-1 dual link, 2-3 lanes - 1, 4-6 pixel overlap, 7 RGB flip
inline constexpr u32 MIPI_CFG_DL_PORTS = 7;        // bits 0-1 CABC ports, 2-3 backlight ports
inline constexpr u32 MIPI_CFG_BURST_FREQ = 11;     // u32
inline constexpr u32 MIPI_CFG_ESCAPE_CLOCK = 23;   // bits 0-1
inline constexpr u32 MIPI_CFG_EOT_CLOCK_STOP = 24; // bit 1 EOT disabled, bit 2 clock stop
inline constexpr u32 MIPI_CFG_HS_TX_TIMEOUT = 26;  // u32 each from here on, every 4 bytes
inline constexpr u32 MIPI_CFG_LP_RX_TIMEOUT = 30;
inline constexpr u32 MIPI_CFG_TURN_AROUND_TIMEOUT = 34;
inline constexpr u32 MIPI_CFG_DEVICE_RESET_TIMER = 38;
inline constexpr u32 MIPI_CFG_MASTER_INIT_TIMER = 42;
inline constexpr u32 MIPI_CFG_DBI_BW_TIMER = 46;
inline constexpr u32 MIPI_CFG_CLK_LANE_POST = 91;
inline constexpr u32 MIPI_CFG_CLK_LANE_PRE = 93;
inline constexpr u32 MIPI_CFG_CLK_LANE_PREPARE = 94;
inline constexpr u32 MIPI_CFG_CLK_LANE_TRAIL = 97;
inline constexpr u32 MIPI_CFG_CLK_PREPARE_ZERO = 98;  // u16
inline constexpr u32 MIPI_CFG_DATA_LANE_EXIT = 103;
inline constexpr u32 MIPI_CFG_DATA_LANE_PREPARE = 104;
inline constexpr u32 MIPI_CFG_DATA_PREPARE_ZERO = 105;  // u16
inline constexpr u32 MIPI_CFG_DATA_LANE_TRAIL = 110;

inline constexpr u8 MIPI_MODE_COMMAND = 1u << 5;
inline constexpr u8 MIPI_PANEL_CABC = 1u << 0;
inline constexpr u32 MIPI_PANEL_ROTATION_SHIFT = 6;
inline constexpr u8 MIPI_LINK_DUAL = 0x03;
inline constexpr u8 MIPI_DL_CABC_PORTS = 0x03;
inline constexpr u32 MIPI_DL_BL_PORTS_SHIFT = 2;

// Sequence ids; 0 ends a panel's list of sequences.
enum mipi_seq : u8 {
    MIPI_SEQ_END = 0,
    MIPI_SEQ_DEASSERT_RESET = 1,
    MIPI_SEQ_INIT_OTP = 2,
    MIPI_SEQ_DISPLAY_ON = 3,
    MIPI_SEQ_DISPLAY_OFF = 4,
    MIPI_SEQ_ASSERT_RESET = 5,
    MIPI_SEQ_BACKLIGHT_ON = 6,
    MIPI_SEQ_BACKLIGHT_OFF = 7,
    MIPI_SEQ_TEAR_ON = 8,
    MIPI_SEQ_TEAR_OFF = 9,
    MIPI_SEQ_POWER_ON = 10,
    MIPI_SEQ_POWER_OFF = 11,
    MIPI_SEQ_MAX = 12,
};

// Element operations; 0 ends a sequence.
enum mipi_seq_element : u8 {
    MIPI_SEQ_ELEM_END = 0,
    MIPI_SEQ_ELEM_SEND_PKT = 1,
    MIPI_SEQ_ELEM_DELAY = 2,
    MIPI_SEQ_ELEM_GPIO = 3,
    MIPI_SEQ_ELEM_I2C = 4,
    MIPI_SEQ_ELEM_SPI = 5,
    MIPI_SEQ_ELEM_PMIC = 6,
    MIPI_SEQ_ELEM_MAX = 7,
};

// ---------------------------------------------------------------------------
// DSC compression parameters (block 56).

struct __attribute__((packed)) vbt_dsc_compression_parameters {
    u8 version;                 // bits 4-7 major, 0-3 minor
    u8 rc_buffer_block_size;    // bits 0-1
    u8 rc_buffer_size;          // blocks - 1
    u32 slices_per_line;        // bit 0 one, bit 1 two, bit 2 four
    u8 line_buffer_depth;       // bits 0-3: bits - 8
    u8 block_prediction;        // bit 0
    u8 max_bpp;                 // bits per pixel = code * 2 + 6
    u8 support_bpc;             // bit 1 8, bit 2 10, bit 3 12 bits per component
    u16 slice_height;
};
static_assert(offsetof(vbt_dsc_compression_parameters, slices_per_line) == 3);
static_assert(offsetof(vbt_dsc_compression_parameters, line_buffer_depth) == 7);
static_assert(offsetof(vbt_dsc_compression_parameters, max_bpp) == 9);
static_assert(offsetof(vbt_dsc_compression_parameters, slice_height) == 11);
static_assert(sizeof(vbt_dsc_compression_parameters) == 13);

inline constexpr u32 DSC_PARAMS_FIRST = 2;  // after the u16 entry size
inline constexpr u32 DSC_PARAMS_ENTRIES = 16;

}  // namespace vmod
