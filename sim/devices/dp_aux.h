// The DisplayPort AUX channel from the sink's side: one request of the
// source (a native DPCD access or an I2C-over-AUX transaction, DisplayPort
// standard request syntax) and the reply the device gives, or none (the
// source times out). Every device behind an AUX channel (a DP sink, an eDP
// panel, an MST branch device) implements aux_device; the GPU's AUX engine
// delivers requests to it.
//
// The traffic log records every transaction with its virtual time, the
// request and reply decoded, and notes of the devices (sideband messages);
// it can also be written as a capture of DisplayPort AUX monitor packets.
#pragma once

#include "../host/records.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

namespace aux {
// Request commands (bits 7:4 of byte 0).
constexpr u8 i2c_write = 0x0;
constexpr u8 i2c_read = 0x1;
constexpr u8 i2c_write_status = 0x2;
constexpr u8 i2c_mot = 0x4;
constexpr u8 native_write = 0x8;
constexpr u8 native_read = 0x9;
// Reply codes (byte 0 of a reply).
constexpr u8 ack = 0x00;
constexpr u8 nack = 0x10;
constexpr u8 defer = 0x20;
constexpr u8 i2c_nack = 0x40;
constexpr u8 i2c_defer = 0x80;
constexpr size_t max_data = 16;
constexpr size_t max_message = 20;
// Line timing at 1 Mbit/s: precharge, sync and stop take the overhead,
// then 8 us a byte.
constexpr u64 overhead_ns = 34'000;
constexpr u64 byte_ns = 8'000;
constexpr u64 default_reply_delay_ns = 10'000;
}  // namespace aux

// One request as it arrives: the header decoded, the data bytes after it.
struct aux_request {
    u8 command = 0;            // bits 7:4 of byte 0
    u32 address = 0;           // 20 bits
    bool address_only = false; // no length byte (an I2C address-only transaction)
    size_t length = 0;         // bytes asked for or sent (1..256 as coded)
    std::vector<u8> data;      // write data

    bool native() const { return command & 0x8; }
    bool read() const { return native() ? command == aux::native_read : (command & 0x3) == aux::i2c_read; }
    bool mot() const { return !native() && (command & aux::i2c_mot); }
    // Parses raw bytes; nothing when they are not a request.
    static std::optional<aux_request> parse(const std::vector<u8>& raw);
};

struct aux_reply {
    bool timed_out = true;
    std::vector<u8> bytes;     // byte 0 the reply code
    u64 delay_ns = aux::default_reply_delay_ns;  // from the request's end to the reply
    bool corrupt = false;      // the source's receiver sees a broken reply

    static aux_reply none() { return {}; }
    static aux_reply code(u8 c) { return {false, {c}}; }
};

class aux_device {
public:
    virtual ~aux_device();
    // A request that ended at `now` (virtual ns).
    virtual aux_reply transact(const std::vector<u8>& request, u64 now) = 0;
};

// The transaction log.
class aux_log {
public:
    struct entry {
        u64 at_ns;
        std::string channel;   // "A" to "I"
        std::vector<u8> request;
        std::optional<aux_reply> reply;  // nothing: not known yet
        std::string note;      // a device's note instead of a transaction
    };

    void transaction(u64 at_ns, const std::string& channel, const std::vector<u8>& request, const aux_reply& reply);
    void note(u64 at_ns, const std::string& channel, const std::string& text);
    const std::vector<entry>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

    // One line per entry: time in seconds, channel, request and reply.
    std::string text() const;
    static std::string describe(const std::vector<u8>& request);
    static std::string describe(const std::vector<u8>& request, const aux_reply& reply);
    // A pcap capture of link type DPAUXMON (275): requests and replies as
    // packets with their origin.
    bool write_pcap(const std::filesystem::path& file) const;

private:
    void add(entry e);

    std::vector<entry> entries_;
};

// Hexadecimal bytes separated by spaces.
std::string hex_bytes(const u8* p, size_t n);

}  // namespace sim
