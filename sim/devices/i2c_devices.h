// Devices for the line-level I2C bus: a register file, the E-DDC EEPROM of
// a monitor, a device that refuses, and a passive bus analyser.
#pragma once

#include "i2c_bus.h"

#include <array>
#include <string>
#include <vector>

namespace sim {

// 256 bytes behind an 8-bit pointer, as small EEPROMs and sensor chips have:
// the first byte written after the address sets the pointer, later bytes
// are stored; reads go on from the pointer. The pointer wraps at 256.
class i2c_memory : public i2c_target {
public:
    explicit i2c_memory(u16 address, bool ten_bit = false) : i2c_target(address, ten_bit) { bytes_.fill(0xff); }

    std::array<u8, 256>& bytes() { return bytes_; }
    u8 pointer() const { return pointer_; }

protected:
    bool on_address(u16 address, bool read) override;
    bool on_write(u8 byte) override;
    u8 on_read() override;

private:
    std::array<u8, 256> bytes_;
    u8 pointer_ = 0;
    bool pointer_next_ = false;
};

// The EDID EEPROM of a display (VESA E-DDC): the EDID at 0x50 as 256-byte
// segments of two 128-byte blocks, the segment pointer at 0x30. A segment
// written at 0x30 applies to the access that follows it and goes back to 0
// at every STOP. Reads past the EDID's end give 0xff.
class ddc_eeprom : public i2c_target {
public:
    static constexpr u16 edid_address = 0x50;
    static constexpr u16 segment_address = 0x30;

    ddc_eeprom() : i2c_target(edid_address) {}

    // Any number of 128-byte blocks.
    void set_edid(std::vector<u8> edid) { edid_ = std::move(edid); }
    const std::vector<u8>& edid() const { return edid_; }
    // A sink without E-DDC leaves 0x30 unanswered.
    void set_segment_pointer(bool supported) { segments_ = supported; }

    // How many bytes were read out, over all accesses.
    size_t bytes_read() const { return bytes_read_; }

protected:
    bool matches(u16 address7) const override;
    bool on_address(u16 address, bool read) override;
    bool on_write(u8 byte) override;
    u8 on_read() override;
    void on_bus_stop() override;

private:
    std::vector<u8> edid_;
    bool segments_ = true;
    u8 segment_ = 0;
    u8 offset_ = 0;
    bool offset_next_ = false;
    size_t bytes_read_ = 0;
};

// A device that refuses: with nack_after 0 it leaves its address
// unacknowledged (as an EEPROM busy with a write cycle does); with n > 0 it
// takes its address and n - 1 data bytes and refuses the next.
class i2c_refusing_device : public i2c_target {
public:
    explicit i2c_refusing_device(u16 address, unsigned nack_after = 0)
        : i2c_target(address), nack_after_(nack_after) {}

    // How many times its address was sent.
    unsigned address_attempts() const { return attempts_; }

protected:
    bool on_address(u16 address, bool read) override;
    bool on_write(u8 byte) override;
    u8 on_read() override { return 0; }

private:
    unsigned nack_after_;
    unsigned attempts_ = 0;
    unsigned taken_ = 0;
};

// A passive analyser: the traffic as text and every line change with its
// time. The text has "S", "Sr" and "P" for the conditions and a byte as two
// hexadecimal digits followed by "+" (acknowledged) or "-", each item
// followed by a space: "S A0+ 00+ Sr A1+ 00+ FF- P ".
class i2c_monitor : public i2c_decoder {
public:
    struct change {
        u64 at;
        bool scl, sda;
    };

    const std::string& text() const { return text_; }
    const std::vector<change>& changes() const { return changes_; }
    void clear()
    {
        text_.clear();
        changes_.clear();
    }

    void lines_changed(bool old_scl, bool old_sda, bool scl, bool sda) override;

protected:
    void on_start(bool repeated) override;
    void on_stop() override;
    void on_scl_rise(bool sda) override;
    void on_scl_fall() override {}

private:
    std::string text_;
    std::vector<change> changes_;
    unsigned bits_ = 0;
    unsigned value_ = 0;
};

}  // namespace sim
