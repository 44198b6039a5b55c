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

// EDIDs as real monitors carry them (some 30 modes each): established
// and standard timings, two detailed timings with the name and range, and
// a CTA extension with 20 or more video formats, audio, the HDMI block and
// detailed timings of its own.
std::vector<sim::u8> monitor_like_edid(bool tv)
{
    using namespace sim::gpu;
    edid_base b;
    b.product = tv ? 0x5501 : 0x2701;
    b.revision = tv ? 3 : 4;
    b.input = tv ? 0x80 : 0xb5;
    b.features = tv ? 0x0a : 0x3a;
    b.width_cm = tv ? 121 : 60;
    b.height_cm = tv ? 68 : 34;
    b.established = {0x21, 0x08, 0x00};
    b.standard = {{0x81, 0x80}, {0x71, 0x4f}, {0x81, 0xc0}, {0x95, 0x00},
                  {0xa9, 0xc0}, {0xb3, 0x00}, {0xd1, 0xc0}, {0x81, 0x40}};
    b.descriptors = {
        tv ? edid_detailed(edid_timing(594000, 3840, 176, 88, 296, 2160, 8, 10, 72, true, true, 1210, 680))
           : edid_detailed(edid_timing(241500, 2560, 48, 32, 80, 1440, 3, 5, 33, true, false, 597, 336)),
        edid_detailed(edid_timing(148500, 1920, 88, 44, 148, 1080, 4, 5, 36, true, true, 597, 336)),
        edid_name_descriptor(tv ? "QSIM TV 55" : "QSIM 27Q"),
        edid_range_descriptor(tv ? 24 : 48, tv ? 60 : 75, 30, 160, tv ? 60 : 30, 0x01),
    };
    cta_extension c;
    c.flags = 0xf2;
    c.data_blocks = {
        cta_data_block(2, tv ? std::vector<sim::u8>{16, 31, 4, 19, 2, 3, 17, 18, 1, 5, 20, 32, 33, 34, 93, 94, 95,
                                                      96, 97, 63}
                             : std::vector<sim::u8>{16, 31, 4, 19, 2, 3, 17, 18, 1, 5, 20, 32, 33, 34, 60, 61,
                                                      62, 63, 64, 65}),
        cta_data_block(1, {0x09, 0x07, 0x07, 0x15, 0x07, 0x50}),
        cta_data_block(4, {0x01, 0x00, 0x00}),
        cta_data_block(3, {0x03, 0x0c, 0x00, 0x10, 0x00, 0x38, 0x3c}),
        cta_extended_block(0, {0x40}),
    };
    c.detailed = {edid_detailed(edid_timing(74250, 1280, 110, 40, 220, 720, 5, 5, 20)),
                  edid_detailed(edid_timing(27000, 720, 16, 62, 60, 480, 9, 6, 30, false, false))};
    return edid_join(edid_base_block(b), {cta_block(c)});
}

// Each iteration turns one EDID of the set into modes beside a copy of
// the same bytes, the two taking turns at going first so that a busy
// machine weighs on both alike. The manual time is the parse's; copy_ns
// the copy's, ratio_to_copy the two side by side; ns_per_mode the parse
// per mode made. The modes are freed outside the timed part.
void time_mode_lists(benchmark::State& state, const std::vector<std::vector<sim::u8>>& samples)
{
    run_on_module_machine(state, [&] {
        using clock = std::chrono::steady_clock;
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
        bool parse_first = true;
        for (auto _ : state) {
            const drm_edid* edid = edids[i % edids.size()];
            const std::vector<sim::u8>& bytes = samples[i % samples.size()];
            i++;
            double parse_time = 0, copy_time = 0;
            int n = 0;
            for (int side = 0; side < 2; side++) {
                auto t0 = clock::now();
                if ((side == 0) == parse_first) {
                    n = drm_edid_add_connector_modes(&connector, edid);
                    parse_time = seconds(clock::now() - t0);
                } else {
                    std::memcpy(copy.data(), bytes.data(), bytes.size());
                    benchmark::ClobberMemory();
                    copy_time = seconds(clock::now() - t0);
                }
            }
            parse_first = !parse_first;
            benchmark::DoNotOptimize(n);
            modes += static_cast<size_t>(n);
            free_probed(&dev, &connector);
            state.SetIterationTime(parse_time);
            parse_total += parse_time;
            copy_total += copy_time;
        }
        if (state.iterations()) {
            state.counters["copy_ns"] = copy_total * 1e9 / static_cast<double>(state.iterations());
            state.counters["modes_per_edid"] = static_cast<double>(modes) / static_cast<double>(state.iterations());
        }
        if (modes)
            state.counters["ns_per_mode"] = parse_total * 1e9 / static_cast<double>(modes);
        if (copy_total > 0)
            state.counters["ratio_to_copy"] = parse_total / copy_total;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
        for (drm_edid* e : edids)
            drm_edid_free(e);
    });
}

}  // namespace

// One EDID of the sample set per iteration (laptop panel, 4K HDMI monitor
// with CTA-861, both tiles of a DisplayID monitor, VGA monitor).
static void BM_EdidModeList(benchmark::State& state)
{
    time_mode_lists(state, {sim::gpu::sample_laptop_panel_edid(), sim::gpu::sample_hdmi_4k_monitor_edid(),
                            sim::gpu::sample_dp_tiled_monitor_edid(0), sim::gpu::sample_dp_tiled_monitor_edid(1),
                            sim::gpu::sample_vga_monitor_edid()});
}
BENCHMARK(BM_EdidModeList)->UseManualTime();

// EDIDs like real monitors': a 27-inch monitor, a television and the 4K
// HDMI sample (47 modes an EDID on average).
static void BM_EdidModeListLikeRealMonitors(benchmark::State& state)
{
    time_mode_lists(state,
                    {monitor_like_edid(false), monitor_like_edid(true), sim::gpu::sample_hdmi_4k_monitor_edid()});
}
BENCHMARK(BM_EdidModeListLikeRealMonitors)->UseManualTime();
