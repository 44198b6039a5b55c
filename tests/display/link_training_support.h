// What the link-training and sink tests share: the Tiger Lake laptop with a
// DisplayPort sink of the test's choosing on port B, a DP port on it made
// the way the output set-up makes it, and a source whose link hooks the
// sink sees (the pattern and lanes the hooks set are what reaches it).
#pragma once

#include "check_support.h"
#include "support/machine_variants.h"
#include "sink_support.h"

#include "devices/dp_sink.h"
#include "gpu/gpu.h"
#include "gpu/outputs.h"
#include "host/machines.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"

#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <vantu/slab.h>

#include <string>
#include <vector>

namespace link_test {

using namespace sink_test;

// The laptop-tgl machine with the output on `port` changed.
inline sim::machine_config tgl_with_output(const std::string& port,
                                           const std::function<void(sim::gpu::output_config&)>& change)
{
    return named_machine_with_gpu("laptop-tgl", [&](sim::gpu::gpu_config& gc) {
        for (auto& o : gc.outputs)
            if (o.port == port)
                change(o);
    });
}

// Display version 12's source rates.
inline constexpr int tgl_source_rates[] = {162000, 216000, 270000, 324000, 432000, 540000, 648000, 810000};

// The source side of the port: what the hooks were asked, and the signal
// they put on the link.
struct test_source {
    std::vector<u8> patterns;   // link_train_pattern_set, in order
    std::vector<u8> levels;     // signal_levels_set: drive_settings[0]
    int idles = 0;
    int prepares = 0;
    sim::dp_source_signal signal;
    u8 preemph_max = 0x18;
    u8 voltage_max = 3;
};

inline test_source* the_source;

inline void src_pattern(vmod::intel_dp*, const vmod::crtc_state* cs, u8 pattern)
{
    using P = sim::dp_source_signal::pattern;
    the_source->patterns.push_back(pattern);
    the_source->signal.driving = true;
    the_source->signal.rate_khz = static_cast<u32>(cs->port_clock);
    the_source->signal.lanes = cs->lane_count;
    switch (pattern & 0x0f) {
    case 1: the_source->signal.sent = P::tps1; break;
    case 2: the_source->signal.sent = P::tps2; break;
    case 3: the_source->signal.sent = P::tps3; break;
    case 7: the_source->signal.sent = P::tps4; break;
    default: the_source->signal.sent = P::video; break;
    }
}
inline void src_levels(vmod::intel_dp* dp, const vmod::crtc_state*) { the_source->levels.push_back(dp->drive_settings[0]); }
inline void src_idle(vmod::intel_dp*, const vmod::crtc_state*)
{
    the_source->idles++;
    the_source->signal.sent = sim::dp_source_signal::pattern::idle;
}
inline void src_prepare(vmod::intel_dp*, const vmod::crtc_state*) { the_source->prepares++; }
inline u8 src_preemph_max(vmod::intel_dp*) { return the_source->preemph_max; }
inline u8 src_voltage_max(vmod::intel_dp*, const vmod::crtc_state*) { return the_source->voltage_max; }

class LinkTrainingTest : public SinkTest {
protected:
    sim::dp_sink_config sink_cfg;
    test_source source;

    void SetUp() override
    {
        sink_cfg.required_swing = {2, 2, 2, 2};
        sink_cfg.required_preemph = {1, 1, 1, 1};
        SinkTest::SetUp();
    }
    sim::machine_config config() override
    {
        return tgl_with_output("B", [this](sim::gpu::output_config& o) {
            o.kind = sim::gpu::output_kind::dp;
            o.sink = sink_cfg;
        });
    }
    // Port B's sink, seeing what the test source sends.
    sim::dp_sink* sink()
    {
        sim::dp_sink* s = gpu().outputs().sink(1);
        return s;
    }

    // A DP (or eDP) port B with its connector, the hooks installed and the
    // link state detection would leave for a sink of this rate list.
    vmod::digital_port* new_dp_port(vmod::vyra_device* dev, vmod::intel_output_type type = vmod::INTEL_OUTPUT_DP)
    {
        the_source = &source;
        sink()->set_source([this] { return source.signal; });
        vmod::digital_port* port = new_port(dev, type, vmod::PORT_B, vmod::AUX_CH_B);
        if (!port)
            return nullptr;
        vmod::intel_dp* dp = &port->dp;
        dp->link_retrain_prepare = src_prepare;
        dp->link_train_pattern_set = src_pattern;
        dp->link_train_idle = src_idle;
        dp->signal_levels_set = src_levels;
        dp->preemph_max_level = src_preemph_max;
        dp->voltage_max_level = src_voltage_max;
        dp->source_rates = tgl_source_rates;
        dp->num_source_rates = 8;
        const int sink_rates[] = {162000, 270000, 540000, 810000};
        int max = sink_cfg.max_link_rate * 27000;
        for (int r : sink_rates)
            if (r <= max)
                dp->common_rates[dp->num_common_rates++] = r;
        dp->lane_limit = sink_cfg.max_lanes;
        dp->rate_limit = dp->common_rates[dp->num_common_rates - 1];

        auto* c = static_cast<vmod::driver_connector*>(vmod::kzalloc(sizeof(vmod::driver_connector), vmod::ALLOC_KERNEL));
        EXPECT_EQ(vmod::drm_connector_setup(&dev->drm, &c->base, &display_test::test_connector_funcs,
                                            vmod::DRM_MODE_CONNECTOR_DisplayPort),
                  0);
        auto* cs = static_cast<vmod::digital_connector_state*>(
            vmod::kzalloc(sizeof(vmod::digital_connector_state), vmod::ALLOC_KERNEL));
        vmod::drm_atomic_helper_connector_state_attach(&c->base, &cs->base);
        c->encoder = &port->encoder;
        vmod::work_item_setup(&c->modeset_retry_work, vmod::intel_dp_modeset_retry_work_fn);
        dp->connector = c;
        return port;
    }

    void release_dp_port(vmod::digital_port* port)
    {
        if (port->dp.connector)
            vmod::cancel_work_sync(&port->dp.connector->modeset_retry_work);
        release_port(port);
    }

    static vmod::crtc_state link_state(int rate, int lanes)
    {
        vmod::crtc_state cs{};
        cs.port_clock = rate;
        cs.lane_count = static_cast<u8>(lanes);
        return cs;
    }
    int link_health(vmod::digital_port* port) { return port->dp.connector->base.state->link_health; }
    u8 sink_byte(u32 address) { return sink()->dpcd_read(address, machine().now_ns()); }
};

}  // namespace link_test
