// A DisplayPort MST branch device (a hub or a daisy-chained monitor's
// branch), from the DisplayPort standard. The first branch behind a port
// is a DP sink (dp_sink) with MST capability whose DPCD carries the
// sideband message windows, the event status indicators (ESI), the VC
// payload table and its update and ACT status; branches further down are
// reached only through sideband messages routed by relative address.
//
// Requests written to the down-request window are reassembled from their
// chunks (both CRCs checked: a bad header CRC drops the chunk, a bad body
// CRC is NAKed), routed to the branch their LCT and RAD name, and answered
// a little later in the down-reply window, chunk by chunk: each chunk sets
// DOWN_REP_MSG_RDY and asks for IRQ_HPD, and the next shows once the source
// clears the bit. Served: LINK_ADDRESS, ENUM_PATH_RESOURCES,
// ALLOCATE_PAYLOAD (along the path), QUERY_PAYLOAD, CLEAR_PAYLOAD_ID_TABLE
// (broadcast), REMOTE_DPCD_READ/WRITE, REMOTE_I2C_READ/WRITE (to a
// monitor's DDC bus), POWER_UP/DOWN_PHY, GET_MSG_TRANSACTION_VERSION.
// Plugging or unplugging what sits behind a port sends a
// CONNECTION_STATUS_NOTIFY up request (when the source enabled them) through
// the up-request window with UP_REQ_MSG_RDY and IRQ_HPD.
#pragma once

#include "dp_sink.h"
#include "mst_sideband.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct mst_port_config;

struct mst_branch_config {
    dp_sink_config link;              // the branch's own DPCD and link training
    std::array<u8, 16> guid{};        // all zero: the source has to give it one
    std::vector<mst_port_config> ports;
};

// An output port (1-15) and what is plugged into it: a monitor or a
// further branch.
struct mst_port_config {
    u8 number = 1;
    bool connected = true;
    std::optional<dp_sink_config> sink;
    std::vector<mst_branch_config> branch;  // at most one
};

// A GUID of the model's own: "QSIM", then the seed.
std::array<u8, 16> make_guid(u32 seed);

// A path of output ports written "2.1" (port 2 of the hub, then port 1 of
// the branch behind it); nothing unless every number is 1 to 15.
std::optional<std::vector<u8>> parse_port_path(const std::string& text);
// Whether a hub's description has an output port at the end of the path.
bool has_port(const mst_branch_config& hub, const std::vector<u8>& path);

class mst_branch : public dp_sink {
public:
    static constexpr u64 message_ns = 50'000;  // a branch takes this long to answer
    static constexpr u64 hop_ns = 10'000;      // and this long per hop down the tree

    explicit mst_branch(const mst_branch_config& c);
    ~mst_branch() override;

    u8 dpcd_read(u32 address, u64 now) override;
    void dpcd_write(u32 address, const u8* bytes, size_t n, u64 now) override;

    // The tree.
    u8 lct() const { return lct_; }
    std::array<u8, 16> guid() const;
    // What sits behind an output port (null: nothing, or of the other kind).
    mst_branch* branch_at(u8 port);
    dp_sink* sink_at(u8 port);
    // Plugs or unplugs the device behind an output port; false for a port
    // the branch does not have.
    bool plug(u8 port, bool connected, u64 now);
    // The branch at the end of a path of output ports from this one.
    mst_branch* follow(const std::vector<u8>& ports);
    // Tells the source how much bandwidth an output port has left
    // (RESOURCE_STATUS_NOTIFY); false for a port the branch does not have.
    bool resource_status(u8 port, u16 available_pbn, u64 now);

    // A misbehaving firmware (set on the first branch): sees each down
    // reply's body with the type of the request it answers before it is
    // sent, and may change it, or empty it to send nothing at all.
    std::function<void(u8 request_type, std::vector<u8>& reply)> reply_filter;

    // State the source set up.
    u32 allocated_pbn(u8 port) const;
    bool phy_powered(u8 port) const;
    // The first branch's VC payload table: the VCPI of a time slot (1-63).
    u8 payload_slot(u8 slot) const { return slot < slots_.size() ? slots_[slot] : 0; }
    // The VCPI of the stream allocated through an output port (0: none);
    // whether something is plugged into it.
    u8 stream_vcpi(u8 port) const;
    bool port_connected(u8 port) const;
    // The source sent the allocation change trigger.
    void act();
    // The last change of the payload table was followed by an ACT.
    bool payload_applied() const { return !act_pending_; }
    unsigned up_replies() const { return up_replies_; }
    unsigned sink_count() const;

private:
    struct port {
        u8 number = 0;
        bool connected = false;
        std::unique_ptr<dp_sink> sink;
        std::unique_ptr<mst_branch> branch;
        bool phy_powered = true;
        std::map<u8, u16> alloc;  // VCPI -> PBN
    };
    // A message on its way out, chunk by chunk.
    struct outgoing {
        std::vector<std::vector<u8>> chunks;
        size_t next = 0;
        u64 ready_at = 0;
    };
    struct incoming {
        std::array<u8, sideband::max_chunk> chunk{};
        std::vector<u8> body;
        std::optional<sideband::header> first;
        bool bad_crc = false;
    };
    // A branch on a request's path and the port it goes out of.
    struct hop {
        mst_branch* branch;
        port* out;
    };

    mst_branch(const mst_branch_config& c, mst_branch* root, u8 lct, const std::array<u8, 8>& rad);
    void build(const mst_branch_config& c);
    port* find(u8 number);
    const port* find(u8 number) const;
    u16 upstream_pbn() const;
    u16 full_pbn(const port& p) const;
    u16 available_pbn(const port& p, u8 vcpi) const;

    // The first branch's side of the windows.
    void take_chunk(incoming& in, u32 window, u32 address, size_t n, u64 now, bool up_reply);
    void message(const sideband::header& h, const std::vector<u8>& body, bool bad_crc, u64 now);
    void queue(std::deque<outgoing>& q, outgoing o, u64 now);
    bool ready(const std::deque<outgoing>& q, u64 now) const { return !q.empty() && q.front().ready_at <= now; }
    void consume(std::deque<outgoing>& q, u64 now);
    void notify_up(std::vector<u8> body, u64 now);
    void payload_update(u64 now);

    // Any branch: one request addressed to it.
    std::vector<u8> handle(const std::vector<u8>& body, const std::vector<hop>& path, u64 now, u64& busy_ns);
    std::vector<u8> nak_reply(u8 type, u8 reason, u8 data = 0) const;
    std::vector<u8> link_address_reply() const;
    void clear_payloads();

    mst_branch* root_;
    u8 lct_;
    std::array<u8, 8> rad_{};
    std::vector<port> ports_;
    // First branch only.
    incoming down_in_, up_in_;
    std::deque<outgoing> down_out_, up_out_;
    std::array<u8, 64> slots_{};
    u8 payload_status_ = 0;
    bool act_pending_ = false;
    unsigned up_replies_ = 0;
};

}  // namespace sim
