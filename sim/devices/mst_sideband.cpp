/*
 * Builds, parses and prints DisplayPort MST sideband messages. split() cuts a message body into
 * chunks, giving each a header from encode_header() and a CRC-8 over its own piece of the body.
 * decode_header() undoes encode_header() and returns nothing unless the CRC-4 agrees. Both
 * checksums come from one bitwise routine. describe() is a separate path: it turns a whole body,
 * without chunk headers or CRC bytes, into a line for the log.
 */
#include "mst_sideband.h"

#include "dp_aux.h"

#include <cstdio>

namespace sim::sideband {

namespace {

// A CRC of `width` bits over `bits` message bits, most significant first,
// followed by `width` zero bits; `poly` includes the top bit.
u32 crc(const u8* data, size_t bits, unsigned width, u32 poly)
{
    // rem stays below 1 << width between steps: a shift can set at most bit `width`, and as poly
    // has that same bit, the XOR clears it again. This is why poly must carry its top bit.
    u32 rem = 0;
    auto shift_in = [&](u32 bit) {
        rem = rem << 1 | bit;
        if (rem & (1u << width))
            rem ^= poly;
    };
    for (size_t i = 0; i < bits; i++)
        shift_in((data[i / 8] >> (7 - i % 8)) & 1);
    // The zero bits push the last message bits through the whole register; without them the
    // remainder would not be the CRC.
    for (unsigned i = 0; i < width; i++)
        shift_in(0);
    return rem;
}

}  // namespace

u8 crc4(const u8* data, size_t nibbles) { return static_cast<u8>(crc(data, nibbles * 4, 4, 0x13)); }

u8 crc8(const u8* data, size_t n) { return static_cast<u8>(crc(data, n * 8, 8, 0x1d5)); }

std::vector<u8> encode_header(const header& h)
{
    std::vector<u8> b;
    b.push_back(static_cast<u8>(h.lct << 4 | (h.lcr & 0xf)));
    // An address byte holds two hops and the first link needs none: lct 1 adds no byte, 2 and 3
    // add one, 4 adds two. lct has to fit its four bits, which also keeps the index inside rad.
    for (size_t i = 0; i < h.lct / 2u; i++)
        b.push_back(h.rad[i]);
    b.push_back(static_cast<u8>((h.broadcast ? 0x80 : 0) | (h.path ? 0x40 : 0) | (h.body_len & 0x3f)));
    b.push_back(static_cast<u8>((h.somt ? 0x80 : 0) | (h.eomt ? 0x40 : 0) | (h.seqno & 1) << 4));
    // The low nibble of the last byte is still zero and is left out of the sum: a 3-byte header is
    // summed over 3 * 2 - 1 = 5 nibbles. The OR then puts the CRC into that nibble.
    b.back() |= crc4(b.data(), b.size() * 2 - 1);
    return b;
}

std::optional<header> decode_header(const u8* p, size_t n)
{
    if (n < 1 || p[0] == 0)
        return std::nullopt;
    header h;
    h.lct = p[0] >> 4;
    h.lcr = p[0] & 0xf;
    // size() depends on lct, so lct must be set first. Once n covers this length, the reads below
    // stay inside the input, and a four-bit lct gives at most 7 address bytes for the 8 in rad.
    size_t len = h.size();
    if (n < len)
        return std::nullopt;
    for (size_t i = 0; i < h.lct / 2u; i++)
        h.rad[i] = p[1 + i];
    u8 flags = p[len - 2], tail = p[len - 1];
    h.broadcast = flags & 0x80;
    h.path = flags & 0x40;
    h.body_len = flags & 0x3f;
    h.somt = tail & 0x80;
    h.eomt = tail & 0x40;
    h.seqno = (tail >> 4) & 1;
    if (crc4(p, len * 2 - 1) != (tail & 0xf))
        return std::nullopt;
    return h;
}

std::vector<std::vector<u8>> split(header h, const std::vector<u8>& body)
{
    std::vector<std::vector<u8>> chunks;
    // What is left for the body after the header and the CRC-8 byte: with lct 1 that is 48 - 3 - 1
    // = 44, so 100 bytes go out as 44, 44 and 12.
    size_t room = max_chunk - h.size() - 1;
    size_t at = 0;
    // Testing at the end lets an empty body still produce one chunk, with SOMT and EOMT both set
    // and a body_len of 1 for the CRC alone.
    do {
        size_t n = std::min(room, body.size() - at);
        h.somt = at == 0;
        h.eomt = at + n == body.size();
        h.body_len = static_cast<u8>(n + 1);
        std::vector<u8> c = encode_header(h);
        c.insert(c.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
        c.push_back(crc8(body.data() + at, n));
        chunks.push_back(std::move(c));
        at += n;
    } while (at < body.size());
    return chunks;
}

// ---------------------------------------------------------------------------
// Decoding for the log.

const char* request_name(u8 type)
{
    switch (type) {
    case req::get_msg_transaction_version: return "GET_MSG_TRANSACTION_VERSION";
    case req::link_address: return "LINK_ADDRESS";
    case req::connection_status_notify: return "CONNECTION_STATUS_NOTIFY";
    case req::enum_path_resources: return "ENUM_PATH_RESOURCES";
    case req::allocate_payload: return "ALLOCATE_PAYLOAD";
    case req::query_payload: return "QUERY_PAYLOAD";
    case req::resource_status_notify: return "RESOURCE_STATUS_NOTIFY";
    case req::clear_payload_id_table: return "CLEAR_PAYLOAD_ID_TABLE";
    case req::remote_dpcd_read: return "REMOTE_DPCD_READ";
    case req::remote_dpcd_write: return "REMOTE_DPCD_WRITE";
    case req::remote_i2c_read: return "REMOTE_I2C_READ";
    case req::remote_i2c_write: return "REMOTE_I2C_WRITE";
    case req::power_up_phy: return "POWER_UP_PHY";
    case req::power_down_phy: return "POWER_DOWN_PHY";
    default: return "unknown";
    }
}

namespace {

std::string fmt(const char* f, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
    // Text beyond 95 characters is cut, so callers append byte dumps of variable length
    // themselves.
    char s[96];
    std::snprintf(s, sizeof(s), f, a, b, c, d);
    return s;
}

std::string guid_text(const u8* g) { return hex_bytes(g, 16); }

std::string describe_request(const std::vector<u8>& b)
{
    // The body must not be empty here. The cases below check the length before reading fields, so
    // a body that is too short still gets its name into the log.
    u8 type = b[0] & 0x7f;
    std::string s = request_name(type);
    size_t n = b.size();
    switch (type) {
    case req::enum_path_resources:
    case req::power_up_phy:
    case req::power_down_phy:
        if (n >= 2)
            s += fmt(" port %u", b[1] >> 4);
        break;
    case req::allocate_payload:
        if (n >= 5)
            s += fmt(" port %u vcpi %u pbn %u streams %u", b[1] >> 4, b[2] & 0x7f, b[3] << 8 | b[4], b[1] & 0xf);
        break;
    case req::query_payload:
        if (n >= 3)
            s += fmt(" port %u vcpi %u", b[1] >> 4, b[2] & 0x7f);
        break;
    case req::remote_dpcd_read:
    case req::remote_dpcd_write:
        // The address has 20 bits, the top four in the low nibble of the port byte: 0x10 0x02 0x02
        // is port 1, address 0x00202.
        if (n >= 5)
            s += fmt(" port %u address 0x%05x [%u]", b[1] >> 4, (b[1] & 0xfu) << 16 | b[2] << 8 | b[3], b[4]);
        if (type == req::remote_dpcd_write && n > 5)
            s += " " + hex_bytes(b.data() + 5, n - 5);
        break;
    case req::remote_i2c_read: {
        if (n < 2)
            break;
        s += fmt(" port %u", b[1] >> 4);
        size_t at = 2;
        // A write takes 3 + len bytes: address, length, data and a byte whose bit 4 means no stop.
        // One write of a single byte fills bytes 2 to 5, which puts the read's address at 6.
        for (u32 t = 0; t < (b[1] & 3u) && at + 2 <= n; t++) {
            u8 len = b[at + 1];
            if (at + 2 + len + 1 > n)
                break;
            s += fmt(" write 0x%02x [%u] ", b[at] & 0x7f, len) + hex_bytes(b.data() + at + 2, len);
            s += (b[at + 2 + len] & 0x10) ? " (no stop)" : "";
            at += 3 + len;
        }
        if (at + 2 <= n)
            s += fmt(" read 0x%02x [%u]", b[at] & 0x7f, b[at + 1]);
        break;
    }
    case req::remote_i2c_write:
        if (n >= 4)
            s += fmt(" port %u write 0x%02x [%u] ", b[1] >> 4, b[2] & 0x7f, b[3]) + hex_bytes(b.data() + 4, n - 4);
        break;
    case req::connection_status_notify:
        if (n >= 19)
            s += fmt(" port %u ddps %u ldps %u mcs %u", b[1] >> 4, (b[18] >> 5) & 1, (b[18] >> 6) & 1, (b[18] >> 4) & 1) +
                 fmt(" pdt %u guid ", b[18] & 7) + guid_text(b.data() + 2);
        break;
    default:
        break;
    }
    return s;
}

std::string describe_reply(const std::vector<u8>& b)
{
    u8 type = b[0] & 0x7f;
    std::string s = std::string(request_name(type));
    size_t n = b.size();
    // A NAK has the same layout for every request type, so it is handled before the switch: GUID
    // in bytes 1 to 16, then reason and data.
    if (b[0] & 0x80) {
        s += " NAK";
        if (n >= 19)
            s += fmt(" reason %u data %u guid ", b[17], b[18]) + guid_text(b.data() + 1);
        return s;
    }
    s += " ACK";
    switch (type) {
    case req::link_address: {
        if (n < 18)
            break;
        s += " guid " + guid_text(b.data() + 1) + fmt(" ports %u:", b[17] & 0xf);
        size_t at = 18;
        for (u32 p = 0; p < (b[17] & 0xfu) && at + 2 <= n; p++) {
            bool input = b[at] & 0x80;
            s += fmt(" [%u ", b[at] & 0xf) + (input ? "in" : "out") +
                 fmt(" pdt %u ddps %u", (b[at] >> 4) & 7, (b[at + 1] >> 6) & 1);
            at += 2;
            // An input port has only the two bytes already passed; an output port has 18 more, the
            // revision, the GUID and a last byte that is not printed. One input and one output
            // thus end at 18 + 2 + 20 = 40.
            if (!input && at + 18 <= n) {
                s += fmt(" mcs %u rev %02x guid ", b[at - 1] >> 7, b[at]) + guid_text(b.data() + at + 1);
                at += 18;
            }
            s += "]";
        }
        break;
    }
    case req::enum_path_resources:
        if (n >= 6)
            s += fmt(" port %u fec %u full %u available %u", b[1] >> 4, b[1] & 1, b[2] << 8 | b[3], b[4] << 8 | b[5]);
        break;
    case req::allocate_payload:
        if (n >= 5)
            s += fmt(" port %u vcpi %u pbn %u", b[1] >> 4, b[2], b[3] << 8 | b[4]);
        break;
    case req::query_payload:
        if (n >= 4)
            s += fmt(" port %u pbn %u", b[1] >> 4, b[2] << 8 | b[3]);
        break;
    case req::remote_dpcd_read:
    case req::remote_i2c_read:
        // These replies carry the port in the low nibble, unlike the requests, which have it in
        // the high one.
        if (n >= 3)
            s += fmt(" port %u [%u] ", b[1] & 0xf, b[2]) + hex_bytes(b.data() + 3, n - 3);
        break;
    case req::remote_dpcd_write:
    case req::remote_i2c_write:
        if (n >= 2)
            s += fmt(" port %u", b[1] & 0xf);
        break;
    case req::power_up_phy:
    case req::power_down_phy:
        if (n >= 2)
            s += fmt(" port %u", b[1] >> 4);
        break;
    default:
        break;
    }
    return s;
}

}  // namespace

std::string describe(const std::vector<u8>& body, bool reply)
{
    // Both decoders read the first byte at once, so an empty body has to stop here.
    if (body.empty())
        return "empty";
    return reply ? describe_reply(body) : describe_request(body);
}

}  // namespace sim::sideband
