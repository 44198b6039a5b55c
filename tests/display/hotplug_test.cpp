// Hot-plug on the simulated Kaby Lake laptop (eDP panel on A, a DP monitor
// on B, an HDMI monitor on C), driven from the hardware's side: monitors
// unplugged and plugged again (the machine file's scenario events), pulse
// storms on a pin, and a DP sink's short pulses with a lost link or a
// compliance test request in its DPCD.
#include "pipe_support.h"
#include "support/machine_variants.h"

#include "gpu/display_hotplug.h"
#include "gpu/gpu.h"
#include "gpu/outputs.h"
#include "host/machines.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_probe_helper.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace display_test;
using namespace vmod;

// The hot-plug notifications that reached the driver's output-poll hook.
int hpt_notifications;

void hpt_count_notification(drm_dev*) { hpt_notifications++; }

const drm_kms_config_funcs hpt_config_funcs = [] {
    drm_kms_config_funcs f = check_config_funcs;
    f.atomic_commit = intel_modeset_atomic_commit;
    f.output_poll_changed = hpt_count_notification;
    return f;
}();

// Port C's (pin 6's) bit in the Sunrise Point PCH's interrupt mask.
constexpr u32 hpt_sdeimr = 0xc4004;
constexpr u32 hpt_port_c_sde_bit = 0x400000;
constexpr int hpt_pin_b = 5, hpt_pin_c = 6;
constexpr u64 hpt_long_pulse_ns = 100'000'000;

void hpt_flush()
{
    workqueue_wait_idle(system_wq);
    workqueue_wait_idle(system_unbound_wq);
    display_commit_flush();
}

drm_kms_connector* hpt_connector(vyra_device* dev, const char* name)
{
    for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
        if (std::string(c->name) == name)
            return c;
    return nullptr;
}

// The connector probed as user space probes it; a change the probe found
// is notified by the output poll a second later, which this waits out, so
// that the notification count starts from there.
drm_connector_status hpt_probe(vyra_device* dev, drm_kms_connector* c)
{
    {
        mutex_guard lock(&dev->drm.mode_config.mutex);
        c->funcs->fill_modes(c, 8192, 8192);
    }
    msleep(DRM_OUTPUT_POLL_OWED_DELAY * 10 + 100);
    hpt_flush();
    hpt_notifications = 0;
    return c->status;
}

const drm_kms_mode* hpt_preferred(drm_kms_connector* c)
{
    for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
        if (m->type & DRM_MODE_TYPE_PREFERRED)
            return m;
    return nullptr;
}

// The laptop with its GPU's description changed.
sim::machine_config hpt_laptop_with(const std::function<void(sim::gpu::gpu_config&)>& change)
{
    return named_machine_with_gpu("laptop", change);
}

class HotplugKbl : public PipeTestOn<kbl_gpu, 0x9d58> {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    sim::gpu::display_hotplug& pins() { return *gpu().hotplug(); }
    // The PCH's interrupt mask as the hardware answers a read of it.
    u32 sdeimr() { return static_cast<u32>(gpu().regs().read(hpt_sdeimr, 4)); }
    sim::dp_sink& sink_b() { return *gpu().outputs().sink(1); }

    // body runs with the outputs of ports A to E created as the load
    // creates them, output polling set up and the hot-plug interrupts
    // programmed as display initialisation leaves them.
    void run_hotplug(const std::function<void(vyra_device*)>& body)
    {
        hpt_notifications = 0;
        run_pipes(
            [&](vyra_device* dev) {
                dev->drm.mode_config.funcs = &hpt_config_funcs;
                ASSERT_EQ(intel_opregion_map_and_parse(dev), 0);
                intel_bios_load_and_parse(dev);
                ASSERT_EQ(i2c_subsystem_init(), 0);
                ASSERT_EQ(intel_gmbus_create_adapters(dev), 0);
                mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
                intel_pps_select_mmio_base(dev);
                intel_wakeref_t init = intel_display_power_acquire(dev, power_domain::INIT);
                for (int p = PORT_A; p < VYRA_MAX_PORTS; p++)
                    intel_ddi_output_init(dev, static_cast<port>(p));
                intel_display_power_release(dev, power_domain::INIT, init);
                drm_output_poll_setup(&dev->drm);
                intel_hpd_reset_stats_and_irqs(dev);
                body(dev);
                intel_hotplug_cancel_works(dev);
                drm_output_poll_teardown(&dev->drm);
                hpt_flush();
                intel_display_power_flush_deferred(dev);
                intel_gmbus_remove_adapters(dev);
                intel_bios_release_parsed_data(dev);
                intel_opregion_teardown(dev);
            },
            {}, pipe_env::irqs, DRM_DBG_CAT_KMS | DRM_DBG_CAT_DRIVER);
    }

    // Lets the interrupt's works run.
    void settle()
    {
        msleep(30);
        hpt_flush();
    }

    // Lights the DP monitor on pipe A at its preferred mode: 0 or the
    // commit's error.
    int light_dp(vyra_device* dev, drm_kms_connector* dp)
    {
        const drm_kms_mode* mode = hpt_preferred(dp);
        if (!mode)
            return -ENOENT;
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        int err = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            int e = request_pipe(to_display_atomic_state(base), crtc, dp, *mode);
            return e ? e : drm_atomic_commit_blocking(base);
        });
        settle();
        return err;
    }
};

// ---------------------------------------------------------------------------
// Long pulses.

// Unplugging a monitor and plugging it in again (the scenario's events at
// virtual times): each change is a long pulse on the port's pin that
// re-detects the connector and sends one hot-plug notification. The HDMI
// port has no pulse handler and is re-detected at once; the DP port's
// handler leaves a long pulse to the re-detection.
struct hpt_replug_case {
    const char* output;
    const char* connector;
    int pin;
};
constexpr hpt_replug_case hpt_replug_cases[] = {{"C", "HDMI-A-1", hpt_pin_c}, {"B", "DP-1", hpt_pin_b}};
constexpr u64 hpt_unplug_at = 3'000'000'000, hpt_plug_at = 4'000'000'000;

class HotplugReplug : public HotplugKbl, public testing::WithParamInterface<size_t> {
protected:
    const hpt_replug_case& c() { return hpt_replug_cases[GetParam()]; }
    sim::machine_config config() override
    {
        sim::gpu::hotplug_event unplug;
        unplug.at_ns = hpt_unplug_at;
        unplug.output = c().output;
        unplug.what = sim::gpu::hotplug_event::action::unplug;
        sim::gpu::hotplug_event plug = unplug;
        plug.at_ns = hpt_plug_at;
        plug.what = sim::gpu::hotplug_event::action::plug;
        return hpt_laptop_with([&](sim::gpu::gpu_config& g) { g.events = {unplug, plug}; });
    }
    void sleep_past(u64 at_ns) { msleep(static_cast<u32>((at_ns - machine().now_ns()) / 1'000'000) + 50); }
};

TEST_P(HotplugReplug, UnplugAndReplugReDetectWithOneNotificationEach)
{
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* conn = hpt_connector(dev, c().connector);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(hpt_probe(dev, conn), connector_status_connected);
        ASSERT_LT(machine().now_ns(), hpt_unplug_at) << "the set-up ran past the scenario";

        sleep_past(hpt_unplug_at);
        hpt_flush();
        EXPECT_EQ(conn->status, connector_status_disconnected);
        EXPECT_EQ(hpt_notifications, 1);
        EXPECT_EQ(dev->hotplug.pin_stats[c().pin].count, 10) << "one long pulse";

        sleep_past(hpt_plug_at);
        hpt_flush();
        EXPECT_EQ(conn->status, connector_status_connected);
        EXPECT_EQ(hpt_notifications, 2);
        EXPECT_TRUE(board_has("status updated from connected to disconnected"));
        EXPECT_TRUE(board_has("status updated from disconnected to connected"));
    });
}

INSTANTIATE_TEST_SUITE_P(Outputs, HotplugReplug, testing::Range<size_t>(0, std::size(hpt_replug_cases)),
                         [](const testing::TestParamInfo<size_t>& i) {
                             return std::string(hpt_replug_cases[i.param].output[0] == 'C' ? "Hdmi" : "Dp");
                         });

// A storm: five long pulses within a second reach a count of 50, no storm
// yet; the sixth (60) switches the pin to polling, masks its interrupt and
// hands its connector to the output poll; two minutes later HPD is back.
TEST_F(HotplugKbl, SixLongPulsesInASecondSwitchThePinToPollingForTwoMinutes)
{
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* hdmi = hpt_connector(dev, "HDMI-A-1");
        ASSERT_NE(hdmi, nullptr);
        ASSERT_EQ(sdeimr() & hpt_port_c_sde_bit, 0u) << "port C interrupts";
        // The pulses come 20 ms apart, well within the second.
        const u64 first = machine().now_ns();
        for (int i = 1; i <= 5; i++) {
            pins().pulse("C", hpt_long_pulse_ns);
            msleep(20);
        }
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_c].count, 50);
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_c].state, HPD_ENABLED);
        EXPECT_EQ(hdmi->polled, DRM_CONNECTOR_POLL_HPD);

        pins().pulse("C", hpt_long_pulse_ns);
        msleep(20);
        ASSERT_LT(machine().now_ns() - first, 1'000'000'000u);
        // A re-detection that asked for a retry may hold the work back a
        // second.
        msleep(HPD_RETRY_DELAY * 10 + 100);
        hpt_flush();
        EXPECT_TRUE(board_has("HPD interrupt storm detected on PIN 6"));
        EXPECT_TRUE(board_has("HPD interrupt storm detected on connector HDMI-A-1: switching from hotplug "
                              "detection to polling"));
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_c].state, HPD_DISABLED);
        EXPECT_EQ(hdmi->polled, DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
        EXPECT_NE(sdeimr() & hpt_port_c_sde_bit, 0u) << "the storm pin no longer interrupts";
        // A muted pin is not muted twice.
        EXPECT_FALSE(intel_hpd_pin_mark_disabled(dev, hpt_pin_c));

        msleep(110'000);
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_c].state, HPD_DISABLED) << "still polled before two minutes";
        msleep(15'000);
        hpt_flush();
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_c].state, HPD_ENABLED);
        EXPECT_EQ(hdmi->polled, DRM_CONNECTOR_POLL_HPD);
        EXPECT_EQ(sdeimr() & hpt_port_c_sde_bit, 0u) << "port C interrupts again";
        EXPECT_TRUE(board_has("Reenabling HPD on connector HDMI-A-1"));

        // The window restarts: a pulse more than a second later counts 10.
        pins().pulse("C", hpt_long_pulse_ns);
        settle();
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_c].count, 10);
    });
}

// While its pin is muted by a storm, the HDMI monitor's unplug is found by
// the output poll within a period.
TEST_F(HotplugKbl, AnUnplugDuringAStormIsFoundByPolling)
{
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* hdmi = hpt_connector(dev, "HDMI-A-1");
        ASSERT_NE(hdmi, nullptr);
        ASSERT_EQ(hpt_probe(dev, hdmi), connector_status_connected);
        for (int i = 0; i < 6; i++) {
            pins().pulse("C", hpt_long_pulse_ns);
            msleep(20);
        }
        msleep(HPD_RETRY_DELAY * 10 + 100);
        hpt_flush();
        ASSERT_EQ(hdmi->polled, DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
        const int before = hpt_notifications;

        ASSERT_TRUE(pins().plug("C", false));
        msleep(DRM_OUTPUT_POLL_PERIOD * 10 + 100);
        hpt_flush();
        EXPECT_EQ(hdmi->status, connector_status_disconnected);
        EXPECT_EQ(hpt_notifications, before + 1);
    });
}

// ---------------------------------------------------------------------------
// Short pulses of the DP sink.

// The lit DP monitor loses its link: its short pulse finds channel
// equalisation failed, the re-detection retrains the active link, and the
// sink sees its link up again.
TEST_F(HotplugKbl, AShortPulseWithALostLinkRetrainsTheActiveLink)
{
    warnings_expected = true;  // the pipe readout's mismatches
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* dp = hpt_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        ASSERT_EQ(hpt_probe(dev, dp), connector_status_connected);
        ASSERT_EQ(light_dp(dev, dp), 0);
        ASSERT_TRUE(sink_b().link_up(machine().now_ns()));

        size_t from = start_recording();
        sink_b().lose_link(machine().now_ns());
        EXPECT_FALSE(sink_b().link_up(machine().now_ns()));
        settle();
        EXPECT_TRUE(board_has("retraining link"));
        EXPECT_TRUE(sink_b().link_up(machine().now_ns()));
        // DP_TP_CTL of port B sent the training patterns again.
        bool pattern1 = false;
        const auto& trace = gpu().regs().trace();
        for (size_t i = from; i < trace.size(); i++)
            if (trace[i].write && trace[i].offset == 0x64140 && (trace[i].value & 0x80000000) &&
                (trace[i].value & 0x700) == 0)
                pattern1 = true;
        EXPECT_TRUE(pattern1);
        EXPECT_EQ(hpt_notifications, 0) << "the monitor stayed";

        // With the link good a retraining does nothing.
        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, 0);
        size_t again = gpu().regs().trace().size();
        EXPECT_EQ(intel_dp_retrain_active_link(to_driver_connector(dp)->encoder, &ctx), 0);
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
        for (size_t i = again; i < gpu().regs().trace().size(); i++)
            EXPECT_FALSE(gpu().regs().trace()[i].write && gpu().regs().trace()[i].offset == 0x64140);
    });
}

// A compliance tester asks for link training: the source answers ACK when
// the rate and lane count lie within its current limits (and then sends a
// hot-plug notification so that the mode is set again), NAK otherwise.
TEST_F(HotplugKbl, ALinkTrainingTestRequestIsAnsweredByTheLimits)
{
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* dp = hpt_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        ASSERT_EQ(hpt_probe(dev, dp), connector_status_connected);
        intel_dp* idp = &intel_encoder_to_dig_port(to_driver_connector(dp)->encoder)->dp;
        ASSERT_EQ(idp->rate_limit, 540000) << "the laptop's DP monitor: HBR2";
        ASSERT_EQ(idp->lane_limit, 4);

        struct test_case {
            u8 rate_code;  // LINK_BW_SET code
            u8 lanes;
            u8 response;   // 1 ACK, 2 NAK
            const char* why;
        };
        static constexpr test_case cases[] = {
            {0x0a, 2, 1, "2.7 Gb/s on two lanes"},
            {0x14, 4, 1, "the limits themselves"},
            {0x1e, 4, 2, "8.1 Gb/s is above the rate limit"},
            {0x0a, 0, 2, "no lanes"},
            {0x0a, 8, 2, "more lanes than the limit"},
            {0x00, 1, 2, "no rate"},
        };
        int acks = 0;
        for (const test_case& t : cases) {
            sink_b().request_link_test(t.rate_code, t.lanes, machine().now_ns());
            settle();
            EXPECT_EQ(sink_b().test_response(), t.response) << t.why;
            if (t.response == 1) {
                acks++;
                EXPECT_EQ(idp->test_request.test_type, DP_TEST_TYPE_LINK_TRAINING) << t.why;
                EXPECT_EQ(idp->test_request.test_link_rate, t.rate_code * 27000) << t.why;
                EXPECT_EQ(idp->test_request.test_lane_count, t.lanes) << t.why;
            } else {
                EXPECT_EQ(idp->test_request.test_type, DP_TEST_TYPE_NONE) << t.why;
            }
            EXPECT_EQ(hpt_notifications, acks) << t.why;
        }
        EXPECT_EQ(dp->status, connector_status_connected) << "the sink stayed";
    });
}

// A PHY compliance request on the lit link: the pipe's PHY test pattern
// register gets the pattern, the sink's lanes are told it, and the
// re-detection runs the test instead of probing.
TEST_F(HotplugKbl, APhyPatternTestRequestSetsThePipesTestPattern)
{
    warnings_expected = true;  // the pipe readout's mismatches
    constexpr u32 comp_ctl_a = 0x605f0;
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* dp = hpt_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        ASSERT_EQ(hpt_probe(dev, dp), connector_status_connected);
        ASSERT_EQ(light_dp(dev, dp), 0);
        struct pattern_case {
            u8 pattern;  // DPCD 0x248
            u32 ctl;     // what the pipe's register holds after
        };
        static constexpr pattern_case cases[] = {
            {1, 0x80000000}, {2, 0x90000000}, {3, 0xa0000000}, {4, 0xb0000000}, {5, 0xc00000fb}, {0, 0},
        };
        for (const pattern_case& t : cases) {
            SCOPED_TRACE(static_cast<int>(t.pattern));
            sink_b().request_test(8, {{0x219, {0x0a}}, {0x220, {4}}, {0x248, {t.pattern}}}, machine().now_ns());
            settle();
            EXPECT_EQ(sink_b().test_response(), 1) << "ACK";
            EXPECT_EQ(gpu().regs().read(comp_ctl_a, 4), t.ctl);
            for (u32 lane = 0; lane < 4; lane++)
                EXPECT_EQ(sink_b().dpcd_read(0x10b + lane, machine().now_ns()), t.pattern) << "lane " << lane;
        }
        // The custom pattern's three words.
        EXPECT_EQ(gpu().regs().read(0x605f4, 4), 0x3e0f83e0u);
        EXPECT_EQ(gpu().regs().read(0x605f8, 4), 0x0f83e0f8u);
        EXPECT_EQ(gpu().regs().read(0x605fc, 4), 0x0000f83eu);
        EXPECT_EQ(hpt_notifications, 0);
    });
}

// An EDID test: a clean EDID read is answered with the checksum of its last
// block (response 5); a read the sink deferred more than six times falls
// back to the fail-safe mode and is answered with a plain ACK.
struct hpt_edid_case {
    const char* name;
    sim::dp_sink_config::i2c_timing timing;
    u8 response;
    int edid_result;
};
constexpr hpt_edid_case hpt_edid_cases[] = {
    {"CleanRead", sim::dp_sink_config::i2c_timing::immediate, 5, 1},
    {"DeferredRead", sim::dp_sink_config::i2c_timing::defer, 1, 3},
};

class HotplugEdidTest : public HotplugKbl, public testing::WithParamInterface<size_t> {
protected:
    const hpt_edid_case& c() { return hpt_edid_cases[GetParam()]; }
    sim::machine_config config() override
    {
        return hpt_laptop_with([&](sim::gpu::gpu_config& g) {
            for (auto& o : g.outputs) {
                if (o.port != "B")
                    continue;
                sim::dp_sink_config sink = o.sink ? *o.sink : sim::dp_sink_config{};
                sink.i2c = c().timing;
                o.sink = sink;
            }
        });
    }
};

TEST_P(HotplugEdidTest, AnEdidTestIsAnsweredByHowTheEdidRead)
{
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* dp = hpt_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        ASSERT_EQ(hpt_probe(dev, dp), connector_status_connected);
        const drm_edid* edid = to_driver_connector(dp)->detected_edid;
        ASSERT_NE(edid, nullptr);
        const u8 checksum = drm_edid_block_data(edid, drm_edid_block_count(edid) - 1)[127];
        sink_b().request_test(4, {}, machine().now_ns());
        settle();
        EXPECT_EQ(sink_b().test_response(), c().response);
        intel_dp* idp = &intel_encoder_to_dig_port(to_driver_connector(dp)->encoder)->dp;
        EXPECT_EQ(idp->test_request.edid_result, c().edid_result);
        EXPECT_EQ(sink_b().dpcd_read(0x261, machine().now_ns()), c().response == 5 ? checksum : 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Reads, HotplugEdidTest, testing::Range<size_t>(0, std::size(hpt_edid_cases)),
                         [](const testing::TestParamInfo<size_t>& i) { return std::string(hpt_edid_cases[i.param].name); });

// Short pulses count towards a storm only where the device has no DP MST
// (the Kaby Lake laptop has): 51 short pulses within a second are no storm
// with the count off, a storm with it on.
class HotplugShortStorm : public HotplugKbl, public testing::WithParamInterface<bool> {};

TEST_P(HotplugShortStorm, ShortPulsesMakeAStormOnlyWhereTheyCount)
{
    const bool counted = GetParam();
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* dp = hpt_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        EXPECT_FALSE(dev->hotplug.short_storm_detection) << "the platform has DP MST";
        dev->hotplug.short_storm_detection = counted;
        // 51 pulses 15 ms apart, from the hardware's side.
        const u64 first = machine().now_ns();
        for (u64 i = 0; i < 51; i++)
            machine().schedule_at(first + i * 15'000'000, [this] { pins().pulse("B", 500'000); });
        msleep(800 + HPD_RETRY_DELAY * 10);
        hpt_flush();
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_b].count, counted ? 51 : 0);
        EXPECT_EQ(dev->hotplug.pin_stats[hpt_pin_b].state, counted ? HPD_DISABLED : HPD_ENABLED);
        EXPECT_EQ(dp->polled, counted ? DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT
                                      : DRM_CONNECTOR_POLL_HPD);
    });
}

INSTANTIATE_TEST_SUITE_P(Counting, HotplugShortStorm, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Counted" : "NotCounted");
                         });

// While the display is suspended the connectors that use HPD are polled;
// afterwards they use HPD again and are checked once. A fake short pulse
// runs the port's pulse handler as a real one does.
TEST_F(HotplugKbl, PollingStandsInForHpdWhileSuspended)
{
    run_hotplug([&](vyra_device* dev) {
        drm_kms_connector* hdmi = hpt_connector(dev, "HDMI-A-1");
        ASSERT_NE(hdmi, nullptr);
        intel_hpd_start_polling(dev);
        hpt_flush();
        EXPECT_EQ(hdmi->polled, DRM_CONNECTOR_POLL_CONNECT | DRM_CONNECTOR_POLL_DISCONNECT);
        intel_hpd_stop_polling(dev);
        hpt_flush();
        EXPECT_EQ(hdmi->polled, DRM_CONNECTOR_POLL_HPD);

        drm_kms_connector* dp = hpt_connector(dev, "DP-1");
        ASSERT_NE(dp, nullptr);
        intel_hpd_fake_short_pulse(intel_encoder_to_dig_port(to_driver_connector(dp)->encoder));
        hpt_flush();
        EXPECT_TRUE(board_has("got hpd irq on [ENCODER:"));
        EXPECT_TRUE(board_has("DDI B/PHY B] - short"));
    });
}

// The eDP panel is off: a short pulse on its pin is ignored (and counts as
// handled), so no re-detection follows.
TEST_F(HotplugKbl, AShortPulseOnAPoweredDownPanelIsIgnored)
{
    constexpr u32 pp_control = 0xc7204;  // bit 0 panel power, bit 3 VDD forced
    run_hotplug([&](vyra_device*) {
        // The VDD the panel's set-up forced goes off a while later.
        msleep(4000);
        ASSERT_EQ(gpu().regs().read(pp_control, 4) & 0x9, 0u) << "the panel has neither power nor VDD";
        pins().pulse("A", 500'000);
        settle();
        EXPECT_TRUE(board_has("ignoring short hpd on eDP [ENCODER:"));
        EXPECT_FALSE(board_has("Connector eDP-1 (pin 4) received hotplug event"));
    });
}

}  // namespace
