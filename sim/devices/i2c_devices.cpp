/*
 * Targets that answer a master through the hooks of i2c_target, and a listener that turns the
 * traffic into text. In the register file and the EEPROM, on_address decides whether the next
 * written byte is a position or data. That position outlives the transfer, so a master can write
 * it, repeat START and read from there. The listener sits directly on the edge decoder and never
 * pulls a line.
 */
#include "i2c_devices.h"

#include <cstdio>

namespace sim {

// ---------------------------------------------------------------------------
// Register file.

bool i2c_memory::on_address(u16, bool read)
{
    pointer_next_ = !read;
    return true;
}

bool i2c_memory::on_write(u8 byte)
{
    if (pointer_next_) {
        pointer_ = byte;
        pointer_next_ = false;
    } else {
        // The u8 pointer goes from 255 to 0 by itself, which keeps the index inside the array.
        bytes_[pointer_++] = byte;
    }
    return true;
}

u8 i2c_memory::on_read() { return bytes_[pointer_++]; }

// ---------------------------------------------------------------------------
// E-DDC EEPROM.

bool ddc_eeprom::matches(u16 address7) const
{
    return address7 == edid_address || (segments_ && address7 == segment_address);
}

bool ddc_eeprom::on_address(u16 address, bool read)
{
    if (address == segment_address)
        return !read;  // the segment pointer is write-only
    offset_next_ = !read;
    return true;
}

// The EEPROM is write-protected: data after the offset is taken and dropped.
bool ddc_eeprom::on_write(u8 byte)
{
    if (selected_address() == segment_address) {
        segment_ = byte;
    } else if (offset_next_) {
        offset_ = byte;
        offset_next_ = false;
    }
    return true;
}

// The offset wraps within the segment, as the 8-bit word address of the
// EEPROM does.
u8 ddc_eeprom::on_read()
{
    // Segment 1 with offset 0x80 gives 256 + 128 = 384, the start of the fourth 128-byte block.
    size_t at = static_cast<size_t>(segment_) * 256 + offset_;
    offset_++;
    bytes_read_++;
    return at < edid_.size() ? edid_[at] : 0xff;
}

// A repeated START does not come through here, so the segment survives from its write at 0x30 to
// the read at 0x50.
void ddc_eeprom::on_bus_stop() { segment_ = 0; }

// ---------------------------------------------------------------------------
// Refusing device.

bool i2c_refusing_device::on_address(u16, bool)
{
    attempts_++;
    taken_ = 0;
    return nack_after_ != 0;
}

// With nack_after_ 3 the counts 1 and 2 are acknowledged and 3 is refused.
bool i2c_refusing_device::on_write(u8) { return ++taken_ < nack_after_; }

// ---------------------------------------------------------------------------
// Analyser.

void i2c_monitor::lines_changed(bool old_scl, bool old_sda, bool scl, bool sda)
{
    changes_.push_back({bus() ? bus()->now() : 0, scl, sda});
    i2c_decoder::lines_changed(old_scl, old_sda, scl, sda);
}

void i2c_monitor::on_start(bool repeated)
{
    text_ += repeated ? "Sr " : "S ";
    bits_ = 0;
    value_ = 0;
}

void i2c_monitor::on_stop()
{
    text_ += "P ";
    bits_ = 0;
    value_ = 0;
}

void i2c_monitor::on_scl_rise(bool sda)
{
    // The clock rise that leads into a STOP or repeated START is counted as a bit too; on_start
    // and on_stop discard it.
    if (bits_ < 8) {
        value_ = value_ << 1 | (sda ? 1 : 0);
        bits_++;
        return;
    }
    char item[8];
    std::snprintf(item, sizeof(item), "%02X%c ", value_ & 0xff, sda ? '-' : '+');
    text_ += item;
    bits_ = 0;
    value_ = 0;
}

}  // namespace sim
