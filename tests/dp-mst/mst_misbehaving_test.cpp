// A hub whose firmware misbehaves: replies withheld, of the wrong request
// type, cut short or refused; the bandwidth notifications a hub sends of
// its own accord; and the DPCD a compressed stream is set up through, for
// hubs and monitors that can or cannot take one.
#include "tests/dp-mst/mst_fixture.h"

#include "devices/mst_sideband.h"

#include <vantu/errno.h>

#include <vector>

using namespace vmod;

namespace {

class MstMisbehaving : public MstTest {};

struct reply_fault {
    const char* what;
    std::function<void(std::vector<sim::u8>&)> change;
    int expected;
    bool waits_for_the_deadline;  // no usable reply: the 4 s wait runs out
};

}  // namespace

// A remote DPCD read of four bytes from the monitor two branches down,
// with the hub's reply to it changed: each fault ends in its own error,
// within the reply wait, and the next request goes through as before.
TEST_F(MstMisbehaving, ARemoteReadEndsInTheFaultsError)
{
    const reply_fault faults[] = {
        {"withheld", [](std::vector<sim::u8>& r) { r.clear(); }, -EIO, true},
        {"of another request's type", [](std::vector<sim::u8>& r) { r[0] = sim::sideband::req::enum_path_resources; },
         -EIO, true},
        {"cut to two of four bytes",
         [](std::vector<sim::u8>& r) {
             // Type, port, count: the count says two and two follow.
             r[2] = 2;
             r.resize(5);
         },
         -EPROTO, false},
        {"refused", [](std::vector<sim::u8>& r) { r[0] |= 0x80; }, -EIO, false},
    };
    run_mst([&](drm_dev*, mst_rig* rig) {
        enable(&rig->mgr);
        mst_conn* c = conn("mst:7-2-2");
        ASSERT_NE(c, nullptr);
        dp_aux_channel* remote = &c->port->remote_channel;
        for (const reply_fault& f : faults) {
            SCOPED_TRACE(f.what);
            hub()->reply_filter = [&](sim::u8 type, std::vector<sim::u8>& reply) {
                if (type == sim::sideband::req::remote_dpcd_read)
                    f.change(reply);
            };
            u8 caps[4] = {};
            sim::u64 start = now();
            EXPECT_EQ(drm_dp_mst_remote_dpcd_read(remote, DP_DPCD_REV, caps, sizeof caps), f.expected);
            sim::u64 took = now() - start;
            if (f.waits_for_the_deadline) {
                EXPECT_GE(took, 4'000'000'000u);
                EXPECT_LT(took, 4'100'000'000u);
            } else {
                EXPECT_LT(took, 100'000'000u);
            }

            hub()->reply_filter = nullptr;
            EXPECT_EQ(drm_dp_mst_remote_dpcd_read(remote, DP_DPCD_REV, caps, sizeof caps), 4);
            EXPECT_EQ(caps[0], 0x12);
        }
    });
}

// A notification of the bandwidth left on a port is acknowledged and
// changes nothing in the tree.
TEST_F(MstMisbehaving, AResourceStatusNotificationIsAcknowledged)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        enable(&rig->mgr);
        std::vector<std::string> before = paths();
        unsigned acks = hub()->up_replies();
        ASSERT_TRUE(hub()->resource_status(2, 1234, now()));
        settle(&rig->mgr);
        EXPECT_EQ(hub()->up_replies(), acks + 1);
        EXPECT_EQ(paths(), before);
        EXPECT_TRUE(mst_destroyed_conns.empty());
    });
    EXPECT_TRUE(board_has("Got RSN: pn: 2 avail_pbn 1234")) << board();
}

namespace {

sim::dp_sink_config dsc_sink(bool dsc, bool fec)
{
    sim::dp_sink_config s;
    s.revision = 0x14;
    s.dsc = dsc;
    s.fec = fec;
    return s;
}

// The first branch with a sink on port 1, or with a branch there whose one
// output port has the sink (a branch with virtual DPCD); the inner branch
// passes compressed streams through or not.
sim::mst_branch_config dsc_hub(const sim::dp_sink_config& sink, bool behind_branch, bool passthrough)
{
    sim::mst_branch_config root;
    root.link.revision = 0x14;
    root.guid = sim::make_guid(300);
    sim::mst_port_config p;
    p.number = 1;
    if (!behind_branch) {
        p.sink = sink;
    } else {
        sim::mst_branch_config inner;
        inner.link.revision = 0x14;
        inner.link.dpcd[DP_DSC_SUPPORT] = {static_cast<sim::u8>(passthrough ? DP_DSC_PASSTHROUGH_IS_SUPPORTED : 0)};
        inner.guid = sim::make_guid(301);
        sim::mst_port_config out;
        out.number = 1;
        out.sink = sink;
        inner.ports.push_back(out);
        p.branch.push_back(inner);
    }
    root.ports.push_back(p);
    return root;
}

}  // namespace

// Which DPCD a compressed stream to the monitor is set up through: the
// monitor's own when it decompresses (directly below the first branch, or
// behind a branch that passes the stream through), the inner branch's when
// that one decompresses for it, none when nothing on the path can.
TEST_F(MstMisbehaving, TheDscChannelFollowsWhatThePathCanDo)
{
    enum class answer { none, monitor, inner_branch };
    const struct {
        const char* what;
        bool dsc, fec, behind_branch, passthrough;
        answer expected;
    } cases[] = {
        {"a decompressing monitor on the first branch", true, true, false, false, answer::monitor},
        {"a monitor without DSC", false, true, false, false, answer::none},
        {"a monitor without FEC", true, false, false, false, answer::none},
        {"behind a branch that passes the stream through", true, true, true, true, answer::monitor},
        {"behind a branch that decompresses for it", true, true, true, false, answer::inner_branch},
        {"a monitor without DSC behind a branch", false, false, true, false, answer::inner_branch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_kms([&](drm_dev* dev) {
            ASSERT_EQ(i2c_subsystem_init(), 0);
            sim::mst_branch hub(dsc_hub(dsc_sink(c.dsc, c.fec), c.behind_branch, c.passthrough));
            auto rig = std::make_unique<mst_rig>();
            rig->link.device = &hub;
            drm_dp_aux_setup(&rig->link.aux);
            rig->mgr.callbacks = &mst_test_callbacks;
            ASSERT_EQ(drm_dp_mst_manager_init(&rig->mgr, dev, &rig->link.aux, 16, 4, 4, 540000, 1), 0);
            enable(&rig->mgr);
            mst_conn* monitor = conn(c.behind_branch ? "mst:1-1-1" : "mst:1-1");
            ASSERT_NE(monitor, nullptr);
            dp_aux_channel* got = drm_dp_mst_port_dsc_aux(monitor->port);
            switch (c.expected) {
            case answer::none:
                EXPECT_EQ(got, nullptr);
                break;
            case answer::monitor:
                EXPECT_EQ(got, &monitor->port->remote_channel);
                break;
            case answer::inner_branch:
                ASSERT_NE(monitor->port->branch->upstream_port, nullptr);
                EXPECT_EQ(got, &monitor->port->branch->upstream_port->remote_channel);
                break;
            }
            drm_dp_mst_manager_fini(&rig->mgr);
        });
    }
}
