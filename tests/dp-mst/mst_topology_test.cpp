// The manager on the dock's hub: discovery of the two-level tree with its
// connector paths, detection, EDIDs over REMOTE_I2C_READ, remote DPCD,
// PHY power; unplug and replug through connection status notifications
// with the delayed destruction; a chain deeper than a header can address;
// and hostile chunks in the down-reply window.
#include "tests/dp-mst/mst_fixture.h"

#include "devices/mst_sideband.h"

#include <drm/drm_modeset_lock.h>
#include <vantu/i2c.h>
#include <vantu/slab.h>

using namespace vmod;
namespace sb = sim::sideband;

namespace {

class MstTopology : public MstTest {};

int topo_detect(mst_manager* mgr, mst_conn* c)
{
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int status = drm_dp_mst_port_detect(&c->base, &ctx, mgr, c->port);
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
    return status;
}

std::string topo_monitor_name(mst_manager* mgr, mst_conn* c)
{
    const drm_edid* edid = drm_dp_mst_port_edid(&c->base, mgr, c->port);
    if (!edid)
        return "";
    char name[16] = {};
    drm_edid_monitor_name_copy(edid, name, sizeof(name));
    drm_edid_free(edid);
    return name;
}

// The hub, with a down reply of the test's in place of the hub's own
// while one is set (the event status then announces it).
class topo_hostile_hub : public sim::aux_device {
public:
    sim::aux_device* hub = nullptr;
    std::vector<sim::u8> chunk;

    sim::aux_reply transact(const std::vector<sim::u8>& raw, sim::u64 now) override
    {
        sim::aux_reply rep = hub->transact(raw, now);
        auto r = sim::aux_request::parse(raw);
        if (chunk.empty() || !r || !r->native() || !r->read() || rep.bytes.empty() || rep.bytes[0] != sim::aux::ack)
            return rep;
        for (size_t i = 0; i + 1 < rep.bytes.size(); i++) {
            sim::u32 a = r->address + static_cast<sim::u32>(i);
            if (a >= DP_SIDEBAND_MSG_DOWN_REP_BASE && a < DP_SIDEBAND_MSG_DOWN_REP_BASE + 48)
                rep.bytes[1 + i] = a - DP_SIDEBAND_MSG_DOWN_REP_BASE < chunk.size() ? chunk[a - DP_SIDEBAND_MSG_DOWN_REP_BASE] : 0;
            else if (a == DP_DEVICE_SERVICE_IRQ_VECTOR_ESI0)
                rep.bytes[1 + i] = DP_DOWN_REP_MSG_RDY;
        }
        return rep;
    }
};

// A chain of branches `depth` deep, each with the next on port 1 and the
// last with a monitor there.
sim::mst_branch_config topo_chain(int depth)
{
    sim::mst_branch_config b;
    b.guid = sim::make_guid(static_cast<sim::u32>(100 + depth));
    sim::mst_port_config p;
    p.number = 1;
    if (depth > 1)
        p.branch.push_back(topo_chain(depth - 1));
    else
        p.sink = sim::dp_sink_config{};
    b.ports.push_back(p);
    return b;
}

}  // namespace

// Discovery: a connector per output port with its path, the payload table
// cleared and MST with up requests on in the hub; the three monitors detect
// as connected and give their EDIDs by REMOTE_I2C_READ.
TEST_F(MstTopology, TheDocksTwoLevelHubIsDiscovered)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        EXPECT_TRUE(drm_dp_sink_mst_capable(&rig->link.aux, mgr->caps));
        EXPECT_EQ(hub()->dpcd_read(0x111, now()) & 0x03, 0x03);
        ASSERT_EQ(paths(), (std::vector<std::string>{"mst:7-1", "mst:7-2", "mst:7-2-1", "mst:7-2-2", "mst:7-3"}))
            << board();
        struct {
            const char* path;
            int status;
            const char* monitor;
        } cases[] = {
            {"mst:7-1", connector_status_connected, "QSIM MST 1440"},
            {"mst:7-2", connector_status_disconnected, ""},  // a branch that speaks sideband
            {"mst:7-2-1", connector_status_connected, "QSIM chain 1"},
            {"mst:7-2-2", connector_status_connected, "QSIM chain 2"},
            {"mst:7-3", connector_status_disconnected, ""},
        };
        rig->link.forget();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            mst_conn* k = conn(c.path);
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(topo_detect(mgr, k), c.status);
            if (c.status == connector_status_connected)
                EXPECT_EQ(topo_monitor_name(mgr, k), c.monitor);
        }
        EXPECT_TRUE(mst_noted("REMOTE_I2C_READ"));

        // The branch on port 2 sits at LCT 2 with port 2 in its address.
        mst_branch* chain = conn("mst:7-2-1")->port->branch;
        EXPECT_EQ(chain->lct, 2);
        EXPECT_EQ(chain->rad[0], 0x20);
        auto guid = hub()->branch_at(2)->guid();
        EXPECT_EQ(std::vector<u8>(chain->branch_guid, chain->branch_guid + 16),
                  std::vector<u8>(guid.begin(), guid.end()));
    });
}

// The sink's DPCD through the port's remote channel, as the AUX helpers
// reach it; a write too long for one request is refused before anything
// is sent; PHY power reaches the hub's port.
TEST_F(MstTopology, RemoteDpcdAndPhyPowerReachTheSink)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        mst_conn* c = conn("mst:7-2-2");
        ASSERT_NE(c, nullptr);
        dp_aux_channel* remote = &c->port->remote_channel;
        u8 rev = 0;
        EXPECT_EQ(drm_dp_aux_read_dpcd(remote, DP_DPCD_REV, &rev, 1), 1);
        EXPECT_EQ(rev, 0x12);
        u8 pattern[4] = {0x5a, 0xa5, 0x3c, 0xc3};
        EXPECT_EQ(drm_dp_aux_write_dpcd(remote, 0x300, pattern, sizeof(pattern)), 4);
        auto* sink = hub()->branch_at(2)->sink_at(2);
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(sink->dpcd_read(0x303, now()), 0xc3);

        std::vector<u8> big(251, 1);
        size_t before = mst_notes.size();
        EXPECT_EQ(drm_dp_mst_remote_dpcd_write(remote, 0x300, big.data(), big.size()), -EINVAL);
        EXPECT_EQ(drm_dp_mst_remote_dpcd_write(remote, 0x300, big.data(), 250), 250);
        EXPECT_EQ(mst_notes.size(), before + 2);  // one request and its reply

        EXPECT_EQ(drm_dp_mst_send_phy_power_request(mgr, c->port, false), 0);
        EXPECT_FALSE(hub()->branch_at(2)->phy_powered(2));
        EXPECT_EQ(drm_dp_mst_send_phy_power_request(mgr, c->port, true), 0);
        EXPECT_TRUE(hub()->branch_at(2)->phy_powered(2));
    });
}

// I2C transfers the requests cannot carry are refused with the message,
// before anything goes to the hub: a read after four writes, and a read of
// 256 bytes.
TEST_F(MstTopology, I2cTransfersThatDoNotFitAreRefused)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        enable(&rig->mgr);
        mst_conn* c = conn("mst:7-1");
        ASSERT_NE(c, nullptr);
        i2c_bus_adapter* ddc = &c->port->remote_channel.ddc_adapter;
        u8 buf[256] = {};
        i2c_xfer_msg four_writes[5];
        for (auto& m : four_writes)
            m = {0x50, 0, 1, buf};
        four_writes[4].flags = I2C_M_RD;
        i2c_xfer_msg long_read[2] = {{0x50, 0, 1, buf}, {0x50, I2C_M_RD, 256, buf}};
        size_t before = mst_notes.size();
        EXPECT_EQ(drm_dp_mst_i2c_transfer(ddc, four_writes, 5), -EIO);
        EXPECT_EQ(drm_dp_mst_i2c_transfer(ddc, long_read, 2), -EIO);
        EXPECT_EQ(mst_notes.size(), before);
        // The EDID's first block in one read still works.
        i2c_xfer_msg edid[2] = {{0x50, 0, 1, buf}, {0x50, I2C_M_RD, 128, buf + 1}};
        EXPECT_EQ(drm_dp_mst_i2c_transfer(ddc, edid, 2), 2);
        EXPECT_EQ(buf[1], 0x00);
        EXPECT_EQ(buf[2], 0xff);
    });
    EXPECT_TRUE(board_has("Unsupported I2C transaction for MST device")) << board();
}

// Unplugging the monitor on the hub's port 1 sends a connection status
// notification; its connector goes with the delayed destruction, and
// plugging it back in gives a new one with the same path. Unplugging the
// daisy chain removes both of its connectors.
TEST_F(MstTopology, ConnectionStatusNotificationsRemoveAndAddConnectors)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        ASSERT_NE(conn("mst:7-1"), nullptr);
        mst_conn* first = conn("mst:7-1");
        ASSERT_TRUE(hub()->plug(1, false, now()));
        settle(mgr);
        EXPECT_EQ(topo_detect(mgr, conn("mst:7-1")), connector_status_disconnected);
        EXPECT_GE(hub()->up_replies(), 1u);

        ASSERT_TRUE(hub()->plug(2, false, now()));
        settle(mgr);
        EXPECT_EQ(paths(), (std::vector<std::string>{"mst:7-1", "mst:7-2", "mst:7-3"}));
        std::sort(mst_destroyed_conns.begin(), mst_destroyed_conns.end());
        EXPECT_EQ(mst_destroyed_conns, (std::vector<std::string>{"mst:7-2-1", "mst:7-2-2"}));

        ASSERT_TRUE(hub()->plug(2, true, now()));
        settle(mgr);
        EXPECT_EQ(paths(), (std::vector<std::string>{"mst:7-1", "mst:7-2", "mst:7-2-1", "mst:7-2-2", "mst:7-3"}));
        EXPECT_EQ(topo_monitor_name(mgr, conn("mst:7-2-2")), "QSIM chain 2");

        ASSERT_TRUE(hub()->plug(1, true, now()));
        settle(mgr);
        EXPECT_EQ(conn("mst:7-1"), first);
        EXPECT_EQ(topo_detect(mgr, first), connector_status_connected);
    });
}

// Turning MST off takes the whole tree down with its connectors; on again
// finds it anew.
TEST_F(MstTopology, MstOffDestroysTheTree)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        ASSERT_EQ(mst_live_conns.size(), 5u);
        ASSERT_EQ(drm_dp_mst_set_enabled(mgr, false), 0);
        workqueue_wait_idle(mgr->reaper_queue);
        EXPECT_TRUE(mst_live_conns.empty());
        EXPECT_EQ(mst_destroyed_conns.size(), 5u);
        EXPECT_EQ(hub()->dpcd_read(0x111, now()), 0);
        enable(mgr);
        EXPECT_EQ(mst_live_conns.size(), 5u);
    });
}

// A chain twenty branches deep: branches are probed down to LCT 15, and
// what sits behind the deepest one is taken for an end device, with a
// message, since no header can address it.
TEST_F(MstTopology, NoBranchIsProbedBelowTheDeepestAddress)
{
    run_kms([&](drm_dev* dev) {
        ASSERT_EQ(i2c_subsystem_init(), 0);
        sim::mst_branch deep(topo_chain(20));
        mst_collect_notes(&deep);
        auto rig = std::make_unique<mst_rig>();
        rig->link.device = &deep;
        drm_dp_aux_setup(&rig->link.aux);
        rig->mgr.callbacks = &mst_test_callbacks;
        ASSERT_EQ(drm_dp_mst_manager_init(&rig->mgr, dev, &rig->link.aux, 16, 4, 4, 540000, 1), 0);
        enable(&rig->mgr);
        EXPECT_EQ(mst_live_conns.size(), 15u);
        std::string deepest = "mst:1";
        for (int i = 0; i < 15; i++)
            deepest += "-1";
        mst_conn* last = conn(deepest);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->port->branch->lct, 15);
        EXPECT_EQ(last->port->child, nullptr);
        EXPECT_EQ(topo_detect(&rig->mgr, last), connector_status_connected);
        unsigned deepest_request = 0;
        for (const auto& line : mst_notes)
            if (line.find("sideband down request LCT") != std::string::npos)
                deepest_request = std::max(deepest_request, static_cast<unsigned>(std::stoul(line.substr(
                                                                   line.find("LCT") + 4))));
        EXPECT_EQ(deepest_request, 15u);
        drm_dp_mst_manager_fini(&rig->mgr);
    });
    EXPECT_TRUE(board_has("deeper than LCT 15, handled as an end device")) << board();
}

// Hostile chunks in the down-reply window are dropped without harm, and the
// manager talks to the hub as before afterwards.
TEST_F(MstTopology, HostileDownRepliesAreDropped)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        topo_hostile_hub hostile;
        hostile.hub = hub();
        rig->link.device = &hostile;

        sb::header h;
        auto la = sb::split(h, {DP_LINK_ADDRESS, 1, 2, 3});
        std::vector<u8> bad_crc = la[0];
        bad_crc[2] ^= 0x01;
        sb::header deep;
        deep.lct = 15;
        deep.lcr = 14;
        deep.rad = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x10};
        std::vector<u8> big(200, 0x44);
        big[0] = DP_REMOTE_DPCD_READ;
        auto two = sb::split(h, big);
        std::vector<u8> long_chunk = la[0];
        long_chunk[1] = 0x3f;
        long_chunk[2] = static_cast<u8>((long_chunk[2] & 0xf0) | sb::crc4(long_chunk.data(), 5));
        struct {
            const char* what;
            std::vector<u8> chunk;
            const char* message;
        } cases[] = {
            {"wrong header crc", bad_crc, "ERROR: failed header"},
            {"unknown branch 15 deep", sb::split(deep, {DP_LINK_ADDRESS})[0], "Got MST reply from unknown device 15"},
            {"continuation without start", two[1], "sideband msg set header failed"},
            {"longer than a window", long_chunk, "sideband msg build failed"},
            {"no request waiting", la[0], "Got MST reply with no msg"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            hostile.chunk = c.chunk;
            mst_service_once(mgr);
            EXPECT_TRUE(board_has(c.message)) << c.message;
        }
        hostile.chunk.clear();
        u8 rev = 0;
        mst_conn* c = conn("mst:7-1");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(drm_dp_aux_read_dpcd(&c->port->remote_channel, DP_DPCD_REV, &rev, 1), 1);
        EXPECT_EQ(rev, 0x12);
        rig->link.device = hub();
    });
}

// Branches that come without a GUID get one: the first branch in its own
// DPCD, the one behind it by a remote DPCD write; the tree keeps the same
// values and finds the branch by them.
TEST_F(MstTopology, BranchesWithoutAGuidAreGivenOne)
{
    run_kms([&](drm_dev* dev) {
        ASSERT_EQ(i2c_subsystem_init(), 0);
        sim::mst_branch_config inner;
        inner.ports.push_back({1, true, sim::dp_sink_config{}, {}});
        sim::mst_branch_config root;
        sim::mst_port_config chained;
        chained.number = 1;
        chained.branch.push_back(inner);
        root.ports.push_back(chained);
        sim::mst_branch bare(root);
        mst_collect_notes(&bare);
        auto rig = std::make_unique<mst_rig>();
        rig->link.device = &bare;
        drm_dp_aux_setup(&rig->link.aux);
        rig->mgr.callbacks = &mst_test_callbacks;
        ASSERT_EQ(drm_dp_mst_manager_init(&rig->mgr, dev, &rig->link.aux, 16, 4, 4, 540000, 1), 0);
        enable(&rig->mgr);
        const std::array<sim::u8, 16> zero{};
        auto root_guid = bare.guid();
        auto inner_guid = bare.branch_at(1)->guid();
        EXPECT_NE(root_guid, zero);
        EXPECT_NE(inner_guid, zero);
        mst_branch* first = rig->mgr.root_branch;
        EXPECT_TRUE(std::equal(root_guid.begin(), root_guid.end(), first->branch_guid));
        mst_conn* behind = conn("mst:1-1-1");
        ASSERT_NE(behind, nullptr);
        EXPECT_TRUE(std::equal(inner_guid.begin(), inner_guid.end(), behind->port->branch->branch_guid));
        EXPECT_TRUE(mst_noted("REMOTE_DPCD_WRITE"));
        mst_branch* found = mst_branch_find_by_guid(&rig->mgr, inner_guid.data());
        EXPECT_EQ(found, behind->port->branch);
        if (found)
            mst_branch_ref_put(found);
        drm_dp_mst_manager_fini(&rig->mgr);
    });
}

// Suspend turns up requests off and resume on again, keeping the tree and
// its connectors; a resume with the dock gone reports it.
TEST_F(MstTopology, ResumeKeepsTheTreeOrReportsTheDockGone)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        std::vector<mst_conn*> before = mst_live_conns;
        drm_dp_mst_suspend_topology(mgr);
        EXPECT_EQ(hub()->dpcd_read(0x111, now()) & 0x02, 0);
        ASSERT_EQ(drm_dp_mst_resume_topology(mgr, true), 0);
        EXPECT_EQ(hub()->dpcd_read(0x111, now()) & 0x03, 0x03);
        EXPECT_EQ(mst_live_conns, before);
        EXPECT_TRUE(mst_destroyed_conns.empty());

        drm_dp_mst_suspend_topology(mgr);
        rig->link.device = nullptr;
        EXPECT_EQ(drm_dp_mst_resume_topology(mgr, true), -1);
        rig->link.device = hub();
    });
    EXPECT_TRUE(board_has("undocked during suspend?")) << board();
}

// The topology description: both branches with their ports, the payload
// tables and the first branch's DPCD.
TEST_F(MstTopology, TheDescriptionListsBranchesPortsAndPayloads)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        mst_port* a = conn("mst:7-1")->port;
        ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, a, 864, 22));
        capture_sink out;
        drm_dp_mst_describe_topology(&out.sink, mgr);
        const std::string& t = out.text;
        size_t branches = 0;
        for (size_t at = t.find("mstb - ["); at != std::string::npos; at = t.find("mstb - [", at + 1))
            branches++;
        EXPECT_EQ(branches, 2u) << t;
        EXPECT_NE(t.find("\tmstb - ["), std::string::npos) << t;
        EXPECT_NE(t.find("\t\tmstb - ["), std::string::npos) << t;
        EXPECT_NE(t.find("(output - SST SINK): ddps: 1"), std::string::npos) << t;
        EXPECT_NE(t.find("(output - MST BRANCHING)"), std::string::npos) << t;
        EXPECT_NE(t.find("QSIM MST 1440"), std::string::npos) << t;
        EXPECT_NE(t.find("*** Payload Info ***"), std::string::npos) << t;
        EXPECT_NE(t.find("mst ctrl: 07"), std::string::npos) << t;
        EXPECT_NE(t.find("payload table: "), std::string::npos) << t;
        drm_dp_mst_vcpi_release(mgr, a);
    });
}

// Lookups by relative address: the chain's branch behind port 2, none
// behind the monitor on port 1 (with a message); and a port that has left
// the tree, still held in memory, detects as disconnected.
TEST_F(MstTopology, LookupsFollowTheTreeAndGonePortsAreDisconnected)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        mst_conn* k = conn("mst:7-2-1");
        ASSERT_NE(k, nullptr);
        mst_branch* chain = k->port->branch;
        struct {
            u8 lct;
            u8 rad0;
            mst_branch* want;
        } cases[] = {{1, 0x00, mgr->root_branch}, {2, 0x20, chain}, {2, 0x10, nullptr}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rad0);
            const u8 rad[8] = {c.rad0};
            mst_branch* got = mst_branch_get_by_rad(mgr, c.lct, rad);
            EXPECT_EQ(got, c.want);
            if (got)
                mst_branch_ref_put(got);
        }

        mst_port* held = k->port;
        mst_port_memref_get(held);
        ASSERT_TRUE(hub()->plug(2, false, now()));
        settle(mgr);
        EXPECT_EQ(conn("mst:7-2-1"), nullptr);
        drm_kms_connector* other = &conn("mst:7-1")->base;
        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, 0);
        EXPECT_EQ(drm_dp_mst_port_detect(other, &ctx, mgr, held), connector_status_disconnected);
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
        drm_dp_mst_port_memref_put(held);
    });
    EXPECT_TRUE(board_has("failed to lookup MSTB with lct 2, rad 10")) << board();
}
