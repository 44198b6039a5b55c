// DisplayPort MST sideband messages on the wire: chunks of at most 48
// bytes in the DPCD message windows, each a header (link count total and
// remaining, the relative address, broadcast and path flags, body length,
// start and end of message, sequence number, a CRC-4 over the header) and
// a body with its CRC-8. A message longer than a chunk's room is split.
#pragma once

#include "../host/records.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace sim::sideband {

constexpr size_t max_chunk = 48;

// Request types.
namespace req {
constexpr u8 get_msg_transaction_version = 0x00;
constexpr u8 link_address = 0x01;
constexpr u8 connection_status_notify = 0x02;
constexpr u8 enum_path_resources = 0x10;
constexpr u8 allocate_payload = 0x11;
constexpr u8 query_payload = 0x12;
constexpr u8 resource_status_notify = 0x13;
constexpr u8 clear_payload_id_table = 0x14;
constexpr u8 remote_dpcd_read = 0x20;
constexpr u8 remote_dpcd_write = 0x21;
constexpr u8 remote_i2c_read = 0x22;
constexpr u8 remote_i2c_write = 0x23;
constexpr u8 power_up_phy = 0x24;
constexpr u8 power_down_phy = 0x25;
}  // namespace req

// NAK reasons.
namespace nak {
constexpr u8 write_failure = 1;
constexpr u8 invalid_read = 2;
constexpr u8 crc_failure = 3;
constexpr u8 bad_param = 4;
constexpr u8 defer = 5;
constexpr u8 link_failure = 6;
constexpr u8 no_resources = 7;
constexpr u8 dpcd_fail = 8;
constexpr u8 i2c_nak = 9;
constexpr u8 allocate_fail = 10;
}  // namespace nak

// Peer device types.
namespace pdt {
constexpr u8 none = 0;
constexpr u8 source_or_sst = 1;
constexpr u8 mst_branching = 2;
constexpr u8 sst_sink = 3;
constexpr u8 legacy_converter = 4;
}  // namespace pdt

struct header {
    u8 lct = 1;
    u8 lcr = 0;
    std::array<u8, 8> rad{};
    bool broadcast = false;
    bool path = false;
    u8 body_len = 0;   // body bytes of the chunk plus its CRC byte
    bool somt = false;
    bool eomt = false;
    u8 seqno = 0;

    size_t size() const { return 3 + lct / 2; }
    // Port number of hop i (1 .. lct - 1) of the relative address.
    u8 hop(size_t i) const { return (rad[(i - 1) / 2] >> ((i - 1) % 2 ? 0 : 4)) & 0xf; }
};

// CRC-4 (x^4 + x + 1) over `nibbles` nibbles, most significant first.
u8 crc4(const u8* data, size_t nibbles);
// CRC-8 (x^8 + x^7 + x^6 + x^4 + x^2 + 1) over the bytes.
u8 crc8(const u8* data, size_t n);

// The header's bytes with its CRC.
std::vector<u8> encode_header(const header& h);
// A header from the front of a chunk; nothing when the bytes are too few,
// the first byte is zero or the CRC does not match.
std::optional<header> decode_header(const u8* p, size_t n);

// A whole message as chunks: `h` gives the addressing; SOMT, EOMT and the
// body lengths are filled per chunk.
std::vector<std::vector<u8>> split(header h, const std::vector<u8>& body);

// A decoded message body for the traffic log.
std::string describe(const std::vector<u8>& body, bool reply);
const char* request_name(u8 type);

}  // namespace sim::sideband
