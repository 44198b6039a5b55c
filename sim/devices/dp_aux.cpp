/*
 * Decodes raw AUX requests and keeps a time-ordered log of them, which can be turned into text or
 * a pcap capture. Transactions and notes both enter through add(); an entry without a reply is a
 * note. The log stores raw request bytes, and describe() and write_pcap() run aux_request::parse()
 * on them when output is wanted, so malformed requests can be logged too.
 */
#include "dp_aux.h"

#include <cinttypes>
#include <fstream>
#include <iterator>

namespace sim {

aux_device::~aux_device() = default;

std::optional<aux_request> aux_request::parse(const std::vector<u8>& raw)
{
    if (raw.size() < 3)
        return std::nullopt;
    aux_request r;
    r.command = raw[0] >> 4;
    // The low nibble of byte 0 holds address bits 19:16. Bytes 80 01 02 give command 8 and address
    // 0x00102.
    r.address = static_cast<u32>(raw[0] & 0xf) << 16 | static_cast<u32>(raw[1]) << 8 | raw[2];
    bool write = r.native() ? r.command == aux::native_write : (r.command & 0x3) != aux::i2c_read;
    if (r.native() && r.command != aux::native_write && r.command != aux::native_read)
        return std::nullopt;
    // The MOT bit is masked out here, so both 0x3 and 0x7 are refused. describe() relies on this
    // when it indexes its three names.
    if (!r.native() && (r.command & 0x3) == 0x3)
        return std::nullopt;
    // Three bytes are a header without a length, which only I2C requests may have; length then
    // stays 0.
    if (raw.size() == 3) {
        if (r.native())
            return std::nullopt;
        r.address_only = true;
        return r;
    }
    // The wire carries the length minus one: 0x0f means 16 bytes and 0xff means 256. Limits below
    // 256 are left to the device.
    r.length = static_cast<size_t>(raw[3]) + 1;
    if (write) {
        if (raw.size() != 4 + r.length)
            return std::nullopt;
        r.data.assign(raw.begin() + 4, raw.end());
    } else if (raw.size() != 4) {
        return std::nullopt;
    }
    return r;
}

std::string hex_bytes(const u8* p, size_t n)
{
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// ---------------------------------------------------------------------------
// The log.

// Devices note things at the time they happen, which may lie after the
// transaction that caused them: entries are kept in time order.
void aux_log::add(entry e)
{
    auto at = entries_.end();
    // The search runs from the end, since new entries mostly belong there. The comparison is
    // strict, so entries with equal times keep the order they were added in: 20 added to 10, 20,
    // 30 lands just before 30.
    while (at != entries_.begin() && std::prev(at)->at_ns > e.at_ns)
        --at;
    entries_.insert(at, std::move(e));
}

void aux_log::transaction(u64 at_ns, const std::string& channel, const std::vector<u8>& request, const aux_reply& reply)
{
    add({at_ns, channel, request, reply, {}});
}

void aux_log::note(u64 at_ns, const std::string& channel, const std::string& text)
{
    // The missing reply is what makes text() print the note and write_pcap() skip the entry.
    add({at_ns, channel, {}, std::nullopt, text});
}

std::string aux_log::describe(const std::vector<u8>& raw)
{
    auto r = aux_request::parse(raw);
    if (!r)
        return "garbled request " + hex_bytes(raw.data(), raw.size());
    char head[96];
    if (r->native()) {
        std::snprintf(head, sizeof(head), "native %s 0x%05x [%zu]", r->read() ? "read" : "write", r->address, r->length);
    } else {
        static const char* const kinds[] = {"write", "read", "write-status"};
        const char* what = kinds[r->command & 0x3];
        if (r->address_only)
            std::snprintf(head, sizeof(head), "i2c %s 0x%02x%s address-only", what, r->address & 0x7f,
                          r->mot() ? " mot" : "");
        else
            std::snprintf(head, sizeof(head), "i2c %s 0x%02x%s [%zu]", what, r->address & 0x7f, r->mot() ? " mot" : "",
                          r->length);
    }
    std::string s = head;
    if (!r->data.empty())
        s.append(" ").append(hex_bytes(r->data.data(), r->data.size()));
    return s;
}

std::string aux_log::describe(const std::vector<u8>& request, const aux_reply& reply)
{
    std::string s = describe(request) + " -> ";
    if (reply.timed_out)
        return s + "time-out";
    if (reply.corrupt)
        return s + "receive error";
    if (reply.bytes.empty())
        return s + "empty reply";
    u8 code = reply.bytes[0];
    // The native bits are judged first and the I2C bits only when the native part is an ACK. Code
    // 0x40 has no native bits set and so becomes "I2C NACK".
    switch (code & 0x30) {
    case aux::nack: s += "NACK"; break;
    case aux::defer: s += "DEFER"; break;
    case 0x30: s += "invalid"; break;
    default:
        switch (code & 0xc0) {
        case aux::i2c_nack: s += "I2C NACK"; break;
        case aux::i2c_defer: s += "I2C DEFER"; break;
        case 0xc0: s += "I2C invalid"; break;
        default: s += "ACK"; break;
        }
    }
    if (reply.bytes.size() > 1)
        s.append(" ").append(hex_bytes(reply.bytes.data() + 1, reply.bytes.size() - 1));
    return s;
}

std::string aux_log::text() const
{
    std::string out;
    char t[48];
    for (const entry& e : entries_) {
        // Seconds and nanoseconds are split by integer arithmetic, so no digits are lost:
        // 1'500'000'000 prints as 1.500000000.
        std::snprintf(t, sizeof(t), "%4" PRIu64 ".%09" PRIu64 "  AUX %s  ", e.at_ns / 1'000'000'000,
                      e.at_ns % 1'000'000'000, e.channel.c_str());
        out += t;
        out += e.reply ? describe(e.request, *e.reply) : e.note;
        out += '\n';
    }
    return out;
}

// pcap: the classic file header, then a record per AUX message behind the
// monitor's two-byte pseudo-header: packet type (0, data) and origin (1
// the source, 0 the sink).
bool aux_log::write_pcap(const std::filesystem::path& file) const
{
    constexpr u8 address_only_length = 0xff;
    std::ofstream out(file, std::ios::binary);
    if (!out)
        return false;
    auto put32 = [&out](u32 v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&out](u16 v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    constexpr u32 pcap_magic = 0xa1b2c3d4;
    constexpr u32 linktype_dpauxmon = 275;
    // Fields go out in the host's byte order; readers of the format tell the order from the magic
    // number.
    put32(pcap_magic);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(linktype_dpauxmon);
    auto packet = [&](u64 at_ns, bool from_source, const std::vector<u8>& bytes) {
        put32(static_cast<u32>(at_ns / 1'000'000'000));
        put32(static_cast<u32>(at_ns % 1'000'000'000 / 1000));
        // The captured and the original length both count the two pseudo-header bytes, because
        // nothing is cut short.
        put32(static_cast<u32>(bytes.size() + 2));
        put32(static_cast<u32>(bytes.size() + 2));
        const char head[2] = {0, static_cast<char>(from_source ? 1 : 0)};
        out.write(head, 2);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    for (const entry& e : entries_) {
        if (!e.reply)
            continue;
        // An address-only request (start or stop of an I2C-over-AUX
        // transaction) has no length byte on the wire; the capture gives it
        // 0xff, which the dissectors read as a transfer of 0 bytes (a
        // message never carries 256).
        std::vector<u8> request = e.request;
        if (auto r = aux_request::parse(request); r && r->address_only)
            request.push_back(address_only_length);
        packet(e.at_ns, true, request);
        // The reply is placed after the request's time on the line and the device's delay. The
        // size is that of e.request, without the length byte added for the capture: 4 bytes and a
        // 10'000 ns delay give 34'000 + 32'000 + 10'000 = 76'000 ns.
        if (!e.reply->timed_out && !e.reply->corrupt)
            packet(e.at_ns + aux::overhead_ns + aux::byte_ns * e.request.size() + e.reply->delay_ns, false,
                   e.reply->bytes);
    }
    return static_cast<bool>(out);
}

}  // namespace sim
