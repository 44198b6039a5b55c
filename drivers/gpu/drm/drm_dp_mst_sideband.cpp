// The MST sideband wire format: the header with its CRC-4, the body CRC-8,
// chunk reassembly, the request encodings with their decoding and dump, and
// the parsing of replies and up requests. Nothing here touches a channel:
// every length comes from the bytes handed in and is checked against them
// before it is used.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_print.h>
#include <vantu/hexdump.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// This value and the next are passed to mst_warn when a decoded request has bit 7 set in its VCPI
// byte, one for each request type that carries a VCPI.
constexpr int alloc_vcpi_warn_line = 479;
constexpr int query_vcpi_warn_line = 494;

// Printed with "%.*s", so the indent level is the number of characters taken: level 2 gives two
// tabs. Levels above 5 also show the X, and deeper ones add nothing more.
constexpr const char* sb_indent_text = "\t\t\t\t\tX";

struct sb_type_name {
    u8 type;
    const char* name;
};

// Searched by value, not indexed, because the type codes need not be contiguous. A type missing
// here prints as "unknown".
constexpr sb_type_name sb_req_names[] = {
    {DP_GET_MSG_TRANSACTION_VERSION, "GET_MSG_TRANSACTION_VERSION"},
    {DP_LINK_ADDRESS, "LINK_ADDRESS"},
    {DP_CONNECTION_STATUS_NOTIFY, "CONNECTION_STATUS_NOTIFY"},
    {DP_ENUM_PATH_RESOURCES, "ENUM_PATH_RESOURCES"},
    {DP_ALLOCATE_PAYLOAD, "ALLOCATE_PAYLOAD"},
    {DP_QUERY_PAYLOAD, "QUERY_PAYLOAD"},
    {DP_RESOURCE_STATUS_NOTIFY, "RESOURCE_STATUS_NOTIFY"},
    {DP_CLEAR_PAYLOAD_ID_TABLE, "CLEAR_PAYLOAD_ID_TABLE"},
    {DP_REMOTE_DPCD_READ, "REMOTE_DPCD_READ"},
    {DP_REMOTE_DPCD_WRITE, "REMOTE_DPCD_WRITE"},
    {DP_REMOTE_I2C_READ, "REMOTE_I2C_READ"},
    {DP_REMOTE_I2C_WRITE, "REMOTE_I2C_WRITE"},
    {DP_POWER_UP_PHY, "POWER_UP_PHY"},
    {DP_POWER_DOWN_PHY, "POWER_DOWN_PHY"},
    {DP_SINK_EVENT_NOTIFY, "SINK_EVENT_NOTIFY"},
};

// Indexed by reason.
constexpr const char* sb_nak_names[] = {
    nullptr,        "WRITE_FAILURE", "INVALID_READ", "CRC_FAILURE", "BAD_PARAM",      "DEFER",
    "LINK_FAILURE", "NO_RESOURCES",  "DPCD_FAIL",    "I2C_NAK",     "ALLOCATE_FAIL",
};

// Indexed by peer device type.
constexpr const char* sb_pdt_names[] = {"NONE", "SOURCE OR SST", "MST BRANCHING", "SST SINK", "DP LEGACY CONV"};

// Remainder of polynomial division, most significant bit first, with the
// register `width` bits wide; the message is followed by width zero bits.
u8 sb_crc(const u8* data, usize bits, u32 width, u32 poly)
{
    // The bit just above the register. poly must include this bit (0x13 for width 4, 0x1d5 for
    // width 8), so that the XOR clears it and keeps the remainder within width bits.
    u32 top = 1u << width;
    u32 rem = 0;
    for (usize i = 0; i < bits + width; i++) {
        // Bits are taken from the top of each byte, so bit 9 is bit 6 of data[1]. Past the
        // message, zeros are fed in to push the last message bits through the register. For the
        // single nibble 0001 and poly 0x13, the register goes 1, 2, 4, 8, then 0x10 ^ 0x13 = 3.
        u32 bit = i < bits ? (data[i / 8] >> (7 - i % 8)) & 1u : 0u;
        rem = rem << 1 | bit;
        if (rem & top)
            rem ^= poly;
    }
    return static_cast<u8>(rem & (top - 1));
}

// ---------------------------------------------------------------------------
// Reply parsers. Each checks that the bytes it takes lie within the body.

// what: the message's subject ("" for none).
bool sb_parse_fail(const char* what, int index, int len)
{
    // Always returns false, so that a parser can log and fail in one statement. index is the
    // position the parser needed and len is what the body held.
    drm_debug_print(DRM_DBG_CAT_KMS, "%s%sparse length fail %d %d\n", what, what[0] ? " " : "", index, len);
    return false;
}

void sb_parse_nak(const sideband_msg* raw, sideband_nak_reply* nak)
{
    // The buffer is zero past the body, so a short NAK reads zeros.
    memcpy(nak->guid, &raw->body[1], sizeof(nak->guid));
    nak->reason = raw->body[17];
    nak->nak_data = raw->body[18];
}

// A false result may still leave usable data: the GUID and the ports read in full before the cut
// are kept, with nports matching them.
bool sb_parse_link_address(const sideband_msg* raw, sideband_link_address_reply* la)
{
    const u8* b = raw->body;
    int len = raw->body_len;
    // The fixed part is the type byte, a 16-byte GUID and the port count.
    if (len < 18)
        return sb_parse_fail("link address reply", 18, len);
    memcpy(la->guid, &b[1], sizeof(la->guid));
    // The count is the low nibble alone, so at most 15 ports are announced.
    u32 count = b[17] & 0xfu;
    int idx = 18;
    // Only ports read in full are counted: a cut-off reply names no port
    // the branch did not describe.
    for (u32 i = 0; i < count; i++) {
        mst_link_address_port p = {};
        // Entries vary in size, so the length is checked per entry, not once up front. An input
        // port takes 2 bytes and an output port 20: one input and two outputs need 18 + 2 + 40 =
        // 60 bytes.
        if (idx + 2 > len)
            return sb_parse_fail("link address reply", idx + 2, len);
        p.input_port = b[idx] & 0x80;
        p.peer_device_type = (b[idx] >> 4) & 0x7;
        p.port_number = b[idx] & 0xf;
        p.mcs = b[idx + 1] & 0x80;
        p.ddps = b[idx + 1] & 0x40;
        idx += 2;
        if (!p.input_port) {
            // idx has already moved past the two flag bytes, so idx - 1 is the second of them.
            p.legacy_device_plug_status = b[idx - 1] & 0x20;
            if (idx + 18 > len)
                return sb_parse_fail("link address reply", idx + 18, len);
            p.dpcd_revision = b[idx];
            memcpy(p.peer_guid, &b[idx + 1], sizeof(p.peer_guid));
            p.num_sdp_streams = b[idx + 17] >> 4;
            p.num_sdp_stream_sinks = b[idx + 17] & 0xf;
            idx += 18;
        }
        la->ports[i] = p;
        // Raised only after the entry is stored, which keeps nports equal to the number of
        // complete entries at each early return.
        la->nports = static_cast<u8>(i + 1);
    }
    return true;
}

bool sb_parse_path_resources(const sideband_msg* raw, sideband_path_resources_reply* r)
{
    const u8* b = raw->body;
    int len = raw->body_len;
    r->port_number = b[1] >> 4;
    r->fec_capable = b[1] & 0x1;
    if (len < 4)
        return sb_parse_fail("enum resource", 2, len);
    // Multi-byte values are big-endian: 0x0a then 0x00 is 2560. The total and the available
    // bandwidth are checked separately, so a reply that ends after the first still delivers it.
    r->full_payload_bw_number = static_cast<u16>(b[2] << 8 | b[3]);
    if (len < 6)
        return sb_parse_fail("enum resource", 4, len);
    r->avail_payload_bw_number = static_cast<u16>(b[4] << 8 | b[5]);
    return true;
}

bool sb_parse_allocate_payload(const sideband_msg* raw, sideband_allocate_payload_reply* r)
{
    const u8* b = raw->body;
    int len = raw->body_len;
    r->port_number = b[1] >> 4;
    if (len < 2)
        return sb_parse_fail("allocate payload", 2, len);
    r->vcpi = b[2];
    if (len < 5)
        return sb_parse_fail("allocate payload", 3, len);
    // The bandwidth granted by the branch, high byte first.
    r->allocated_pbn = static_cast<u16>(b[3] << 8 | b[4]);
    return true;
}

bool sb_parse_query_payload(const sideband_msg* raw, sideband_query_payload_reply* r)
{
    const u8* b = raw->body;
    r->port_number = b[1] >> 4;
    // Type, port and a two-byte bandwidth number make 4 bytes.
    if (raw->body_len < 4)
        return sb_parse_fail("query payload", 2, raw->body_len);
    r->allocated_pbn = static_cast<u16>(b[2] << 8 | b[3]);
    return true;
}

// The count stays 0 unless every byte it announces is there: a reader
// compares it with what it asked for.
bool sb_parse_remote_read(const sideband_msg* raw, sideband_remote_read_reply* r, const char* what)
{
    const u8* b = raw->body;
    int len = raw->body_len;
    // Remote read replies hold the port in the low nibble, while the payload and path replies
    // above hold it in the high one.
    r->port_number = b[1] & 0xf;
    if (len < 2)
        return sb_parse_fail(what, 2, len);
    u8 count = b[2];
    // Type, port and count come before the data, so 16 data bytes need a body of 19. The sum is
    // done in int, so a count of 255 gives 258 and can't wrap to a small number.
    if (len < count + 3)
        return sb_parse_fail(what, 3, len);
    memcpy(r->bytes, &b[3], count);
    r->num_bytes = count;
    return true;
}

// The port is passed in already extracted, because the replies sharing this parser keep it in
// different nibbles: low for a DPCD write, high for PHY power.
bool sb_parse_port(const sideband_msg* raw, sideband_port_reply* r, u8 port, const char* what)
{
    r->port_number = port;
    if (raw->body_len < 2)
        return sb_parse_fail(what, 2, raw->body_len);
    return true;
}

// ---------------------------------------------------------------------------
// Request decoding for dumps.

// Reads the request body front to back; every take is checked against
// the encoded length.
struct sb_reader {
    // Borrowed from the message being decoded, so it must outlive the reader. idx is the next
    // unread byte and never exceeds len as long as each take is preceded by has.
    const u8* buf;
    u32 len;
    u32 idx;

    // Compares against len - idx in rearranged form, so that a large n can't overflow a sum. n <=
    // len is tested first because len - n would otherwise wrap.
    bool has(u32 n) const { return n <= len && idx <= len - n; }
    // Does no check itself: the caller must have asked has for at least this many bytes.
    u8 take() { return buf[idx++]; }
};

int sb_decode_bytes(sb_reader* r, u32 n, const u8** out)
{
    if (!r->has(n))
        return -EINVAL;
    // The decoded request gets a copy of its own, so it can outlive the message.
    // sideband_req_release frees it.
    void* copy = kmalloc_memdup(&r->buf[r->idx], n, ALLOC_KERNEL);
    if (!copy)
        return -ENOMEM;
    *out = static_cast<const u8*>(copy);
    // Advanced only after the copy succeeded, so on an error the reader still stands at the start
    // of the data.
    r->idx += n;
    return 0;
}

int sb_decode_allocate(sb_reader* r, sideband_allocate_payload_req* a)
{
    if (!r->has(4))
        return -EINVAL;
    u8 b1 = r->take();
    a->port_number = b1 >> 4;
    a->number_sdp_streams = b1 & 0xf;
    a->vcpi = r->take();
    // sideband_req_encode masks the VCPI to 7 bits, so a set top bit can't come from there. The
    // value is warned about but kept as it was read.
    if (a->vcpi & 0x80)
        mst_warn(alloc_vcpi_warn_line);
    a->pbn = static_cast<u16>(r->take() << 8);
    a->pbn = static_cast<u16>(a->pbn | r->take());
    u32 n = a->number_sdp_streams;
    // Rounded up, because an odd last sink still takes a whole byte: 3 streams need 2 bytes.
    if (!r->has((n + 1) / 2))
        return -EINVAL;
    // Two sinks a byte, the first in the high nibble.
    u8 pair = 0;
    for (u32 i = 0; i < n && i < sizeof a->sdp_stream_sink; i++) {
        if (i % 2 == 0)
            pair = r->take();
        // With 3 streams, bytes 0x12 0x30 decode to sinks 1, 2 and 3. A new byte is taken at even
        // positions and its low nibble is used at the odd one after it.
        a->sdp_stream_sink[i] = i % 2 ? pair & 0xf : pair >> 4;
    }
    return 0;
}

// May fail halfway with some transactions already holding copies. They stay in q, and
// sideband_req_decode releases them.
int sb_decode_i2c_read(sb_reader* r, sideband_i2c_read_req* q)
{
    if (!r->has(1))
        return -EINVAL;
    u8 b1 = r->take();
    q->port_number = b1 >> 4;
    // The two-bit mask limits the count to 3, which keeps the index into transactions within what
    // the field can express.
    q->num_transactions = b1 & 0x3;
    for (u32 i = 0; i < q->num_transactions; i++) {
        sideband_i2c_write_tx* tx = &q->transactions[i];
        if (!r->has(2))
            return -EINVAL;
        tx->i2c_dev_id = r->take();
        tx->num_bytes = r->take();
        int ret = sb_decode_bytes(r, tx->num_bytes, &tx->bytes);
        if (ret)
            return ret;
        // The flags byte comes after the data, whose length was known only once num_bytes had been
        // read, so it needs a check of its own.
        if (!r->has(1))
            return -EINVAL;
        u8 flags = r->take();
        tx->no_stop_bit = (flags >> 4) & 1;
        tx->i2c_transaction_delay = flags & 0xf;
    }
    // The read's device and size close the request, after all the writes.
    if (!r->has(2))
        return -EINVAL;
    q->read_i2c_device_id = r->take();
    q->num_bytes_read = r->take();
    return 0;
}

// Expects req_type to be set already and the reader to stand just after the type byte. Errors may
// leave copies behind in req for the caller to release.
int sb_decode_body(sb_reader* r, sideband_req_body* req)
{
    switch (req->req_type) {
    case DP_ENUM_PATH_RESOURCES:
    case DP_POWER_UP_PHY:
    case DP_POWER_DOWN_PHY:
        if (!r->has(1))
            return -EINVAL;
        req->u.port_num.port_number = r->take() >> 4;
        return 0;
    case DP_ALLOCATE_PAYLOAD:
        return sb_decode_allocate(r, &req->u.allocate_payload);
    case DP_QUERY_PAYLOAD:
        if (!r->has(2))
            return -EINVAL;
        req->u.query_payload.port_number = r->take() >> 4;
        req->u.query_payload.vcpi = r->take();
        if (req->u.query_payload.vcpi & 0x80)
            mst_warn(query_vcpi_warn_line);
        return 0;
    case DP_REMOTE_DPCD_READ:
    case DP_REMOTE_DPCD_WRITE: {
        if (!r->has(4))
            return -EINVAL;
        u8 b1 = r->take();
        // A DPCD read is decoded through the write's member as well, because both start with the
        // same port, address and count; the read just stops before the data.
        sideband_dpcd_write_req* w = &req->u.dpcd_write;
        w->port_number = b1 >> 4;
        // The address is 20 bits, its top 4 sharing a byte with the port. Port 1 and address
        // 0x00600 arrive as 0x10 0x06 0x00.
        w->dpcd_address = static_cast<u32>(b1 & 0xf) << 16;
        w->dpcd_address |= static_cast<u32>(r->take()) << 8;
        w->dpcd_address |= r->take();
        w->num_bytes = r->take();
        if (req->req_type == DP_REMOTE_DPCD_READ)
            return 0;
        return sb_decode_bytes(r, w->num_bytes, &w->bytes);
    }
    case DP_REMOTE_I2C_READ:
        return sb_decode_i2c_read(r, &req->u.i2c_read);
    case DP_REMOTE_I2C_WRITE: {
        if (!r->has(3))
            return -EINVAL;
        sideband_i2c_write_req* w = &req->u.i2c_write;
        w->port_number = r->take() >> 4;
        w->write_i2c_device_id = r->take();
        w->num_bytes = r->take();
        return sb_decode_bytes(r, w->num_bytes, &w->bytes);
    }
    default:
        // Types without a case, such as LINK_ADDRESS, have no contents to decode, so the type
        // alone is a full result.
        return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Names.

const char* drm_dp_mst_req_type_name(u8 type)
{
    for (const sb_type_name& n : sb_req_names)
        if (n.type == type)
            return n.name;
    return "unknown";
}

const char* drm_dp_mst_nak_reason_name(u8 reason)
{
    // Entry 0 of the table is null, so reason 0 has to be turned away here along with values past
    // the end. Callers can print the result without a null test.
    if (reason == 0 || reason >= sizeof(sb_nak_names) / sizeof(sb_nak_names[0]))
        return "unknown";
    return sb_nak_names[reason];
}

const char* drm_dp_mst_pdt_name(u8 pdt)
{
    return pdt < sizeof(sb_pdt_names) / sizeof(sb_pdt_names[0]) ? sb_pdt_names[pdt] : "unknown";
}

// ---------------------------------------------------------------------------
// CRCs and headers.

u8 drm_dp_sb_header_crc4(const u8* data, usize nibbles) { return sb_crc(data, nibbles * 4, 4, 0x13); }

// The polynomial is written with its x^8 bit, as sb_crc requires. count must leave out the CRC
// byte that ends a chunk.
u8 drm_dp_sb_body_crc8(const u8* data, usize count) { return sb_crc(data, count * 8, 8, 0x1d5); }

// Returns the header's length, 3 + lct / 2 bytes, which is at most 10. The caller must provide
// that much room in buf.
u8 sideband_msg_header_encode(const sideband_msg_header* hdr, u8* buf)
{
    u8 idx = 0;
    buf[idx++] = static_cast<u8>((hdr->lct & 0xf) << 4 | (hdr->lcr & 0xf));
    // The route has lct - 1 hops, packed two to a byte. With lct 1 there are none, with 2 or 3
    // there is one byte, and with 4 the three hops take two.
    for (u32 i = 0; i < (hdr->lct & 0xfu) / 2u; i++)
        buf[idx++] = hdr->rad[i];
    buf[idx++] = static_cast<u8>((hdr->broadcast ? 0x80 : 0) | (hdr->path_msg ? 0x40 : 0) | (hdr->msg_len & 0x3f));
    // The low nibble is left at zero so that the CRC can be ORed into it on the next line.
    buf[idx++] = static_cast<u8>((hdr->somt ? 0x80 : 0) | (hdr->eomt ? 0x40 : 0) | (hdr->seqno & 1) << 4);
    // The CRC covers each nibble but the one it occupies, so a 4-byte header is summed over 7
    // nibbles. It must come last, since a later change to the header would invalidate it.
    buf[idx - 1] |= drm_dp_sb_header_crc4(buf, idx * 2u - 1) & 0xf;
    return idx;
}

// Returns the header's length, or 0 if the bytes do not form a usable header. After a 0, hdr may
// be untouched or filled in, so callers should go by the return value alone.
u8 sideband_msg_header_decode(const u8* buf, usize len, sideband_msg_header* hdr)
{
    if (len < 1 || buf[0] == 0)
        return 0;
    u8 lct = buf[0] >> 4;
    // The length follows from the first byte alone. It is compared with len before the CRC is
    // computed, because the CRC reads that many bytes.
    u8 hdr_len = static_cast<u8>(3 + lct / 2);
    if (hdr_len > len)
        return 0;
    // Computed over the same nibbles as in the encoder: all except the last one, which holds the
    // CRC.
    u8 crc = drm_dp_sb_header_crc4(buf, hdr_len * 2u - 1);
    if (crc != (buf[hdr_len - 1] & 0xf)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "crc4 mismatch 0x%x 0x%x\n", crc, buf[hdr_len - 1] & 0xf);
        return 0;
    }
    *hdr = {};
    hdr->lct = lct;
    hdr->lcr = buf[0] & 0xf;
    u8 idx = 1;
    for (u32 i = 0; i < lct / 2u; i++)
        hdr->rad[i] = buf[idx++];
    hdr->broadcast = buf[idx] & 0x80;
    hdr->path_msg = buf[idx] & 0x40;
    hdr->msg_len = buf[idx] & 0x3f;
    idx++;
    hdr->somt = buf[idx] & 0x80;
    hdr->eomt = buf[idx] & 0x40;
    hdr->seqno = (buf[idx] >> 4) & 1;
    // The length includes the chunk's CRC byte, so 0 can't describe a real chunk.
    // sideband_msg_append_chunk also subtracts 1 from it.
    if (hdr->msg_len == 0)
        return 0;
    return hdr_len;
}

// ---------------------------------------------------------------------------
// Reassembly.

bool sideband_msg_set_header(sideband_msg* msg, const sideband_msg_header* hdr, u8 hdr_len)
{
    // The two checks keep the chunks in order: a continuation needs a start before it, and a
    // second start is refused while a message is under way. Neither resets msg, so the caller must
    // clear it before reusing it for a new message.
    if (!hdr->somt && !msg->got_start)
        return false;
    if (hdr->somt && msg->got_start)
        return false;
    if (hdr->somt) {
        // Only the first chunk's header is kept for the message; later chunks update just the
        // chunk fields below.
        msg->first_header = *hdr;
        msg->got_start = true;
    }
    // Set when the last header arrives, which is before its data does. The message is complete
    // only when got_end is set and chunk_fill has also reached chunk_len.
    if (hdr->eomt)
        msg->got_end = true;
    msg->chunk_fill = 0;
    msg->chunk_len = hdr->msg_len;
    msg->chunk_hdr_len = hdr_len;
    return true;
}

// Accepts a chunk in pieces, so a 48-byte chunk can come as three reads of 16.
// sideband_msg_set_header must have run first to set the length. Returns true both for a piece
// that leaves the chunk unfinished and for one that completes it.
bool sideband_msg_append_chunk(sideband_msg* msg, const u8* bytes, u32 count)
{
    // count is compared with chunk_len first, so the subtraction that follows can't go below zero.
    // Together the tests keep the copy inside the announced chunk and inside chunk_bytes.
    if (msg->chunk_len == 0 || msg->chunk_len > MST_CHUNK_MAX || count > msg->chunk_len ||
        msg->chunk_fill > msg->chunk_len - count)
        return false;
    memcpy(&msg->chunk_bytes[msg->chunk_fill], bytes, count);
    msg->chunk_fill = static_cast<u8>(msg->chunk_fill + count);
    if (msg->chunk_fill != msg->chunk_len)
        return true;

    // The chunk's last byte is its CRC, so the body part is one byte shorter.
    u32 body = msg->chunk_len - 1u;
    u8 crc = drm_dp_sb_body_crc8(msg->chunk_bytes, body);
    if (crc != msg->chunk_bytes[body])
        hex_dump_print(KERN_DEBUG, "wrong crc", hex_dump_prefix_none, 16, 1, msg->chunk_bytes, msg->chunk_len, false);
    // The length is one byte wherever it is kept: a 256th byte would wrap it.
    if (msg->body_len + body > MST_BODY_LIMIT)
        return false;
    // The CRC bytes are left out, which makes the body contiguous across chunks: chunks of 48 and
    // 20 bytes add 47 and 19, for a body of 66. The parsers depend on this, since they index the
    // body directly.
    memcpy(&msg->body[msg->body_len], msg->chunk_bytes, body);
    msg->body_len = static_cast<u8>(msg->body_len + body);
    return true;
}

// For a chunk that is already in memory as a whole, header included. It runs the same steps a
// piecewise reader would: decode, record the header, append.
bool sideband_msg_feed_chunk(sideband_msg* msg, const u8* chunk, usize len)
{
    sideband_msg_header hdr;
    u8 hdr_len = sideband_msg_header_decode(chunk, len, &hdr);
    if (!hdr_len || !sideband_msg_set_header(msg, &hdr, hdr_len))
        return false;
    // The header is already recorded in msg at this point, so a false return here does not leave
    // msg as it was. The subtraction can't wrap, because the decoder returned no more than len.
    if (len - hdr_len < msg->chunk_len)
        return false;
    return sideband_msg_append_chunk(msg, chunk + hdr_len, msg->chunk_len);
}

// ---------------------------------------------------------------------------
// Requests.

u32 sideband_req_encoded_len(const sideband_req_body* req)
{
    u32 len;
    switch (req->req_type) {
    case DP_ENUM_PATH_RESOURCES:
    case DP_POWER_UP_PHY:
    case DP_POWER_DOWN_PHY:
        return 2;
    case DP_ALLOCATE_PAYLOAD: {
        u32 n = req->u.allocate_payload.number_sdp_streams;
        // The stream count has a 4-bit field, so more than 15 can't be sent. Otherwise 5 fixed
        // bytes are followed by one byte per two sinks: 3 streams give 5 + 2 = 7.
        return n > 15 ? 0 : 5 + (n + 1) / 2;
    }
    case DP_QUERY_PAYLOAD:
        return 3;
    case DP_REMOTE_DPCD_READ:
        return 5;
    case DP_REMOTE_DPCD_WRITE:
        // Five fixed bytes leave room for 250 bytes of data within the 255-byte limit.
        len = 5u + req->u.dpcd_write.num_bytes;
        break;
    case DP_REMOTE_I2C_READ:
        // Tested before the loop below, which would otherwise read past the transactions array.
        if (req->u.i2c_read.num_transactions > MST_I2C_READ_MAX_WRITES)
            return 0;
        len = 4;
        for (u32 i = 0; i < req->u.i2c_read.num_transactions; i++)
            len += 3u + req->u.i2c_read.transactions[i].num_bytes;
        break;
    case DP_REMOTE_I2C_WRITE:
        len = 4u + req->u.i2c_write.num_bytes;
        break;
    default:
        // A request with nothing but its type byte.
        return 1;
    }
    return len > MST_BODY_LIMIT ? 0 : len;
}

int sideband_req_encode(const sideband_req_body* req, sideband_tx_msg* txmsg)
{
    // Sized before the first byte is written, so a request that is too long fails with txmsg
    // unchanged.
    u32 len = sideband_req_encoded_len(req);
    if (!len)
        return -EINVAL;
    u8* buf = txmsg->body;
    u32 idx = 0;
    // Bit 7 is kept clear because replies use that bit of the same byte to tell a NAK from an ACK.
    buf[idx++] = req->req_type & 0x7f;
    switch (req->req_type) {
    case DP_ENUM_PATH_RESOURCES:
    case DP_POWER_UP_PHY:
    case DP_POWER_DOWN_PHY:
        buf[idx++] = static_cast<u8>((req->u.port_num.port_number & 0xf) << 4);
        break;
    case DP_ALLOCATE_PAYLOAD: {
        const sideband_allocate_payload_req* a = &req->u.allocate_payload;
        u32 n = a->number_sdp_streams;
        buf[idx++] = static_cast<u8>((a->port_number & 0xf) << 4 | (n & 0xf));
        buf[idx++] = a->vcpi & 0x7f;
        buf[idx++] = static_cast<u8>(a->pbn >> 8);
        buf[idx++] = static_cast<u8>(a->pbn);
        // Sinks go two to a byte, the first in the high nibble. Sinks 1, 2 and 3 become 0x12 0x30;
        // the test on i + 1 keeps an odd count from reading one entry too many and leaves that
        // nibble zero.
        for (u32 i = 0; i < n; i += 2) {
            u8 pair = static_cast<u8>((a->sdp_stream_sink[i] & 0xf) << 4);
            if (i + 1 < n)
                pair |= a->sdp_stream_sink[i + 1] & 0xf;
            buf[idx++] = pair;
        }
        break;
    }
    case DP_QUERY_PAYLOAD:
        buf[idx++] = static_cast<u8>((req->u.query_payload.port_number & 0xf) << 4);
        buf[idx++] = req->u.query_payload.vcpi & 0x7f;
        break;
    case DP_REMOTE_DPCD_READ:
    case DP_REMOTE_DPCD_WRITE: {
        // The read's fields are the write's first ones.
        const sideband_dpcd_write_req* w = &req->u.dpcd_write;
        buf[idx++] = static_cast<u8>((w->port_number & 0xf) << 4 | ((w->dpcd_address >> 16) & 0xf));
        buf[idx++] = static_cast<u8>(w->dpcd_address >> 8);
        buf[idx++] = static_cast<u8>(w->dpcd_address);
        buf[idx++] = w->num_bytes;
        if (req->req_type == DP_REMOTE_DPCD_WRITE) {
            // Copied into the message here, so the caller's buffer is no longer needed once
            // encoding is done.
            memcpy(&buf[idx], w->bytes, w->num_bytes);
            idx += w->num_bytes;
        }
        break;
    }
    case DP_REMOTE_I2C_READ: {
        const sideband_i2c_read_req* r = &req->u.i2c_read;
        buf[idx++] = static_cast<u8>((r->port_number & 0xf) << 4 | (r->num_transactions & 0x3));
        for (u32 i = 0; i < r->num_transactions; i++) {
            const sideband_i2c_write_tx* tx = &r->transactions[i];
            buf[idx++] = tx->i2c_dev_id & 0x7f;
            buf[idx++] = tx->num_bytes;
            memcpy(&buf[idx], tx->bytes, tx->num_bytes);
            idx += tx->num_bytes;
            // Follows the data, not the length, which is the order sb_decode_i2c_read expects: the
            // STOP flag in bit 4 and the delay in the low nibble.
            buf[idx++] = static_cast<u8>((tx->no_stop_bit ? 1 : 0) << 4 | (tx->i2c_transaction_delay & 0xf));
        }
        buf[idx++] = r->read_i2c_device_id & 0x7f;
        buf[idx++] = r->num_bytes_read;
        break;
    }
    case DP_REMOTE_I2C_WRITE: {
        const sideband_i2c_write_req* w = &req->u.i2c_write;
        buf[idx++] = static_cast<u8>((w->port_number & 0xf) << 4);
        buf[idx++] = w->write_i2c_device_id & 0x7f;
        buf[idx++] = w->num_bytes;
        memcpy(&buf[idx], w->bytes, w->num_bytes);
        idx += w->num_bytes;
        break;
    }
    default:
        break;
    }
    // The length check at the top ensures that idx fits in one byte.
    txmsg->cur_len = static_cast<u8>(idx);
    return 0;
}

// The reverse of sideband_req_encode, used for dumps. On success the caller owns the copied data
// and must call sideband_req_release; on failure that has already been done.
int sideband_req_decode(const sideband_tx_msg* txmsg, sideband_req_body* req)
{
    *req = {};
    if (txmsg->cur_len < 1)
        return -EINVAL;
    // Bounded by the encoded length rather than the size of the buffer, so bytes left beyond
    // cur_len are not decoded.
    sb_reader r = {txmsg->body, txmsg->cur_len, 0};
    req->req_type = r.take() & 0x7f;
    int ret = sb_decode_body(&r, req);
    if (ret)
        sideband_req_release(req);
    return ret;
}

// Meant only for requests filled in by sideband_req_decode. Those built for sending, as in
// access_i2c_read, point at the caller's buffers, and releasing them would free memory that is not
// theirs. req_type must be unchanged since decoding, because it selects the union member.
void sideband_req_release(sideband_req_body* req)
{
    switch (req->req_type) {
    case DP_REMOTE_DPCD_WRITE:
        kfree(req->u.dpcd_write.bytes);
        req->u.dpcd_write.bytes = nullptr;
        break;
    case DP_REMOTE_I2C_WRITE:
        kfree(req->u.i2c_write.bytes);
        req->u.i2c_write.bytes = nullptr;
        break;
    case DP_REMOTE_I2C_READ:
        // Walks the whole array, not just num_transactions entries. Decoding starts from a zeroed
        // request, so entries that were never reached hold null. Clearing each pointer keeps a
        // second release from freeing it again.
        for (sideband_i2c_write_tx& tx : req->u.i2c_read.transactions) {
            kfree(tx.bytes);
            tx.bytes = nullptr;
        }
        break;
    default:
        break;
    }
}

void sideband_req_print(const sideband_req_body* req, int indent, drm_print_sink* p)
{
    const char* in = sb_indent_text;
    u8 type = req->req_type;
    // LINK_ADDRESS has no contents, so it gets one line without the "contents:" heading.
    if (type == DP_LINK_ADDRESS) {
        drm_printer_printf(p, "%.*stype=%s\n", indent, in, drm_dp_mst_req_type_name(type));
        return;
    }
    drm_printer_printf(p, "%.*stype=%s contents:\n", indent, in, drm_dp_mst_req_type_name(type));
    indent++;
    switch (type) {
    case DP_ENUM_PATH_RESOURCES:
    case DP_POWER_UP_PHY:
    case DP_POWER_DOWN_PHY:
        drm_printer_printf(p, "%.*sport=%d\n", indent, in, req->u.port_num.port_number);
        break;
    case DP_ALLOCATE_PAYLOAD: {
        const sideband_allocate_payload_req* a = &req->u.allocate_payload;
        drm_printer_printf(p, "%.*sport=%d vcpi=%d pbn=%d sdp_streams=%d %*ph\n", indent, in, a->port_number, a->vcpi,
                           a->pbn, a->number_sdp_streams, a->number_sdp_streams, a->sdp_stream_sink);
        break;
    }
    case DP_QUERY_PAYLOAD:
        drm_printer_printf(p, "%.*sport=%d vcpi=%d\n", indent, in, req->u.query_payload.port_number,
                           req->u.query_payload.vcpi);
        break;
    case DP_REMOTE_DPCD_READ:
        drm_printer_printf(p, "%.*sport=%d dpcd_addr=%05x len=%d\n", indent, in, req->u.dpcd_read.port_number,
                           req->u.dpcd_read.dpcd_address, req->u.dpcd_read.num_bytes);
        break;
    case DP_REMOTE_DPCD_WRITE:
        drm_printer_printf(p, "%.*sport=%d addr=%05x len=%d: %*ph\n", indent, in, req->u.dpcd_write.port_number,
                           req->u.dpcd_write.dpcd_address, req->u.dpcd_write.num_bytes, req->u.dpcd_write.num_bytes,
                           req->u.dpcd_write.bytes);
        break;
    case DP_REMOTE_I2C_READ: {
        const sideband_i2c_read_req* r = &req->u.i2c_read;
        drm_printer_printf(p, "%.*sport=%d num_tx=%d id=%d size=%d:\n", indent, in, r->port_number,
                           r->num_transactions, r->read_i2c_device_id, r->num_bytes_read);
        indent++;
        // Also bounded by the array size, because a request being dumped need not have passed the
        // encoder's check.
        for (u32 i = 0; i < r->num_transactions && i < MST_I2C_READ_MAX_WRITES; i++) {
            const sideband_i2c_write_tx* tx = &r->transactions[i];
            drm_printer_printf(p, "%.*s%d: id=%03d size=%03d no_stop_bit=%d tx_delay=%03d: %*ph\n", indent, in, i,
                               tx->i2c_dev_id, tx->num_bytes, tx->no_stop_bit, tx->i2c_transaction_delay,
                               tx->num_bytes, tx->bytes);
        }
        break;
    }
    case DP_REMOTE_I2C_WRITE:
        drm_printer_printf(p, "%.*sport=%d id=%d size=%d: %*ph\n", indent, in, req->u.i2c_write.port_number,
                           req->u.i2c_write.write_i2c_device_id, req->u.i2c_write.num_bytes,
                           req->u.i2c_write.num_bytes, req->u.i2c_write.bytes);
        break;
    default:
        // Reached by types that have no case above, including known ones whose contents are not
        // broken out here.
        drm_printer_printf(p, "%.*s???\n", indent, in);
        break;
    }
}

// ---------------------------------------------------------------------------
// Replies and up requests.

bool sideband_reply_parse(const sideband_msg* raw, sideband_reply_body* reply)
{
    *reply = {};
    // The first byte holds the reply kind in bit 7 and the request type being answered in the
    // rest, so 0xa0 would be a NAK for type 0x20.
    reply->reply_kind = raw->body[0] >> 7;
    reply->request_type = raw->body[0] & 0x7f;
    // A NAK has one layout for all request types, so it is handled before the switch. It returns
    // true because the parse succeeded; callers must look at reply_kind before they read the
    // union, as the port access functions do.
    if (reply->reply_kind == DP_SIDEBAND_REPLY_NAK) {
        sb_parse_nak(raw, &reply->u.nak);
        return true;
    }
    switch (reply->request_type) {
    case DP_LINK_ADDRESS:
        return sb_parse_link_address(raw, &reply->u.link_addr);
    case DP_ENUM_PATH_RESOURCES:
        return sb_parse_path_resources(raw, &reply->u.path_resources);
    case DP_ALLOCATE_PAYLOAD:
        return sb_parse_allocate_payload(raw, &reply->u.allocate_payload);
    case DP_QUERY_PAYLOAD:
        return sb_parse_query_payload(raw, &reply->u.query_payload);
    case DP_REMOTE_DPCD_READ:
        return sb_parse_remote_read(raw, &reply->u.remote_read, "link address reply");
    case DP_REMOTE_DPCD_WRITE:
        return sb_parse_port(raw, &reply->u.port_number, raw->body[1] & 0xf, "");
    case DP_REMOTE_I2C_READ:
        return sb_parse_remote_read(raw, &reply->u.remote_read, "remote i2c reply");
    case DP_REMOTE_I2C_WRITE:
    case DP_CLEAR_PAYLOAD_ID_TABLE:
        // These acknowledgements carry nothing that is used, so the type byte is enough.
        return true;
    case DP_POWER_UP_PHY:
    case DP_POWER_DOWN_PHY:
        return sb_parse_port(raw, &reply->u.port_number, raw->body[1] >> 4, "power up/down phy");
    default:
        drm_error_print("Got unknown reply 0x%02x (%s)\n", reply->request_type,
                        drm_dp_mst_req_type_name(reply->request_type));
        return false;
    }
}

// Parses messages that a branch sends on its own. The contents go in req, not in a reply body,
// because these are requests which the driver answers.
bool sideband_up_request_parse(const sideband_msg* raw, sideband_req_body* req)
{
    *req = {};
    const u8* b = raw->body;
    int len = raw->body_len;
    req->req_type = b[0] & 0x7f;
    switch (req->req_type) {
    case DP_CONNECTION_STATUS_NOTIFY: {
        sideband_connection_status* c = &req->u.conn_stat;
        c->port_number = b[1] >> 4;
        if (len < 2)
            return sb_parse_fail("connection status reply", 2, len);
        memcpy(c->guid, &b[2], sizeof(c->guid));
        // The flags are byte 18: a body of 18 bytes ends before them.
        if (len < 19)
            return sb_parse_fail("connection status reply", 18, len);
        // Flags and peer type share this byte. A value of 0x32 means a DisplayPort device is
        // plugged in, it can handle messages, and its type is 2, MST branching; the legacy plug
        // and input bits are clear.
        c->legacy_device_plug_status = b[18] & 0x40;
        c->displayport_device_plug_status = b[18] & 0x20;
        c->message_capability_status = b[18] & 0x10;
        c->input_port = b[18] & 0x08;
        c->peer_device_type = b[18] & 0x7;
        return true;
    }
    case DP_RESOURCE_STATUS_NOTIFY: {
        sideband_resource_status* r = &req->u.resource_stat;
        r->port_number = b[1] >> 4;
        if (len < 2)
            return sb_parse_fail("resource status reply", 2, len);
        memcpy(r->guid, &b[2], sizeof(r->guid));
        // Type, port and a 16-byte GUID take 18 bytes, and the two-byte bandwidth number brings
        // the minimum to 20.
        if (len < 20)
            return sb_parse_fail("resource status reply", 18, len);
        r->available_pbn = static_cast<u16>(b[18] << 8 | b[19]);
        return true;
    }
    default:
        drm_error_print("Got unknown request 0x%02x (%s)\n", req->req_type, drm_dp_mst_req_type_name(req->req_type));
        return false;
    }
}

// Writes the route as hex bytes joined by colons, starting with a 00 that has no counterpart in
// rad. With lct 3 and rad[0] 0x12, the text is 00:01:02.
void mst_rad_to_text(const u8* rad, u8 lct, char* out, usize size)
{
    u8 unpacked[16] = {};
    // Clamped to the size of unpacked, so a larger lct is shown shortened instead of overrunning
    // the array.
    u32 n = lct < 16 ? lct : 16;
    // Hop i sits in nibble i - 1 of rad, high nibble first: hops 1 and 2 come from rad[0], hop 3
    // from the top of rad[1].
    for (u32 i = 1; i < n; i++)
        unpacked[i] = (rad[(i - 1) / 2] >> ((i - 1) % 2 ? 0 : 4)) & 0xf;
    str_printf(out, size, "%*phC", static_cast<int>(n), unpacked);
}

// Depends on the request type alone, so it can be asked before a header or body has been built.
bool sideband_is_broadcast(u8 type)
{
    return type == DP_CONNECTION_STATUS_NOTIFY || type == DP_RESOURCE_STATUS_NOTIFY || type == DP_CLEAR_PAYLOAD_ID_TABLE;
}

}  // namespace vmod
