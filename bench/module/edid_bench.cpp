// EDID: the mode list of each sample monitor's EDID (the checks, every
// timing kind, the CEA formats and their second clocks, DisplayID), beside
// a plain copy of the same bytes.
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_edid.h>

#include "gpu/edid.h"
#include "module/module_machine.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

using namespace vmod;

namespace {

void free_probed(drm_dev* dev, drm_kms_connector* connector)
{
    list_head* pos;
    list_head* next;
    list_for_each_safe(pos, next, &connector->probed_modes)
    {
        list_del(pos);
        drm_mode_free(dev, container_of(pos, &drm_kms_mode::head));
    }
}

}  // namespace

// One EDID of the sample set per iteration (laptop panel, 4K HDMI monitor
// with CTA-861, both tiles of a DisplayID monitor, VGA monitor): the time
// to turn it into modes. copy_ns is the time to copy its bytes;
// ratio_to_copy the two side by side.
static void BM_EdidModeList(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        using clock = std::chrono::steady_clock;
        const std::vector<std::vector<sim::u8>> samples = {
            sim::gpu::sample_laptop_panel_edid(), sim::gpu::sample_hdmi_4k_monitor_edid(),
            sim::gpu::sample_dp_tiled_monitor_edid(0), sim::gpu::sample_dp_tiled_monitor_edid(1),
            sim::gpu::sample_vga_monitor_edid()};
        std::vector<drm_edid*> edids;
        for (const auto& s : samples)
            edids.push_back(drm_edid_alloc(s.data(), s.size()));

        drm_dev dev = {};
        mutex_setup(&dev.mode_config.mutex, "mode_config", nullptr);
        drm_kms_connector connector = {};
        char name[] = "HDMI-A-1";
        connector.dev = &dev;
        connector.name = name;
        list_init(&connector.modes);
        list_init(&connector.probed_modes);
        mutex_guard guard(&dev.mode_config.mutex);

        std::vector<sim::u8> copy(256 * 128);
        double parse_total = 0, copy_total = 0;
        size_t i = 0, modes = 0;
        for (auto _ : state) {
            const drm_edid* edid = edids[i % edids.size()];
            const std::vector<sim::u8>& bytes = samples[i % samples.size()];
            i++;
            auto t0 = clock::now();
            int n = drm_edid_add_connector_modes(&connector, edid);
            auto t1 = clock::now();
            std::memcpy(copy.data(), bytes.data(), bytes.size());
            benchmark::ClobberMemory();
            auto t2 = clock::now();
            benchmark::DoNotOptimize(n);
            modes += static_cast<size_t>(n);
            free_probed(&dev, &connector);
            state.SetIterationTime(seconds(t1 - t0));
            parse_total += seconds(t1 - t0);
            copy_total += seconds(t2 - t1);
        }
        if (state.iterations()) {
            state.counters["copy_ns"] = copy_total * 1e9 / static_cast<double>(state.iterations());
            state.counters["modes_per_edid"] = static_cast<double>(modes) / static_cast<double>(state.iterations());
        }
        if (copy_total > 0)
            state.counters["ratio_to_copy"] = parse_total / copy_total;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        for (drm_edid* e : edids)
            drm_edid_free(e);
    });
}
BENCHMARK(BM_EdidModeList)->UseManualTime();
