// A MIPI DSI panel from its side of the link, written from the MIPI DSI and
// DCS standards.
//
// The host's packets reach it in order (DCS writes and reads, generic
// writes and reads, the maximum return size, the peripheral's turn-on and
// shut-down). It records each, answers reads (DCS power mode, pixel format,
// brightness, display control, CABC and the three identification bytes;
// generic reads with its identification), truncated to the maximum return
// size the host set.
//
// It shows the picture of the video stream its host sends only when
// everything on the way is right: its supply on and its reset released
// (lines the SoC drives through GPIOs where the board wires them, tied
// otherwise); its vendor initialisation packets received in their order
// before it left sleep (exit_sleep_mode); the link up; set_display_on no
// sooner than its
// sleep-out time after that; a video-mode panel fed a running stream with
// its lane count, pixel format and resolution; and, with a DCS backlight,
// brightness control and the backlight enabled with a brightness above 0;
// a panel with a DSC decoder takes only a compressed stream, after the
// host turned compression on and sent a picture parameter set that fits
// its decoder, its size and the stream.
// The first thing that is wrong is why it stays dark. A reset, a power
// loss or a DCS soft reset make it forget everything it was told.
#pragma once

#include "host/records.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class dsi_pixel_format : u8 { rgb565, rgb666, rgb666_loose, rgb888 };
// Bits on the link per pixel (a loosely packed RGB666 pixel takes 24).
u32 dsi_bits_per_pixel(dsi_pixel_format f);
const char* dsi_pixel_format_name(dsi_pixel_format f);
// The format's code in the MIPI hosts' DSI function and the VBT's MIPI
// configuration (1 RGB565, 2 RGB666, 3 loosely packed RGB666, 4 RGB888;
// the DSI transcoders' is one less), and back.
u8 dsi_format_code(dsi_pixel_format f);
std::optional<dsi_pixel_format> dsi_format_of_code(u32 code);

// DSI data types (MIPI DSI).
namespace dsi_type {
constexpr u8 generic_write_0 = 0x03, generic_write_1 = 0x13, generic_write_2 = 0x23, generic_long_write = 0x29;
constexpr u8 generic_read_0 = 0x04, generic_read_1 = 0x14, generic_read_2 = 0x24;
constexpr u8 dcs_write_0 = 0x05, dcs_write_1 = 0x15, dcs_long_write = 0x39, dcs_read = 0x06;
constexpr u8 max_return_size = 0x37, turn_on_peripheral = 0x32, shutdown_peripheral = 0x22;
constexpr u8 compression_mode = 0x07, picture_parameter_set = 0x0a;
// Responses.
constexpr u8 generic_read_1_byte = 0x11, generic_read_2_bytes = 0x12, generic_long_read = 0x1a;
constexpr u8 dcs_read_1_byte = 0x21, dcs_read_2_bytes = 0x22, dcs_long_read = 0x1c;
bool is_long(u8 type);
}  // namespace dsi_type

// DCS commands (MIPI DCS).
namespace dcs {
constexpr u8 nop = 0x00, soft_reset = 0x01, get_power_mode = 0x0a, get_pixel_format = 0x0c;
constexpr u8 enter_sleep_mode = 0x10, exit_sleep_mode = 0x11, set_display_off = 0x28, set_display_on = 0x29;
constexpr u8 set_brightness = 0x51, get_brightness = 0x52, write_control_display = 0x53,
             read_control_display = 0x54, write_power_save = 0x55, read_power_save = 0x56;
constexpr u8 read_id1 = 0xda, read_id2 = 0xdb, read_id3 = 0xdc;
}  // namespace dcs

// One packet of the panel's vendor initialisation: its DSI data type and
// bytes (a DCS command with its parameters, or a generic write's bytes).
struct dsi_command {
    u8 type = dsi_type::dcs_long_write;
    std::vector<u8> data;
    bool operator==(const dsi_command&) const = default;
};

// A panel whose decoder takes a VESA DSC stream (1.1): what its VBT
// compression entry says of it.
struct dsi_dsc_config {
    u8 bpc = 8;               // bits per component of the decoded pixels
    u8 max_bpp = 12;          // the most bits per compressed pixel it takes (6 to 36, even)
    u8 slices = 2;            // slices per line: 1, 2 or 4
    u16 slice_height = 8;
    u8 line_buf_depth = 9;    // bits, 8 to 13
    bool block_prediction = true;
    bool operator==(const dsi_dsc_config&) const = default;
};

struct dsi_panel_config {
    u8 lanes = 4;
    dsi_pixel_format format = dsi_pixel_format::rgb888;
    bool command_mode = false;
    u8 video_mode = 3;          // 1 non-burst with sync pulses, 2 with sync events, 3 burst
    u32 burst_khz = 0;          // burst: the bit rate per lane the VBT asks for (0: the driver's own)
    bool dcs_backlight = false; // brightness over DCS; else a PWM the panel does not see
    std::vector<dsi_command> init;
    u32 sleep_out_ms = 120;     // from exit_sleep_mode to set_display_on
    int power_gpio = -1;        // SoC GPIO numbers of its supply and reset lines (-1: tied)
    int reset_gpio = -1;
    std::array<u8, 3> id = {0x51, 0x53, 0x4d};
    std::optional<dsi_dsc_config> dsc;  // set: it shows only compressed streams
    bool operator==(const dsi_panel_config&) const = default;
};

// A packet as it reached the panel: for a long packet its payload, for a
// short one its two parameter bytes.
struct dsi_packet {
    u64 at_ns = 0;
    u8 channel = 0;
    u8 type = 0;
    std::vector<u8> data;
    bool low_power = false;
};

// A compressed stream's parameters as the host's compression engine
// codes the pixels.
struct dsi_dsc_stream {
    u32 bits_per_pixel = 0;  // in 1/16 bit
    u32 bpc = 0;
    u32 pic_width = 0, pic_height = 0;
    u32 slice_width = 0, slice_height = 0;
};

// What the host sends over the link now.
struct dsi_stream {
    std::string link_down;  // why the link does not run (empty: it does)
    bool video = false;     // pixels flow (the host's video path is on)
    u32 lanes = 0;
    std::optional<dsi_pixel_format> format;
    u32 hactive = 0, vactive = 0;
    int pipe = -1;          // the pipe whose picture it carries
    std::optional<dsi_dsc_stream> dsc;  // compressed: how
};

class dsi_panel {
public:
    dsi_panel(const dsi_panel_config& c, u32 width, u32 height);

    const dsi_panel_config& config() const { return c_; }
    u32 width() const { return width_; }
    u32 height() const { return height_; }

    // The supply and reset lines (a tied line stays as the board ties it).
    void set_power(bool on);
    void set_reset(bool released);

    // A packet from the host, and the response a read gets (none: no
    // response, a write or no answer).
    struct response {
        u8 type = 0;
        std::vector<u8> data;
    };
    std::optional<response> receive(const dsi_packet& p);
    const std::vector<dsi_packet>& received() const { return received_; }

    // Why it shows no picture of the stream (empty: it shows it).
    std::string dark(const dsi_stream& s) const;

    bool powered() const { return powered_; }
    bool in_reset() const { return !released_; }
    bool asleep() const { return asleep_; }
    bool display_on() const { return display_on_; }
    u8 brightness() const { return brightness_; }
    u8 control_display() const { return control_; }
    bool peripheral_on() const { return peripheral_on_; }
    bool compression_on() const { return compression_; }

private:
    void forget();
    std::optional<response> answer_dcs(u8 cmd) const;
    void dcs_write(const dsi_packet& p, const std::vector<u8>& bytes);
    void vendor_packet(const dsi_command& got);
    std::string next_vendor_packet() const;
    std::string dsc_fault(const dsi_stream& s) const;

    dsi_panel_config c_;
    u32 width_, height_;
    bool powered_, released_;
    bool asleep_ = true;
    bool display_on_ = false;
    bool peripheral_on_ = false;
    size_t init_done_ = 0;     // vendor packets taken in order
    std::string init_fault_;   // the first thing its initialisation got wrong
    std::string display_fault_;  // why the last set_display_on did not take
    u64 sleep_out_at_ = 0;
    u8 brightness_ = 0, control_ = 0, cabc_ = 0;
    u16 max_return_ = 1;
    bool compression_ = false;
    std::vector<u8> pps_;
    std::vector<dsi_packet> received_;
};

}  // namespace sim
