// The eDP panel's way to its first AUX reply on the Kaby Lake laptop: the
// virtual time from the panel power-on request (or, for a transfer on a
// dark panel, from the transfer's start, which forces VDD) to the first
// reply on the wire, beside the panel's own power-up delay (T1+T3 of its
// VBT). virtual_ms is the driver's time, panel_t3_ms the panel's, ratio the
// first over the second (1 is the least the panel allows); the reported
// time is the wall time of that stretch. The power cycle since set-up is
// waited out first, so that only the power-up counts. A fresh machine per
// iteration.
#include "sink_support.h"

#include "gpu/aux.h"
#include "gpu/gpu.h"
#include "host/machine.h"
#include "host/machines.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

enum class sink_wake { panel_on, vdd_transfer };

struct wake_figures {
    bool ok = false;
    vmod::u64 virtual_ns = 0;
    double wall_s = 0;
};

wake_figures sink_first_reply(sim::machine& m, sink_wake how)
{
    wake_figures f;
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    auto r = m.run(
        [&] {
            if (vmod::zuv_runtime_init(nullptr) || vmod::drm_subsystem_init())
                return;
            vmod::vyra_device* dev = irq_test::irq_device_up();
            if (!dev)
                return;
            with_intel_rpm(&dev->runtime_pm)
            {
                vmod::intel_power_domains_enable(dev);
                vmod::mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                vmod::intel_pps_select_mmio_base(dev);
                dev->vbt.edp.pps = sink_test::laptop_panel_delays;
                vmod::digital_port* edp =
                    sink_test::new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
                if (edp) {
                    vmod::msleep(static_cast<unsigned>(edp->dp.pps.power_cycle_ms));
                    gpu->traffic().clear();
                    auto wall0 = std::chrono::steady_clock::now();
                    const vmod::u64 t0 = m.now_ns();
                    if (how == sink_wake::panel_on)
                        vmod::intel_pps_edp_panel_on(&edp->dp);
                    vmod::u8 rev = 0;
                    const int got = vmod::drm_dp_aux_read_dpcd(&edp->dp.aux, 0x000, &rev, 1);
                    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
                    const auto& log = gpu->traffic().entries();
                    if (got == 1 && !log.empty()) {
                        f.virtual_ns = log.front().at_ns - t0;
                        f.ok = true;
                    }
                    if (how == sink_wake::panel_on) {
                        vmod::intel_pps_vdd_request_on(&edp->dp);
                        vmod::intel_pps_edp_panel_off(&edp->dp);
                    }
                    sink_test::release_port(edp);
                }
                vmod::intel_display_power_flush_deferred(dev);
                irq_test::irq_uninstall(dev);
            }
            display_test::release_display_device();
            vmod::drm_core_teardown();
        },
        "bench");
    f.ok = f.ok && r.ok;
    return f;
}

void edp_first_aux_reply(benchmark::State& state, sink_wake how)
{
    double virtual_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<sim::machine>(*sim::named_machine("laptop"));
        state.ResumeTiming();
        wake_figures f = sink_first_reply(*machine, how);
        state.SetIterationTime(f.wall_s);
        if (!f.ok) {
            state.SkipWithError("no AUX reply from the panel");
            break;
        }
        virtual_ns += static_cast<double>(f.virtual_ns);
        state.PauseTiming();
        machine.reset();
        state.ResumeTiming();
    }
    // T1+T3 of the VBT, in 100 us units.
    const double panel_t3_ms = sink_test::laptop_panel_delays.t1_t3 / 10.0;
    state.counters["virtual_ms"] = benchmark::Counter(virtual_ns / 1e6, benchmark::Counter::kAvgIterations);
    state.counters["panel_t3_ms"] = panel_t3_ms;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ratio"] = iterations ? virtual_ns / iterations / 1e6 / panel_t3_ms : 0.0;
}

BENCHMARK_CAPTURE(edp_first_aux_reply, panel_on, sink_wake::panel_on)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(edp_first_aux_reply, vdd_transfer, sink_wake::vdd_transfer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
