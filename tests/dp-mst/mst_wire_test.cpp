// The sideband wire format: the worked chunks as the send path writes them
// into the down-request window, chunking by the destination's depth,
// reassembly of chunks the branch model's encoder made, the limits a
// one-byte body length sets on requests and replies, and replies and up
// requests cut short.
#include "tests/dp-mst/mst_fixture.h"

#include "devices/mst_sideband.h"
#include "drivers/gpu/drm/drm_dp_mst_internal.h"

#include <drm/drm_dp_mst_helper.h>
#include <vantu/mutex.h>
#include <vantu/slab.h>

#include <cstring>
#include <string>

using namespace vmod;
namespace sb = sim::sideband;

namespace {

class MstWire : public MstTest {};

// A register file that also answers the receiver capabilities, so that a
// manager can be switched on against it.
struct wire_rig {
    dpcd_register_file regs;
    aux_link link{"AUX B/wire"};
    mst_manager mgr{};
};

// Chunks of one message in the order sent to the window, as the register
// file's writes at 0x1000 show them one at a time.
std::vector<std::vector<u8>> wire_send_all(mst_manager* mgr, wire_rig* rig, sideband_tx_msg* txmsg)
{
    std::vector<std::vector<u8>> chunks;
    mutex_guard guard(&mgr->qlock);
    for (int i = 0; i < 8; i++) {
        size_t before = rig->link.seen.size();
        int ret = sideband_tx_send_chunk(mgr, txmsg, false);
        EXPECT_GE(ret, 0);
        std::vector<u8> c;
        for (size_t s = before; s < rig->link.seen.size(); s++)
            if (rig->link.seen[s].req == DP_AUX_NATIVE_WRITE)
                c.insert(c.end(), rig->link.seen[s].bytes.begin(), rig->link.seen[s].bytes.end());
        chunks.push_back(c);
        if (ret != 0)
            break;
    }
    return chunks;
}

// A reassembly buffer fed with chunks: whether every chunk was taken.
bool wire_feed(sideband_msg* msg, const std::vector<std::vector<u8>>& chunks)
{
    for (const auto& c : chunks)
        if (!sideband_msg_feed_chunk(msg, c.data(), c.size()))
            return false;
    return true;
}

std::vector<u8> wire_link_address_reply(int ports)
{
    std::vector<u8> b{DP_LINK_ADDRESS};
    for (int i = 0; i < 16; i++)
        b.push_back(static_cast<u8>(0xa0 + i));
    b.push_back(static_cast<u8>(ports));
    b.push_back(0x90);  // input port 0, source
    b.push_back(0x40);
    for (int p = 1; p < ports; p++) {
        b.push_back(static_cast<u8>(DP_PEER_DEVICE_SST_SINK << 4 | p));
        b.push_back(0x40);  // DDPS
        b.push_back(0x12);
        for (int i = 0; i < 16; i++)
            b.push_back(static_cast<u8>(p));
        b.push_back(0x11);
    }
    return b;
}

}  // namespace

// The two worked chunks, from the send path into the down-request window:
// LINK_ADDRESS to the first branch and the broadcast path message that
// clears the payload table.
TEST_F(MstWire, WorkedChunksReachTheDownRequestWindowBitExactly)
{
    run_kms([&](drm_dev* dev) {
        auto rig = std::make_unique<wire_rig>();
        rig->link.device = &rig->regs;
        drm_dp_aux_setup(&rig->link.aux);
        ASSERT_EQ(drm_dp_mst_manager_init(&rig->mgr, dev, &rig->link.aux, 16, 4, 4, 540000, 1), 0);
        mst_branch* first = mst_branch_create(1, nullptr);
        ASSERT_NE(first, nullptr);
        struct {
            u8 type;
            bool path;
            std::vector<u8> chunk;
        } cases[] = {
            {DP_LINK_ADDRESS, false, {0x10, 0x02, 0xcb, 0x01, 0xd5}},
            {DP_CLEAR_PAYLOAD_ID_TABLE, true, {0x16, 0xc2, 0xcf, 0x14, 0xac}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(drm_dp_mst_req_type_name(c.type));
            sideband_tx_msg* txmsg = sideband_tx_alloc(first);
            ASSERT_NE(txmsg, nullptr);
            txmsg->path_msg = c.path;
            sideband_req_body req = {};
            req.req_type = c.type;
            ASSERT_EQ(sideband_req_encode(&req, txmsg), 0);
            rig->link.forget();
            auto chunks = wire_send_all(&rig->mgr, rig.get(), txmsg);
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0], c.chunk);
            EXPECT_EQ(rig->link.seen.front().addr, DP_SIDEBAND_MSG_DOWN_REQ_BASE);
            EXPECT_EQ(txmsg->state, SIDEBAND_TX_SENT);
            kfree(txmsg);
        }
        mst_branch_ref_put(first);
        drm_dp_mst_manager_fini(&rig->mgr);
    });
}

// A 38-byte remote DPCD write (a 43-byte body) fits one chunk to a branch
// at LCT 3 but takes two at LCT 5; each chunk's header decodes with the
// branch model's decoder and every chunk's CRCs check out.
TEST_F(MstWire, ChunkRoomShrinksWithTheDestinationsDepth)
{
    run_kms([&](drm_dev* dev) {
        auto rig = std::make_unique<wire_rig>();
        rig->link.device = &rig->regs;
        drm_dp_aux_setup(&rig->link.aux);
        ASSERT_EQ(drm_dp_mst_manager_init(&rig->mgr, dev, &rig->link.aux, 16, 4, 4, 540000, 1), 0);
        std::vector<u8> data(38);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<u8>(i * 7);
        struct {
            u8 lct;
            std::vector<size_t> body_bytes;  // per chunk
        } cases[] = {{3, {43}}, {5, {42, 1}}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.lct);
            const u8 rad[8] = {0x21, 0x30};
            mst_branch* dst = mst_branch_create(c.lct, rad);
            sideband_tx_msg* txmsg = sideband_tx_alloc(dst);
            sideband_req_body req = {};
            req.req_type = DP_REMOTE_DPCD_WRITE;
            req.u.dpcd_write = {3, 0x12345, static_cast<u8>(data.size()), data.data()};
            ASSERT_EQ(sideband_req_encode(&req, txmsg), 0);
            EXPECT_EQ(txmsg->cur_len, 43);
            rig->link.forget();
            auto chunks = wire_send_all(&rig->mgr, rig.get(), txmsg);
            ASSERT_EQ(chunks.size(), c.body_bytes.size());
            std::vector<u8> body;
            for (size_t i = 0; i < chunks.size(); i++) {
                auto h = sb::decode_header(chunks[i].data(), chunks[i].size());
                ASSERT_TRUE(h) << i;
                EXPECT_EQ(h->lct, c.lct);
                EXPECT_EQ(h->lcr, c.lct - 1);
                EXPECT_EQ(h->hop(1), 2);
                EXPECT_EQ(h->hop(2), 1);
                EXPECT_EQ(h->somt, i == 0);
                EXPECT_EQ(h->eomt, i + 1 == chunks.size());
                ASSERT_EQ(h->body_len, c.body_bytes[i] + 1);
                ASSERT_EQ(chunks[i].size(), h->size() + h->body_len);
                const u8* b = chunks[i].data() + h->size();
                EXPECT_EQ(sb::crc8(b, c.body_bytes[i]), b[c.body_bytes[i]]);
                body.insert(body.end(), b, b + c.body_bytes[i]);
            }
            std::vector<u8> want{DP_REMOTE_DPCD_WRITE, 0x31, 0x23, 0x45, 38};
            want.insert(want.end(), data.begin(), data.end());
            EXPECT_EQ(body, want);
            kfree(txmsg);
            mst_branch_ref_put(dst);
        }
        drm_dp_mst_manager_fini(&rig->mgr);
    });
}

// The CRCs against the branch model's own (the standard's polynomials),
// over every length a chunk can carry.
TEST_F(MstWire, CrcsMatchTheBranchModels)
{
    std::vector<u8> bytes(48);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<u8>(i * 37 + 11);
    for (size_t n = 0; n <= bytes.size(); n++) {
        EXPECT_EQ(drm_dp_sb_body_crc8(bytes.data(), n), sb::crc8(bytes.data(), n)) << n;
        EXPECT_EQ(drm_dp_sb_header_crc4(bytes.data(), n), sb::crc4(bytes.data(), n)) << n;
    }
}

// A LINK_ADDRESS reply of three ports in two chunks: the second carries no
// start and is appended; only the end makes the message whole.
TEST_F(MstWire, ARepliesChunksAreReassembledInOrder)
{
    run([&] {
        auto body = wire_link_address_reply(3);
        sb::header h;
        h.lct = 1;
        auto chunks = sb::split(h, body);
        ASSERT_EQ(chunks.size(), 2u);
        auto msg = std::make_unique<sideband_msg>();
        ASSERT_TRUE(sideband_msg_feed_chunk(msg.get(), chunks[0].data(), chunks[0].size()));
        EXPECT_TRUE(msg->got_start);
        EXPECT_FALSE(msg->got_end);
        ASSERT_TRUE(sideband_msg_feed_chunk(msg.get(), chunks[1].data(), chunks[1].size()));
        ASSERT_TRUE(msg->got_end);
        ASSERT_EQ(msg->body_len, body.size());
        auto reply = std::make_unique<sideband_reply_body>();
        ASSERT_TRUE(sideband_reply_parse(msg.get(), reply.get()));
        const auto& la = reply->u.link_addr;
        ASSERT_EQ(la.nports, 3);
        EXPECT_TRUE(la.ports[0].input_port);
        EXPECT_EQ(la.ports[2].port_number, 2);
        EXPECT_EQ(la.ports[2].peer_device_type, DP_PEER_DEVICE_SST_SINK);
        EXPECT_TRUE(la.ports[2].ddps);
        EXPECT_EQ(la.ports[2].dpcd_revision, 0x12);
        EXPECT_EQ(la.ports[2].peer_guid[15], 2);
        EXPECT_EQ(la.ports[2].num_sdp_streams, 1);
        EXPECT_EQ(la.guid[0], 0xa0);
    });
}

// Chunks no reassembly may take: a continuation without a start, a second
// start, a header cut short or with a wrong CRC, a zero first byte, a
// chunk longer than the window or than the bytes given, and a message that
// grows to 256 body bytes (its length would wrap to 0).
TEST_F(MstWire, HostileChunksAreRefused)
{
    run([&] {
        sb::header h;
        h.lct = 1;
        auto two = sb::split(h, wire_link_address_reply(3));
        std::vector<u8> bad_crc = two[0];
        bad_crc[2] ^= 0x01;
        std::vector<u8> long_chunk = two[0];
        long_chunk[1] = static_cast<u8>((long_chunk[1] & 0xc0) | 0x3f);  // 63 body bytes
        long_chunk[2] = static_cast<u8>((long_chunk[2] & 0xf0) | sb::crc4(long_chunk.data(), 5));
        std::vector<u8> body256(256, 0x5a);
        body256[0] = DP_REMOTE_DPCD_READ;
        std::vector<u8> body255(255, 0x5a);
        body255[0] = DP_REMOTE_DPCD_READ;
        struct {
            const char* what;
            std::vector<std::vector<u8>> chunks;
        } cases[] = {
            {"continuation first", {two[1]}},
            {"second start", {two[0], two[0]}},
            {"wrong header crc", {bad_crc}},
            {"zero first byte", {{0x00, 0x02, 0xcb, 0x01, 0xd5}}},
            {"header cut short", {{0x10, 0x02}}},
            {"body cut short", {std::vector<u8>(two[0].begin(), two[0].end() - 3)}},
            {"longer than a window", {long_chunk}},
            {"256 body bytes", sb::split(h, body256)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto msg = std::make_unique<sideband_msg>();
            EXPECT_FALSE(wire_feed(msg.get(), c.chunks));
            EXPECT_LE(msg->body_len, MST_BODY_LIMIT);
        }
        auto msg = std::make_unique<sideband_msg>();
        EXPECT_TRUE(wire_feed(msg.get(), sb::split(h, body255)));
        EXPECT_TRUE(msg->got_end);
        EXPECT_EQ(msg->body_len, 255);
    });
}

// A body whose CRC does not match is reported and still taken, as the
// branch's data has no other copy.
TEST_F(MstWire, AWrongBodyCrcIsReportedButTaken)
{
    run([&] {
        zuv_log_set_level(7);
        auto c = sb::split(sb::header{}, {DP_REMOTE_DPCD_WRITE, 0x03})[0];
        c.back() ^= 0xff;
        auto msg = std::make_unique<sideband_msg>();
        EXPECT_TRUE(sideband_msg_feed_chunk(msg.get(), c.data(), c.size()));
        EXPECT_EQ(msg->body_len, 2);
    });
    EXPECT_TRUE(board_has("wrong crc")) << board();
}

// Requests whose body would pass 255 bytes cannot be encoded; the longest
// that fit still can.
TEST_F(MstWire, RequestsLongerThanALengthByteAreRefused)
{
    run([&] {
        std::vector<u8> data(260, 0x11);
        struct {
            const char* what;
            sideband_req_body req;
            u32 len;  // 0: refused
        } cases[] = {
            {"dpcd write 250", {DP_REMOTE_DPCD_WRITE, {.dpcd_write = {1, 0, 250, data.data()}}}, 255},
            {"dpcd write 251", {DP_REMOTE_DPCD_WRITE, {.dpcd_write = {1, 0, 251, data.data()}}}, 0},
            {"i2c write 251", {DP_REMOTE_I2C_WRITE, {.i2c_write = {1, 0x50, 251, data.data()}}}, 255},
            {"i2c write 252", {DP_REMOTE_I2C_WRITE, {.i2c_write = {1, 0x50, 252, data.data()}}}, 0},
        };
        sideband_req_body i2c_read = {};
        i2c_read.req_type = DP_REMOTE_I2C_READ;
        i2c_read.u.i2c_read.num_transactions = 3;
        for (auto& t : i2c_read.u.i2c_read.transactions)
            t = {0x50, 80, data.data(), false, 0};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(sideband_req_encoded_len(&c.req), c.len);
            auto tx = std::make_unique<sideband_tx_msg>();
            EXPECT_EQ(sideband_req_encode(&c.req, tx.get()), c.len ? 0 : -EINVAL);
            if (c.len)
                EXPECT_EQ(tx->cur_len, c.len);
        }
        // Three writes of 80 bytes: 4 + 3 x 83 = 253; of 81: 256.
        EXPECT_EQ(sideband_req_encoded_len(&i2c_read), 253u);
        for (auto& t : i2c_read.u.i2c_read.transactions)
            t.num_bytes = 81;
        EXPECT_EQ(sideband_req_encoded_len(&i2c_read), 0u);
        i2c_read.u.i2c_read.num_transactions = 4;
        for (auto& t : i2c_read.u.i2c_read.transactions)
            t.num_bytes = 1;
        EXPECT_EQ(sideband_req_encoded_len(&i2c_read), 0u);
    });
}

// Replies and up requests cut short at every length: the fields past the
// cut stay zero and nothing is read past the body.
TEST_F(MstWire, ShortRepliesLeaveTheirFieldsZero)
{
    run([&] {
        struct {
            std::vector<u8> body;
            std::function<void(const sideband_reply_body&)> check;
        } cases[] = {
            {{DP_ENUM_PATH_RESOURCES, 0x31, 0x0a, 0x00},
             [](const sideband_reply_body& r) {
                 EXPECT_EQ(r.u.path_resources.port_number, 3);
                 EXPECT_TRUE(r.u.path_resources.fec_capable);
                 EXPECT_EQ(r.u.path_resources.full_payload_bw_number, 0x0a00);
                 EXPECT_EQ(r.u.path_resources.avail_payload_bw_number, 0);
             }},
            {{DP_ALLOCATE_PAYLOAD, 0x20, 0x05},
             [](const sideband_reply_body& r) {
                 EXPECT_EQ(r.u.allocate_payload.vcpi, 5);
                 EXPECT_EQ(r.u.allocate_payload.allocated_pbn, 0);
             }},
            {{DP_REMOTE_DPCD_READ, 0x01, 0x10, 0xaa, 0xbb},
             [](const sideband_reply_body& r) {
                 EXPECT_EQ(r.u.remote_read.num_bytes, 0);
                 EXPECT_EQ(r.u.remote_read.bytes[0], 0);
             }},
            {{DP_REMOTE_I2C_READ, 0x01},
             [](const sideband_reply_body& r) { EXPECT_EQ(r.u.remote_read.num_bytes, 0); }},
            {{DP_LINK_ADDRESS, 1, 2, 3},
             [](const sideband_reply_body& r) { EXPECT_EQ(r.u.link_addr.nports, 0); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(drm_dp_mst_req_type_name(c.body[0]));
            auto msg = std::make_unique<sideband_msg>();
            ASSERT_TRUE(wire_feed(msg.get(), sb::split(sb::header{}, c.body)));
            auto reply = std::make_unique<sideband_reply_body>();
            sideband_reply_parse(msg.get(), reply.get());
            c.check(*reply);
        }
        // A LINK_ADDRESS reply that lists 15 ports but carries 2 whole ones.
        auto la = wire_link_address_reply(3);
        la[17] = 15;
        auto msg = std::make_unique<sideband_msg>();
        ASSERT_TRUE(wire_feed(msg.get(), sb::split(sb::header{}, la)));
        auto reply = std::make_unique<sideband_reply_body>();
        sideband_reply_parse(msg.get(), reply.get());
        EXPECT_LE(reply->u.link_addr.nports, 3);

        // Up requests: a whole connection status, one cut before its flags,
        // and a type that is no notification.
        std::vector<u8> csn{DP_CONNECTION_STATUS_NOTIFY, 0x20};
        for (int i = 0; i < 16; i++)
            csn.push_back(static_cast<u8>(i + 1));
        csn.push_back(0x32);  // DDPS, MCS, branching
        auto up = std::make_unique<sideband_msg>();
        ASSERT_TRUE(wire_feed(up.get(), sb::split(sb::header{}, csn)));
        sideband_req_body req = {};
        ASSERT_TRUE(sideband_up_request_parse(up.get(), &req));
        EXPECT_EQ(req.u.conn_stat.port_number, 2);
        EXPECT_TRUE(req.u.conn_stat.displayport_device_plug_status);
        EXPECT_TRUE(req.u.conn_stat.message_capability_status);
        EXPECT_EQ(req.u.conn_stat.peer_device_type, DP_PEER_DEVICE_MST_BRANCHING);
        EXPECT_EQ(req.u.conn_stat.guid[15], 16);

        csn.resize(10);
        up = std::make_unique<sideband_msg>();
        ASSERT_TRUE(wire_feed(up.get(), sb::split(sb::header{}, csn)));
        req = {};
        EXPECT_FALSE(sideband_up_request_parse(up.get(), &req));
        EXPECT_FALSE(req.u.conn_stat.displayport_device_plug_status);

        up = std::make_unique<sideband_msg>();
        ASSERT_TRUE(wire_feed(up.get(), sb::split(sb::header{}, {DP_LINK_ADDRESS})));
        EXPECT_FALSE(sideband_up_request_parse(up.get(), &req));
    });
}

namespace {

// The dump of a decoded request, as the module's printer formats it.
std::string wire_dump(const sideband_req_body* req)
{
    static char text[2048];
    drm_dump_window window = {text, 0, sizeof(text) - 1, 0};
    drm_print_sink sink = drm_dump_window_sink(&window);
    sideband_req_print(req, 1, &sink);
    return std::string(text, window.offset);
}

sideband_req_body wire_req(u8 type)
{
    sideband_req_body r = {};
    r.req_type = type;
    return r;
}

}  // namespace

// Every request kind through the encoder (its bytes as the wire table lays
// them out), then the decoder and the dump: the dump shows the fields the
// request was made with, the bytes of writes included.
TEST_F(MstWire, EveryRequestKindDecodesToWhatWasEncoded)
{
    run([&] {
        static u8 one[] = {0x01};
        static u8 ddc[] = {0x6e, 0x51, 0x81};
        static u8 seg[] = {0x00};
        static u8 two[] = {0xaa, 0xbb};
        struct {
            sideband_req_body req;
            std::vector<u8> wire;
            const char* dump;
        } cases[] = {
            {wire_req(DP_LINK_ADDRESS), {0x01}, "\ttype=LINK_ADDRESS\n"},
            {[] { auto r = wire_req(DP_ENUM_PATH_RESOURCES); r.u.port_num.port_number = 5; return r; }(),
             {0x10, 0x50},
             "\ttype=ENUM_PATH_RESOURCES contents:\n\t\tport=5\n"},
            {[] { auto r = wire_req(DP_POWER_UP_PHY); r.u.port_num.port_number = 8; return r; }(),
             {0x24, 0x80},
             "\ttype=POWER_UP_PHY contents:\n\t\tport=8\n"},
            {[] { auto r = wire_req(DP_POWER_DOWN_PHY); r.u.port_num.port_number = 15; return r; }(),
             {0x25, 0xf0},
             "\ttype=POWER_DOWN_PHY contents:\n\t\tport=15\n"},
            // Three sinks: two in one byte, the odd one in the high nibble
            // of a last byte.
            {[] {
                 auto r = wire_req(DP_ALLOCATE_PAYLOAD);
                 r.u.allocate_payload = {3, 3, 0x7f, 0x1234, {1, 2, 3}};
                 return r;
             }(),
             {0x11, 0x33, 0x7f, 0x12, 0x34, 0x12, 0x30},
             "\ttype=ALLOCATE_PAYLOAD contents:\n\t\tport=3 vcpi=127 pbn=4660 sdp_streams=3 01 02 03\n"},
            {[] {
                 auto r = wire_req(DP_ALLOCATE_PAYLOAD);
                 r.u.allocate_payload = {1, 0, 2, 0, {}};
                 return r;
             }(),
             {0x11, 0x10, 0x02, 0x00, 0x00},
             "\ttype=ALLOCATE_PAYLOAD contents:\n\t\tport=1 vcpi=2 pbn=0 sdp_streams=0 \n"},
            {[] {
                 auto r = wire_req(DP_QUERY_PAYLOAD);
                 r.u.query_payload = {2, 9};
                 return r;
             }(),
             {0x12, 0x20, 0x09},
             "\ttype=QUERY_PAYLOAD contents:\n\t\tport=2 vcpi=9\n"},
            {[] {
                 auto r = wire_req(DP_REMOTE_DPCD_READ);
                 r.u.dpcd_read = {1, 0x12345, 16};
                 return r;
             }(),
             {0x20, 0x11, 0x23, 0x45, 0x10},
             "\ttype=REMOTE_DPCD_READ contents:\n\t\tport=1 dpcd_addr=12345 len=16\n"},
            {[] {
                 auto r = wire_req(DP_REMOTE_DPCD_WRITE);
                 r.u.dpcd_write = {3, 0x600, 1, one};
                 return r;
             }(),
             {0x21, 0x30, 0x06, 0x00, 0x01, 0x01},
             "\ttype=REMOTE_DPCD_WRITE contents:\n\t\tport=3 addr=00600 len=1: 01\n"},
            // Two writes before the read: the flags byte carries no-stop in
            // bit 4 and the delay in bits 3:0.
            {[] {
                 auto r = wire_req(DP_REMOTE_I2C_READ);
                 r.u.i2c_read.port_number = 4;
                 r.u.i2c_read.num_transactions = 2;
                 r.u.i2c_read.transactions[0] = {0x50, 1, seg, true, 5};
                 r.u.i2c_read.transactions[1] = {0x30, 2, two, false, 0};
                 r.u.i2c_read.read_i2c_device_id = 0x50;
                 r.u.i2c_read.num_bytes_read = 128;
                 return r;
             }(),
             {0x22, 0x42, 0x50, 0x01, 0x00, 0x15, 0x30, 0x02, 0xaa, 0xbb, 0x00, 0x50, 0x80},
             "\ttype=REMOTE_I2C_READ contents:\n\t\tport=4 num_tx=2 id=80 size=128:\n"
             "\t\t\t0: id=080 size=001 no_stop_bit=1 tx_delay=005: 00\n"
             "\t\t\t1: id=048 size=002 no_stop_bit=0 tx_delay=000: aa bb\n"},
            {[] {
                 auto r = wire_req(DP_REMOTE_I2C_WRITE);
                 r.u.i2c_write = {6, 0x37, 3, ddc};
                 return r;
             }(),
             {0x23, 0x60, 0x37, 0x03, 0x6e, 0x51, 0x81},
             "\ttype=REMOTE_I2C_WRITE contents:\n\t\tport=6 id=55 size=3: 6e 51 81\n"},
            {wire_req(DP_CLEAR_PAYLOAD_ID_TABLE), {0x14}, "\ttype=CLEAR_PAYLOAD_ID_TABLE contents:\n\t\t???\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(drm_dp_mst_req_type_name(c.req.req_type));
            auto tx = std::make_unique<sideband_tx_msg>();
            ASSERT_EQ(sideband_req_encode(&c.req, tx.get()), 0);
            EXPECT_EQ(std::vector<u8>(tx->body, tx->body + tx->cur_len), c.wire);

            // Bytes of the encoded body are the decoder's own copies: the
            // body may go before the decoded request does.
            sideband_req_body got;
            ASSERT_EQ(sideband_req_decode(tx.get(), &got), 0);
            std::memset(tx->body, 0xee, sizeof(tx->body));
            EXPECT_EQ(got.req_type, c.req.req_type);
            EXPECT_EQ(wire_dump(&got), c.dump);
            sideband_req_release(&got);
        }
    });
}

// Bodies the decoder must not take: each kind cut one byte short, and
// counts that claim bytes past the encoded length (the bytes behind it in
// the buffer are not the request's). Nothing decoded is left allocated.
TEST_F(MstWire, RequestBodiesCutShortAreNotDecoded)
{
    run([&] {
        struct {
            const char* what;
            std::vector<u8> body;
        } cases[] = {
            {"empty", {}},
            {"enum path resources", {DP_ENUM_PATH_RESOURCES}},
            {"allocate, no pbn", {DP_ALLOCATE_PAYLOAD, 0x10, 0x02, 0x00}},
            {"allocate, 3 sinks in 1 byte", {DP_ALLOCATE_PAYLOAD, 0x13, 0x02, 0x00, 0x10, 0x12}},
            {"query payload", {DP_QUERY_PAYLOAD, 0x20}},
            {"dpcd read", {DP_REMOTE_DPCD_READ, 0x10, 0x00, 0x00}},
            {"dpcd write, 4 of 2 bytes", {DP_REMOTE_DPCD_WRITE, 0x10, 0x00, 0x00, 0x04, 0x01, 0x02}},
            {"i2c write, no count", {DP_REMOTE_I2C_WRITE, 0x10, 0x50}},
            {"i2c write, 3 of 2 bytes", {DP_REMOTE_I2C_WRITE, 0x10, 0x50, 0x03, 0x01, 0x02}},
            {"i2c read, no read", {DP_REMOTE_I2C_READ, 0x10, 0x50}},
            {"i2c read, write cut", {DP_REMOTE_I2C_READ, 0x11, 0x50, 0x05, 0x01}},
            {"i2c read, second write's flags cut", {DP_REMOTE_I2C_READ, 0x12, 0x50, 0x01, 0x00, 0x00, 0x30, 0x01, 0x07}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto tx = std::make_unique<sideband_tx_msg>();
            std::memset(tx->body, 0x04, sizeof(tx->body));  // what lies behind the request
            std::copy(c.body.begin(), c.body.end(), tx->body);
            tx->cur_len = static_cast<u8>(c.body.size());
            sideband_req_body got;
            EXPECT_EQ(sideband_req_decode(tx.get(), &got), -EINVAL);
            // A failed decode holds nothing to free.
            if (got.req_type == DP_REMOTE_DPCD_WRITE)
                EXPECT_EQ(got.u.dpcd_write.bytes, nullptr);
            if (got.req_type == DP_REMOTE_I2C_WRITE)
                EXPECT_EQ(got.u.i2c_write.bytes, nullptr);
            if (got.req_type == DP_REMOTE_I2C_READ)
                for (const auto& t : got.u.i2c_read.transactions)
                    EXPECT_EQ(t.bytes, nullptr);
        }
    });
}

// A VCPI byte with bit 7 set cannot come from the encoder: the decoder
// warns with the line of the request kind.
TEST_F(MstWire, AVcpiWithBitSevenSetIsWarnedAbout)
{
    run([&] {
        struct {
            std::vector<u8> body;
            const char* warning;
        } cases[] = {
            {{DP_ALLOCATE_PAYLOAD, 0x10, 0x85, 0x00, 0x10}, "WARNING: at drivers/gpu/drm/drm_dp_mst_topology:479"},
            {{DP_QUERY_PAYLOAD, 0x10, 0x81}, "WARNING: at drivers/gpu/drm/drm_dp_mst_topology:494"},
        };
        for (const auto& c : cases) {
            auto tx = std::make_unique<sideband_tx_msg>();
            std::copy(c.body.begin(), c.body.end(), tx->body);
            tx->cur_len = static_cast<u8>(c.body.size());
            sideband_req_body got;
            EXPECT_FALSE(board_has(c.warning));
            EXPECT_EQ(sideband_req_decode(tx.get(), &got), 0);
            EXPECT_TRUE(board_has(c.warning)) << c.warning;
            sideband_req_release(&got);
        }
    });
}

// QUERY_PAYLOAD replies: the port from byte 1, the allocated PBN only when
// both its bytes are there; a short one is reported with the index it
// needed.
TEST_F(MstWire, QueryPayloadRepliesNeedBothPbnBytes)
{
    run_kms([&](drm_dev*) {
        struct {
            std::vector<u8> body;
            bool whole;
            u8 port;
            u16 pbn;
            const char* message;  // null: none
        } cases[] = {
            {{DP_QUERY_PAYLOAD, 0x30, 0x01, 0x2c}, true, 3, 300, nullptr},
            {{DP_QUERY_PAYLOAD, 0x30, 0x01, 0x2c, 0x99}, true, 3, 300, nullptr},
            {{DP_QUERY_PAYLOAD, 0x70, 0x01}, false, 7, 0, "query payload parse length fail 2 3\n"},
            {{DP_QUERY_PAYLOAD, 0x70}, false, 7, 0, "query payload parse length fail 2 2\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body.size());
            auto msg = std::make_unique<sideband_msg>();
            ASSERT_TRUE(wire_feed(msg.get(), sb::split(sb::header{}, c.body)));
            auto reply = std::make_unique<sideband_reply_body>();
            EXPECT_EQ(sideband_reply_parse(msg.get(), reply.get()), c.whole);
            EXPECT_EQ(reply->reply_kind, DP_SIDEBAND_REPLY_ACK);
            EXPECT_EQ(reply->u.query_payload.port_number, c.port);
            EXPECT_EQ(reply->u.query_payload.allocated_pbn, c.pbn);
            if (c.message)
                EXPECT_TRUE(board_has(c.message)) << board();
        }
        EXPECT_FALSE(board_has("query payload parse length fail 2 4")) << "a whole reply is not reported";
    }, DRM_DBG_CAT_KMS);
}

// Notifications that end before their last field: a connection status
// without its flags byte (18 bytes) and a resource status without both
// PBN bytes are refused, not read as an unplugged port or a PBN of 0.
TEST_F(MstWire, NotificationsEndingBeforeTheirLastFieldAreRefused)
{
    run_kms([&](drm_dev*) {
        auto body = [](u8 type, size_t len, u8 last) {
            std::vector<u8> b{type, 0x20};
            for (int i = 0; i < 16; i++)
                b.push_back(static_cast<u8>(0xc0 + i));
            b.push_back(last);
            b.push_back(0x2c);
            b.resize(len);
            return b;
        };
        struct {
            std::vector<u8> body;
            bool whole;
        } cases[] = {
            {body(DP_CONNECTION_STATUS_NOTIFY, 19, 0x60), true},
            {body(DP_CONNECTION_STATUS_NOTIFY, 18, 0x60), false},
            {body(DP_RESOURCE_STATUS_NOTIFY, 20, 0x01), true},
            {body(DP_RESOURCE_STATUS_NOTIFY, 19, 0x01), false},
            {body(DP_RESOURCE_STATUS_NOTIFY, 18, 0x01), false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << drm_dp_mst_req_type_name(c.body[0]) << ", " << c.body.size());
            auto up = std::make_unique<sideband_msg>();
            ASSERT_TRUE(wire_feed(up.get(), sb::split(sb::header{}, c.body)));
            sideband_req_body req = {};
            EXPECT_EQ(sideband_up_request_parse(up.get(), &req), c.whole);
            if (c.body[0] == DP_CONNECTION_STATUS_NOTIFY) {
                EXPECT_EQ(req.u.conn_stat.port_number, 2);
                EXPECT_EQ(req.u.conn_stat.guid[15], 0xcf);
                EXPECT_EQ(req.u.conn_stat.legacy_device_plug_status, c.whole);
                EXPECT_EQ(req.u.conn_stat.displayport_device_plug_status, c.whole);
            } else {
                EXPECT_EQ(req.u.resource_stat.available_pbn, c.whole ? 0x012c : 0);
            }
        }
        EXPECT_TRUE(board_has("connection status reply parse length fail 18 18\n")) << board();
        EXPECT_TRUE(board_has("resource status reply parse length fail 18 19\n")) << board();
    }, DRM_DBG_CAT_KMS);
}
