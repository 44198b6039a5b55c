// Display modes: CVT timings, and sorting a connector's worth of modes
// beside a plain std::sort of the same records by the same order.
#include <drm/drm_device.h>
#include <drm/drm_modes.h>

#include "module/module_machine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

using namespace vmod;

namespace {

struct cvt_request {
    int width, height, refresh;
    bool reduced;
};

constexpr cvt_request cvt_requests[] = {
    {1920, 1080, 60, false}, {2560, 1440, 60, true},  {3840, 2160, 30, false}, {1366, 768, 60, false},
    {1280, 1024, 75, false}, {1024, 768, 85, false},  {1920, 1200, 60, true},  {800, 600, 56, false},
};

// 200 modes as a probe gathers them: common sizes at several rates, both
// blankings, a few preferred, in no particular order.
std::vector<drm_kms_mode*> probed_modes(drm_dev* dev)
{
    static constexpr int sizes[][2] = {
        {640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1280, 720},  {1280, 800},  {1280, 1024},
        {1360, 768},  {1366, 768},  {1440, 900},  {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080},
        {1920, 1200}, {2048, 1152}, {2560, 1080}, {2560, 1440}, {2560, 1600}, {3840, 2160},
    };
    static constexpr int rates[] = {24, 30, 50, 60, 75, 85, 100, 120};
    std::mt19937 rng(200);
    std::vector<drm_kms_mode*> modes;
    while (modes.size() < 200) {
        const auto& s = sizes[rng() % std::size(sizes)];
        drm_kms_mode* m = drm_mode_make_cvt(dev, s[0], s[1], rates[rng() % std::size(rates)], rng() % 4 == 0,
                                            false, false);
        if (!m)
            continue;
        if (rng() % 40 == 0)
            m->type |= DRM_MODE_TYPE_PREFERRED;
        modes.push_back(m);
    }
    return modes;
}

}  // namespace

// One mode of a size and rate, allocated and freed.
static void BM_ModeCvt(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        drm_dev dev = {};
        size_t i = 0;
        for (auto _ : state) {
            const cvt_request& r = cvt_requests[i++ % std::size(cvt_requests)];
            drm_kms_mode* m = drm_mode_make_cvt(&dev, r.width, r.height, r.refresh, r.reduced, false, false);
            benchmark::DoNotOptimize(m);
            drm_mode_free(&dev, m);
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    });
}
BENCHMARK(BM_ModeCvt);

// The list sort of 200 probed modes; ratio_to_std_sort compares it with
// std::sort of copies of the same records by the same comparison.
static void BM_ModeListSort(benchmark::State& state)
{
    run_on_module_machine(state, [&] {
        using clock = std::chrono::steady_clock;
        drm_dev dev = {};
        std::vector<drm_kms_mode*> modes = probed_modes(&dev);
        std::vector<drm_kms_mode> records;
        for (drm_kms_mode* m : modes)
            records.push_back(*m);
        auto before = [](const drm_kms_mode& a, const drm_kms_mode& b) {
            return drm_mode_sort_order(nullptr, &a.head, &b.head) < 0;
        };
        double list_total = 0, std_total = 0;
        list_head list;
        for (auto _ : state) {
            list_init(&list);
            for (drm_kms_mode* m : modes)
                list_add_tail(&m->head, &list);
            auto t0 = clock::now();
            drm_mode_list_sort(&list);
            auto t1 = clock::now();
            std::vector<drm_kms_mode> copy = records;
            auto t2 = clock::now();
            std::sort(copy.begin(), copy.end(), before);
            auto t3 = clock::now();
            benchmark::DoNotOptimize(copy.data());
            state.SetIterationTime(seconds(t1 - t0));
            list_total += seconds(t1 - t0);
            std_total += seconds(t3 - t2);
        }
        if (std_total > 0)
            state.counters["ratio_to_std_sort"] = list_total / std_total;
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * modes.size()));
        for (drm_kms_mode* m : modes)
            drm_mode_free(&dev, m);
    });
}
BENCHMARK(BM_ModeListSort)->UseManualTime();
