// An SDVO encoder chip as its control bus sees it: a register window behind
// an 8-bit pointer at its slave address (arguments in registers 7 down to
// 0, the opcode in 8, the status in 9, the reply in 10 to 17). Writing the
// opcode runs the command; the status reads Pending a configurable number
// of times before the real answer. The chip keeps what the commands set
// (active outputs, input and output timings, the clock multiplier, the TV
// format, the encode mode, the data buffers) and answers the queries from
// its capabilities.
//
// SET_CONTROL_BUS_SWITCH opens the DDC path to the monitor behind the chip
// from the STOP that ends the command until the STOP of the next transfer
// that is not the chip's own: the monitor's EDID EEPROM is on the bus for
// that one transfer.
//
// Faults: a dead chip leaves its address unacknowledged; a failing opcode
// answers "Not supported".
#pragma once

#include "i2c_devices.h"

#include <array>
#include <functional>
#include <map>
#include <vector>

namespace sim {

namespace sdvo {
// Output flags (capabilities, active outputs, attached displays).
constexpr u16 tmds0 = 0x0001, rgb0 = 0x0002, cvbs0 = 0x0004, svid0 = 0x0008, yprpb0 = 0x0010, lvds0 = 0x0040;
// Status codes.
constexpr u8 power_on = 0, success = 1, not_supported = 2, invalid_arg = 3, pending = 4;
// Register window.
constexpr u8 reg_opcode = 8, reg_status = 9, reg_reply = 10, window = 64;
}  // namespace sdvo

// The monitor's EDID EEPROM behind the chip: on the bus only while the
// chip's DDC switch is open.
class sdvo_ddc_eeprom : public ddc_eeprom {
public:
    void set_open(bool open) { open_ = open; }
    bool open() const { return open_; }

protected:
    bool matches(u16 address7) const override { return open_ && ddc_eeprom::matches(address7); }

private:
    bool open_ = false;
};

struct sdvo_chip_config {
    u16 outputs = sdvo::tmds0;   // what the chip drives
    bool hdmi = false;           // it encodes HDMI (GET_SUPP_ENCODE answers)
    u8 pending = 0;              // Pending answers before each status
    bool dead = false;
    u8 failing_opcode = 0;
    u32 min_khz = 25000, max_khz = 165000;  // its input pixel clock range
};

class sdvo_chip : public i2c_memory {
public:
    // `address7` is the 7-bit slave address.
    sdvo_chip(u16 address7, sdvo_chip_config cfg);

    const sdvo_chip_config& config() const { return cfg_; }

    // The monitor on the chip's output, or none.
    void set_monitor(sdvo_ddc_eeprom* edid) { monitor_ = edid; }
    void set_attached(bool attached) { attached_ = attached; }

    // What the driver told the chip.
    u16 active_outputs() const { return active_; }
    u16 in_out_map(u32 input) const { return map_[input & 1]; }
    // The 16-byte input timing the driver set (empty: none).
    const std::vector<u8>& input_timing() const { return input_dtd_; }
    u8 clock_multiplier() const { return mult_; }  // 1, 2 or 8 as the command codes them
    bool hdmi_encoding() const { return encode_ == 1; }
    u32 tv_format() const { return tv_format_; }
    u8 display_power() const { return display_power_; }
    u32 commands() const { return commands_; }
    // The opcodes of every command run, in order.
    const std::vector<u8>& opcodes() const { return opcodes_; }
    // The DDC bus bytes of the SET_CONTROL_BUS_SWITCH commands, in order.
    const std::vector<u8>& bus_switches() const { return bus_switches_; }
    // A data buffer's bytes (empty: never written) and its transmit rate.
    std::vector<u8> hbuf(u8 index) const;
    u8 hbuf_rate(u8 index) const;

protected:
    bool on_address(u16 address, bool read) override;
    bool on_write(u8 byte) override;
    u8 on_read() override;
    void on_bus_start(bool repeated) override;
    void on_bus_stop() override;

private:
    void run(u8 opcode);
    void reply(std::initializer_list<u8> bytes);
    void reply16(u16 v) { reply({static_cast<u8>(v), static_cast<u8>(v >> 8)}); }
    u8 arg(u32 i) { return bytes()[7 - i]; }
    u16 arg16(u32 i) { return static_cast<u16>(arg(i) | arg(i + 1) << 8); }
    void preferred_timing();

    sdvo_chip_config cfg_;
    sdvo_ddc_eeprom* monitor_ = nullptr;
    bool attached_ = true;
    u8 status_ = sdvo::power_on;
    u8 pending_left_ = 0;
    bool pointer_byte_next_ = false;
    bool addressed_ = false;     // this transfer was the chip's own
    bool switch_armed_ = false;   // the bus switch opens at the next STOP
    u32 commands_ = 0;
    std::vector<u8> opcodes_;
    std::vector<u8> bus_switches_;

    u16 active_ = 0;
    u16 map_[2] = {0, 0};
    u16 target_output_ = 0;
    u16 hot_plug_ = 0;
    std::vector<u8> input_dtd_, output_dtd_, preferred_dtd_;
    u8 mult_ = 1;
    u32 tv_format_ = 1;
    u8 encode_ = 0;
    u8 colorimetry_ = 1;
    u8 pixel_repli_ = 0;
    u8 audio_stat_ = 0;
    u8 encoder_power_ = 1, display_power_ = 1;
    u8 hbuf_index_ = 0, hbuf_offset_ = 0;
    std::map<u8, std::vector<u8>> hbuf_;
    std::map<u8, u8> hbuf_rate_;
    u8 av_split_ = 1;
};

}  // namespace sim
