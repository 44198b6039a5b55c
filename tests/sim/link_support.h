// Driving the AUX channels as a driver does: the request into the data
// registers, the control value with busy, a poll until busy clears, the
// status bits cleared; native accesses retried on DEFER, I2C-over-AUX
// messages with their address-only transactions and DEFER and partial
// reply handling, sideband messages through the DPCD windows.
#pragma once

#include "display_support.h"

#include "devices/mst_sideband.h"
#include "gpu/aux.h"
#include "gpu/display_hotplug.h"
#include "gpu/gmbus.h"
#include "gpu/outputs.h"

#include <optional>
#include <vector>

namespace gpu_test {

namespace aux_bits = sim::gpu::aux_reg;

// Channel B's control register from display version 9 on (and on G45).
constexpr u32 aux_b = 0x64110;

struct aux_result {
    u32 status = 0;            // the control register once busy cleared
    std::vector<u8> reply;     // the bytes received (reply code first)
    bool timed_out() const { return status & aux_bits::time_out; }
    bool receive_error() const { return status & aux_bits::receive_error; }
    bool replied() const { return (status & aux_bits::done) && !timed_out() && !receive_error() && !reply.empty(); }
    u8 code() const { return reply.empty() ? 0xff : reply[0]; }
};

// Request bytes in DisplayPort syntax.
inline std::vector<u8> aux_request(u8 command, u32 address, size_t length, const std::vector<u8>& data = {})
{
    std::vector<u8> r{static_cast<u8>(command << 4 | (address >> 16 & 0xf)), static_cast<u8>(address >> 8),
                      static_cast<u8>(address)};
    if (length) {
        r.push_back(static_cast<u8>(length - 1));
        r.insert(r.end(), data.begin(), data.end());
    }
    return r;
}

// A DisplayPort output on a port with this EDID.
inline sim::gpu::output_config dp_output(const char* port, std::vector<u8> edid)
{
    sim::gpu::output_config o;
    o.port = port;
    o.kind = sim::gpu::output_kind::dp;
    o.edid = std::move(edid);
    return o;
}

// The laptop with a change to the output on one port (a DisplayPort output
// where it has none).
inline sim::machine_config laptop_with(const char* port, const std::function<void(sim::gpu::output_config&)>& change)
{
    return named_with("laptop", [&](sim::gpu::gpu_config& g) {
        for (auto& o : g.outputs) {
            if (o.port == port) {
                change(o);
                return;
            }
        }
        g.outputs.push_back(dp_output(port, {}));
        change(g.outputs.back());
    });
}

class LinkTest : public DisplayTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    // The value that starts a transfer of `size` bytes: display version 9
    // and later, or the older layout with its precharge and divider.
    u32 start_value(size_t size) const
    {
        u32 base = new_layout ? 0xfe00023f : 0xf2030000 | divider;
        return base | static_cast<u32>(size) << aux_bits::size_shift;
    }

    aux_result aux_transfer(u32 ctl, const std::vector<u8>& request)
    {
        for (size_t i = 0; i < request.size(); i += 4) {
            u32 w = 0;
            for (size_t b = 0; b < 4; b++)
                w |= static_cast<u32>(i + b < request.size() ? request[i + b] : 0) << (24 - 8 * b);
            wr(ctl + 4 + static_cast<u32>(i), w);
        }
        wr(ctl, start_value(request.size()));
        aux_result r;
        for (int polls = 0; polls < 1000; polls++) {
            r.status = rd(ctl);
            if (!(r.status & aux_bits::busy))
                break;
            wait_ns(10'000);
        }
        wr(ctl, r.status | aux_bits::done | aux_bits::time_out | aux_bits::receive_error);
        if ((r.status & aux_bits::busy) || !(r.status & aux_bits::done) || r.timed_out() || r.receive_error())
            return r;
        size_t n = (r.status & aux_bits::size_mask) >> aux_bits::size_shift;
        for (size_t i = 0; i < n && i < 20; i += 4) {
            u32 w = rd(ctl + 4 + static_cast<u32>(i));
            for (size_t b = 0; b < 4 && i + b < n; b++)
                r.reply.push_back(static_cast<u8>(w >> (24 - 8 * b)));
        }
        return r;
    }

    // A native access, retried on DEFER and NACK up to 32 times (0.5 ms
    // apart) and at once after a time-out. Nothing when it never got an
    // ACK with all bytes.
    std::optional<std::vector<u8>> dpcd_read(u32 ctl, u32 address, size_t len)
    {
        for (int attempt = 0; attempt < 32; attempt++) {
            aux_result r = aux_transfer(ctl, aux_request(0x9, address, len));
            if (r.replied() && r.code() == 0 && r.reply.size() == len + 1)
                return std::vector<u8>(r.reply.begin() + 1, r.reply.end());
            if (!r.timed_out())
                wait_ns(500'000);
        }
        return std::nullopt;
    }
    bool dpcd_write(u32 ctl, u32 address, const std::vector<u8>& bytes)
    {
        for (int attempt = 0; attempt < 32; attempt++) {
            aux_result r = aux_transfer(ctl, aux_request(0x8, address, bytes.size(), bytes));
            if (r.replied() && r.code() == 0)
                return true;
            if (!r.timed_out())
                wait_ns(500'000);
        }
        return false;
    }
    std::optional<u8> dpcd_byte(u32 ctl, u32 address)
    {
        auto b = dpcd_read(ctl, address, 1);
        return b ? std::optional<u8>((*b)[0]) : std::nullopt;
    }

    // One I2C-over-AUX transaction, retried on (I2C) DEFER; the bytes moved
    // (a partial read returns fewer), -1 on NACK, I2C NACK or time-out.
    int i2c_msg(u32 ctl, u8 command, u8 address, size_t len, const std::vector<u8>& data, std::vector<u8>* out)
    {
        for (int attempt = 0; attempt < 64; attempt++) {
            aux_result r = aux_transfer(ctl, aux_request(command, address, len, data));
            if (!r.replied())
                return -1;
            if (r.code() & 0x20 || r.code() & 0x80) {
                i2c_defers++;
                wait_ns(500'000);
                continue;
            }
            if (r.code() != 0)
                return -1;
            if (out && r.reply.size() - 1 < len)
                i2c_partials++;
            if (out)
                out->insert(out->end(), r.reply.begin() + 1, r.reply.end());
            return out ? static_cast<int>(r.reply.size() - 1) : static_cast<int>(len);
        }
        return -1;
    }

    // An E-DDC read: the segment (when given) to 0x30, the offset to 0x50,
    // then `len` bytes in chunks of at most 16, as one I2C transaction.
    std::optional<std::vector<u8>> i2c_read(u32 ctl, u8 address, u8 offset, size_t len, int segment = -1)
    {
        constexpr u8 write_mot = 0x4, read_mot = 0x5, read = 0x1;
        std::vector<u8> out;
        bool ok = true;
        if (segment >= 0)
            ok = i2c_msg(ctl, write_mot, 0x30, 0, {}, nullptr) >= 0 &&
                 i2c_msg(ctl, write_mot, 0x30, 1, {static_cast<u8>(segment)}, nullptr) == 1;
        ok = ok && i2c_msg(ctl, write_mot, address, 0, {}, nullptr) >= 0 &&
             i2c_msg(ctl, write_mot, address, 1, {offset}, nullptr) == 1 &&
             i2c_msg(ctl, read_mot, address, 0, {}, nullptr) >= 0;
        while (ok && out.size() < len) {
            size_t want = std::min<size_t>(16, len - out.size());
            ok = i2c_msg(ctl, read_mot, address, want, {}, &out) > 0;
        }
        i2c_msg(ctl, read, address, 0, {}, nullptr);
        return ok ? std::optional(out) : std::nullopt;
    }

    // Sideband: a request body to the branch at (lct, rad) through the
    // down-request window, 16 bytes a write.
    void sideband_send(u32 ctl, const std::vector<u8>& body, u8 lct = 1, std::array<u8, 8> rad = {}, bool broadcast = false,
                       bool path = false)
    {
        sim::sideband::header h;
        h.lct = lct;
        h.lcr = broadcast ? 6 : static_cast<u8>(lct - 1);
        h.rad = rad;
        h.broadcast = broadcast;
        h.path = path;
        for (auto& chunk : sim::sideband::split(h, body))
            send_chunk(ctl, 0x1000, chunk);
    }
    void send_chunk(u32 ctl, u32 window, const std::vector<u8>& chunk)
    {
        for (size_t at = 0; at < chunk.size(); at += 16) {
            std::vector<u8> piece(chunk.begin() + static_cast<long>(at),
                                  chunk.begin() + static_cast<long>(std::min(chunk.size(), at + 16)));
            ASSERT_TRUE(dpcd_write(ctl, window + static_cast<u32>(at), piece));
        }
    }

    // Waits for a message in the down-reply (or up-request) window and
    // takes it chunk by chunk, acknowledging each through the ESI byte.
    // Nothing when none came within the time.
    struct sideband_message {
        sim::sideband::header first;
        std::vector<u8> body;
        int chunks = 0;
    };
    std::optional<sideband_message> sideband_receive(u32 ctl, bool up = false, u64 limit_ns = 10'000'000)
    {
        const u8 ready = up ? 0x20 : 0x10;
        const u32 window = up ? 0x1600 : 0x1400;
        sideband_message m;
        u64 waited = 0;
        for (;;) {
            auto esi = dpcd_byte(ctl, 0x2003);
            if (!esi)
                return std::nullopt;
            if (!(*esi & ready)) {
                if (waited >= limit_ns)
                    return std::nullopt;
                wait_ns(20'000);
                waited += 20'000;
                continue;
            }
            auto head = dpcd_read(ctl, window, 16);
            if (!head)
                return std::nullopt;
            auto h = sim::sideband::decode_header(head->data(), head->size());
            if (!h)
                return std::nullopt;
            std::vector<u8> chunk = *head;
            size_t total = h->size() + h->body_len;
            while (chunk.size() < total) {
                auto more = dpcd_read(ctl, window + static_cast<u32>(chunk.size()), std::min<size_t>(16, total - chunk.size()));
                if (!more)
                    return std::nullopt;
                chunk.insert(chunk.end(), more->begin(), more->end());
            }
            chunk.resize(total);
            if (h->somt)
                m.first = *h;
            EXPECT_EQ(sim::sideband::crc8(chunk.data() + h->size(), h->body_len - 1u), chunk[total - 1]) << "body CRC";
            m.body.insert(m.body.end(), chunk.begin() + static_cast<long>(h->size()), chunk.end() - 1);
            m.chunks++;
            dpcd_write(ctl, 0x2003, {ready});
            if (h->eomt)
                return m;
        }
    }

    // The laptop's port B (KABYLAKE) sending DisplayPort as a source does
    // before it trains: power well 2 and the port's IO well, DPLL 1 at the
    // link rate (a rate it does not make leaves it at 5.4 Gb/s) routed to
    // the port, the buffer with its lanes, the transport with pattern 1.
    // The DP drive levels of a port's buffer translation entries 0-8, as a
    // SKYLAKE-family driver loads them before it trains; the HDMI level in
    // entry 9.
    void load_dp_levels(u32 port)
    {
        static constexpr std::pair<u32, u32> levels[] = {
            {0x2016, 0xa0},     {0x5012, 0x9b}, {0x7011, 0x88},     {0x80009010, 0xc0}, {0x2016, 0x9b},
            {0x5012, 0x88}, {0x80007011, 0xc0}, {0x2016, 0xdf}, {0x80005012, 0xc0},
        };
        for (u32 i = 0; i < std::size(levels); i++) {
            wr(buf_trans(port, i), levels[i].first);
            wr(buf_trans(port, i) + 4, levels[i].second);
        }
    }
    void load_hdmi_level(u32 port)
    {
        wr(buf_trans(port, 9), 0x80003015);
        wr(buf_trans(port, 9) + 4, 0xcd);
    }
    static u32 buf_trans(u32 port, u32 entry) { return 0x64e00 + 0x60 * port + 8 * entry; }

    void source_on(u8 dpcd_rate, int lanes)
    {
        constexpr u32 pw_driver = 0x45404, pw2 = 1u << 31, ddi_b_io = 1u << 5;
        constexpr u32 dpll_ctrl1 = 0x6c058, dpll_ctrl2 = 0x6c05c, dpll_status = 0x6c060, lcpll2 = 0x46014;
        constexpr u32 buf_b = 0x64100;
        static constexpr std::pair<u8, u32> codes[] = {{0x14, 0}, {0x0a, 1}, {0x06, 2}};
        u32 code = 0;
        for (auto [rate, c] : codes)
            if (rate == dpcd_rate)
                code = c;
        wr(pw_driver, rd(pw_driver) | pw2 | ddi_b_io);
        wait_ns(50'000);
        wr(dpll_ctrl1, (rd(dpll_ctrl1) & ~(0x3fu << 6)) | (1 | code << 1) << 6);
        wr(lcpll2, 0x80000000);
        for (int polls = 0; polls < 100 && !(rd(dpll_status) & (1u << 8)); polls++)
            wait_ns(1'000);
        wr(dpll_ctrl2, (rd(dpll_ctrl2) & ~(7u << 3 | 1u << 16)) | (1 | 1 << 1) << 3);
        load_dp_levels(1);
        wr(buf_b, 0x80000000 | static_cast<u32>(lanes - 1) << 1);
        source_pattern(0x21);
        wait_ns(10'000);
    }
    // The transport's pattern for a DPCD training pattern value (0: video).
    void source_pattern(u8 dpcd_pattern)
    {
        constexpr u32 tp_ctl_b = 0x64140;
        u32 field = 0;
        switch (dpcd_pattern & 0xf) {
        case 0: field = 3; break;
        case 2: field = 1; break;
        case 3: field = 4; break;
        case 7: field = 5; break;
        default: field = 0; break;
        }
        wr(tp_ctl_b, 0x80000000 | field << 8);
    }

    bool new_layout = true;  // display version 9 and later control values
    u32 divider = 0x3f;
    int i2c_defers = 0;
    int i2c_partials = 0;
};

}  // namespace gpu_test
