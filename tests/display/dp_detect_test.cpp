// DP detection on the laptop's port B: a monitor plugged in is connected
// with its EDID's modes, unplugging drops the caches, and branch devices
// are judged by their sink count or, without one, by a DDC probe.
#include "sink_support.h"

#include "devices/dp_sink.h"
#include "gpu/display_hotplug.h"
#include "gpu/outputs.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_connector.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_modes.h"

#include <drm/drm_connector.h>
#include <drm/drm_connector_props.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_edid.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/slab.h>
#include <vantu/list.h>

#include <string>
#include <vector>

namespace {

using namespace sink_test;

// The machine whose port B sink is replaced (its EDID kept unless dropped).
sim::machine_config dd_machine(const sim::dp_sink_config& sink, bool keep_edid = true)
{
    sim::machine_config cfg = irq_test::named("laptop");
    for (auto& fn : cfg.pci) {
        auto gpu = std::dynamic_pointer_cast<sim::gpu::intel_gpu>(fn);
        if (!gpu)
            continue;
        sim::gpu::gpu_config g = gpu->config();
        for (auto& out : g.outputs)
            if (out.port == "B") {
                sim::dp_sink_config s = sink;
                if (keep_edid)
                    s.edid = out.edid;
                else
                    out.edid.clear();
                out.sink = s;
            }
        fn = std::make_shared<sim::gpu::intel_gpu>(g);
    }
    return cfg;
}

sim::gpu::intel_gpu* dd_gpu;

bool dd_port_connected(vmod::intel_encoder*) { return dd_gpu->hotplug()->connected("B"); }

void dd_state_destroy(vmod::drm_kms_connector*, vmod::drm_kms_connector_state* state)
{
    vmod::drm_atomic_helper_connector_state_teardown(state);
    vmod::kfree(vmod::to_digital_connector_state(state));
}

const vmod::drm_kms_connector_funcs dd_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.destroy = vmod::intel_connector_teardown;
    f.atomic_duplicate_state = vmod::intel_digital_connector_dup_state;
    f.atomic_destroy_state = dd_state_destroy;
    return f;
}();

// Port B as a DP output with its connector, detected under the
// connection lock.
struct dd_port {
    vmod::digital_port* port = nullptr;
    vmod::driver_connector* connector = nullptr;
    vmod::vyra_device* dev;

    explicit dd_port(vmod::vyra_device* d) : dev(d)
    {
        port = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B, vmod::AUX_CH_B);
        if (!port)
            return;
        port->max_lane_count = 4;
        port->port_connected = dd_port_connected;
        vmod::intel_dp* dp = &port->dp;
        vmod::intel_dp_set_source_rates(dp);
        vmod::intel_dp_set_default_sink_rates(dp);
        vmod::intel_dp_compute_common_rates(dp);
        vmod::intel_dp_reset_link_limits(dp);
        dp->limits_stale = true;
        connector = vmod::intel_connector_create();
        EXPECT_EQ(vmod::drm_connector_setup(&dev->drm, &connector->base, &dd_connector_funcs,
                                            vmod::DRM_MODE_CONNECTOR_DisplayPort),
                  0);
        // As connector creation does for DP.
        vmod::drm_connector_add_dp_subconnector_prop(&connector->base);
        connector->encoder = &port->encoder;
        dp->connector = connector;
    }
    ~dd_port()
    {
        if (port)
            release_port(port);
    }
    vmod::intel_dp* dp() { return &port->dp; }

    int probe()
    {
        vmod::drm_kms_acquire_ctx ctx;
        vmod::drm_modeset_acquire_ctx_init(&ctx, 0);
        int status = vmod::drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, &ctx);
        if (status == 0)
            status = vmod::intel_dp_connector_probe(&connector->base, &ctx, false);
        vmod::drm_modeset_unlock_ctx_locks(&ctx);
        vmod::drm_modeset_acquire_ctx_fini(&ctx);
        return status;
    }

    // The probed modes' names after the get-modes hook.
    std::vector<std::string> modes()
    {
        vmod::zuv_mutex_acquire(&dev->drm.mode_config.mutex);
        const int count = vmod::intel_dp_connector_list_modes(&connector->base);
        std::vector<std::string> names;
        vmod::list_head* head = &connector->base.probed_modes;
        for (vmod::list_head* l = head->next; l != head; l = l->next)
            names.push_back(vmod::list_entry(l, &vmod::drm_kms_mode::head)->name);
        vmod::zuv_mutex_release(&dev->drm.mode_config.mutex);
        EXPECT_EQ(count, static_cast<int>(names.size()));
        return names;
    }
};

class DpDetect : public SinkTest {
protected:
    sim::machine_config config() override { return dd_machine(sim::dp_sink_config{}); }
};

TEST_F(DpDetect, PlugGivesConnectedWithEdidModesAndUnplugClearsTheCaches)
{
    run_sinks([&](vmod::vyra_device* dev) {
        dd_gpu = &gpu();
        dd_port p(dev);
        ASSERT_NE(p.port, nullptr);

        EXPECT_EQ(p.probe(), vmod::connector_status_connected);
        ASSERT_NE(p.connector->detected_edid, nullptr);
        std::vector<std::string> modes = p.modes();
        EXPECT_NE(std::find(modes.begin(), modes.end(), "2560x1440"), modes.end()) << board();
        // The limits were stale: the sink's 5.4 GHz on four lanes.
        EXPECT_FALSE(p.dp()->limits_stale);
        EXPECT_EQ(p.dp()->rate_limit, 540000);
        EXPECT_EQ(p.dp()->lane_limit, 4);
        EXPECT_TRUE(board_has("common rates: 162000, 270000, 540000\n")) << board();

        p.dp()->test_request.test_type = vmod::DP_TEST_TYPE_EDID_READ;
        p.dp()->dsc_caps[0] = 1;
        ASSERT_TRUE(gpu().hotplug()->plug("B", false));
        EXPECT_EQ(p.probe(), vmod::connector_status_disconnected);
        EXPECT_EQ(p.connector->detected_edid, nullptr);
        EXPECT_EQ(p.dp()->test_request.test_type, 0);
        EXPECT_EQ(p.dp()->dsc_caps[0], 0);
        EXPECT_FALSE(p.dp()->sink_has_audio);

        ASSERT_TRUE(gpu().hotplug()->plug("B", true));
        EXPECT_EQ(p.probe(), vmod::connector_status_connected);
    });
}

// Branch devices: the port's descriptor byte (type bits 2:0, bit 3 hot
// plug), the sink count, and whether the monitor answers on DDC.
struct branch_case {
    const char* what;
    vmod::u8 revision;
    vmod::u8 port_desc;
    vmod::u8 sink_count;
    bool monitor_edid;
    vmod::drm_connector_status status;
};

class DpDetectBranch : public SinkTest, public testing::WithParamInterface<branch_case> {
protected:
    sim::machine_config config() override
    {
        const branch_case& c = GetParam();
        sim::dp_sink_config s;
        s.revision = c.revision;
        s.sink_count = c.sink_count;
        s.dpcd[vmod::DP_DOWNSTREAMPORT_PRESENT] = {vmod::DP_DWN_STRM_PORT_PRESENT};
        s.dpcd[vmod::DP_DOWN_STREAM_PORT_COUNT] = {1};
        s.dpcd[0x080] = {c.port_desc};
        return dd_machine(s, c.monitor_edid);
    }
};

TEST_P(DpDetectBranch, SinkCountOrDdcProbeDecides)
{
    const branch_case& c = GetParam();
    run_sinks([&](vmod::vyra_device* dev) {
        dd_gpu = &gpu();
        dd_port p(dev);
        ASSERT_NE(p.port, nullptr);
        EXPECT_EQ(p.probe(), c.status) << c.what;
        if (c.status != vmod::connector_status_connected)
            EXPECT_EQ(p.connector->detected_edid, nullptr) << c.what;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Branches, DpDetectBranch,
    testing::Values(
        // A hot-plug capable port reporting no sink.
        branch_case{"sink count 0", 0x12, 0x08 | 0x02, 0, true, vmod::connector_status_disconnected},
        branch_case{"sink count 1", 0x12, 0x08 | 0x02, 1, true, vmod::connector_status_connected},
        // No hot-plug on the port: its sink count decides nothing, the DDC
        // probe finds the monitor.
        branch_case{"no hot plug, DDC answers", 0x12, 0x02, 1, true, vmod::connector_status_connected},
        // A VGA adapter without a monitor: nothing on DDC, its type says
        // unknown.
        branch_case{"VGA adapter", 0x12, 0x01, 1, false, vmod::connector_status_unknown},
        branch_case{"broken branch", 0x12, 0x02, 1, false, vmod::connector_status_disconnected}),
    [](const testing::TestParamInfo<branch_case>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// A dock whose port reports hot plug and a sink count: the monitor behind
// it is unplugged (count 0) and plugged back (count 1). The count read at
// each detection is kept, 0 too, so the short pulse of the re-plug sees
// the change and asks for a full probe, which finds the monitor.
class DpDetectDock : public SinkTest {
protected:
    sim::machine_config config() override
    {
        sim::dp_sink_config s;
        s.dpcd[vmod::DP_DOWNSTREAMPORT_PRESENT] = {vmod::DP_DWN_STRM_PORT_PRESENT};
        s.dpcd[vmod::DP_DOWN_STREAM_PORT_COUNT] = {1};
        s.dpcd[0x080] = {0x08 | 0x02};
        return dd_machine(s);
    }
    sim::dp_sink* sink() { return gpu().outputs().sink(1); }
};

TEST_F(DpDetectDock, AMonitorRepluggedBehindTheDockIsProbedAgain)
{
    run_sinks([&](vmod::vyra_device* dev) {
        dd_gpu = &gpu();
        dd_port p(dev);
        ASSERT_NE(p.port, nullptr);
        ASSERT_NE(sink(), nullptr);
        EXPECT_EQ(p.probe(), vmod::connector_status_connected);

        sink()->set_sink_count(0);
        EXPECT_EQ(vmod::intel_dp_hpd_pulse_handler(p.port, false), 0) << "the count changed";
        EXPECT_EQ(p.probe(), vmod::connector_status_disconnected);

        sink()->set_sink_count(1);
        EXPECT_EQ(vmod::intel_dp_hpd_pulse_handler(p.port, false), 0) << "the count changed back";
        EXPECT_EQ(p.probe(), vmod::connector_status_connected);
        EXPECT_NE(p.connector->detected_edid, nullptr);
    });
}

}  // namespace
