// An SMBus device on the line-level I2C bus, as the System Management Bus
// specification describes the target side of its protocols.
//
// The first byte written after the device's address is the command; a read
// in the same transaction (after a repeated START) answers that command, a
// read in a transaction of its own (receive byte) answers the last command.
// What a command answers is set per command: one byte for byte data, two
// (low first) for word data, the count and then the bytes for block data.
// A process-call handler answers from the bytes written before the read.
//
// With packet error checking on, the byte after an answer is the PEC, the
// CRC-8 (x^8 + x^2 + x + 1) over every byte of the transaction from the
// first address byte on; a write transaction's last byte is taken as its
// PEC and checked the same way.
#pragma once

#include "i2c_bus.h"

#include <functional>
#include <map>
#include <vector>

namespace sim {

// The CRC-8 of the SMBus PEC, from crc over bytes.
u8 smbus_crc8(u8 crc, const std::vector<u8>& bytes);

class smbus_device : public i2c_target {
public:
    using process_fn = std::function<std::vector<u8>(const std::vector<u8>& written)>;

    explicit smbus_device(u16 address) : i2c_target(address) {}

    void set_answer(u8 command, std::vector<u8> bytes) { answers_[command] = std::move(bytes); }
    // Answers reads that follow written data beyond the command byte.
    void set_process_call(process_fn fn) { process_ = std::move(fn); }
    void set_pec(bool on) { pec_ = on; }
    // Sends a PEC off by one, as a corrupted transfer would.
    void corrupt_pec(bool on) { corrupt_pec_ = on; }

    struct write_record {
        std::vector<u8> bytes;  // after the address, the PEC left out
        bool pec_ok;            // without PEC checking always true
    };
    // Write transactions that ended with STOP, and reads (transactions
    // with a read part) in order.
    const std::vector<write_record>& writes() const { return writes_; }
    unsigned reads() const { return reads_; }
    unsigned quick_writes() const { return quick_writes_; }

protected:
    bool on_address(u16 address, bool read) override;
    bool on_write(u8 byte) override;
    u8 on_read() override;
    void on_bus_start(bool repeated) override;
    void on_bus_stop() override;

private:
    void end_transaction();

    std::map<u8, std::vector<u8>> answers_;
    process_fn process_;
    bool pec_ = false;
    bool corrupt_pec_ = false;

    // The transaction in progress.
    bool ours_ = false;
    bool read_part_ = false;
    std::vector<u8> all_;      // every byte since START, address bytes included
    std::vector<u8> written_;  // data bytes written after the address
    std::vector<u8> answer_;
    size_t answered_ = 0;
    u8 command_ = 0;

    std::vector<write_record> writes_;
    unsigned reads_ = 0;
    unsigned quick_writes_ = 0;
};

}  // namespace sim
