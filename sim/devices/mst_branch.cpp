/*
 * Simulates a tree of MST branches in which one root object owns the sideband windows, the message
 * queues and the time slot table, and the branches below it hold only their ports and allocations.
 * A DPCD write to the root goes through take_chunk, message and handle, and the reply lands in a
 * queue that dpcd_read exposes one chunk at a time until the source's clear makes consume move on.
 * Up requests from plug and resource_status use a second queue of the same kind. Time is not kept
 * here: each call passes now, and a queued chunk stays invisible until its ready_at. The port list
 * is fixed once build has run, so pointers to ports stay valid while a request is routed.
 */
#include "mst_branch.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace sb = sideband;

namespace {

// Set in the first byte of a reply, whose low seven bits repeat the request type.
constexpr u8 reply_nak = 0x80;
constexpr u8 vc_slots = 63;
constexpr u8 clear_all_id = 0;
constexpr u8 mst_branch_caps = 0x01;      // MSTM_CAP
constexpr u8 downstream_dp_port = 0x01;   // DOWNSTREAMPORT_PRESENT, a DisplayPort port
// Tested in the byte that follows each write's data in a REMOTE_I2C_READ request.
constexpr u8 no_stop_flag = 0x10;

// The window is half-open: its first address is inside, window + window_size is not.
bool in_window(u32 a, u32 window) { return a >= window && a < window + dpcd::window_size; }

// PBN of a link: 64 time slots of rate x lanes / 54000 each.
u16 link_pbn(u8 rate_code, u8 lanes) { return static_cast<u16>(rate_code * 27000u * lanes / 54000u * 64u); }

// The extended rate counts only when the config both flags an extended revision and gives a
// nonzero rate; otherwise the base rate stands.
u8 effective_rate(const dp_sink_config& c)
{
    return c.extended_revision && c.extended_max_link_rate ? c.extended_max_link_rate : c.max_link_rate;
}

std::string path_text(const sb::header& h)
{
    std::string s;
    char b[8];
    std::snprintf(b, sizeof(b), "LCT %u", h.lct);
    s = b;
    if (h.lct > 1) {
        s += " RAD";
        // Hops are numbered from 1 to LCT - 1, since the first branch needs no address. LCT 1
        // therefore prints no RAD, and LCT 3 prints two port numbers.
        for (size_t i = 1; i < h.lct; i++) {
            std::snprintf(b, sizeof(b), " %u", h.hop(i));
            s += b;
        }
    }
    return s;
}

}  // namespace

// The seed fills the last four bytes, high byte first, and bytes 4 to 11 stay zero: seed
// 0x01020304 ends the GUID in 01 02 03 04.
std::array<u8, 16> make_guid(u32 seed)
{
    std::array<u8, 16> g{'Q', 'S', 'I', 'M'};
    for (int i = 0; i < 4; i++)
        g[12 + i] = static_cast<u8>(seed >> (24 - 8 * i));
    return g;
}

std::optional<std::vector<u8>> parse_port_path(const std::string& text)
{
    std::vector<u8> path;
    unsigned n = 0;
    size_t digits = 0;
    // The loop runs one step past the text so that its end closes the last number just as a dot
    // does. "2.1" gives {2, 1}, while "", "2." and "2..1" fail because a number with no digits is
    // being closed.
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '.') {
            if (!digits || n < 1 || n > 15)
                return std::nullopt;
            path.push_back(static_cast<u8>(n));
            n = 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 2) {
            n = 10 * n + static_cast<unsigned>(text[i] - '0');
            digits++;
        } else {
            return std::nullopt;
        }
    }
    return path;
}

// Walks the description rather than a live tree, so it can be used before any branch is built. The
// connected flag is not considered, and an empty path gives false because it names no port.
bool has_port(const mst_branch_config& hub, const std::vector<u8>& path)
{
    const mst_branch_config* b = &hub;
    for (size_t i = 0; i < path.size(); i++) {
        auto p = std::find_if(b->ports.begin(), b->ports.end(), [&](const mst_port_config& c) { return c.number == path[i]; });
        if (p == b->ports.end())
            return false;
        if (i + 1 == path.size())
            return true;
        if (p->branch.empty())
            return false;
        b = &p->branch[0];
    }
    return false;
}

// Builds the first branch: a null root makes the object its own root, at LCT 1 with an empty
// address.
mst_branch::mst_branch(const mst_branch_config& c) : mst_branch(c, nullptr, 1, {}) {}

mst_branch::mst_branch(const mst_branch_config& c, mst_branch* root, u8 lct, const std::array<u8, 8>& rad)
    : dp_sink(c.link), root_(root ? root : this), lct_(lct), rad_(rad)
{
    build(c);
}

mst_branch::~mst_branch() = default;

void mst_branch::build(const mst_branch_config& c)
{
    store(dpcd::mstm_cap, mst_branch_caps);
    store(dpcd::downstream_present, downstream_dp_port);
    // Only the low four bits hold the number of ports; the upper bits set up by dp_sink are kept.
    store(dpcd::port_count, static_cast<u8>((dpcd_byte(dpcd::port_count) & 0xf0) | (c.ports.size() & 0xf)));
    for (u32 i = 0; i < 16; i++)
        store(dpcd::guid + i, c.guid[i]);
    for (u32 i = 0; i < 12; i++)
        store(dpcd::branch_oui + i, dpcd_byte(dpcd::sink_oui + i));
    for (const mst_port_config& pc : c.ports) {
        port p;
        p.number = pc.number & 0xf;
        p.connected = pc.connected;
        // A branch takes precedence if a port's description has both a branch and a sink, so a
        // port never owns both.
        if (!pc.branch.empty()) {
            std::array<u8, 8> rad = rad_;
            // Each byte of the address holds two hops, the odd one in the high half. A child of
            // the first branch (LCT 1) has its hop in the high half of byte 0, a grandchild adds
            // the low half of byte 0, and the next level uses the high half of byte 1.
            size_t i = lct_;  // the hop this port is in the child's address
            // A chain deeper than an address holds builds on; what lies
            // below sixteen hops cannot be addressed, so no hop is kept.
            if (i <= 2 * rad.size())
                rad[(i - 1) / 2] |= static_cast<u8>(p.number << ((i - 1) % 2 ? 0 : 4));
            // The constructor used here is private, which std::make_unique could not reach. Every
            // descendant gets the same root_, so it can reach the queues and slot table directly.
            p.branch.reset(new mst_branch(pc.branch.front(), root_, static_cast<u8>(lct_ + 1), rad));
        } else if (pc.sink) {
            p.sink = std::make_unique<dp_sink>(*pc.sink);
        }
        ports_.push_back(std::move(p));
    }
    // Sorted by number, so LINK_ADDRESS lists the ports in ascending order whatever the order of
    // the description.
    std::sort(ports_.begin(), ports_.end(), [](const port& a, const port& b) { return a.number < b.number; });
}

std::array<u8, 16> mst_branch::guid() const
{
    std::array<u8, 16> g;
    for (u32 i = 0; i < 16; i++)
        g[i] = dpcd_byte(dpcd::guid + i);
    return g;
}

mst_branch::port* mst_branch::find(u8 number)
{
    for (port& p : ports_)
        if (p.number == number)
            return &p;
    return nullptr;
}

const mst_branch::port* mst_branch::find(u8 number) const { return const_cast<mst_branch*>(this)->find(number); }

mst_branch* mst_branch::branch_at(u8 number)
{
    port* p = find(number);
    return p ? p->branch.get() : nullptr;
}

dp_sink* mst_branch::sink_at(u8 number)
{
    port* p = find(number);
    return p ? p->sink.get() : nullptr;
}

// An empty path returns this branch. Unlike the routing in message, this ignores the connected
// flag, so a branch that is currently unplugged can still be reached.
mst_branch* mst_branch::follow(const std::vector<u8>& path)
{
    mst_branch* b = this;
    for (u8 n : path) {
        b = b->branch_at(n);
        if (!b)
            return nullptr;
    }
    return b;
}

u32 mst_branch::allocated_pbn(u8 number) const
{
    const port* p = find(number);
    u32 sum = 0;
    if (p)
        for (auto [vcpi, pbn] : p->alloc)
            sum += pbn;
    return sum;
}

// The map is ordered by VCPI, so with several streams on the port this gives the lowest one.
u8 mst_branch::stream_vcpi(u8 number) const
{
    const port* p = find(number);
    return p && !p->alloc.empty() ? p->alloc.begin()->first : 0;
}

bool mst_branch::port_connected(u8 number) const
{
    const port* p = find(number);
    return p && p->connected;
}

bool mst_branch::phy_powered(u8 number) const
{
    const port* p = find(number);
    return p && p->phy_powered;
}

// Counts monitors through the whole subtree; an unplugged port hides everything below it.
unsigned mst_branch::sink_count() const
{
    unsigned n = 0;
    for (const port& p : ports_) {
        if (!p.connected)
            continue;
        n += p.branch ? p.branch->sink_count() : p.sink ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Bandwidth.

// The first branch gets what the source trained (or could train); a
// branch further down what its upstream port offers.
u16 mst_branch::upstream_pbn() const
{
    if (root_ == this) {
        // Both registers must be nonzero for the trained values to count, so before training the
        // link's capability is used. As an example of the conversion, rate code 30 on 4 lanes
        // gives 30 x 27000 x 4 / 54000 = 60 per slot, and 60 x 64 = 3840 PBN.
        u8 rate = dpcd_byte(dpcd::link_bw_set), lanes = dpcd_byte(dpcd::lane_count_set) & 0x1f;
        if (rate && lanes)
            return link_pbn(rate, lanes);
        return link_pbn(effective_rate(config()), config().max_lanes);
    }
    return link_pbn(effective_rate(config()), config().max_lanes);
}

u16 mst_branch::full_pbn(const port& p) const
{
    if (!p.connected)
        return 0;
    const dp_sink* peer = p.branch ? static_cast<const dp_sink*>(p.branch.get()) : p.sink.get();
    if (!peer)
        return 0;
    // The slower of the two links limits the port: with 3840 PBN coming in and a peer capable of
    // 1920, the port offers 1920.
    return std::min(upstream_pbn(), link_pbn(effective_rate(peer->config()), peer->config().max_lanes));
}

// The stream named by vcpi is left out of the sum, so a new allocation for it replaces the old one
// instead of competing with it. On a 3840 port with 2000 for VCPI 1 and 1000 for VCPI 2, VCPI 1
// may grow to 2840. The result stops at 0 when the others already use more than the port now
// offers, as can happen after the link is trained lower.
u16 mst_branch::available_pbn(const port& p, u8 vcpi) const
{
    u32 used = 0;
    for (auto [v, pbn] : p.alloc)
        if (v != vcpi)
            used += pbn;
    u16 full = full_pbn(p);
    return used >= full ? 0 : static_cast<u16>(full - used);
}

// ---------------------------------------------------------------------------
// DPCD of the first branch.

u8 mst_branch::dpcd_read(u32 address, u64 now)
{
    if (root_ != this)
        return dp_sink::dpcd_read(address, now);
    // Shows the front message's current chunk; addresses beyond the chunk's end read 0. Reading
    // does not advance the queue, so the source may fetch a chunk in several reads or read it
    // again.
    if (in_window(address, dpcd::down_reply) && ready(down_out_, now)) {
        const auto& c = down_out_.front().chunks[down_out_.front().next];
        u32 at = address - dpcd::down_reply;
        return at < c.size() ? c[at] : 0;
    }
    if (in_window(address, dpcd::up_request) && ready(up_out_, now)) {
        const auto& c = up_out_.front().chunks[up_out_.front().next];
        u32 at = address - dpcd::up_request;
        return at < c.size() ? c[at] : 0;
    }
    // With no chunk ready the window reads zero rather than whatever bytes dp_sink has stored
    // there.
    if (in_window(address, dpcd::down_reply) || in_window(address, dpcd::up_request))
        return 0;
    // The two ready bits are derived from the queues at each read and never stored, so they cannot
    // disagree with what the windows show.
    if (address == dpcd::device_service_irq || address == dpcd::service_irq_esi0)
        return static_cast<u8>(dp_sink::dpcd_read(address, now) | (ready(down_out_, now) ? dpcd::irq_down_reply_ready : 0) |
                               (ready(up_out_, now) ? dpcd::irq_up_request_ready : 0));
    // Only the low six bits are replaced by the count of the tree; the top two keep the value from
    // dp_sink.
    if (address == dpcd::sink_count || address == dpcd::sink_count_esi)
        return static_cast<u8>((dp_sink::dpcd_read(address, now) & 0xc0) | (sink_count() & 0x3f));
    if (address == dpcd::payload_table_status)
        return payload_status_;
    // The table starts at slot 1: the first address reads slots_[1] and the last of the 63 reads
    // slots_[63].
    if (address >= dpcd::payload_table && address < dpcd::payload_table + vc_slots)
        return slots_[address - dpcd::payload_table + 1];
    return dp_sink::dpcd_read(address, now);
}

void mst_branch::dpcd_write(u32 address, const u8* bytes, size_t n, u64 now)
{
    // Has to come first, because take_chunk and payload_update read the written bytes back through
    // dpcd_byte.
    dp_sink::dpcd_write(address, bytes, n, now);
    if (root_ != this)
        return;
    for (size_t i = 0; i < n; i++) {
        u32 a = address + static_cast<u32>(i);
        if (a == dpcd::device_service_irq || a == dpcd::service_irq_esi0) {
            // Writing the bit as 1 acknowledges the chunk. The ready test keeps an early or
            // repeated clear from dropping a chunk the source has not been able to see yet.
            if ((bytes[i] & dpcd::irq_down_reply_ready) && ready(down_out_, now))
                consume(down_out_, now);
            if ((bytes[i] & dpcd::irq_up_request_ready) && ready(up_out_, now))
                consume(up_out_, now);
        } else if (a == dpcd::payload_table_status && (bytes[i] & dpcd::payload_table_updated)) {
            // Clears the whole status, including the ACT handled bit, so the source can wait for a
            // fresh update and then a fresh ACT.
            payload_status_ = 0;
        }
    }
    // Tests for overlap, since a write may start before the window or run past its end; take_chunk
    // cuts it down to the window.
    if (address < dpcd::down_request + dpcd::window_size && address + n > dpcd::down_request)
        take_chunk(down_in_, dpcd::down_request, address, n, now, false);
    if (address < dpcd::up_reply + dpcd::window_size && address + n > dpcd::up_reply)
        take_chunk(up_in_, dpcd::up_reply, address, n, now, true);
    // Writing the count is what starts the update, so the ID and start slot must be written before
    // it or in the same write.
    if (address <= dpcd::payload_allocate_count && address + n > dpcd::payload_allocate_count)
        payload_update(now);
}

// A window write: the chunk is complete once its last byte (as its header
// gives the length) has been written.
void mst_branch::take_chunk(incoming& in, u32 window, u32 address, size_t n, u64 now, bool up_reply)
{
    // Only the part of the write inside the window is copied; bytes from earlier writes stay in
    // the chunk buffer, which lets a chunk arrive in pieces.
    u32 first = std::max(address, window);
    u32 last = std::min<u32>(address + static_cast<u32>(n), window + dpcd::window_size);
    for (u32 a = first; a < last; a++)
        in.chunk[a - window] = dpcd_byte(a);
    // Fails while the header is incomplete as well as when it is damaged. In both cases nothing is
    // consumed and later writes are tried again.
    auto h = sb::decode_header(in.chunk.data(), in.chunk.size());
    if (!h || h->body_len == 0)
        return;
    size_t end = h->size() + h->body_len;
    // The write must contain the chunk's last byte, so each chunk is handled once. With a 3-byte
    // header and a body length of 20 the end is 23: a 16-byte write returns here, the next write
    // at offset 16 completes the chunk, and one starting at offset 23 or later is ignored.
    if (end > sb::max_chunk || last < window + end || first >= window + end)
        return;  // the chunk's last byte is still to come
    const u8* body = in.chunk.data() + h->size();
    // The body length includes the closing CRC byte, which is checked below but not kept in the
    // message.
    size_t len = h->body_len - 1u;
    // A starting chunk discards any unfinished message, so a source that gave up midway can simply
    // begin again.
    if (h->somt) {
        in.body.clear();
        in.first = h;
        in.bad_crc = false;
    } else if (!in.first) {
        return;  // a continuation without a start
    }
    // The flag sticks until the message ends, so one damaged chunk makes the whole message be
    // answered with a NAK, and only after its last chunk.
    if (sb::crc8(body, len) != body[len])
        in.bad_crc = true;
    in.body.insert(in.body.end(), body, body + len);
    if (!h->eomt)
        return;
    // The reply is routed by the first chunk's header. The reassembly state is emptied before the
    // message is handled, leaving the window ready for the next one.
    sb::header start = *in.first;
    std::vector<u8> msg = std::move(in.body);
    bool bad = in.bad_crc;
    in.body.clear();
    in.first.reset();
    // An up reply is only counted and logged. It does not advance the up request queue; clearing
    // the ready bit does that.
    if (up_reply) {
        up_replies_++;
        note(now, "sideband up reply " + sb::describe(msg, true));
        return;
    }
    message(start, msg, bad, now);
}

void mst_branch::queue(std::deque<outgoing>& q, outgoing o, u64 now)
{
    q.push_back(std::move(o));
    // The interrupt is raised here only if the message is at the front. For one that has to wait,
    // consume raises it when its turn comes.
    if (q.size() == 1) {
        q.front().ready_at = std::max(q.front().ready_at, now);
        irq_hpd(q.front().ready_at);
    }
}

// The source cleared a ready bit: the next chunk (or message) follows.
void mst_branch::consume(std::deque<outgoing>& q, u64 now)
{
    outgoing& o = q.front();
    // The reference o is dead once the message is popped, so the code after this goes through
    // q.front() again.
    if (++o.next == o.chunks.size())
        q.pop_front();
    if (q.empty())
        return;
    // Leaves a gap before the next chunk shows, so the ready bit reads clear in between. A
    // following message that is still being prepared keeps its own later time.
    q.front().ready_at = std::max(q.front().ready_at, now + hop_ns);
    irq_hpd(q.front().ready_at);
}

void mst_branch::notify_up(std::vector<u8> body, u64 now)
{
    u8 ctrl = dpcd_byte(dpcd::mstm_ctrl);
    // Both enable bits are required. Without them the notification is dropped, not held back until
    // the source enables it.
    if ((ctrl & (dpcd::mst_enable | dpcd::up_request_enable)) != (dpcd::mst_enable | dpcd::up_request_enable))
        return;
    sb::header h;
    h.lct = 1;
    h.lcr = 6;
    h.broadcast = true;
    note(now + message_ns, "sideband up request " + sb::describe(body, false));
    queue(up_out_, {sb::split(h, body), 0, now + message_ns}, now);
}

// A whole request: route it by its relative address, answer from the
// branch it names (a broken path is answered by the last branch reached).
void mst_branch::message(const sb::header& h, const std::vector<u8>& body, bool bad_crc, u64 now)
{
    note(now, "sideband down request " + path_text(h) + (h.broadcast ? " broadcast " : " ") + sb::describe(body, false));
    u64 busy = message_ns;
    std::vector<u8> reply;
    u8 type = body.empty() ? 0 : body[0] & 0x7f;
    sb::header rh = h;
    // A damaged or empty message is answered by the first branch without any routing, so it cannot
    // change state further down.
    if (bad_crc || body.empty()) {
        reply = nak_reply(type, sb::nak::crc_failure);
    } else if (h.broadcast) {
        // A broadcast is handled at this branch with no path, and its reply is addressed as coming
        // from the first branch.
        rh.lct = 1;
        rh.lcr = 0;
        rh.rad = {};
        reply = handle(body, {}, now, busy);
    } else {
        std::vector<hop> path;
        mst_branch* b = this;
        // LCT 3 with RAD 2, 1 leaves this branch by port 2 and the next one by port 1. The path
        // then holds those two hops and the delay is 50'000 + 2 x 10'000 = 70'000 ns. A missing,
        // unplugged or branchless port ends the walk, and the NAK names that port.
        for (size_t i = 1; i < h.lct && b; i++) {
            port* p = b->find(h.hop(i));
            if (!p || !p->connected || !p->branch) {
                reply = b->nak_reply(type, sb::nak::link_failure, h.hop(i));
                b = nullptr;
                break;
            }
            path.push_back({b, p});
            b = p->branch.get();
            busy += hop_ns;
        }
        if (b)
            reply = b->handle(body, path, now, busy);
        rh.lcr = static_cast<u8>(h.lct - 1);
    }
    rh.broadcast = false;
    // Runs after the request has been carried out, so withholding or changing the reply does not
    // undo its effect, such as an allocation. Chunks are cut afterwards, from the changed body.
    if (reply_filter) {
        reply_filter(type, reply);
        if (reply.empty()) {
            note(now + busy, "sideband down reply withheld");
            return;
        }
    }
    note(now + busy, "sideband down reply " + path_text(rh) + " " + sb::describe(reply, true));
    queue(down_out_, {sb::split(rh, reply), 0, now + busy}, now);
}

// ---------------------------------------------------------------------------
// Requests at any branch.

std::vector<u8> mst_branch::nak_reply(u8 type, u8 reason, u8 data) const
{
    // The body is 19 bytes long: the type with the NAK bit, 16 bytes of this branch's GUID, the
    // reason and one data byte.
    std::vector<u8> r{static_cast<u8>(reply_nak | type)};
    auto g = guid();
    r.insert(r.end(), g.begin(), g.end());
    r.push_back(reason);
    r.push_back(data);
    return r;
}

std::vector<u8> mst_branch::link_address_reply() const
{
    std::vector<u8> r{sb::req::link_address};
    auto g = guid();
    r.insert(r.end(), g.begin(), g.end());
    // The input port is included in the count. It takes two bytes and every output port takes 20,
    // so a branch with two outputs answers with 18 + 2 + 40 = 60 bytes.
    r.push_back(static_cast<u8>(1 + ports_.size()));
    // The input port faces the source.
    r.push_back(static_cast<u8>(0x80 | sb::pdt::source_or_sst << 4));
    r.push_back(0x40);
    for (const port& p : ports_) {
        u8 pdt = sb::pdt::none;
        bool mcs = false;
        const dp_sink* peer = nullptr;
        if (p.connected && p.branch) {
            pdt = sb::pdt::mst_branching;
            mcs = true;
            peer = p.branch.get();
        } else if (p.connected && p.sink) {
            pdt = sb::pdt::sst_sink;
            peer = p.sink.get();
        }
        r.push_back(static_cast<u8>(pdt << 4 | p.number));
        r.push_back(static_cast<u8>((mcs ? 0x80 : 0) | (peer ? 0x40 : 0)));
        r.push_back(peer ? peer->config().revision : 0);
        // Only a connected branch reports a GUID here; for a monitor or an empty port the 16 bytes
        // stay zero but must still be sent to keep the layout.
        std::array<u8, 16> pg{};
        if (p.connected && p.branch)
            pg = p.branch->guid();
        r.insert(r.end(), pg.begin(), pg.end());
        r.push_back(peer ? 0x11 : 0x00);  // one SDP stream, one sink
    }
    return r;
}

void mst_branch::clear_payloads()
{
    // Unplugged branches are cleared too, so they hold no old allocations when they come back.
    for (port& p : ports_) {
        p.alloc.clear();
        if (p.branch)
            p.branch->clear_payloads();
    }
}

// The body must not be empty, which message ensures. On return busy_ns may have grown by the time
// spent on the I2C bus, and the caller uses it to date the reply.
std::vector<u8> mst_branch::handle(const std::vector<u8>& b, const std::vector<hop>& path, u64 now, u64& busy_ns)
{
    u8 type = b[0] & 0x7f;
    size_t n = b.size();
    auto bad = [&] { return nak_reply(type, sb::nak::bad_param); };
    // Most requests carry the port in the high half of byte 1. A null p means the body is too
    // short or this branch lacks that port; the cases that need a port test it themselves.
    port* p = n >= 2 ? find(b[1] >> 4) : nullptr;
    switch (type) {
    case sb::req::get_msg_transaction_version:
        return {type, 0x01};
    case sb::req::link_address:
        return link_address_reply();
    case sb::req::clear_payload_id_table:
        // Goes through root_, so the entire tree and the slot table are cleared even if the
        // request was addressed to a lower branch.
        root_->clear_payloads();
        root_->slots_ = {};
        return {type};
    case sb::req::enum_path_resources: {
        if (!p)
            return bad();
        u16 full = full_pbn(*p), avail = available_pbn(*p, 0);
        bool fec = p->connected && (p->branch || p->sink) &&
                   (p->branch ? p->branch->config().fec : p->sink->config().fec);
        return {type, static_cast<u8>(p->number << 4 | (fec ? 1 : 0)), static_cast<u8>(full >> 8), static_cast<u8>(full),
                static_cast<u8>(avail >> 8), static_cast<u8>(avail)};
    }
    case sb::req::allocate_payload: {
        if (!p || n < 5)
            return bad();
        u8 vcpi = b[2] & 0x7f;
        u16 pbn = static_cast<u16>(b[3] << 8 | b[4]);
        std::vector<hop> all = path;
        all.push_back({this, p});
        // All hops are checked before the loop below changes one, so a refusal leaves the path as
        // it was. The NAK comes from the first branch on the path that lacks room. A PBN of 0
        // frees the stream and needs no check.
        if (pbn) {
            for (const hop& h : all)
                if (h.branch->available_pbn(*h.out, vcpi) < pbn)
                    return h.branch->nak_reply(type, sb::nak::no_resources);
        }
        for (const hop& h : all) {
            if (pbn)
                h.out->alloc[vcpi] = pbn;
            else
                h.out->alloc.erase(vcpi);
        }
        return {type, static_cast<u8>(p->number << 4), vcpi, static_cast<u8>(pbn >> 8), static_cast<u8>(pbn)};
    }
    case sb::req::query_payload: {
        if (!p || n < 3)
            return bad();
        auto it = p->alloc.find(b[2] & 0x7f);
        u16 pbn = it == p->alloc.end() ? 0 : it->second;
        return {type, static_cast<u8>(p->number << 4), static_cast<u8>(pbn >> 8), static_cast<u8>(pbn)};
    }
    case sb::req::power_up_phy:
    case sb::req::power_down_phy:
        if (!p)
            return bad();
        p->phy_powered = type == sb::req::power_up_phy;
        return {type, static_cast<u8>(p->number << 4)};
    case sb::req::remote_dpcd_read:
    case sb::req::remote_dpcd_write: {
        if (!p || n < 5)
            return bad();
        dp_sink* peer = p->branch ? static_cast<dp_sink*>(p->branch.get()) : p->sink.get();
        if (!p->connected || !peer)
            return nak_reply(type, sb::nak::dpcd_fail);
        // The address has 20 bits: four from the low half of byte 1, then bytes 2 and 3. Bytes
        // 0x10, 0x02, 0x00 mean port 1, address 0x00200.
        u32 address = (b[1] & 0xfu) << 16 | b[2] << 8 | b[3];
        u8 count = b[4];
        u64 t = now + busy_ns;  // when the request reaches the peer
        if (type == sb::req::remote_dpcd_write) {
            // The declared count must match the body exactly, which also keeps the write from
            // reading past its end.
            if (n != 5u + count)
                return bad();
            peer->dpcd_write(address, b.data() + 5, count, t);
            return {type, static_cast<u8>(p->number)};
        }
        std::vector<u8> r{type, static_cast<u8>(p->number), count};
        for (u32 i = 0; i < count; i++)
            r.push_back(peer->dpcd_read((address + i) & 0xfffff, t));
        return r;
    }
    case sb::req::remote_i2c_read:
    case sb::req::remote_i2c_write: {
        if (!p)
            return bad();
        // The DDC bus belongs to a monitor, so a port with a branch behind it is refused as well.
        if (!p->connected || !p->sink)
            return nak_reply(type, sb::nak::i2c_nak);
        i2c_line_master& m = p->sink->ddc_master();
        // Moves the bus forward to when the request arrives before the start time is taken, so
        // only the transfer itself is added to busy_ns.
        m.catch_up(now + busy_ns);
        u64 start = m.now();
        auto finish = [&] {
            m.stop();
            busy_ns += m.time() - start;
        };
        if (type == sb::req::remote_i2c_write) {
            if (n < 4 || n != 4u + b[3])
                return bad();
            m.start();
            bool ok = m.address(b[2] & 0x7f, false);
            // Stops at the first byte that is not acknowledged; the stop condition still follows,
            // so the bus is released either way.
            for (size_t i = 0; ok && i < b[3]; i++)
                ok = m.write(b[4 + i]);
            finish();
            return ok ? std::vector<u8>{type, static_cast<u8>(p->number)} : nak_reply(type, sb::nak::i2c_nak);
        }
        // The low two bits of byte 1 give the number of writes before the read, each laid out as
        // address, length, data and a flag byte. With one write of one byte, the entry spans bytes
        // 2 to 5 and the read's address and count are at 6 and 7.
        size_t at = 2;
        for (u32 t = 0; t < (b[1] & 3u); t++) {
            // The length byte must be known to exist before it is used to check that the rest of
            // the entry, flag byte included, fits.
            if (at + 2 > n || at + 3 + b[at + 1] > n)
                return bad();
            u8 len = b[at + 1];
            m.start();
            bool ok = m.address(b[at] & 0x7f, false);
            for (size_t i = 0; ok && i < len; i++)
                ok = m.write(b[at + 2 + i]);
            if (!ok) {
                finish();
                // The NAK's data is the index of the write that failed; a failure of the final
                // read reports the number of writes instead.
                return nak_reply(type, sb::nak::i2c_nak, static_cast<u8>(t));
            }
            // Without a stop, the next start is a repeated start, so an offset just written to a
            // device still applies to the read after it.
            if (!(b[at + 2 + len] & no_stop_flag))
                m.stop();
            at += 3 + len;
        }
        if (at + 2 > n)
            return bad();
        u8 count = b[at + 1];
        m.start();
        if (!m.address(b[at] & 0x7f, true)) {
            finish();
            return nak_reply(type, sb::nak::i2c_nak, static_cast<u8>(b[1] & 3));
        }
        std::vector<u8> r{type, static_cast<u8>(p->number), count};
        for (u32 i = 0; i < count; i++)
            r.push_back(m.read(i + 1 < count));
        finish();
        return r;
    }
    default:
        return bad();
    }
}

// ---------------------------------------------------------------------------
// Plugging, the payload table, ACT.

bool mst_branch::plug(u8 number, bool connected, u64 now)
{
    port* p = find(number);
    if (!p)
        return false;
    // No change means no notification, yet the call succeeds because the port exists.
    if (p->connected == connected)
        return true;
    p->connected = connected;
    // Frees what this port itself had allocated; the allocations of other branches are not
    // touched.
    if (!connected)
        p->alloc.clear();
    u8 pdt = !connected ? sb::pdt::none : p->branch ? sb::pdt::mst_branching : p->sink ? sb::pdt::sst_sink : sb::pdt::none;
    bool mcs = connected && p->branch;
    bool ddps = pdt != sb::pdt::none;
    std::vector<u8> body{sb::req::connection_status_notify, static_cast<u8>(p->number << 4)};
    auto g = guid();
    body.insert(body.end(), g.begin(), g.end());
    body.push_back(static_cast<u8>((ddps ? 0x20 : 0) | (mcs ? 0x10 : 0) | pdt));
    // Only the root has an up request window, so a lower branch hands its message there; the GUID
    // in the body tells the source which branch it came from.
    root_->notify_up(std::move(body), now);
    return true;
}

bool mst_branch::resource_status(u8 number, u16 available_pbn, u64 now)
{
    port* p = find(number);
    if (!p)
        return false;
    // The figure is announced exactly as passed in. It is not compared with the port's real
    // bandwidth and changes no state.
    std::vector<u8> body{sb::req::resource_status_notify, static_cast<u8>(p->number << 4)};
    auto g = guid();
    body.insert(body.end(), g.begin(), g.end());
    body.push_back(static_cast<u8>(available_pbn >> 8));
    body.push_back(static_cast<u8>(available_pbn));
    root_->notify_up(std::move(body), now);
    return true;
}

// A write of the allocation triple: count 0 removes the VC and closes the
// gap; {0, 0, 63} clears the whole table.
void mst_branch::payload_update(u64)
{
    u8 id = dpcd_byte(dpcd::payload_allocate_set) & 0x7f;
    u8 start = dpcd_byte(dpcd::payload_allocate_start) & 0x3f;
    u8 count = dpcd_byte(dpcd::payload_allocate_count) & 0x3f;
    if (id == clear_all_id && start == 0 && count == vc_slots) {
        slots_ = {};
    } else if (id != clear_all_id) {
        // Gathers the slots of the other streams in order. When stream 1 in slots 1 to 10 is
        // removed, stream 2 moves from slots 11 to 20 down to 1 to 10.
        std::vector<u8> rest;
        for (u8 s = 1; s <= vc_slots; s++)
            if (slots_[s] && slots_[s] != id)
                rest.push_back(slots_[s]);
        if (count == 0) {
            slots_ = {};
            std::copy(rest.begin(), rest.end(), slots_.begin() + 1);
        } else {
            // The stream's old slots are released first, so a shorter or moved allocation leaves
            // none behind.
            for (u8& s : slots_)
                if (s == id)
                    s = 0;
            // Slot 0 is never assigned and the range is cut at 63: start 60 with count 10 fills
            // slots 60 to 63.
            for (u32 s = start; s < start + count && s <= vc_slots; s++)
                if (s)
                    slots_[s] = id;
        }
    }
    // Reported for every triple, even one with ID 0 that left the table alone, so a source polling
    // the status does not hang. The change counts as applied only after act.
    payload_status_ |= dpcd::payload_table_updated;
    act_pending_ = true;
}

void mst_branch::act()
{
    payload_status_ |= dpcd::act_handled;
    act_pending_ = false;
}

}  // namespace sim
