// Output polling and hot-plug rechecks in virtual time: a monitor unplugged
// and plugged on the laptop gives one notification per change; what polling
// skips, keeps or postpones; pausing and resuming; the notification a probe
// owes; the rechecks after hot-plug interrupts.
#include "probe_support.h"

#include <vantu/cpu.h>
#include <vantu/pci.h>

using namespace vmod;

namespace {

// The south display engine's live hot-plug status (SDEISR) and the pin of
// port B on this PCH.
constexpr u32 poll_sde_isr = 0xc4000;
constexpr u32 poll_port_b_live = 1u << 21;

// A connector reading its monitor's presence the way a driver without a
// hot-plug interrupt would: the port's live status through BAR 0.
struct poll_live_status {
    volatile u8* regs = nullptr;
    int operator()(probe_conn*) const
    {
        return cpu_mmio_read32(regs + poll_sde_isr) & poll_port_b_live ? connector_status_connected
                                                                       : connector_status_disconnected;
    }
};

u32 poll_now()
{
    zuv_jiffies_update();
    return zuv_jiffies;
}

}  // namespace

// The acceptance scenario: a polled DP connector on the laptop's port B.
// The status its first probe found is owed and sent one second after
// polling starts; the unplug and the plug each give one notification within
// a poll period; quiet periods give none.
TEST_F(ProbeTest, MonitorUnplugAndPlugNotifyOncePerChange)
{
    run_probe(
        [&](drm_dev* dev) {
            auto* regs = static_cast<volatile u8*>(pci_bar_map(DrmCoreTest::gpu(), 0, 2u << 20));
            ASSERT_NE(regs, nullptr);
            probe_conn* dp = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort,
                                      DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
            dp->detect = poll_live_status{regs};
            dp->edid = probe_monitor(sim_gpu(), "B")->edid;
            EXPECT_GT(fill(dp), 0);
            EXPECT_EQ(dp->base.status, connector_status_connected);

            u32 start = poll_now();
            drm_output_poll_setup(dev);
            msleep(15'000);
            ASSERT_EQ(probe_notified_at.size(), 1u);
            EXPECT_LE(probe_notified_at[0] - start, DRM_OUTPUT_POLL_OWED_DELAY + 2) << "the owed notification";

            u32 unplugged = poll_now();
            ASSERT_TRUE(sim_gpu().hotplug()->plug("B", false));
            msleep(20'000);
            u32 plugged = poll_now();
            ASSERT_TRUE(sim_gpu().hotplug()->plug("B", true));
            msleep(30'000);

            ASSERT_EQ(probe_notified_at.size(), 3u);
            EXPECT_LE(probe_notified_at[1] - unplugged, DRM_OUTPUT_POLL_PERIOD + 2);
            EXPECT_LE(probe_notified_at[2] - plugged, DRM_OUTPUT_POLL_PERIOD + 2);
            EXPECT_EQ(probe_notified_by_poll_work, 3);
            EXPECT_EQ(dp->base.status, connector_status_connected);
            EXPECT_TRUE(board_has("status updated from connected to disconnected"));
            EXPECT_TRUE(board_has("status updated from disconnected to connected"));
            EXPECT_EQ(count_of(board(), "generating hotplug event"), 3u) << "one change event each";
            pci_dev_iounmap(DrmCoreTest::gpu(), const_cast<u8*>(regs));
        },
        DRM_DBG_CAT_KMS | DRM_DBG_CAT_CORE);
}

// Polling leaves alone what it must: a connected connector that polls only
// for connect is not detected, and a poll that reads unknown keeps the
// status it had and sends nothing.
TEST_F(ProbeTest, PollingSkipsConnectOnlyAndIgnoresUnknown)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* connect_only = add_conn(dev, DRM_MODE_CONNECTOR_VGA, DRM_CONNECTOR_POLL_CONNECT);
        probe_conn* flaky = add_conn(dev, DRM_MODE_CONNECTOR_VGA,
                                     DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
        probe_conn* hpd_only = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort, DRM_CONNECTOR_POLL_HPD);
        for (probe_conn* c : {connect_only, flaky, hpd_only})
            c->base.status = connector_status_connected;
        flaky->status = connector_status_unknown;

        drm_output_poll_setup(dev);
        msleep(35'000);
        EXPECT_EQ(connect_only->detect_calls, 0);
        EXPECT_EQ(hpd_only->detect_calls, 0);
        EXPECT_EQ(flaky->detect_calls, 3);
        EXPECT_EQ(flaky->base.status, connector_status_connected);
        EXPECT_TRUE(probe_notified_at.empty());
        EXPECT_EQ(flaky->detect_in_poll_work, 3) << "detection ran in the poll work";
        EXPECT_FALSE(drm_output_poll_is_current_work());
    });
}

// A probe that sees a change owes the notification to the poll work, which
// runs at once and sends exactly one; a probe without change owes none.
TEST_F(ProbeTest, ProbeChangeNotifiesOnceFromPollWork)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort, DRM_CONNECTOR_POLL_HPD);
        drm_output_poll_setup(dev);

        u32 probed = poll_now();
        fill(c);
        msleep(20'000);
        ASSERT_EQ(probe_notified_at.size(), 1u);
        EXPECT_LE(probe_notified_at[0] - probed, 2u);
        EXPECT_EQ(probe_notified_by_poll_work, 1);

        fill(c);
        msleep(20'000);
        EXPECT_EQ(probe_notified_at.size(), 1u);

        c->status = connector_status_disconnected;
        fill(c);
        msleep(100);
        EXPECT_EQ(probe_notified_at.size(), 2u);
    });
}

// Suspend pauses polling, a client's probe in between does not end the
// pause, and resume starts it again; a mode_config.mutex held across a poll postpones that poll by
// one period; teardown ends polling.
TEST_F(ProbeTest, DisableEnableAndBusyMutex)
{
    run_probe([&](drm_dev* dev) {
        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_VGA,
                                 DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
        c->base.status = connector_status_connected;
        drm_output_poll_setup(dev);
        fill(c);
        msleep(10'500);
        EXPECT_EQ(c->detect_calls, 2) << "the probe's and one poll";

        drm_output_poll_disable(dev);
        msleep(30'000);
        EXPECT_EQ(c->detect_calls, 2);
        fill(c);
        msleep(30'000);
        EXPECT_EQ(c->detect_calls, 3) << "a client's probe while paused does not resume polling";
        drm_output_poll_enable(dev);
        msleep(10'500);
        EXPECT_EQ(c->detect_calls, 4) << "polling resumed";

        {
            mutex_guard lock(&dev->mode_config.mutex);
            msleep(10'000);
        }
        EXPECT_EQ(c->detect_calls, 4) << "a busy mutex is not waited for";
        msleep(10'000);
        EXPECT_EQ(c->detect_calls, 5);

        drm_output_poll_teardown(dev);
        msleep(30'000);
        EXPECT_EQ(c->detect_calls, 5);
        EXPECT_TRUE(probe_notified_at.empty());
    });
}

// A connector that the driver moves from its interrupt to polling (an
// interrupt storm) is polled once polling is enabled again, also when the
// earlier enable found nothing to poll (false) or armed the work only for
// an owed notification that has gone out (true).
class ProbePollSwitch : public ProbeTest, public testing::WithParamInterface<bool> {};

TEST_P(ProbePollSwitch, EnableAfterASwitchToPollingStartsPolling)
{
    const bool owed_at_setup = GetParam();
    run_probe([&](drm_dev* dev) {
        probe_conn* c = add_conn(dev, DRM_MODE_CONNECTOR_HDMIA, DRM_CONNECTOR_POLL_HPD);
        if (owed_at_setup)
            fill(c);
        else
            c->base.status = connector_status_connected;
        drm_output_poll_setup(dev);
        msleep(15'000);
        EXPECT_EQ(probe_notified_at.size(), owed_at_setup ? 1u : 0u);
        const int detected = c->detect_calls;

        {
            mutex_guard lock(&dev->mode_config.mutex);
            c->base.polled = DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT;
            drm_output_poll_enable(dev);
        }
        msleep(25'000);
        EXPECT_EQ(c->detect_calls - detected, 2) << "one detection per poll period";
        EXPECT_EQ(c->detect_in_poll_work, 2);
    });
}

INSTANTIATE_TEST_SUITE_P(EarlierEnable, ProbePollSwitch, testing::Bool());

// Enable and disable before set-up are misuse: warned, nothing else.
TEST_F(ProbeTest, EnableAndDisableBeforeSetupWarn)
{
    run_probe([&](drm_dev* dev) {
        drm_output_poll_disable(dev);
        EXPECT_TRUE(board_has("drm_WARN_ON(!dev->mode_config.poll_enabled)"));
        drm_output_poll_enable(dev);
        EXPECT_TRUE(board_has("drm_WARN_ON_ONCE(!dev->mode_config.poll_enabled)"));
        EXPECT_FALSE(drm_output_hpd_recheck_all(dev));
    });
}

// Rechecks after an interrupt: every connector with a hot-plug interrupt is
// detected again, one notification covers all changes, and a new EDID on a
// connected monitor (the epoch counter moved) is a change too.
TEST_F(ProbeTest, HotplugRecheckNotifiesOncePerChange)
{
    run_probe(
        [&](drm_dev* dev) {
            probe_conn* a = add_conn(dev, DRM_MODE_CONNECTOR_DisplayPort, DRM_CONNECTOR_POLL_HPD);
            probe_conn* b = add_conn(dev, DRM_MODE_CONNECTOR_HDMIA, DRM_CONNECTOR_POLL_HPD);
            probe_conn* polled = add_conn(dev, DRM_MODE_CONNECTOR_VGA, DRM_CONNECTOR_POLL_CONNECT);
            for (probe_conn* c : {a, b, polled})
                c->base.status = connector_status_connected;
            drm_output_poll_setup(dev);

            EXPECT_FALSE(drm_output_hpd_recheck_all(dev));
            EXPECT_TRUE(probe_notified_at.empty());

            a->status = connector_status_disconnected;
            b->status = connector_status_disconnected;
            EXPECT_TRUE(drm_output_hpd_recheck_all(dev));
            EXPECT_EQ(probe_notified_at.size(), 1u);
            EXPECT_EQ(polled->detect_calls, 0);

            // The EDID changed behind a connected status.
            a->status = connector_status_connected;
            ASSERT_TRUE(drm_connector_hpd_recheck(&a->base));
            a->detect = [](probe_conn* c) {
                c->base.epoch_counter++;
                return static_cast<int>(connector_status_connected);
            };
            EXPECT_TRUE(drm_connector_hpd_recheck(&a->base));
            a->detect = nullptr;
            EXPECT_FALSE(drm_connector_hpd_recheck(&a->base));
            EXPECT_EQ(probe_notified_at.size(), 3u);
            EXPECT_TRUE(board_has("Same epoch counter"));
            EXPECT_TRUE(board_has("Sent hotplug event"));

            // A connector without the interrupt flag is rechecked with a warning.
            drm_connector_hpd_recheck(&polled->base);
            EXPECT_TRUE(board_has("drm_WARN_ON(!(connector->polled & (1 << 0)))"));
        },
        DRM_DBG_CAT_KMS);
}
