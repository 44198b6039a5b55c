/*
 * Builds up one transaction from the bus callbacks: a START resets the state, a read address picks
 * the answer, and each read call hands out its next byte. A STOP files a pure write as a record,
 * or counts it as a quick write when no data came. The PEC depends on all_ holding the bytes in
 * wire order.
 */
#include "smbus_device.h"

namespace sim {

u8 smbus_crc8(u8 crc, const std::vector<u8>& bytes)
{
    for (u8 b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; i++)
            crc = static_cast<u8>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

void smbus_device::on_bus_start(bool repeated)
{
    if (repeated)
        return;  // the same transaction goes on
    ours_ = false;
    read_part_ = false;
    all_.clear();
    written_.clear();
}

bool smbus_device::on_address(u16 address, bool read)
{
    ours_ = true;
    all_.push_back(static_cast<u8>(address << 1 | (read ? 1 : 0)));
    if (!read)
        return true;
    read_part_ = true;
    reads_++;
    // More than one written byte means data followed the command. A receive byte has nothing
    // written, so it uses command_, which a START keeps from the earlier transaction.
    if (written_.size() > 1 && process_) {
        answer_ = process_(written_);
    } else {
        auto it = answers_.find(command_);
        answer_ = it != answers_.end() ? it->second : std::vector<u8>{};
    }
    answered_ = 0;
    return true;
}

bool smbus_device::on_write(u8 byte)
{
    all_.push_back(byte);
    written_.push_back(byte);
    if (written_.size() == 1)
        command_ = byte;
    return true;
}

// Past the answer: the PEC once, then the idle bus.
u8 smbus_device::on_read()
{
    u8 byte = 0xff;
    if (answered_ < answer_.size())
        byte = answer_[answered_];
    else if (answered_ == answer_.size() && pec_)
        byte = static_cast<u8>(smbus_crc8(0, all_) + (corrupt_pec_ ? 1 : 0));
    // The byte joins all_ only after the CRC is taken, so a PEC never covers itself.
    answered_++;
    all_.push_back(byte);
    return byte;
}

void smbus_device::on_bus_stop() { end_transaction(); }

void smbus_device::end_transaction()
{
    if (!ours_ || read_part_) {
        ours_ = false;
        return;
    }
    ours_ = false;
    if (written_.empty()) {
        quick_writes_++;
        return;
    }
    write_record rec{written_, true};
    if (pec_) {
        u8 pec = rec.bytes.back();
        rec.bytes.pop_back();
        std::vector<u8> covered(all_.begin(), all_.end() - 1);
        rec.pec_ok = smbus_crc8(0, covered) == pec;
    }
    writes_.push_back(std::move(rec));
}

}  // namespace sim
