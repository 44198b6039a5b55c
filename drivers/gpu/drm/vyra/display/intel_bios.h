// The video BIOS tables (VBT): finding an image (OpRegion, PCI option ROM),
// checking it, walking its BDB blocks and keeping what the outputs, the
// panel code and the OpRegion need, then answering the outputs' questions
// about each port. Everything kept is a copy: nothing points into the image
// once parsing returns.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/display/intel_vbt_defs.h"

#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_kms_mode;
struct vyra_device;

// One child device kept from the VBT (or made up when there is none).
struct vbt_port_child {
    vyra_device* dev;
    vbt_child_device child;
    vbt_dsc_compression_parameters* dsc;  // owned copy, or null
    list_head node;                       // in parsed_vbt::display_devices
};

// What the VBT says of one port.
struct vbt_port_info {
    vbt_port_child* child;      // null: no output on the port
    int max_tmds_clock;         // kHz, 0: no limit
    u8 hdmi_level_shift;
    u8 hdmi_level_shift_set;    // bit 0
    u8 alternate_aux_channel;   // the child's AUX code, 0: none
    u8 alternate_ddc_pin;       // GMBUS pin, 0: none
    int dp_max_link_rate;       // kHz, 0: no limit
};

// An SDVO device's wiring, for DVO ports 1 (SDVO B) and 2 (SDVO C).
struct vbt_sdvo_mapping {
    u8 initialized;
    u8 dvo_port;
    u8 slave_addr;
    u8 dvo_wiring;
    u8 i2c_pin;
    u8 ddc_pin;
};

inline constexpr int DRRS_TYPE_NONE = 0;
inline constexpr int DRRS_TYPE_STATIC = 1;
inline constexpr int DRRS_TYPE_SEAMLESS = 2;
inline constexpr int BACKLIGHT_TYPE_PWM = 2;
inline constexpr int BACKLIGHT_TYPE_DSI_DCS = 3;
inline constexpr int BACKLIGHT_TYPE_VESA_EDP_AUX = 5;
inline constexpr int PANEL_ORIENTATION_UNKNOWN = -1;
inline constexpr int PANEL_ORIENTATION_NORMAL = 0;
inline constexpr int PANEL_ORIENTATION_BOTTOM_UP = 1;
inline constexpr int PANEL_ORIENTATION_LEFT_UP = 2;
inline constexpr int PANEL_ORIENTATION_RIGHT_UP = 3;
inline constexpr u16 MIPI_DSI_UNDEFINED_PANEL_ID = 0;
inline constexpr u16 MIPI_DSI_GENERIC_PANEL_ID = 1;

// The device's `vbt`: what the VBT gave, or the defaults.
struct parsed_vbt {
    u16 version;  // BDB version; every version test compares it
    drm_kms_mode* lfp_lvds_vbt_mode;   // owned, or null
    drm_kms_mode* sdvo_lvds_vbt_mode;  // owned, or null

    u32 int_tv_support : 1;
    u32 lvds_dither : 1;
    u32 int_crt_support : 1;
    u32 lvds_use_ssc : 1;
    u32 int_lvds_support : 1;
    u32 display_clock_mode : 1;
    u32 fdi_rx_polarity_inverted : 1;
    u32 panel_type : 4;
    int lvds_ssc_freq;  // kHz
    u32 bios_lvds_val;  // the LVDS register as the firmware set it
    int orientation;    // PANEL_ORIENTATION_*
    int drrs_type;      // DRRS_TYPE_*

    struct {
        int rate;         // 6: 1.62 GHz, 10: 2.7 GHz
        int lanes;        // 1, 2 or 4
        int preemphasis;  // 0, 8, 16 or 24
        int vswing;       // 0-3
        u8 low_vswing;
        int bpp;          // 18, 24 or 30
        vbt_panel_pps pps;
        u8 hobl;
    } edp;

    struct {
        u8 enable;
        u8 full_link;
        u8 require_aux_wakeup;
        int idle_frames;
        int lines_to_wait;  // 0-3
        int tp1_wakeup_time_us;
        int tp2_tp3_wakeup_time_us;
        int psr2_tp2_tp3_wakeup_time_us;
    } psr;

    struct {
        u16 pwm_freq_hz;
        u8 present;
        u8 active_low_pwm;
        u8 min_brightness;  // 0-255
        u8 controller;
        int type;           // BACKLIGHT_TYPE_*, others as stored
    } backlight;

    struct {
        u16 panel_id;             // MIPI_DSI_*_PANEL_ID
        vbt_mipi_config* config;  // owned copies, or null
        vbt_panel_pps* pps;
        u16 bl_ports;             // ports as bits, A = bit 0
        u16 cabc_ports;
        u8 seq_version;
        u32 size;
        u8* data;                           // owned copy of the panel's sequences
        const u8* sequence[MIPI_SEQ_MAX];   // into data, by sequence id
        u32 sequence_len[MIPI_SEQ_MAX];     // bytes of each, from its id to its end byte
        u8* deassert_seq;                   // owned, made from INIT_OTP, or null
        int orientation;
    } dsi;

    int crt_ddc_pin;
    list_head display_devices;  // vbt_port_child, in VBT order
    vbt_port_info ports[VYRA_MAX_PORTS];
    vbt_sdvo_mapping sdvo_mappings[2];
};

// ---------------------------------------------------------------------------
// Finding and parsing.

// Whether an image is a complete VBT: its header, signature, and a BDB that
// lies inside it. The failures are driver debug messages.
[[nodiscard]] bool intel_bios_vbt_is_sane(const void* vbt, usize size);
// The first data byte of the first block with this id in the BDB, or null.
// A block that runs past the BDB hides itself and every later block.
const u8* intel_bios_find_bdb_block(const void* bdb, u8 id);

// Fills the device's vbt from the OpRegion's VBT, else the option ROM's,
// else the defaults; then the per-port summary. Runs once before any output
// is made; needs the OpRegion set up (or absent).
void intel_bios_load_and_parse(vyra_device* dev);
// Frees what parsing kept; the child list stays valid and empty.
void intel_bios_release_parsed_data(vyra_device* dev);

// Parses an image from a byte buffer into the device's vbt as a load would
// (defaults, every block, the per-port pass) without looking for one; an
// image that is not sane leaves the defaults. The buffer is not kept. For
// callers that hand in bytes of their own (tools, fuzzing); undone by
// intel_bios_release_parsed_data.
void intel_bios_parse_image(vyra_device* dev, const void* vbt, usize size);

// A display mode from an 18-byte detailed timing: fills a zeroed mode and
// names it.
void intel_bios_mode_from_dtd(drm_kms_mode* mode, const u8* dtd);

// ---------------------------------------------------------------------------
// Port queries; the per-port pass of the load must have run.

const vbt_port_child* intel_bios_port_child_data(const vyra_device* dev, port port);
bool intel_bios_port_in_vbt(vyra_device* dev, port port);
bool intel_bios_port_is_edp_panel(const vyra_device* dev, port port);
bool intel_bios_port_dual_mode_dp(const vyra_device* dev, port port);
bool intel_bios_port_hpd_inverted(vyra_device* dev, port port);
bool intel_bios_port_has_lspcon(const vyra_device* dev, port port);
bool intel_bios_port_lane_reversed(const vyra_device* dev, port port);
aux_ch intel_bios_aux_ch_of_port(vyra_device* dev, port port);

// By an encoder's port.
int intel_bios_hdmi_max_tmds_khz(const vyra_device* dev, port port);
int intel_bios_hdmi_level_shift(const vyra_device* dev, port port);  // -1: not given
int intel_bios_dp_max_link_rate_khz(const vyra_device* dev, port port);
int intel_bios_alternate_ddc_pin(const vyra_device* dev, port port);

// By child record.
bool intel_bios_child_has_tmds(const vbt_port_child* child);
bool intel_bios_child_has_hdmi(const vbt_port_child* child);
bool intel_bios_child_has_dp(const vbt_port_child* child);
bool intel_bios_child_dual_mode_capable(const vbt_port_child* child);
bool intel_bios_child_usb_typec(const vbt_port_child* child);
bool intel_bios_child_thunderbolt(const vbt_port_child* child);
int intel_bios_dp_iboost_level(const vbt_port_child* child);
int intel_bios_hdmi_iboost_level(const vbt_port_child* child);

// Device-wide.
bool intel_bios_tv_output_listed(const vyra_device* dev);
// *i2c_pin is written only when a valid GMBUS pin is found.
bool intel_bios_lvds_output_listed(const vyra_device* dev, u8* i2c_pin);
// The first MIPI child's port (A, or C up to display version 10 and B
// later); *port may be null.
bool intel_bios_find_dsi_port(const vyra_device* dev, port* port);

// What a DSI output takes into its CRTC state from the VBT's compression
// entry.
struct vbt_dsi_dsc_config {
    u8 version_major;
    u8 version_minor;
    u8 bits_per_component;
    int pipe_bpp;
    int compressed_bpp;
    u8 slice_count;
    u32 rc_model_size;  // bytes
    u8 line_buf_depth;
    bool block_pred_enable;
    u16 slice_height;
};

// Whether the MIPI child on the encoder's port has a compression entry; with
// a config to fill (null only asks), its settings for a mode hdisplay pixels
// wide, limited to dsc_max_bpc bits per component.
bool intel_bios_fill_dsi_dsc_config(const vyra_device* dev, port encoder_port, int hdisplay,
                                    vbt_dsi_dsc_config* config, int dsc_max_bpc);

}  // namespace vmod
