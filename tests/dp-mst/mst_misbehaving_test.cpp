// A hub whose firmware misbehaves: replies withheld, of the wrong request
// type, cut short or refused; and the bandwidth notifications a hub sends
// of its own accord.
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
