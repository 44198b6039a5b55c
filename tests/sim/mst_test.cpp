// The MST branch model through the AUX registers: the sideband wire format
// against the standard's worked chunks, LINK_ADDRESS at each level of a
// two-level topology, remote DPCD and I2C access to the monitors, the
// payload bookkeeping with the VC payload table and ACT, connection status
// notifications on unplug and plug, and the NAKs of bad requests.
#include "link_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace gpu_test;
namespace sb = sim::sideband;

namespace {

const std::array<u8, 8> rad_port2 = {0x20};  // the branch behind the first branch's port 2

std::vector<u8> monitor_edid(u8 seed)
{
    std::vector<u8> e(128);
    for (size_t i = 0; i < e.size(); i++)
        e[i] = static_cast<u8>(seed + i * 3);
    return e;
}

sim::dp_sink_config monitor(u8 seed)
{
    sim::dp_sink_config c;
    c.edid = monitor_edid(seed);
    return c;
}

// Port B: a hub (GUID 1) with a monitor on port 1, a second hub (GUID 2)
// on port 2 with monitors on its ports 1 and 2, and an empty port 3.
sim::mst_branch_config hub()
{
    sim::mst_branch_config inner;
    inner.guid = sim::make_guid(2);
    inner.ports.push_back({1, true, monitor(0x40), {}});
    inner.ports.push_back({2, true, monitor(0x80), {}});
    sim::mst_branch_config root;
    root.guid = sim::make_guid(1);
    root.ports.push_back({1, true, monitor(0x10), {}});
    sim::mst_port_config chained;
    chained.number = 2;
    chained.branch.push_back(inner);
    root.ports.push_back(chained);
    root.ports.push_back({3, false, monitor(0x20), {}});
    return root;
}

struct link_port {
    bool input;
    u8 pdt, number;
    bool mcs, ddps;
    u8 revision = 0;
    std::array<u8, 16> guid{};
};

struct link_address {
    std::array<u8, 16> guid{};
    std::vector<link_port> ports;
};

std::optional<link_address> parse_link_address(const std::vector<u8>& b)
{
    if (b.size() < 18 || b[0] != sb::req::link_address)
        return std::nullopt;
    link_address la;
    std::copy(b.begin() + 1, b.begin() + 17, la.guid.begin());
    size_t at = 18;
    for (u32 i = 0; i < (b[17] & 0xfu); i++) {
        if (at + 2 > b.size())
            return std::nullopt;
        link_port p{(b[at] & 0x80) != 0, static_cast<u8>((b[at] >> 4) & 7), static_cast<u8>(b[at] & 0xf),
                    (b[at + 1] & 0x80) != 0, (b[at + 1] & 0x40) != 0};
        at += 2;
        if (!p.input) {
            if (at + 18 > b.size())
                return std::nullopt;
            p.revision = b[at];
            std::copy(b.begin() + static_cast<long>(at) + 1, b.begin() + static_cast<long>(at) + 17, p.guid.begin());
            at += 18;
        }
        la.ports.push_back(p);
    }
    return la;
}

}  // namespace

// The standard's worked chunks: a LINK_ADDRESS to the first branch and a
// broadcast path CLEAR_PAYLOAD_ID_TABLE, both ways; a chunk whose header
// CRC is off does not decode; a body splits where the header leaves no
// room.
TEST(Sideband, WorkedChunksEncodeAndDecodeBitExactly)
{
    sb::header la;
    la.lct = 1;
    EXPECT_EQ(sb::split(la, {0x01}).front(), (std::vector<u8>{0x10, 0x02, 0xcb, 0x01, 0xd5}));
    sb::header clear;
    clear.lct = 1;
    clear.lcr = 6;
    clear.broadcast = clear.path = true;
    EXPECT_EQ(sb::split(clear, {0x14}).front(), (std::vector<u8>{0x16, 0xc2, 0xcf, 0x14, 0xac}));

    const u8 chunk[] = {0x16, 0xc2, 0xcf, 0x14, 0xac};
    auto h = sb::decode_header(chunk, sizeof(chunk));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->lct, 1);
    EXPECT_EQ(h->lcr, 6);
    EXPECT_TRUE(h->broadcast && h->path && h->somt && h->eomt);
    EXPECT_EQ(h->body_len, 2);
    EXPECT_EQ(sb::crc8(chunk + 3, 1), 0xac);
    const u8 bad[] = {0x16, 0xc2, 0xce};
    EXPECT_FALSE(sb::decode_header(bad, sizeof(bad)));

    // 43 body bytes fit one chunk at LCT 3 (header 4 bytes) but not at 5.
    std::vector<u8> body(43, 0x5a);
    sb::header deep;
    deep.lct = 3;
    EXPECT_EQ(sb::split(deep, body).size(), 1u);
    deep.lct = 5;
    auto two = sb::split(deep, body);
    ASSERT_EQ(two.size(), 2u);
    auto first = sb::decode_header(two[0].data(), two[0].size());
    auto second = sb::decode_header(two[1].data(), two[1].size());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->somt && !first->eomt);
    EXPECT_TRUE(!second->somt && second->eomt);
    EXPECT_EQ(two[0].size(), 48u);
}

class Mst : public LinkTest {
protected:
    sim::machine_config config() override
    {
        return laptop_with("B", [](sim::gpu::output_config& o) { o.branch = hub(); });
    }
    sim::mst_branch& root() { return *gpu().outputs().branch(1); }

    std::optional<std::vector<u8>> request(const std::vector<u8>& body, u8 lct = 1, std::array<u8, 8> rad = {})
    {
        sideband_send(aux_b, body, lct, rad);
        auto m = sideband_receive(aux_b);
        if (!m)
            return std::nullopt;
        last = *m;
        return m->body;
    }
    void enable_mst() { ASSERT_TRUE(dpcd_write(aux_b, 0x111, {0x07})); }

    sideband_message last;
};

// The first branch says MST in its DPCD and carries its GUID at 0x30.
TEST_F(Mst, TheFirstBranchShowsMstCapabilityAndItsGuid)
{
    run([&] {
        map_registers();
        EXPECT_EQ(dpcd_byte(aux_b, 0x021), 0x01);
        EXPECT_EQ(dpcd_byte(aux_b, 0x000), 0x12);
        auto guid = dpcd_read(aux_b, 0x030, 16);
        ASSERT_TRUE(guid);
        auto want = sim::make_guid(1);
        EXPECT_EQ(*guid, std::vector<u8>(want.begin(), want.end()));
        EXPECT_EQ(dpcd_byte(aux_b, 0x200).value_or(0) & 0x3f, 3) << "three monitors downstream";
    });
}

// LINK_ADDRESS at the first branch lists its input port, the monitor, the
// second branch (message capable, with its GUID) and the empty port; the
// reply needs two chunks, each announced with IRQ_HPD. At the second
// branch (LCT 2, RAD 2) it lists its two monitors.
TEST_F(Mst, LinkAddressAtEachBranchListsItsPortsAndGuids)
{
    run([&] {
        map_registers();
        enable_mst();
        u32 pulses = gpu().irq_hpd_count(1);
        auto body = request({sb::req::link_address});
        ASSERT_TRUE(body);
        EXPECT_EQ(last.chunks, 2);
        EXPECT_EQ(gpu().irq_hpd_count(1), pulses + 2);
        EXPECT_EQ(last.first.lct, 1);
        auto la = parse_link_address(*body);
        ASSERT_TRUE(la);
        EXPECT_EQ(la->guid, sim::make_guid(1));
        ASSERT_EQ(la->ports.size(), 4u);
        EXPECT_TRUE(la->ports[0].input);
        EXPECT_EQ(la->ports[0].pdt, sb::pdt::source_or_sst);
        struct {
            u8 number, pdt;
            bool mcs, ddps;
        } outs[] = {{1, sb::pdt::sst_sink, false, true}, {2, sb::pdt::mst_branching, true, true}, {3, sb::pdt::none, false, false}};
        for (size_t i = 0; i < 3; i++) {
            const link_port& p = la->ports[i + 1];
            EXPECT_FALSE(p.input);
            EXPECT_EQ(p.number, outs[i].number);
            EXPECT_EQ(p.pdt, outs[i].pdt);
            EXPECT_EQ(p.mcs, outs[i].mcs);
            EXPECT_EQ(p.ddps, outs[i].ddps);
        }
        EXPECT_EQ(la->ports[2].guid, sim::make_guid(2));

        auto inner = request({sb::req::link_address}, 2, rad_port2);
        ASSERT_TRUE(inner);
        EXPECT_EQ(last.first.lct, 2);
        EXPECT_EQ(last.first.rad[0], 0x20);
        auto la2 = parse_link_address(*inner);
        ASSERT_TRUE(la2);
        EXPECT_EQ(la2->guid, sim::make_guid(2));
        ASSERT_EQ(la2->ports.size(), 3u);
        for (size_t i = 1; i < 3; i++) {
            EXPECT_EQ(la2->ports[i].number, i);
            EXPECT_EQ(la2->ports[i].pdt, sb::pdt::sst_sink);
            EXPECT_EQ(la2->ports[i].revision, 0x12);
        }
    });
}

// A monitor's EDID behind the second branch through REMOTE_I2C_READ (an
// offset write, then 128 bytes), and its capabilities through
// REMOTE_DPCD_READ.
TEST_F(Mst, RemoteAccessReachesTheDownstreamMonitor)
{
    run([&] {
        map_registers();
        enable_mst();
        std::vector<u8> i2c = {sb::req::remote_i2c_read, 0x11, 0x50, 1, 0x00, 0x00, 0x50, 128};
        auto reply = request(i2c, 2, rad_port2);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 3u + 128);
        EXPECT_EQ((*reply)[0], sb::req::remote_i2c_read);
        EXPECT_EQ((*reply)[2], 128);
        EXPECT_EQ(std::vector<u8>(reply->begin() + 3, reply->end()), monitor_edid(0x40));

        auto dpcd = request({sb::req::remote_dpcd_read, 0x10, 0x00, 0x00, 3}, 2, rad_port2);
        ASSERT_TRUE(dpcd);
        EXPECT_EQ(*dpcd, (std::vector<u8>{sb::req::remote_dpcd_read, 1, 3, 0x12, 0x14, 0xc4}));

        // Nobody at 0x52 behind the monitor's DDC: NAK, reason I2C_NAK; a
        // write reaches the EEPROM's segment pointer, not the empty address.
        auto nak = request({sb::req::remote_i2c_read, 0x10, 0x52, 8}, 2, rad_port2);
        ASSERT_TRUE(nak);
        EXPECT_EQ((*nak)[0], 0x80 | sb::req::remote_i2c_read);
        EXPECT_EQ((*nak)[17], sb::nak::i2c_nak);
        EXPECT_EQ(request({sb::req::remote_i2c_write, 0x10, 0x30, 1, 0x00}, 2, rad_port2),
                  (std::vector<u8>{sb::req::remote_i2c_write, 1}));
        auto wnak = request({sb::req::remote_i2c_write, 0x10, 0x52, 1, 0x00}, 2, rad_port2);
        ASSERT_TRUE(wnak);
        EXPECT_EQ((*wnak)[0], 0x80 | sb::req::remote_i2c_write);
    });
}

// A branch without a GUID shows zeros, in its own LINK_ADDRESS and as its
// parent port's peer, until the source writes one to its DPCD 0x30 through
// REMOTE_DPCD_WRITE to that port.
TEST_F(Mst, ABranchWithoutAGuidTakesTheOneTheSourceWrites)
{
    run([&] {
        map_registers();
        enable_mst();
        root().follow({2})->dpcd_write(0x30, std::array<u8, 16>{}.data(), 16, machine().now_ns());
        auto before = request({sb::req::link_address});
        ASSERT_TRUE(before);
        EXPECT_EQ(parse_link_address(*before)->ports[2].guid, (std::array<u8, 16>{}));
        std::vector<u8> write = {sb::req::remote_dpcd_write, 0x20, 0x00, 0x30, 16};
        for (u8 i = 0; i < 16; i++)
            write.push_back(static_cast<u8>(0xa0 + i));
        EXPECT_EQ(request(write), (std::vector<u8>{sb::req::remote_dpcd_write, 2}));
        auto inner = request({sb::req::link_address}, 2, rad_port2);
        ASSERT_TRUE(inner);
        auto la = parse_link_address(*inner);
        ASSERT_TRUE(la);
        EXPECT_EQ(la->guid[0], 0xa0);
        EXPECT_EQ(la->guid[15], 0xaf);
    });
}

// Unplugging the second branch's monitor on port 2 sends a connection
// status notification (broadcast, the branch's GUID, DDPS 0) through the
// up-request window with IRQ_HPD; the source's up reply is taken; plugging
// it back says DDPS 1 and an SST sink. With up requests off nothing is sent.
TEST_F(Mst, UnpluggingADownstreamMonitorRaisesAConnectionStatusNotification)
{
    run([&] {
        map_registers();
        enable_mst();
        sim::mst_branch* inner = root().follow({2});
        ASSERT_NE(inner, nullptr);
        u32 pulses = gpu().irq_hpd_count(1);
        inner->plug(2, false, machine().now_ns());
        auto csn = sideband_receive(aux_b, true);
        ASSERT_TRUE(csn);
        EXPECT_EQ(gpu().irq_hpd_count(1), pulses + 1);
        EXPECT_TRUE(csn->first.broadcast);
        ASSERT_EQ(csn->body.size(), 19u);
        EXPECT_EQ(csn->body[0], sb::req::connection_status_notify);
        EXPECT_EQ(csn->body[1] >> 4, 2);
        auto guid = sim::make_guid(2);
        EXPECT_EQ(std::vector<u8>(csn->body.begin() + 2, csn->body.begin() + 18), std::vector<u8>(guid.begin(), guid.end()));
        EXPECT_EQ(csn->body[18] & 0x27, 0x00) << "DDPS 0, no peer";
        sb::header up;
        up.lct = 1;
        for (auto& chunk : sb::split(up, {sb::req::connection_status_notify}))
            send_chunk(aux_b, 0x1200, chunk);
        EXPECT_EQ(root().up_replies(), 1u);
        EXPECT_EQ(dpcd_byte(aux_b, 0x200).value_or(0) & 0x3f, 2);

        inner->plug(2, true, machine().now_ns());
        auto back = sideband_receive(aux_b, true);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->body[18] & 0x27, 0x20 | sb::pdt::sst_sink);

        ASSERT_TRUE(dpcd_write(aux_b, 0x111, {0x01}));  // up requests off
        inner->plug(1, false, machine().now_ns());
        EXPECT_FALSE(sideband_receive(aux_b, true, 1'000'000));
    });
}

// Path resources and payloads: the first branch's port offers the PBN of
// an HBR2 x4 link; ALLOCATE_PAYLOAD takes from it along the path and is
// refused beyond it; the VC payload table takes the slots, shows the
// update and ACT; CLEAR_PAYLOAD_ID_TABLE (broadcast) gives everything back.
TEST_F(Mst, PayloadsAreAccountedAlongThePath)
{
    auto pbn = [](const std::vector<u8>& r, size_t at) { return r[at] << 8 | r[at + 1]; };
    run([&] {
        map_registers();
        enable_mst();
        auto enum1 = request({sb::req::enum_path_resources, 0x20});
        ASSERT_TRUE(enum1);
        EXPECT_EQ(pbn(*enum1, 2), 2560);
        EXPECT_EQ(pbn(*enum1, 4), 2560);

        auto alloc = request({sb::req::allocate_payload, 0x10, 1, 0x02, 0x14, 0x00}, 2, rad_port2);
        ASSERT_TRUE(alloc);
        EXPECT_EQ(*alloc, (std::vector<u8>{sb::req::allocate_payload, 0x10, 1, 0x02, 0x14}));
        EXPECT_EQ(root().allocated_pbn(2), 532u) << "the hop port on the way";
        auto enum2 = request({sb::req::enum_path_resources, 0x20});
        ASSERT_TRUE(enum2);
        EXPECT_EQ(pbn(*enum2, 4), 2560 - 532);
        auto too_much = request({sb::req::allocate_payload, 0x20, 2, 0x09, 0xc4, 0x00}, 2, rad_port2);
        ASSERT_TRUE(too_much);
        EXPECT_EQ((*too_much)[0], 0x80 | sb::req::allocate_payload);
        EXPECT_EQ((*too_much)[17], sb::nak::no_resources);

        ASSERT_TRUE(dpcd_write(aux_b, 0x1c0, {1, 1, 14}));
        EXPECT_EQ(dpcd_byte(aux_b, 0x2c0), 0x01) << "table updated";
        auto table = dpcd_read(aux_b, 0x2c1, 16);
        ASSERT_TRUE(table);
        for (size_t s = 0; s < 16; s++)
            EXPECT_EQ((*table)[s], s < 14 ? 1 : 0) << "slot " << s + 1;
        root().act();
        EXPECT_EQ(dpcd_byte(aux_b, 0x2c0), 0x03) << "ACT handled";
        ASSERT_TRUE(dpcd_write(aux_b, 0x2c0, {0x01}));
        EXPECT_EQ(dpcd_byte(aux_b, 0x2c0), 0x00);

        sideband_send(aux_b, {sb::req::clear_payload_id_table}, 1, {}, true, true);
        auto cleared = sideband_receive(aux_b);
        ASSERT_TRUE(cleared);
        EXPECT_EQ(cleared->body, std::vector<u8>{sb::req::clear_payload_id_table});
        EXPECT_EQ(root().allocated_pbn(2), 0u);
        EXPECT_EQ(dpcd_byte(aux_b, 0x2c1), 0x00);
    });
}

// A deleted VC closes its gap in the payload table; {0, 0, 63} clears it.
TEST_F(Mst, ThePayloadTableCompactsOnDelete)
{
    run([&] {
        map_registers();
        ASSERT_TRUE(dpcd_write(aux_b, 0x1c0, {1, 1, 4}));
        ASSERT_TRUE(dpcd_write(aux_b, 0x1c0, {2, 5, 3}));
        ASSERT_TRUE(dpcd_write(aux_b, 0x1c0, {1, 1, 0}));
        EXPECT_EQ(dpcd_read(aux_b, 0x2c1, 5), (std::vector<u8>{2, 2, 2, 0, 0}));
        ASSERT_TRUE(dpcd_write(aux_b, 0x1c0, {0, 0, 63}));
        EXPECT_EQ(dpcd_read(aux_b, 0x2c1, 3), (std::vector<u8>{0, 0, 0}));
    });
}

// Requests that cannot be served: a wrong body CRC (CRC_FAILURE), a path
// through an empty port (LINK_FAILURE), a port the branch lacks
// (BAD_PARAM). PHY power follows POWER_DOWN_PHY and POWER_UP_PHY.
TEST_F(Mst, BadRequestsAreNakedAndPhyPowerFollowsRequests)
{
    run([&] {
        map_registers();
        enable_mst();
        sb::header h;
        auto chunk = sb::split(h, {sb::req::link_address}).front();
        chunk.back() ^= 0xff;
        send_chunk(aux_b, 0x1000, chunk);
        auto crc = sideband_receive(aux_b);
        ASSERT_TRUE(crc);
        EXPECT_EQ(crc->body[0], 0x80 | sb::req::link_address);
        EXPECT_EQ(crc->body[17], sb::nak::crc_failure);

        auto broken = request({sb::req::link_address}, 2, {0x30});
        ASSERT_TRUE(broken);
        EXPECT_EQ((*broken)[17], sb::nak::link_failure);
        auto absent = request({sb::req::enum_path_resources, 0x90});
        ASSERT_TRUE(absent);
        EXPECT_EQ((*absent)[17], sb::nak::bad_param);

        ASSERT_TRUE(request({sb::req::power_down_phy, 0x10}));
        EXPECT_FALSE(root().phy_powered(1));
        ASSERT_TRUE(request({sb::req::power_up_phy, 0x10}));
        EXPECT_TRUE(root().phy_powered(1));
    });
}

// The log holds each sideband message decoded beside the AUX traffic.
TEST_F(Mst, TheTrafficLogDecodesSidebandMessages)
{
    run([&] {
        map_registers();
        enable_mst();
        ASSERT_TRUE(request({sb::req::link_address}, 2, rad_port2));
        std::string text = gpu().traffic().text();
        EXPECT_NE(text.find("AUX B  native write 0x01000 [6] 21 20 02 c2 01 d5 -> ACK"), std::string::npos) << text;
        EXPECT_NE(text.find("sideband down request LCT 2 RAD 2 LINK_ADDRESS"), std::string::npos) << text;
        EXPECT_NE(text.find("sideband down reply LCT 2 RAD 2 LINK_ADDRESS ACK guid 51 53 49 4d"), std::string::npos) << text;
        EXPECT_NE(text.find("IRQ_HPD"), std::string::npos);
    });
}

// The capture is one tshark reads as DisplayPort AUX monitor packets: the
// chunk written to the down-request window, the reply chunk read back.
TEST_F(Mst, TsharkReadsTheAuxCapture)
{
    auto file = std::filesystem::path(::testing::TempDir()) / ("aux_" + std::to_string(getpid()) + ".pcap");
    run([&] {
        map_registers();
        enable_mst();
        ASSERT_TRUE(request({sb::req::link_address}, 2, rad_port2));
        ASSERT_TRUE(gpu().traffic().write_pcap(file));
    });
    std::string cmd = "tshark -r '" + file.string() + "' 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p))
        text += buf;
    ASSERT_EQ(pclose(p), 0) << "tshark failed";
    std::filesystem::remove(file);
    EXPECT_NE(text.find("DP-Source"), std::string::npos) << text;
    EXPECT_NE(text.find("WR 6 bytes TO 0x01000"), std::string::npos) << text;
    EXPECT_NE(text.find("ACK with 16 bytes FROM 0x01400"), std::string::npos) << text;
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
}

// A machine file's scenario unplugs the dock's daisy-chained monitor at
// 10 ms: the second branch sends its connection status notification then.
class MstScenario : public Mst {
protected:
    sim::machine_config config() override
    {
        auto file = std::filesystem::temp_directory_path() / ("mst-scenario-" + std::to_string(getpid()) + ".toml");
        std::ifstream in(sim::machines_folder() / "dock.toml");
        std::ofstream out(file);
        out << in.rdbuf() << "\n[[event]]\nat = 0.01\noutput = \"B.2.2\"\naction = \"unplug\"\n";
        out.close();
        auto cfg = *sim::named_machine(file.string());
        std::filesystem::remove(file);
        return cfg;
    }
};

TEST_F(MstScenario, TheScenarioUnplugsAMonitorBehindTheHub)
{
    run([&] {
        map_registers();
        enable_mst();
        EXPECT_FALSE(sideband_receive(aux_b, true, 1'000'000)) << "nothing before the event";
        wait_ns(10'000'000 - std::min<u64>(GetClockNs(), 10'000'000));
        auto csn = sideband_receive(aux_b, true);
        ASSERT_TRUE(csn);
        ASSERT_EQ(csn->body.size(), 19u);
        EXPECT_EQ(csn->body[0], sb::req::connection_status_notify);
        EXPECT_EQ(csn->body[1] >> 4, 2) << "port 2";
        EXPECT_EQ(csn->body[18] & 0x20, 0x00) << "DDPS 0";
    });
}
