// Video BIOS tables as the board's firmware carries them, generated from a
// small description: the VBT header, the BDB header and the blocks a driver
// reads for outputs, the panel and its backlight.
#pragma once

#include "devices/dsi_panel.h"
#include "host/records.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace sim::gpu {

// Child device types (the 16-bit device type word; bit 0 analog, bit 2 DP,
// bit 4 TMDS, bit 11 not HDMI, bit 12 internal panel).
namespace vbt_type {
constexpr u16 crt = 0x0001;
constexpr u16 hdmi = 0x60d2;
constexpr u16 dp = 0x68c6;
constexpr u16 dp_dual_mode = 0x60d6;
constexpr u16 edp = 0x78c6;
constexpr u16 mipi = 0x1400;       // a MIPI DSI panel
constexpr u16 lfp = 0x1022;        // an LVDS panel
constexpr u16 tv = 0x0009;
constexpr u16 sdvo = 0x0010;       // a device behind an SDVO port (its slave address names it)
}  // namespace vbt_type

// DVO port codes of the child devices.
namespace vbt_port {
constexpr u8 hdmi_b = 1, hdmi_c = 2, hdmi_d = 3, dp_b = 7, dp_c = 8, dp_d = 9, dp_a = 10;
constexpr u8 mipi_a = 21, mipi_c = 23;  // MIPI A; the second MIPI port (C, B from display version 11)
}

struct vbt_child {
    u16 device_type = 0;
    u8 dvo_port = 0;
    u8 ddc_pin = 0;
    u8 aux_channel = 0;     // 0x40 A, 0x10 B, 0x20 C, 0x30 D, ...
    u8 hdmi_level_shift = 0;
    bool usb_typec = false;
    bool lspcon = false;    // the port has an LSPCON (flags byte, bit 2)
    u8 i2c_pin = 0;         // the control bus of an SDVO device, an LVDS panel's DDC
    u8 slave_address = 0;   // an SDVO device's (8-bit)
    u16 addin_offset = 0;   // non-zero: the firmware describes the device
    bool operator==(const vbt_child&) const = default;
};

// A panel's native timing (the 18-byte detailed timing of the LFP data).
struct vbt_timing {
    u32 clock_khz = 0;  // stored in 10 kHz units
    u16 hactive = 0, hblank = 0, hsync_offset = 0, hsync_width = 0;
    u16 vactive = 0, vblank = 0, vsync_offset = 0, vsync_width = 0;
    u16 width_mm = 0, height_mm = 0;
    bool hsync_positive = false, vsync_positive = false;
    bool operator==(const vbt_timing&) const = default;
};

struct vbt_panel {
    vbt_timing timing;
    u16 pwm_hz = 200;
    u8 min_brightness = 0;
    u8 edp_lanes = 4;       // 1, 2 or 4
    u8 edp_rate = 1;        // 0: 1.62 GHz, 1: 2.7 GHz
    u8 bpp = 24;            // 18, 24 or 30
    u8 backlight_type = 2;  // 2 PWM, 3 DSI DCS
    bool operator==(const vbt_panel&) const = default;
};

// A MIPI DSI panel's VBT data besides its child device: its MIPI
// configuration record and power sequence (block 52) and the sequences that
// power, reset, initialise and switch it (block 53, version 3).
struct vbt_mipi {
    std::array<u8, 122> config{};
    std::array<u16, 5> pps{};      // 100 us units: panel on, backlight on, backlight off, panel off, power cycle
    std::vector<u8> sequences;     // the panel's entry: each {id, u32 size of what follows, elements, 0}, then a 0 id
    // A panel with a DSC decoder: its compression parameter entry (block
    // 56, entry 0, which the MIPI child names).
    std::optional<std::array<u8, 13>> dsc;
    bool operator==(const vbt_mipi&) const = default;
};

// The MIPI sequence ids.
namespace mipi_seq {
constexpr u8 deassert_reset = 1, init_otp = 2, display_on = 3, display_off = 4, assert_reset = 5, backlight_on = 6,
             backlight_off = 7, tear_on = 8, tear_off = 9, power_on = 10, power_off = 11;
}

// What the panel's own data make: the configuration record (its link,
// pixel format, video mode and D-PHY timings) and the sequences: power on
// (its supply GPIO high), deassert reset (its reset GPIO high), init (its
// vendor packets, exit_sleep_mode, the sleep-out wait), display on
// (set_display_on), display off (set_display_off, enter_sleep_mode, the
// wait), assert reset and power off (the GPIOs low). Packets go in low
// power on virtual channel 0.
vbt_mipi make_vbt_mipi(const dsi_panel_config& p);

struct vbt_desc {
    std::string signature = "$VBT";   // up to 20 characters, starts with "$VBT"
    u16 bdb_version = 221;
    u8 crt_ddc_pin = 0;
    bool int_crt = false;
    bool int_tv = false;               // an integrated TV output
    bool int_lvds = false;             // an internal LVDS panel
    u8 panel_type = 0;                 // 0-15
    bool drrs_seamless = false;        // the panel switches its refresh rate seamlessly
    std::vector<vbt_child> children;
    std::optional<vbt_panel> panel;    // the LFP blocks, and eDP when a child is eDP
    std::optional<vbt_mipi> mipi;      // blocks 52 and 53 for a MIPI DSI child
    bool operator==(const vbt_desc&) const = default;
};

// The stored image.
std::vector<u8> build_vbt(const vbt_desc& d);

// The 18-byte detailed timing of EDID and the VBT; `flags` is byte 17,
// where the two keep the sync polarities in different bits.
void put_detailed_timing(u8* at, const vbt_timing& t, u8 flags);

// Block ids written.
namespace vbt_block {
constexpr u8 general_features = 1;
constexpr u8 general_definitions = 2;
constexpr u8 driver_features = 12;
constexpr u8 edp = 27;
constexpr u8 lfp_options = 40;
constexpr u8 lfp_data_ptrs = 41;
constexpr u8 lfp_data = 42;
constexpr u8 lfp_backlight = 43;
constexpr u8 mipi_config = 52;
constexpr u8 mipi_sequence = 53;
constexpr u8 compression_parameters = 56;
}  // namespace vbt_block

constexpr u32 vbt_header_size = 48;
constexpr u32 bdb_header_size = 22;
// Entry size of the child device table by BDB version, as the firmware
// lays it out: 22 before 106, 27 before 111, 33 before 195, 37 at 195, 38
// up to 215, 39 from 216 on.
u32 vbt_child_size(u16 bdb_version);
constexpr u32 vbt_lfp_entries = 16;
constexpr u32 vbt_fp_timing_size = 46;
constexpr u32 vbt_dtd_size = 18;
constexpr u32 vbt_pnp_size = 10;
constexpr u32 vbt_mipi_config_size = 122;
constexpr u32 vbt_mipi_pps_at = 6 * vbt_mipi_config_size;  // the six power sequences after the six records
constexpr u32 vbt_mipi_pps_size = 10;

}  // namespace sim::gpu
